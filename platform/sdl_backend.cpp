/*
 * Connects the virtual PC to an SDL window: host events become PC key, mouse and close events, and
 * the PC's screen becomes a scaled picture. The waiting calls all go through pump(), which hands
 * queued events to handle() and then plays the script events that are due, so input keeps flowing
 * while a program waits. When the machine is shared with another process, pump() holds its lock
 * meanwhile. present() goes the other way: it renders the state to palette indices, compares them
 * with the last picture and draws only on a change or after a window event. Times are counted from
 * the state's clock_origin_us, which has to be set first.
 */
#include "platform/sdl_backend.h"

#include "platform/cp437.h"
#include "platform/keys.h"
#include "platform/machine.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

namespace platform {
namespace {

// SDL's USB-style scancodes to the PC keyboard's set 1 make codes.
std::uint8_t pc_scan_code(SDL_Scancode code)
{
    // Keys that differ on the real keyboard only by a prefix byte share a code here: the left
    // arrow and keypad 4 are both 0x4B, and both Ctrl keys are 0x1D.
    switch (code) {
    case SDL_SCANCODE_ESCAPE: return 0x01;
    case SDL_SCANCODE_1: return 0x02;
    case SDL_SCANCODE_2: return 0x03;
    case SDL_SCANCODE_3: return 0x04;
    case SDL_SCANCODE_4: return 0x05;
    case SDL_SCANCODE_5: return 0x06;
    case SDL_SCANCODE_6: return 0x07;
    case SDL_SCANCODE_7: return 0x08;
    case SDL_SCANCODE_8: return 0x09;
    case SDL_SCANCODE_9: return 0x0A;
    case SDL_SCANCODE_0: return 0x0B;
    case SDL_SCANCODE_MINUS: return 0x0C;
    case SDL_SCANCODE_EQUALS: return 0x0D;
    case SDL_SCANCODE_BACKSPACE: return 0x0E;
    case SDL_SCANCODE_TAB: return 0x0F;
    case SDL_SCANCODE_Q: return 0x10;
    case SDL_SCANCODE_W: return 0x11;
    case SDL_SCANCODE_E: return 0x12;
    case SDL_SCANCODE_R: return 0x13;
    case SDL_SCANCODE_T: return 0x14;
    case SDL_SCANCODE_Y: return 0x15;
    case SDL_SCANCODE_U: return 0x16;
    case SDL_SCANCODE_I: return 0x17;
    case SDL_SCANCODE_O: return 0x18;
    case SDL_SCANCODE_P: return 0x19;
    case SDL_SCANCODE_LEFTBRACKET: return 0x1A;
    case SDL_SCANCODE_RIGHTBRACKET: return 0x1B;
    case SDL_SCANCODE_RETURN: return 0x1C;
    case SDL_SCANCODE_KP_ENTER: return 0x1C;
    case SDL_SCANCODE_LCTRL: return 0x1D;
    case SDL_SCANCODE_RCTRL: return 0x1D;
    case SDL_SCANCODE_A: return 0x1E;
    case SDL_SCANCODE_S: return 0x1F;
    case SDL_SCANCODE_D: return 0x20;
    case SDL_SCANCODE_F: return 0x21;
    case SDL_SCANCODE_G: return 0x22;
    case SDL_SCANCODE_H: return 0x23;
    case SDL_SCANCODE_J: return 0x24;
    case SDL_SCANCODE_K: return 0x25;
    case SDL_SCANCODE_L: return 0x26;
    case SDL_SCANCODE_SEMICOLON: return 0x27;
    case SDL_SCANCODE_APOSTROPHE: return 0x28;
    case SDL_SCANCODE_GRAVE: return 0x29;
    case SDL_SCANCODE_LSHIFT: return 0x2A;
    case SDL_SCANCODE_BACKSLASH: return 0x2B;
    case SDL_SCANCODE_Z: return 0x2C;
    case SDL_SCANCODE_X: return 0x2D;
    case SDL_SCANCODE_C: return 0x2E;
    case SDL_SCANCODE_V: return 0x2F;
    case SDL_SCANCODE_B: return 0x30;
    case SDL_SCANCODE_N: return 0x31;
    case SDL_SCANCODE_M: return 0x32;
    case SDL_SCANCODE_COMMA: return 0x33;
    case SDL_SCANCODE_PERIOD: return 0x34;
    case SDL_SCANCODE_SLASH: return 0x35;
    case SDL_SCANCODE_RSHIFT: return 0x36;
    case SDL_SCANCODE_LALT: return 0x38;
    case SDL_SCANCODE_RALT: return 0x38;
    case SDL_SCANCODE_SPACE: return 0x39;
    case SDL_SCANCODE_CAPSLOCK: return 0x3A;
    case SDL_SCANCODE_F1: return 0x3B;
    case SDL_SCANCODE_F2: return 0x3C;
    case SDL_SCANCODE_F3: return 0x3D;
    case SDL_SCANCODE_F4: return 0x3E;
    case SDL_SCANCODE_F5: return 0x3F;
    case SDL_SCANCODE_F6: return 0x40;
    case SDL_SCANCODE_F7: return 0x41;
    case SDL_SCANCODE_F8: return 0x42;
    case SDL_SCANCODE_F9: return 0x43;
    case SDL_SCANCODE_F10: return 0x44;
    case SDL_SCANCODE_F11: return 0x57;
    case SDL_SCANCODE_F12: return 0x58;
    case SDL_SCANCODE_HOME: return 0x47;
    case SDL_SCANCODE_UP: return 0x48;
    case SDL_SCANCODE_PAGEUP: return 0x49;
    case SDL_SCANCODE_LEFT: return 0x4B;
    case SDL_SCANCODE_RIGHT: return 0x4D;
    case SDL_SCANCODE_END: return 0x4F;
    case SDL_SCANCODE_DOWN: return 0x50;
    case SDL_SCANCODE_PAGEDOWN: return 0x51;
    case SDL_SCANCODE_INSERT: return 0x52;
    case SDL_SCANCODE_DELETE: return 0x53;
    case SDL_SCANCODE_NONUSBACKSLASH: return 0x56;
    case SDL_SCANCODE_KP_MULTIPLY: return 0x37;
    case SDL_SCANCODE_KP_7: return 0x47;
    case SDL_SCANCODE_KP_8: return 0x48;
    case SDL_SCANCODE_KP_9: return 0x49;
    case SDL_SCANCODE_KP_MINUS: return 0x4A;
    case SDL_SCANCODE_KP_4: return 0x4B;
    case SDL_SCANCODE_KP_5: return 0x4C;
    case SDL_SCANCODE_KP_6: return 0x4D;
    case SDL_SCANCODE_KP_PLUS: return 0x4E;
    case SDL_SCANCODE_KP_1: return 0x4F;
    case SDL_SCANCODE_KP_2: return 0x50;
    case SDL_SCANCODE_KP_3: return 0x51;
    case SDL_SCANCODE_KP_0: return 0x52;
    case SDL_SCANCODE_KP_PERIOD: return 0x53;
    case SDL_SCANCODE_KP_DIVIDE: return 0x35;
    // 0 stands for a key the PC does not get; handle() drops its press and its release.
    default: return 0;
    }
}

// With KMOD_MODE set, Ctrl and Alt are both left out, so handle() sees an unmodified key and waits
// for its character from text input.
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
    // These give their character whatever the state of Num Lock.
    if (code == SDL_SCANCODE_NONUSBACKSLASH || code == SDL_SCANCODE_KP_DIVIDE || code == SDL_SCANCODE_KP_MULTIPLY ||
        code == SDL_SCANCODE_KP_MINUS || code == SDL_SCANCODE_KP_PLUS)
        return true;
    // SDL numbers keypad 1 to 9, 0 and the period in one run, so a range test covers them. Without
    // Num Lock they act as cursor keys and are not text.
    return (mod & KMOD_NUM) && code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_PERIOD;
}

// Decodes one UTF-8 sequence, advancing i; invalid bytes give U+FFFD.
char32_t next_code_point(const char* s, std::size_t& i)
{
    const auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80)
        return b;
    // The lead byte tells how many bytes follow. 0x80 to 0xBF can only continue a sequence, so at
    // the start of one it is invalid.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0)
        return 0xFFFD;
    // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes. For C3 A9 that
    // is 3, and then 3 << 6 | 0x29 = 0xE9, an e with an acute accent.
    char32_t u = b & (0x3F >> extra);
    while (extra-- > 0) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The byte is not consumed, so decoding resumes with it. This also stops a cut-off
        // sequence at the closing zero, which is no continuation byte, before i can run past the
        // text.
        if ((c & 0xC0) != 0x80)
            return 0xFFFD;
        u = (u << 6) | (c & 0x3F);
        ++i;
    }
    return u;
}

} // namespace

// Read from the steady clock, so a change of the host's time of day does not make the program's
// time jump. run_main() stores a reading as clock_origin_us.
std::int64_t sdl_backend::monotonic_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Throws std::runtime_error when no window can be had; run_main() then gives up or, under a shell,
// falls back to the attached backend.
sdl_backend::sdl_backend(const window_options& options, std::optional<script_player> player)
    : options_(options), player_(std::move(player))
{
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        throw std::runtime_error(std::string("cannot open a window (") + SDL_GetError() +
                                 "); run with --headless on a machine without a display");
    const int scale = std::clamp(options.scale, 1, 10);
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.fullscreen)
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    // The size is a multiple of 320 x 240, not 320 x 200, to match the 4:3 picture: scale 3 gives
    // 960 x 720.
    window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 320 * scale,
                               240 * scale, flags);
    // No vertical sync is asked for, so the pace of frames is left to the waiting calls.
    if (window_)
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
    // A constructor that throws gets no destructor call, so what was opened is closed here. The
    // reason is copied first because later SDL calls may overwrite the error text.
    if (!renderer_) {
        const std::string reason = SDL_GetError();
        if (window_)
            SDL_DestroyWindow(window_);
        SDL_Quit();
        throw std::runtime_error("cannot open a window (" + reason + ")");
    }
    // The PC's own mouse pointer is part of the rendered screen, so the host's would be a second
    // one.
    SDL_ShowCursor(SDL_DISABLE);
    SDL_StartTextInput();
}

// Textures belong to the renderer and the renderer to the window, so they go in that order.
sdl_backend::~sdl_backend()
{
    if (scaled_)
        SDL_DestroyTexture(scaled_);
    if (source_)
        SDL_DestroyTexture(source_);
    SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
}

// Microseconds of program time. The origin lies in the state, so processes on one shared machine
// read the same clock.
std::int64_t sdl_backend::now_us(const pc_state& state)
{
    return monotonic_us() - state.clock_origin_us;
}

// The largest centred 4:3 rectangle in the output, in pixels. At 1920 x 1080 the height limits it
// to 1440 x 1080 at x = 240; at 800 x 1000 the width does, giving 800 x 600 at y = 200.
sdl_backend::destination sdl_backend::picture_rect() const
{
    int w = 0;
    int h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    // A VGA monitor shows every mode at 4:3.
    int dw = std::min(w, h * 4 / 3);
    int dh = dw * 3 / 4;
    return {(w - dw) / 2, (h - dh) / 2, dw, dh};
}

void sdl_backend::handle(machine& pc, const SDL_Event& event)
{
    switch (event.type) {
    case SDL_QUIT:
        // The machine is told once only; closed_ also makes present() stop drawing.
        if (!closed_) {
            closed_ = true;
            SDL_HideWindow(window_);
            pc.close_window();
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const auto& key = event.key.keysym;
        const bool down = event.type == SDL_KEYDOWN;
        // Alt+Enter switches full screen and is kept from the PC.
        if (down && key.scancode == SDL_SCANCODE_RETURN && (key.mod & KMOD_ALT)) {
            const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
            SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
            break;
        }
        const std::uint8_t scan = pc_scan_code(key.scancode);
        if (scan == 0)
            break;
        // A release needs only the scan code; the word with the character matters for presses.
        if (!down) {
            pc.key_event(scan, 0, false);
            break;
        }
        const unsigned mods = modifiers_of(key.mod);
        const auto stroke = key_by_scan(scan, mods);
        const std::uint16_t word = stroke ? stroke->bios_word : 0;
        const auto ch = static_cast<std::uint8_t>(word & 0xFF);
        last_scan_ = scan;
        // Printable characters come from text input, which knows the layout;
        // the text input that may follow an Alt or Ctrl key is not wanted.
        text_expected_ =
            ((ch >= 32 && ch < 127) || types_through_text(key.scancode, key.mod)) && !(mods & (mod_ctrl | mod_alt));
        pc.key_event(scan, text_expected_ ? 0 : word, true);
        break;
    }
    case SDL_TEXTINPUT: {
        // One key press lets through one text event, which may hold several characters.
        if (!text_expected_)
            break;
        text_expected_ = false;
        const char* text = event.text.text;
        for (std::size_t i = 0; text[i] != 0;) {
            const int c = unicode_to_cp437(next_code_point(text, i));
            // Leaves out control codes and negative results. The word has the scan code in its
            // high byte and the character in its low one: scan 0x1E with 'a', 0x61, gives 0x1E61.
            if (c >= 32)
                pc.key_event(last_scan_, static_cast<std::uint16_t>(last_scan_ << 8 | c), true);
        }
        break;
    }
    // The window's content may be lost or its size changed, so the next present() draws even an
    // unchanged picture.
    case SDL_WINDOWEVENT: repaint_ = true; break;
    case SDL_MOUSEMOTION: {
        const destination d = picture_rect();
        int w = 0;
        int h = 0;
        int ww = 0;
        int wh = 0;
        SDL_GetRendererOutputSize(renderer_, &w, &h);
        SDL_GetWindowSize(window_, &ww, &wh);
        // Window coordinates to output pixels (they differ on high-DPI screens).
        const double px = ww > 0 ? event.motion.x * static_cast<double>(w) / ww : 0;
        const double py = wh > 0 ? event.motion.y * static_cast<double>(h) / wh : 0;
        const pc_state& s = pc.state();
        // Points in the black bars count as the picture's edge. Stopping just below 1 keeps the
        // result in range: with limits 0 to 639, 0.999999 * 640 is cut to 639, while 1.0 would
        // give 640.
        const double fx = std::clamp((px - d.x) / std::max(1, d.w), 0.0, 0.999999);
        const double fy = std::clamp((py - d.y) / std::max(1, d.h), 0.0, 0.999999);
        pc.mouse_moved(s.mouse_min_x + static_cast<int>(fx * (s.mouse_max_x - s.mouse_min_x + 1)),
                       s.mouse_min_y + static_cast<int>(fy * (s.mouse_max_y - s.mouse_min_y + 1)));
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT)
            pc.mouse_button(event.type == SDL_MOUSEBUTTONDOWN);
        break;
    default: break;
    }
}

void sdl_backend::pump(machine& pc)
{
    // Events and script both change the state, which another process may be using at the same
    // time, so both are handled under one lock.
    if (shared_)
        shared_->lock();
    SDL_Event event;
    while (SDL_PollEvent(&event))
        handle(pc, event);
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

// Keeps the window alive while a child process runs: waitpid() does not block, and between polls
// input is pumped and the screen shown. The result is the raw wait status, not an exit code.
int sdl_backend::wait_for_program(machine& pc, int pid)
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return status;
        pump(pc);
        pc.present_if_due();
        wait_event_ms(2);
    }
}

void sdl_backend::wait_event_ms(int ms)
{
    // With a null event SDL leaves what arrived in the queue for pump() to fetch. The wait ends
    // early on an event, and a time below 1 ms is raised to 1 so that it does not become a mere
    // poll.
    SDL_WaitEventTimeout(nullptr, std::max(ms, 1));
}

// Pumps at least once even when t has passed. Each round measures the time left afresh, as an
// event may end a wait early.
void sdl_backend::wait_until(machine& pc, std::int64_t t)
{
    for (;;) {
        pump(pc);
        const std::int64_t remaining = t - now_us(pc.state());
        if (remaining <= 0)
            return;
        // The event wait counts whole milliseconds and may run over, so it stops short and the
        // exact sleep does the rest: with 16700 us left it waits 15 ms, then sleeps for about 1700
        // us.
        if (remaining > 2000)
            wait_event_ms(static_cast<int>(remaining / 1000) - 1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(remaining));
    }
}

// Gives up to 1 ms of processor time back, so a program that polls in a loop does not keep a core
// busy.
void sdl_backend::idle(machine& pc)
{
    wait_event_ms(1);
    pump(pc);
}

// Returns after about 15 ms even when nothing came, so a caller that needs input has to look and
// call again.
void sdl_backend::wait_for_input(machine& pc)
{
    std::int64_t wait = 15000;
    // A script event due sooner shortens the wait: 4500 us ahead gives 4 ms. The next event's time
    // is asked for only while one is left. An overdue event gives a negative time, which the next
    // line raises to 1 ms.
    if (player_ && !player_->finished(pc.state()))
        wait = std::min(wait, player_->next_event_us(pc.state()) - now_us(pc.state()));
    wait_event_ms(static_cast<int>(std::max<std::int64_t>(wait, 1000) / 1000));
    pump(pc);
}

void sdl_backend::present(const pc_state& state)
{
    if (closed_)
        return;
    render_indexed_screen(state, now_us(state), indexed_);
    // An unchanged picture is not drawn again: an idle text screen costs
    // next to nothing.
    if (!repaint_ && indexed_.width == shown_.width && indexed_.indices == shown_.indices &&
        indexed_.palette == shown_.palette)
        return;
    repaint_ = false;
    // Swapping keeps both buffers' memory for reuse; the old picture left in indexed_ is
    // overwritten by the next call.
    std::swap(indexed_, shown_);
    picture_.width = shown_.width;
    picture_.height = shown_.height;
    picture_.pixels.resize(shown_.indices.size());
    render_indexed(shown_.indices, shown_.palette, picture_.pixels);
    // A texture's size is fixed, so a change between mode 0x13 and a text mode needs a new one.
    if (!source_ || source_w_ != picture_.width || source_h_ != picture_.height) {
        if (source_)
            SDL_DestroyTexture(source_);
        source_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, picture_.width,
                                    picture_.height);
        source_w_ = picture_.width;
        source_h_ = picture_.height;
        if (!source_)
            return;
        SDL_SetTextureScaleMode(source_, SDL_ScaleModeNearest);
    }
    // The last argument is the length of a row in bytes, at 4 bytes a pixel: 1280 for a width of
    // 320.
    SDL_UpdateTexture(source_, nullptr, picture_.pixels.data(), picture_.width * 4);

    const destination d = picture_rect();
    // Crisp pixels: scale up by a whole factor first, then smooth only the
    // small remainder to the 4:3 shape.
    const int k = std::max(1, std::min(d.w / source_w_, d.h / source_h_));
    SDL_RenderSetViewport(renderer_, nullptr);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    // Paints the bars beside or above the picture, which the copies below do not touch.
    SDL_RenderClear(renderer_);
    const SDL_Rect target_rect{d.x, d.y, d.w, d.h};
    if (SDL_RenderTargetSupported(renderer_)) {
        // Made anew only when the mode or the whole factor changes; resizing the window within one
        // factor keeps the texture.
        if (!scaled_ || scaled_w_ != source_w_ * k || scaled_h_ != source_h_ * k) {
            if (scaled_)
                SDL_DestroyTexture(scaled_);
            scaled_w_ = source_w_ * k;
            scaled_h_ = source_h_ * k;
            scaled_ =
                SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, scaled_w_, scaled_h_);
            if (scaled_)
                SDL_SetTextureScaleMode(scaled_, SDL_ScaleModeLinear);
        }
    }
    // The first copy enlarges with hard edges into scaled_, the second stretches that smoothly on
    // to the window. The target has to be set back in between, or the second copy would not reach
    // the window.
    if (scaled_ && SDL_SetRenderTarget(renderer_, scaled_) == 0) {
        SDL_RenderCopy(renderer_, source_, nullptr, nullptr);
        SDL_SetRenderTarget(renderer_, nullptr);
        SDL_RenderCopy(renderer_, scaled_, nullptr, &target_rect);
    } else {
        // Without a render target the picture is stretched in one step with hard edges, so pixels
        // may come out unequal in size.
        SDL_RenderCopy(renderer_, source_, nullptr, &target_rect);
    }
    SDL_RenderPresent(renderer_);
}

} // namespace platform
