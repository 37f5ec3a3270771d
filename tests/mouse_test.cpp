// The mouse driver as the programs read it: its counter and range, and how
// long a click stays visible to a program that reads it seldom or often.

#include "platform/hosts/run.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using platform::machine;
using test_support::run;
using test_support::watch;

namespace {

int left_button(machine& pc)
{
    return static_cast<int>(pc.mouse_read().buttons & 1);
}

} // namespace

TEST(mouse, the_counter_never_rises_above_zero_and_positions_stay_in_range)
{
    auto r = run(
        [](machine& pc) {
            pc.mouse_show();
            pc.mouse_show();
            const int shown = pc.state().mouse_counter;
            pc.mouse_hide();
            pc.mouse_hide();
            pc.mouse_show();
            const int hidden = pc.state().mouse_counter;
            pc.mouse_set_range_x(0, 639);
            pc.mouse_set_range_y(0, 399);
            pc.delay_ms(10);
            const auto m = pc.mouse_read();
            return shown * 1000 + hidden * 100 + (m.x == 639 && m.y == 399 && m.buttons == 1 ? 1 : 0);
        },
        "mouse 700 450\npress\n");
    EXPECT_EQ(r.exit_code, 0 * 1000 + -1 * 100 + 1);
}

// Every host hands the pointer over as a place on the picture; each driver
// unit of the range takes an equal share of it, the edges too.
TEST(mouse, a_place_on_the_picture_is_a_place_in_the_driver_s_range)
{
    struct place_case {
        double fx, fy;
        int x, y;
    };
    const std::vector<place_case> cases = {
        {0.0, 0.0, 8, 0},     {0.5, 0.5, 328, 100}, {0.999, 0.999, 647, 199},
        {1.0, 1.0, 647, 199}, {-0.5, 2.0, 8, 199},  {1.0 / 640, 1.0 / 200, 9, 1},
    };
    for (const place_case& c : cases) {
        const auto r = run([&](machine& pc) {
            pc.mouse_set_range_x(8, 647);
            pc.mouse_set_range_y(0, 199);
            platform::machine_drive(pc).pointer_over_picture(c.fx, c.fy);
            const auto m = pc.mouse_read();
            return m.x * 1000 + m.y;
        });
        EXPECT_EQ(r.exit_code, c.x * 1000 + c.y) << c.fx << " " << c.fy;
    }
}

TEST(minimum_hold, every_click_is_seen_down_for_the_hold_and_up_again)
{
    constexpr std::int64_t hold = platform::minimum_hold_us;
    struct example {
        const char* name;
        const char* script;
        std::vector<std::int64_t> edges; // times the state flips, from up
    };
    const std::vector<example> examples = {
        {"press and release in one step", "wait 10\npress\nrelease\n", {10000, 10000 + hold}},
        {"held across many reads", "wait 10\npress\nwait 200\nrelease\n", {10000, 210000}},
        {"released just after the press", "wait 10\npress\nwait 5\nrelease\n", {10000, 10000 + hold}},
        {"two quick clicks in a row",
         "wait 10\npress\nrelease\npress\nrelease\n",
         {10000, 10000 + hold, 10000 + 2 * hold, 10000 + 3 * hold}},
        {"a release without a press", "wait 10\nrelease\n", {}},
    };
    for (const auto& e : examples) {
        const auto seen = watch(e.script, left_button);
        std::vector<std::int64_t> edges;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].value, i % 2 == 0 ? 1 : 0) << e.name;
            edges.push_back(seen[i].at_us);
        }
        ASSERT_EQ(edges.size(), e.edges.size()) << e.name;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            // A read lets about a millisecond pass, so a flip is seen within two.
            EXPECT_GE(edges[i], e.edges[i]) << e.name << ", edge " << i;
            EXPECT_LE(edges[i], e.edges[i] + 2000) << e.name << ", edge " << i;
        }
    }
}

TEST(minimum_hold, every_read_of_a_pass_sees_a_quick_click)
{
    // Like the shell: several reads of the button in each pass, each of them
    // a separate look at the driver.
    int passes_seeing_all = 0;
    int passes_seeing_some = 0;
    platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            while (pc.state().clock_us < 200000) {
                int down = 0;
                for (int i = 0; i < 6; ++i)
                    down += left_button(pc);
                passes_seeing_all += down == 6;
                passes_seeing_some += down > 0 && down < 6;
            }
            return 0;
        },
        "wait 50\npress\nrelease\n");
    EXPECT_GE(passes_seeing_all, 1);
    // Only the passes that straddle the press or the release see part of it.
    EXPECT_LE(passes_seeing_some, 2);
}

TEST(minimum_hold, a_slow_reader_still_sees_a_click_but_a_long_unread_one_is_dropped)
{
    // A pass that takes 100 ms (a busy program, a slow machine) still finds
    // the button down; a click made while no one read the mouse for a
    // second is not played back to the next reader.
    const auto reads_every = [](int ms, int first_ms, const char* script) {
        std::vector<int> seen;
        platform::run_headless(
            [&](machine& pc, std::span<const std::string>) {
                pc.delay_ms(first_ms);
                for (int i = 0; i < 3; ++i) {
                    seen.push_back(left_button(pc));
                    pc.delay_ms(ms);
                }
                return 0;
            },
            script);
        return seen;
    };
    EXPECT_EQ(reads_every(100, 50, "wait 20\npress\nrelease\n"), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(reads_every(100, 1000, "wait 20\npress\nrelease\n"), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(reads_every(100, 1000, "wait 20\npress\n"), (std::vector<int>{1, 1, 1}));
}
