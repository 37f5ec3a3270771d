// The host table and the options a started program inherits through it.
#include "platform/hosts/host_table.h"
#include "platform/hosts/run_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(host_table, names_one_default_and_a_window_natively)
{
    int defaults = 0;
    // Taken by reference, because the lookup below is compared by address and a copy of the row
    // would never match.
    for (const platform::host_row& h : platform::hosts()) {
        // A row without an option is the default host. There must be exactly one, or a start
        // without options would have no host or no clear choice.
        defaults += h.option.empty() ? 1 : 0;
        // The lookup returns the table's own row. This also keeps names unique: of two rows with
        // one name, one would find the other.
        EXPECT_EQ(platform::find_host(platform::hosts(), h.name), &h);
        EXPECT_NE(h.make, nullptr) << h.name;
    }
    EXPECT_EQ(defaults, 1);
    ASSERT_NE(platform::find_host(platform::hosts(), "window"), nullptr);
    EXPECT_TRUE(platform::find_host(platform::hosts(), "window")->needs_window);
    EXPECT_TRUE(platform::find_host(platform::hosts(), "headless")->virtual_clock);
    EXPECT_EQ(platform::find_host(platform::hosts(), "nowhere"), nullptr);
}

TEST(host_table, inherited_options_are_written_and_read_back_exactly)
{
    for (const platform::host_row& h : platform::hosts())
        for (const bool unthrottled : {false, true}) {
            const platform::inherited_options written{std::string(h.name), unthrottled};
            // Both fields start out different from what was written, so a field the reader forgets
            // to set shows up in the comparison.
            platform::inherited_options read{"elsewhere", !unthrottled};
            EXPECT_EQ(
                platform::read_inherited_options(platform::write_inherited_options(written), platform::hosts(), read),
                "");
            EXPECT_EQ(read, written);
        }
    EXPECT_EQ(platform::write_inherited_options({"headless", true}), "headless unthrottled");
    EXPECT_EQ(platform::write_inherited_options({"window", false}), "window");
}

TEST(host_table, inherited_options_refuse_every_other_word)
{
    struct refused_case {
        std::string text;
        std::string error;
    };
    // The text up to the first space is the host, and whatever follows must be exactly
    // "unthrottled". So "headless " fails on an empty second word, and a double space leaves a
    // space in front of it.
    const std::vector<refused_case> cases = {
        {"", "no host called \"\""},
        {"headles", "no host called \"headles\""},
        {"HEADLESS", "no host called \"HEADLESS\""},
        {" unthrottled", "no host called \"\""},
        {"unthrottled", "no host called \"unthrottled\""},
        {"headless unthrottled headless", "unknown words \"unthrottled headless\" after the host"},
        {"headless  unthrottled", "unknown words \" unthrottled\" after the host"},
        {"headless ", "unknown words \"\" after the host"},
        {"window unthrottledx", "unknown words \"unthrottledx\" after the host"},
        {"window fast", "unknown words \"fast\" after the host"},
    };
    for (const refused_case& c : cases) {
        // Starts with valid options, to show that a refused text changes neither field.
        platform::inherited_options read{"headless", true};
        EXPECT_EQ(platform::read_inherited_options(c.text, platform::hosts(), read), c.error) << c.text;
        EXPECT_EQ(read, (platform::inherited_options{"headless", true})) << "left as it was: " << c.text;
    }
}

TEST(host_table, options_choose_a_row_one_at_a_time)
{
    const platform::program_info info{"test", "a test"};
    std::vector<std::string> args = {"x"};
    platform::platform_options o;
    // An empty string means success. A word that is no platform option is not an error here, and
    // the default host is chosen.
    ASSERT_EQ(platform::take_platform_options(info, args, o, platform::hosts()), "");
    ASSERT_NE(o.host, nullptr);
    EXPECT_EQ(o.host->name, "window");
    // Repeating one option is no conflict, and both copies are taken out of the arguments.
    args = {"--headless", "--headless"};
    ASSERT_EQ(platform::take_platform_options(info, args, o, platform::hosts()), "");
    EXPECT_EQ(o.host->name, "headless");
    EXPECT_TRUE(args.empty());
    // A table of two rows with options: each chooses its own, both are refused.
    std::vector<platform::host_row> two(platform::hosts().begin(), platform::hosts().end());
    // This row has no make function, which is enough here because options are only parsed and no
    // host is started.
    two.push_back({"other", "--other", "another host", false, false, nullptr});
    args = {"--other"};
    ASSERT_EQ(platform::take_platform_options(info, args, o, two), "");
    EXPECT_EQ(o.host->name, "other");
    // Each option is valid alone, as shown above; only two different ones together are refused,
    // and the message names both.
    args = {"--headless", "--other"};
    EXPECT_EQ(platform::take_platform_options(info, args, o, two), "--headless and --other go one at a time");
    // The help is built from the table it is given, so an added row appears without any other
    // change.
    EXPECT_NE(platform::help_text(info, two).find("  --other               another host\n"), std::string::npos);
}
