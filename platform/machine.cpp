#include "platform/machine.h"

#include "platform/backend.h"
#include "platform/cp437.h"
#include "platform/exit_signals.h"
#include "platform/font.h"
#include "platform/launcher.h"
#include "platform/program_start.h"
#include "platform/render.h"
#include "platform/screen_recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

constexpr std::int64_t day_us = 24LL * 3600 * 1000000;
constexpr std::int64_t refresh_rate = 70;

// The 16 text colours as 6-bit DAC values.
constexpr std::array<std::array<std::uint8_t, 3>, 16> text_colours = {{
    {0, 0, 0},
    {0, 0, 42},
    {0, 42, 0},
    {0, 42, 42},
    {42, 0, 0},
    {42, 0, 42},
    {42, 21, 0},
    {42, 42, 42},
    {21, 21, 21},
    {21, 21, 63},
    {21, 63, 21},
    {21, 63, 63},
    {63, 21, 21},
    {63, 21, 63},
    {63, 63, 21},
    {63, 63, 63},
}};

// The VGA's grey ramp in DAC entries 16 to 31.
constexpr std::array<std::uint8_t, 16> grey_ramp = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};

void set_default_graphics_palette(pc_state& s)
{
    s.dac.fill(0);
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c)
            s.dac[static_cast<std::size_t>(i * 3 + c)] =
                text_colours[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)];
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c)
            s.dac[static_cast<std::size_t>((16 + i) * 3 + c)] = grey_ramp[static_cast<std::size_t>(i)];
}

// In text modes the attribute controller maps the 16 colours to the EGA
// palette held in DAC entries 0..63 (rgbRGB bits).
void set_default_text_palette(pc_state& s)
{
    s.dac.fill(0);
    for (int i = 0; i < 64; ++i) {
        const auto level = [i](int high_bit, int low_bit) {
            return static_cast<std::uint8_t>(((i >> high_bit) & 1) * 42 + ((i >> low_bit) & 1) * 21);
        };
        s.dac[static_cast<std::size_t>(i * 3 + 0)] = level(2, 5);
        s.dac[static_cast<std::size_t>(i * 3 + 1)] = level(1, 4);
        s.dac[static_cast<std::size_t>(i * 3 + 2)] = level(0, 3);
    }
}

void clear_cells(pc_state& s, std::size_t first, std::size_t count, std::uint8_t attribute)
{
    const std::size_t end = std::min(first + count, s.text_memory.size() / 2);
    for (std::size_t i = first; i < end; ++i) {
        s.text_memory[i * 2] = ' ';
        s.text_memory[i * 2 + 1] = attribute;
    }
}

} // namespace

machine::machine(backend& host, pc_state& state) : host_(host), state_(state) {}

std::int64_t machine::now_us()
{
    return host_.now_us(state_);
}

std::int64_t machine::refresh_time(std::uint64_t index) const
{
    // Rounded up, so that refresh_index(refresh_time(n)) == n.
    return static_cast<std::int64_t>((index * 1000000 + refresh_rate - 1) / refresh_rate);
}

// What the display shows at a refresh goes to the host and the recording.
void machine::show()
{
    host_.present(state_);
    if (recorder)
        recorder->add(state_, now_us());
    if (keep_last_shown) {
        if (!last_shown_)
            last_shown_ = std::make_unique<pc_state>();
        *last_shown_ = state_;
    }
}

std::uint64_t machine::refresh_index(std::int64_t t) const
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0)) * refresh_rate / 1000000;
}

void machine::present_if_due()
{
    const std::int64_t now = now_us();
    if (now < refresh_time(refresh_count_ + 1))
        return;
    refresh_count_ = refresh_index(now);
    show();
    presented_since_poll_ = true;
}

// Waits for the next display refresh after now and shows the screen there.
void machine::wait_refresh()
{
    const std::int64_t now = now_us();
    const std::uint64_t next = std::max(refresh_count_, refresh_index(now)) + 1;
    host_.wait_until(*this, refresh_time(next));
    refresh_count_ = next;
    show();
    presented_since_poll_ = true;
}

void machine::set_video_mode(int mode)
{
    pc_state& s = state_;
    s.cursor_column = 0;
    s.cursor_row = 0;
    s.dac_write_index = 0;
    s.dac_component = 0;
    if (mode == mode_graphics) {
        s.video_mode = mode_graphics;
        s.frame_memory.fill(0);
        set_default_graphics_palette(s);
        s.text_attribute = 15;
    } else {
        s.video_mode = mode_text;
        s.text_rows = mode == mode_text_8x8 ? 50 : 25;
        set_default_text_palette(s);
        s.text_attribute = s.startup_attribute;
        s.cursor_shape = 0x0607;
        clear_cells(s, 0, s.text_memory.size() / 2, 7);
    }
}

void machine::port_out(std::uint16_t port, std::uint8_t value)
{
    if (port == 0x3C8) {
        state_.dac_write_index = value;
        state_.dac_component = 0;
    } else if (port == 0x3C9) {
        state_.dac[static_cast<std::size_t>(state_.dac_write_index) * 3 + state_.dac_component] = value & 63;
        if (++state_.dac_component == 3) {
            state_.dac_component = 0;
            ++state_.dac_write_index;
        }
    }
}

std::uint8_t machine::port_in(std::uint16_t port)
{
    if (port == 0x60)
        return read_port_60();
    if (port == 0x3DA) {
        // The retrace is the first part of each refresh; longer than one
        // clock step of a headless poll, so that a polling loop sees each.
        host_.clock_read(state_);
        const std::int64_t now = now_us();
        const std::int64_t start = refresh_time(refresh_index(now));
        present_if_due();
        return now - start < 1500 ? 0x08 : 0x00;
    }
    return 0xFF;
}

void machine::set_dac_entry(std::uint8_t index, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    port_out(0x3C8, index);
    port_out(0x3C9, red);
    port_out(0x3C9, green);
    port_out(0x3C9, blue);
}

// A closed window has no one watching: a program on a real clock finishes
// its ending (a fade, credits) at once rather than in the dark.
bool machine::unwatched() const
{
    return state_.window_closed && host_.real_time();
}

void machine::wait_retrace()
{
    if (unwatched()) {
        pump();
        return;
    }
    const std::int64_t now = now_us();
    const std::uint64_t next = refresh_index(now) + 1;
    host_.wait_until(*this, refresh_time(next));
    refresh_count_ = next;
    show();
    presented_since_poll_ = true;
    state_.retrace_since_present = true;
}

void machine::copy_frame(std::span<const std::uint8_t> frame)
{
    std::memcpy(state_.frame_memory.data(), frame.data(), std::min<std::size_t>(frame.size(), frame_bytes));
    show_frame();
}

void machine::show_frame()
{
    if (state_.retrace_since_present) {
        // The program paced itself on the retrace: show the frame now.
        state_.retrace_since_present = false;
        show();
        presented_since_poll_ = true;
    } else if (host_.unthrottled() || unwatched()) {
        pump();
        present_if_due();
        presented_since_poll_ = true;
    } else {
        wait_refresh();
    }
}

void machine::fill_frame_words(std::uint16_t value)
{
    for (std::size_t i = 0; i < frame_bytes; i += 2) {
        state_.frame_memory[i] = static_cast<std::uint8_t>(value);
        state_.frame_memory[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

void machine::set_cursor(int row, int column)
{
    state_.cursor_row = static_cast<std::uint8_t>(row);
    state_.cursor_column = static_cast<std::uint8_t>(column);
}

void machine::set_cursor_shape(std::uint16_t shape)
{
    state_.cursor_shape = shape;
}

// A poll that found nothing lets time pass, unless a frame was shown since
// the last poll: a frame loop is already paced by the display.
// The latest moment a real-time host may sleep to when a poll finds nothing:
// the next refresh for a program that watches the clock or draws graphics,
// else the next blink of the text screen (input wakes it sooner anyway).
std::int64_t machine::wake_time()
{
    const std::int64_t now = now_us();
    const std::int64_t refresh = refresh_time(refresh_index(now) + 1);
    const bool timed = clock_read_since_idle_ || state_.video_mode == mode_graphics;
    clock_read_since_idle_ = false;
    if (timed)
        return refresh;
    const std::int64_t blink = next_text_change(state_, now);
    const std::int64_t longest = now + 500000;
    return blink < 0 ? longest : std::min(blink, longest);
}

void machine::note_input()
{
    last_input_us_ = now_us();
    polls_since_input_ = 0;
}

void machine::idle()
{
    if (!presented_since_poll_) {
        std::int64_t wake = wake_time();
        if (host_.real_time()) {
            const std::int64_t now = now_us();
            if (now - last_input_us_ < input_burst_us || polls_since_input_ < input_burst_polls)
                wake = std::min(wake, now + 1000);
            if (polls_since_input_ < input_burst_polls)
                ++polls_since_input_;
        }
        host_.idle(*this, wake);
    }
    presented_since_poll_ = false;
    present_if_due();
}

bool machine::has_key()
{
    host_.lock_input();
    const bool any = state_.key_head != state_.key_tail;
    host_.unlock_input();
    return any;
}

std::uint16_t machine::pop_key()
{
    host_.lock_input();
    const std::uint16_t word = state_.key_buffer[state_.key_head % key_buffer_size];
    state_.key_head = static_cast<std::uint8_t>((state_.key_head + 1) % key_buffer_size);
    host_.unlock_input();
    return word;
}

// A closed window keeps offering Esc, one at a time: every wait or poll for
// a key gets one, yet a loop that drains the buffer finds it empty after
// each Esc it took and so comes to an end.
bool machine::closed_window_esc(bool take)
{
    if (!state_.window_closed)
        return false;
    const bool offered = closed_esc_armed_;
    closed_esc_armed_ = offered ? !take : true;
    return offered;
}

bool machine::key_pressed()
{
    pump();
    if (state_.pending_second_code || has_key())
        return true;
    if (state_.window_closed)
        return closed_window_esc(false);
    idle();
    return false;
}

std::uint8_t machine::read_key()
{
    if (state_.pending_second_code) {
        state_.pending_second_code = false;
        return state_.pending_scan;
    }
    pump();
    while (!has_key()) {
        if (state_.window_closed) {
            closed_esc_armed_ = false;
            return 27;
        }
        present_if_due();
        host_.wait_for_input(*this, wake_time());
        pump();
    }
    const std::uint16_t word = pop_key();
    const auto character = static_cast<std::uint8_t>(word & 0xFF);
    if (character == 0 || character == 0xE0) {
        state_.pending_second_code = true;
        state_.pending_scan = static_cast<std::uint8_t>(word >> 8);
        return 0;
    }
    return character;
}

std::optional<std::uint16_t> machine::poll_key()
{
    pump();
    if (state_.pending_second_code) {
        state_.pending_second_code = false;
        return static_cast<std::uint16_t>(state_.pending_scan << 8);
    }
    if (!has_key()) {
        if (closed_window_esc(true))
            return std::uint16_t{0x011B};
        idle();
        return std::nullopt;
    }
    return pop_key();
}

std::uint8_t machine::read_port_60()
{
    pump();
    if (state_.window_closed)
        return 1;
    idle();
    host_.lock_input();
    settle_input(false);
    if (state_.port_60_seen_us < 0 && (state_.port_60 & 0x80) == 0)
        state_.port_60_seen_us = now_us();
    const std::uint8_t code = state_.port_60;
    host_.unlock_input();
    return code;
}

std::string machine::read_line()
{
    std::string line;
    for (;;) {
        const std::uint8_t c = read_key();
        if (c == 0) {
            read_key(); // an extended key types nothing
        } else if (c == 13) {
            write_line();
            return line;
        } else if (c == 8) {
            if (!line.empty()) {
                line.pop_back();
                write("\b \b");
            }
        } else if (c == 27) {
            while (!line.empty()) {
                line.pop_back();
                write("\b \b");
            }
            if (state_.window_closed)
                return line;
        } else if (c >= 32 && line.size() < 126) {
            line.push_back(static_cast<char>(c));
            write(std::string_view(line).substr(line.size() - 1));
        }
    }
}

std::int64_t machine::time_of_day_us()
{
    clock_read_since_idle_ = true;
    host_.clock_read(state_);
    return (state_.start_time_of_day_us + now_us()) % day_us;
}

std::uint32_t machine::ticks()
{
    // The timer runs at 1193182 / 65536 Hz and its count starts at midnight.
    return static_cast<std::uint32_t>(time_of_day_us() * 1193182 / (65536LL * 1000000));
}

time_of_day machine::time_now()
{
    const std::int64_t t = time_of_day_us();
    const std::int64_t centis = t / 10000;
    return {static_cast<int>(centis / 360000), static_cast<int>(centis / 6000 % 60),
            static_cast<int>(centis / 100 % 60), static_cast<int>(centis % 100)};
}

void machine::delay_ms(int ms)
{
    if (host_.unthrottled() || unwatched()) {
        // Pauses are pacing too: unthrottled, a program runs at the
        // machine's own speed, as it did on its first PCs.
        pump();
        present_if_due();
        return;
    }
    const std::int64_t end = now_us() + static_cast<std::int64_t>(ms) * 1000;
    for (;;) {
        const std::int64_t next = refresh_time(refresh_count_ + 1);
        if (next > end)
            break;
        host_.wait_until(*this, next);
        present_if_due();
    }
    host_.wait_until(*this, end);
}

std::span<const std::uint8_t, 2048> machine::font_8x8() const
{
    return platform::font_8x8;
}

void machine::mouse_show()
{
    if (state_.mouse_counter < 0)
        ++state_.mouse_counter;
}

void machine::mouse_hide()
{
    --state_.mouse_counter;
}

mouse_status machine::mouse_read()
{
    const auto read = [this] {
        host_.lock_input();
        settle_input(true);
        const mouse_status now{state_.mouse_x, state_.mouse_y, state_.mouse_buttons};
        host_.unlock_input();
        return now;
    };
    const mouse_status before = read();
    pump();
    mouse_status after = read();
    if (before.x == after.x && before.y == after.y && before.buttons == after.buttons) {
        idle();
        after = read();
    }
    return after;
}

void machine::mouse_moved(int x, int y)
{
    note_input();
    state_.mouse_x = static_cast<std::int16_t>(std::clamp<int>(x, state_.mouse_min_x, state_.mouse_max_x));
    state_.mouse_y = static_cast<std::int16_t>(std::clamp<int>(y, state_.mouse_min_y, state_.mouse_max_y));
}

void machine::mouse_button(bool down)
{
    note_input();
    pc_state& s = state_;
    const auto buttons = static_cast<std::uint8_t>(down ? 1 : 0);
    const std::uint8_t last = s.mouse_queued > 0 ? s.mouse_queue[s.mouse_queued - 1u] : s.mouse_buttons;
    if (buttons == last)
        return;
    if (s.mouse_queued >= s.mouse_queue.size()) {
        // Clicks far faster than anyone reads them: the newest state wins.
        s.mouse_queue[s.mouse_queue.size() - 1] = buttons;
        return;
    }
    s.mouse_queue[s.mouse_queued] = buttons;
    s.mouse_queue_us[s.mouse_queued] = now_us();
    ++s.mouse_queued;
    settle_input(false);
}

// Lets through the button changes and key releases whose hold has passed;
// a read marks what it sees as seen.
void machine::settle_input(bool reading)
{
    pc_state& s = state_;
    const std::int64_t now = now_us();
    const auto held = [now](std::int64_t since, std::int64_t seen) {
        return (seen >= 0 && now >= seen + minimum_hold_us) || now >= since + stale_press_us;
    };
    std::uint8_t done = 0;
    const std::uint8_t queued = std::min<std::uint8_t>(s.mouse_queued, static_cast<std::uint8_t>(s.mouse_queue.size()));
    // Clicks long past that no program read are not played back later.
    while (done + 1 < queued && s.mouse_queue_us[done + 1u] + stale_press_us <= now)
        ++done;
    while (done < queued && s.mouse_queue_us[done] <= now &&
           ((held(s.mouse_changed_us, s.mouse_seen_us) &&
             (s.mouse_reads >= minimum_hold_reads || now >= s.mouse_seen_us + 4 * minimum_hold_us)) ||
            now >= s.mouse_changed_us + stale_press_us)) {
        s.mouse_buttons = s.mouse_queue[done];
        s.mouse_changed_us = now;
        s.mouse_seen_us = -1;
        s.mouse_reads = 0;
        ++done;
    }
    if (done > 0) {
        s.mouse_queued = static_cast<std::uint8_t>(queued - done);
        for (std::uint8_t i = 0; i < s.mouse_queued; ++i) {
            s.mouse_queue[i] = s.mouse_queue[i + done];
            s.mouse_queue_us[i] = s.mouse_queue_us[i + done];
        }
    }
    if (s.port_60_break != 0 && held(s.port_60_make_us, s.port_60_seen_us)) {
        s.port_60 = s.port_60_break;
        s.port_60_break = 0;
    }
    if (reading) {
        if (s.mouse_seen_us < 0)
            s.mouse_seen_us = now;
        if (s.mouse_reads < minimum_hold_reads)
            ++s.mouse_reads;
    }
}

void machine::mouse_set_position(int x, int y)
{
    mouse_moved(x, y);
}

void machine::mouse_set_range_x(int minimum, int maximum)
{
    state_.mouse_min_x = static_cast<std::int16_t>(std::min(minimum, maximum));
    state_.mouse_max_x = static_cast<std::int16_t>(std::max(minimum, maximum));
    mouse_moved(state_.mouse_x, state_.mouse_y);
}

void machine::mouse_set_range_y(int minimum, int maximum)
{
    state_.mouse_min_y = static_cast<std::int16_t>(std::min(minimum, maximum));
    state_.mouse_max_y = static_cast<std::int16_t>(std::max(minimum, maximum));
    mouse_moved(state_.mouse_x, state_.mouse_y);
}

void machine::key_event(std::uint8_t scan, std::uint16_t bios_word, bool down)
{
    note_input();
    const std::int64_t now = now_us();
    if (!down) {
        const auto code = static_cast<std::uint8_t>(scan | 0x80);
        // An instant key still shows its make code for the minimum hold, so
        // a program reading the port once a frame sees it.
        if (state_.port_60 == scan) {
            state_.port_60_break = code;
            settle_input(false);
        } else {
            state_.port_60 = code;
        }
        return;
    }
    state_.port_60 = scan;
    state_.port_60_break = 0;
    state_.port_60_make_us = now;
    state_.port_60_seen_us = -1;
    if (bios_word == 0)
        return;
    const auto next = static_cast<std::uint8_t>((state_.key_tail + 1) % key_buffer_size);
    if (next == state_.key_head)
        return; // the buffer is full: the BIOS beeps and drops the key
    state_.key_buffer[state_.key_tail] = bios_word;
    state_.key_tail = next;
}

// Input that has arrived; a signal to end the program counts as closing
// the window, so every way out goes through the program's own ending.
void machine::pump()
{
    host_.pump(*this);
    if (exit_signal_pending() != 0)
        close_window();
}

// Closing the window is the program's ending key: Esc is pressed once, the
// port keeps showing it, and a wait for a key that would never come gets
// Esc too. A loop that drains the buffer still comes to an end.
void machine::close_window()
{
    if (state_.window_closed)
        return;
    key_event(0x01, 0x011B, true);
    state_.window_closed = true;
}

void machine::exit(int code)
{
    throw program_exit{code};
}

void machine::runtime_error(int code, std::string_view message)
{
    if (state_.video_mode == mode_graphics)
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    write_line(message);
    exit(code);
}

void machine::scroll_text()
{
    const std::size_t row_bytes = text_columns * 2;
    const std::size_t rows = state_.text_rows;
    std::memmove(state_.text_memory.data(), state_.text_memory.data() + row_bytes, (rows - 1) * row_bytes);
    clear_cells(state_, (rows - 1) * text_columns, text_columns, state_.text_attribute);
}

void machine::draw_graphics_glyph(std::uint8_t c)
{
    const std::size_t x0 = static_cast<std::size_t>(state_.cursor_column) * 8;
    const std::size_t y0 = static_cast<std::size_t>(state_.cursor_row) * 8;
    for (std::size_t y = 0; y < 8; ++y) {
        const std::uint8_t bits = platform::font_8x8[static_cast<std::size_t>(c) * 8 + y];
        for (std::size_t x = 0; x < 8; ++x)
            state_.frame_memory[(y0 + y) * screen_width + x0 + x] = (bits & (0x80 >> x)) ? state_.text_attribute : 0;
    }
}

void machine::put_char(std::uint8_t c)
{
    pc_state& s = state_;
    if (s.video_mode == mode_graphics) {
        // 40 x 25 cells; a line end never scrolls and a full row stops.
        if (c == '\r') {
            s.cursor_column = 0;
        } else if (c == '\n') {
            if (s.cursor_row < 24)
                ++s.cursor_row;
        } else if (s.cursor_column < 40 && s.cursor_row < 25) {
            draw_graphics_glyph(c);
            ++s.cursor_column;
        }
        return;
    }
    switch (c) {
    case '\r': s.cursor_column = 0; return;
    case '\n':
        if (s.cursor_row + 1 >= s.text_rows)
            scroll_text();
        else
            ++s.cursor_row;
        return;
    case '\b':
        if (s.cursor_column > 0)
            --s.cursor_column;
        return;
    case 7: return;
    default: break;
    }
    if (s.cursor_row >= s.text_rows || s.cursor_column >= text_columns) {
        // A cursor parked off the screen: BIOS output there is lost.
        return;
    }
    const std::size_t cell = (static_cast<std::size_t>(s.cursor_row) * text_columns + s.cursor_column) * 2;
    s.text_memory[cell] = c;
    s.text_memory[cell + 1] = s.text_attribute;
    if (++s.cursor_column == text_columns) {
        s.cursor_column = 0;
        put_char('\n');
    }
}

void machine::write(std::string_view text)
{
    for (const char c : text)
        put_char(static_cast<std::uint8_t>(c));
    const std::string utf8 = cp437_to_utf8(text);
    // A program that prints every frame must not grow the log without end.
    if (console_log_.size() > console_log_limit)
        console_log_.erase(0, console_log_.size() - console_log_limit / 2);
    console_log_ += utf8;
    if (state_.video_mode != mode_graphics) {
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
    }
}

void machine::write_line(std::string_view text)
{
    write(text);
    put_char('\r');
    put_char('\n');
    console_log_ += '\n';
    if (state_.video_mode != mode_graphics) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void machine::write_error(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void machine::set_text_color(std::uint8_t color)
{
    if (state_.video_mode == mode_graphics)
        state_.text_attribute = color;
    else
        state_.text_attribute = static_cast<std::uint8_t>((state_.text_attribute & 0x70) | (color & 0x8F));
}

void machine::clear_to_eol()
{
    if (state_.video_mode == mode_graphics || state_.cursor_column >= text_columns)
        return;
    clear_cells(state_, static_cast<std::size_t>(state_.cursor_row) * text_columns + state_.cursor_column,
                static_cast<std::size_t>(text_columns - state_.cursor_column), state_.text_attribute);
}

void machine::clear_screen()
{
    if (state_.video_mode == mode_graphics)
        state_.frame_memory.fill(0);
    else
        clear_cells(state_, 0, static_cast<std::size_t>(state_.text_rows) * text_columns, state_.text_attribute);
    state_.cursor_row = 0;
    state_.cursor_column = 0;
}

void machine::plot(int x, int y, std::uint8_t color)
{
    if (x < 0 || x >= screen_width || y < 0 || y >= screen_height)
        return;
    state_.frame_memory[static_cast<std::size_t>(y * screen_width + x)] = color;
}

bool machine::reserve_memory(std::size_t bytes)
{
    if (bytes > memory_limit - memory_used_)
        return false;
    memory_used_ += bytes;
    return true;
}

void machine::free_memory(std::size_t bytes)
{
    memory_used_ -= std::min(bytes, memory_used_);
}

int machine::run_program(std::string_view path, std::string_view /*command_tail*/)
{
    // The tail of one blank the shell passes means no arguments here.
    if (!programs)
        return dos_file_not_found;
    host_.prepare_program(*this);
    // What the shell's own fields were, to put back whatever the program does.
    const auto before = std::make_unique<pc_state>(state_);
    const std::size_t memory_before = memory_used_;
    const launch_result result = programs->run_program(*this, path.substr(0, 79));
    if (result.dos_error != 0)
        return result.dos_error;
    // The program's memory is free again, whichever way it ended.
    memory_used_ = memory_before;
    restore_after_program(state_, *before);
    // A program killed in graphics mode cannot switch back; the machine
    // returns to the text screen for the caller, as after a reset of the
    // adapter.
    if (result.crashed && state_.video_mode == mode_graphics)
        set_video_mode(mode_text);
    // The program may have left the clock ahead; the next present is due.
    refresh_count_ = refresh_index(now_us());
    return 0;
}

} // namespace platform
