// The mouse driver: its counter, position, range and the queue of button
// changes, held long enough for a slow program to see each.

#include "platform/pc/machine.h"

#include "platform/pc/ports/host.h"

#include <algorithm>

namespace platform {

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
        lock_input();
        settle_input(true);
        const mouse_status now{state_.mouse_x, state_.mouse_y, state_.mouse_buttons};
        unlock_input();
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

void machine::pointer_over_picture(double fx, double fy)
{
    // Each driver unit gets an equal share of the picture, the last one too.
    fx = std::clamp(fx, 0.0, 0.999999);
    fy = std::clamp(fy, 0.0, 0.999999);
    const pc_state& s = state_;
    mouse_moved(s.mouse_min_x + static_cast<int>(fx * (s.mouse_max_x - s.mouse_min_x + 1)),
                s.mouse_min_y + static_cast<int>(fy * (s.mouse_max_y - s.mouse_min_y + 1)));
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

} // namespace platform
