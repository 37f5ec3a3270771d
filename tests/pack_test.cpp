// The bundled pack as a voter meets it: the shell starting the real effect
// programs on one shared machine, and surviving an entry that crashes.

#include "ballot/ballot.h"
#include "pack/programs.h"
#include "platform/hosts/run.h"
#include "platform/launchers/in_process_launcher.h"
#include "platform/launchers/shared_pc.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/ports/screen_recorder.h"
#include "registry_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Splits at CRLF. A CRLF at the very end adds no empty line, while an empty line in the middle is
// kept: "A\r\n\r\nB\r\n" gives "A", "" and "B".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // Without a further CRLF, end is npos and the count is far too large; substr cuts it to
        // what is left, so an unfinished last line is still returned.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return lines;
}

// Reads one row of an 80-column text dump, in which each cell is a character byte followed by an
// attribute byte. Row 2 begins at byte 2 * 80 * 2 = 320. The dump must reach to the end of the
// row, so callers check its size first.
std::string row_of(const std::string& dump, int row)
{
    std::string s;
    for (int c = 0; c < 80; ++c)
        s += dump[static_cast<std::size_t>((row * 80 + c) * 2)];
    return s;
}

using registry_file::program;

// A test of every program that runs from its script alone (the effects, and
// any program added since), one case a row.
class alone : public testing::TestWithParam<program> {};
// The cases come from the registry, so a new row that runs alone is tested without a change here.
INSTANTIATE_TEST_SUITE_P(pack, alone, testing::ValuesIn(registry_file::programs_where([](const program& p) {
                             return p.runs_alone;
                         })),
                         registry_file::name_of{});

// Every program whose binary runs as its row with no arguments (the shell
// too, with the list beside it).
class no_arguments : public testing::TestWithParam<program> {};
INSTANTIATE_TEST_SUITE_P(pack, no_arguments, testing::ValuesIn(registry_file::programs_where([](const program& p) {
                             return p.args.empty() && p.native_args.empty();
                         })),
                         registry_file::name_of{});

// Every program of the registry.
class every_row : public testing::TestWithParam<program> {};
INSTANTIATE_TEST_SUITE_P(pack, every_row, testing::ValuesIn(registry_file::programs()), registry_file::name_of{});

} // namespace

// The list alternates titles at even lines and paths at odd ones. Its programs must be the
// registry rows marked for it, in the same order.
TEST(pack, the_bundled_list_names_the_programs_its_rows_say_with_a_short_title)
{
    const auto lines = lines_of(read_file(fs::path(STARFIELD_SOURCE_DIR) / "pack" / "nxv.dat"));
    std::vector<std::string> listed;
    for (const program& p : registry_file::programs())
        if (p.in_pack_list)
            listed.push_back(p.name);
    // With no rows marked, an empty list would pass the comparisons below.
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(lines.size(), 2 * listed.size());
    std::vector<std::string> programs;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_LE(lines[i].size(), 20u) << lines[i];
        programs.push_back(fs::path(lines[i + 1]).filename().string());
        // The path is compared whole, because the filename taken above would look the same under
        // any other folder.
        EXPECT_EQ(lines[i + 1], "../build/bin/" + programs.back());
    }
    EXPECT_EQ(programs, listed);
}

// Runs the real shell with a real entry as a process of its own, and takes three dumps: during the
// entry, after it has ended and back on the voting screen. Their sizes tell which screen was up,
// their text what was left on it.
TEST(pack, an_entry_runs_on_the_shells_machine_and_its_closing_text_stays)
{
    const fs::path dir = test_support::fresh_dir("pack_run");
    write_file(dir / "nxv.dat", "Drunk starfield\r\n" + test_support::program("stagger") + "\r\n");
    // Alt+R starts stagger; its second of title passes on the shared clock,
    // 'a' ends it, space comes back, Esc leaves.
    write_file(dir / "s.txt", "type voter\nkey enter\nkey tab\nkey ctrl+right\nkey alt+r\nwait 1500\n"
                              "dump " +
                                  (dir / "stars.bin").string() + "\nkey a\nwait 200\ndump " +
                                  (dir / "prompt.bin").string() + "\nkey space\nwait 200\ndump " +
                                  (dir / "vote.bin").string() + "\nkey esc\n");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("ballot") +
                                            "' --headless --script s.txt");
    EXPECT_EQ(r.status, 0);
    // The order shows control passing from the shell to the entry and back: the question for a
    // nick, the entry's title and closing line, then the shell's prompt and goodbye.
    EXPECT_EQ(r.out, "what's yer nick buddy? \nvoter\ndrunk starfield!\nWobbl\u00a1r [pc][vga][96] - NX 1!\n\n"
                     "press sum key to get back to the NX voting thingie\nThanx for voting!\n");
    EXPECT_EQ(read_file(dir / "stars.bin").size(), 64000u + 768u); // the entry's picture, in the shell's dump
    const std::string prompt = read_file(dir / "prompt.bin");
    ASSERT_EQ(prompt.size(), 25u * 160);
    // The screen holds the inverted exclamation mark as byte 0xAD of code page 437; on standard
    // output the same character arrives as UTF-8.
    EXPECT_EQ(row_of(prompt, 0).substr(0, 29), "Wobbl\xADr [pc][vga][96] - NX 1!");
    EXPECT_EQ(row_of(prompt, 2).substr(0, 50), "press sum key to get back to the NX voting thingie");
    // Twice the 4000 bytes of the prompt's dump, so the size alone shows that the voting screen
    // has replaced the prompt.
    EXPECT_EQ(read_file(dir / "vote.bin").size(), 8000u);
    // The line after the handle is the vote. One ctrl+right moves it from "-" to "0", as here; two
    // move it to "1", as in the crash test below.
    EXPECT_EQ(read_file(dir / "voter.VOT"), "Handle: voter\r\n0\r\n\x1B\r\n");
}

// The entry is a shell script that sends SIGSEGV to itself. One dump is taken just before alt+r
// and one after the prompt has been dismissed; they must be equal byte for byte, with the vote and
// the typed text kept.
TEST(pack, a_crashing_entry_changes_nothing_in_the_shell)
{
    const fs::path dir = test_support::fresh_dir("pack_crash");
    write_file(dir / "crash", "#!/bin/sh\nkill -SEGV $$\n");
    // Without the execute permission the entry could not start, and the test would see a failed
    // start where it wants a crash.
    fs::permissions(dir / "crash", fs::perms::owner_all);
    write_file(dir / "nxv.dat", "Crasher\r\ncrash\r\n");
    write_file(dir / "s.txt", "type voter\nkey enter\nkey tab\nkey ctrl+right\nkey ctrl+right\ntype fine\n"
                              "dump " +
                                  (dir / "before.bin").string() +
                                  "\nkey alt+r\nwait 200\nkey space\n"
                                  "wait 200\ndump " +
                                  (dir / "after.bin").string() + "\nkey esc\n");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("ballot") +
                                            "' --headless --script s.txt 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("press sum key to get back to the NX voting thingie\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "before.bin"), read_file(dir / "after.bin"));
    EXPECT_EQ(read_file(dir / "voter.VOT"), "Handle: voter\r\n1\r\nfine\r\n\x1B\r\n");
}

// The script's background part keeps the parent's process id in $$, and exec puts stagger in the
// parent's place under that same id. The kill therefore hits stagger itself, after one second of
// real time.
TEST(pack, an_entry_killed_in_graphics_mode_leaves_the_shell_its_text_screen)
{
    const fs::path dir = test_support::fresh_dir("pack_kill");
    // stagger, killed by a signal a second into its frames; the script's
    // long wait keeps it from ending by itself on the virtual clock first.
    write_file(dir / "killed",
               "#!/bin/sh\n( sleep 1; kill -KILL $$ ) &\nexec '" + test_support::program("stagger") + "'\n");
    fs::permissions(dir / "killed", fs::perms::owner_all);
    write_file(dir / "nxv.dat", "Killed\r\nkilled\r\n");
    // The wait is 100,000 seconds of the virtual clock, while the kill comes on the real one. The
    // prompt's dump is taken after that wait, when the shell has control again.
    write_file(dir / "s.txt", "type voter\nkey enter\nkey tab\ntype still here\ndump " + (dir / "before.bin").string() +
                                  "\nkey alt+r\nwait 100000000\ndump " + (dir / "prompt.bin").string() +
                                  "\nkey space\nwait 200\ndump " + (dir / "after.bin").string() + "\nkey esc\n");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("ballot") +
                                            "' --headless --script s.txt 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\npress sum key to get back to the NX voting thingie\nThanx for voting!\n"),
              std::string::npos);
    const std::string prompt = read_file(dir / "prompt.bin");
    ASSERT_EQ(prompt.size(), 25u * 160); // the text screen, not the entry's graphics
    // The prompt is on row 1 here and on row 2 in the normal run, where the entry's closing line
    // comes first. A killed entry prints none.
    EXPECT_EQ(row_of(prompt, 1).substr(0, 50), "press sum key to get back to the NX voting thingie");
    EXPECT_EQ(read_file(dir / "before.bin"), read_file(dir / "after.bin"));
    EXPECT_EQ(read_file(dir / "voter.VOT"), "Handle: voter\r\n-\r\nstill here\r\n\x1B\r\n");
}

// The same script serves every program: to the shell the typed text is the voter's nick. The
// window closes after 2.5 virtual seconds, and the exit status must be the one in the program's
// row.
TEST_P(no_arguments, closing_the_window_ends_it_as_its_own_ending_would)
{
    const program& p = GetParam();
    const fs::path dir = test_support::fresh_dir("pack_close_" + p.name);
    // Written for each program, though it is the shell that needs a list beside it.
    write_file(dir / "nxv.dat", "Drunk starfield\r\n" + test_support::program("stagger") + "\r\n");
    write_file(dir / "s.txt", "type voter\nkey enter\nwait 2500\nclose\n");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program(p.name) +
                                            "' --headless --script s.txt 2>&1");
    EXPECT_EQ(r.status, p.status) << r.out; // smear ends with 2, as its row says
    if (p.list) {
        EXPECT_TRUE(fs::exists(dir / "voter.VOT")); // the shell wrote its ballot
    }
}

// Gives stagger a descriptor that no shell prepared. It must say so in one line, run on a machine
// of its own and leave the files behind the descriptor unchanged.
TEST(handoff, a_descriptor_that_is_no_virtual_pc_is_refused_and_left_alone)
{
    const fs::path dir = test_support::fresh_dir("handoff_refused");
    // Longer than the shared block, so a program that mapped it unchecked would find enough room
    // to write. The uniform filling makes any changed byte show up.
    const std::string victim(sizeof(platform::shared_block) + 4096, 'v');
    write_file(dir / "s.txt", "wait 1500\nkey a\n");
    struct example {
        const char* name;
        std::string redirect; // gives the program descriptor 5, or not
    };
    // The second file has exactly the right size, so a check of the size alone would accept it.
    // The "<>" opens the files for reading and writing, so it is not a missing permission that
    // protects them.
    const std::vector<example> examples = {
        {"any file", "5<> victim.bin"},
        {"a file of exactly the block's size", "5<> exact.bin"},
        {"a pipe", "5< /dev/zero"},
        {"a descriptor that is not open", ""},
    };
    for (const auto& e : examples) {
        // Both files are written anew for each example, so damage done in one cannot be blamed on
        // the next.
        write_file(dir / "victim.bin", victim);
        write_file(dir / "exact.bin", std::string(sizeof(platform::shared_block), 'v'));
        // The variable and the redirection apply to this one command, so descriptor 5 is opened
        // for stagger and not for the test.
        const auto r = test_support::run_binary("cd '" + dir.string() + "' && VIRTUAL_PC_FD=5 '" +
                                                test_support::program("stagger") + "' --headless --script s.txt " +
                                                e.redirect + " 2>err.txt");
        EXPECT_EQ(r.status, 0) << e.name; // stagger ran on its own machine
        EXPECT_EQ(r.out, "drunk starfield!\nWobbl\u00a1r [pc][vga][96] - NX 1!\n") << e.name;
        const std::string error = read_file(dir / "err.txt");
        EXPECT_NE(error.find("VIRTUAL_PC_FD=5 is not a virtual PC handed over by the shell"), std::string::npos)
            << e.name << ": " << error;
        // One newline in the whole error output means the refusal is a single line and nothing
        // else was reported.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << e.name;
        EXPECT_EQ(read_file(dir / "victim.bin"), victim) << e.name;
        EXPECT_EQ(read_file(dir / "exact.bin"), std::string(sizeof(platform::shared_block), 'v')) << e.name;
    }
    fs::remove_all(dir);
}

// The shell itself is started with a VIRTUAL_PC_FD that it did not set. Its entry must be given
// the shell's own value; had the 999 been passed on, the entry would not find the machine it is
// meant to share.
TEST(handoff, an_inherited_variable_gives_way_to_the_shells_own)
{
    const fs::path dir = test_support::fresh_dir("handoff_stale");
    write_file(dir / "nxv.dat", "Drunk starfield\r\n" + test_support::program("stagger") + "\r\n");
    write_file(dir / "s.txt", "type voter\nkey enter\nkey tab\nkey alt+r\nwait 1500\nkey a\nwait 200\nkey space\n"
                              "wait 200\nkey esc\n");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && VIRTUAL_PC_FD=999 '" +
                                            test_support::program("ballot") + "' --headless --script s.txt 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("drunk starfield!"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / "voter.VOT"), "Handle: voter\r\n-\r\n\x1B\r\n");
    fs::remove_all(dir);
}

TEST(handoff, an_entry_that_scribbles_over_the_machine_changes_nothing_of_the_shell)
{
    const fs::path dir = test_support::fresh_dir("handoff_scribble");
    // Every byte of the screen, keyboard, mouse and file state becomes 0x5A;
    // only the headless run's virtual clock and script position, which a
    // started program rightly moves on, are left as they are.
    const std::size_t state = offsetof(platform::shared_block, state);
    const std::size_t clock = state + offsetof(platform::pc_state, clock_us);
    const std::size_t flag = state + offsetof(platform::pc_state, file_failed);
    // Builds a shell command that overwrites count bytes of the shared block from offset at. With
    // bs=1 dd counts its seek in bytes, and conv=notrunc keeps it from cutting the block off at
    // that point.
    const auto scribble = [](std::size_t at, std::size_t count) {
        return "head -c " + std::to_string(count) +
               " /dev/zero | tr '\\000' 'Z' | dd of=/dev/fd/$VIRTUAL_PC_FD bs=1 seek=" + std::to_string(at) +
               " conv=notrunc 2>/dev/null\n";
    };
    // Two ranges are overwritten: from the start of the state up to, but not including, clock_us,
    // and the single byte of file_failed. What lies in front of the state is not touched. The
    // range depends on the order of the members in pc_state, so moving clock_us changes what this
    // test covers.
    write_file(dir / "scribble", "#!/bin/sh\n" + scribble(state, clock - state) + scribble(flag, 1));
    fs::permissions(dir / "scribble", fs::perms::owner_all);
    write_file(dir / "nxv.dat", "Scribbler\r\nscribble\r\n");
    write_file(dir / "s.txt", "type voter\nkey enter\nkey tab\nkey ctrl+right\nkey ctrl+right\ntype keep me\n"
                              "dump " +
                                  (dir / "before.bin").string() + "\nkey alt+r\nwait 500\nkey space\nwait 200\ndump " +
                                  (dir / "after.bin").string() + "\nkey esc\n");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("ballot") +
                                            "' --headless --script s.txt 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // The shell must restore its screen from something the entry could not reach, since the shared
    // copy was overwritten.
    EXPECT_EQ(read_file(dir / "before.bin"), read_file(dir / "after.bin"));
    EXPECT_EQ(read_file(dir / "voter.VOT"), "Handle: voter\r\n1\r\nkeep me\r\n\x1B\r\n");
    fs::remove_all(dir);
}

// Where there are no processes the shell runs its entries in its own, from
// the pack's table: every program must show the same bytes as when it runs
// as a process of its own.
TEST_P(alone, as_an_entry_it_shows_the_same_bytes_in_the_shell_s_process_as_in_its_own)
{
    // The shell runs the entry twice, first as a process and then inside this test, with the same
    // keys and waits. Equal dumps at three moments and equal ballots show that both ways of
    // starting look the same to a voter.
    const program& c = GetParam();
    test_support::working_folder here("in_process_" + c.name);
    const fs::path dir = here.path();
    // The two scripts differ just in the names of their dumps: "process" gives
    // process_running.bin, "in_one" gives in_one_running.bin. The keys that start and end the
    // program come from its registry row.
    const auto script = [&](const std::string& run) {
        const auto dump = [&](const std::string& name) { return "dump " + (dir / (run + name)).string() + "\n"; };
        return "type voter\nkey enter\nkey tab\nkey ctrl+right\ntype seen\nkey alt+r\n" + c.start + "wait 1500\n" +
               dump("_running.bin") + c.ending + dump("_ended.bin") + "key space\nwait 200\n" + dump("_back.bin") +
               "key esc\n";
    };
    write_file(dir / "nxv.dat", "Entry\r\n../bin/" + c.name + "\r\n");
    fs::create_directories(dir / "bin");
    // The path in the list has to lead to a real binary for the first run. The second run takes
    // the program's name from that same path and looks it up in the pack's table.
    fs::copy_file(test_support::program(c.name), dir / "bin" / c.name);
    write_file(dir / "process.txt", script("process"));
    // The list names ../bin/NAME from a folder of its own, as the bundled one does.
    fs::create_directories(dir / "vote");
    fs::rename(dir / "nxv.dat", dir / "vote" / "nxv.dat");
    const auto native =
        test_support::run_binary("cd '" + (dir / "vote").string() + "' && '" + test_support::program("ballot") +
                                 "' --headless --script ../process.txt 2>&1");
    ASSERT_EQ(native.status, 0) << native.out;
    const std::string native_ballot = read_file(dir / "vote" / "voter.VOT");
    // Removed so that the ballot read after the second run is certain to be the second run's.
    fs::remove(dir / "vote" / "voter.VOT");

    // The shell now runs inside this process and uses this process's folder, so it must stand
    // where the first run did to find nxv.dat and leave voter.VOT.
    fs::current_path(dir / "vote");
    platform::in_process_launcher launcher(pack::programs());
    platform::headless_setup setup;
    // The setup holds a pointer, so the launcher has to outlive the run.
    setup.programs = &launcher;
    const auto in_one = platform::run_headless(ballot::ballot_main, script("in_one"), setup);
    EXPECT_EQ(in_one.exit_code, 0);
    // The console's log also keeps what graphics modes draw, which no
    // process prints; the closing lines are the same.
    EXPECT_TRUE(in_one.console.ends_with("\npress sum key to get back to the NX voting thingie\nThanx for voting!\n"));
    EXPECT_EQ(read_file(dir / "vote" / "voter.VOT"), native_ballot);
    for (const std::string moment : {"_running.bin", "_ended.bin", "_back.bin"}) {
        const std::string expected = read_file(dir / ("process" + moment));
        // Two empty dumps would also be equal, so the expected one has to hold something.
        EXPECT_FALSE(expected.empty()) << moment;
        // Compared inside EXPECT_TRUE so that a difference does not print whole binary dumps.
        EXPECT_TRUE(read_file(dir / ("in_one" + moment)) == expected) << moment << " differs";
    }
}

// Both kinds of slash separate folders, .EXE and .COM are dropped in any case, and the rest is
// lowered: "C:\NX\TUMBLE.COM" gives "tumble". A name that is nothing but ".EXE" keeps it, and a
// path ending in a slash gives an empty name.
TEST(in_process, a_path_names_its_program_as_dos_would)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"stagger", "stagger"},
        {"FX\\HAZE.EXE", "haze"},
        {"../build/bin/haze_retrace", "haze_retrace"},
        {"C:\\NX\\TUMBLE.COM", "tumble"},
        {"Smear.Exe", "smear"},
        {".EXE", ".exe"},
        {"dir/", ""},
    };
    for (const auto& [path, name] : names)
        EXPECT_EQ(platform::in_process_launcher::program_name(path), name) << path;
}

// The first entry is looked up as "nothing", which the table lacks; the second is found and
// throws. The script tries both in one session, so the shell must also go on after the first
// failure.
TEST(in_process, a_missing_program_is_dos_error_2_and_a_failing_one_returns_to_the_shell)
{
    test_support::working_folder here("in_process_missing");
    write_file("nxv.dat", "Nothing\r\nFX\\NOTHING.EXE\r\nFailing\r\nfails\r\n");
    // It switches to graphics before throwing, so the shell has a screen to repair and not just an
    // exception to survive.
    static constexpr auto fails = [](platform::machine& pc, std::span<const std::string>) -> int {
        pc.set_video_mode(platform::mode_graphics);
        throw std::runtime_error("out of luck");
    };
    const std::array<platform::program_entry, 1> table = {{{"fails", fails}}};
    platform::in_process_launcher launcher(table);
    platform::headless_setup setup;
    setup.programs = &launcher;
    // The dump comes after the second alt+r and before its prompt is dismissed, so it shows the
    // screen as the failed entry's return left it.
    const auto r = platform::run_headless(ballot::ballot_main,
                                          "type voter\nkey enter\nkey tab\nkey alt+r\nwait 200\nkey space\nkey pgdn\n"
                                          "key alt+r\nwait 200\ndump after.bin\nkey space\nkey esc\n",
                                          setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.console.find("!File not found! "), std::string::npos) << r.console;
    // The failed entry's graphics are gone: the shell's text screen is back.
    EXPECT_EQ(read_file("after.bin").size(), 25u * 160);
    EXPECT_TRUE(fs::exists("voter.VOT"));
}

namespace {

// What an entry that runs after a hostile one finds of the shell's machine.
struct machine_seen {
    // Set by the second entry. Without it the checks that expect null or false would pass on the
    // defaults even if that entry had never run.
    bool looked = false;
    bool has_programs = false;
    std::size_t limit = 0;
    const platform::screen_recorder* recorder = nullptr;
    bool keep_last_shown = false;
    bool large_block = false; // a block past a lowered limit was had
};
// The entries are lambdas without captures, so they report through this one object. The test
// resets it before each round.
machine_seen& seen()
{
    static machine_seen one;
    return one;
}

// Counts the pictures it is handed, so a recorder left behind by an entry would give itself away.
struct counting_recorder final : platform::screen_recorder {
    int pictures = 0;
    void add(const platform::pc_state&, std::int64_t) override { ++pictures; }
};
// It lives until the program ends, so the pointer an entry puts into the machine stays valid even
// if it were not taken out again.
counting_recorder& stray_recorder()
{
    static counting_recorder one;
    return one;
}

// It has no base class, so a handler for std::exception would not catch it.
struct odd_throw {};

} // namespace

// Each round starts a hostile entry from the shell, then a second entry that records the state of
// the machine. The shell must finish its session, write its ballot and have its machine's settings
// back before the second entry starts.
TEST(in_process, an_entry_that_ends_the_process_or_changes_the_machine_ends_only_itself)
{
    struct hostile {
        const char* name;
        platform::program_main main;
    };
    const std::vector<hostile> entries = {
        {"throws an int", [](platform::machine&, std::span<const std::string>) -> int { throw 42; }},
        {"throws a type of its own",
         [](platform::machine&, std::span<const std::string>) -> int { throw odd_throw{}; }},
        {"calls exit",
         [](platform::machine& pc, std::span<const std::string>) -> int {
             // The graphics mode is set first, so the shell must also recover its screen after the
             // exit.
             pc.set_video_mode(platform::mode_graphics);
             // The entry shares the test's process. An exit that got through would end the whole
             // test program with status 3.
             std::exit(3);
         }},
        {"calls quick_exit", [](platform::machine&, std::span<const std::string>) -> int { std::quick_exit(4); }},
        {"changes the machine's own members",
         [](platform::machine& pc, std::span<const std::string>) {
             platform::machine_drive drive(pc);
             // Were this to last, the shell would have nothing to start the second entry with.
             drive.set_programs(nullptr);
             drive.set_recorder(&stray_recorder());
             drive.keep_last_shown(true);
             pc.memory_limit = 1000;
             return 0;
         }},
        {"lowers the memory limit below what the shell holds",
         [](platform::machine& pc, std::span<const std::string>) {
             pc.memory_limit = 1000; // the shell already holds its 60000-byte store
             // The request is a hundred times the lowered limit and must be refused, even though
             // the shell already holds more than that limit allows. The answer is kept in seen()
             // because the test reads it after the run.
             seen().large_block = pc.try_allocate<std::uint8_t>(100000).has_value();
             return 0;
         }},
    };
    // Runs after each: what the shell's machine holds then.
    const platform::program_main look = [](platform::machine& pc, std::span<const std::string>) {
        // The second entry gets the same machine as the hostile one, so what it reads here is what
        // the shell was left with.
        seen().looked = true;
        const platform::machine_drive drive(pc);
        seen().has_programs = drive.programs() != nullptr;
        seen().limit = pc.memory_limit;
        seen().recorder = drive.recorder();
        seen().keep_last_shown = drive.keeps_last_shown();
        return 0;
    };
    for (const hostile& h : entries) {
        SCOPED_TRACE(h.name);
        test_support::working_folder here("in_process_hostile");
        write_file("nxv.dat", "Hostile\r\nhostile\r\nLook\r\nlook\r\n");
        // The names must match the program lines of nxv.dat, since the launcher finds an entry by
        // them.
        const std::array<platform::program_entry, 2> table = {{{"hostile", h.main}, {"look", look}}};
        platform::in_process_launcher launcher(table);
        platform::headless_setup setup;
        setup.programs = &launcher;
        seen() = {};
        stray_recorder().pictures = 0;
        // Keeps what is written to standard error during the run out of the test's output. The
        // capture must be ended by the matching call after the run, which here throws the text
        // away.
        testing::internal::CaptureStderr();
        const auto r = platform::run_headless(ballot::ballot_main,
                                              "type voter\nkey enter\nkey tab\ntype a\nkey ctrl+right\nkey alt+r\n"
                                              "wait 200\nkey space\nwait 100\ntype b\nkey pgdn\nkey alt+r\nwait 200\n"
                                              "key space\nwait 100\ntype c\nkey esc\n",
                                              setup);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.console.ends_with("Thanx for voting!\n")) << r.console;
        EXPECT_EQ(r.console.find("!File not found!"), std::string::npos) << r.console;
        // "a" was typed before the hostile entry and "b" after it, and together they form the text
        // "ab": the shell kept both its text and its place in it. The second block is the other
        // entry, without a vote and with the text "c".
        EXPECT_EQ(read_file("voter.VOT"), "Handle: voter\r\n0\r\nab\r\n\x1B\r\n-\r\nc\r\n\x1B\r\n");
        EXPECT_TRUE(seen().looked);
        EXPECT_TRUE(seen().has_programs);
        // The limit is 2^30 = 1,073,741,824 bytes again, not the 1000 that two of the entries set.
        EXPECT_EQ(seen().limit, std::size_t{1} << 30);
        EXPECT_EQ(seen().recorder, nullptr);
        EXPECT_FALSE(seen().keep_last_shown);
        EXPECT_FALSE(seen().large_block);
        // The recorder was not merely removed at the end: it received no picture while it was set.
        EXPECT_EQ(stray_recorder().pictures, 0);
    }
}

// The registry is the pack: every row is a built program that says what
// the row says, and the bundled list names only programs it has.
TEST_P(every_row, is_a_built_program_with_the_row_s_help)
{
    const program& p = GetParam();
    // The parameter comes from the build's file and this row from the C++ table, so the test
    // compares the two and the binary's help with them.
    const pack::program_row* row = pack::find_program(p.name);
    ASSERT_NE(row, nullptr) << "programs.json and the C++ table differ";
    // tally is the count on the command line; its row is its prizegiving.
    const auto help =
        test_support::run_binary(test_support::program(p.name) + " " + registry_file::joined(p.native_args) + "--help");
    EXPECT_EQ(help.status, 0);
    // The first line of the help must be the name, " - " and the summary. The usage is looked for
    // anywhere in the output, and just for rows that have one.
    EXPECT_EQ(help.out.substr(0, help.out.find('\n')), p.name + " - " + std::string(row->info.summary));
    if (!row->info.usage.empty()) {
        EXPECT_NE(help.out.find(std::string(row->info.usage)), std::string::npos);
    }
    EXPECT_EQ(row->in_menu, p.in_menu);
}

// Both lists must have the same names in the same order, so a program added to one has to be added
// to the other at the same place.
TEST(registry, the_table_and_the_build_s_file_are_one_list_and_the_bundled_list_names_only_its_programs)
{
    std::vector<std::string> table;
    for (const pack::program_row& row : pack::registry()) {
        table.emplace_back(row.info.name);
        // Compares addresses: the lookup must return the very row of the registry, not a copy of
        // it.
        EXPECT_EQ(pack::find_program(row.info.name), &row);
    }
    std::vector<std::string> file;
    for (const program& p : registry_file::programs())
        file.push_back(p.name);
    EXPECT_EQ(table, file);
    EXPECT_EQ(pack::programs().size(), table.size());
    EXPECT_EQ(pack::find_program("nothing"), nullptr);
    const std::string list = read_file(std::string(STARFIELD_SOURCE_DIR) + "/pack/nxv.dat");
    for (std::size_t at = 0, line = 0; at < list.size(); ++line) {
        const std::size_t end = list.find("\r\n", at);
        const std::string text = list.substr(at, end - at);
        if (line % 2 == 1) {
            EXPECT_NE(pack::find_program(platform::in_process_launcher::program_name(text)), nullptr) << text;
        }
        at = end == std::string::npos ? list.size() : end + 2;
    }
}
