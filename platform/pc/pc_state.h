#pragma once
// The whole state of the virtual PC as one block of plain data: no pointers,
// no owners, trivially copyable. A program started by another can map the
// same block and so share the screen, the keyboard and the clock with it.

#include <array>
#include <cstdint>
#include <type_traits>

namespace platform {

// The video modes a program can set.
inline constexpr int mode_graphics = 0x13;
inline constexpr int mode_text = 0x03;
inline constexpr int mode_text_8x8 = 259; // mode 3 with the 8x8 font: 80x50

// The display refreshes exactly 70 times a second: the refresh showing at
// t (from the clock's start), and when refresh n begins (rounded up, so
// that refresh_at(refresh_start_us(n)) == n).
inline constexpr std::int64_t refreshes_per_second = 70;
constexpr std::uint64_t refresh_at(std::int64_t t_us)
{
    return static_cast<std::uint64_t>(t_us > 0 ? t_us : 0) * refreshes_per_second / 1000000;
}
constexpr std::int64_t refresh_start_us(std::uint64_t n)
{
    return static_cast<std::int64_t>((n * 1000000 + refreshes_per_second - 1) / refreshes_per_second);
}

inline constexpr int screen_width = 320;
inline constexpr int screen_height = 200;
inline constexpr int frame_bytes = screen_width * screen_height; // 64000
inline constexpr int text_columns = 80;
inline constexpr int key_buffer_size = 16; // the BIOS keeps 15 keys

struct pc_state {
    // Video.
    std::uint16_t video_mode = 3; // 0x03 or 0x13; 80x50 is mode 3 with text_rows 50
    std::uint8_t text_rows = 25;
    std::array<std::uint8_t, 65536> frame_memory{}; // segment A000
    std::array<std::uint8_t, 32768> text_memory{};  // segment B800
    std::array<std::uint8_t, 768> dac{};            // 256 x (r, g, b), 6 bits each
    std::uint8_t dac_write_index = 0;
    std::uint8_t dac_component = 0;
    std::uint8_t cursor_column = 0;
    std::uint8_t cursor_row = 0;
    std::uint16_t cursor_shape = 0x0607;
    std::uint8_t text_attribute = 7;    // console colour
    std::uint8_t startup_attribute = 7; // what a mode set restores

    // Keyboard: the BIOS ring of (scan << 8 | character) words, the byte last
    // sent to port 0x60, and the scan code a two-code read still owes.
    std::array<std::uint16_t, key_buffer_size> key_buffer{};
    std::uint8_t key_head = 0;
    std::uint8_t key_tail = 0;
    std::uint8_t port_60 = 0x9C; // the release of Enter, as after typing a command
    std::uint8_t pending_scan = 0;
    bool pending_second_code = false;
    bool window_closed = false;
    // A key released before its make code was seen for the minimum hold:
    // the break code waits here (0: none waiting).
    std::uint8_t port_60_break = 0;
    std::int64_t port_60_make_us = 0;
    std::int64_t port_60_seen_us = -1; // first read of the make code, -1 before it

    // Mouse driver, in its own units (8 per text cell).
    std::int16_t mouse_x = 0;
    std::int16_t mouse_y = 0;
    std::int16_t mouse_min_x = 0;
    std::int16_t mouse_max_x = 639;
    std::int16_t mouse_min_y = 0;
    std::int16_t mouse_max_y = 199;
    std::int16_t mouse_counter = -1; // shown only at 0
    std::uint8_t mouse_buttons = 0;
    // Button changes not shown yet: each state is read for at least the
    // minimum hold, so a quick click is still seen by every read of a pass.
    std::array<std::uint8_t, 8> mouse_queue{};
    std::array<std::int64_t, 8> mouse_queue_us{};
    std::uint8_t mouse_queued = 0;
    std::int64_t mouse_changed_us = -(std::int64_t{1} << 40); // when the shown state took effect
    std::int64_t mouse_seen_us = 0;                           // its first read, -1 before it
    std::uint16_t mouse_reads = 0;                            // reads of it so far

    // Clock: microseconds since the run began, and the time of day it began at.
    std::int64_t clock_us = 0;
    std::int64_t start_time_of_day_us = 12LL * 3600 * 1000000;
    std::int64_t clock_origin_us = 0; // host monotonic time of clock_us 0, on screen
    bool retrace_since_present = false;

    // How far the input script has been played; a started program goes on
    // from here.
    std::uint32_t script_position = 0;
    // A headless run still going long after its script: ended as a closed
    // window, and its status tells so.
    bool timed_out = false;

    // Text files: after the first failure every later operation does nothing.
    bool file_failed = false;
};

static_assert(std::is_trivially_copyable_v<pc_state>);

// Puts back into range what a program that died mid-update, or scribbled
// over the block, may have left: indices, counts and flags that no valid
// state holds are reset.
void repair_after_program(pc_state& state);
// After a started program: the shell's own fields, which a program cannot
// rightly change (its half-read key, file failure, pointer ranges and
// counter, clock), come back from `before`; the rest is repaired.
void restore_after_program(pc_state& state, const pc_state& before);

} // namespace platform
