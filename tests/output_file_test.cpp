// Files written on request: what the run keeps is never replaced, a device
// is written where it is, a regular file appears whole or not at all.

#include "platform/writers/output_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(output_file, a_kept_file_is_refused_by_any_name_and_nothing_is_touched)
{
    test_support::working_folder here("output_kept");
    write_file("list.dat", "the list");
    fs::create_symlink("list.dat", "link.txt");
    fs::create_hard_link("list.dat", "other_name.dat");
    const std::vector<platform::file_id> keep = {*platform::identify_file("list.dat")};
    for (const std::string name : {"list.dat", "link.txt", "other_name.dat", "./list.dat"}) {
        EXPECT_NE(platform::write_output_file(name, "new bytes", keep).find("will not write"), std::string::npos)
            << name;
        EXPECT_EQ(read_file("list.dat"), "the list") << name;
    }
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"link.txt", "list.dat", "other_name.dat"}));
}

TEST(output_file, a_regular_file_is_replaced_whole_and_a_new_one_made)
{
    test_support::working_folder here("output_regular");
    write_file("old.txt", "old bytes that are longer");
    EXPECT_EQ(platform::write_output_file("old.txt", "new", {}), "");
    EXPECT_EQ(platform::write_output_file("fresh.txt", "fresh", {}), "");
    EXPECT_EQ(read_file("old.txt"), "new");
    EXPECT_EQ(read_file("fresh.txt"), "fresh");

    // Left uncommitted, nothing changes and no temporary file stays.
    {
        std::string error;
        auto out = platform::output_file::open("old.txt", {}, error);
        ASSERT_TRUE(out) << error;
        EXPECT_EQ(out->write("half"), "");
    }
    EXPECT_EQ(read_file("old.txt"), "new");
    // A name that comes to be kept while it is written is not replaced.
    {
        std::string error;
        auto out = platform::output_file::open("old.txt", {}, error);
        ASSERT_TRUE(out) << error;
        EXPECT_EQ(out->write("late"), "");
        const std::vector<platform::file_id> keep = {*platform::identify_file("old.txt")};
        EXPECT_NE(out->commit(keep), "");
    }
    EXPECT_EQ(read_file("old.txt"), "new");
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"fresh.txt", "old.txt"}));

    std::string error;
    EXPECT_FALSE(platform::output_file::open(".", {}, error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

TEST(output_file, a_device_or_fifo_is_written_in_place_and_dash_can_be_standard_output)
{
    test_support::working_folder here("output_device");
    EXPECT_EQ(platform::write_output_file("/dev/null", "gone", {}), "");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    // A reader first, then the write: the FIFO stays a FIFO.
    std::FILE* cat = ::popen("cat pipe", "r");
    ASSERT_TRUE(cat);
    EXPECT_EQ(platform::write_output_file("pipe", "through", {}), "");
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, cat), 7u);
    ::pclose(cat);
    EXPECT_EQ(std::string(buffer, 7), "through");
    EXPECT_TRUE(fs::is_fifo("pipe"));

    // "-" is a file of that name unless standard output is asked for.
    EXPECT_EQ(platform::write_output_file("-", "a file", {}), "");
    EXPECT_EQ(read_file("-"), "a file");
}

TEST(output_file, a_name_in_a_message_cannot_move_the_cursor_or_start_a_line)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"plain.VOT", "plain.VOT"},
        {"\xC3\x84"
         "da.VOT",
         "\xC3\x84"
         "da.VOT"},                        // UTF-8 stays
        {"a\nb", "a\\x0ab"},               // a new line
        {"\x1B[2Jclear", "\\x1b[2Jclear"}, // an escape sequence
        {"x\x7F", "x\\x7f"},               // DEL
        {"\xC2\x9B"
         "1m",
         "\\xc2\\x9b1m"}, // the C1 CSI, as UTF-8
        {"\x9B"
         "1m",
         "\\x9b1m"},                         // and as one raw byte
        {"\xE2\x82", "\\xe2\\x82"},          // cut short
        {"\xC0\xAF", "\\xc0\\xaf"},          // overlong
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"}, // a surrogate
    };
    for (const auto& [name, shown] : names)
        EXPECT_EQ(platform::printable_name(name), shown) << shown;
}
