// The voting shell: the entry list and file-name rules, the pages, the
// editor, the rating panel, running an entry and the ballot file's bytes,
// driven end to end through scripted headless runs in a fresh directory.

#include "ballot/ballot.h"
#include "platform/hosts/run.h"
#include "platform/launchers/native_launcher.h"
#include "platform/pc/keys.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/pc_state.h"
#include "platform/pc/ports/screen_recorder.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

namespace {

// Gives a test its own working folder for the length of a scope. The names used afterwards
// ("nxv.dat", "bob.VOT", the dumps) are relative, so an object of this type has to exist before
// the first file is written. Loops declare it inside the body so that one case's ballot cannot
// become the next case's old ballot.
struct scratch_dir : test_support::working_folder {
    scratch_dir() : working_folder("ballot_test") {}
};

// Entries start as processes, as they do natively.
platform::headless_result run(const std::string& script)
{
    // The setup holds only a pointer to the launcher, so both live on this frame until
    // run_headless has returned. Tests that need other setup fields call run_headless themselves
    // instead of going through here.
    platform::native_launcher native;
    platform::headless_setup setup;
    setup.programs = &native;
    return platform::run_headless(ballot::ballot_main, script, setup);
}

// Temporary files a ballot write left in the current folder, by name.
std::string leftovers()
{
    // Collected and sorted before joining, because a directory iterator promises no order. Each
    // name gets a space after it, so an expected list ends in a space and a folder without such
    // files gives exactly "".
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos)
            found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string& name : found)
        names += name + " ";
    return names;
}

// A one-entry list, and every name the ballot of "bob" could go under taken.
void take_every_name()
{
    // The directory blocks bob.VOT itself, and the files bob_1.VOT to bob_99.VOT hold "taken",
    // which is no ballot of bob's and so may not be replaced. With all hundred names blocked, a
    // write for "bob" has nowhere to go.
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    fs::create_directory("bob.VOT");
    for (int n = 1; n <= 99; ++n)
        write_file("bob_" + std::to_string(n) + ".VOT", "taken");
}

// Two complete pairs of title and path. Tests that use it expect two score sections in the ballot,
// and none of them puts a missing.exe in the folder.
const std::string two_entries = "Stagger\r\nstagger\r\nNothing here\r\nmissing.exe\r\n";

// Cell access in a dump or in text memory: row, column.
std::uint8_t ch(const std::string& dump, int row, int column)
{
    // A cell takes two bytes, the character and then its attribute, in rows of 80. Row 4, column
    // 26 starts at (4 * 80 + 26) * 2 = 692. The cast to an unsigned byte matters: with a signed
    // char, codes such as 0xDA would come out negative and never equal the expected number.
    return static_cast<std::uint8_t>(dump[static_cast<std::size_t>((row * 80 + column) * 2)]);
}
std::uint8_t at(const std::string& dump, int row, int column)
{
    // The attribute is the odd byte of the pair, so row 4, column 26 is read at 693. The index is
    // not checked here, which is why callers assert the dump's size first when a short file is
    // possible.
    return static_cast<std::uint8_t>(dump[static_cast<std::size_t>((row * 80 + column) * 2 + 1)]);
}
std::string row_text(const std::string& dump, int row, int first, int count)
{
    // Characters only, attributes dropped. Cells that were never typed in hold NUL, and they come
    // back as NUL characters inside the string, not as blanks, so a comparison with spaces fails
    // on them.
    std::string s;
    for (int c = first; c < first + count; ++c)
        s += static_cast<char>(ch(dump, row, c));
    return s;
}

std::string repeat(const std::string& line, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += line;
    return s;
}

// Answers the nickname prompt as "bob". Whatever script text follows starts on the INFO page, so a
// test that wants to rate or type begins with "key tab" to reach VOTE.
const std::string nick = "type bob\nkey enter\n";

} // namespace

// The stem is built character by character: slashes, backslashes, control codes and a leading dot
// become underscores, and the result stops at eight. "../../etc/x" gives "_", ".", "_", ".", ".",
// "_", "e", "t", so no separator survives to name another folder.
TEST(ballot, file_stem_keeps_eight_characters_and_cannot_leave_the_directory)
{
    struct stem_case {
        std::string nickname, stem;
    };
    // The NUL case passes an explicit length of 3, as the literal would otherwise end after "a".
    // The last case splits its literals because a hex escape takes every hex digit after it, and
    // "ber" starts with two. It also shows that codes above 0x7F pass through unchanged.
    const std::vector<stem_case> cases = {
        {"bob", "bob"},
        {"longnickname", "longnick"},
        {"12345678", "12345678"},
        {"a/b\\c", "a_b_c"},
        {"../../etc/x", "_._.._et"},
        {".hidden", "_hidden"},
        {".", "_"},
        {std::string("a\0b", 3), "a_b"},
        {"x\x01y\x7f", "x_y_"},
        {"abcdefgh/", "abcdefgh"},
        {"two words", "two word"},
        {"\x81"
         "ber",
         "\x81"
         "ber"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ballot::make_file_stem(c.nickname), c.stem) << c.nickname;
}

// Lines are taken in pairs, title then path, and a title without a path still counts as an entry
// with an empty path. Even an empty file gives one entry with both strings empty.
TEST(ballot, entry_list_reading_rules)
{
    struct list_case {
        std::string name, bytes;
        std::vector<std::string> titles, paths;
    };
    // One character more than a line keeps. The 256th is dropped and not carried into the next
    // line, so "next" is still read as the path.
    const std::string long_line(256, 'x');
    const std::vector<list_case> cases = {
        {"empty file", "", {""}, {""}},
        {"one pair", "Stagger\r\nstagger\r\n", {"Stagger"}, {"stagger"}},
        {"no final line end", "Stagger\r\nstagger", {"Stagger"}, {"stagger"}},
        {"odd line count", "A\r\na.exe\r\nB\r\n", {"A", "B"}, {"a.exe", ""}},
        {"trailing empty line", "A\r\na.exe\r\n\r\n", {"A", ""}, {"a.exe", ""}},
        {"CR alone ends a line", "A\ra.exe\rB\rb.exe\r", {"A", "B"}, {"a.exe", "b.exe"}},
        {"256 characters", long_line + "\r\nnext\r\n", {long_line.substr(0, 255)}, {"next"}},
        {"Ctrl-Z ends the file",
         "A\r\na.exe\r\n\x1A"
         "B\r\nb.exe\r\n",
         {"A"},
         {"a.exe"}},
        {"Ctrl-Z inside a line", "A\r\na.e\x1Axe\r\n", {"A"}, {"a.e"}},
        {"twenty entries", repeat("T\r\np\r\n", 20), std::vector<std::string>(20, "T"),
         std::vector<std::string>(20, "p")},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", c.bytes);
        // read_entry_list is called directly here, without a headless run, so the machine state
        // and the ballot state it works on are made by the test, new for each case.
        auto pc = std::make_unique<platform::pc_state>();
        auto s = std::make_unique<ballot::ballot_state>();
        std::string error;
        ASSERT_TRUE(ballot::read_entry_list(*pc, *s, "nxv.dat", error)) << c.name << ": " << error;
        // The count is asserted, not just expected, so that a wrong count ends the test before the
        // loop compares entries that were never read.
        ASSERT_EQ(s->entry_count, static_cast<int>(c.titles.size())) << c.name;
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            EXPECT_EQ(s->titles[i], c.titles[i]) << c.name << " " << i;
            EXPECT_EQ(s->paths[i], c.paths[i]) << c.name << " " << i;
        }
    }
}

TEST(ballot, a_missing_list_or_too_many_entries_stop_before_the_mode_changes)
{
    struct bad_case {
        std::string name;
        bool present;
        std::string bytes;
        std::string message;
    };
    // The limit is on entries begun, not on entries completed. Twenty pairs are 40 lines, and one
    // more empty line is the title of a 21st entry, so that list is refused like the one with 21
    // full pairs.
    const std::vector<bad_case> cases = {
        {"missing", false, "", "cannot open nxv.dat: No such file or directory\n"},
        {"21 entries", true, repeat("T\r\np\r\n", 21), "nxv.dat lists more than 20 entries; the shell holds 20\n"},
        {"20 and an empty line", true, repeat("T\r\np\r\n", 20) + "\r\n",
         "nxv.dat lists more than 20 entries; the shell holds 20\n"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        if (c.present)
            write_file("nxv.dat", c.bytes);
        // The Esc in the script is there for the case that the shell wrongly goes on: it would
        // then leave normally with status 0 and write bob.VOT, and the checks below would show it.
        const auto r = run(nick + "key esc\n");
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\n" + c.message) << c.name;
        // Still the 25 rows of the start, so the message stays on the console the user was looking
        // at. The list is read after the nickname, which is why the console begins with the prompt
        // and its answer.
        EXPECT_EQ(r.state->text_rows, 25) << c.name;
        EXPECT_FALSE(fs::exists("bob.VOT")) << c.name;
    }
}

TEST(ballot, a_list_that_is_no_plain_file_is_refused_and_a_huge_one_read_only_as_far_as_needed)
{
    // The preparation is a plain function pointer, filled by lambdas that capture nothing. It
    // works on relative names, so it may only be called once the case's scratch folder exists.
    struct example {
        const char* name;
        void (*prepare)();
        const char* message;
    };
    // Opening a FIFO that has no writer normally blocks, and /dev/zero never reports an end of
    // file. For these two, a reader that skips the check for a regular file hangs instead of
    // giving a wrong message.
    const std::vector<example> examples = {
        {"a FIFO", [] { ASSERT_EQ(::mkfifo("nxv.dat", 0644), 0); }, "cannot read nxv.dat: not a regular file\n"},
        {"an endless device", [] { fs::create_symlink("/dev/zero", "nxv.dat"); },
         "cannot read nxv.dat: not a regular file\n"},
        {"a folder", [] { fs::create_directory("nxv.dat"); }, "cannot read nxv.dat: Is a directory\n"},
        // 21 entries, then 64 GiB that only a reader of the whole file would touch.
        {"a huge list",
         [] {
             // The 21 pairs take 126 bytes, so the limit of 20 is passed at the very start.
             // Growing the file afterwards adds zeros behind them, which a reader that stops at
             // the limit does not reach.
             write_file("nxv.dat", repeat("T\r\np\r\n", 21));
             fs::resize_file("nxv.dat", std::uintmax_t{64} << 30);
         },
         "nxv.dat lists more than 20 entries; the shell holds 20\n"},
    };
    for (const auto& e : examples) {
        scratch_dir dir;
        e.prepare();
        const auto r = run(nick + "key esc\n");
        EXPECT_EQ(r.exit_code, 1) << e.name;
        EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\n" + std::string(e.message)) << e.name;
    }
}

// A list line is a two-column number, " : " and a title field of 21, which makes 26. The index
// counts from 0 and the number shown from 1. Titles are cut at 20 characters, not 21, so at least
// one blank stays at the end: 5 + 20 + 1 = 26.
TEST(ballot, list_lines_are_26_characters_and_long_titles_are_cut)
{
    EXPECT_EQ(ballot::list_line(0, "Stagger"), " 1 : Stagger" + std::string(14, ' '));
    EXPECT_EQ(ballot::list_line(9, "x"), "10 : x" + std::string(20, ' '));
    EXPECT_EQ(ballot::list_line(19, ""), "20 : " + std::string(21, ' '));
    EXPECT_EQ(ballot::list_line(2, std::string(20, 't')), " 3 : " + std::string(20, 't') + " ");
    EXPECT_EQ(ballot::list_line(2, std::string(255, 't')), " 3 : " + std::string(20, 't') + " ");
}

TEST(ballot, the_example_ballot_file)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // The first step right goes from "not voted" to 0, so eight steps give 7. The two Enter keys
    // after "word" leave an empty row between the comment lines, which the ballot drops.
    const auto r = run("type abc\nkey enter\nkey tab\ntype word\nkey enter\nkey enter\ntype z\n" +
                       repeat("key ctrl+right\n", 8) + "key esc\n");
    EXPECT_EQ(r.exit_code, 0);
    // The whole format in one example: a handle line, then for each entry its score or "-", its
    // comment rows and a line holding the single character 0x1B. Lines end in CR LF.
    EXPECT_EQ(read_file("abc.VOT"), "Handle: abc\r\n7\r\nword\r\nz\r\n\x1B\r\n");
    EXPECT_EQ(r.console, "what's yer nick buddy? \nabc\nThanx for voting!\n");
    EXPECT_EQ(r.state->text_rows, 25);
}

// The stem is shortened and cleaned for the file name only. The handle line inside keeps what was
// typed, and that is what later tells two voters with the same stem apart.
TEST(ballot, nicknames_name_the_file_safely_and_the_handle_keeps_them_whole)
{
    struct nick_case {
        std::string typed, file;
    };
    const std::vector<nick_case> cases = {
        {"longnickname", "longnick.VOT"},
        {"a/b", "a_b.VOT"},
        {"..\\up", "_._up.VOT"},
        {".dot", "_dot.VOT"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        const auto r = run("type " + c.typed + "\nkey enter\nkey esc\n");
        EXPECT_EQ(r.exit_code, 0) << c.typed;
        EXPECT_EQ(read_file(c.file), "Handle: " + c.typed + "\r\n-\r\n\x1B\r\n") << c.typed;
        // Counting the folder's files also catches a ballot written under a second name or a
        // temporary file that stayed, which reading the expected file alone would miss.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names.size(), 2u) << c.typed; // nxv.dat and the ballot, nothing else
    }
}

TEST(ballot, an_empty_nickname_is_asked_for_again)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    const auto r = run("key enter\n" + nick + "key esc\n");
    // The empty line in the middle is the echo of the Enter pressed on an empty nickname. The
    // prompt then appears a second time.
    EXPECT_EQ(r.console, "what's yer nick buddy? \n\nwhat's yer nick buddy? \nbob\nThanx for voting!\n");
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n");
}

TEST(ballot, esc_on_info_writes_not_voted_for_every_entry_and_replaces_the_old_ballot)
{
    scratch_dir dir;
    write_file("nxv.dat", two_entries);
    write_file("bob.VOT", "Handle: bob\r\n7\r\n\x1B\r\n-\r\n\x1B\r\n"); // bob changes his mind
    // Esc works from INFO without the VOTE page ever being opened, and the ballot still has one
    // section for each entry of the list. The old score of 7 is not merged in: the file is
    // replaced as a whole.
    const auto r = run(nick + "key esc\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n-\r\n\x1B\r\n");
    EXPECT_EQ(leftovers(), "");
}

TEST(ballot, abandon_writes_nothing_and_quit_writes_the_ballot)
{
    struct way_out {
        std::string name, script;
        bool written;
    };
    // Row 4 is y 32..39; a click sits in the middle of its cell.
    const std::vector<way_out> cases = {
        {"ABANDON from INFO", "mouse 412 36\npress\nwait 50\nrelease\n", false},
        {"ABANDON last column", "key tab\ntype hi\nmouse 479 36\npress\nwait 50\nrelease\n", false},
        {"QUIT from EDITORIAL", "key tab\ntype hi\nkey tab\nmouse 356 36\npress\nwait 50\nrelease\n", true},
        {"QUIT first column", "key tab\ntype hi\nmouse 352 39\npress\nwait 50\nrelease\n", true},
        // A quick click, pressed and released in one step, then Esc.
        {"ABANDON by a quick click", "mouse 412 36\npress\nrelease\nwait 100\nkey esc\n", false},
        {"QUIT by a quick click", "key tab\ntype hi\nmouse 356 36\npress\nrelease\n", true},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        // The old ballot carries bob's own handle, so a write would replace it. That makes the
        // file tell the two ways out apart: the old text stays after ABANDON and is gone after
        // QUIT. In the quick ABANDON case the Esc that follows would write the ballot if the click
        // had been missed.
        const std::string old = "Handle: bob\r\n3\r\n\x1B\r\n";
        write_file("bob.VOT", old);
        const auto r = run(nick + c.script);
        EXPECT_EQ(r.exit_code, 0) << c.name;
        // The farewell appears for both ways out and the status is 0 in both, so only the file
        // shows whether anything was written.
        EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\nThanx for voting!\n") << c.name;
        EXPECT_EQ(read_file("bob.VOT"), c.written ? "Handle: bob\r\n-\r\nhi\r\n\x1B\r\n" : old) << c.name;
    }
}

TEST(ballot, a_ballot_that_cannot_be_written_goes_under_a_fallback_name)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    fs::create_directory("bob.VOT"); // the name is taken by a directory
    // This holds no handle line of bob's, so the search for a name passes over it as it passes
    // over the directory, and 2 is the first number free.
    write_file("bob_1.VOT", "someone else's");
    const auto r = run(nick + "key tab\ntype keep me\nkey esc\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\n"
                         "ballot written to bob_2.VOT instead\n"
                         "Thanx for voting!\n");
    EXPECT_EQ(read_file("bob_2.VOT"), "Handle: bob\r\n-\r\nkeep me\r\n\x1B\r\n");
    EXPECT_EQ(read_file("bob_1.VOT"), "someone else's");
    EXPECT_EQ(leftovers(), "");
}

TEST(ballot, the_ballot_is_never_written_through_a_file_or_link_already_there)
{
    const std::string ballot = "Handle: bob\r\n-\r\nkeep me\r\n\x1B\r\n";
    struct example {
        const char* name;
        void (*prepare)();
        const char* written_to;
    };
    // The first case puts its link at a fixed temporary name, which the writer does not use, so
    // bob.VOT is still free. In the others the link occupies a ballot name; it counts as taken
    // even when it points nowhere, and the next number is used.
    const std::vector<example> examples = {
        {"a link at the old temporary name", [] { fs::create_symlink("precious.txt", "bob.VOT.tmp"); }, "bob.VOT"},
        {"a link at the ballot's own name", [] { fs::create_symlink("precious.txt", "bob.VOT"); }, "bob_1.VOT"},
        {"a link at the fallback name",
         [] {
             fs::create_directory("bob.VOT");
             fs::create_symlink("precious.txt", "bob_1.VOT");
         },
         "bob_2.VOT"},
        {"a dangling link at the fallback name",
         [] {
             fs::create_directory("bob.VOT");
             fs::create_symlink("nowhere.txt", "bob_1.VOT");
         },
         "bob_2.VOT"},
    };
    for (const auto& e : examples) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        write_file("precious.txt", "precious");
        e.prepare();
        const auto r = run(nick + "key tab\ntype keep me\nkey esc\n");
        EXPECT_EQ(r.exit_code, 0) << e.name;
        EXPECT_EQ(read_file("precious.txt"), "precious") << e.name;
        // Opening a dangling link to create a file would make its target, so the target's absence
        // shows that the link was not followed.
        EXPECT_FALSE(fs::exists("nowhere.txt")) << e.name;
        EXPECT_FALSE(fs::is_symlink(e.written_to)) << e.name;
        EXPECT_EQ(read_file(e.written_to), ballot) << e.name;
        // Exactly 0644. The ballot reaches its name by way of a temporary file, and this fails if
        // permissions that let only the owner read were carried over to the finished file.
        EXPECT_EQ(fs::status(e.written_to).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << e.name;
        EXPECT_EQ(leftovers(), "") << e.name;
    }
}

TEST(ballot, a_second_voter_never_replaces_the_first)
{
    // One after the other in one folder: each nickname's own ballot is
    // replaced when its voter comes back, another's stays.
    struct visit {
        std::string nickname, comment, farewell;
    };
    // All of these names cut to "christop". The first voter holds the plain name, the second gets
    // _1 and finds it again on each return. "christopHE" differs from "christophe" only in case,
    // so it also goes to _1, while "christoph" is a third voter and moves on to _2.
    const std::vector<visit> visits = {
        {"christopher", "one", ""},
        {"christophe", "two", "ballot written to christop_1.VOT instead\n"},
        {"christopher", "three", ""},
        {"christophe", "four", "ballot written to christop_1.VOT instead\n"},
        {"christopHE", "five", "ballot written to christop_1.VOT instead\n"}, // the same voter to the tally
        {"christoph", "six", "ballot written to christop_2.VOT instead\n"},
    };
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    for (const visit& v : visits) {
        const auto r = run("type " + v.nickname + "\nkey enter\nkey tab\ntype " + v.comment + "\nkey esc\n");
        EXPECT_EQ(r.exit_code, 0) << v.nickname;
        EXPECT_EQ(r.console, "what's yer nick buddy? \n" + v.nickname + "\n" + v.farewell + "Thanx for voting!\n");
    }
    // The first voter's file holds "three" and not "one", and the handle in _1 is spelled as in
    // the last visit, since a replaced ballot is written anew from its first line.
    EXPECT_EQ(read_file("christop.VOT"), "Handle: christopher\r\n-\r\nthree\r\n\x1B\r\n");
    EXPECT_EQ(read_file("christop_1.VOT"), "Handle: christopHE\r\n-\r\nfive\r\n\x1B\r\n");
    EXPECT_EQ(read_file("christop_2.VOT"), "Handle: christoph\r\n-\r\nsix\r\n\x1B\r\n");
    EXPECT_EQ(leftovers(), "");

    // What is already under the name and is not this voter's ballot stays.
    struct already {
        std::string name, bytes;
        bool replaced;
    };
    // Only a complete handle line that names the same voter allows the replacement. "Handle: ada"
    // without its line end could be the beginning of a longer name, so it is kept. "ADA " matches
    // because case and outer blanks do not count.
    const std::vector<already> cases = {
        {"not a ballot", "precious notes", false},
        {"an empty file", "", false},
        {"a handle line without its line end", "Handle: ada", false},
        {"another handle", "Handle: adam\r\n-\r\n\x1B\r\n", false},
        {"the same handle", "Handle: ada\r\n5\r\n\x1B\r\n", true},
        {"the same handle in capitals", "Handle: ADA \r\n5\r\n\x1B\r\n", true},
    };
    for (const already& c : cases) {
        // Made while the outer folder's object is still alive. It is destroyed at the end of each
        // pass, before the outer one, so the two are undone in reverse order.
        scratch_dir other;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        write_file("ada.VOT", c.bytes);
        run("type ada\nkey enter\nkey esc\n");
        const std::string mine = "Handle: ada\r\n-\r\n\x1B\r\n";
        EXPECT_EQ(read_file("ada.VOT"), c.replaced ? mine : c.bytes) << c.name;
        // The two names exclude each other: either the old file was replaced and no fallback was
        // needed, or it stayed and the ballot went to _1.
        EXPECT_EQ(fs::exists("ada_1.VOT"), !c.replaced) << c.name;
        if (!c.replaced) {
            EXPECT_EQ(read_file("ada_1.VOT"), mine) << c.name;
        }
    }
}

TEST(ballot, a_handle_names_one_voter_whatever_the_case_and_the_blanks_around_it)
{
    // Capitals above 0x7F have no fixed distance to their small letters: 0x8E goes with 0x84, ten
    // lower, but 0x99 with 0x94, five lower. The plain ASCII rule of adding 32 does not work here,
    // so the pairs are tried one by one.
    const std::vector<std::pair<std::string, std::string>> same = {
        {"Ada", "ada"},
        {"  ada\t", "ada"},
        {"\x8E"
         "da",
         "\x84"
         "da"},                                   // A diaeresis
        {"\x99\x9A\x90\x80", "\x94\x81\x82\x87"}, // O and U diaeresis, E acute, C cedilla
        {"\x8F\x92\xA5", "\x86\x91\xA4"},         // A ring, AE, N tilde
    };
    for (const auto& [a, b] : same)
        EXPECT_EQ(ballot::handle_key(a), ballot::handle_key(b)) << a;
    // Only blanks around the name are ignored, so "ad a" stays another voter. Accents count as
    // well: folding changes the case of a letter, not the letter.
    const std::vector<std::pair<std::string, std::string>> different = {
        {"ada", "ad a"},
        {"\x84"
         "da",
         "ada"},
        {"\xE1", "\xE0"}, // beta and alpha have no case here
    };
    for (const auto& [a, b] : different)
        EXPECT_NE(ballot::handle_key(a), ballot::handle_key(b)) << a;
}

TEST(ballot, two_shells_whose_nicknames_share_a_stem_both_keep_their_ballots)
{
    // Both leave at once, again and again: each ballot lands whole under a
    // name of its own, and neither leaves a temporary file behind.
    scratch_dir dir;
    // "bobby123" is exactly eight characters and "bobby1234" is cut to the same stem, so both
    // shells want bobby123.VOT at nearly the same moment.
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    write_file("a.txt", "type bobby123\nkey enter\nkey tab\ntype first\nkey esc\n");
    write_file("b.txt", "type bobby1234\nkey enter\nkey tab\ntype second\nkey esc\n");
    const std::string first = "Handle: bobby123\r\n-\r\nfirst\r\n\x1B\r\n";
    const std::string second = "Handle: bobby1234\r\n-\r\nsecond\r\n\x1B\r\n";
    const std::string shell = std::string("'") + STARFIELD_BIN_DIR + "/ballot' --headless --script ";
    for (int round = 0; round < 20; ++round) {
        // Both names are freed each round. If they stayed, each shell would find its own ballot
        // from the round before and replace it, and there would be no contest for the free name.
        fs::remove("bobby123.VOT");
        fs::remove("bobby123_1.VOT");
        // The braces put both shells after the cd, so they start in the scratch folder, and wait
        // holds the command back until both have ended. A plain wait returns 0 whatever its
        // children returned, so it is the ballots read below that show how the shells did.
        const auto r = test_support::run_binary("cd '" + dir.path().string() + "' && { " + shell + "a.txt & " + shell +
                                                "b.txt & wait; } > /dev/null");
        ASSERT_EQ(r.status, 0) << round;
        const std::string one = read_file("bobby123.VOT");
        const std::string other = read_file("bobby123_1.VOT");
        // Which shell gets the plain name depends on timing, so both orders are right. What must
        // hold is that each text is whole and that each appears once.
        EXPECT_TRUE((one == first && other == second) || (one == second && other == first))
            << round << ": " << one << " / " << other;
        EXPECT_FALSE(fs::exists("bobby123_2.VOT")) << round;
        EXPECT_EQ(leftovers(), "") << round;
    }
}

TEST(ballot, closed_standard_streams_and_a_closed_pipe_lose_no_ballot)
{
    // An entry runs in each, so the machine's hand-over is tried too.
    struct way {
        std::string name, command;
    };
    const std::string shell = "'" + test_support::program("ballot") + "' --headless --script s.txt";
    // The shell's status goes into a file because the pipe and the closed streams leave no other
    // reliable way to see it. With standard error closed there is no err.txt, so ": > err.txt"
    // makes an empty one for the check below. In the pipe case head leaves after five bytes, while
    // the shell still has text to print.
    const std::vector<way> ways = {
        {"standard output closed", shell + " >&- 2>err.txt; echo $? > status.txt"},
        {"standard input closed", shell + " <&- >/dev/null 2>err.txt; echo $? > status.txt"},
        {"all three closed", "{ " + shell + " <&- >&- 2>&-; echo $? > status.txt; } 2>/dev/null; : > err.txt"},
        {"a pipe whose reader has gone", "{ " + shell + " 2>err.txt; echo $? > status.txt; } | head -c 5 >/dev/null"},
    };
    for (const way& w : ways) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\n" + test_support::program("stagger") + "\r\n");
        // The keys are meant in turn for the entry, the prompt and the shell: the first Esc for
        // the running entry, the space for the key prompt after it, the last Esc to leave and
        // write the ballot. The waits give the entry's process time to start and to end.
        write_file("s.txt", nick + "key tab\ntype hi\nkey alt+r\nwait 2000\nkey esc\nwait 500\nkey space\n"
                                   "wait 100\nkey esc\n");
        test_support::run_binary("cd '" + dir.path().string() + "' && " + w.command);
        EXPECT_EQ(read_file("status.txt"), "0\n") << w.name << ": " << read_file("err.txt");
        EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\nhi\r\n\x1B\r\n") << w.name;
        EXPECT_EQ(read_file("err.txt"), "") << w.name; // the entry took the machine it was handed
    }
}

TEST(ballot, a_picture_asked_for_never_replaces_the_list_the_script_or_a_ballot)
{
    const std::string list = "Stagger\r\nstagger\r\n";
    const std::string script = nick + "key tab\ntype hi\nkey esc\n";
    const std::string ballot = "Handle: bob\r\n-\r\nhi\r\n\x1B\r\n";
    const std::string shell = "'" + test_support::program("ballot") + "' --headless --script s.txt ";
    const std::string tally = "'" + test_support::program("tally") + "' --show --headless --script t.txt ";
    struct request {
        std::string name, command, kept;
    };
    // The refusal has to look at the file itself and not at the spelling of its name: link.gif has
    // a harmless name but leads to s.txt. For bob.VOT the file does not exist at the start, so it
    // must be checked after the ballot was written.
    const std::vector<request> requests = {
        {"a screenshot over the entry list", shell + "--screenshot nxv.dat", "nxv.dat"},
        {"a screenshot over the script", shell + "--screenshot s.txt", "s.txt"},
        {"a screenshot over the ballot just written", shell + "--screenshot bob.VOT", "bob.VOT"},
        {"a recording over the entry list", shell + "--record nxv.dat", "nxv.dat"},
        {"a recording over the script, through a link", shell + "--record link.gif", "s.txt"},
        {"the prizegiving's screenshot over a ballot", tally + "--screenshot votes/old.VOT votes", "votes/old.VOT"},
        {"the prizegiving's recording over its list", tally + "--record nxv.dat votes", "nxv.dat"},
    };
    for (const request& r : requests) {
        scratch_dir dir;
        write_file("nxv.dat", list);
        write_file("s.txt", script);
        write_file("t.txt", "key space\nkey esc\n");
        fs::create_symlink("s.txt", "link.gif");
        fs::create_directory("votes");
        write_file("votes/old.VOT", ballot);
        const std::string before = read_file(r.kept);
        const auto run = test_support::run_binary("cd '" + dir.path().string() + "' && " + r.command + " 2>&1");
        // For bob.VOT nothing was there before the run, so the text read earlier is empty and the
        // expected content is the ballot this run writes. The other protected files must be
        // unchanged.
        EXPECT_EQ(read_file(r.kept), before.empty() ? ballot : before) << r.name;
        EXPECT_NE(run.out.find("will not write"), std::string::npos) << r.name << ": " << run.out;
        EXPECT_EQ(read_file("nxv.dat"), list) << r.name;
        EXPECT_EQ(read_file("s.txt"), script) << r.name;
        EXPECT_EQ(leftovers(), "") << r.name;
    }
    // A device takes the picture in place and stays what it is.
    scratch_dir dir;
    write_file("nxv.dat", list);
    write_file("s.txt", script);
    // Replacing a file by renaming a new one over it would turn a device into a regular file.
    // Writing in place avoids that, and the check on /dev/null below would notice it.
    const auto run = test_support::run_binary("cd '" + dir.path().string() + "' && " + shell +
                                              "--screenshot /dev/null --record /dev/null 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(read_file("bob.VOT"), ballot);
}

TEST(ballot, a_shell_killed_at_any_moment_leaves_the_old_ballot_or_the_new_one_whole)
{
    // SIGKILL at random moments of runs, the ballot's write among them: the
    // file is then the voter's old ballot or the new one, byte for byte,
    // never empty or half written, and never under another name.
    scratch_dir dir;
    std::string list;
    for (int e = 0; e < 20; ++e)
        list += "Entry\r\nentry\r\n";
    // Twenty entries, the most the shell holds, give the longest ballot that one comment row
    // allows. The 79 characters typed stay in a single row of 80 and do not wrap.
    write_file("nxv.dat", list);
    write_file("s.txt", nick + "key tab\ntype " + std::string(79, 'n') + "\nkey esc\n");
    const std::string old_ballot = "Handle: bob\r\n" + repeat("-\r\n\x1B\r\n", 20);
    const std::string new_ballot =
        "Handle: bob\r\n-\r\n" + std::string(79, 'n') + "\r\n\x1B\r\n" + repeat("-\r\n\x1B\r\n", 19);
    const std::string shell = test_support::program("ballot");
    const auto start = [&] {
        // The child replaces itself with the built shell, its output sent to /dev/null. If exec
        // fails it must leave through _exit, or a second copy of the test program would go on with
        // the tests. The status 127 then fails the assertion on the first run.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execl(shell.c_str(), shell.c_str(), "--headless", "--script", "s.txt", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    // How long a whole run takes here, to spread the kills over it.
    const auto began = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(start(), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // A fixed seed gives the same series of fractions in every test run. The moments still vary,
    // because they are scaled by the measured time.
    std::srand(1996);
    int killed = 0;
    for (int trial = 0; trial < 100; ++trial) {
        // Even trials start with an old ballot and odd ones without. Only in the odd ones may the
        // file be missing after the kill.
        const bool had_old = trial % 2 == 0;
        fs::remove("bob.VOT");
        if (had_old)
            write_file("bob.VOT", old_ballot);
        const pid_t pid = start();
        // The factor runs from 0 to 999 / 900, about 1.11. A draw of 450 kills halfway through,
        // and draws of 900 or more wait for at least the measured time, so kills around and after
        // the ballot's write are among them.
        std::this_thread::sleep_for(run_us * (std::rand() % 1000) / 900);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // A shell that finished before the signal counts as exited, not as killed. The child is
        // not reaped until waitpid, so its pid cannot have gone to another process when the signal
        // is sent.
        killed += WIFSIGNALED(status) ? 1 : 0;
        if (fs::exists("bob.VOT")) {
            const std::string left = read_file("bob.VOT");
            // An old ballot is accepted only if this trial put one there. Comparing whole strings
            // refuses a short or mixed file as well as a wrong one.
            EXPECT_TRUE(left == new_ballot || (had_old && left == old_ballot)) << trial << ": " << left.size();
        } else {
            EXPECT_FALSE(had_old) << trial << ": the old ballot went";
        }
        EXPECT_FALSE(fs::exists("bob_1.VOT")) << trial;
    }
    // If nearly all shells had finished before their signal, the loop would have proved nothing.
    // More than ten of the hundred must really have been killed.
    EXPECT_GT(killed, 10);
    // What the killed shells left goes with the next shell, once old enough.
    for (const auto& entry : fs::directory_iterator("."))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    ::waitpid(start(), &status, 0);
    // The files were set back by two minutes, past the age of one minute at which leftovers are
    // cleared. One undisturbed run then both removes them and writes the complete ballot.
    EXPECT_EQ(read_file("bob.VOT"), new_ballot);
    EXPECT_EQ(leftovers(), "");
}

TEST(ballot, a_kept_ballot_goes_on_where_it_was_left)
{
    // Kept when a voter left mid-vote; the row typed on comment row 2 came
    // up to row 1, as the ballot keeps no empty rows.
    const std::string kept = "Handle: bob\r\n7\r\nfirst\r\nthird\r\n\x1B\r\n-\r\n\x1B\r\n";
    struct going_on {
        std::string name, kept, script, ballot;
    };
    // In the second case the score goes from 7 to 8, and two steps down from the first row reach
    // the third, where "3" is typed below the two rows brought back. The last file has one section
    // for a list of two entries, so none of it is used and the voting starts empty.
    const std::vector<going_on> cases = {
        {"as it was", kept, "key esc\n", kept},
        {"and changed", kept, "key tab\nkey ctrl+right\nkey down\nkey down\ntype 3\nkey esc\n",
         "Handle: bob\r\n8\r\nfirst\r\nthird\r\n3\r\n\x1B\r\n-\r\n\x1B\r\n"},
        {"kept for another list", "Handle: bob\r\n7\r\n\x1B\r\n", "key esc\n",
         "Handle: bob\r\n-\r\n\x1B\r\n-\r\n\x1B\r\n"},
    };
    for (const going_on& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", two_entries);
        write_file("kept.VOT", c.kept);
        platform::headless_setup setup;
        // The scripts contain no nickname, yet the console shows "bob": the handle line of the
        // kept file answers the prompt.
        setup.args = {"--resume", "kept.VOT"};
        testing::internal::CaptureStderr();
        const auto r = platform::run_headless(ballot::ballot_main, c.script, setup);
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\nThanx for voting!\n") << c.name;
        EXPECT_EQ(read_file("bob.VOT"), c.ballot) << c.name;
        // Something is expected on standard error exactly when the kept file does not fit the
        // list. A silent refusal fails here, and so does a complaint about a file that was taken
        // over.
        EXPECT_EQ(error.empty(), c.kept == kept) << c.name << ": " << error;
    }
}

TEST(ballot, a_temporary_file_left_by_a_killed_shell_goes_once_it_is_a_minute_old)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // Writes the file first and sets its time afterwards, since writing would bring the time back
    // to now.
    const auto aged = [](const std::string& name, int seconds) {
        write_file(name, "Handle: ann\r\n-\r\n");
        fs::last_write_time(name, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    // These belong to other nicknames than bob's, so the clearing goes by the form of the name and
    // the age, not by who is voting. The form is a .VOT name, ".tmp." and six characters; 61
    // seconds is just past the limit and 5 is well short of it.
    aged("ann.VOT.tmp.a1b2c3", 120);
    aged("zed.VOT.tmp.XXXXXX", 61);
    aged("new.VOT.tmp.q9w8e7", 5);     // perhaps another shell's, still writing
    aged("notes.txt.tmp.a1b2c3", 120); // not a ballot's
    aged("ann.VOT.tmp.toolong1", 120); // not the writer's pattern
    fs::create_directory("dir.VOT.tmp.d1r2d3");
    run(nick + "key esc\n");
    // The four that stay, in sorted order. The one with eight characters at the end and the one
    // for notes.txt are old enough but have the wrong form of name.
    EXPECT_EQ(leftovers(), "ann.VOT.tmp.toolong1 dir.VOT.tmp.d1r2d3 new.VOT.tmp.q9w8e7 notes.txt.tmp.a1b2c3 ");
}

TEST(ballot, a_ballot_that_cannot_be_written_anywhere_keeps_the_voter_in_the_shell)
{
    scratch_dir dir;
    take_every_name();
    // Esc fails; a key goes back to the VOTE page with the comment kept;
    // ABANDON then leaves, writing nothing.
    const auto r = run(nick + "key tab\ntype keep me\nkey esc\nwait 100\nkey space\nwait 100\ndump back.bin\n"
                              "mouse 412 36\npress\nwait 50\nrelease\n");
    EXPECT_EQ(r.exit_code, 0);
    // The farewell comes only after ABANDON. The failed Esc prints the reason and the two ways to
    // go on, and then the shell waits for a key instead of ending.
    EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\n"
                         "the ballot could not be written: every name from bob.VOT to bob_99.VOT is taken\n"
                         "press a key to go back: free some space and press Esc again, or leave with ABANDON\n"
                         "Thanx for voting!\n");
    const std::string back = read_file("back.bin");
    // 80 x 50 cells of two bytes: the shell is back in its own screen mode after the message was
    // shown in text.
    ASSERT_EQ(back.size(), 8000u);
    std::string comment;
    for (int c = 0; c < 7; ++c)
        comment += back[static_cast<std::size_t>((23 * 80 + c) * 2)];
    EXPECT_EQ(comment, "keep me");
    EXPECT_EQ(back[(4 * 80 + 26) * 2 + 1], '\x19'); // VOTE is the page shown
    for (int n = 1; n <= 99; ++n)
        EXPECT_EQ(read_file("bob_" + std::to_string(n) + ".VOT"), "taken");
    EXPECT_EQ(leftovers(), "");
}

TEST(ballot, an_unwritable_ballot_with_no_one_left_to_ask_goes_to_standard_error)
{
    scratch_dir dir;
    take_every_name();
    testing::internal::CaptureStderr();
    // The ballot cannot be written, and with the window closed no key can come to answer a prompt.
    // Waiting would never end, so the shell gives the ballot's bytes to standard error and ends
    // with status 1.
    const auto r = run(nick + "key tab\ntype keep me\nwait 100\nclose\n");
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(error, "ballot: the ballot was not written; its bytes follow\n"
                     "Handle: bob\r\n-\r\nkeep me\r\n\x1B\r\n");
    EXPECT_EQ(r.console.find("Thanx for voting!"), std::string::npos);
}

TEST(ballot, the_vote_page_bytes)
{
    scratch_dir dir;
    write_file("nxv.dat", two_entries);
    const auto r = run(nick + "key tab\ndump vote.bin\nkey esc\n");
    const std::string d = read_file("vote.bin");
    ASSERT_EQ(d.size(), 8000u);

    // Row 4, the menu bar with VOTE highlighted.
    std::string menu_row;
    // Appends one cell, so the row is built from left to right and its columns follow from the
    // order of the calls. A call added or left out moves everything to its right.
    const auto cell = [&](std::uint8_t c, std::uint8_t a) {
        menu_row += static_cast<char>(c);
        menu_row += static_cast<char>(a);
    };
    cell(0xB3, 0x7F);
    for (int c = 1; c <= 17; ++c)
        cell(' ', 0x7F);
    // A menu word has a blank on each side in its own colour. INFO therefore takes columns 18 to
    // 23 with its first letter at 19, VOTE 25 to 30 and EDITORIAL 32 to 42, and the same columns
    // react to a click.
    const auto word = [&](const std::string& w, std::uint8_t a) {
        cell(' ', a);
        for (char c : w)
            cell(static_cast<std::uint8_t>(c), a);
        cell(' ', a);
    };
    word("INFO", 0x4C);
    cell(' ', 0x78);
    word("VOTE", 0x19);
    cell(' ', 0x78);
    word("EDITORIAL", 0x4C);
    cell(' ', 0x7C);
    word("QUIT", 0x4C);
    cell(' ', 0x78);
    word("ABANDON", 0x4C);
    for (int c = 60; c <= 78; ++c)
        cell(' ', 0x78);
    cell(0xB3, 0x78);
    EXPECT_EQ(d.substr(4 * 160, 160), menu_row);

    // The whole page, cell by cell, from its description; the title's
    // wording is ours to choose, so it is taken from the dump.
    std::string page(8000, '\0');
    // Writes into a fixed position, unlike the helper for the menu row, so later calls may paint
    // over earlier ones. The page below relies on that: backgrounds first, then boxes and text.
    const auto put = [&](int row, int column, std::uint8_t c, std::uint8_t a) {
        page[static_cast<std::size_t>((row * 80 + column) * 2)] = static_cast<char>(c);
        page[static_cast<std::size_t>((row * 80 + column) * 2 + 1)] = static_cast<char>(a);
    };
    const auto fill = [&](int row, int first, int last, std::uint8_t c, std::uint8_t a) {
        for (int column = first; column <= last; ++column)
            put(row, column, c, a);
    };
    const auto text = [&](int row, int column, const std::string& t, std::uint8_t a) {
        for (char c : t)
            put(row, column++, static_cast<std::uint8_t>(c), a);
    };
    // The upper edge of a box is bright (0x7F) and the lower edge dark (0x78), with the left side
    // bright and the right side dark in between, which makes it look raised.
    const auto top = [&](int row) {
        put(row, 0, 0xDA, 0x7F);
        fill(row, 1, 78, 0xC4, 0x7F);
        put(row, 79, 0xBF, 0x7F);
    };
    const auto bottom = [&](int row) {
        put(row, 0, 0xC0, 0x78);
        fill(row, 1, 78, 0xC4, 0x78);
        put(row, 79, 0xD9, 0x78);
    };
    put(0, 0, 0xDA, 0x7F);
    fill(0, 1, 75, 0xC4, 0x7F);
    put(0, 76, 0xBF, 0x7F);
    put(0, 77, 0xDA, 0x7F);
    put(0, 78, 0xC4, 0x7F);
    put(0, 79, 0xBF, 0x7F);
    put(1, 0, 0xB3, 0x7F);
    fill(1, 1, 75, ' ', 0x7F);
    // Copied from the dump, so the comparison of whole rows says nothing about these 28 cells
    // beyond their colour. The check on "Starfields" further down covers the end of the wording.
    text(1, 2, row_text(d, 1, 2, 28), 0x7F);
    put(1, 76, 0xB3, 0x78);
    put(1, 77, 0xB3, 0x7F);
    put(1, 78, 'X', 0x7F);
    put(1, 79, 0xB3, 0x78);
    put(2, 0, 0xC0, 0x78);
    fill(2, 1, 75, 0xC4, 0x78);
    put(2, 76, 0xD9, 0x78);
    put(2, 77, 0xC0, 0x78);
    put(2, 78, 0xC4, 0x78);
    put(2, 79, 0xD9, 0x78);
    top(3);
    page.replace(4 * 160, 160, menu_row);
    bottom(5);
    for (int row = 6; row <= 15; ++row)
        fill(row, 0, 79, ' ', 0x78);
    // The list window is rows 6 to 14 with the current entry in the middle, on row 10. Rows
    // without an entry are blanked in columns 30 to 50 only, while a list line is 26 wide and
    // reaches column 55, so 51 to 55 keep the dark background on blank rows.
    for (int row = 6; row <= 14; ++row)
        if (row != 10 && row != 11)
            fill(row, 30, 50, ' ', 0x7F);
    text(10, 30, " 1 : Stagger" + std::string(14, ' '), 0x1F);
    text(11, 30, " 2 : Nothing here" + std::string(9, ' '), 0x7F);
    top(16);
    for (int row = 17; row <= 21; ++row) {
        put(row, 0, 0xB3, 0x7F);
        fill(row, 1, 78, ' ', 0x78);
        put(row, 79, 0xB3, 0x78);
    }
    text(18, 2, "RATING : [not voted!]", 0x7F);
    text(18, 24, "(-)", 0x7F);
    text(20, 2, "COMMENT:", 0x7F);
    bottom(22);
    // The comment area is 25 rows of 80, rows 23 to 47. The cells hold NUL and not a blank,
    // because a cell nobody typed in is told apart from a typed space.
    for (int row = 23; row <= 47; ++row)
        fill(row, 0, 79, 0, 0x7F);
    top(48);
    bottom(49);
    // Compared row by row, so that a failure names the row instead of printing 8000 bytes.
    for (int row = 0; row < 50; ++row)
        EXPECT_EQ(d.substr(static_cast<std::size_t>(row) * 160, 160),
                  page.substr(static_cast<std::size_t>(row) * 160, 160))
            << "row " << row;

    // Title box.
    EXPECT_EQ(ch(d, 0, 0), 0xDA);
    EXPECT_EQ(ch(d, 0, 76), 0xBF);
    EXPECT_EQ(ch(d, 0, 77), 0xDA);
    EXPECT_EQ(row_text(d, 1, 2, 28).substr(18), "Starfields");
    EXPECT_EQ(at(d, 1, 76), 0x78);
    EXPECT_EQ(ch(d, 1, 78), 'X');
    EXPECT_EQ(ch(d, 2, 76), 0xD9);
    EXPECT_EQ(at(d, 2, 0), 0x78);

    // Entry list: rows 6..9 blank, the current entry on blue, the next below.
    for (int row = 6; row <= 9; ++row)
        for (int c = 30; c <= 50; ++c) {
            EXPECT_EQ(ch(d, row, c), ' ');
            EXPECT_EQ(at(d, row, c), 0x7F);
        }
    EXPECT_EQ(row_text(d, 10, 30, 26), " 1 : Stagger" + std::string(14, ' '));
    EXPECT_EQ(row_text(d, 11, 30, 26), " 2 : Nothing here" + std::string(9, ' '));
    for (int c = 30; c <= 55; ++c) {
        EXPECT_EQ(at(d, 10, c), 0x1F);
        EXPECT_EQ(at(d, 11, c), 0x7F);
    }
    EXPECT_EQ(at(d, 10, 29), 0x78);
    EXPECT_EQ(at(d, 10, 56), 0x78);
    EXPECT_EQ(at(d, 12, 51), 0x78); // a blanked row leaves 51..55 alone

    // Rating box.
    EXPECT_EQ(ch(d, 16, 0), 0xDA);
    EXPECT_EQ(at(d, 16, 79), 0x7F);
    EXPECT_EQ(ch(d, 17, 0), 0xB3);
    EXPECT_EQ(at(d, 17, 79), 0x78);
    EXPECT_EQ(row_text(d, 18, 2, 25), "RATING : [not voted!] (-)");
    EXPECT_EQ(row_text(d, 20, 2, 8), "COMMENT:");
    EXPECT_EQ(ch(d, 22, 79), 0xD9);
    // Comment area: NUL cells in 0x7F; the closed box below.
    for (int row = 23; row <= 47; ++row)
        for (int c = 0; c < 80; ++c) {
            // Asserted so that a wrong comment area stops at its first cell and does not report up
            // to 2000 of them.
            ASSERT_EQ(ch(d, row, c), 0);
            ASSERT_EQ(at(d, row, c), 0x7F);
        }
    EXPECT_EQ(ch(d, 48, 0), 0xDA);
    EXPECT_EQ(ch(d, 49, 0), 0xC0);
    EXPECT_EQ(at(d, 49, 40), 0x78);
}

TEST(ballot, info_and_editorial_pages)
{
    scratch_dir dir;
    write_file("nxv.dat", two_entries);
    // The three dumps' order follows the pages: the shell opens on INFO, one Tab goes to VOTE and
    // the second to EDITORIAL.
    run(nick + "dump info.bin\nkey tab\nkey tab\ndump editorial.bin\nkey esc\n");
    const std::string info = read_file("info.bin");
    const std::string editorial = read_file("editorial.bin");
    ASSERT_EQ(info.size(), 8000u);
    ASSERT_EQ(editorial.size(), 8000u);
    EXPECT_EQ(row_text(info, 4, 19, 4), "INFO");
    EXPECT_EQ(at(info, 4, 19), 0x19);
    EXPECT_EQ(at(info, 4, 26), 0x4C);
    EXPECT_EQ(row_text(info, 18, 20, 49), "when you can't run an entry or when it's you own)");
    EXPECT_EQ(at(info, 18, 20), 0x7F);
    EXPECT_EQ(at(info, 18, 19), 0x78);
    EXPECT_EQ(row_text(info, 26, 4, 8), "Signed, ");
    EXPECT_EQ(ch(info, 48, 0), 0xB3);
    EXPECT_EQ(at(info, 48, 79), 0x78);
    EXPECT_EQ(ch(info, 49, 79), 0xD9);
    EXPECT_EQ(at(editorial, 4, 33), 0x19);
    EXPECT_EQ(at(editorial, 4, 19), 0x4C);
    // The letter's rows, its indents and the one red word.
    for (int row = 5; row <= 48; ++row) {
        // The rows of the letter that hold text; the rest must be blank between the frame's sides.
        // Columns 0 and 79 are left out of the search because the frame is drawn there.
        const bool text_row = (row >= 7 && row <= 14) || (row >= 16 && row <= 20) || (row >= 22 && row <= 26) ||
                              (row >= 28 && row <= 33) || row == 35 || row == 36 || row == 38 || row == 39 ||
                              row == 41 || row == 43;
        bool any = false;
        for (int c = 1; c <= 78; ++c)
            any = any || ch(editorial, row, c) != ' ';
        EXPECT_EQ(any, text_row) << row;
    }
    EXPECT_EQ(ch(editorial, 43, 2), ' ');
    EXPECT_NE(ch(editorial, 43, 4), ' ');
    EXPECT_EQ(row_text(editorial, 35, 12, 8), "required");
    EXPECT_EQ(at(editorial, 35, 12), 0x74);
    EXPECT_EQ(at(editorial, 35, 19), 0x74);
    EXPECT_EQ(at(editorial, 35, 20), 0x7F);
}

TEST(ballot, the_rating_walk)
{
    struct walk_case {
        std::string keys;
        std::string bar, value;
        std::string written;
    };
    const std::string dots = std::string(10, '\xFE');
    // The bar is ten cells wide: a row of 0xFE with the cell of the chosen score replaced by 0xDB.
    // Score 0 marks the first cell and 9 the last.
    const auto block_at = [&](int i) {
        std::string b = dots;
        b[static_cast<std::size_t>(i)] = '\xDB';
        return b;
    };
    const auto right = [](int n) { return repeat("key ctrl+right\n", n); };
    const auto left = [](int n) { return repeat("key ctrl+left\n", n); };
    // The walk has twelve places: not voted, 0 to 9, and not voted again at the far end, where it
    // stops. Thirteen steps right rest on the same place as eleven, so one step left is 9 at once.
    // Five right and two left go to 4 and back to 2.
    const std::vector<walk_case> cases = {
        {"", "not voted!", "(-)", "-"},
        {left(1), "not voted!", "(-)", "-"},
        {right(1), block_at(0), "(0)", "0"},
        {right(10), block_at(9), "(9)", "9"},
        {right(11), "not voted!", "(-)", "-"},
        {right(13), "not voted!", "(-)", "-"},
        {right(13) + left(1), block_at(9), "(9)", "9"},
        {right(5) + left(5), "not voted!", "(-)", "-"},
        {right(5) + left(2), block_at(2), "(2)", "2"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        run(nick + "key tab\n" + c.keys + "dump vote.bin\nkey esc\n");
        const std::string d = read_file("vote.bin");
        ASSERT_EQ(d.size(), 8000u);
        EXPECT_EQ(row_text(d, 18, 12, 10), c.bar) << c.keys;
        EXPECT_EQ(row_text(d, 18, 24, 3), c.value) << c.keys;
        EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n" + c.written + "\r\n\x1B\r\n") << c.keys;
    }
}

TEST(ballot, rating_and_typing_do_nothing_off_the_vote_page)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // The first group of keys falls on INFO and the second, after two Tabs, on EDITORIAL. The
    // rating, the letters and Alt+R must be ignored on these pages and not saved up for VOTE.
    const auto r =
        run(nick + "key ctrl+right\ntype abc\nkey alt+r\nkey tab\nkey tab\nkey ctrl+right\ntype x\nkey esc\n");
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n");
    // The key prompt appears after an entry was started, so its absence shows that Alt+R on INFO
    // ran nothing.
    EXPECT_EQ(r.console.find("press sum key"), std::string::npos);
}

TEST(ballot, comment_editor_edge_cases)
{
    struct edit_case {
        std::string name, keys;
        std::vector<std::string> rows; // the comment lines written
    };
    // From row 0 this reaches row 24, the last of the 25 comment rows, where Enter and wrapping
    // have no next row to go to.
    const std::string down24 = repeat("key down\n", 24);
    // Backspace blanks a cell without pulling the rest of the row left: after "abc" and Left it
    // blanks the "b", and "x" typed there gives "axc". Del does close the gap. At a row's start
    // Backspace goes behind the last non-blank character of the row above, or onto column 79 if
    // that row is full, and erases nothing.
    const std::vector<edit_case> cases = {
        {"column 79 wraps", "type " + std::string(81, 'a') + "\n", {std::string(80, 'a'), "a"}},
        {"the last cell keeps the cursor",
         down24 + "type " + std::string(80, 'a') + "b\n",
         {std::string(79, 'a') + "b"}},
        {"enter on row 24", down24 + "type ab\nkey enter\ntype c\n", {"abc"}},
        {"backspace at a row start", "type ab\nkey enter\nkey backspace\ntype c\n", {"abc"}},
        {"backspace keeps the row above", "type ab   \nkey enter\nkey backspace\ntype c\n", {"abc"}},
        {"backspace at the top left", "key backspace\nkey backspace\ntype q\n", {"q"}},
        {"backspace removes nothing", "type abc\nkey left\nkey backspace\ntype x\n", {"axc"}},
        {"del at 79", "type " + std::string(80, 'd') + "\nkey up\nkey end\nkey del\n", {std::string(79, 'd')}},
        {"del shifts", "type abcd\nkey home\nkey right\nkey del\n", {"acd"}},
        {"end after ab", "type ab\nkey home\nkey end\ntype c\n", {"abc"}},
        {"end on an empty row", "key right\nkey right\nkey end\ntype e\n", {"e"}},
        {"end on a full row",
         "type " + std::string(80, 'f') + "\nkey up\nkey end\ntype g\n",
         {std::string(79, 'f') + "g"}},
        {"backspace from below a full row",
         "type " + std::string(80, 'f') + "\nkey backspace\ntype g\n",
         {std::string(79, 'f') + "g"}},
        {"backspace from below a full row keeps its last character",
         "type " + std::string(80, 'f') + "\nkey backspace\n",
         {std::string(80, 'f')}},
        {"untouched cells are NUL", "key right\nkey right\ntype z\n", {std::string(2, '\0') + "z"}},
        {"trailing blanks trimmed, empty rows dropped",
         "type a b  \nkey enter\nkey enter\ntype   \nkey enter\ntype c\n",
         {"a b", "c"}},
        {"a control code is stored", "key ctrl+a\n", {"\x01"}},
        {"cursor keys stop at the edges",
         "key up\nkey left\ntype a\n" + down24 + "key down\n" + repeat("key right\n", 80) + "type b\n",
         {"a", std::string(1, '\0') + std::string(78, '\0') + "b"}},
        {"over-typing replaces", "type abc\nkey home\ntype X\n", {"Xbc"}},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        const auto r = run(nick + "key tab\n" + c.keys + "key esc\n");
        // Built from the rows of the case, since the score stays "-" throughout. Rows that hold
        // only blanks or NULs are not written, so a case lists just the rows that have text.
        std::string expected = "Handle: bob\r\n-\r\n";
        for (const auto& row : c.rows)
            expected += row + "\r\n";
        expected += "\x1B\r\n";
        EXPECT_EQ(read_file("bob.VOT"), expected) << c.name;
    }
}

TEST(ballot, backspace_at_the_top_left_blanks_the_first_cell)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    run(nick + "key tab\nkey backspace\ndump vote.bin\nkey esc\n");
    const std::string d = read_file("vote.bin");
    ASSERT_EQ(d.size(), 8000u);
    // Backspace at the top left has nowhere to go but still writes a blank. The cell changes from
    // NUL to a space while its neighbour stays NUL; in the ballot this would not show, as the row
    // is dropped either way.
    EXPECT_EQ(ch(d, 23, 0), ' ');
    EXPECT_EQ(at(d, 23, 0), 0x7F);
    EXPECT_EQ(ch(d, 23, 1), 0);
}

TEST(ballot, each_entry_keeps_its_comment_cursor_and_score)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n");
    // PgUp on the first entry and the second PgDn on the last change nothing. Entry 1 gets "a" and
    // 0, entry 2 gets "b", entry 3 gets 1 and "c", and back on entry 1 the "d" lands behind the
    // "a" because the cursor was kept too.
    const auto r =
        run(nick + "key tab\nkey pgup\ntype a\nkey ctrl+right\nkey pgdn\ntype b\nkey pgdn\nkey pgdn\n"
                   "key ctrl+right\nkey ctrl+right\ntype c\nkey pgup\nkey pgup\ntype d\ndump back.bin\nkey esc\n");
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n0\r\nad\r\n\x1B\r\n-\r\nb\r\n\x1B\r\n1\r\nc\r\n\x1B\r\n");
    const std::string d = read_file("back.bin");
    ASSERT_EQ(d.size(), 8000u);
    EXPECT_EQ(row_text(d, 10, 30, 7), " 1 : On");
    EXPECT_EQ(row_text(d, 11, 30, 7), " 2 : Tw");
    EXPECT_EQ(row_text(d, 18, 24, 3), "(0)");
    EXPECT_EQ(row_text(d, 23, 0, 2), "ad");
}

TEST(ballot, tab_three_times_keeps_the_comment)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // Three Tabs go from VOTE through EDITORIAL and INFO back to VOTE. The other pages draw over
    // the comment rows, so the text has to be saved and put back, and the "!" shows that the
    // cursor came back as well.
    run(nick + "key tab\ntype hello\nkey tab\nkey tab\nkey tab\ndump vote.bin\ntype !\nkey esc\n");
    const std::string d = read_file("vote.bin");
    ASSERT_EQ(d.size(), 8000u);
    EXPECT_EQ(row_text(d, 23, 0, 5), "hello");
    EXPECT_EQ(at(d, 23, 0), 0x7F);
    EXPECT_EQ(at(d, 4, 26), 0x19);
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\nhello!\r\n\x1B\r\n");
}

TEST(ballot, menu_zones_by_column)
{
    struct zone_case {
        int column;
        int page; // 1 INFO, 2 VOTE, 3 EDITORIAL: the page shown after the click
    };
    // Start from the INFO page each time.
    const std::vector<zone_case> cases = {
        {17, 1}, {18, 1}, {23, 1}, {24, 1}, {25, 2}, {30, 2}, {31, 1}, {32, 3}, {42, 3}, {43, 1}, {50, 1}, {60, 1},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        // A point inside the cell, so column 25 gives x 203. The y of 35 lies in row 4, the menu
        // bar.
        const int x = c.column * 8 + 3;
        const auto r = run(nick + "mouse " + std::to_string(x) + " 35\npress\nwait 50\nrelease\nwait 20\n" +
                           "dump page.bin\nkey esc\n");
        const std::string d = read_file("page.bin");
        ASSERT_EQ(d.size(), 8000u);
        // The page shown is read from the menu: the first letters of INFO, VOTE and EDITORIAL are
        // at columns 19, 26 and 33, and the current one has attribute 0x19. With none highlighted
        // the result is 0, which matches no case.
        const int highlighted = at(d, 4, 19) == 0x19 ? 1 : at(d, 4, 26) == 0x19 ? 2 : at(d, 4, 33) == 0x19 ? 3 : 0;
        EXPECT_EQ(highlighted, c.page) << c.column;
        EXPECT_TRUE(fs::exists("bob.VOT")) << c.column; // none of these is ABANDON
    }
    // Off row 4 nothing happens.
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // Column 27 is inside VOTE, but y 43 is row 5 and y 31 is row 3, the frame rows just below and
    // above the bar.
    run(nick +
        "mouse 220 43\npress\nwait 50\nrelease\nmouse 220 31\npress\nwait 50\nrelease\ndump page.bin\nkey esc\n");
    EXPECT_EQ(at(read_file("page.bin"), 4, 19), 0x19);
}

TEST(ballot, a_held_button_over_vote_sets_the_page_up_once)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // The button stays down over many passes while the letters arrive. If each pass entered the
    // page again, the cursor or the text would be set back and "typed" would not come out whole.
    run(nick + "mouse 220 35\npress\nwait 50\ntype typed\nwait 100\ndump vote.bin\nrelease\nkey esc\n");
    const std::string d = read_file("vote.bin");
    ASSERT_EQ(d.size(), 8000u);
    EXPECT_EQ(row_text(d, 23, 0, 5), "typed");
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\ntyped\r\n\x1B\r\n");
}

TEST(ballot, clicking_info_from_vote_saves_the_comment)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // The clicks fall on columns 20, 37 and 27: INFO, EDITORIAL and VOTE. Leaving VOTE with the
    // mouse has to save the comment just as leaving it with Tab does.
    run(nick + "key tab\ntype kept\nmouse 160 35\npress\nwait 50\nrelease\nmouse 300 35\npress\nwait 50\n"
               "release\nmouse 220 35\npress\nwait 50\nrelease\ndump vote.bin\nkey esc\n");
    const std::string d = read_file("vote.bin");
    ASSERT_EQ(d.size(), 8000u);
    EXPECT_EQ(row_text(d, 23, 0, 4), "kept");
    EXPECT_EQ(at(d, 4, 26), 0x19);
}

// Where the cursor stood in the last picture of the shell's 80 x 50 screen.
struct cursor_probe final : platform::screen_recorder {
    int row = -1;
    int column = -1;
    void add(const platform::pc_state& state, std::int64_t) override
    {
        if (state.text_rows == 50) {
            row = state.cursor_row;
            column = state.cursor_column;
        }
    }
};

TEST(ballot, the_cursor_sits_in_the_comment_area_only_on_the_vote_page)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // The recorder is attached before the program starts. The machine is given the address of a
    // local object, which stays valid because run_headless returns before the object goes.
    const auto cursor_after = [](const std::string& script) {
        cursor_probe probe;
        platform::headless_setup setup;
        setup.before = [&probe](platform::machine& pc) { platform::machine_drive(pc).set_recorder(&probe); };
        platform::run_headless(ballot::ballot_main, nick + script, setup);
        return std::pair{probe.row, probe.column};
    };
    // The comment area starts at screen row 23, so one step down is row 24, and two steps right
    // are column 2. On INFO the cursor is put at 80, 80, which is outside both the 50 rows and the
    // 80 columns and so not visible.
    EXPECT_EQ(cursor_after("key tab\nkey down\nkey right\nkey right\nwait 100\nkey esc\n"), std::pair(24, 2));
    EXPECT_EQ(cursor_after("key tab\nkey down\nkey tab\nkey tab\nwait 100\nkey esc\n"), std::pair(80, 80));
}

TEST(ballot, the_headless_guard_ends_the_shell_as_a_closed_window_and_the_ballot_is_written)
{
    // A script that never leaves: 60 s after its last event the run ends as
    // a closed window would, on a page or while an entry runs, and the
    // status still tells of the time-out.
    struct stuck {
        std::string name, script;
    };
    const std::vector<stuck> cases = {
        {"on the VOTE page", "type bob\nkey enter\nkey tab\ntype kept\n"},
        {"while an entry runs", "type bob\nkey enter\nkey tab\ntype kept\nkey alt+r\n"},
    };
    for (const stuck& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\n" + test_support::program("stagger") + "\r\n");
        write_file("s.txt", c.script);
        // Runs the built program, because the time-out status is the process's exit status. The
        // ballot and the farewell must come out even so: 124 tells the caller about the time-out,
        // not that the vote was lost.
        const auto r =
            test_support::run_binary("'" + test_support::program("ballot") + "' --headless --script s.txt 2>/dev/null");
        EXPECT_EQ(r.status, 124) << c.name;
        EXPECT_NE(r.out.find("Thanx for voting!"), std::string::npos) << c.name;
        EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\nkept\r\n\x1B\r\n") << c.name;
        EXPECT_EQ(leftovers(), "") << c.name;
    }
}

TEST(ballot, running_a_missing_entry_tells_why_and_comes_back)
{
    struct run_case {
        std::string path, message;
    };
    // A missing file in an existing folder and a missing folder give different messages. The third
    // case has a backslash as its separator and must still be seen as a path with a folder in it.
    const std::vector<run_case> cases = {
        {"missing.exe", "!File not found! \n"},
        {"nodir/missing.exe", "!Path not found! \n"},
        {"NODIR\\MISSING.EXE", "!Path not found! \n"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "First\r\nfirst\r\nBroken\r\n" + c.path + "\r\n");
        // The key "x" answers the prompt and must not reach the comment. The "!" typed afterwards
        // does, so the ballot reads "hi!" and neither "hix!" nor "!".
        const auto r = run(nick + "key tab\nkey pgdn\ntype hi\nkey ctrl+right\nkey alt+r\nwait 100\ndump prompt.bin\n"
                                  "key x\nwait 100\ndump vote.bin\ntype !\nkey esc\n");
        EXPECT_EQ(r.exit_code, 0) << c.path;
        EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\n" + c.message +
                                 "\npress sum key to get back to the NX voting thingie\nThanx for voting!\n")
            << c.path;
        const std::string p = read_file("prompt.bin");
        ASSERT_EQ(p.size(), 4000u) << c.path; // 80 x 25 while waiting
        // Both messages are 17 characters long with their final blank, so the same count serves
        // all cases. An empty row and the prompt follow, as on the console.
        EXPECT_EQ(row_text(p, 0, 0, 17), c.message.substr(0, 17));
        EXPECT_EQ(row_text(p, 1, 0, 5), "     ");
        EXPECT_EQ(row_text(p, 2, 0, 50), "press sum key to get back to the NX voting thingie");
        const std::string d = read_file("vote.bin");
        ASSERT_EQ(d.size(), 8000u) << c.path;
        EXPECT_EQ(row_text(d, 10, 30, 10), " 2 : Broke");
        EXPECT_EQ(row_text(d, 18, 24, 3), "(0)");
        EXPECT_EQ(row_text(d, 23, 0, 2), "hi");
        // The cursor came back where it was: the next key lands after "hi".
        EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n0\r\nhi!\r\n\x1B\r\n") << c.path;
    }
}

TEST(ballot, closing_the_window_counts_as_esc)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    // The nickname is already typed when the window closes.
    platform::headless_setup setup;
    // The keys are put in directly instead of by a script, so they and the close are all waiting
    // before the shell reads anything. It must take the nickname first and treat the close as Esc
    // only after that.
    setup.before = [](platform::machine& pc) {
        for (const char* name : {"b", "o", "b", "enter"}) {
            const auto key = platform::parse_key(name);
            platform::machine_drive(pc).key_event(key->scan, key->bios_word, true);
        }
        platform::machine_drive(pc).close_window();
    };
    const auto r = platform::run_headless(ballot::ballot_main, "", setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n");

    // Closed at the prompt, before any name: nothing to name a ballot by.
    scratch_dir empty;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    platform::headless_setup closed;
    closed.before = [](platform::machine& pc) { platform::machine_drive(pc).close_window(); };
    const auto c = platform::run_headless(ballot::ballot_main, "", closed);
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(c.console, "what's yer nick buddy? \nThanx for voting!\n");
    // One file, the list. Without a nickname there is no stem, so no ballot may be made, not even
    // one with an empty name.
    EXPECT_EQ(std::distance(fs::directory_iterator(empty.path()), fs::directory_iterator{}), 1);
}

TEST(ballot, no_room_for_the_comment_store_ends_with_203_before_the_mode_changes)
{
    scratch_dir dir;
    write_file("nxv.dat", "Stagger\r\nstagger\r\n");
    platform::headless_setup setup;
    // One byte under 60000, too little for the comment store. The request for it fails while the
    // screen still has 25 rows, so the message with 203 can be read and no ballot is begun.
    setup.before = [](platform::machine& pc) { pc.memory_limit = 59999; };
    const auto r = platform::run_headless(ballot::ballot_main, nick + "key esc\n", setup);
    EXPECT_EQ(r.exit_code, 203);
    EXPECT_EQ(r.state->text_rows, 25);
    EXPECT_NE(r.console.find("203"), std::string::npos);
    EXPECT_FALSE(fs::exists("bob.VOT"));
}

TEST(ballot, an_entry_that_ran_gives_only_the_empty_line_and_the_prompt)
{
    scratch_dir dir;
    write_file("nxv.dat", "Quick\r\nquick.sh\r\n");
    write_file("quick.sh", "#!/bin/sh\nexit 3\n"); // its exit status is not looked at
    // The script must be executable, as it is started as a process of its own. Without this it
    // would be a failed start and the console would show a message.
    fs::permissions("quick.sh", fs::perms::owner_all);
    const auto r = run(nick + "key tab\ntype ok\nkey alt+r\nwait 500\nkey space\nwait 100\ntype !\nkey esc\n");
    EXPECT_EQ(r.exit_code, 0);
    // No message stands before the empty line, although the script ended with status 3. A message
    // means that the entry could not be started, not that it ended badly.
    EXPECT_EQ(r.console, "what's yer nick buddy? \nbob\n\npress sum key to get back to the NX voting thingie\n"
                         "Thanx for voting!\n");
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\nok!\r\n\x1B\r\n");
}

TEST(ballot, an_extended_key_ends_the_wait_after_an_entry_with_both_its_codes)
{
    scratch_dir dir;
    write_file("nxv.dat", "Broken\r\nmissing.exe\r\n");
    // Up arrives as two codes, a zero and then 72. The wait has to take both; with the second left
    // over, the comment would begin with "H" and the ballot would hold "Ha".
    run(nick + "key tab\nkey alt+r\nwait 100\nkey up\nwait 100\ntype a\nkey esc\n");
    // Had the scan code of Up (72, 'H') stayed behind it would be typed.
    EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\na\r\n\x1B\r\n");
}

TEST(ballot, the_built_program_runs_a_scripted_session)
{
    scratch_dir dir;
    write_file("nxv.dat", two_entries);
    write_file("s.txt", "type voter\nkey enter\nkey tab\ntype great stars\nkey ctrl+right\nkey ctrl+right\n"
                        "key pgdn\nkey ctrl+left\ntype never ran\ndump vote.bin\nkey esc\n");
    // The output goes to a file, so it can be compared exactly with what the headless runs inside
    // the test program give as their console.
    const std::string command = std::string("'") + STARFIELD_BIN_DIR + "/ballot' --headless --script s.txt > out.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("out.txt"), "what's yer nick buddy? \nvoter\nThanx for voting!\n");
    // Two steps right give the score 1. The step left on the second entry starts from "not voted",
    // which is already the lower end, so it stays "-".
    EXPECT_EQ(read_file("voter.VOT"), "Handle: voter\r\n1\r\ngreat stars\r\n\x1B\r\n-\r\nnever ran\r\n\x1B\r\n");
    const std::string d = read_file("vote.bin");
    ASSERT_EQ(d.size(), 8000u);
    // With the second entry current, the first moves up to row 9 and the current one is again on
    // row 10: the list scrolls and the highlighted row stays in place.
    EXPECT_EQ(row_text(d, 9, 30, 26), " 1 : Stagger" + std::string(14, ' '));
    EXPECT_EQ(row_text(d, 10, 30, 26), " 2 : Nothing here" + std::string(9, ' '));
    EXPECT_EQ(row_text(d, 18, 2, 25), "RATING : [not voted!] (-)");
    EXPECT_EQ(row_text(d, 23, 0, 9), "never ran");
}

TEST(ballot, a_click_counts_where_the_pointer_is_not_where_it_was)
{
    // The pointer rests on ABANDON's columns two rows down, then moves to
    // the empty end of the menu bar and clicks there: whatever the moment of
    // the move within a pass, that is no click on ABANDON.
    for (const int wait : {500, 506, 513, 521, 528}) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        const auto r = run(nick + "mouse 420 100\nwait " + std::to_string(wait) +
                           "\nmouse 588 36\npress\nwait 50\nrelease\nwait 200\nkey esc\n");
        EXPECT_EQ(r.exit_code, 0) << wait;
        // ABANDON would leave without writing, so a ballot that exists with this text shows that
        // the shell was left by the Esc at the end.
        EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n") << wait;
    }
    // A move and a press that arrive in one step, as a tap's do, after the
    // pointer rested on ABANDON: the press is where the pointer went.
    for (const int wait : {0, 3, 7, 11, 20}) {
        scratch_dir dir;
        write_file("nxv.dat", "Stagger\r\nstagger\r\n");
        // The pointer goes from ABANDON's first column to column 12, row 37, and is pressed and
        // released with no wait in between. A click judged by the position of the previous pass
        // would abandon the vote, and no ballot would be there to read.
        const auto r = run(nick + "mouse 412 36\nwait 100\nkey tab\nwait " + std::to_string(wait) +
                           "\nmouse 100 300\npress\nrelease\nwait 200\nkey esc\n");
        EXPECT_EQ(r.exit_code, 0) << wait;
        EXPECT_EQ(read_file("bob.VOT"), "Handle: bob\r\n-\r\n\x1B\r\n") << wait;
    }
}
