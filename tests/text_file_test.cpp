// Text files as the programs use them: DOS line ends and Ctrl-Z, and the
// run time's rule that after one failure every file operation does nothing.

#include "platform/dos/text_file.h"
#include "platform/pc/pc_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::fresh_dir;
using test_support::write_file;

TEST(text_file, lines_end_at_cr_and_are_cut_at_255_and_ctrl_z_ends_the_file)
{
    const fs::path dir = fresh_dir("text");
    // One string covers several line ends. CR LF counts once, or an empty line would follow "one";
    // a lone CR ends "two" and a lone LF ends "three". Of the 300 x's the 45 past the limit are
    // dropped, not carried into a line of their own, so the next line read is the empty one.
    write_file(dir / "list.dat", "one\r\ntwo\rthree\n" + std::string(300, 'x') + "\r\n\r\nlast\x1Ahidden\r\n");
    platform::pc_state state;
    platform::text_file f(state);
    f.open_read((dir / "list.dat").string());
    std::vector<std::string> lines;
    while (!f.eof())
        lines.push_back(f.read_line());
    // Stops the test here on a wrong count, since the checks below index up to lines[5].
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "three");
    EXPECT_EQ(lines[3], std::string(255, 'x'));
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "last");
    EXPECT_FALSE(f.failed());
}

TEST(text_file, after_the_first_failure_everything_does_nothing)
{
    const fs::path dir = fresh_dir("sticky");
    platform::pc_state state;
    platform::text_file f(state);
    f.open_read((dir / "missing.dat").string());
    EXPECT_TRUE(f.eof());
    EXPECT_TRUE(f.failed());
    EXPECT_NE(f.error().find("missing.dat"), std::string::npos);

    // A folder opens but cannot be read: a failure too, not a crash.
    platform::pc_state other;
    // Uses a state of its own, because `state` already holds a failure and would make this open do
    // nothing.
    platform::text_file folder(other);
    folder.open_read(dir.string());
    EXPECT_TRUE(folder.failed());
    EXPECT_TRUE(folder.eof());
    // A new file object on the failed state: the failure belongs to the state, not to `f`.
    platform::text_file out(state);
    out.create((dir / "out.txt").string());
    out.write("text");
    out.close();
    EXPECT_FALSE(fs::exists(dir / "out.txt"));

    // Clearing the state is enough for the same `out` object to work again.
    platform::clear_file_failure(state);
    out.create((dir / "out.txt").string());
    out.write("ab");
    out.write_byte(0x1B);
    out.write_int(-42);
    out.write_line_end();
    out.close();
    std::ifstream in(dir / "out.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab\x1B-42\r\n");
}
