// The machine as a whole, what ties its devices together: input arriving,
// idling between polls, memory, a program's end and the programs it starts.

#include "platform/pc/machine.h"

#include "platform/pc/ports/host.h"
#include "platform/pc/ports/launcher.h"
#include "platform/pc/ports/machine_sharing.h"
#include "platform/pc/text_blink.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace platform {

machine::machine(backend& host, pc_state& state) : host_(host), state_(state) {}

// A closed window has no one watching: a program on a real clock finishes
// its ending (a fade, credits) at once rather than in the dark.
bool machine::unwatched() const
{
    return state_.window_closed && host_.real_time();
}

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

// A poll that found nothing lets time pass, unless a frame was shown since
// the last poll: a frame loop is already paced by the display.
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

// Input that has arrived (a host counts a signal to end the program as
// closing the window, so every way out goes through the program's ending).
void machine::pump()
{
    host_.pump(*this);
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

bool machine::reserve_memory(std::size_t bytes)
{
    // A limit set below what is already in use leaves no room, never all of it.
    if (memory_used_ > memory_limit || bytes > memory_limit - memory_used_)
        return false;
    memory_used_ += bytes;
    return true;
}

bool machine::real_time() const
{
    return host_.real_time();
}

bool machine::wants_progress() const
{
    return host_.keeps_progress();
}

void machine::keep_progress(const std::string& name, std::string_view bytes)
{
    host_.keep_progress(name, bytes);
}

void machine::keep_file(const std::string& path)
{
    if (const std::optional<file_id> id = identify_file(path))
        kept_files_.push_back(*id);
}

void machine::free_memory(std::size_t bytes)
{
    memory_used_ -= std::min(bytes, memory_used_);
}

int machine::run_program(std::string_view path, std::string_view /*command_tail*/)
{
    // The tail of one blank the shell passes means no arguments here.
    if (!programs_)
        return dos_file_not_found;
    if (sharing_)
        sharing_->prepare_program(*this);
    // What the shell's own fields were, to put back whatever the program does.
    const auto before = std::make_unique<pc_state>(state_);
    const std::size_t memory_before = memory_used_;
    // A program run in this process shares this object: what it may set
    // of the machine's own comes back too, as a process of its own leaves it.
    launcher* const own_programs = programs_;
    machine_sharing* const own_sharing = sharing_;
    const std::size_t own_limit = memory_limit;
    screen_recorder* const own_recorder = recorder_;
    const bool own_keep_last_shown = keep_last_shown_;
    const launch_result result = own_programs->run_program(*this, path.substr(0, 79));
    programs_ = own_programs;
    sharing_ = own_sharing;
    memory_limit = own_limit;
    recorder_ = own_recorder;
    keep_last_shown_ = own_keep_last_shown;
    // The program's memory is free again, whichever way it ended.
    memory_used_ = memory_before;
    if (result.dos_error != 0)
        return result.dos_error;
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

void machine::lock_input()
{
    if (sharing_)
        sharing_->lock_input();
}

void machine::unlock_input()
{
    if (sharing_)
        sharing_->unlock_input();
}

} // namespace platform
