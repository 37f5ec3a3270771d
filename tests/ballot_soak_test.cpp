// The voting shell under a long random session: 100 000 scripted events
// from a fixed seed (keys, typing, pointer moves and clicks, entries that
// exit, crash or are missing) must end in a clean exit and a ballot file
// that a strict reader accepts.

#include "ballot/ballot.h"
#include "platform/hosts/run.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

namespace {

struct scratch_dir : test_support::working_folder {
    scratch_dir() : working_folder("ballot_soak_test") {}
};

void write_program(const fs::path& p, const std::string& text)
{
    write_file(p, text);
    fs::permissions(p, fs::perms::owner_all);
}

// One entry's part of a ballot file.
struct ballot_block {
    char rating = 0;
    std::vector<std::string> rows;
};

// Reads a ballot file strictly; "" when it is well formed, else what is wrong.
std::string read_ballot(std::string_view bytes, std::string_view nick, std::size_t entries,
                        std::vector<ballot_block>& blocks)
{
    blocks.clear();
    std::vector<std::string_view> lines;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find("\r\n");
        if (end == std::string_view::npos)
            return "the last line does not end with CR LF";
        const std::string_view line = bytes.substr(0, end);
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return "line " + std::to_string(lines.size() + 1) + " holds a lone CR or LF";
        lines.push_back(line);
        bytes.remove_prefix(end + 2);
    }
    if (lines.empty() || lines[0] != "Handle: " + std::string(nick))
        return "the first line is not the handle";
    std::size_t at = 1;
    while (at < lines.size()) {
        const std::string_view rating = lines[at++];
        if (rating.size() != 1 || !((rating[0] >= '0' && rating[0] <= '9') || rating[0] == '-'))
            return "block " + std::to_string(blocks.size() + 1) + " has no rating line";
        ballot_block block;
        block.rating = rating[0];
        for (;;) {
            if (at == lines.size())
                return "block " + std::to_string(blocks.size() + 1) + " has no end line";
            const std::string_view row = lines[at++];
            if (row == "\x1B")
                break;
            const std::string where =
                "block " + std::to_string(blocks.size() + 1) + " row " + std::to_string(block.rows.size() + 1);
            // Rows are kept without trailing blanks or NULs, and empty ones are left out.
            if (row.empty() || row.size() > ballot::comment_columns || row.back() == ' ' || row.back() == '\0')
                return where + " is empty, too long or not trimmed";
            if (block.rows.size() == ballot::comment_rows)
                return where + " is beyond the comment area";
            block.rows.emplace_back(row);
        }
        blocks.push_back(block);
    }
    if (blocks.size() != entries)
        return std::to_string(blocks.size()) + " blocks for " + std::to_string(entries) + " entries";
    return {};
}

// The random session as script text. It models what the shell can see of
// the pointer so that no click ever lands on QUIT or ABANDON.
class session_script {
public:
    explicit session_script(std::uint32_t seed) : rng_(seed) {}

    std::string build(int events)
    {
        out_ = "type soak\nkey enter\n";
        t_ = 2 * key_step_us;
        for (int n = 0; n < events; ++n)
            one_event();
        end_us_ = t_;
        line("key esc");
        return out_;
    }

    int entry_starts() const { return entry_starts_; }
    int clicks_on_page_words() const { return clicks_on_page_words_; }
    // When the final Esc is pressed: a run that got there ran every event.
    std::int64_t end_us() const { return end_us_; }

private:
    struct position {
        std::int64_t at_us;
        long long x, y;
    };

    static constexpr std::int64_t key_step_us = 40000;
    // A button change shows within this long of the one before it while the
    // shell polls: the platform holds each for 40 ms and 16 reads.
    static constexpr std::int64_t change_bound_us = 200000;
    // Longer than one pass of the shell's loop, which reads x, y and the
    // buttons one after another, so a pass may mix two positions.
    static constexpr std::int64_t pass_us = 100000;

    static long long clamp_x(long long x) { return std::clamp(x, 0LL, 639LL); }
    static long long clamp_y(long long y) { return std::clamp(y, 0LL, 399LL); }
    static bool menu_row(long long y) { return clamp_y(y) / 8 == 4; }
    static bool way_out_column(long long x)
    {
        const long long column = clamp_x(x) / 8;
        return (column >= 44 && column <= 49) || (column >= 51 && column <= 59);
    }
    static bool page_word_column(long long x)
    {
        const long long column = clamp_x(x) / 8;
        return (column >= 18 && column <= 23) || (column >= 25 && column <= 30) || (column >= 32 && column <= 42);
    }

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    long long uniform_ll(long long low, long long high)
    {
        return std::uniform_int_distribution<long long>(low, high)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <typename T, std::size_t n> const T& pick(const std::array<T, n>& items)
    {
        return items[static_cast<std::size_t>(uniform(0, static_cast<int>(n) - 1))];
    }

    void line(const std::string& text)
    {
        out_ += text;
        out_ += '\n';
    }

    // The button may look pressed to the shell now.
    bool button_uncertain() const { return pressed_ || t_ < settled_us_; }

    // Keeps the moves of the last pass and the position from before them.
    void forget_old_moves()
    {
        while (recent_.size() > 1 && recent_[1].at_us <= t_ - pass_us)
            recent_.pop_front();
    }

    // Whether a pass could have read an x in a way-out column lately.
    bool way_out_column_lately()
    {
        forget_old_moves();
        return std::any_of(recent_.begin(), recent_.end(), [](const position& p) { return way_out_column(p.x); });
    }

    std::string random_key_name()
    {
        static constexpr std::array<std::string_view, 25> named = {
            "enter", "backspace", "tab", "space", "up", "down", "left", "right", "home", "end", "pgup", "pgdn", "del",
            "ins",   "f1",        "f2",  "f3",    "f4", "f5",   "f6",   "f7",    "f8",   "f9",  "f10",  "f11"};
        static constexpr std::string_view punctuation = "-=[];'`\\,./!@#$%^&*()_+{}:\"~|<>?";
        switch (uniform(0, 9)) {
        case 0: return std::string(1, static_cast<char>('a' + uniform(0, 25)));
        case 1: return std::string(1, static_cast<char>('0' + uniform(0, 9)));
        case 2:
            return std::string(
                1, punctuation[static_cast<std::size_t>(uniform(0, static_cast<int>(punctuation.size()) - 1))]);
        case 3: return chance(0.5) ? "ctrl+left" : "ctrl+right";
        case 4: {
            // Alt+R runs an entry; it is chosen on purpose, never by chance.
            char letter = 'r';
            while (letter == 'r')
                letter = static_cast<char>('a' + uniform(0, 25));
            return std::string("alt+") + letter;
        }
        case 5: return chance(0.5) ? "f12" : "shift+tab";
        case 6: return chance(0.5) ? "pgup" : "pgdn";
        default: return std::string(pick(named));
        }
    }

    void key(const std::string& name)
    {
        line("key " + name);
        t_ += key_step_us;
    }

    void type_run()
    {
        const int length = uniform(1, 16);
        std::string text;
        for (int i = 0; i < length; ++i)
            text += static_cast<char>(uniform(32, 126));
        line("type " + text);
        t_ += key_step_us * length;
    }

    void wait(int longest_ms)
    {
        const int ms = chance(0.2) ? uniform(0, 5) : uniform(1, longest_ms);
        line("wait " + std::to_string(ms));
        t_ += ms * 1000LL;
    }

    void move_to(long long x, long long y)
    {
        // With the button possibly down, no recent way-out column may meet
        // the menu row, in one position or mixed across a pass.
        if (button_uncertain() && menu_row(y) && (way_out_column(x) || way_out_column_lately()))
            y = chance(0.5) ? uniform(40, 399) : uniform(-500, 31);
        line("mouse " + std::to_string(x) + " " + std::to_string(y));
        recent_.push_back({t_, x, y});
        forget_old_moves();
    }

    void page_word_position(long long& x, long long& y)
    {
        static constexpr std::array<std::pair<int, int>, 3> words = {{{18, 23}, {25, 30}, {32, 42}}};
        const auto& w = pick(words);
        x = uniform(w.first * 8, w.second * 8 + 7);
        y = uniform(32, 39);
    }

    void mouse()
    {
        static constexpr std::array<long long, 8> edge_x = {INT_MIN, -1, 0, 351, 400, 639, 640, INT_MAX};
        static constexpr std::array<long long, 8> edge_y = {INT_MIN, -1, 0, 31, 40, 399, 400, INT_MAX};
        long long x = 0;
        long long y = 0;
        switch (uniform(0, 9)) {
        case 0:
        case 1:
        case 2:
            x = uniform(0, 639);
            y = uniform(0, 399);
            break;
        case 3:
        case 4: // along the menu bar, over QUIT and ABANDON too
            x = uniform(0, 639);
            y = uniform(32, 39);
            break;
        case 5: page_word_position(x, y); break;
        case 6:
        case 7:
            x = uniform_ll(-5000, 5000);
            y = uniform_ll(-5000, 5000);
            break;
        case 8:
            x = pick(edge_x);
            y = pick(edge_y);
            break;
        default:
            x = uniform_ll(-100000, 100000);
            y = uniform_ll(-100000, 100000);
            break;
        }
        move_to(x, y);
    }

    // False, and nothing written, when a press now could be read together
    // with a recent position as a click on QUIT or ABANDON.
    bool press()
    {
        forget_old_moves();
        bool way_out = false;
        for (const auto& p : recent_) {
            way_out = way_out || way_out_column(p.x);
            if (way_out && menu_row(p.y))
                return false;
        }
        line("press");
        if (!recent_.empty() && menu_row(recent_.back().y) && page_word_column(recent_.back().x))
            ++clicks_on_page_words_;
        pressed_ = true;
        settled_us_ = std::max(t_, settled_us_) + change_bound_us;
        return true;
    }

    void release()
    {
        line("release");
        if (pressed_) {
            pressed_ = false;
            settled_us_ = std::max(t_, settled_us_) + change_bound_us;
        }
    }

    void one_event()
    {
        const int roll = uniform(0, 999);
        if (roll < 2) {
            // The shell waits for one key after an entry.
            ++entry_starts_;
            key("alt+r");
            key(random_key_name());
        } else if (roll < 380) {
            key(random_key_name());
        } else if (roll < 460) {
            type_run();
        } else if (roll < 700) {
            mouse();
        } else if (roll < 740) {
            if (!press())
                mouse();
        } else if (roll < 780) {
            release();
        } else if (roll < 800) {
            // A quick click: press and release in one step.
            if (press())
                release();
            else
                wait(50);
        } else if (roll < 820) {
            // A click on INFO, VOTE or EDITORIAL, quick or held a little.
            long long x = 0;
            long long y = 0;
            page_word_position(x, y);
            move_to(x, y);
            if (press()) {
                if (chance(0.5))
                    wait(80);
                release();
            }
        } else {
            wait(250);
        }
    }

    std::mt19937 rng_;
    std::string out_;
    std::int64_t t_ = 0;
    std::int64_t end_us_ = 0;
    bool pressed_ = false;
    std::int64_t settled_us_ = 0;
    std::deque<position> recent_;
    int entry_starts_ = 0;
    int clicks_on_page_words_ = 0;
};

const std::string soak_list = "Quick exit\r\nquick.sh\r\n"
                              "Segfault\r\nsegv.sh\r\n"
                              "Abort\r\nabort.sh\r\n"
                              "Missing file\r\nmissing.sh\r\n"
                              "Missing folder\r\nnodir/missing.exe\r\n"
                              "Clean exit\r\nclean.sh\r\n";
constexpr std::size_t soak_entries = 6;

} // namespace

TEST(ballot_soak, the_strict_reader_accepts_a_good_ballot_and_rejects_bad_ones)
{
    std::vector<ballot_block> blocks;
    EXPECT_EQ(read_ballot("Handle: n\r\n-\r\n\x1B\r\n7\r\nab\r\n\x1B\r\n", "n", 2, blocks), "");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].rating, '7');
    EXPECT_EQ(blocks[1].rows, std::vector<std::string>{"ab"});
    const std::vector<std::string> bad = {
        "",
        "Handle: m\r\n-\r\n\x1B\r\n",
        "Handle: n\r\n-\r\n\x1B\r\n",               // one block short
        "Handle: n\r\n-\r\n\x1B\r\n-\r\n\x1B",      // no final CR LF
        "Handle: n\r\n-\r\n\x1B\r\n-\r\n\x1B\r\nx", // bytes after the last block
        "Handle: n\r\n-\r\n\x1B\r\n10\r\n\x1B\r\n",
        "Handle: n\r\n-\r\na\nb\r\n\x1B\r\n-\r\n\x1B\r\n",
        "Handle: n\r\n-\r\n\r\n\x1B\r\n-\r\n\x1B\r\n",
        "Handle: n\r\n-\r\nab \r\n\x1B\r\n-\r\n\x1B\r\n",
        "Handle: n\r\n-\r\n" + std::string(81, 'a') + "\r\n\x1B\r\n-\r\n\x1B\r\n",
        "Handle: n\r\n-\r\n\x1B\r\n-\r\nab\r\n",
    };
    for (const auto& b : bad)
        EXPECT_NE(read_ballot(b, "n", 2, blocks), "") << b;
}

TEST(ballot_soak, a_hundred_thousand_random_events_end_in_a_well_formed_ballot)
{
    scratch_dir dir;
    write_file("nxv.dat", soak_list);
    write_program("quick.sh", "#!/bin/sh\nexit 3\n");
    write_program("segv.sh", "#!/bin/sh\nkill -SEGV $$\n");
    write_program("abort.sh", "#!/bin/sh\nkill -ABRT $$\n");
    write_program("clean.sh", "#!/bin/sh\nexit 0\n");

    session_script session(20240601u);
    const std::string script = session.build(100000);
    EXPECT_GT(session.entry_starts(), 100);
    EXPECT_GT(session.clicks_on_page_words(), 100);

    const auto r = platform::run_headless(ballot::ballot_main, script);
    EXPECT_EQ(r.exit_code, 0); // 124 would be the headless time-out
    // An early QUIT would also give 0: the clock shows the last event came.
    EXPECT_GE(r.state->clock_us, session.end_us());
    const std::string thanks = "Thanx for voting!\n";
    EXPECT_TRUE(r.console.size() >= thanks.size() &&
                r.console.compare(r.console.size() - thanks.size(), thanks.size(), thanks) == 0)
        << r.console.substr(r.console.size() - std::min<std::size_t>(r.console.size(), 200));
    // Entries did run, and the missing ones were reported as such.
    const auto count = [&](std::string_view what) {
        int n = 0;
        for (std::size_t at = r.console.find(what); at != std::string::npos; at = r.console.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_GT(count("press sum key to get back to the NX voting thingie\n"), 20);
    EXPECT_GT(count("!File not found! \n"), 0);
    EXPECT_GT(count("!Path not found! \n"), 0);

    std::vector<ballot_block> blocks;
    EXPECT_EQ(read_ballot(read_file("soak.VOT"), "soak", soak_entries, blocks), "");
    // The ballot was renamed into place, not left half-written.
    EXPECT_FALSE(fs::exists("soak.VOT.tmp"));
}
