// --capture in a real window (under Xvfb) against the same script run
// headless: the same pictures in the same order, each for as many frames
// give or take the window's real-time pace, and the same length. Needs
// Xvfb, openbox and Debian's ffmpeg: without them these tests fail.

#include "x_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using x_session::program_run;

namespace {

namespace fs = std::filesystem;

// A video as runs of one picture: (the frame's hash, how many frames).
std::vector<std::pair<std::string, int>> picture_runs(const fs::path& file)
{
    std::vector<std::pair<std::string, int>> runs;
    std::FILE* pipe = ::popen(
        ("ffmpeg -v error -i '" + file.string() + "' -fps_mode passthrough -f framemd5 - 2>/dev/null | grep -v '^#'")
            .c_str(),
        "r");
    if (!pipe)
        return runs;
    std::string out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    ::pclose(pipe);
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        if (const std::size_t comma = line.rfind(','); comma != std::string::npos) {
            const std::string hash = line.substr(comma + 1);
            if (!runs.empty() && runs.back().first == hash)
                ++runs.back().second;
            else
                runs.emplace_back(hash, 1);
        }
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return runs;
}

int frame_count(const std::vector<std::pair<std::string, int>>& runs)
{
    int total = 0;
    for (const auto& run : runs)
        total += run.second;
    return total;
}

class capture_window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<x_session::x_server>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(server_->ok()) << server_->error();
        ASSERT_TRUE(server_->park_pointer());
    }
    static const x_session::x_server& x() { return *server_; }

private:
    static inline std::unique_ptr<x_session::x_server> server_;
};

struct same_script_case {
    std::string program;
    std::vector<std::string> args;
    std::string script;
    bool animates = false;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

} // namespace

TEST_F(capture_window, a_window_s_capture_holds_the_pictures_and_the_length_of_the_headless_one)
{
    const std::vector<same_script_case> cases = {
        // The shell at its nickname prompt: the cursor blinks, two keys come.
        {"ballot", {}, "wait 1500\ntype ab\nwait 1500\nclose\n"},
        // The prizegiving over no ballots, a key between its screens.
        {"tally", {"--show", "--list", "nxv.dat", "."}, "wait 1500\nkey space\nwait 1500\nclose\n"},
        // An effect waiting in its title.
        {"twinkle", {}, "wait 2500\nclose\n", true},
    };
    for (const same_script_case& c : cases) {
        SCOPED_TRACE(c.program);
        // A sanitized build draws an animation slower than the window's real
        // clock, which then shows other moments; the plain build checks it.
        if (c.animates && sanitized_build)
            continue;
        std::vector<std::pair<std::string, int>> seen[2];
        for (const bool headless : {true, false}) {
            std::vector<std::string> args = c.args;
            if (headless)
                args.emplace_back("--headless");
            // One time of day for both: the effects seed their stars from it.
            for (const char* a : {"--clock", "12:00:00", "--script", "s.txt", "--capture", "seen.mkv"})
                args.emplace_back(a);
            program_run run(x(), c.program, args, "capture_window_" + c.program);
            x_session::write_file(run.work() / "nxv.dat", "Drunk starfield\r\nstagger\r\n");
            x_session::write_file(run.work() / "s.txt", c.script);
            ASSERT_TRUE(run.start());
            ASSERT_TRUE(x_session::exited_with(run.process().wait_exit(30s), 0)) << run.report();
            seen[headless ? 0 : 1] = picture_runs(run.work() / "seen.mkv");
        }
        const auto& [alone, window] = seen;
        ASSERT_FALSE(alone.empty());
        const auto listing = [](const std::vector<std::pair<std::string, int>>& runs) {
            std::string out;
            for (const auto& [hash, frames] : runs)
                out += hash.substr(0, 6) + " x" + std::to_string(frames) + "\n";
            return out;
        };
        // The end comes on the window's real clock too: a picture due just
        // then may be shown or not.
        ASSERT_LE(std::max(window.size(), alone.size()) - std::min(window.size(), alone.size()), 1u)
            << "the same pictures, in the same order: headless\n"
            << listing(alone) << "in a window\n"
            << listing(window);
        const std::size_t common = std::min(window.size(), alone.size());
        for (std::size_t i = 0; i < common; ++i) {
            EXPECT_EQ(window[i].first, alone[i].first) << "picture " << i << ": headless\n"
                                                       << listing(alone) << "in a window\n"
                                                       << listing(window);
            // A window's keys and refreshes come on a real clock: a few
            // refreshes late on a busy machine.
            if (i + 1 < common) {
                EXPECT_NEAR(window[i].second, alone[i].second, 6) << "picture " << i;
            }
        }
        EXPECT_NEAR(frame_count(window), frame_count(alone), 8);
    }
}
