// The organisers' count: ballots written by the shell and by hand, read
// strictly, counted by each method and reported as text, CSV, JSON and a
// comments file, and the prizegiving on the virtual PC, driven headless.

#include "tally/tally.h"

#include "ballot/ballot.h"
#include "platform/hosts/run.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

using test_support::read_file;
using test_support::write_file;

namespace {

// Declared before a test writes its first file, since the names below are relative to the current
// folder. Tests that write files for each case declare it inside the loop, so that one case's
// ballots are not counted in the next.
struct scratch_dir : test_support::working_folder {
    scratch_dir() : working_folder("tally_test") {}
};

// Runs the count inside the test process, so a test can look at the parsed table, comments and
// set-aside files as well as the printed output. The errors it returns lack the "tally: " that the
// built program puts before each line on standard error.
tally::tally_run tally_of(const std::vector<std::string>& args)
{
    return tally::run_tally(args);
}

std::string repeat(const std::string& text, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += text;
    return s;
}

// The shell's rating walk starts at "not voted": n + 1 steps reach n.
std::string rate(int n)
{
    // rate(0) still sends one step, because a vote of 0 differs from no vote; a block meant to
    // stay "not voted" sends none, as carol's first does.
    return repeat("key ctrl+right\n", n + 1);
}

struct block_spec {
    int rating; // -1: not voted
    std::vector<std::string> rows;
};

// Builds a ballot file's bytes with the shell's own formatter. The blocks stand for the entries in
// list order, and there must be one for each entry, voted or not, or the strict reader rejects the
// file for its block count. Ratings run from -1 to 9, so the narrowing to int8_t loses nothing.
std::string ballot_of(const std::string& handle, const std::vector<block_spec>& blocks)
{
    ballot::ballot_contents c{handle, {}};
    for (const block_spec& b : blocks)
        c.blocks.push_back({static_cast<std::int8_t>(b.rating), b.rows});
    return ballot::format_ballot(c);
}

// Keeps blanks in the program's path from splitting it into words on the command line. The text is
// not escaped, so it must hold no single quote itself.
std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Runs the built tally in the current folder: status, standard output and
// standard error apart.
struct binary_run {
    int status = -1;
    std::string out, err;
};
// The arguments go into the command line as they are, so the shell splits them at blanks and a
// name that needs quoting must come already quoted. Standard error goes to a file in the current
// folder, to be read back once the run has ended; that file stays there, which is why every_file
// passes over it.
binary_run run_built_tally(const std::string& args)
{
    const auto r = test_support::run_binary(quoted(test_support::program("tally")) + " " + args + " 2>stderr.txt");
    return {r.status, r.out, read_file("stderr.txt")};
}

// Text-memory dumps: 80 cells a row, character then attribute.
std::string row_chars(const std::string& dump, int row, int first, int count)
{
    // A cell is two bytes, so row 3, column 2 has its character at (3 * 80 + 2) * 2 = 484 and its
    // attribute at 485. The at() call throws on a dump too short for the cell, instead of reading
    // past its end.
    std::string s;
    for (int c = first; c < first + count; ++c)
        s += dump.at(static_cast<std::size_t>((row * 80 + c) * 2));
    return s;
}
std::uint8_t attribute(const std::string& dump, int row, int column)
{
    return static_cast<std::uint8_t>(dump.at(static_cast<std::size_t>((row * 80 + column) * 2 + 1)));
}

// Three entries, one title with a code page 437 letter, one with a control
// byte that the screen shows as a heart.
const std::string round_trip_list = "Stagger\r\nstagger\r\nCaf\x82\r\ncafe.exe\r\nHaze \x03\r\nhaze.exe\r\n";

// Three voters through the shell, one by hand for a letter no key types.
void cast_round_trip_ballots()
{
    // The list comes first: its three entries fix the three blocks that each ballot below must
    // have.
    write_file("nxv.dat", round_trip_list);
    // Alice leaves the third entry alone, so its block is saved with "-". Her Ctrl+Enter puts a
    // bare line feed inside the row "wow\n!", where bob's plain Enter starts a new row.
    platform::run_headless(ballot::ballot_main, "type alice\nkey enter\nkey tab\n" + rate(7) +
                                                    "type great stars\nkey pgdn\n" + rate(9) +
                                                    "type wow\nkey ctrl+enter\ntype !\nkey esc\n");
    // Bob moves the cursor right before he types, so his row begins with a NUL that was never
    // typed over. His last vote is a real 0, which counts as a vote and pulls the average down.
    platform::run_headless(ballot::ballot_main,
                           "type bob\nkey enter\nkey tab\n" + rate(5) + "key right\ntype ok\nkey pgdn\n" + rate(9) +
                               "type two\nkey enter\ntype rows\nkey pgdn\n" + rate(0) + "key esc\n");
    // Carol comments on the first entry without rating it: the comment must be reported although
    // the entry gets no vote from her.
    platform::run_headless(ballot::ballot_main, "type carol\nkey enter\nkey tab\ntype did not run\nkey pgdn\n" +
                                                    rate(6) + "key pgdn\n" + rate(3) + "key esc\n");
    // Skips the third way of saying nothing: this ballot has a comment with a vote, a block with
    // neither, and a vote without a comment. The name sorts after the other three, so its comments
    // come last.
    write_file("zoe.VOT", ballot_of("Zo\x82", {{8, {"tr\x8As bien"}}, {-1, {}}, {3, {}}}));
}

// Every file under the current folder as it is now: bytes, or what it is
// when it is not a regular file. The tally's own stderr.txt is left out.
std::map<std::string, std::string> every_file()
{
    // A sorted map, so two snapshots compare with == whatever order the folder is walked in.
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(".")) {
        const std::string name = e.path().lexically_normal().string();
        // The link itself is looked at, not its target, so a link replaced by a plain file of the
        // same contents shows as a change. The FIFO must be told apart before read_file is
        // reached, since opening one to read waits for a writer.
        const fs::file_status st = e.symlink_status();
        if (name == "stderr.txt")
            continue;
        if (fs::is_symlink(st))
            files[name] = "a link to " + fs::read_symlink(e.path()).string();
        else if (fs::is_fifo(st))
            files[name] = "a FIFO";
        else if (fs::is_directory(st))
            files[name] = "a folder";
        else
            files[name] = read_file(e.path());
    }
    return files;
}

// Runs `body` in a child process, so that a descriptor limit it sets stays
// there: how it ended, the words it reported ("name value ..."), its peak memory.
struct child_run {
    bool ended_well = false;
    // Numbers by name. A name the child never reported is missing here, so a lookup with [] gives
    // 0 and one with at() throws.
    std::map<std::string, long> report;
    long peak_kib = 0;
};
// Forks, runs the body in the child and passes its one string back through a pipe. The body shares
// the test's variables as copies: changes to them are lost, and the string is the way back for its
// results, besides files on disk. A failed pipe or fork, a signal or a nonzero exit code all leave
// ended_well false, which callers check before they trust the report.
child_run in_child(const std::function<std::string()>& body)
{
    child_run r;
    int out[2];
    if (::pipe(out) != 0)
        return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // 0 when the whole report was written, 3 when it was not, 4 when the body threw. Catching
        // everything matters: an exception that left this block would unwind into the test
        // runner's copy in the child, which would then go on running tests. The child leaves by
        // _exit, so it does not run the exit handlers it inherited.
        int code = 0;
        try {
            const std::string report = body();
            code = ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3;
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    ::close(out[1]);
    // Read to the end before waiting for the child: one blocked on a full pipe could never exit.
    // The end comes when no process has the write side open, so the parent must have closed its
    // own copy first or this loop would wait for ever.
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // With no child the pipe was empty and had no writer, so the loop ended at once and there is
    // nothing to wait for.
    if (pid < 0)
        return r;
    int status = 0;
    // wait4 gives the usage of this one child along with its status; the usage of all children
    // together would keep the largest peak of earlier ones.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    r.ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Linux gives this figure in KiB.
    r.peak_kib = usage.ru_maxrss;
    // The report is pairs of a name and a whole number, so "reads 300 held 12" becomes two
    // entries. A name must be a single word.
    std::istringstream words(text);
    for (std::string name; words >> name;)
        words >> r.report[name];
    return r;
}

// Sets the soft and the hard limit together. An ordinary process cannot raise the hard one again,
// so this is called inside in_child and never in the test process. The limit is one more than the
// highest descriptor number allowed, and standard streams and inherited descriptors count against
// it.
void limit_descriptors(rlim_t limit)
{
    const struct rlimit both {
        limit, limit
    };
    // The exception becomes exit code 4 in in_child, so a limit that could not be set fails the
    // test instead of letting it run without one.
    if (::setrlimit(RLIMIT_NOFILE, &both) != 0)
        throw std::runtime_error("setrlimit");
}

// Pads the number to four digits, so 7 gives votes/v0007.VOT and the order of names is the order
// of numbers. The number must lie between 0 and 9999: with five digits the unsigned 4 - size wraps
// round and the string's constructor throws. The digits start at offset 7, which the before_read
// hook further down relies on.
std::string numbered_vote(int i)
{
    std::string n = std::to_string(i);
    return "votes/v" + std::string(4 - n.size(), '0') + n + ".VOT";
}

} // namespace

TEST(tally, shell_ballots_counted_end_to_end_in_every_format)
{
    scratch_dir dir;
    cast_round_trip_ballots();
    // The scripts did what the counts below assume.
    ASSERT_EQ(read_file("alice.VOT"),
              "Handle: alice\r\n7\r\ngreat stars\r\n\x1B\r\n9\r\nwow\n!\r\n\x1B\r\n-\r\n\x1B\r\n");
    // The trailing s makes a std::string of known length; as a plain literal the text would end at
    // the NUL before "ok".
    ASSERT_EQ(read_file("bob.VOT"), "Handle: bob\r\n5\r\n\0ok\r\n\x1B\r\n9\r\ntwo\r\nrows\r\n\x1B\r\n0\r\n\x1B\r\n"s);
    ASSERT_EQ(read_file("carol.VOT"), "Handle: carol\r\n-\r\ndid not run\r\n\x1B\r\n6\r\n\x1B\r\n3\r\n\x1B\r\n");

    // Stagger 7+5+8 of 3, Café 9+9+6 of 3, Haze 0+3+3 of 3.
    const auto text = tally_of({"."});
    // Four ballots are counted but each entry shows three votes, because each has one "-" that
    // adds neither points nor a vote. Stagger's average is 20 / 3, rounded to 6.67.
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(text.errors.empty());
    EXPECT_EQ(text.output, "place  points  votes  average  entry\n"
                           "   1.      24      3     8.00  Café\n"
                           "   2.      20      3     6.67  Stagger\n"
                           "   3.       6      3     2.00  Haze ♥\n"
                           "\n"
                           "4 ballots counted, 0 rejected, 0 duplicates set aside\n");
    EXPECT_EQ(tally_of({"--format", "text", "."}).output, text.output); // the word names the default

    // CSV lines end in CR LF where the text report uses LF alone. The number column is the entry's
    // position in the list, so Café leads with number 2.
    EXPECT_EQ(tally_of({"--format", "csv", "."}).output, "place,number,title,points,votes,average\r\n"
                                                         "1,2,Café,24,3,8.00\r\n"
                                                         "2,1,Stagger,20,3,6.67\r\n"
                                                         "3,3,Haze ♥,6,3,2.00\r\n");

    // JSON: one value, read back by the JSON library.
    const nlohmann::json entries = nlohmann::json::parse(R"([
        {"place": 1, "number": 2, "title": "Café", "points": 24, "votes": 3, "average": 8.00},
        {"place": 2, "number": 1, "title": "Stagger", "points": 20, "votes": 3, "average": 6.67},
        {"place": 3, "number": 3, "title": "Haze ♥", "points": 6, "votes": 3, "average": 2.00}])");
    // Parsed values are compared, so spacing and the order of members do not matter. The averages
    // do: 6.67 must be written rounded, as 6.666... would not compare equal.
    const nlohmann::json json = nlohmann::json::parse(tally_of({"--format", "json", "."}).output);
    EXPECT_EQ(json, nlohmann::json::parse(R"({"method": "sum",
        "ballots": {"counted": 4, "rejected": 0, "duplicated": 0},
        "entries": )" + entries.dump() + R"(, "rejected_files": [], "duplicate_files": []})"));

    // Comments in list order, voters in reading order; NUL shows as a blank,
    // the Ctrl+Enter byte as its picture.
    ASSERT_EQ(tally_of({"--comments", "plain.txt", "."}).status, 0);
    // Bob's "ok" stands three blanks in: two of indent and one for the NUL. Café's block shows the
    // difference between the two breaks: the line feed inside a row becomes a picture, while
    // separate rows become separate lines.
    EXPECT_EQ(read_file("plain.txt"), "1. Stagger\n\n  great stars\n\n   ok\n\n  did not run\n\n  très bien\n"
                                      "\n2. Café\n\n  wow◙!\n\n  two\n  rows\n"
                                      "\n3. Haze ♥\n\n  (no comments)\n");
    ASSERT_EQ(tally_of({"--comments", "named.txt", "--with-handles", "."}).status, 0);
    EXPECT_EQ(read_file("named.txt"), "1. Stagger\n\n  alice:\n    great stars\n\n  bob:\n     ok\n"
                                      "\n  carol:\n    did not run\n\n  Zoé:\n    très bien\n"
                                      "\n2. Café\n\n  alice:\n    wow◙!\n\n  bob:\n    two\n    rows\n"
                                      "\n3. Haze ♥\n\n  (no comments)\n");

    // The built program: the report alone on standard output, the rejected
    // file on standard error, and status 1 for it.
    write_file("broken.VOT", "Handle: x");
    // The broken file arrives only now, so the four earlier ballots still count the same and the
    // entries can be compared with those above. What changes is the rejected count, the exit
    // status and one line on standard error.
    const binary_run built = run_built_tally("--format json .");
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err, "tally: ./broken.VOT: rejected: cut short: line 1 has no CR LF at its end\n");
    const nlohmann::json built_json = nlohmann::json::parse(built.out);
    EXPECT_EQ(built_json["ballots"]["rejected"], 1);
    EXPECT_EQ(built_json["entries"], entries);
    EXPECT_EQ(built_json["rejected_files"], nlohmann::json::parse(R"([{"file": "./broken.VOT",
        "reason": "cut short: line 1 has no CR LF at its end"}])"));
}

TEST(tally, every_malformed_ballot_is_rejected_with_its_reason_and_the_rest_count)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\nTwo\r\ntwo\r\n");
    fs::create_directory("votes");
    // Two blocks, a vote of 5 and a "-", to fit the list of two entries written above. Each case
    // below starts from a ballot of this shape and breaks it in one way.
    const std::string good_tail = "5\r\n\x1B\r\n-\r\n\x1B\r\n";
    const std::string good = "Handle: x\r\n" + good_tail;

    // word is a piece of the reason that must be given, not the whole of it, so that a ballot
    // rejected on other grounds does not pass.
    struct bad_case {
        std::string file, bytes, word;
    };
    // The limits are tried one step past what is allowed: 81 bytes in a row where 80 may stand, 26
    // rows where 25 may. The small h in "handle: " shows that the first line's prefix is matched
    // by case. A lone LF after the last ESC does not end a line, so that file is cut short just
    // like the one with nothing there.
    const std::vector<bad_case> cases = {
        {"empty.VOT", "", "empty"},
        {"nohandle.VOT", "handle: x\r\n" + good_tail, "Handle: "},
        {"cut.VOT", "Handle: x\r\n5\r\n\x1B\r\n-\r\n\x1B", "cut short"},
        {"lfonly.VOT", "Handle: x\r\n5\r\n\x1B\r\n-\r\n\x1B\n", "cut short"},
        {"rating.VOT", "Handle: x\r\n10\r\n\x1B\r\n-\r\n\x1B\r\n", "rating"},
        {"noend.VOT", "Handle: x\r\n5\r\n\x1B\r\n3\r\nhi\r\n", "no end"},
        {"short.VOT", "Handle: x\r\n5\r\n\x1B\r\n", "1 block for a list of 2 entries"},
        {"long.VOT", good + "3\r\n\x1B\r\n", "more blocks"},
        {"after.VOT", good + "junk", "4 bytes after the last block"},
        {"blankline.VOT", good + "\r\n", "after the last block"},
        {"wide.VOT", "Handle: x\r\n5\r\n" + std::string(81, 'a') + "\r\n\x1B\r\n-\r\n\x1B\r\n", "81 bytes"},
        {"tall.VOT", "Handle: x\r\n5\r\n" + repeat("row\r\n", 26) + "\x1B\r\n-\r\n\x1B\r\n", "more than 25"},
        {"emptyrow.VOT", "Handle: x\r\n5\r\n\r\n\x1B\r\n-\r\n\x1B\r\n", "empty comment row"},
    };
    for (const bad_case& c : cases)
        write_file("votes/" + c.file, c.bytes);
    // A folder whose name ends like a ballot's must be reported and neither entered nor passed
    // over in silence.
    fs::create_directory("votes/sub.VOT");
    // Nothing ever writes to this FIFO, so a reader that opened it in the ordinary blocking way
    // would hang the count. The tally has to notice that it is no regular file.
    ASSERT_EQ(::mkfifo("votes/pipe.VOT", 0644), 0);
    // A valid ballot grown by zero bytes to one byte over the largest size read. It must be turned
    // down for its size, hence "more than", and not for what follows its last block.
    write_file("votes/huge.VOT", good);
    fs::resize_file("votes/huge.VOT", tally::max_ballot_bytes + 1);

    // The good ones: the widest and tallest comment there may be, and a row
    // of control bytes that only CR LF may end.
    const std::string control_row = "a\nb\x01\x7F\x1B\x82\r"s + "\0z"s;
    write_file("votes/good.VOT", ballot_of("g1", {{4, {}}, {-1, {}}}));
    // The extension in small letters must be found in the folder as well. This vote also sorts
    // last of the good ones, which the order of comments below depends on.
    write_file("votes/lower.vot", ballot_of("g2", {{3, {control_row}}, {7, {}}}));
    write_file("votes/edge.VOT",
               ballot_of("g3", {{0, {std::string(80, 'w')}}, {9, std::vector<std::string>(25, "r")}}));
    // With neither a count nor a rejection for it, the exact number of rejections checked below
    // shows that the file was passed over.
    write_file("votes/notes.txt", "not a ballot, not read");

    // A ballot named outright that does not exist is a rejection, with status 1, and not a usage
    // error: the other ballots are still counted.
    const auto run = tally_of({"votes", "missing.VOT"});
    EXPECT_EQ(run.status, 1);

    std::map<std::string, std::string> rejected;
    for (const tally::set_aside& s : run.counted.rejected)
        rejected[s.file] = s.reason;
    std::vector<std::pair<std::string, std::string>> expected;
    for (const bad_case& c : cases)
        expected.emplace_back("votes/" + c.file, c.word);
    expected.emplace_back("votes/sub.VOT", "Is a directory");
    expected.emplace_back("votes/pipe.VOT", "not a regular file");
    expected.emplace_back("votes/huge.VOT", "more than");
    expected.emplace_back("missing.VOT", "No such file");
    // Equal sizes, together with each expected name being found, mean that nothing else was
    // rejected.
    EXPECT_EQ(rejected.size(), expected.size());
    for (const auto& [file, word] : expected) {
        // Must stop the test on a missing name, since the [] lookups after it would add an empty
        // entry and hide what went wrong.
        ASSERT_EQ(rejected.count(file), 1u) << file;
        EXPECT_NE(rejected[file].find(word), std::string::npos) << file << ": " << rejected[file];
        EXPECT_NE(std::find(run.errors.begin(), run.errors.end(), file + ": rejected: " + rejected[file]),
                  run.errors.end())
            << file;
    }

    // One gets 4 + 3 + 0 = 7 from three votes. Two gets 7 + 9 = 16 from two, as the first good
    // ballot has "-" there, and so moves ahead of the entry listed before it.
    EXPECT_EQ(run.counted.counted, 3);
    ASSERT_EQ(run.counted.table.size(), 2u);
    EXPECT_EQ(run.counted.table[0].title, "Two");
    EXPECT_EQ(run.counted.table[0].points, 16);
    EXPECT_EQ(run.counted.table[0].votes, 2);
    EXPECT_EQ(run.counted.table[1].points, 7);
    EXPECT_EQ(run.counted.table[1].votes, 3);

    // Comments keep their bytes as written, in name order of the files.
    ASSERT_EQ(run.counted.comments.size(), 2u);
    // The outer index is the entry in list order, the inner one the comment. edge.VOT comes before
    // lower.vot by name, so g3 stands before g2; good.VOT has no comments and leaves no empty
    // place between them.
    ASSERT_EQ(run.counted.comments[0].size(), 2u);
    EXPECT_EQ(run.counted.comments[0][0].handle, "g3");
    EXPECT_EQ(run.counted.comments[0][0].rows, std::vector<std::string>{std::string(80, 'w')});
    EXPECT_EQ(run.counted.comments[0][1].handle, "g2");
    EXPECT_EQ(run.counted.comments[0][1].rows, std::vector<std::string>{control_row});
    ASSERT_EQ(run.counted.comments[1].size(), 1u);
    EXPECT_EQ(run.counted.comments[1][0].rows.size(), 25u);
}

TEST(tally, a_handle_on_two_ballots_counts_once_or_not_at_all)
{
    // first_newer says which of Bob's two ballots gets the later time. points is written as Bob's
    // counted vote plus carol's 5, so 2 + 5 means that his old ballot won. set_aside lists the
    // files in the order they must be reported.
    struct duplicate_case {
        std::string name;
        bool first_newer;
        std::vector<std::string> options;
        int status;
        std::int64_t points;
        int counted;
        std::vector<std::string> set_aside;
    };
    const std::vector<duplicate_case> cases = {
        {"the later name is newer", false, {}, 0, 8 + 5, 2, {"./first.VOT"}},
        {"the earlier name is newer", true, {}, 0, 2 + 5, 2, {"./second.VOT"}},
        {"reject sets both aside", false, {"--duplicates", "reject"}, 1, 5, 1, {"./first.VOT", "./second.VOT"}},
    };
    for (const duplicate_case& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "One\r\none\r\n");
        write_file("first.VOT", ballot_of("Bob", {{2, {"old"}}}));
        // The same voter as "Bob": blanks and tabs around a handle do not count, nor does the case
        // of its letters.
        write_file("second.VOT", ballot_of("  bOB\t", {{8, {"new"}}}));
        write_file("third.VOT", ballot_of("carol", {{5, {}}}));
        // The times are set by hand, an hour apart, because files written one straight after
        // another may carry the same time and the rule under test would then have nothing to
        // choose by.
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(c.first_newer ? "second.VOT" : "first.VOT", now - std::chrono::hours(2));
        fs::last_write_time(c.first_newer ? "first.VOT" : "second.VOT", now - std::chrono::hours(1));

        std::vector<std::string> args = c.options;
        args.push_back(".");
        const auto run = tally_of(args);
        // Setting the older ballot aside is the normal course and leaves status 0; under "reject"
        // a voter's ballots are lost altogether, and the status is 1.
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.counted.counted, c.counted) << c.name;
        EXPECT_TRUE(run.counted.rejected.empty()) << c.name;
        ASSERT_EQ(run.counted.table.size(), 1u);
        EXPECT_EQ(run.counted.table[0].points, c.points) << c.name;
        std::vector<std::string> set_aside;
        for (const tally::set_aside& s : run.counted.duplicated) {
            set_aside.push_back(s.file);
            EXPECT_NE(std::find(run.errors.begin(), run.errors.end(), s.file + ": not counted: " + s.reason),
                      run.errors.end())
                << c.name;
        }
        EXPECT_EQ(set_aside, c.set_aside) << c.name;
        // Only the counted ballot's comment is kept.
        ASSERT_EQ(run.counted.comments.size(), 1u);
        // An empty options list stands for the default rule, under which Bob's one counted comment
        // remains. Under "reject" both of his go, and carol wrote none.
        EXPECT_EQ(run.counted.comments[0].size(), c.options.empty() ? 1u : 0u) << c.name;
        // The checks before this go on after a failure, so the sizes are tested again before
        // anything is indexed.
        if (c.options.empty() && run.counted.comments[0].size() == 1 && run.counted.duplicated.size() == 1) {
            EXPECT_EQ(run.counted.comments[0][0].rows[0], c.first_newer ? "old" : "new") << c.name;
            // The reason must name the ballot that was counted instead, so that a voter can be
            // told which file won.
            const std::string newer = c.first_newer ? "./first.VOT" : "./second.VOT";
            EXPECT_NE(run.counted.duplicated[0].reason.find(newer), std::string::npos) << c.name;
        }
    }
}

TEST(tally, a_file_named_twice_is_one_ballot)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    fs::create_directory("votes");
    write_file("votes/bob.VOT", ballot_of("bob", {{7, {}}}));
    // The target is relative to the link's own folder, hence no "votes/" in it.
    fs::create_symlink("bob.VOT", "votes/again.VOT");
    for (const std::string rule : {"newest", "reject"}) {
        // One file reached by five paths: itself and its link in "votes", its own name, and both
        // again through "./votes/". Sameness is judged by file and not by path, before the rule on
        // duplicates applies; otherwise "reject" would throw out the voter's only ballot.
        const auto run = tally_of({"--duplicates", rule, "votes", "votes/bob.VOT", "./votes/"});
        EXPECT_EQ(run.status, 0) << rule;
        EXPECT_EQ(run.counted.counted, 1) << rule;
        EXPECT_TRUE(run.counted.duplicated.empty()) << rule;
        EXPECT_EQ(run.counted.table.at(0).points, 7) << rule;
    }
}

TEST(tally, places_and_ties_by_each_method)
{
    scratch_dir dir;
    write_file("nxv.dat", "A\r\na\r\nB\r\nb\r\nC\r\nc\r\nD\r\nd\r\nE\r\ne\r\n");
    // Six voters. A: 9 9 9 9 0 (five votes, trimmed to 9 9 9); B: six 6s
    // (trimmed to four); C: 9 9 6 0 (four votes: never trimmed); D: one 9;
    // E: no votes.
    const std::vector<std::vector<int>> votes = {
        {9, 6, 9, 9, -1},  {9, 6, 9, -1, -1},  {9, 6, 6, -1, -1},
        {9, 6, 0, -1, -1}, {0, 6, -1, -1, -1}, {-1, 6, -1, -1, -1},
    };
    fs::create_directory("votes");
    for (std::size_t v = 0; v < votes.size(); ++v) {
        std::vector<block_spec> blocks;
        for (const int rating : votes[v])
            blocks.push_back({rating, {}});
        // Each voter has a handle of their own, or the rule on duplicate handles would set ballots
        // aside.
        write_file("votes/v" + std::to_string(v + 1) + ".VOT", ballot_of("voter " + std::to_string(v + 1), blocks));
    }

    struct method_case {
        std::string name;
        std::vector<std::string> options;
        std::string csv_rows;
    };
    // By sum, A and B share place 1 with 36 points and C follows at 3. By average, D's single 9
    // beats A's 36 / 5 = 7.20 until --min-votes 2 sends it behind the entries with enough votes.
    // Trimming takes one highest and one lowest vote, so A keeps 27 points of 3 votes and B 24 of
    // 4; the places follow 27, 24, 24, 9, 0, and D's average of 9.00 does not lift it. E has no
    // votes, so its average is left empty instead of given as 0.
    const std::vector<method_case> cases = {
        {"sum: equal points share a place, in list order",
         {"--method", "sum"},
         "1,1,A,36,5,7.20\r\n1,2,B,36,6,6.00\r\n3,3,C,24,4,6.00\r\n4,4,D,9,1,9.00\r\n5,5,E,0,0,\r\n"},
        {"average: the single high vote wins",
         {"--method", "average"},
         "1,4,D,9,1,9.00\r\n2,1,A,36,5,7.20\r\n3,2,B,36,6,6.00\r\n3,3,C,24,4,6.00\r\n5,5,E,0,0,\r\n"},
        {"average: too few votes come last",
         {"--method", "average", "--min-votes", "2"},
         "1,1,A,36,5,7.20\r\n2,2,B,36,6,6.00\r\n2,3,C,24,4,6.00\r\n4,4,D,9,1,9.00\r\n5,5,E,0,0,\r\n"},
        {"trimmed: from five votes only",
         {"--method", "trimmed"},
         "1,1,A,27,3,9.00\r\n2,2,B,24,4,6.00\r\n2,3,C,24,4,6.00\r\n4,4,D,9,1,9.00\r\n5,5,E,0,0,\r\n"},
    };
    for (const method_case& c : cases) {
        std::vector<std::string> args = c.options;
        // The options under test go first and the folder last; with no --min-votes given, a single
        // vote is enough to be ranked by average.
        args.insert(args.end(), {"--format", "csv", "votes"});
        const auto run = tally_of(args);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.output, "place,number,title,points,votes,average\r\n" + c.csv_rows) << c.name;
    }

    // The text report shows a missing average as "-".
    EXPECT_EQ(tally_of({"--method", "trimmed", "votes"}).output,
              "place  points  votes  average  entry\n"
              "   1.      27      3     9.00  A\n"
              "   2.      24      4     6.00  B\n"
              "   2.      24      4     6.00  C\n"
              "   4.       9      1     9.00  D\n"
              "   5.       0      0        -  E\n"
              "\n"
              "6 ballots counted, 0 rejected, 0 duplicates set aside\n");

    // The layout of result archives: a tied place left blank, the average
    // to one decimal as the points when ranked by it, the voters as given.
    EXPECT_EQ(tally_of({"--method", "average", "--min-votes", "2", "--format", "results", "--compo", "Test compo",
                        "--voters", "9", "votes"})
                  .output,
              "TEST COMPO\n"
              "\n"
              "    1.  #01   7.2 pts    A\n"
              "    2.  #02   6.0 pts    B\n"
              "        #03   6.0 pts    C\n"
              "    4.  #04   9.0 pts    D\n"
              "    5.  #05   0.0 pts    E\n" +
                  std::string(79, '=') + "\n6 votes were cast by 9 registered voters\n");
    // rfind from position 0 finds the text only at the very start. Without --compo the heading is
    // STARFIELD.
    EXPECT_EQ(tally_of({"--format", "results", "votes"}).output.rfind("STARFIELD\n\n", 0), 0u);
    // Without --voters the number of ballots counted stands for the registered voters too.
    EXPECT_NE(tally_of({"--format", "results", "votes"}).output.find("6 votes were cast by 6 registered voters\n"),
              std::string::npos);
}

TEST(tally, titles_and_file_names_are_quoted_for_csv_and_escaped_for_json)
{
    scratch_dir dir;
    // The titles hold what each format treats as special: a comma and quotes for CSV, a backslash
    // and quotes for JSON, and a control byte that is shown as its code page picture.
    write_file("nxv.dat", "Haze, \"the blur\"\r\nhaze\r\nback\\slash \"q\"\r\nb\r\n\x01 plain\r\np\r\n");
    write_file("x.VOT", ballot_of("x", {{5, {}}, {-1, {}}, {2, {}}}));
    // A host file name need be neither printable nor UTF-8.
    const std::string odd_name = "odd\n\xFF.VOT";
    write_file(odd_name, "not a ballot\r\n");

    // A cell with a comma or a quote is put in quotes and its own quotes are doubled; the
    // backslash means nothing to CSV and stays single. Entry 2 got no vote, so it comes last with
    // an empty average.
    EXPECT_EQ(tally_of({"--format", "csv", "x.VOT"}).output, "place,number,title,points,votes,average\r\n"
                                                             "1,1,\"Haze, \"\"the blur\"\"\",5,1,5.00\r\n"
                                                             "2,3,☺ plain,2,1,2.00\r\n"
                                                             "3,2,\"back\\slash \"\"q\"\"\",0,0,\r\n");

    // The bytes of a name that are not UTF-8 become U+FFFD: the output stays JSON.
    const auto json = tally_of({"--format", "json", "x.VOT", odd_name});
    // The odd file is rejected, which sets the status; the report is still complete, and gives the
    // missing average as null.
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(nlohmann::json::parse(json.output), nlohmann::json::parse(R"({
        "method": "sum",
        "ballots": {"counted": 1, "rejected": 1, "duplicated": 0},
        "entries": [
            {"place": 1, "number": 1, "title": "Haze, \"the blur\"", "points": 5, "votes": 1, "average": 5.00},
            {"place": 2, "number": 3, "title": "☺ plain", "points": 2, "votes": 1, "average": 2.00},
            {"place": 3, "number": 2, "title": "back\\slash \"q\"", "points": 0, "votes": 0, "average": null}],
        "rejected_files": [{"file": "odd\n\uFFFD.VOT", "reason": "no \"Handle: \" line at the start"}],
        "duplicate_files": []})"));
}

TEST(tally, usage_errors_end_with_status_2)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    write_file("a.VOT", ballot_of("a", {{1, {}}}));
    struct usage_case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each of these ends the run with status 2 before a usable result is given, unlike a ballot
    // that cannot be read, which gives 1. The list file belongs here because without it no ballot
    // can be checked. "--list" stands last in its case so that no word is left to be its value.
    const std::vector<usage_case> cases = {
        {{"--bogus", "a.VOT"}, "unknown option --bogus"},
        {{"--method", "median", "a.VOT"}, "--method"},
        {{"--format", "xml", "a.VOT"}, "--format"},
        {{"--encoding", "ebcdic", "a.VOT"}, "--encoding is utf-8, cp437 or latin1"},
        {{"--format", "results", "--compo", "bad\xFF", "a.VOT"}, "--compo needs a name of printable UTF-8"},
        {{"--duplicates", "oldest", "a.VOT"}, "--duplicates"},
        {{"--min-votes", "two", "a.VOT"}, "--min-votes"},
        {{"--min-votes", "-1", "a.VOT"}, "--min-votes"},
        {{"a.VOT", "--list"}, "--list needs a value"},
        {{}, "no ballots given"},
        {{"--list", "missing.dat", "a.VOT"}, "missing.dat"},
        {{"--comments", "no/such/folder/c.txt", "a.VOT"}, "comments could not be written"},
    };
    for (const usage_case& c : cases) {
        const auto run = tally_of(c.args);
        EXPECT_EQ(run.status, 2) << c.error;
        ASSERT_FALSE(run.errors.empty()) << c.error;
        // The error to explain comes first in the list; only a telling piece of it is compared.
        EXPECT_NE(run.errors[0].find(c.error), std::string::npos) << run.errors[0];
    }

    // After "--" even an option's name is a ballot to read.
    const auto after_end = tally_of({"--", "--bogus"});
    EXPECT_EQ(after_end.status, 1);
    ASSERT_EQ(after_end.counted.rejected.size(), 1u);
    EXPECT_EQ(after_end.counted.rejected[0].file, "--bogus");

    const auto help = tally_of({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, tally::usage_text());

    // The built program must keep standard output empty on a usage error, so that a redirected
    // report is never an error message.
    const binary_run built = run_built_tally("--method median a.VOT");
    EXPECT_EQ(built.status, 2);
    EXPECT_EQ(built.out, "");
    EXPECT_EQ(built.err, "tally: --method is sum, average or trimmed, not \"median\" (try --help)\n");
}

TEST(tally, the_prizegiving_reveals_one_place_a_key_from_last_to_first)
{
    scratch_dir dir;
    write_file("nxv.dat", "A\r\na\r\nB\r\nb\r\nC\r\nc\r\nD\r\nd\r\nE\r\ne\r\n");
    fs::create_directory("votes");
    // Sum: A and B tie for first, then C, D, E: four places to reveal.
    write_file("votes/v1.VOT", ballot_of("one", {{9, {}}, {6, {}}, {5, {}}, {2, {}}, {0, {}}}));
    write_file("votes/v2.VOT", ballot_of("two", {{3, {}}, {6, {}}, {4, {}}, {-1, {}}, {-1, {}}}));

    // An extended key reveals nothing; Space and Enter each reveal one place;
    // once all are shown a further Space changes nothing.
    const std::string script =
        "wait 100\ndump d0.bin\nkey up\ndump d1.bin\nkey space\ndump d2.bin\nkey enter\ndump d3.bin\n"
        "key space\ndump d4.bin\nkey space\ndump d5.bin\nkey space\ndump d6.bin\nkey esc\n";
    platform::headless_setup setup;
    // The same words a command line would carry; they reach show_main through the headless setup
    // while the script supplies the keys.
    setup.args = {"--list", "nxv.dat", "votes"};
    const auto r = platform::run_headless(tally::show_main, script, setup);
    EXPECT_EQ(r.exit_code, 0);

    const std::vector<std::string> lines = {
        "   1.      12      2     6.00  A", "   1.      12      2     6.00  B", "   3.       9      2     4.50  C",
        "   4.       2      1     2.00  D", "   5.       0      1     0.00  E",
    };
    // A row not shown yet has the same attribute as one revealed earlier, so those two are told
    // apart by their text. Just the newest place and the winners have colours of their own.
    constexpr std::uint8_t blank = 0x7F, earlier = 0x7F, newest = 0x1F, winner = 0x1E;
    // Per dump, the colour of each table row: 0 when it is not shown yet.
    const std::vector<std::vector<std::uint8_t>> shown = {
        {0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0},
        {0, 0, 0, 0, newest},
        {0, 0, 0, newest, earlier},
        {0, 0, newest, earlier, earlier},
        {winner, winner, earlier, earlier, earlier},
        {winner, winner, earlier, earlier, earlier},
    };
    // d0 is taken before any key and d1 after the arrow key, both with nothing shown. d2 to d5
    // each follow one more reveal, and in d5 A and B appear together because they share place 1.
    // d6 must equal d5.
    for (std::size_t d = 0; d < shown.size(); ++d) {
        const std::string dump = read_file("d" + std::to_string(d) + ".bin");
        // 25 rows of 80 cells at two bytes. The test stops here on a short dump, before the reads
        // below throw.
        ASSERT_EQ(dump.size(), 25u * 160u) << d;
        // The heading is 23 characters long, so centred in 80 columns it starts at (80 - 23) / 2 =
        // 28, rounded down.
        EXPECT_EQ(row_chars(dump, 1, 0, 80).find("Starfields: the results"), 28u) << d;
        EXPECT_EQ(row_chars(dump, 3, 2, 36), "place  points  votes  average  entry") << d;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The table starts at row 4, one below its column heads, and every entry keeps its own
            // row from the start; the reveal fills the rows from the bottom upwards.
            const int row = 4 + static_cast<int>(i);
            if (shown[d][i] == 0) {
                EXPECT_EQ(row_chars(dump, row, 0, 80), std::string(80, ' ')) << d << " row " << row;
                EXPECT_EQ(attribute(dump, row, 2), blank) << d << " row " << row;
            } else {
                // Two blanks, the line, and blanks up to column 80, so leftovers anywhere on the
                // row would show.
                EXPECT_EQ(row_chars(dump, row, 0, 80), "  " + lines[i] + std::string(78 - lines[i].size(), ' '))
                    << d << " row " << row;
                EXPECT_EQ(attribute(dump, row, 2), shown[d][i]) << d << " row " << row;
                // The newest place is a bar across the screen; earlier ones fade into the frame.
                EXPECT_EQ(attribute(dump, row, 79), shown[d][i]) << d;
            }
        }
        // The row just under the last entry stays empty whatever has been revealed.
        EXPECT_EQ(row_chars(dump, 9, 0, 80), std::string(80, ' ')) << d;
        EXPECT_EQ(row_chars(dump, 24, 2, 9), "2 ballots") << d;
        // The hint about the key goes away in d5, once no place is left to reveal.
        EXPECT_EQ(row_chars(dump, 24, 0, 80).find("Space"), d < 5 ? 45u : std::string::npos) << d;
    }

    // The built program: a rejected ballot still gives the prizegiving, and
    // its status.
    write_file("votes/bad.VOT", "");
    // Four reveals for the four places, then the key that leaves.
    write_file("keys.txt", "key space\nkey space\nkey space\nkey space\nkey esc\n");
    const binary_run built = run_built_tally("--show --headless --script keys.txt votes");
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("tally: votes/bad.VOT: rejected: empty\n"), std::string::npos) << built.err;
    // With --show the table belongs to the screen; printing it as well would give the results away
    // in the terminal.
    EXPECT_EQ(built.out.find("place"), std::string::npos) << "the report is not printed";
}

TEST(tally, every_ballot_the_shell_can_write_reads_back_as_written)
{
    // One block for each value a vote can take, from -1 for "not voted" up to 9, so this ballot
    // needs a reader told to expect eleven blocks.
    const auto ratings = [] {
        std::vector<ballot::ballot_block> blocks;
        for (int r = -1; r <= 9; ++r)
            blocks.push_back({static_cast<std::int8_t>(r), {}});
        return blocks;
    };
    // The rows are chosen to look like the format's own marks: an ESC at the start or end of a row
    // beside the ESC line that ends a block, a row ending in CR just before the CR LF, and rows
    // that are or end in a line feed. "\x1B" and "a" are separate literals because the letter
    // would otherwise be read as one more hex digit of the escape.
    std::vector<ballot::ballot_contents> cases = {
        {"bob", ratings()},
        {"  spaced  ", {{3, {"\0\0z"s, "a\nb", "\x01\x7F\x82\xFF", "ends in LF\n", "\n"}}}},
        {"\x82t\x82", {{9, std::vector<std::string>(25, std::string(80, '\xDB'))}, {-1, {"x"}}}},
        {"x",
         {{0,
           {"\x1B"
            "a",
            "a\x1B", "\r", " \r "}}}},
    };
    for (const ballot::ballot_contents& c : cases) {
        const std::string bytes = ballot::format_ballot(c);
        ballot::ballot_contents back;
        // An empty string means the ballot was read. The expected block count is passed in, since
        // a file with more or fewer blocks than the list is refused.
        ASSERT_EQ(ballot::parse_ballot(bytes, static_cast<int>(c.blocks.size()), back), "") << c.handle;
        // The blanks round "  spaced  " must survive reading: they are ignored when voters are
        // compared, not taken out of the ballot.
        EXPECT_EQ(back.handle, c.handle);
        ASSERT_EQ(back.blocks.size(), c.blocks.size()) << c.handle;
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            EXPECT_EQ(back.blocks[b].rating, c.blocks[b].rating) << c.handle << " block " << b;
            EXPECT_EQ(back.blocks[b].rows, c.blocks[b].rows) << c.handle << " block " << b;
        }
        // Written again, the ballot must give the same bytes, which also catches a difference that
        // the fields above do not show.
        EXPECT_EQ(ballot::format_ballot(back), bytes) << c.handle;
    }
}

TEST(tally, the_comments_never_replace_the_list_or_a_ballot)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    fs::create_directory("votes");
    write_file("votes/ann.VOT", ballot_of("ann", {{7, {"nice"}}}));
    write_file("votes/bea.VOT", ballot_of("bea", {{5, {"ok"}}}));
    write_file("votes/bad.VOT", "Handle: x");
    fs::create_symlink("votes/ann.VOT", "link.VOT");
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    // Written before the snapshot, like everything else the cases use, so that any difference
    // later is the tally's own doing.
    write_file("keys.txt", "key esc\n");
    // Every case must leave the folder exactly like this, so the cases share one folder and none
    // depends on those before it.
    const std::map<std::string, std::string> before = every_file();

    // 7 + 5 = 12 points from two votes; the cut-off third ballot counts as rejected and gives
    // status 1 in each case that gets as far as a result.
    const std::string table = "place  points  votes  average  entry\n"
                              "   1.      12      2     6.00  One\n\n"
                              "2 ballots counted, 1 rejected, 0 duplicates set aside\n";
    const std::string comments = "1. One\n\n  nice\n\n  ok\n";
    const std::string rejected = "tally: votes/bad.VOT: rejected: cut short: line 1 has no CR LF at its end\n";
    // The message quotes the name as it was given, so through the link it says link.VOT and not
    // the ballot behind it.
    const auto refused = [](const std::string& name) {
        return "tally: the comments could not be written: " + name +
               " is the entry list or a ballot this count reads; choose another name\n";
    };
    // piped is what the reader at the other end of the FIFO received; it stays empty in the cases
    // that write elsewhere.
    struct target_case {
        std::string name, target, options;
        int status;
        std::string out, err, piped;
    };
    // A refusal gives status 2 and no report at all, even for a rejected ballot, whose bytes are
    // still the voter's. Targets that are no such file are written to. With "-" the comments
    // follow the report after a blank line, and at the prizegiving they stand alone because no
    // report is printed.
    const std::vector<target_case> cases = {
        {"the entry list", "nxv.dat", "", 2, "", refused("nxv.dat"), ""},
        {"a ballot in the folder", "votes/ann.VOT", "", 2, "", refused("votes/ann.VOT"), ""},
        {"a rejected ballot", "votes/bad.VOT", "", 2, "", refused("votes/bad.VOT"), ""},
        {"a ballot through a link", "link.VOT", "", 2, "", refused("link.VOT"), ""},
        {"a FIFO with a reader", "pipe", "", 1, table, rejected, comments},
        {"the null device", "/dev/null", "", 1, table, rejected, ""},
        {"standard output", "-", "", 1, table + "\n" + comments, rejected, ""},
        {"standard output at the prizegiving", "-", "--show --headless --script keys.txt ", 1, comments, rejected, ""},
    };
    for (const target_case& c : cases) {
        std::string piped;
        // Set after piped is filled. The main thread polls this flag, and looks at piped itself
        // only after the join.
        std::atomic<bool> drained = false;
        std::thread reader;
        // The reader must be waiting before the tally runs, since opening a FIFO to write normally
        // blocks until somebody reads it.
        if (c.target == "pipe")
            reader = std::thread([&] {
                piped = read_file("pipe");
                drained = true;
            });
        const binary_run run = run_built_tally(c.options + "--comments " + c.target + " votes");
        // A reader still waiting for a writer that never came is let go.
        while (reader.joinable() && !drained) {
            // Opening and closing the write side gives a waiting reader an empty file, so it
            // returns and the join below cannot hang. O_NONBLOCK makes the open fail at once when
            // no reader is there, as when it finished between the test of the flag and this line.
            if (const int fd = ::open("pipe", O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader.joinable())
            reader.join();
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(piped, c.piped) << c.name;
        // Also shows that no temporary file was left behind and that the FIFO and the link are
        // still what they were.
        EXPECT_EQ(every_file(), before) << c.name;
    }
}

TEST(tally, a_ballot_saved_during_the_count_is_never_taken_for_one_already_read)
{
    // Before each file is read, the voter of the one just read deletes it
    // and another saves a new ballot over the next name, by a temporary
    // file and a rename, as the shell does. A freed inode number then goes
    // to the new file at once, and the tally must still count it.
    constexpr int files = 300;
    struct reuse_case {
        std::string name;
        rlim_t descriptor_limit; // 0: as it is
    };
    const std::vector<reuse_case> cases = {{"every file held open", 0}, {"past the descriptor limit", 40}};
    // The new ballot over file k votes k % 10. From 1 to 299 that makes 30 runs of 45, or 1350
    // points; file 0 is never replaced and adds its old 0. A new ballot taken for an old one would
    // lower the sum.
    std::int64_t points = 0;
    for (int k = 1; k < files; ++k)
        points += k % 10;
    for (const reuse_case& c : cases) {
        scratch_dir dir;
        fs::create_directory("votes");
        // All old ballots vote 0 and all handles differ, so no ballot can be set aside as a
        // duplicate and points come from the new ones alone.
        for (int i = 0; i < files; ++i)
            write_file(numbered_vote(i), ballot_of("old " + std::to_string(i), {{0, {}}}));
        const child_run child = in_child([&] {
            if (c.descriptor_limit > 0)
                limit_descriptors(c.descriptor_limit);
            int reads = 0, reused = 0;
            // The voters' own room to save in, once the count holds every other descriptor.
            int room = ::open("/dev/null", O_RDONLY);
            tally::gather_options options;
            // Called with a path just before that file is read. It removes the file before it,
            // whose reading is done, and puts a new ballot in place of the one about to be read.
            options.before_read = [&](const std::string& path) {
                // "votes/v" is 7 characters long, so votes/v0012.VOT gives "0012" and k = 12.
                const int k = std::stoi(path.substr(7, 4));
                ++reads;
                if (k == 0)
                    return;
                ::close(room);
                struct stat gone {};
                struct stat saved {};
                // The inode number must be noted before the name goes, as nothing can be asked
                // about the file by that name afterwards.
                if (::stat(numbered_vote(k - 1).c_str(), &gone) != 0 || ::unlink(numbered_vote(k - 1).c_str()) != 0)
                    throw std::runtime_error("unlink");
                write_file("votes/new.tmp", ballot_of("new " + std::to_string(k), {{k % 10, {}}}));
                // A rename keeps the inode number, so looking at the temporary file tells which
                // number the ballot will have under its final name.
                if (::stat("votes/new.tmp", &saved) != 0)
                    throw std::runtime_error("stat");
                // Counts the rounds in which the new file got the very number just freed, the case
                // the whole test is about.
                reused += saved.st_ino == gone.st_ino;
                fs::rename("votes/new.tmp", numbered_vote(k));
                room = ::open("/dev/null", O_RDONLY);
            };
            const std::vector<std::string> titles = {"One"};
            const tally::gathered_ballots g = tally::gather_ballots(std::vector<std::string>{"votes"}, 1, options);
            const tally::results r = tally::count_ballots(titles, g.sources, {});
            // Read back by in_child as pairs of name and number, so each name here must be one
            // word and match the lookups below.
            return "reads " + std::to_string(reads) + " sources " + std::to_string(g.sources.size()) + " held " +
                   std::to_string(g.held.size()) + " reused " + std::to_string(reused) + " counted " +
                   std::to_string(r.counted) + " rejected " + std::to_string(r.rejected.size()) + " duplicated " +
                   std::to_string(r.duplicated.size()) + " points " + std::to_string(r.table.at(0).points);
        });
        ASSERT_TRUE(child.ended_well) << c.name;
        std::map<std::string, long> report = child.report;
        EXPECT_EQ(report["reads"], files) << c.name;
        EXPECT_EQ(report["sources"], files) << c.name << ": files read but left out without a word";
        EXPECT_EQ(report["counted"], files) << c.name;
        EXPECT_EQ(report["rejected"], 0) << c.name;
        EXPECT_EQ(report["duplicated"], 0) << c.name;
        EXPECT_EQ(report["points"], points) << c.name;
        // A file held open keeps its inode even after it is deleted, so with all of them held no
        // number can be reused. This is how the count can know a file again by its number.
        if (c.descriptor_limit == 0) {
            EXPECT_EQ(report["held"], files) << c.name;
            EXPECT_EQ(report["reused"], 0) << c.name << ": a file held open lost its inode number";
        } else {
            // Both checks make sure that the hard case really happened: some files were not held,
            // and at least one freed number came back. Without them the equal counts above would
            // prove nothing.
            EXPECT_LT(report["held"], files) << c.name << ": the descriptor limit was never reached";
            EXPECT_GT(report["reused"], 0)
                << c.name << ": in " << files
                << " rounds the file system never gave a freed inode number to a new file, so this test cannot "
                   "show that a reused number is not taken for the file read before it";
        }
    }
}

TEST(tally, past_the_descriptor_limit_a_file_named_twice_is_one_ballot_and_none_is_replaced)
{
    constexpr int files = 100;
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    fs::create_directory("votes");
    for (int i = 0; i < files; ++i)
        write_file(numbered_vote(i), ballot_of("voter " + std::to_string(i), {{i % 10, {"hi"}}}));
    // The limit of 40 is well under the 100 files, so most are read without being held open
    // afterwards, and they must still be recognised when the second path to the folder brings them
    // up again.
    const child_run child = in_child([] {
        limit_descriptors(40);
        std::string report;
        {
            // Lives in a block of its own, so these ballots and what is held for them are gone
            // before the two full runs start under the same limit.
            const tally::gathered_ballots g = tally::gather_ballots(std::vector<std::string>{"votes", "./votes/"}, 1);
            report = "sources " + std::to_string(g.sources.size()) + " held " + std::to_string(g.held.size());
        }
        // A file read beyond the limit is a ballot not to replace too, and
        // once the count is done there is room to write the comments.
        const auto refused =
            tally::run_tally(std::vector<std::string>{"--comments", numbered_vote(files - 1), "votes"});
        const auto written = tally::run_tally(std::vector<std::string>{"--comments", "c.txt", "votes", "./votes/"});
        // The captured numbers travel through the pipe; the files themselves, c.txt among them,
        // are on disk and are checked by the parent.
        return report + " refused " + std::to_string(refused.status) + " status " + std::to_string(written.status) +
               " counted " + std::to_string(written.counted.counted) + " duplicated " +
               std::to_string(written.counted.duplicated.size());
    });
    ASSERT_TRUE(child.ended_well);
    std::map<std::string, long> report = child.report;
    EXPECT_EQ(report["sources"], files);
    EXPECT_LT(report["held"], files) << "the descriptor limit was never reached";
    EXPECT_EQ(report["refused"], tally::exit_usage);
    EXPECT_EQ(report["status"], tally::exit_read_all);
    EXPECT_EQ(report["counted"], files);
    EXPECT_EQ(report["duplicated"], 0);
    // The last ballot is the one named as the comments' target. It must still be the voter's own:
    // 99 % 10 gives its vote of 9.
    EXPECT_EQ(read_file(numbered_vote(files - 1)), ballot_of("voter 99", {{9, {"hi"}}}));
    // One comment per voter, each once although the folder was given twice.
    EXPECT_EQ(read_file("c.txt"), "1. One\n" + repeat("\n  hi\n", files));
}

TEST(tally, only_the_parsed_ballots_stay_in_memory)
{
    // Sparse files of the largest size read: a mebibyte each, nearly no disk.
    constexpr int files = 600;
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    fs::create_directory("votes");
    for (int i = 0; i < files; ++i) {
        write_file(numbered_vote(i), "");
        // Exactly the largest size allowed, so the size alone does not reject them: their bytes
        // have to be read, and then fail because zeros are no "Handle: " line.
        fs::resize_file(numbered_vote(i), tally::max_ballot_bytes);
    }
    // Run in a child so that the peak measured is that of this count, and not of whatever earlier
    // tests left behind in the process.
    const child_run child = in_child([] {
        const auto run = tally::run_tally(std::vector<std::string>{"votes"});
        return "rejected " + std::to_string(run.counted.rejected.size());
    });
    ASSERT_TRUE(child.ended_well);
    EXPECT_EQ(child.report.at("rejected"), files);
    // Every file's bytes at once would be 600 MiB.
    EXPECT_LT(child.peak_kib, 256 * 1024);
}

TEST(tally, of_ballots_changed_at_the_same_time_the_later_name_counts_in_any_order_of_input)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    write_file("b.VOT", ballot_of("Bob", {{2, {}}}));
    write_file("a.VOT", ballot_of("bob ", {{8, {}}}));
    // Copied from one file to the other, so the two times are equal to the last digit. b.VOT was
    // written first, so neither the order of writing nor that of the arguments can be what makes
    // it win.
    const auto when = fs::last_write_time("a.VOT");
    fs::last_write_time("b.VOT", when);
    struct order_case {
        std::vector<std::string> inputs;
        std::string counted, set_aside;
    };
    // The first two cases swap the order of input, the third lets the folder walk decide; b.VOT
    // has to win each time, with its 2 points.
    const std::vector<order_case> cases = {
        {{"a.VOT", "b.VOT"}, "b.VOT", "a.VOT"},
        {{"b.VOT", "a.VOT"}, "b.VOT", "a.VOT"},
        {{"."}, "./b.VOT", "./a.VOT"},
    };
    for (const order_case& c : cases) {
        const auto run = tally_of(c.inputs);
        EXPECT_EQ(run.status, 0) << c.counted;
        EXPECT_EQ(run.counted.counted, 1) << c.counted;
        EXPECT_EQ(run.counted.table.at(0).points, 2) << c.counted;
        ASSERT_EQ(run.counted.duplicated.size(), 1u) << c.counted;
        EXPECT_EQ(run.counted.duplicated[0].file, c.set_aside);
        // The handle is quoted as the ballot set aside has it, trailing blank included, although
        // blanks are ignored in the comparison.
        EXPECT_EQ(run.counted.duplicated[0].reason,
                  "handle \"bob \" is on " + c.counted +
                      ", which has the same modification time and comes later by name");
    }
}

TEST(tally, a_handle_is_one_voter_whatever_the_case_of_its_accented_letters)
{
    struct handle_case {
        std::string older, newer;
        bool one_voter;
    };
    // A code page 437 letter, then the rest of the handle.
    const auto handle = [](char letter, const std::string& rest) { return std::string(1, letter) + rest; };
    // The first four pair the capital and small form of Ä, Ö, É and Æ, partly with blanks or mixed
    // case around them. The last two must stay apart: Å is not Ä, and Ç is not a plain c, so
    // folding the case must not strip the accent.
    const std::vector<handle_case> cases = {
        {handle('\x8E', "da"), handle('\x84', "da"), true},
        {"  " + handle('\x99', "RJAN"), handle('\x94', "rjan\t"), true},
        {handle('\x90', "mile"), handle('\x82', "MILE"), true},
        {handle('\x92', "GIR"), handle('\x91', "gir"), true},
        {handle('\x8F', "sa"), handle('\x8E', "sa"), false},
        {handle('\x80', "a"), "ca", false},
    };
    for (const handle_case& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", "One\r\none\r\n");
        write_file("older.VOT", ballot_of(c.older, {{2, {}}}));
        write_file("newer.VOT", ballot_of(c.newer, {{8, {}}}));
        // An hour between the two files makes the choice certain where both belong to one voter:
        // the newer vote of 8 counts alone. As two voters they add up to 10.
        fs::last_write_time("older.VOT", fs::last_write_time("newer.VOT") - std::chrono::hours(1));
        const auto run = tally_of({"."});
        EXPECT_EQ(run.counted.counted, c.one_voter ? 1 : 2) << c.newer;
        EXPECT_EQ(run.counted.table.at(0).points, c.one_voter ? 8 : 10) << c.newer;
        ASSERT_EQ(run.counted.duplicated.size(), c.one_voter ? 1u : 0u) << c.newer;
        if (c.one_voter) {
            EXPECT_EQ(run.counted.duplicated[0].file, "./older.VOT");
        }
    }
}

TEST(tally, a_file_name_cannot_forge_a_line_on_the_terminal)
{
    scratch_dir dir;
    write_file("nxv.dat", "One\r\none\r\n");
    // Printed as it is, this name would start a second line that looks like the tally's own, and
    // its ESC sequence would clear the screen. The byte 0xFF is not valid UTF-8 either.
    const std::string forged = "x\ntally: fine.VOT: rejected: \x1B[2J\xFF.VOT";
    write_file(forged, "");
    write_file("new\r.VOT", ballot_of("bob", {{5, {}}}));
    write_file("old.VOT", ballot_of("bob", {{3, {}}}));
    fs::last_write_time("old.VOT", fs::last_write_time("new\r.VOT") - std::chrono::hours(1));

    const auto run = tally_of({forged, "old.VOT", "new\r.VOT"});
    // Control bytes and bytes that are not UTF-8 come out as a backslash, x and two hex digits, so
    // each error stays one line. The name inside the reason is treated the same way as the one at
    // the start.
    EXPECT_EQ(run.errors, (std::vector<std::string>{
                              "x\\x0atally: fine.VOT: rejected: \\x1b[2J\\xff.VOT: rejected: empty",
                              "old.VOT: not counted: handle \"bob\" is on the newer new\\x0d.VOT",
                          }));
    // JSON keeps the names as they are, escaped its own way: no control
    // byte stands bare, and what is not UTF-8 is U+FFFD.
    const auto json = tally_of({"--format", "json", forged, "old.VOT", "new\r.VOT"});
    // The cast keeps the bytes of UTF-8 letters, which are negative where char is signed, from
    // counting as control bytes.
    for (const char c : json.output)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    const nlohmann::json parsed = nlohmann::json::parse(json.output);
    EXPECT_EQ(
        parsed["rejected_files"],
        nlohmann::json::parse(R"([{"file": "x\ntally: fine.VOT: rejected: \u001b[2J\uFFFD.VOT", "reason": "empty"}])"));
    // After parsing, the bare CR is back in the name: the reason itself holds the raw bytes, and
    // the terminal's escapes are added for the error lines alone.
    EXPECT_EQ(parsed["duplicate_files"][0]["reason"], "handle \"bob\" is on the newer new\r.VOT");

    // The list's name takes another way into the errors than a ballot's, so it is tried
    // separately.
    const auto list = tally_of({"--list", "no\n.dat", "old.VOT"});
    ASSERT_EQ(list.errors.size(), 1u);
    EXPECT_EQ(list.errors[0].find('\n'), std::string::npos) << list.errors[0];
    EXPECT_NE(list.errors[0].find("no\\x0a.dat"), std::string::npos) << list.errors[0];
}

TEST(tally, a_csv_cell_that_starts_like_a_formula_stays_text)
{
    scratch_dir dir;
    struct cell_case {
        std::string title, cell;
    };
    // An apostrophe is put before a cell whose first character is =, +, - or @, and spreadsheets
    // then show it as text. Such a character further in, or after a blank, changes nothing. Where
    // quotes are needed as well, the apostrophe goes inside them.
    const std::vector<cell_case> cases = {
        {"=1+2", "'=1+2"},
        {"+A1", "'+A1"},
        {"-=Zeal=-", "'-=Zeal=-"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"a=b", "a=b"},
        {" =c", " =c"},
    };
    std::string list, rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        list += cases[i].title + "\r\nx\r\n";
        // Nobody votes, so all entries tie at place 1 with 0 points and stay in list order, with
        // the average left empty.
        rows += "1," + std::to_string(i + 1) + "," + cases[i].cell + ",0,0,\r\n";
    }
    write_file("nxv.dat", list);
    write_file("x.VOT", ballot_of("x", std::vector<block_spec>(cases.size(), {-1, {}})));
    const auto run = tally_of({"--format", "csv", "x.VOT"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "place,number,title,points,votes,average\r\n" + rows);
}

namespace {

// The archives' rules for a results file, as they read one: the compo's
// name in capitals; rows of place (blank in a tie), entry number, points
// and title, the title at column 25; a line indented 27 continues the
// title above; the rule of 79 '='; then the footer, never a row.
struct archive_row {
    int place = 0;
    int number = 0;
    std::string points;
    std::string title; // its lines joined with a blank
};
// What read_archive could make of a report. votes and voters stay -1 until the footer has been
// read, and reading stops at the first broken rule, so the rows are complete only when error is
// empty.
struct archive_file {
    std::string compo;
    std::vector<archive_row> rows;
    int votes = -1, voters = -1;
    std::string error; // "" when every line kept the rules
};

archive_file read_archive(const std::string& text)
{
    // The groups are the place, its dot or blank, the entry number, the points with their padding,
    // the gap and the title. In "    1.  #01   7.2 pts    A" the title starts at 3 + 2 + 1 + 2 + 3
    // + 3 + 3 + 4 + 4 = 25, counted from 0.
    static const std::regex row(R"(^   ( [1-9]|[1-9]\d|  )([. ])  #(\d\d)   ( *\d+(?:\.\d)?) pts( +)(\S.*)$)");
    static const std::regex continuation(R"(^ {27}(\S.*)$)");
    static const std::regex footer(R"(^(\d+) votes? (?:was|were) cast by (\d+) registered voters?$)");
    archive_file a;
    std::istringstream lines(text);
    std::string line;
    // Turns true at the line of '=' signs. From then on lines are compared with the footer alone,
    // so nothing under the rule can become a row.
    bool ruled = false;
    for (int n = 1; std::getline(lines, line); ++n) {
        // Only notes the error; the check at the end of the loop body ends the reading.
        const auto fail = [&](const std::string& why) { a.error = "line " + std::to_string(n) + " " + why; };
        std::smatch m;
        if (n == 1) {
            a.compo = line;
            // Looks for a to z and nothing more, since in the one-byte encodings an accented
            // letter may have no capital and rightly stays small.
            if (line.empty() || std::any_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
                fail("is no compo name in capitals: " + line);
        } else if (ruled) {
            if (a.votes < 0 && std::regex_match(line, m, footer)) {
                a.votes = std::stoi(m[1]);
                a.voters = std::stoi(m[2]);
            }
        } else if (line.empty()) {
            continue;
        } else if (line == std::string(79, '=')) {
            ruled = true;
        } else if (std::regex_match(line, m, row)) {
            const bool tied = m[1] == "  ";
            // The place and its dot are blank together in a tie, or both given.
            if (tied != (m[2] == " ") || (tied && a.rows.empty()))
                fail("has a place neither given nor tied: " + line);
            else if (static_cast<std::size_t>(m.position(6)) != 25)
                fail("has its title off column 25: " + line);
            // A tied row takes over the place of the row above it, so the cases can list the
            // shared place as a number. The padding before the points is cut off.
            a.rows.push_back({tied ? a.rows.back().place : std::stoi(m[1]), std::stoi(m[3]),
                              m[4].str().substr(m[4].str().find_first_not_of(' ')), m[6]});
        } else if (std::regex_match(line, m, continuation) && !a.rows.empty()) {
            // Puts back the blank at which the title was wrapped, so the result can be compared
            // with the title as listed.
            a.rows.back().title += " " + m[1].str();
        } else {
            fail("is neither a row nor a title's continuation: " + line);
        }
        if (!a.error.empty())
            return a;
    }
    if (a.votes < 0)
        a.error = "no footer after the rule";
    return a;
}

// The ballots that give each entry these points: every voter rates each
// entry up to 9 until its points are spent.
void write_ballots_for(const std::vector<int>& points, int voters)
{
    fs::create_directory("votes");
    for (int v = 0; v < voters; ++v) {
        std::vector<block_spec> blocks;
        for (const int p : points) {
            // Voter v gives what is left after the voters before took 9 each: 13 points become 9
            // and 4. There must be enough voters to spend them all, so 1008 points need 112.
            const int given = std::min(9, std::max(0, p - 9 * v));
            // Once its points are spent an entry gets "not voted" and not 0, which would lower its
            // average. An entry meant to have no points gets a 0 from every voter, so that it has
            // votes all the same.
            blocks.push_back({given > 0 || p == 0 ? given : -1, {}});
        }
        write_file(numbered_vote(v), ballot_of("voter " + std::to_string(v), blocks));
    }
}

std::string list_of(const std::vector<std::string>& titles)
{
    std::string list;
    for (const std::string& t : titles)
        list += t + "\r\nentry.exe\r\n";
    return list;
}

} // namespace

TEST(tally, the_results_file_reads_back_by_the_archives_rules)
{
    const std::string long_title =
        "An evening of stars drifting past the porthole of a ship that never lands - the Long "
        "Names Crew";
    const std::string one_word(60, 'w');
    struct archive_case {
        std::string name;
        std::vector<std::string> titles; // code page 437
        std::vector<int> points;
        int voters;
        std::vector<std::string> options;
        std::string compo;                  // as the file must name it, in the output's bytes
        std::vector<archive_row> rows;      // titles in the output's bytes
        std::vector<std::string> raw_lines; // lines that must be in the file as they are
    };
    std::vector<std::string> twelve;
    std::vector<int> twelve_points;
    std::vector<archive_row> twelve_rows;
    for (int e = 1; e <= 12; ++e) {
        twelve.push_back("Entry " + std::to_string(e));
        // Entries 11 and 12 tie at a place of two digits.
        const int p = e == 12 ? 17 : 50 - 3 * e;
        twelve_points.push_back(p);
        twelve_rows.push_back({e == 12 ? 11 : e, e, std::to_string(p), "Entry " + std::to_string(e)});
    }
    // The first line of the long title is 49 characters long; the next word, "a", would make it
    // 51. A word of 60 is not broken but stands on its own line. 1008 is one character wider than
    // the points column, so the gap shrinks from four blanks to three and the title stays at 25.
    // By average B leads with 9.0 from one vote, against 13 / 2 = 6.5.
    const std::vector<archive_case> cases = {
        {"places of one and two digits, a tie at 11",
         twelve,
         twelve_points,
         6,
         {"--compo", "Wild star field compo"},
         "WILD STAR FIELD COMPO",
         twelve_rows,
         {"    9.  #09    23 pts    Entry 9", "   10.  #10    20 pts    Entry 10",
          "        #12    17 pts    Entry 12"}},
        {"a three-way tie: the places after it skipped",
         {"A", "B", "C", "D", "E"},
         {10, 7, 7, 7, 3},
         2,
         {},
         "STARFIELD",
         {{1, 1, "10", "A"}, {2, 2, "7", "B"}, {2, 3, "7", "C"}, {2, 4, "7", "D"}, {5, 5, "3", "E"}},
         {"    5.  #05     3 pts    E"}},
        {"long titles wrap at 50, a word longer than a line whole",
         {long_title, one_word + " and more", "Short - Ann"},
         {18, 9, 0},
         2,
         {},
         "STARFIELD",
         {{1, 1, "18", long_title}, {2, 2, "9", one_word + " and more"}, {3, 3, "0", "Short - Ann"}},
         {"    1.  #01    18 pts    An evening of stars drifting past the porthole of",
          std::string(27, ' ') + "a ship that never lands - the Long Names Crew",
          "    2.  #02     9 pts    " + one_word, std::string(27, ' ') + "and more"}},
        {"authors after \" - \" and \" by \": titles as the list gives them",
         {"Stars - Ann", "Night by the Sea - Bo", "Drift by Cy"},
         {5, 4, 3},
         1,
         {},
         "STARFIELD",
         {{1, 1, "5", "Stars - Ann"}, {2, 2, "4", "Night by the Sea - Bo"}, {3, 3, "3", "Drift by Cy"}},
         {}},
        {"points of four digits take from the gap, the title keeps its column",
         {"Big", "Small"},
         {1008, 9},
         112,
         {},
         "STARFIELD",
         {{1, 1, "1008", "Big"}, {2, 2, "9", "Small"}},
         {"    1.  #01   1008 pts   Big"}},
        {"average: one decimal, the title's column unmoved",
         {"A", "B"},
         {13, 9},
         2,
         {"--method", "average"},
         "STARFIELD",
         {{1, 2, "9.0", "B"}, {2, 1, "6.5", "A"}},
         {"    1.  #02   9.0 pts    B"}},
        {"UTF-8: the titles' letters and pictures, the compo's capitals",
         {"Caf\x82", "Haze \x03",
          "\xA5"
          "and\xA3"},
         {3, 2, 1},
         1,
         {"--compo", "Démo à la carte"},
         "DÉMO À LA CARTE",
         {{1, 1, "3", "Café"}, {2, 2, "2", "Haze ♥"}, {3, 3, "1", "Ñandú"}},
         {}},
        {"code page 437: the list's own bytes; à has no capital there",
         {"Caf\x82", "Haze \x03",
          "\xA5"
          "and\xA3"},
         {3, 2, 1},
         1,
         {"--compo", "Démo à la carte", "--encoding", "cp437"},
         "D\x90MO \x85 LA CARTE",
         {{1, 1, "3", "Caf\x82"},
          {2, 2, "2", "Haze \x03"},
          {3, 3, "1",
           "\xA5"
           "and\xA3"}},
         {}},
        {"latin1: one byte a letter, capitals included",
         {"Caf\x82",
          "\xA5"
          "and\xA3",
          "\xAB Moon"},
         {3, 2, 1},
         1,
         {"--compo", "Démo à la carte", "--encoding", "latin1"},
         "D\xC9MO \xC0 LA CARTE",
         {{1, 1, "3", "Caf\xE9"},
          {2, 2, "2",
           "\xD1"
           "and\xFA"},
          {3, 3, "1", "\xBD Moon"}},
         {}},
    };
    for (const archive_case& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", list_of(c.titles));
        write_ballots_for(c.points, c.voters);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--format", "results", "votes"});
        const auto run = tally_of(args);
        ASSERT_EQ(run.status, 0) << c.name << ": " << (run.errors.empty() ? "" : run.errors[0]);
        const archive_file a = read_archive(run.output);
        // Checked first and with the whole output in the message: after a broken rule the rows are
        // incomplete, and comparing them would mislead.
        ASSERT_EQ(a.error, "") << c.name << "\n" << run.output;
        EXPECT_EQ(a.compo, c.compo) << c.name;
        ASSERT_EQ(a.rows.size(), c.rows.size()) << c.name << "\n" << run.output;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(a.rows[i].place, c.rows[i].place) << c.name << " row " << i;
            EXPECT_EQ(a.rows[i].number, c.rows[i].number) << c.name << " row " << i;
            EXPECT_EQ(a.rows[i].points, c.rows[i].points) << c.name << " row " << i;
            EXPECT_EQ(a.rows[i].title, c.rows[i].title) << c.name << " row " << i;
        }
        // Each voter has one ballot and no case gives --voters, so both figures in the footer are
        // the number of ballots.
        EXPECT_EQ(a.votes, c.voters) << c.name;
        EXPECT_EQ(a.voters, c.voters) << c.name;
        // With a line break put before the output and on both sides of the wanted text, only a
        // whole line can match, leading blanks included. This pins the exact spacing, which the
        // parsed rows no longer show.
        for (const std::string& line : c.raw_lines)
            EXPECT_NE(("\n" + run.output).find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line << "\n"
                                                                                       << run.output;
    }
}

TEST(tally, tsv_splits_the_author_off_and_ties_share_a_place)
{
    scratch_dir dir;
    // The titles try the ways to split: at the last " - " where there are two, at " - " in
    // preference to an earlier " by ", and at " by " where there is no dash. With nothing after "
    // by " there is no author, and the title stays whole, trailing blank and all.
    write_file("nxv.dat", list_of({"Stars - Ann", "Night by the Sea - Bo", "Title - Sub - Cy", "Drift by Dee",
                                   "No author", "Trailing by ", "Caf\x82 by Zo\x82"}));
    // One voter is enough, as no entry has more than 9 points. The two 8s share place 2 and the
    // next entry gets 4.
    write_ballots_for({9, 8, 8, 7, 6, 5, 4}, 1);
    const auto run = tally_of({"--format", "tsv", "votes"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "place\ttitle\tauthor\tpoints\n"
                          "1\tStars\tAnn\t9\n"
                          "2\tNight by the Sea\tBo\t8\n"
                          "2\tTitle - Sub\tCy\t8\n"
                          "4\tDrift\tDee\t7\n"
                          "5\tNo author\t\t6\n"
                          "6\tTrailing by \t\t5\n"
                          "7\tCafé\tZoé\t4\n");
    // Title and author are both converted, each é to the single byte 0xE9.
    const auto latin1 = tally_of({"--format", "tsv", "--encoding", "latin1", "votes"});
    EXPECT_NE(latin1.output.find("\n7\tCaf\xE9\tZo\xE9\t4\n"), std::string::npos) << latin1.output;
}

TEST(tally, a_character_the_encoding_cannot_hold_is_named_and_nothing_is_written)
{
    struct refusal_case {
        std::string name;
        std::vector<std::string> titles;
        std::vector<std::string> options;
        std::string said; // in the error
    };
    // What is tested is the character a byte is shown as. The tab is shown as ○, whose code page
    // 437 byte would be the tab itself, and the line feed in the comment as ◙, which would break
    // the line; so that encoding refuses the two although the list holds those very bytes. Each
    // error says where the character stands, by entry, comment or compo name.
    const std::vector<refusal_case> cases = {
        {"latin1 has no heart", {"Haze \x03", "Plain"}, {"--encoding", "latin1"}, "entry 1 \"Haze ♥\": latin1"},
        {"latin1 has no box drawing",
         {"Plain", "\xC9\xCD\xBB"},
         {"--encoding", "latin1", "--format", "tsv"},
         "entry 2 \"╔═╗\""},
        {"a tab would break code page 437's columns",
         {"Tab\x09"
          "bed"},
         {"--encoding", "cp437", "--format", "tsv"},
         "entry 1 \"Tab○bed\": code page 437 cannot hold \"○\" (U+25CB)"},
        {"the compo's name",
         {"Plain"},
         {"--encoding", "cp437", "--format", "results", "--compo", "Ωmega €"},
         "the compo's name \"Ωmega €\": code page 437 cannot hold \"€\" (U+20AC)"},
        {"a comment's line break",
         {"Plain"},
         {"--encoding", "cp437", "--comments", "c.txt"},
         "comment 1 on entry 1 \"Plain\": code page 437 cannot hold \"◙\""},
    };
    for (const refusal_case& c : cases) {
        scratch_dir dir;
        write_file("nxv.dat", list_of(c.titles));
        std::vector<block_spec> blocks(c.titles.size(), {5, {}});
        // Every case has this comment, but it matters in the last alone, where comments are asked
        // for: the others must fail for their own reason and give just one error.
        blocks[0].rows = {"wow\n!"};
        write_file("a.VOT", ballot_of("a", blocks));
        std::vector<std::string> args = c.options;
        args.push_back("a.VOT");
        const auto run = tally_of(args);
        EXPECT_EQ(run.status, 2) << c.name;
        // The check comes before any output, so no half-written report or comments file is left.
        EXPECT_EQ(run.output, "") << c.name;
        ASSERT_EQ(run.errors.size(), 1u) << c.name;
        EXPECT_NE(run.errors[0].find(c.said), std::string::npos) << c.name << ": " << run.errors[0];
        EXPECT_FALSE(fs::exists("c.txt")) << c.name;
    }
    // JSON is UTF-8 whatever the text outputs' encoding: the heart stands.
    scratch_dir dir;
    write_file("nxv.dat", list_of({"Haze \x03"}));
    write_file("a.VOT", ballot_of("a", {{5, {}}}));
    const auto json = tally_of({"--format", "json", "--encoding", "latin1", "a.VOT"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(nlohmann::json::parse(json.output)["entries"][0]["title"], "Haze ♥");
}
