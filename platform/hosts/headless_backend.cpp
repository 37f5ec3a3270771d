#include "platform/hosts/headless_backend.h"

#include "platform/hosts/exit_signals.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {
constexpr std::int64_t poll_step_us = 1000;
} // namespace

std::int64_t headless_backend::deadline() const
{
    return (player_ ? player_->end_us() : 0) + headless_grace_us;
}

std::int64_t headless_backend::now_us(const pc_state& state)
{
    return state.clock_us;
}

void headless_backend::clock_read(pc_state& state)
{
    state.clock_us += poll_step_us;
}

// Long after the script a run ends as a closed window does, so the shell
// still writes its ballot; one that ignores even that is stopped.
void headless_backend::pump(machine& pc)
{
    pc_state& s = pc.state();
    if (s.clock_us > deadline() + headless_grace_us) {
        std::fprintf(stderr, "headless run stopped: still running 60 s after it was ended as a closed window\n");
        throw program_exit{headless_timeout_status};
    }
    if (s.clock_us > deadline() && !s.timed_out) {
        std::fprintf(stderr,
                     "headless run ended as a closed window: still running 60 s after the last scripted event\n");
        s.timed_out = true;
        machine_drive(pc).close_window();
    }
    if (player_)
        player_->play_due(pc, pc.state().clock_us);
    close_on_exit_signal(pc);
}

// Moves the clock to t, playing each event at its own time on the way.
void headless_backend::advance(machine& pc, std::int64_t t)
{
    pc_state& s = pc.state();
    while (player_ && !player_->finished(s) && player_->next_event_us(s) <= t) {
        s.clock_us = std::max(s.clock_us, player_->next_event_us(s));
        pump(pc);
    }
    s.clock_us = std::max(s.clock_us, t);
    pump(pc);
}

void headless_backend::wait_until(machine& pc, std::int64_t t)
{
    advance(pc, t);
}

// The virtual clock keeps its own steps, so that runs stay repeatable.
void headless_backend::idle(machine& pc, std::int64_t)
{
    advance(pc, pc.state().clock_us + poll_step_us);
}

// As a window does: until the next scripted input, or sooner the moment
// the picture can change (a blink), so that the waiting is shown.
void headless_backend::wait_for_input(machine& pc, std::int64_t wake_by)
{
    const pc_state& s = pc.state();
    const std::int64_t input = player_ && !player_->finished(s)
                                   ? player_->next_event_us(s)
                                   : deadline() + (s.timed_out ? headless_grace_us : 0) + 1;
    advance(pc, std::min(input, std::max(wake_by, s.clock_us + poll_step_us)));
}

} // namespace platform
