#include "platform/hosts/sdl_backend.h"

#include "platform/pc/cp437.h"
#include "platform/hosts/exit_signals.h"
#include "platform/writers/gif_recorder.h"
#include "platform/hosts/host_keys.h"
#include "platform/hosts/input_map.h"
#include "platform/pc/keys.h"
#include "platform/pc/machine.h"
#include "platform/writers/png_writer.h"
#include "platform/hosts/x_connection.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    return scan_of_usage(static_cast<std::uint16_t>(code));
}

unsigned modifiers_of(Uint16 mod)
{
    unsigned m = mod_none;
    if (mod & KMOD_SHIFT)
        m |= mod_shift;
    // AltGr types characters on many layouts; it is not the PC's Alt.
    const bool alt_gr = mod & KMOD_MODE;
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
    return (mod & KMOD_NUM) && code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_PERIOD;
}

// Right after input, polls find the next event at once; after that the
// program's polls sleep until the next refresh or the next event.
std::int64_t next_refresh_after(std::int64_t t)
{
    const std::int64_t index = std::max<std::int64_t>(t, 0) * 70 / 1000000 + 1;
    return (index * 1000000 + 69) / 70;
}

// Without a GPU render node OpenGL can only be drawn in software, and just
// opening it starts a pool of drawing threads; scaling into the window
// surface ourselves costs less than its two texture passes.
bool gpu_present()
{
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced && *forced && std::strcmp(forced, "0") != 0)
        return false;
    return ::access("/dev/dri/renderD128", R_OK | W_OK) == 0;
}

// A GPU may still be driven by a software renderer (a virtual X server).
bool software_renderer(SDL_Window* window)
{
    if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL))
        return true;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context)
        return true;
    using get_string = const unsigned char* (*)(unsigned);
    auto get = reinterpret_cast<get_string>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = get ? get(0x1F01) : nullptr; // GL_RENDERER
    std::string renderer = name ? reinterpret_cast<const char*>(name) : "";
    SDL_GL_DeleteContext(context);
    for (char& c : renderer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return renderer.empty() || renderer.find("llvmpipe") != std::string::npos ||
           renderer.find("softpipe") != std::string::npos || renderer.find("software") != std::string::npos ||
           renderer.find("swrast") != std::string::npos;
}

} // namespace

std::int64_t sdl_backend::monotonic_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sdl_backend::sdl_backend(const window_options& options, std::optional<script_player> player)
    : options_(options), player_(std::move(player))
{
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    const bool named = asked && *asked;
    const auto set = [](const char* name) { return std::getenv(name) && *std::getenv(name); };
    if (!named && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        throw no_display("no display to open a window on (DISPLAY is not set); run with --headless, or name a "
                         "display driver in SDL_VIDEODRIVER");
    // The platform turns signals into a closed window itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A click that gives the window the focus is a click too.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        throw std::runtime_error(std::string("cannot open a window (") + SDL_GetError() +
                                 "); run with --headless on a machine without a display");
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (!named && (driver == "offscreen" || driver == "dummy" || driver == "evdev")) {
        SDL_Quit();
        throw no_display("no display to open a window on; run with --headless, or name a display driver in "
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
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | (gpu_present() ? SDL_WINDOW_OPENGL : 0);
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
    if (software_renderer(window_)) {
        // Without this SDL would put the window surface on a texture of the
        // very renderer we are avoiding.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    } else {
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        if (!renderer_)
            renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
    }
    SDL_DisplayMode mode{};
    if (SDL_GetWindowDisplayMode(window_, &mode) == 0 && mode.refresh_rate > 0)
        display_hz_ = mode.refresh_rate;
    SDL_StartTextInput();
}

sdl_backend::~sdl_backend()
{
    if (recording_) {
        std::string error;
        recording_->finish(monotonic_us(), error);
    }
    if (stand_in_ && shared_)
        publish_placement();
    // A lost display may have left Xlib mid-call: touch none of it.
    if (lost_ || display_lost())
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

void sdl_backend::stand_in_for_shell()
{
    stand_in_ = true;
    if (shared_)
        shared_->window().entry_window = 1;
}

std::int64_t sdl_backend::now_us(const pc_state& state)
{
    return monotonic_us() - state.clock_origin_us;
}

void sdl_backend::output_size(int& w, int& h) const
{
    w = 0;
    h = 0;
    if (renderer_)
        SDL_GetRendererOutputSize(renderer_, &w, &h);
    else
        SDL_GetWindowSizeInPixels(window_, &w, &h);
}

sdl_backend::destination sdl_backend::picture_rect(int w, int h) const
{
    // A VGA monitor shows every mode at 4:3.
    const int dw = std::min(w, h * 4 / 3);
    const int dh = dw * 3 / 4;
    return {(w - dw) / 2, (h - dh) / 2, dw, dh};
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

void sdl_backend::lose_display(machine& pc)
{
    if (lost_)
        return;
    lost_ = true;
    closed_ = true;
    std::fprintf(stderr, "%s: the display is gone; ending as if the window were closed\n", options_.title.c_str());
    pc.close_window();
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
            screenshot(pc.state(), pc.kept_files());
        break;
    case host_action::recording:
        if (!event.key.repeat)
            toggle_recording(pc);
        break;
    }
    swallowed_scan_ = scan;
    return true;
}

void sdl_backend::screenshot(const pc_state& state, std::span<const file_id> keep)
{
    const std::string base = numbered_name(options_.title, {".png", "_raw.png"});
    if (const std::string error = write_screenshot(state, now_us(state), base, keep); !error.empty())
        std::fprintf(stderr, "%s: %s\n", options_.title.c_str(), error.c_str());
    else
        std::fprintf(stderr, "%s: screenshot %s.png (raw picture %s_raw.png)\n", options_.title.c_str(), base.c_str(),
                     base.c_str());
}

void sdl_backend::toggle_recording(machine& pc)
{
    std::string error;
    if (recording_) {
        if (!recording_->finish(pc.now_us(), error, pc.kept_files()))
            std::fprintf(stderr, "%s: %s\n", options_.title.c_str(), error.c_str());
        else
            std::fprintf(stderr, "%s: recording stopped\n", options_.title.c_str());
        recording_.reset();
        if (recording_machine_)
            recording_machine_->recorder = nullptr;
        recording_machine_ = nullptr;
        return;
    }
    if (pc.recorder) {
        std::fprintf(stderr, "%s: already recording (--record)\n", options_.title.c_str());
        return;
    }
    const std::string name = numbered_name(options_.title, {".gif"}) + ".gif";
    recording_ = gif_recorder::open(name, error, pc.kept_files());
    if (!recording_) {
        std::fprintf(stderr, "%s: %s\n", options_.title.c_str(), error.c_str());
        return;
    }
    pc.recorder = recording_.get();
    recording_machine_ = &pc;
    repaint_ = true;
    std::fprintf(stderr, "%s: recording to %s (Ctrl+Alt+G stops it)\n", options_.title.c_str(), name.c_str());
}

void sdl_backend::finish(machine& pc)
{
    if (recording_)
        toggle_recording(pc);
}

void sdl_backend::handle(machine& pc, const SDL_Event& event)
{
    switch (event.type) {
    case SDL_QUIT:
        if (!closed_) {
            closed_ = true;
            guarded([&] { SDL_HideWindow(window_); });
            pc.close_window();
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
            pc.key_event(scan, 0, false);
            break;
        }
        const auto stroke = key_by_scan(scan, mods);
        const std::uint16_t word = stroke ? stroke->bios_word : 0;
        const auto ch = static_cast<std::uint8_t>(word & 0xFF);
        last_scan_ = scan;
        // Printable characters come from text input, which knows the layout;
        // the text input that may follow an Alt or Ctrl key is not wanted.
        text_expected_ = ((ch >= 32 && ch < 127) || types_through_text(key.scancode, key.mod)) && !text_suppressed_;
        pc.key_event(scan, text_expected_ ? 0 : word, true);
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
                pc.key_event(scan, static_cast<std::uint16_t>(scan << 8 | c), true);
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
            pc.mouse_button(event.type == SDL_MOUSEBUTTONDOWN);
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
    pc.pointer_over_picture((px - d.x) / std::max(1, d.w), (py - d.y) / std::max(1, d.h));
    show_host_pointer(pc.state());
}

// The host's pointer shows wherever the program's own does not.
void sdl_backend::show_host_pointer(const pc_state& state)
{
    const bool program_pointer = state.video_mode != mode_graphics && state.mouse_counter == 0;
    const int want = program_pointer && pointer_inside_ ? SDL_DISABLE : SDL_ENABLE;
    if (want == host_pointer_shown_ || lost_)
        return;
    host_pointer_shown_ = want;
    guarded([&] { SDL_ShowCursor(want); });
}

void sdl_backend::pump(machine& pc)
{
    if (lost_)
        return;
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
    w.allowed = !pc.recorder && !closed_ && !lost_;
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
            guarded([&] { SDL_HideWindow(window_); });
        }
        pump(pc);
        std::int64_t wait = 100000;
        if (!hidden_for_program_) {
            // Until the program shows its own window this one shows the screen.
            pc.present_if_due();
            wait = next_refresh_after(now_us(pc.state())) - now_us(pc.state());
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

// Sleeps until input arrives or the clock reaches t.
void sdl_backend::wait_events_until(machine& pc, std::int64_t t)
{
    const std::int64_t remaining = t - now_us(pc.state());
    if (remaining <= 0)
        return;
    if (lost_) {
        std::this_thread::sleep_for(std::chrono::microseconds(remaining));
        return;
    }
    const int ms = static_cast<int>(std::max<std::int64_t>((remaining + 999) / 1000, 1));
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
    if (player_ && !player_->finished(pc.state()))
        until = std::min(until, player_->next_event_us(pc.state()));
    wait_events_until(pc, std::max(until, now + 1000));
    pump(pc);
}

void sdl_backend::wait_for_input(machine& pc, std::int64_t wake_by)
{
    idle(pc, wake_by);
}

void sdl_backend::present(const pc_state& state)
{
    if (closed_ || lost_ || hidden_for_program_)
        return;
    show_host_pointer(state);
    // Minimised or hidden, nothing is drawn; the picture comes back whole.
    if (SDL_GetWindowFlags(window_) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) {
        repaint_ = true;
        return;
    }
    const std::int64_t now = now_us(state);
    // With vsync a present waits for the display; at most one a display
    // refresh keeps the program's own pace at 70.
    if (renderer_ && !repaint_ && now - last_present_us_ < 900000 / std::max(display_hz_, 1))
        return;
    // A change of a few text rows (the cursor, a typed character) is drawn
    // as those rows alone, into the surface.
    if (!presenter_.prepare(state, now, repaint_, !renderer_))
        return;
    if (renderer_)
        last_present_us_ = now;
    bands_ = presenter_.bands();
    const bool drawn = renderer_ && presenter_.whole() ? draw_with_renderer() : draw_into_surface();
    if (!drawn && display_lost()) {
        // Left for the next pump or wait, which closes the program's window
        // too; marking the display lost here would skip that and leave the
        // program waiting for a window that is already gone.
        return;
    }
    repaint_ = !drawn;
    if (!drawn)
        presenter_.not_drawn();
}

// Scales the bands of source rows that changed into the window surface.
bool sdl_backend::draw_into_surface()
{
    SDL_Surface* surface = nullptr;
    if (!guarded([&] { surface = SDL_GetWindowSurface(window_); }) || !surface)
        return false;
    const destination d = picture_rect(surface->w, surface->h);
    if (d.w <= 0 || d.h <= 0)
        return true;
    // A new or resized surface gets its black bars and the whole picture.
    const bool clear = repaint_ || surface != drawn_surface_;
    if (clear)
        bands_.assign(1, {0, presenter_.picture().height});
    if (bands_.empty())
        return true;
    const indexed_screen& shown = presenter_.picture();
    const bool whole = bands_.size() == 1 && bands_[0].first == 0 && bands_[0].second >= shown.height;
    std::array<std::uint32_t, 256> palette{};
    const bool native = surface->format->BytesPerPixel == 4;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t p = shown.palette[i];
        palette[i] = native ? SDL_MapRGB(surface->format, static_cast<Uint8>(p >> 16), static_cast<Uint8>(p >> 8),
                                         static_cast<Uint8>(p))
                            : p;
    }
    if (SDL_MUSTLOCK(surface))
        SDL_LockSurface(surface);
    if (clear)
        SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
    rects_.clear();
    if (native) {
        auto* pixels = static_cast<std::uint32_t*>(surface->pixels) +
                       static_cast<std::size_t>(d.y) * static_cast<std::size_t>(surface->pitch / 4) +
                       static_cast<std::size_t>(d.x);
        for (const auto& [first, end] : bands_) {
            const auto band = scale_picture(shown, palette, pixels, static_cast<std::size_t>(surface->pitch / 4),
                                            d.w, d.h, scratch_, first, end);
            rects_.push_back({d.x, d.y + band.first, d.w, band.second - band.first});
        }
    } else {
        // An unusual pixel format: scale in 32 bits, then let SDL convert.
        picture_.width = d.w;
        picture_.height = d.h;
        picture_.pixels.resize(static_cast<std::size_t>(d.w) * static_cast<std::size_t>(d.h));
        scale_picture(shown, palette, picture_.pixels.data(), static_cast<std::size_t>(d.w), d.w, d.h, scratch_);
        SDL_Surface* staged =
            SDL_CreateRGBSurfaceWithFormatFrom(picture_.pixels.data(), d.w, d.h, 32, d.w * 4, SDL_PIXELFORMAT_RGB888);
        if (staged) {
            SDL_Rect target{d.x, d.y, d.w, d.h};
            SDL_BlitSurface(staged, nullptr, surface, &target);
            SDL_FreeSurface(staged);
        }
    }
    if (SDL_MUSTLOCK(surface))
        SDL_UnlockSurface(surface);
    drawn_surface_ = surface;
    return guarded([&] {
        if (clear || whole || rects_.empty())
            SDL_UpdateWindowSurface(window_);
        else
            SDL_UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
    });
}

bool sdl_backend::draw_with_renderer()
{
    const indexed_screen& shown = presenter_.picture();
    picture_.width = shown.width;
    picture_.height = shown.height;
    picture_.pixels.resize(shown.indices.size());
    render_indexed(shown.indices, shown.palette, picture_.pixels);
    int w = 0;
    int h = 0;
    output_size(w, h);
    const destination d = picture_rect(w, h);
    return guarded([&] {
        if (!source_ || source_w_ != picture_.width || source_h_ != picture_.height) {
            if (source_)
                SDL_DestroyTexture(source_);
            source_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, picture_.width,
                                        picture_.height);
            source_w_ = picture_.width;
            source_h_ = picture_.height;
            if (source_)
                SDL_SetTextureScaleMode(source_, SDL_ScaleModeNearest);
        }
        if (!source_)
            return;
        SDL_UpdateTexture(source_, nullptr, picture_.pixels.data(), picture_.width * 4);
        // Crisp pixels: scale up by a whole factor first, then smooth only the
        // small remainder to the 4:3 shape.
        const int k = whole_factor(source_w_, source_h_, d.w, d.h);
        SDL_RenderSetViewport(renderer_, nullptr);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        const SDL_Rect target_rect{d.x, d.y, d.w, d.h};
        if (SDL_RenderTargetSupported(renderer_) &&
            (!scaled_ || scaled_w_ != source_w_ * k || scaled_h_ != source_h_ * k)) {
            if (scaled_)
                SDL_DestroyTexture(scaled_);
            scaled_w_ = source_w_ * k;
            scaled_h_ = source_h_ * k;
            scaled_ =
                SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, scaled_w_, scaled_h_);
            if (scaled_)
                SDL_SetTextureScaleMode(scaled_, SDL_ScaleModeLinear);
        }
        if (scaled_ && SDL_SetRenderTarget(renderer_, scaled_) == 0) {
            SDL_RenderCopy(renderer_, source_, nullptr, nullptr);
            SDL_SetRenderTarget(renderer_, nullptr);
            SDL_RenderCopy(renderer_, scaled_, nullptr, &target_rect);
        } else {
            SDL_RenderCopy(renderer_, source_, nullptr, &target_rect);
        }
        SDL_RenderPresent(renderer_);
    });
}

} // namespace platform
