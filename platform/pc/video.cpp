// The VGA adapter: video modes, the DAC, the retrace and the pace at which
// the display shows frame memory and the text screen.

#include "platform/pc/machine.h"

#include "platform/pc/font.h"
#include "platform/pc/machine_devices.h"
#include "platform/pc/ports/host.h"
#include "platform/pc/ports/screen_recorder.h"
#include "platform/pc/text_blink.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform {
namespace {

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

// Loads the 16 text colours and the grey ramp over a cleared DAC, so entries 32 to 255 stay black
// until the program sets them. Entry 17, for example, fills bytes 51 to 53 with 5.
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
        // Each gun adds 42 for its strong bit and 21 for its weak one, so levels run 0, 21, 42,
        // 63. Entry 20 has bits 2 and 4 set: red 42, green 21, blue 0, which is brown.
        const auto level = [i](int high_bit, int low_bit) {
            return static_cast<std::uint8_t>(((i >> high_bit) & 1) * 42 + ((i >> low_bit) & 1) * 21);
        };
        s.dac[static_cast<std::size_t>(i * 3 + 0)] = level(2, 5);
        s.dac[static_cast<std::size_t>(i * 3 + 1)] = level(1, 4);
        s.dac[static_cast<std::size_t>(i * 3 + 2)] = level(0, 3);
    }
}

} // namespace

using detail::clear_cells;

std::int64_t machine::refresh_time(std::uint64_t index) const
{
    return refresh_start_us(index);
}

// What the display shows at a refresh goes to the host and the recording.
void machine::show()
{
    shown_once_ = true;
    host_.present(state_);
    if (recorder_)
        recorder_->add(state_, now_us());
    if (keep_last_shown_) {
        // The copy is allocated only when there is none and then overwritten in place, so keeping
        // pictures costs a copy of the state but no further allocation.
        if (!last_shown_)
            last_shown_ = std::make_unique<pc_state>();
        *last_shown_ = state_;
    }
}

std::uint64_t machine::refresh_index(std::int64_t t) const
{
    return refresh_at(t);
}

void machine::present_if_due()
{
    const std::int64_t now = now_us();
    if (now < refresh_time(refresh_count_ + 1))
        return;
    // Jumps to the refresh of the present moment, so missed ones are dropped, not caught up. With
    // the count at 10 and the clock at 200000 us, the index is 14 and one picture is shown for
    // refreshes 11 to 14.
    refresh_count_ = refresh_index(now);
    show();
    presented_since_poll_ = true;
}

// Waits for the next display refresh after now and shows the screen there.
void machine::wait_refresh()
{
    const std::int64_t now = now_us();
    // The counter may already be ahead of the clock; taking the larger of the two still moves on
    // by one. With the count at 12 and the clock in refresh 11, it waits for 13.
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
    // Drops a half-written colour, so the next byte sent to 0x3C9 is taken as a red value.
    s.dac_component = 0;
    if (mode == mode_graphics) {
        s.video_mode = mode_graphics;
        s.frame_memory.fill(0);
        set_default_graphics_palette(s);
        s.text_attribute = 15;
    } else {
        // Any mode other than 0x13 lands here; 259 is stored as mode 3 and told apart by its 50
        // rows alone.
        s.video_mode = mode_text;
        s.text_rows = mode == mode_text_8x8 ? 50 : 25;
        set_default_text_palette(s);
        s.text_attribute = s.startup_attribute;
        s.cursor_shape = 0x0607;
        // Blanks all 16384 cells, not just the visible ones, and with attribute 7 whatever the
        // startup attribute is.
        clear_cells(s, 0, s.text_memory.size() / 2, 7);
    }
}

void machine::port_out(std::uint16_t port, std::uint8_t value)
{
    if (port == 0x3C8) {
        state_.dac_write_index = value;
        state_.dac_component = 0;
    } else if (port == 0x3C9) {
        // With the component below 3 the highest byte reached is 255 * 3 + 2 = 767, the last of
        // the DAC.
        state_.dac[static_cast<std::size_t>(state_.dac_write_index) * 3 + state_.dac_component] = value & 63;
        if (++state_.dac_component == 3) {
            state_.dac_component = 0;
            // The index is one byte, so after entry 255 it wraps to 0 and a long run of writes
            // starts over.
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
        // Read after clock_read, so a virtual clock's step counts, and before presenting, so the
        // answer belongs to the moment of the poll. At 15000 us refresh 1 began at 14286, 714 us
        // ago, giving 0x08; at 16000 us the answer is 0.
        const std::int64_t now = now_us();
        const std::int64_t start = refresh_time(refresh_index(now));
        present_if_due();
        return now - start < 1500 ? 0x08 : 0x00;
    }
    return 0xFF;
}

// Goes through the ports, so values are cut to 6 bits and the write index is left on the following
// entry.
void machine::set_dac_entry(std::uint8_t index, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    port_out(0x3C8, index);
    port_out(0x3C9, red);
    port_out(0x3C9, green);
    port_out(0x3C9, blue);
}

void machine::wait_retrace()
{
    // Returns without setting retrace_since_present, so show_frame does not take this call for a
    // paced frame.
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
    // Tells the next show_frame that the wait is already done. Without it a loop of wait_retrace
    // and copy_frame would wait for two refreshes a frame and run at 35 frames a second instead of
    // 70.
    state_.retrace_since_present = true;
}

void machine::copy_frame(std::span<const std::uint8_t> frame)
{
    // A short frame leaves the rest of the picture as it was; a long one is cut at 64000 bytes.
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
        // Nothing waits on this path, so input has to be delivered here; frames finished between
        // two refreshes are not shown.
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
        // Low byte first, as a word store on the PC: 0x1234 gives 0x34 at even offsets and 0x12 at
        // odd ones. Nothing is shown until a later refresh.
        state_.frame_memory[i] = static_cast<std::uint8_t>(value);
        state_.frame_memory[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

void machine::set_cursor(int row, int column)
{
    // Nothing is clipped: row -1 is kept as 255, which next_text_change takes as off the screen.
    state_.cursor_row = static_cast<std::uint8_t>(row);
    state_.cursor_column = static_cast<std::uint8_t>(column);
}

void machine::set_cursor_shape(std::uint16_t shape)
{
    state_.cursor_shape = shape;
}

std::span<const std::uint8_t, 2048> machine::font_8x8() const
{
    return platform::font_8x8;
}

void machine::plot(int x, int y, std::uint8_t color)
{
    if (x < 0 || x >= screen_width || y < 0 || y >= screen_height)
        return;
    state_.frame_memory[static_cast<std::size_t>(y * screen_width + x)] = color;
}

// Text is cut at the right edge and never wraps to the next row, while a negative column drops the
// whole string. The cursor does not move.
void machine::put_text(int column, int row, std::uint8_t attribute, std::string_view text)
{
    if (row < 0 || row >= state_.text_rows || column < 0)
        return;
    const auto memory = text_memory();
    for (const char c : text) {
        if (column >= 80)
            break;
        const auto at = static_cast<std::size_t>(row * 80 + column) * 2;
        memory[at] = static_cast<std::uint8_t>(c);
        memory[at + 1] = attribute;
        ++column;
    }
}

std::int64_t next_text_change(const pc_state& s, std::int64_t now_us)
{
    if (s.video_mode == mode_graphics)
        return -1;
    const int rows = s.text_rows == 50 ? 50 : 25;
    std::int64_t next = -1;
    const auto consider = [&](std::int64_t period) {
        // Rounds up to the next multiple of the period, strictly later than now. At 300000 us the
        // cursor gives 399999 and blinking characters 533334, so the earlier, 399999, is returned.
        const std::int64_t t = (std::max<std::int64_t>(now_us, 0) / period + 1) * period;
        next = next < 0 ? t : std::min(next, t);
    };
    // Bit 0x2000 of the shape switches the cursor off; a hidden or off-screen cursor changes
    // nothing in the picture.
    if ((s.cursor_shape & 0x2000) == 0 && s.cursor_row < rows && s.cursor_column < 80)
        consider(cursor_half_period_us);
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows) * text_columns; ++i)
        if (s.text_memory[i * 2 + 1] & 0x80) {
            // All blinking characters share one period, so the first one found settles it.
            consider(blink_half_period_us);
            break;
        }
    return next;
}

} // namespace platform
