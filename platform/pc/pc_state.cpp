#include "platform/pc/pc_state.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// A bool as its byte: a scribbled one may hold any value, and reading that
// as a bool is undefined.
bool flag_byte(const bool& flag, bool fallback)
{
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    return byte > 1 ? fallback : byte == 1;
}

} // namespace

void repair_after_program(pc_state& s)
{
    if (s.video_mode != mode_graphics)
        s.video_mode = 3;
    if (s.text_rows != 25 && s.text_rows != 50)
        s.text_rows = 25;
    s.key_head %= key_buffer_size;
    s.key_tail %= key_buffer_size;
    s.dac_component %= 3;
    if (s.mouse_counter > 0)
        s.mouse_counter = 0;
    if (s.mouse_min_x > s.mouse_max_x || s.mouse_min_y > s.mouse_max_y) {
        s.mouse_min_x = s.mouse_min_y = 0;
        s.mouse_max_x = 639;
        s.mouse_max_y = 199;
    }
    s.mouse_x = std::clamp(s.mouse_x, s.mouse_min_x, s.mouse_max_x);
    s.mouse_y = std::clamp(s.mouse_y, s.mouse_min_y, s.mouse_max_y);
    s.mouse_buttons &= 1;
    if (s.mouse_queued > s.mouse_queue.size())
        s.mouse_queued = 0;
    for (auto& b : s.mouse_queue)
        b &= 1;
    s.pending_second_code = flag_byte(s.pending_second_code, false);
    s.window_closed = flag_byte(s.window_closed, false);
    s.file_failed = flag_byte(s.file_failed, false);
    s.retrace_since_present = false;
}

void restore_after_program(pc_state& s, const pc_state& before)
{
    const bool closed = flag_byte(s.window_closed, before.window_closed);
    repair_after_program(s);
    // Closing the window while the program ran is the one flag it may set.
    s.window_closed = closed || before.window_closed;
    s.pending_second_code = before.pending_second_code;
    s.pending_scan = before.pending_scan;
    s.file_failed = before.file_failed;
    s.startup_attribute = before.startup_attribute;
    s.mouse_min_x = before.mouse_min_x;
    s.mouse_max_x = before.mouse_max_x;
    s.mouse_min_y = before.mouse_min_y;
    s.mouse_max_y = before.mouse_max_y;
    s.mouse_counter = before.mouse_counter;
    s.mouse_x = std::clamp(s.mouse_x, s.mouse_min_x, s.mouse_max_x);
    s.mouse_y = std::clamp(s.mouse_y, s.mouse_min_y, s.mouse_max_y);
    // Clicks meant for the program end with it.
    s.mouse_queued = 0;
    s.mouse_buttons = 0;
    s.start_time_of_day_us = before.start_time_of_day_us;
    s.clock_origin_us = before.clock_origin_us;
    s.clock_us = std::max(s.clock_us, before.clock_us);
}

} // namespace platform
