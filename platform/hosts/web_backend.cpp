#include "platform/hosts/web_backend.h"

#include "platform/hosts/host_keys.h"
#include "platform/hosts/input_map.h"
#include "platform/pc/cp437.h"
#include "platform/pc/keys.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"
#include "platform/writers/png_writer.h"

#include <emscripten.h>
#include <emscripten/html5.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

// Sleeps up to ms, or until the page calls Module.starfieldWake() because
// input has arrived: the module does nothing between.
EM_ASYNC_JS(void, web_sleep, (int ms), {
    await new Promise(function(resolve) {
        var timer = 0;
        function done()
        {
            clearTimeout(timer);
            Module.starfieldWake = null;
            resolve();
        }
        timer = setTimeout(done, ms);
        Module.starfieldWake = done;
    });
});

// Gives the browser a turn (painting, events) without a timer's delay.
EM_ASYNC_JS(void, web_yield, (), {
    await new Promise(function(resolve) {
        var channel = new MessageChannel();
        channel.port1.onmessage = function()
        {
            resolve();
        };
        channel.port2.postMessage(0);
    });
});

EM_JS(int, web_hidden, (), { return document.hidden ? 1 : 0; });

// A hidden tab runs nothing: the program goes on once the tab is shown.
EM_ASYNC_JS(void, web_wait_while_hidden, (), {
    await new Promise(function(resolve) {
        function shown()
        {
            if (document.hidden)
                return;
            document.removeEventListener('visibilitychange', shown);
            resolve();
        }
        document.addEventListener('visibilitychange', shown);
        shown();
    });
});

EM_JS(void, web_wake, (), {
    if (Module.starfieldWake)
        Module.starfieldWake();
});

// Where a viewport point falls on the canvas, from 0 to 1 across it.
EM_JS(int, web_canvas_point, (const char* selector, double client_x, double client_y, double* fx, double* fy), {
    var canvas = document.querySelector(UTF8ToString(selector));
    if (!canvas)
        return 0;
    var box = canvas.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0)
        return 0;
    HEAPF64[fx >> 3] = (client_x - box.left) / box.width;
    HEAPF64[fy >> 3] = (client_y - box.top) / box.height;
    return 1;
});

// The page's drawing (web/display.js, built into the module): 1 for the 2-D
// canvas, 2 for WebGL, 0 for no canvas.
EM_JS(int, web_display_start, (const char* selector), { return starfieldScreen.start(UTF8ToString(selector)); });

// Rows first..end - 1 of the picture at pixels changed; drawn at the next
// display frame, with the palette when it is given.
EM_JS(void, web_show, (const void* pixels, int width, int height, int first, int end, const std::uint32_t* palette),
      { starfieldScreen.show(pixels, width, height, first, end, palette); });

EM_JS(void, web_display_flush, (), { starfieldScreen.flush(); });

// The canvas's size in device pixels, as the page last laid it out.
EM_JS(void, web_canvas_size, (int* width, int* height), {
    var box = starfieldScreen.size();
    HEAP32[width >> 2] = box.width;
    HEAP32[height >> 2] = box.height;
});

// The characters of code page 437, for the page's text mirror of the screen.
EM_JS(void, web_set_characters, (const char32_t* table), {
    Module.starfieldCharacters = Array.from(
        HEAPU32.subarray(table >> 2, (table >> 2) + 256),
        function(u) { return u < 32 ? ' ' : String.fromCodePoint(u); });
});

// A text screen as shown (character and attribute bytes, 160 a row), for
// the page's mirror that a screen reader reads.
EM_JS(void, web_text_screen, (const std::uint8_t* cells, int rows, int cursor_row, int cursor_column), {
    if (Module.starfieldText)
        Module.starfieldText(HEAPU8.subarray(cells, cells + rows * 160), rows, cursor_row, cursor_column);
});

// The page keeps it in the browser's store, at once when the page goes.
EM_JS(void, web_keep_progress, (const char* name, const char* bytes, int length), {
    if (Module.starfieldProgress)
        Module.starfieldProgress(UTF8ToString(name), HEAPU8.slice(bytes, bytes + length));
});

EM_JS(void, web_offer_file, (const char* path), {
    if (Module.starfieldOffer)
        Module.starfieldOffer(UTF8ToString(path));
});

// Windows reports AltGr as Ctrl+Alt: a character the key does not name by
// itself (AltGr+Q giving "@") is text, not a chord.
bool is_altgr_text(std::string_view code, char32_t character)
{
    if (character < 32)
        return false;
    if (code.size() == 4 && code.starts_with("Key"))
        return character != static_cast<char32_t>(code[3]) && character != static_cast<char32_t>(code[3] - 'A' + 'a');
    if (code.size() == 6 && code.starts_with("Digit"))
        return character != static_cast<char32_t>(code[5]);
    return true;
}

unsigned modifiers_of(const EmscriptenKeyboardEvent& e)
{
    return (e.shiftKey ? mod_shift : 0u) | (e.ctrlKey ? mod_ctrl : 0u) | (e.altKey ? mod_alt : 0u);
}

EM_BOOL on_key(int type, const EmscriptenKeyboardEvent* e, void* user)
{
    auto* host = static_cast<web_backend*>(user);
    const bool down = type == EMSCRIPTEN_EVENT_KEYDOWN;
    const unsigned mods = modifiers_of(*e);
    // The page's own keys stay the browser's: reload, developer tools.
    if (std::string_view(e->code) == "F5" && !(mods & mod_ctrl))
        return EM_FALSE;
    if (down && hotkey_action(scan_of_code(e->code), mods, true) == host_action::screenshot) {
        host->queue({web_backend::input_event::screenshot});
        return EM_TRUE;
    }
    web_backend::input_event event{down ? web_backend::input_event::key_down : web_backend::input_event::key_up};
    event.scan = scan_of_code(e->code);
    event.modifiers = mods;
    event.character = single_character(e->key);
    if ((mods & mod_ctrl) && (mods & mod_alt) && is_altgr_text(e->code, event.character))
        event.modifiers &= ~(mod_ctrl | mod_alt);
    if (event.scan == 0 && event.character == 0)
        return EM_FALSE;
    if (!down || !e->repeat || event.scan != 0)
        host->queue(event);
    return EM_TRUE; // no scrolling, no browser shortcut for what the PC takes
}

// A point of the browser's viewport as a fraction of the canvas's picture;
// the page keeps the canvas exactly 4:3, so its box is the picture. Every
// listener goes through here: one on the document gets page coordinates.
void queue_pointer(web_backend* host, double client_x, double client_y)
{
    web_backend::input_event event{web_backend::input_event::pointer};
    if (!web_canvas_point(host->canvas().c_str(), client_x, client_y, &event.x, &event.y))
        return;
    host->queue(event);
}

EM_BOOL on_mouse(int type, const EmscriptenMouseEvent* e, void* user)
{
    auto* host = static_cast<web_backend*>(user);
    queue_pointer(host, static_cast<double>(e->clientX), static_cast<double>(e->clientY));
    if (e->button == 0 && type == EMSCRIPTEN_EVENT_MOUSEDOWN)
        host->queue({web_backend::input_event::button_down});
    else if (e->button == 0 && type == EMSCRIPTEN_EVENT_MOUSEUP)
        host->queue({web_backend::input_event::button_up});
    return type != EMSCRIPTEN_EVENT_MOUSEMOVE;
}

// A finger is the left button: down where it touches, up where it leaves.
// The machine holds a press long enough to be seen however soon the lift
// follows, and taking the touch keeps the browser from sending the same
// tap again as mouse events.
EM_BOOL on_touch(int type, const EmscriptenTouchEvent* e, void* user)
{
    auto* host = static_cast<web_backend*>(user);
    for (int i = 0; i < e->numTouches; ++i) {
        const EmscriptenTouchPoint& t = e->touches[i];
        if (!t.isChanged)
            continue;
        queue_pointer(host, static_cast<double>(t.clientX), static_cast<double>(t.clientY));
        if (type == EMSCRIPTEN_EVENT_TOUCHSTART)
            host->queue({web_backend::input_event::button_down});
        else if (type == EMSCRIPTEN_EVENT_TOUCHEND || type == EMSCRIPTEN_EVENT_TOUCHCANCEL)
            host->queue({web_backend::input_event::button_up});
        break; // one finger is the one button
    }
    return EM_TRUE;
}

EM_BOOL on_blur(int, const EmscriptenFocusEvent*, void* user)
{
    // Keys held when the page loses focus are never seen to come up.
    auto* host = static_cast<web_backend*>(user);
    for (const key_place& k : key_places())
        host->queue({web_backend::input_event::key_up, k.scan});
    host->queue({web_backend::input_event::button_up});
    return EM_FALSE;
}

// The page's events go to host, or nowhere once it is null.
void listen(web_backend* host, const char* canvas)
{
    const bool on = host != nullptr;
    // Keys belong to the PC only while its screen has the focus: the page's
    // buttons and links take theirs as any page's do.
    emscripten_set_keydown_callback(canvas, host, EM_TRUE, on ? on_key : nullptr);
    emscripten_set_keyup_callback(canvas, host, EM_TRUE, on ? on_key : nullptr);
    emscripten_set_blur_callback(canvas, host, EM_TRUE, on ? on_blur : nullptr);
    emscripten_set_mousemove_callback(canvas, host, EM_TRUE, on ? on_mouse : nullptr);
    emscripten_set_mousedown_callback(canvas, host, EM_TRUE, on ? on_mouse : nullptr);
    emscripten_set_mouseup_callback(EMSCRIPTEN_EVENT_TARGET_DOCUMENT, host, EM_TRUE, on ? on_mouse : nullptr);
    emscripten_set_touchstart_callback(canvas, host, EM_TRUE, on ? on_touch : nullptr);
    emscripten_set_touchmove_callback(canvas, host, EM_TRUE, on ? on_touch : nullptr);
    emscripten_set_touchend_callback(canvas, host, EM_TRUE, on ? on_touch : nullptr);
    emscripten_set_touchcancel_callback(canvas, host, EM_TRUE, on ? on_touch : nullptr);
    emscripten_set_blur_callback(EMSCRIPTEN_EVENT_TARGET_WINDOW, host, EM_TRUE, on ? on_blur : nullptr);
}

} // namespace

web_backend::web_backend(std::string canvas, std::string name, bool unthrottled)
    : canvas_(std::move(canvas)), name_(std::move(name)), unthrottled_(unthrottled), origin_ms_(emscripten_get_now())
{
    listen(this, canvas_.c_str());
    web_set_characters(cp437_to_unicode.data());
    display_ = static_cast<std::uint8_t>(web_display_start(canvas_.c_str()));
}

web_backend::~web_backend()
{
    // The last picture is drawn while its pixels are still here.
    web_display_flush();
    listen(nullptr, canvas_.c_str());
}

std::int64_t web_backend::now_us(const pc_state&)
{
    return static_cast<std::int64_t>((emscripten_get_now() - origin_ms_) * 1000.0);
}

void web_backend::keep_progress(const std::string& name, std::string_view bytes)
{
    web_keep_progress(name.c_str(), bytes.data(), static_cast<int>(bytes.size()));
}

void web_backend::queue(const input_event& e)
{
    events_.push_back(e);
    web_wake();
}

void web_backend::pump(machine& pc)
{
    // Nobody sees a hidden tab: an unthrottled frame loop would spend a core
    // on it, so the program waits until the tab is shown again.
    if (web_hidden())
        web_wait_while_hidden();
    // A frame loop that never waits (unthrottled) still lets the page paint
    // and deliver input, once a display frame.
    if (emscripten_get_now() - last_turn_ms_ > 16) {
        web_yield();
        last_turn_ms_ = emscripten_get_now();
    }
    // Events may queue more while one is handled (a screenshot writes files).
    std::vector<input_event> events;
    events.swap(events_);
    for (const input_event& e : events) {
        switch (e.kind) {
        case input_event::key_down: {
            const auto stroke = key_by_scan(e.scan, e.modifiers);
            std::uint16_t word = stroke ? stroke->bios_word : 0;
            // Printable text comes as the layout gives it, in code page 437.
            if (e.character >= 32 && !(e.modifiers & (mod_ctrl | mod_alt))) {
                const int c = unicode_to_cp437(e.character);
                if (c >= 32)
                    word = static_cast<std::uint16_t>(e.scan << 8 | c);
            }
            machine_drive(pc).key_event(e.scan, word, true);
            break;
        }
        case input_event::key_up:
            if (e.scan != 0)
                machine_drive(pc).key_event(e.scan, 0, false);
            break;
        case input_event::pointer: machine_drive(pc).pointer_over_picture(e.x, e.y); break;
        case input_event::button_down:
        case input_event::button_up: machine_drive(pc).mouse_button(e.kind == input_event::button_down); break;
        case input_event::close: machine_drive(pc).close_window(); break;
        case input_event::screenshot: take_screenshot(pc.state()); break;
        }
    }
}

void web_backend::sleep_until(machine& pc, std::int64_t t)
{
    const std::int64_t left = t - now_us(pc.state());
    if (events_.empty() && left > 0) {
        web_sleep(static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 500)));
        last_turn_ms_ = emscripten_get_now();
    }
    pump(pc);
}

void web_backend::wait_until(machine& pc, std::int64_t t)
{
    pump(pc);
    while (now_us(pc.state()) < t) {
        const std::int64_t left = t - now_us(pc.state());
        // Whole milliseconds only: the browser's timers are no finer.
        if (left < 1000) {
            web_sleep(0);
            pump(pc);
            continue;
        }
        sleep_until(pc, t);
    }
}

void web_backend::idle(machine& pc, std::int64_t wake_by)
{
    sleep_until(pc, wake_by);
}

void web_backend::wait_for_input(machine& pc, std::int64_t wake_by)
{
    sleep_until(pc, wake_by);
}

// Only what changed goes to the page, which draws at most once a display
// frame. The 2-D canvas gets the picture scaled by the platform's scaler to
// its size, as the native window shows it; WebGL (asked for only) gets the
// indices and the palette and scales on the GPU.
void web_backend::present(const pc_state& state)
{
    if (display_ == no_display)
        return;
    int width = 0;
    int height = 0;
    if (display_ == canvas_display)
        web_canvas_size(&width, &height);
    const bool same_canvas = width == width_ && height == height_;
    if (!presenter_.prepare(state, now_us(state), !same_canvas, same_canvas))
        return;
    if (state.video_mode != mode_graphics)
        web_text_screen(state.text_memory.data(), state.text_rows, state.cursor_row, state.cursor_column);
    const indexed_screen& shown = presenter_.picture();
    const std::array<std::uint32_t, 256> palette = presenter_.palette(channel_order::rgba);
    if (display_ == webgl_display) {
        const bool new_palette = !palette_shown_ || palette != palette_;
        palette_ = palette;
        palette_shown_ = true;
        bool palette_sent = false;
        for (const auto& [first, end] : presenter_.bands()) {
            web_show(shown.indices.data(), shown.width, shown.height, first, end,
                     new_palette && !palette_sent ? palette_.data() : nullptr);
            palette_sent = true;
        }
        return;
    }
    width_ = width;
    height_ = height;
    // The scaler writes every pixel of the canvas: the buffer needs setting
    // up only when the canvas's size changes.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (pixels_.size() != size)
        pixels_.assign(size, 0xFF000000u);
    for (const auto& [first, end] : presenter_.bands()) {
        const auto band = scale_picture(shown, palette, pixels_.data(), static_cast<std::size_t>(width), width, height,
                                        scratch_, first, end);
        web_show(pixels_.data(), width, height, band.first, band.second, nullptr);
    }
}

void web_backend::take_screenshot(const pc_state& state)
{
    const std::string base = numbered_name(name_, {".png", "_raw.png"});
    if (write_screenshot(state, now_us(state), base).empty()) {
        web_offer_file((base + ".png").c_str());
        web_offer_file((base + "_raw.png").c_str());
    }
}

} // namespace platform
