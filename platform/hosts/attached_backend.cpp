/*
 * Keeps time by the monotonic clock, counted from the origin stored in the machine's state, and
 * turns waits into short sleeps. Pumping passes through the shared lock and then acts on a caught
 * signal.
 */
#include "platform/hosts/attached_backend.h"

#include "platform/hosts/exit_signals.h"
#include "platform/hosts/sdl_backend.h"
#include "platform/pc/machine.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {
namespace {
void sleep_us(std::int64_t us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}
} // namespace

std::int64_t attached_backend::now_us(const pc_state& state)
{
    return sdl_backend::monotonic_us() - state.clock_origin_us;
}

// Taking the lock orders this process's reads after the shell's last
// delivery of input.
void attached_backend::pump(machine& pc)
{
    shared_.lock();
    shared_.unlock();
    close_on_exit_signal(pc);
}

void attached_backend::wait_until(machine& pc, std::int64_t t)
{
    for (;;) {
        const std::int64_t remaining = t - now_us(pc.state());
        if (remaining <= 0)
            return;
        // With 5000 us left the sleeps ask for 2000, 2000 and at most 1000; reading the clock
        // again each time takes any oversleeping off the rest.
        sleep_us(std::min<std::int64_t>(remaining, 2000));
    }
}

void attached_backend::idle(machine&, std::int64_t)
{
    sleep_us(1000);
}

void attached_backend::wait_for_input(machine&, std::int64_t)
{
    sleep_us(2000);
}

} // namespace platform
