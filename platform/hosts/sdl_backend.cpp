#include "platform/hosts/sdl_backend.h"

#include "platform/hosts/exit_signals.h"
#include "platform/hosts/host_keys.h"
#include "platform/hosts/input_map.h"
#include "platform/hosts/x_connection.h"
#include "platform/pc/cp437.h"
#include "platform/pc/keys.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"
#include "platform/writers/gif_recorder.h"
#include "platform/writers/png_writer.h"

#include <SDL.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// SDL's scancodes are USB HID usages.
std::uint8_t pc_scan_code(SDL_Scancode code)
{
    // Handle takes a result of 0 as a key the PC keyboard does not have.
    return scan_of_usage(static_cast<std::uint16_t>(code));
}

unsigned modifiers_of(Uint16 mod)
{
    unsigned m = mod_none;
    if (mod & KMOD_SHIFT)
        m |= mod_shift;
    // AltGr types characters on many layouts; it is not the PC's Alt.
    const bool alt_gr = mod & KMOD_MODE;
    // With AltGr held, neither Ctrl nor Alt is reported. Otherwise handle would take the key for a
    // shortcut and suppress the very character that AltGr types.
    if ((mod & KMOD_CTRL) && !alt_gr)
        m |= mod_ctrl;
    if ((mod & KMOD_ALT) && !alt_gr)
        m |= mod_alt;
    return m;
}

// Keys that type a character through text input: the keypad with Num Lock
// on, and the key between left Shift and Z on ISO keyboards.
bool types_through_text(SDL_Scancode code, Uint16 mod)
{
    if (code == SDL_SCANCODE_NONUSBACKSLASH || code == SDL_SCANCODE_KP_DIVIDE || code == SDL_SCANCODE_KP_MULTIPLY ||
        code == SDL_SCANCODE_KP_MINUS || code == SDL_SCANCODE_KP_PLUS)
        return true;
    // The range leans on the order of SDL's scancodes, where keypad 1 to 9, 0 and the period
    // follow one another. Without Num Lock these keys do not count as typing, and go out with
    // their BIOS word.
    return (mod & KMOD_NUM) && code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_PERIOD;
}

} // namespace

std::int64_t sdl_backend::monotonic_us()
{
    // A steady clock does not jump when the host's time of day is set, so waits measured on it
    // keep their length.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// The program's own icon beside its title and in the task bar, read from
// where the install put it; a build without one shows the desktop's.
void show_icon(SDL_Window* window, const std::string& icon)
{
    if (icon.empty())
        return;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return;
    const std::string file = (self.parent_path() / icon).lexically_normal().string();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return;
    image.format = PNG_FORMAT_RGBA;
    // An icon, not a picture: anything larger is not ours.
    if (image.width == 0 || image.height == 0 || image.width > 512 || image.height > 512) {
        png_image_free(&image);
        return;
    }
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return;
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    if (SDL_Surface* surface =
            SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), width, height, 32, width * 4, SDL_PIXELFORMAT_RGBA32)) {
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }
}

} // namespace

sdl_backend::sdl_backend(const window_options& options, std::optional<script_player> player)
    : options_(options), player_(std::move(player))
{
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    const bool named = asked && *asked;
    const auto set = [](const char* name) { return std::getenv(name) && *std::getenv(name); };
    if (!named && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        throw std::runtime_error("no display to open a window on (DISPLAY is not set); run with --headless, or name a "
                                 "display driver in SDL_VIDEODRIVER");
    // The platform turns signals into a closed window itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A click that gives the window the focus is a click too.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    watch_x_connection();
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        throw std::runtime_error(std::string("cannot open a window (") + SDL_GetError() +
                                 "); run with --headless on a machine without a display");
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (!named && (driver == "offscreen" || driver == "dummy" || driver == "evdev")) {
        SDL_Quit();
        throw std::runtime_error("no display to open a window on; run with --headless, or name a display driver in "
                                 "SDL_VIDEODRIVER");
    }
    if (driver == "x11")
        watch_x_connection();

    SDL_Rect usable{0, 0, 1280, 1024};
    SDL_GetDisplayUsableBounds(0, &usable);
    // Comfortably: room left for a title bar and a panel.
    int fits = 1;
    while (320 * (fits + 1) <= usable.w && 240 * (fits + 1) + 64 <= usable.h)
        ++fits;
    int scale = options.scale > 0 ? std::min(options.scale, fits) : fits;
    if (options.scale > fits)
        std::fprintf(stderr, "%s: --scale %d does not fit the desktop; using %d\n", options.title.c_str(),
                     options.scale, fits);
    int x = SDL_WINDOWPOS_CENTERED;
    int y = SDL_WINDOWPOS_CENTERED;
    int w = 320 * scale;
    int h = 240 * scale;
    bool fullscreen = options.fullscreen;
    if (options.place && options.place->width > 0 && options.place->height > 0) {
        x = options.place->x;
        y = options.place->y;
        w = options.place->width;
        h = options.place->height;
        fullscreen = options.place->fullscreen;
    }
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | drawing_window_flags();
    if (fullscreen)
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    window_ = SDL_CreateWindow(options.title.c_str(), x, y, w, h, flags);
    if (!window_)
        window_ = SDL_CreateWindow(options.title.c_str(), x, y, w, h, flags & ~SDL_WINDOW_OPENGL);
    if (!window_) {
        const std::string reason = SDL_GetError();
        SDL_Quit();
        throw std::runtime_error("cannot open a window (" + reason + ")");
    }
    show_icon(window_, options.icon);
    choose_renderer();
    SDL_DisplayMode mode{};
    if (SDL_GetWindowDisplayMode(window_, &mode) == 0 && mode.refresh_rate > 0)
        display_hz_ = mode.refresh_rate;
    SDL_StartTextInput();
}

sdl_backend::~sdl_backend()
{
    if (stand_in_ && shared_)
        publish_placement();
    // A lost display may have left Xlib mid-call, and a window destroyed
    // under us would hang SDL's teardown: touch none of it.
    if (lost_ || display_lost() || x_window_gone(window_))
        return;
    if (scaled_)
        SDL_DestroyTexture(scaled_);
    if (source_)
        SDL_DestroyTexture(source_);
    if (renderer_)
        SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
}

std::int64_t sdl_backend::now_us(const pc_state& state)
{
    return monotonic_us() - state.clock_origin_us;
}

void sdl_backend::lose_display(machine& pc)
{
    if (lost_)
        return;
    lost_ = true;
    closed_ = true;
    std::fprintf(stderr, "%s: the display is gone; ending as if the window were closed\n", options_.title.c_str());
    machine_drive(pc).close_window();
}

// Host hotkeys act on the window and never reach the program.
bool sdl_backend::host_hotkey(machine& pc, const SDL_Event& event)
{
    const auto& key = event.key.keysym;
    const bool down = event.type == SDL_KEYDOWN;
    const std::uint8_t scan = pc_scan_code(key.scancode);
    if (!down) {
        if (swallowed_scan_ != 0 && scan == swallowed_scan_) {
            swallowed_scan_ = 0;
            return true;
        }
        return false;
    }
    const unsigned modifiers = (key.mod & KMOD_ALT ? mod_alt : 0u) | (key.mod & KMOD_CTRL ? mod_ctrl : 0u);
    switch (hotkey_action(scan, modifiers)) {
    case host_action::none: return false;
    case host_action::full_screen:
        if (!event.key.repeat) {
            const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
            guarded([&] { SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP); });
            repaint_ = true;
        }
        break;
    case host_action::screenshot:
        if (!event.key.repeat)
            take_screenshot(pc.state(), now_us(pc.state()), options_.title, machine_drive(pc).kept_files());
        break;
    case host_action::recording:
        if (!event.key.repeat) {
            recording_.toggle(pc, options_.title);
            repaint_ = true;
        }
        break;
    }
    swallowed_scan_ = scan;
    return true;
}

void sdl_backend::finish(machine& pc)
{
    recording_.finish(pc, options_.title);
}

void sdl_backend::handle(machine& pc, const SDL_Event& event)
{
    switch (event.type) {
    case SDL_QUIT:
        if (!closed_) {
            closed_ = true;
            if (!x_window_gone(window_))
                guarded([&] { SDL_HideWindow(window_); });
            machine_drive(pc).close_window();
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        if (host_hotkey(pc, event))
            break;
        const auto& key = event.key.keysym;
        const bool down = event.type == SDL_KEYDOWN;
        const std::uint8_t scan = pc_scan_code(key.scancode);
        const unsigned mods = modifiers_of(key.mod);
        if (down)
            text_suppressed_ = (mods & (mod_ctrl | mod_alt)) != 0;
        if (scan == 0)
            break;
        if (!down) {
            machine_drive(pc).key_event(scan, 0, false);
            break;
        }
        const auto stroke = key_by_scan(scan, mods);
        const std::uint16_t word = stroke ? stroke->bios_word : 0;
        const auto ch = static_cast<std::uint8_t>(word & 0xFF);
        last_scan_ = scan;
        // Printable characters come from text input, which knows the layout;
        // the text input that may follow an Alt or Ctrl key is not wanted.
        text_expected_ = ((ch >= 32 && ch < 127) || types_through_text(key.scancode, key.mod)) && !text_suppressed_;
        machine_drive(pc).key_event(scan, text_expected_ ? 0 : word, true);
        break;
    }
    case SDL_TEXTINPUT: {
        // Text with no key of its own (an input method, a dead key, a
        // character the layout has but the PC keyboard has not) still types
        // its code page 437 byte, with no scan code.
        if (text_suppressed_)
            break;
        const std::uint8_t scan = text_expected_ ? last_scan_ : 0;
        text_expected_ = false;
        for (const char typed : typed_cp437(event.text.text)) {
            const auto c = static_cast<unsigned char>(typed);
            if (c >= 32)
                machine_drive(pc).key_event(scan, static_cast<std::uint16_t>(scan << 8 | c), true);
        }
        break;
    }
    case SDL_WINDOWEVENT:
        repaint_ = true;
        if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
            pointer_inside_ = false;
            show_host_pointer(pc.state());
        }
        break;
    case SDL_MOUSEMOTION: pointer_at(pc, event.motion.x, event.motion.y); break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        // A click where the pointer rests since the window opened comes with
        // no motion before it: its own position counts.
        pointer_at(pc, event.button.x, event.button.y);
        if (event.button.button == SDL_BUTTON_LEFT)
            machine_drive(pc).mouse_button(event.type == SDL_MOUSEBUTTONDOWN);
        break;
    default: break;
    }
}

// The host pointer at window position (x, y) moves the mouse driver's.
void sdl_backend::pointer_at(machine& pc, int x, int y)
{
    int w = 0;
    int h = 0;
    int ww = 0;
    int wh = 0;
    output_size(w, h);
    SDL_GetWindowSize(window_, &ww, &wh);
    const destination d = picture_rect(w, h);
    // Window coordinates to output pixels (they differ on high-DPI screens).
    const double px = ww > 0 ? x * static_cast<double>(w) / ww : 0;
    const double py = wh > 0 ? y * static_cast<double>(h) / wh : 0;
    pointer_inside_ = px >= d.x && px < d.x + d.w && py >= d.y && py < d.y + d.h;
    machine_drive(pc).pointer_over_picture((px - d.x) / std::max(1, d.w), (py - d.y) / std::max(1, d.h));
    show_host_pointer(pc.state());
}

// The host's pointer shows wherever the program's own does not.
void sdl_backend::show_host_pointer(const pc_state& state)
{
    const bool program_pointer = state.video_mode != mode_graphics && state.mouse_counter == 0;
    const int want = program_pointer && pointer_inside_ ? SDL_DISABLE : SDL_ENABLE;
    // SDL is called only on a change, since this runs for each motion event.
    if (want == host_pointer_shown_ || lost_)
        return;
    host_pointer_shown_ = want;
    guarded([&] { SDL_ShowCursor(want); });
}

void sdl_backend::pump(machine& pc)
{
    if (lost_) {
        close_on_exit_signal(pc);
        return;
    }
    if (shared_)
        shared_->lock();
    // Events are taken out under the guard and handled outside it.
    SDL_Event events[64];
    for (;;) {
        int n = 0;
        if (!guarded([&] {
                SDL_PumpEvents();
                n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
            })) {
            lose_display(pc);
            break;
        }
        for (int i = 0; i < n; ++i)
            handle(pc, events[i]);
        if (n < 64 || display_lost())
            break;
    }
    if (display_lost())
        lose_display(pc);
    if (player_)
        player_->play_due(pc, now_us(pc.state()));
    if (shared_)
        shared_->unlock();
    close_on_exit_signal(pc);
}

// Sleeps until input arrives or the clock reaches t.
void sdl_backend::wait_events_until(machine& pc, std::int64_t t)
{
    const std::int64_t remaining = t - now_us(pc.state());
    if (remaining <= 0)
        return;
    if (lost_) {
        // Without a display there are no events to wake for, but the time must still pass or the
        // caller would spin.
        std::this_thread::sleep_for(std::chrono::microseconds(remaining));
        return;
    }
    // Rounded up to whole milliseconds and at least 1: 1500 microseconds become 2 ms. Rounding
    // down could give a wait of 0 and a busy loop.
    const int ms = static_cast<int>(std::max<std::int64_t>((remaining + 999) / 1000, 1));
    // With a null event SDL leaves what arrived in its queue, where the next pump finds it.
    if (!guarded([&] { SDL_WaitEventTimeout(nullptr, ms); }))
        lose_display(pc);
}

void sdl_backend::wait_until(machine& pc, std::int64_t t)
{
    for (;;) {
        pump(pc);
        const std::int64_t remaining = t - now_us(pc.state());
        if (remaining <= 0)
            return;
        // SDL waits in whole milliseconds and may overshoot, so it is asked to stop 1 ms early and
        // a plain sleep covers the rest. With 10 ms left, it waits about 9. Input ends the wait
        // sooner; the loop then pumps it and measures again.
        if (remaining > 2000)
            wait_events_until(pc, t - 1000);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(remaining));
    }
}

void sdl_backend::idle(machine& pc, std::int64_t wake_by)
{
    const std::int64_t now = now_us(pc.state());
    std::int64_t until = wake_by;
    // The test for finished has to come first, because next_event_us reads the event at the
    // current position and there is none past the end.
    if (player_ && !player_->finished(pc.state()))
        until = std::min(until, player_->next_event_us(pc.state()));
    // At least 1 ms is waited even if the wake time has passed, so a program that polls does not
    // load the processor.
    wait_events_until(pc, std::max(until, now + 1000));
    pump(pc);
}

void sdl_backend::wait_for_input(machine& pc, std::int64_t wake_by)
{
    // Returns after one wait, with or without input, so a caller that needs a key has to look and
    // call again.
    idle(pc, wake_by);
}

} // namespace platform
