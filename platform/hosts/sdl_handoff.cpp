// The window's side of sharing the machine with a program it starts: where
// the window is, so that the program's window opens in its place; hidden
// while the program shows its own, and back where that one was after.

#include "platform/hosts/sdl_backend.h"

#include "platform/hosts/exit_signals.h"
#include "platform/hosts/x_connection.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"

#include <SDL.h>

#include <algorithm>

namespace platform {

void sdl_backend::stand_in_for_shell()
{
    stand_in_ = true;
    if (shared_)
        shared_->window().entry_window = 1;
}

window_placement sdl_backend::placement() const
{
    window_placement p;
    SDL_GetWindowPosition(window_, &p.x, &p.y);
    SDL_GetWindowSize(window_, &p.width, &p.height);
    // A window manager places a new window by its frame, and reports the
    // inside: the frame's corner puts the next window on the same spot.
    int top = 0;
    int left = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, nullptr, nullptr) == 0) {
        p.x -= left;
        p.y -= top;
    }
    p.fullscreen = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
    return p;
}

void sdl_backend::lock_input()
{
    if (shared_)
        shared_->lock();
}

void sdl_backend::unlock_input()
{
    if (shared_)
        shared_->unlock();
}

// Where this window is, for the other process of the hand-over.
void sdl_backend::publish_placement()
{
    window_handoff& w = shared_->window();
    const window_placement p = lost_ || display_lost() ? window_placement{} : placement();
    w.x = p.x;
    w.y = p.y;
    w.width = p.width;
    w.height = p.height;
    w.fullscreen = p.fullscreen;
    w.entry_window = 0;
}

void sdl_backend::prepare_program(machine& pc)
{
    if (!shared_)
        return;
    publish_placement();
    window_handoff& w = shared_->window();
    // A recording of the shell's window goes on showing the program, so the
    // shell keeps drawing it; so does a window that is gone.
    w.allowed = !machine_drive(pc).recorder() && !closed_ && !lost_;
}

void sdl_backend::wait_for_program(machine& pc, running_program& program)
{
    std::int64_t signalled_at = -1;
    for (;;) {
        if (program.wait_end(0))
            break;
        const std::int64_t now = monotonic_us();
        // A signal to end the shell ends its program first, as a closed
        // window; one that will not end is killed.
        if (exit_signal_pending() != 0 && signalled_at < 0) {
            program.ask_to_end();
            signalled_at = now;
        } else if (signalled_at >= 0 && now - signalled_at > 3000000) {
            program.end_now();
        }
        const bool program_window = shared_ && shared_->window().entry_window != 0;
        if (program_window && !hidden_for_program_ && !lost_) {
            hidden_for_program_ = true;
            if (!x_window_gone(window_))
                guarded([&] { SDL_HideWindow(window_); });
        }
        pump(pc);
        std::int64_t wait = 100000;
        if (!hidden_for_program_) {
            // Until the program shows its own window this one shows the screen.
            machine_drive(pc).present_if_due();
            wait = machine_drive(pc).next_refresh_after(now_us(pc.state())) - now_us(pc.state());
        }
        if (player_ && !player_->finished(pc.state()))
            wait = std::min(wait, player_->next_event_us(pc.state()) - now_us(pc.state()));
        wait = std::clamp<std::int64_t>(wait, 1000, 100000);
        if (hidden_for_program_) {
            program.wait_end(static_cast<int>(wait / 1000));
        } else {
            wait_events_until(pc, now_us(pc.state()) + wait);
        }
    }
    if (hidden_for_program_) {
        hidden_for_program_ = false;
        const window_handoff& w = shared_->window();
        if (!lost_ && !closed_ && !display_lost()) {
            // Back where the program's window was, as big as it was.
            guarded([&] {
                if (w.width > 0 && w.height > 0) {
                    SDL_SetWindowFullscreen(window_, w.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
                    if (!w.fullscreen) {
                        SDL_SetWindowSize(window_, w.width, w.height);
                        SDL_SetWindowPosition(window_, w.x, w.y);
                    }
                }
                SDL_ShowWindow(window_);
                SDL_RaiseWindow(window_);
            });
        }
        repaint_ = true;
    }
    if (display_lost())
        lose_display(pc);
}

} // namespace platform
