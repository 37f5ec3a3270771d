// The clock as the programs read it: the timer's ticks, the time of day,
// and a headless run's end when the program never stops.

#include "platform/pc/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using platform::machine;
using test_support::run;

TEST(clock, ticks_follow_the_time_of_day_and_restart_at_midnight)
{
    std::vector<std::uint32_t> ticks;
    run(
        [&](machine& pc) {
            ticks.push_back(pc.ticks());
            pc.delay_ms(2000);
            ticks.push_back(pc.ticks());
            return 0;
        },
        "", "23:59:59");
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0], 1573024u); // 86399 s x 1193182 / 65536
    EXPECT_LT(ticks[1], 20u);
}

TEST(clock, time_of_day_moves_when_read)
{
    platform::time_of_day first;
    platform::time_of_day later;
    run(
        [&](machine& pc) {
            first = pc.time_now();
            for (int i = 0; i < 20; ++i)
                later = pc.time_now();
            return 0;
        },
        "", "08:30:15");
    EXPECT_EQ(first.hour, 8);
    EXPECT_EQ(first.minute, 30);
    EXPECT_EQ(first.second, 15);
    EXPECT_GT(later.seconds_since_midnight(), first.seconds_since_midnight());
}

TEST(clock, a_headless_run_that_never_ends_stops_with_124)
{
    auto r = run([](machine& pc) {
        for (;;)
            pc.read_key();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 124);
}
