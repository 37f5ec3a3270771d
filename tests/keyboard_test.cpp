// The keyboard as the programs read it: the BIOS buffer, extended keys,
// line input, and how long a key shows at port 0x60.

#include "platform/pc/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using platform::machine;
using test_support::change;
using test_support::run;
using test_support::watch;

// Scripted key events are fed to small programs run on a simulated PC, and the tests compare what
// those programs read back with the expected codes, text and times. A program appends its readings
// to a captured local, and the checks run after the run has returned. Key reads take entries out
// of a buffer, while port 0x60 shows the latest scan code and takes nothing, so one key press can
// be seen through both.
TEST(keyboard, port_60_shows_the_last_scan_code_and_leaves_the_buffer_alone)
{
    std::vector<int> seen;
    auto r = run(
        [&](machine& pc) {
            pc.delay_ms(10);
            seen.push_back(pc.read_port_60()); // Esc held
            pc.delay_ms(50);
            // The release code is the press code with the top bit set: 0x01 becomes 0x81.
            seen.push_back(pc.read_port_60()); // Esc released, its hold over
            seen.push_back(pc.key_pressed());
            seen.push_back(pc.read_key());
            return 0;
        },
        "key esc\n");
    EXPECT_EQ(seen, (std::vector<int>{1, 0x81, 1, 27}));
}

TEST(keyboard, keys_without_a_character_give_zero_then_their_scan_code)
{
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"a", {'a'}},
        {"shift+a", {'A'}},
        {"esc", {27}},
        {"enter", {13}},
        {"up", {0, 72}},
        {"down", {0, 80}},
        {"left", {0, 75}},
        {"right", {0, 77}},
        {"home", {0, 71}},
        {"end", {0, 79}},
        {"pgup", {0, 73}},
        {"pgdn", {0, 81}},
        {"ins", {0, 82}},
        {"del", {0, 83}},
        {"f1", {0, 59}},
        {"f10", {0, 68}},
        {"f12", {0, 134}},
        {"ctrl+left", {0, 115}},
        {"ctrl+right", {0, 116}},
        {"alt+r", {0, 19}},
        {"alt+q", {0, 16}},
        {"ctrl+a", {1}},
        {"!", {'!'}},
    };
    for (const auto& key_case : cases) {
        const std::string& name = key_case.first;
        const std::vector<int>& codes = key_case.second;
        std::vector<int> seen;
        // Each case gets its own run, so a code left unread by one key cannot reach the next.
        run(
            [&](machine& pc) {
                // Reads exactly as many codes as the case lists, since one read too many would
                // wait for a key. For "up" that is 0, then 72.
                for (std::size_t i = 0; i < codes.size(); ++i)
                    seen.push_back(pc.read_key());
                seen.push_back(pc.key_pressed());
                return 0;
            },
            "key " + name + "\n");
        std::vector<int> expected = codes;
        // This 0 is the final key_pressed: nothing may be left after the listed codes.
        expected.push_back(0);
        EXPECT_EQ(seen, expected) << name;
    }
}

TEST(keyboard, a_read_without_waiting_takes_an_extended_key_whole)
{
    std::vector<int> seen;
    run(
        [&](machine& pc) {
            pc.delay_ms(100);
            const auto word = pc.poll_key();
            // The scan code is the high byte and the character the low one, so F1 (59, or 0x3B)
            // gives 0x3B00; -1 marks an empty buffer.
            seen.push_back(word ? *word : -1);
            seen.push_back(pc.key_pressed());
            return 0;
        },
        "key f1\n");
    EXPECT_EQ(seen, (std::vector<int>{0x3B00, 0}));
}

TEST(keyboard, the_buffer_holds_fifteen_keys)
{
    int count = 0;
    run(
        [&](machine& pc) {
            // Nothing is read while the 20 letters arrive; polling sooner would free places and
            // raise the count above 15.
            pc.delay_ms(2000);
            while (pc.poll_key())
                ++count;
            return 0;
        },
        "type abcdefghijklmnopqrst\n");
    EXPECT_EQ(count, 15);
}

TEST(keyboard, line_input_edits_with_backspace_and_esc)
{
    std::string line;
    auto r = run(
        [&](machine& pc) {
            line = pc.read_line();
            return 0;
        },
        "type wrong\nkey esc\ntype nicc\nkey backspace\ntype k\nkey enter\n");
    // Esc discards "wrong", then backspace takes the last c off "nicc" before the k.
    EXPECT_EQ(line, "nick");
    EXPECT_EQ(r.state->text_memory[0], 'n');
    // Each screen cell takes two bytes, so index 8 is column 4, where the g of "wrong" stood and
    // "nicc" never reached.
    EXPECT_EQ(r.state->text_memory[8], ' '); // the erased characters are gone
    EXPECT_EQ(r.state->cursor_row, 1);
}

TEST(keyboard, line_input_stops_at_126_characters)
{
    std::string line;
    run(
        [&](machine& pc) {
            line = pc.read_line();
            return 0;
        },
        "type " + std::string(130, 'x') + "\nkey enter\n");
    // Four of the 130 are dropped, and Enter still ends the full line.
    EXPECT_EQ(line.size(), 126u);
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
    // In the last example the a arrives 5 ms after Esc, within the hold, so 0x1E replaces 0x01
    // directly and 0x81 never shows.
    const std::vector<example> examples = {
        {"an instant Esc", "wait 10\ndown esc\nup esc\n", {{10000, 0x01}, {10000 + hold, 0x81}}},
        {"Esc held longer", "wait 10\ndown esc\nwait 100\nup esc\n", {{10000, 0x01}, {110000, 0x81}}},
        {"another key comes first", "wait 10\ndown esc\nup esc\nwait 5\ndown a\n", {{10000, 0x01}, {15000, 0x1E}}},
    };
    for (const auto& e : examples) {
        const auto seen = watch(e.script, port, 0x9C);
        // Must stop the test on a mismatch, because the loop uses the same index for both lists.
        ASSERT_EQ(seen.size(), e.expected.size()) << e.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].value, e.expected[i].value) << e.name;
            // A change may be noticed up to 2 ms late, but never early.
            EXPECT_GE(seen[i].at_us, e.expected[i].at_us) << e.name;
            EXPECT_LE(seen[i].at_us, e.expected[i].at_us + 2000) << e.name;
        }
    }
}
