// Input as a program sees it at the end: what a closed window or an ending
// signal looks like to the keyboard.

#include "platform/exit_signals.h"
#include "platform/machine.h"
#include "platform/run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using platform::machine;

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
