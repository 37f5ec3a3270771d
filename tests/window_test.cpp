// The built programs in a real X window, driven as a voter would: quick
// clicks on the menu bar, typing, the window manager's close, signals and a
// vanishing X server, each checked on the ballot file's bytes or on the
// screenshot the host writes for Ctrl+Alt+P.

#include "pack/programs.h"
#include "x_session.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "x_picture.h" // last: Xlib's macros

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using x_session::program_run;
using x_session::wait_until;
namespace shell = x_session::shell;

namespace {

// One X server for the whole suite keeps the run short; each test still has
// its own programs and folders.
class window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<x_session::x_server>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(server_->ok()) << server_->error();
        ASSERT_TRUE(server_->park_pointer());
    }

    static const x_session::x_server& x() { return *server_; }

    // Steps as a voter gives them: "text:..." is typed, anything else is an
    // xdotool key name; runs of keys go in one call.
    static bool perform(const std::vector<std::string>& steps)
    {
        std::vector<std::string> keys;
        const auto flush = [&] {
            const bool ok = keys.empty() || x().keys(keys);
            keys.clear();
            return ok;
        };
        for (const auto& s : steps) {
            if (s.rfind("text:", 0) == 0) {
                if (!flush() || !x().type(s.substr(5)))
                    return false;
            } else {
                keys.push_back(s);
            }
        }
        const bool ok = flush();
        std::this_thread::sleep_for(400ms); // let the shell take the last keys before what comes next
        return ok;
    }

    // The page shown, by screenshot; a few tries allow for a redraw still to
    // come, which never turns a click that was lost into one that acted.
    static std::string page_after(program_run& run, shell::page wanted)
    {
        std::string seen = "no screenshot (Ctrl+Alt+P wrote no <program>_NNN_raw.png); " + run.report();
        wait_until(
            [&] {
                const auto shot = x_session::take_screenshot(x(), run);
                if (!shot)
                    return false;
                const shell::page p = shell::page_shown(shot->raw_picture);
                seen = shell::page_name(p);
                return p == wanted;
            },
            5s, 100ms);
        return seen;
    }

    static bool gone(pid_t pid)
    {
        return pid <= 0 || wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s);
    }

    static std::unique_ptr<x_session::x_server> server_;
};

std::unique_ptr<x_session::x_server> window::server_;

const std::string no_vote = "Handle: bob\r\n-\r\n\x1B\r\n";

// Tab to VOTE, the comment "hi", rating 1: what the close and signal cases
// have typed when they end.
const std::vector<std::string> vote_hi = {"Tab", "text:hi", "ctrl+Right", "ctrl+Right"};
const std::string voted_hi = "Handle: bob\r\n1\r\nhi\r\n\x1B\r\n";

enum class situation { prompt, info, vote, editorial, entry_running, after_entry };

const char* situation_name(situation s)
{
    switch (s) {
    case situation::prompt: return "at the nickname prompt";
    case situation::info: return "on INFO";
    case situation::vote: return "on VOTE";
    case situation::editorial: return "on EDITORIAL";
    case situation::entry_running: return "while an entry runs";
    default: return "at the wait after an entry";
    }
}

} // namespace

TEST_F(window, a_quick_click_on_each_menu_word_or_tab_shows_its_page)
{
    program_run run(x(), "ballot");
    ASSERT_EQ(shell::start(x(), run), "");
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_EQ(page_after(run, shell::page::info), "INFO");

    struct step_case {
        const char* how;
        shell::zone zone; // clicked, unless the step is a Tab
        shell::page page;
    };
    const std::vector<step_case> steps = {
        {"click", shell::vote, shell::page::vote},
        {"click", shell::editorial, shell::page::editorial},
        {"click", shell::info, shell::page::info},
        {"click", shell::editorial, shell::page::editorial},
        {"click", shell::vote, shell::page::vote},
        {"click", shell::info, shell::page::info},
        {"Tab", {}, shell::page::vote},
        {"Tab", {}, shell::page::editorial},
        {"Tab", {}, shell::page::info},
    };
    for (const auto& s : steps) {
        if (std::string(s.how) == "Tab") {
            ASSERT_TRUE(perform({"Tab"}));
        } else {
            ASSERT_TRUE(x().click_cell(run.window(), s.zone.middle(), shell::menu_row)) << run.report();
        }
        EXPECT_EQ(page_after(run, s.page), shell::page_name(s.page)) << s.how << " to " << shell::page_name(s.page);
    }
    ASSERT_TRUE(perform({"Escape"}));
    EXPECT_TRUE(x_session::exited_with(run.process().wait_exit(10s), 0)) << run.report();
}

TEST_F(window, twenty_quick_clicks_in_a_row_all_act)
{
    program_run run(x(), "ballot");
    ASSERT_EQ(shell::start(x(), run), "");
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_EQ(page_after(run, shell::page::info), "INFO"); // shown, so ready for the mouse
    int acted = 0;
    std::string lost;
    for (int i = 0; i < 20; ++i) {
        const bool to_vote = i % 2 == 0;
        const shell::page wanted = to_vote ? shell::page::vote : shell::page::info;
        ASSERT_TRUE(x().click_cell(run.window(), (to_vote ? shell::vote : shell::info).middle(), shell::menu_row))
            << run.report();
        const std::string seen = page_after(run, wanted);
        if (seen == shell::page_name(wanted))
            ++acted;
        else
            lost += " click " + std::to_string(i + 1) + " showed " + seen + ";";
    }
    EXPECT_EQ(acted, 20) << lost;
}

TEST_F(window, a_quick_click_on_quit_saves_and_leaves_every_time)
{
    int acted = 0, lost = 0;
    std::string failures;
    // Three lost clicks already settle it; the rest would only add minutes.
    for (int i = 0; i < 20 && lost < 3; ++i) {
        program_run run(x(), "ballot", {}, "quit" + std::to_string(i));
        ASSERT_TRUE(x().park_pointer()); // each click comes with a move into the new window
        ASSERT_EQ(shell::start(x(), run), "");
        ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
        ASSERT_EQ(page_after(run, shell::page::info), "INFO");
        ASSERT_TRUE(x().click_cell(run.window(), shell::quit.middle(), shell::menu_row)) << run.report();
        const auto status = run.process().wait_exit(3s);
        const bool ok = x_session::exited_with(status, 0) && x_session::read_file(run.work() / "bob.VOT") == no_vote &&
                        run.out().ends_with("Thanx for voting!\n");
        if (ok) {
            ++acted;
        } else {
            ++lost;
            failures += " run " + std::to_string(i + 1) + ": " + run.report() + ";";
        }
    }
    EXPECT_EQ(acted, 20) << lost << " lost:" << failures;
}

TEST_F(window, a_click_without_a_move_acts_where_the_pointer_rests)
{
    program_run run(x(), "ballot");
    ASSERT_EQ(shell::start(x(), run), "");
    // The pointer comes to rest on QUIT's place while the prompt is shown.
    ASSERT_TRUE(x().move_to_cell(run.window(), shell::quit.middle(), shell::menu_row));
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_EQ(page_after(run, shell::page::info), "INFO");
    ASSERT_TRUE(x().click_here());
    EXPECT_TRUE(x_session::exited_with(run.process().wait_exit(5s), 0)) << run.report();
    EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), no_vote);
}

TEST_F(window, abandon_by_a_quick_click_leaves_an_old_ballot_untouched)
{
    program_run run(x(), "ballot");
    const std::string old = "Handle: bob\r\n9\r\nfrom before\r\n\x1B\r\n";
    x_session::write_file(run.work() / "bob.VOT", old);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(run.work() / "bob.VOT", old_time);

    ASSERT_EQ(shell::start(x(), run), "");
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_TRUE(perform({"Tab", "text:new words", "ctrl+Right"}));
    ASSERT_TRUE(x().click_cell(run.window(), shell::abandon.middle(), shell::menu_row));
    const auto status = run.process().wait_exit(10s);
    EXPECT_TRUE(x_session::exited_with(status, 0)) << run.report();
    EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), old);
    EXPECT_EQ(fs::last_write_time(run.work() / "bob.VOT"), old_time);
    EXPECT_EQ(run.files(), (std::set<std::string>{"bob.VOT", "nxv.dat"}));
}

TEST_F(window, typed_nickname_comment_and_rating_are_written_byte_for_byte)
{
    struct typed_case {
        const char* name;
        int entries;
        std::string nick;
        std::vector<std::string> steps; // ending on Escape
        std::string file, bytes;
    };
    const std::vector<typed_case> cases = {
        {"one entry", 1, "bob", {"Tab", "text:hi", "ctrl+Right", "ctrl+Right", "Escape"}, "bob.VOT", voted_hi},
        {"two entries, two rows, a long nickname",
         2,
         "longnickname",
         {"Tab", "text:great", "ctrl+Right", "ctrl+Right", "ctrl+Right", "Return", "text:stars", "Next", "ctrl+Right",
          "text:meh", "Escape"},
         "longnick.VOT",
         "Handle: longnickname\r\n2\r\ngreat\r\nstars\r\n\x1B\r\n0\r\nmeh\r\n\x1B\r\n"},
        {"back with PgUp, rating stepped down",
         2,
         "eve",
         // 0, 1, then down to 0 on the first entry; the second gets a comment only.
         {"Tab", "Next", "text:two", "Prior", "ctrl+Right", "ctrl+Right", "ctrl+Left", "text:one", "Escape"},
         "eve.VOT",
         "Handle: eve\r\n0\r\none\r\n\x1B\r\n-\r\ntwo\r\n\x1B\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program_run run(x(), "ballot");
        ASSERT_EQ(shell::start(x(), run, c.entries), "");
        ASSERT_EQ(shell::give_nickname(x(), run, c.nick), "");
        ASSERT_TRUE(perform(c.steps));
        const auto status = run.process().wait_exit(10s);
        EXPECT_TRUE(x_session::exited_with(status, 0)) << run.report();
        EXPECT_EQ(x_session::read_file(run.work() / c.file), c.bytes);
        EXPECT_TRUE(run.out().ends_with("Thanx for voting!\n")) << run.out();
    }
}

TEST_F(window, closing_the_window_at_any_moment_ends_like_esc)
{
    struct close_case {
        situation when;
        std::vector<std::string> steps;
        std::optional<std::string> bytes; // nothing: no ballot written at all
    };
    const std::vector<close_case> cases = {
        {situation::prompt, {}, std::nullopt},
        {situation::info, {"Tab", "text:hi", "ctrl+Right", "ctrl+Right", "Tab", "Tab"}, voted_hi},
        {situation::vote, vote_hi, voted_hi},
        {situation::editorial, {"Tab", "text:hi", "ctrl+Right", "ctrl+Right", "Tab"}, voted_hi},
        {situation::entry_running, vote_hi, voted_hi},
        {situation::after_entry, vote_hi, voted_hi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(situation_name(c.when));
        program_run run(x(), "ballot");
        ASSERT_EQ(shell::start(x(), run), "");
        if (c.when != situation::prompt) {
            ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
        }
        ASSERT_TRUE(perform(c.steps));
        std::string to_close = run.window();
        pid_t entry = 0;
        if (c.when == situation::entry_running || c.when == situation::after_entry) {
            ASSERT_TRUE(perform({"alt+r"}));
            const auto entry_window = x().find_window("^stagger$", 0, 15s);
            ASSERT_TRUE(entry_window) << "no stagger window: " << run.report();
            const auto children = x_session::children_of(run.pid());
            ASSERT_EQ(children.size(), 1u);
            entry = children.front();
            std::this_thread::sleep_for(1500ms); // past its title, into its frames
            to_close = *entry_window;
            if (c.when == situation::after_entry) {
                ASSERT_TRUE(x().activate(*entry_window));
                ASSERT_TRUE(perform({"space"}));
                ASSERT_TRUE(run.wait_for_output(shell::press_sum_key)) << run.report();
                ASSERT_TRUE(run.find_window()) << "the shell's window did not come back: " << run.report();
                to_close = run.window();
                std::this_thread::sleep_for(300ms);
            }
        }
        ASSERT_TRUE(x().close_window(to_close));
        const auto status = run.process().wait_exit(10s);
        EXPECT_TRUE(x_session::exited_with(status, 0)) << run.report();
        if (c.bytes) {
            EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), *c.bytes);
        } else {
            EXPECT_EQ(run.files(), std::set<std::string>{"nxv.dat"});
            EXPECT_TRUE(run.out().ends_with("Thanx for voting!\n")) << run.out();
        }
        EXPECT_TRUE(gone(entry)) << "the entry outlived the shell";
    }
}

namespace {

// The reading end of a pipe, copied into a file as `tee` would, until the
// reader goes away and every later write to the pipe fails.
class pipe_reader {
public:
    pipe_reader(int fd, const fs::path& file) : fd_(fd), file_(file)
    {
        copier_ = std::thread([this] {
            std::ofstream out(file_, std::ios::binary);
            char buffer[4096];
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                out.write(buffer, n);
                out.flush();
            }
        });
    }
    ~pipe_reader() { stop(); }
    pipe_reader(const pipe_reader&) = delete;
    pipe_reader& operator=(const pipe_reader&) = delete;
    // Gone: nothing reads the pipe any more, and its reading end is closed.
    void stop()
    {
        if (fd_ < 0)
            return;
        stop_ = true;
        if (copier_.joinable())
            copier_.join();
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    fs::path file_;
    std::atomic<bool> stop_{false};
    std::thread copier_;
};

} // namespace

TEST_F(window, each_signal_ends_the_shell_like_esc_and_an_entry_first)
{
    // The last two are `ballot | tee log` and Ctrl+C to both: tee is gone
    // before the shell writes its last lines to the pipe.
    struct signal_case {
        int number;
        const char* name;
        bool during_entry;
        bool through_a_closed_pipe = false;
    };
    const std::vector<signal_case> cases = {
        {SIGINT, "SIGINT", false},       {SIGTERM, "SIGTERM", false},    {SIGHUP, "SIGHUP", false},
        {SIGINT, "SIGINT", true},        {SIGTERM, "SIGTERM", true},     {SIGHUP, "SIGHUP", true},
        {SIGINT, "Ctrl+C", false, true}, {SIGINT, "Ctrl+C", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.during_entry ? " while an entry runs" : " on VOTE") +
                     (c.through_a_closed_pipe ? " with the output pipe closed" : ""));
        program_run run(x(), "ballot");
        int ends[2] = {-1, -1};
        std::optional<pipe_reader> reader;
        if (c.through_a_closed_pipe) {
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            reader.emplace(ends[0], run.logs() / "stdout");
        }
        const std::string started = shell::start(x(), run, 1, ends[1]);
        if (ends[1] >= 0)
            ::close(ends[1]);
        ASSERT_EQ(started, "");
        ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
        ASSERT_TRUE(perform(vote_hi));
        pid_t entry = 0;
        if (c.during_entry) {
            ASSERT_TRUE(perform({"alt+r"}));
            ASSERT_TRUE(x().find_window("^stagger$", 0, 15s)) << "no stagger window: " << run.report();
            const auto children = x_session::children_of(run.pid());
            ASSERT_EQ(children.size(), 1u);
            entry = children.front();
            std::this_thread::sleep_for(1000ms);
        }
        if (reader) {
            reader->stop();
            ASSERT_EQ(::kill(-run.pid(), c.number), 0); // the terminal signals the whole group
        } else {
            ASSERT_TRUE(run.process().send(c.number));
        }
        const auto status = run.process().wait_exit(10s);
        EXPECT_TRUE(x_session::exited_with(status, 0)) << run.report();
        EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), voted_hi);
        EXPECT_TRUE(gone(entry)) << "the entry outlived the shell";
    }
}

TEST_F(window, an_entry_runs_in_its_own_window_in_the_shells_place)
{
    program_run run(x(), "ballot");
    ASSERT_EQ(shell::start(x(), run), "");
    // Moved and resized first, so that a window merely centred anew would not pass.
    const x_session::geometry moved{100, 60, 800, 640};
    ASSERT_TRUE(x().move_resize(run.window(), moved));
    std::optional<x_session::geometry> shell_place;
    ASSERT_TRUE(wait_until(
        [&] {
            shell_place = x().window_geometry(run.window());
            return shell_place && shell_place->width == moved.width && shell_place->height == moved.height;
        },
        5s))
        << "the window manager did not resize the shell's window";
    ASSERT_TRUE(x().activate(run.window()));
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_TRUE(perform(vote_hi));
    ASSERT_TRUE(perform({"alt+r"}));

    const auto entry_window = x().find_window("^stagger$", 0, 15s);
    ASSERT_TRUE(entry_window) << "no stagger window: " << run.report();
    const auto children = x_session::children_of(run.pid());
    ASSERT_EQ(children.size(), 1u);
    const auto entry_place = x().window_geometry(*entry_window);
    ASSERT_TRUE(entry_place);
    EXPECT_EQ(x_session::to_string(*entry_place), x_session::to_string(*shell_place));
    EXPECT_FALSE(x().visible("^ballot$", run.pid())) << "the shell's window stays shown under the entry";

    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(x().activate(*entry_window));
    ASSERT_TRUE(perform({"space"}));
    EXPECT_TRUE(gone(children.front()));
    ASSERT_TRUE(run.wait_for_output(shell::press_sum_key)) << run.report();
    ASSERT_TRUE(run.find_window()) << "the shell's window did not come back";
    ASSERT_TRUE(x().activate(run.window()));
    ASSERT_TRUE(perform({"space", "text:!", "Escape"}));
    EXPECT_TRUE(x_session::exited_with(run.process().wait_exit(10s), 0)) << run.report();
    EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), "Handle: bob\r\n1\r\nhi!\r\n\x1B\r\n");
}

TEST_F(window, ctrl_alt_p_writes_the_shown_and_the_raw_picture)
{
    struct shot_case {
        std::string program;
        int raw_width, raw_height;
    };
    const std::vector<shot_case> cases = {{"ballot", 640, 400}, {"stagger", 320, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        program_run run(x(), c.program);
        if (c.program == "ballot") {
            ASSERT_EQ(shell::start(x(), run), "");
            ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
        } else {
            ASSERT_TRUE(run.start());
            ASSERT_TRUE(run.find_window()) << run.report();
            std::this_thread::sleep_for(1500ms); // past its title, into graphics
        }
        const auto shot = x_session::take_screenshot(x(), run);
        ASSERT_TRUE(shot) << "no screenshot written: " << run.report();
        EXPECT_TRUE(std::regex_match(shot->raw.filename().string(), std::regex(c.program + "_[0-9]{3}_raw\\.png")))
            << shot->raw;
        EXPECT_EQ(shot->raw_picture.width, c.raw_width);
        EXPECT_EQ(shot->raw_picture.height, c.raw_height);
        EXPECT_EQ(shot->shown_width * 3, shot->shown_height * 4) << shot->shown_width << "x" << shot->shown_height;
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string err = run.err();
                return err.find(shot->raw.filename().string()) != std::string::npos &&
                       err.find(shot->shown.filename().string()) != std::string::npos;
            },
            2s))
            << "the names are not on stderr: " << run.err();
    }
}

TEST_F(window, the_prizegiving_shows_a_place_a_key_and_ends_on_close)
{
    program_run run(x(), "tally", {"--show", "--list", "nxv.dat", "."});
    // Three entries, three places: two keys show the last two.
    x_session::write_file(run.work() / "nxv.dat", "One\r\nstagger\r\nTwo\r\nstagger\r\nThree\r\nstagger\r\n");
    x_session::write_file(run.work() / "bob.VOT", "Handle: bob\r\n9\r\n\x1B\r\n5\r\n\x1B\r\n1\r\n\x1B\r\n");
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.find_window()) << run.report();
    ASSERT_TRUE(x().activate(run.window()));
    ASSERT_TRUE(perform({"space", "Return"}));
    std::this_thread::sleep_for(500ms);
    const auto shot = x_session::take_screenshot(x(), run);
    ASSERT_TRUE(shot) << "no screenshot written: " << run.report();

    // The same keys headless give the same picture.
    const fs::path script = run.work().parent_path() / "keys.txt";
    const fs::path expected = run.work().parent_path() / "expected.png";
    x_session::write_file(script, "key space\nkey enter\nshot " + expected.string() + "\nkey esc\n");
    const auto reference =
        x_session::run_tool({x_session::program("tally"), "--show", "--headless", "--script", script.string(), "--list",
                             (run.work() / "nxv.dat").string(), run.work().string()},
                            "");
    ASSERT_TRUE(reference.ok()) << reference.err;
    const auto headless = x_session::read_png(expected);
    ASSERT_TRUE(headless);
    EXPECT_TRUE(shot->raw_picture.rgb == headless->rgb) << "the window showed another picture than headless";

    ASSERT_TRUE(x().close_window(run.window()));
    EXPECT_TRUE(x_session::exited_with(run.process().wait_exit(5s), 0)) << run.report();
}

TEST(window_server, killed_under_the_shell_still_leaves_the_ballot)
{
    x_session::x_server own; // its own server: this test takes it away
    ASSERT_TRUE(own.ok()) << own.error();
    program_run run(own, "ballot");
    ASSERT_EQ(shell::start(own, run), "");
    ASSERT_EQ(shell::give_nickname(own, run, "bob"), "");
    ASSERT_TRUE(own.keys({"Tab"}));
    ASSERT_TRUE(own.type("hi"));
    std::this_thread::sleep_for(500ms);
    own.kill_server();
    // Generous: a loaded machine running the sanitizer build is slow to see it.
    const auto status = run.process().wait_exit(15s);
    EXPECT_TRUE(status) << "still running 15 s after its X server went";
    EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), "Handle: bob\r\n-\r\nhi\r\n\x1B\r\n") << run.report();
}

// Every X error left for the last moment (a window already gone when SDL
// lets go of it) must not turn a kept vote into a failed exit.
TEST_F(window, a_window_destroyed_under_the_shell_still_ends_it_like_esc)
{
    program_run run(x(), "ballot");
    ASSERT_EQ(shell::start(x(), run), "");
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_TRUE(perform(vote_hi));
    ASSERT_TRUE(x_session::destroy_window(x().display(), run.window()));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.process().send(SIGTERM));
    const auto status = run.process().wait_exit(10s);
    EXPECT_TRUE(x_session::exited_with(status, 0)) << run.report();
    EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), voted_hi);
}

// Installed, a program's window carries its own menu icon (the desktop
// shows it beside the title and in the task bar) and the class its menu
// entry names; the build tree's has no icon.
TEST_F(window, an_installed_program_shows_its_own_icon)
{
    const fs::path built = x_session::program("stagger");
    const fs::path icon = built.parent_path().parent_path() / "icons" / "64x64" / "starfield-pack-stagger.png";
    ASSERT_TRUE(fs::exists(icon)) << icon;
    const fs::path root = x_session::scratch("installed_icon");
    fs::create_directories(root / "lib/games/starfield-pack");
    fs::create_directories(root / "share/icons/hicolor/64x64/apps");
    fs::copy_file(built, root / "lib/games/starfield-pack/stagger");
    fs::copy_file(icon, root / "share/icons/hicolor/64x64/apps/starfield-pack-stagger.png");
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "in the build tree");
        x_session::start_options o;
        o.display = x().display();
        o.directory = root;
        x_session::child_process p({installed ? (root / "lib/games/starfield-pack/stagger").string() : built.string()},
                                   o);
        const auto w = x().find_window("^stagger$", p.pid(), 15s);
        ASSERT_TRUE(w) << "no stagger window";
        const auto shown = x_session::run_tool({"/usr/bin/xprop", "-id", *w, "_NET_WM_ICON"}, x().display());
        EXPECT_EQ(shown.out.find("Icon (64 x 64)") != std::string::npos, installed) << shown.out;
        // The menu entry's StartupWMClass names the program: so does the window.
        const auto named = x_session::run_tool({"/usr/bin/xprop", "-id", *w, "WM_CLASS"}, x().display());
        EXPECT_NE(named.out.find("\"stagger\""), std::string::npos) << named.out;
        ASSERT_TRUE(p.send(SIGTERM));
        EXPECT_TRUE(p.wait_exit(10s));
    }
    fs::remove_all(root);
}

TEST(no_display, every_program_names_headless_and_stops)
{
    // Every program of the registry that opens a window (tally counts on
    // the command line unless asked for its prizegiving).
    for (const pack::program_row& row : pack::registry()) {
        if (!row.in_menu)
            continue;
        const std::string name(row.info.name);
        SCOPED_TRACE(name);
        const fs::path dir = x_session::scratch("no_display_" + name);
        shell::write_entry_list(dir);
        x_session::start_options o; // no DISPLAY, no SDL_VIDEODRIVER
        o.directory = dir;
        o.stdout_file = dir / "stdout";
        o.stderr_file = dir / "stderr";
        x_session::child_process p({x_session::program(name)}, o);
        const auto status = p.wait_exit(10s);
        ASSERT_TRUE(status) << "still running without a display";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << p.describe();
        const std::string err = x_session::read_file(dir / "stderr");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.ends_with("\n")) << err;
        EXPECT_NE(err.find("--headless"), std::string::npos) << err;
        fs::remove_all(dir);
    }
}

// Ctrl+Alt+G from the host's key table: a recording starts, runs while the
// program draws, and stops on the second press as a whole GIF.
TEST_F(window, ctrl_alt_g_records_what_the_window_shows_until_pressed_again)
{
    program_run run(x(), "stagger");
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.find_window()) << run.report();
    std::this_thread::sleep_for(1500ms); // past its title, into graphics
    ASSERT_TRUE(x().activate(run.window()));
    ASSERT_TRUE(x().keys({"ctrl+alt+g"}));
    ASSERT_TRUE(wait_until([&] { return run.err().find("recording to stagger_001.gif") != std::string::npos; }, 5s))
        << run.report();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(x().keys({"ctrl+alt+g"}));
    ASSERT_TRUE(wait_until([&] { return run.err().find("recording stopped") != std::string::npos; }, 5s))
        << run.report();
    const std::string gif = x_session::read_file(run.work() / "stagger_001.gif");
    ASSERT_GT(gif.size(), 1000u);
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    EXPECT_EQ(gif.back(), '\x3B'); // the trailer: written whole
    // Many frames: the stars moved while it ran.
    int error = 0;
    GifFileType* file = DGifOpenFileName((run.work() / "stagger_001.gif").c_str(), &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(DGifSlurp(file), GIF_OK);
    EXPECT_GT(file->ImageCount, 5);
    EXPECT_EQ(file->SWidth, 640); // mode 13h twice its size, as --record writes it
    DGifCloseFile(file, &error);
    // The chord was the host's: stagger, which ends on any key, runs on.
    EXPECT_TRUE(run.running()) << run.report();
}

namespace {

// How many of the picture's pixels the window shows in about their colour,
// sampled at the centre of where each lands; and whether the bars beside a
// 4:3 picture are black.
struct drawn_check {
    double matching = 0;
    bool bars_black = true;
};

drawn_check compare_drawn(const x_session::picture& raw, const x_session::picture& shown)
{
    const x_session::geometry p = x_session::picture_rect({0, 0, shown.width, shown.height});
    drawn_check c;
    long same = 0;
    long all = 0;
    for (int sy = 0; sy < raw.height; ++sy)
        for (int sx = 0; sx < raw.width; ++sx) {
            const int x = p.x + static_cast<int>((sx + 0.5) * p.width / raw.width);
            const int y = p.y + static_cast<int>((sy + 0.5) * p.height / raw.height);
            const auto a = raw.at(sx, sy);
            const auto b = shown.at(x, y);
            ++all;
            same += std::abs(a.r - b.r) <= 64 && std::abs(a.g - b.g) <= 64 && std::abs(a.b - b.b) <= 64;
        }
    c.matching = static_cast<double>(same) / static_cast<double>(all);
    for (int y = 0; y < shown.height; ++y)
        for (int x : {0, p.x / 2, shown.width - 1 - p.x / 2, shown.width - 1})
            c.bars_black =
                c.bars_black &&
                (x >= p.x && x < p.x + p.width ? true : shown.at(x, y) == x_session::picture::colour{0, 0, 0});
    return c;
}

} // namespace

// Both ways of drawing: scaled into the window surface (no GPU, the default
// here) and through a renderer's textures (as with a GPU; SDL's software
// renderer stands in for it).
TEST_F(window, either_way_of_drawing_shows_the_picture_at_4_3_between_black_bars)
{
    for (const char* renderer : {"", "software"}) {
        SCOPED_TRACE(*renderer ? renderer : "window surface");
        if (*renderer)
            ::setenv("SDL_RENDER_DRIVER", renderer, 1);
        program_run run(x(), "ballot");
        const std::string started = shell::start(x(), run);
        ::unsetenv("SDL_RENDER_DRIVER");
        ASSERT_EQ(started, "");
        ASSERT_EQ(shell::give_nickname(x(), run, "bob"), ""); // on to the shell's coloured pages
        // Wider than 4:3 and not a whole multiple, so bars and smoothing both show.
        ASSERT_TRUE(x().move_resize(run.window(), {40, 40, 900, 600}));
        ASSERT_TRUE(wait_until(
            [&] {
                const auto g = x().window_geometry(run.window());
                return g && g->width == 900 && g->height == 600;
            },
            5s));
        std::this_thread::sleep_for(500ms); // drawn anew at the new size
        const auto shot = x_session::take_screenshot(x(), run);
        ASSERT_TRUE(shot) << run.report();
        const auto shown = x_session::window_picture(x().display(), run.window());
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->width, 900);
        const drawn_check c = compare_drawn(shot->raw_picture, *shown);
        // Smoothed glyph edges are the rest.
        EXPECT_GT(c.matching, 0.97);
        EXPECT_TRUE(c.bars_black);
    }
}

// With a recording running the shell keeps drawing, so the entry runs on the
// shell's window: its keys come through the shared machine, and what it
// shows is recorded by the shell.
TEST_F(window, an_entry_runs_in_the_shells_window_while_the_shell_records)
{
    program_run run(x(), "ballot", {"--record", "vote.gif"});
    ASSERT_EQ(shell::start(x(), run), "");
    ASSERT_TRUE(x().move_resize(run.window(), {40, 40, 800, 600})); // wholly on the screen, to be read back
    ASSERT_EQ(shell::give_nickname(x(), run, "bob"), "");
    ASSERT_TRUE(perform(vote_hi));
    ASSERT_TRUE(perform({"alt+r"}));
    ASSERT_TRUE(wait_until([&] { return x_session::children_of(run.pid()).size() == 1; }, 10s)) << run.report();
    const pid_t entry = x_session::children_of(run.pid()).front();
    std::this_thread::sleep_for(1500ms); // past its title, into graphics
    EXPECT_FALSE(x().visible("^stagger$")) << "the entry opened a window of its own";
    const auto during = x_session::window_picture(x().display(), run.window());
    ASSERT_TRUE(during);
    // The stars are on the shell's window: a few dots on black, where the
    // shell's own pages have hardly a black pixel.
    const x_session::geometry p = x_session::picture_rect({0, 0, during->width, during->height});
    long black = 0;
    for (int y = p.y; y < p.y + p.height; ++y)
        for (int x = p.x; x < p.x + p.width; ++x)
            black += during->at(x, y) == x_session::picture::colour{0, 0, 0};
    EXPECT_GT(black, static_cast<long>(p.width) * p.height * 8 / 10);
    ASSERT_TRUE(x().activate(run.window()));
    ASSERT_TRUE(perform({"space"}));
    EXPECT_TRUE(gone(entry)) << run.report();
    ASSERT_TRUE(run.wait_for_output(shell::press_sum_key)) << run.report();
    ASSERT_TRUE(perform({"space", "text:!", "Escape"}));
    EXPECT_TRUE(x_session::exited_with(run.process().wait_exit(10s), 0)) << run.report();
    EXPECT_EQ(x_session::read_file(run.work() / "bob.VOT"), "Handle: bob\r\n1\r\nhi!\r\n\x1B\r\n");
    // The recording holds the entry's pictures: some frame in graphics, 640 wide.
    int error = 0;
    GifFileType* file = DGifOpenFileName((run.work() / "vote.gif").c_str(), &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(DGifSlurp(file), GIF_OK);
    EXPECT_GT(file->ImageCount, 20);
    DGifCloseFile(file, &error);
}

// A capture in a window keeps the window's own pace: the master holds every
// refresh of the run, at 70 a second, and the closed window ends it whole.
TEST_F(window, a_capture_in_a_window_holds_every_refresh_it_showed)
{
    program_run run(x(), "stagger", {"--capture", "seen.mkv"});
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.find_window()) << run.report();
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(x().close_window(run.window()));
    ASSERT_TRUE(x_session::exited_with(run.process().wait_exit(10s), 0)) << run.report();
    const auto probe = x().tool({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=codec_name,r_frame_rate,nb_read_frames", "-of", "csv=p=0",
                                 (run.work() / "seen.mkv").string()},
                                30s);
    ASSERT_TRUE(probe.ok()) << probe.out << " (ffprobe comes with Debian's ffmpeg package)";
    const std::string out = probe.out;
    EXPECT_EQ(out.substr(0, out.find(',', out.find(',') + 1)), "ffv1,70/1") << out;
    // About 2.5 s of refreshes from the first picture: none were skipped for the encoder.
    const int frames = std::stoi(out.substr(out.rfind(',') + 1));
    EXPECT_GT(frames, 150) << out;
    EXPECT_LT(frames, 70 * 10) << out;
}
