// The clock: the timer's ticks, DOS's time of day, and pauses that keep the
// screen and input alive.

#include "platform/pc/machine.h"

#include "platform/pc/ports/host.h"

namespace platform {
namespace {

constexpr std::int64_t day_us = 24LL * 3600 * 1000000;

} // namespace

std::int64_t machine::now_us()
{
    return host_.now_us(state_);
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

} // namespace platform
