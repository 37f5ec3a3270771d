// The BIOS keyboard: the key buffer, the scan code at port 0x60 and line
// input, as the backends' key events fill them.

#include "platform/pc/machine.h"

#include "platform/pc/ports/host.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool machine::has_key()
{
    lock_input();
    const bool any = state_.key_head != state_.key_tail;
    unlock_input();
    return any;
}

std::uint16_t machine::pop_key()
{
    lock_input();
    const std::uint16_t word = state_.key_buffer[state_.key_head % key_buffer_size];
    state_.key_head = static_cast<std::uint8_t>((state_.key_head + 1) % key_buffer_size);
    unlock_input();
    return word;
}

// A closed window keeps offering Esc, one at a time: every wait or poll for
// a key gets one, yet a loop that drains the buffer finds it empty after
// each Esc it took and so comes to an end.
bool machine::closed_window_esc(bool take)
{
    if (!state_.window_closed)
        return false;
    // A loop that reads nothing but Esc still lets a virtual clock move, so
    // that a program ignoring it meets the headless guard's end.
    host_.clock_read(state_);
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
    // A program that waits for a key before its first refresh shows its
    // screen now (from t = 0), not at the key.
    if (!has_key() && !shown_once_ && !state_.window_closed)
        show();
    while (!has_key()) {
        if (state_.window_closed) {
            closed_esc_armed_ = false;
            host_.clock_read(state_);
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
    if (state_.window_closed) {
        host_.clock_read(state_);
        return 1;
    }
    idle();
    lock_input();
    settle_input(false);
    if (state_.port_60_seen_us < 0 && (state_.port_60 & 0x80) == 0)
        state_.port_60_seen_us = now_us();
    const std::uint8_t code = state_.port_60;
    unlock_input();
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

} // namespace platform
