// Input as a program sees it: how long a press stays visible, and what a
// closed window or an ending signal looks like to the keyboard.

#include "platform/exit_signals.h"
#include "platform/machine.h"
#include "platform/run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

using platform::machine;

namespace {

struct change {
    std::int64_t at_us;
    int value;
    bool operator==(const change&) const = default;
};

// Runs `read` for 300 ms of the virtual clock and notes every change of what
// it gives, with the time it was first seen.
std::vector<change> watch(const std::string& script, const std::function<int(machine&)>& read, int first = 0)
{
    std::vector<change> seen;
    platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            int last = first;
            while (pc.state().clock_us < 300000) {
                const int v = read(pc);
                if (v != last)
                    seen.push_back({pc.state().clock_us, v});
                last = v;
            }
            return 0;
        },
        script);
    return seen;
}

int left_button(machine& pc)
{
    return static_cast<int>(pc.mouse_read().buttons & 1);
}

} // namespace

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

TEST(minimum_hold, a_key_at_port_60_shows_its_make_code_for_the_hold)
{
    constexpr std::int64_t hold = platform::minimum_hold_us;
    const auto port = [](machine& pc) { return static_cast<int>(pc.read_port_60()); };
    struct example {
        const char* name;
        const char* script;
        std::vector<change> expected;
    };
    const std::vector<example> examples = {
        {"an instant Esc", "wait 10\ndown esc\nup esc\n", {{10000, 0x01}, {10000 + hold, 0x81}}},
        {"Esc held longer", "wait 10\ndown esc\nwait 100\nup esc\n", {{10000, 0x01}, {110000, 0x81}}},
        {"another key comes first", "wait 10\ndown esc\nup esc\nwait 5\ndown a\n", {{10000, 0x01}, {15000, 0x1E}}},
    };
    for (const auto& e : examples) {
        const auto seen = watch(e.script, port, 0x9C);
        ASSERT_EQ(seen.size(), e.expected.size()) << e.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].value, e.expected[i].value) << e.name;
            EXPECT_GE(seen[i].at_us, e.expected[i].at_us) << e.name;
            EXPECT_LE(seen[i].at_us, e.expected[i].at_us + 2000) << e.name;
        }
    }
}

TEST(closed_window, offers_esc_to_every_wait_yet_drain_loops_end)
{
    std::vector<int> seen;
    const auto polls_until = [](const std::function<bool()>& poll) {
        int n = 1;
        while (!poll() && n < 10)
            ++n;
        return n;
    };
    const auto r = platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            pc.delay_ms(20);
            int drained = 0;
            while (pc.key_pressed() && drained < 10) { // a program emptying the buffer
                pc.read_key();
                ++drained;
            }
            seen.push_back(drained);
            seen.push_back(pc.read_key()); // a wait for a key
            seen.push_back(polls_until([&] { return pc.key_pressed(); }));
            seen.push_back(pc.read_key());
            seen.push_back(polls_until([&] { return pc.poll_key() == std::uint16_t{0x011B}; }));
            seen.push_back(pc.read_port_60());
            return 0;
        },
        "wait 10\nclose\n");
    EXPECT_EQ(r.exit_code, 0);
    // The Esc the close pressed, then one offered Esc; each later wait or
    // poll gets one within two looks.
    EXPECT_EQ(seen, (std::vector<int>{2, 27, 2, 27, 2, 1}));
}

// Last in the file: the caught signal stays for the rest of the process.
TEST(exit_signals, a_signal_closes_the_window_so_the_program_ends_its_own_way)
{
    platform::catch_exit_signals();
    std::vector<int> seen;
    platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            seen.push_back(pc.key_pressed());
            std::raise(SIGTERM);
            seen.push_back(pc.read_key());
            seen.push_back(pc.state().window_closed);
            return 0;
        },
        "");
    EXPECT_EQ(seen, (std::vector<int>{0, 27, 1}));
    EXPECT_EQ(platform::exit_signal_pending(), SIGTERM);
}
