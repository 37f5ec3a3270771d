// How much of one core each program takes while it sits in a real X window
// (an Xvfb of our own with openbox): the voting shell idle on each page, the
// shell and its entry while one runs, and each effect alone.

#include "../tests/x_session.h"
#include "bench_support.h"
#include "pack/programs.h"
#include "platform/hosts/sdl_backend.h"
#include "platform/pc/pc_state.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using x_session::program_run;
namespace shell = x_session::shell;

// Measures the processor time of programs running as separate processes in one private X server.
// The usual path is to start a program, bring its window to the wanted state, let it settle, read
// its CPU time on both sides of a sleep, put the shares into counters and end it. The counters
// carry the result; the library's own time column mostly shows the waiting. present_path differs:
// it opens a window in this process and times each present against the memcpy yardstick. All the
// benchmarks share the server, and each skips with its error if it could not be started.
constexpr auto settle = 1s;
constexpr auto measuring = 5s;

// The server starts at the first call and lasts until the process exits. Every later call gets the
// same one, so windows and measurements belong to one display.
x_session::x_server& server()
{
    static x_session::x_server x;
    return x;
}

// Both are percentages of one core, so a process busy on several threads can pass 100.
struct usage {
    double process_percent = 0, xvfb_percent = 0;
};

// CPU used over the measuring window after the settle, as a share of one
// core; the X server's share is reported beside it, as drawing lands there.
std::optional<usage> measure(pid_t pid)
{
    // The settle comes before the first reading so that start-up work does not count as idle use.
    std::this_thread::sleep_for(settle);
    // The elapsed time is measured rather than taken as 5 s, because a sleep can overrun and the
    // extra CPU time would then inflate the share.
    const auto start = x_session::steady::now();
    const auto before = x_session::cpu_seconds(pid);
    const auto xvfb_before = x_session::cpu_seconds(server().server_pid());
    std::this_thread::sleep_for(measuring);
    const auto after = x_session::cpu_seconds(pid);
    const auto xvfb_after = x_session::cpu_seconds(server().server_pid());
    const double wall = std::chrono::duration<double>(x_session::steady::now() - start).count();
    // A reading is missing when a process can no longer be read. One missing value of the four
    // drops the whole result, as a difference needs both ends.
    if (!before || !after || !xvfb_before || !xvfb_after)
        return std::nullopt;
    // For example, 0.05 s of CPU over 5 s of wall time is 1 %, and 0.75 s is 15 %.
    return usage{100 * (*after - *before) / wall, 100 * (*xvfb_after - *xvfb_before) / wall};
}

// The goal is only a label printed beside the figures; nothing here compares them with it.
void report(benchmark::State& state, const std::optional<usage>& u, const char* goal)
{
    if (!u) {
        state.SkipWithError("the process ended before its CPU time could be read");
        return;
    }
    state.counters["cpu_percent"] = u->process_percent;
    state.counters["xvfb_cpu_percent"] = u->xvfb_percent;
    state.SetLabel(goal);
}

// Ends a program politely (the window manager's close; haze fades out for
// some seconds first), then for sure.
void stop(const x_session::x_server& x, program_run& run)
{
    // A program whose window was never found cannot be asked to close, so it goes straight to the
    // wait.
    if (!run.window().empty())
        x.close_window(run.window());
    run.process().wait_exit(10s);
}

// The last two lead to the same screen, the shell with an entry running. They differ only in whose
// CPU time is read: the shell's or its child's.
enum class where { prompt, info, vote, editorial, entry_shell, entry_itself };

// ballot in the given situation; the pid to measure, or an error.
std::string reach(const x_session::x_server& x, program_run& run, where w, pid_t& measured)
{
    // Here and in the other steps an empty string means success; any other text is passed up as
    // the reason for skipping.
    if (auto problem = shell::start(x, run); !problem.empty())
        return problem;
    // Set before the first early return, so every situation measures the shell unless entry_itself
    // replaces the pid further down.
    measured = run.pid();
    if (w == where::prompt)
        return {};
    if (auto problem = shell::give_nickname(x, run, "bench"); !problem.empty())
        return problem;
    std::vector<std::string> keys;
    // The nickname leads to the info page, which needs no keys. One Tab goes on to the vote page,
    // from which an entry is run, and two reach the editorial.
    if (w == where::vote || w == where::entry_shell || w == where::entry_itself)
        keys = {"Tab"};
    if (w == where::editorial)
        keys = {"Tab", "Tab"};
    if (!keys.empty() && !x.keys(keys))
        return "xdotool could not press the keys";
    if (w != where::entry_shell && w != where::entry_itself)
        return {};
    // The pattern is anchored at both ends so that only a window titled exactly stagger counts as
    // the entry's.
    if (!x.keys({"alt+r"}) || !x.find_window("^stagger$", 0, 15s))
        return "the entry's window did not appear: " + run.report();
    if (w == where::entry_itself) {
        std::vector<pid_t> children;
        // The lambda keeps its latest list in children, so the check below covers both a timeout
        // and success without the wait's own result.
        x_session::wait_until(
            [&] {
                children = x_session::children_of(run.pid());
                return !children.empty();
            },
            5s);
        if (children.empty())
            return "the entry is no child of the shell";
        measured = children.front();
    }
    return {};
}

void ballot_in(benchmark::State& state, where w, const char* goal)
{
    auto& x = server();
    if (!x.ok()) {
        state.SkipWithError(x.error().c_str());
        return;
    }
    // The shell is started anew for the measurement, so no page or key press carries over from
    // another situation.
    for (auto _ : state) {
        program_run run(x, "ballot");
        pid_t measured = 0;
        if (const auto problem = reach(x, run, w, measured); !problem.empty()) {
            state.SkipWithError(problem.c_str());
            // The library's range loop does not stop by itself after an error, so the break is
            // needed.
            break;
        }
        report(state, measure(measured), goal);
        run.process().send(SIGTERM); // ends a running entry too
        run.process().wait_exit(5s);
    }
}

void effect_alone(benchmark::State& state, const char* name)
{
    auto& x = server();
    if (!x.ok()) {
        state.SkipWithError(x.error().c_str());
        return;
    }
    for (auto _ : state) {
        program_run run(x, name);
        if (!run.start() || !run.find_window()) {
            state.SkipWithError(("no window: " + run.report()).c_str());
            break;
        }
        report(state, measure(run.pid()), "goal <= 15 %");
        stop(x, run);
    }
}

// The whole path of one new 320 x 200 frame into the window: the picture's
// key, the palette, the scaling into the window's pixels and the present
// (a texture upload where there is a GPU, the window surface here).
void present_path(benchmark::State& state, int scale)
{
    auto& x = server();
    if (!x.ok()) {
        state.SkipWithError(x.error().c_str());
        return;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto pc = std::make_unique<platform::pc_state>();
    pc->video_mode = 0x13;
    const auto frame = bench_support::random_frame();
    std::copy(frame.begin(), frame.end(), pc->frame_memory.begin());
    for (std::size_t i = 0; i < pc->dac.size(); ++i)
        pc->dac[i] = static_cast<std::uint8_t>(i & 63);
    std::optional<platform::sdl_backend> window;
    try {
        window.emplace(platform::window_options{"present_bench", scale, false, true, std::nullopt, ""}, std::nullopt);
    } catch (const std::runtime_error& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double yardstick = bench_support::memcpy_ns();
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t n = 0;
    for (auto _ : state) {
        pc->frame_memory[n] = static_cast<std::uint8_t>(pc->frame_memory[n] + 1); // a new picture each time
        ++n;
        window->present(*pc);
    }
    const double per_frame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_frame / yardstick;
    state.counters["memcpy_ns"] = yardstick;
}

// tally's prizegiving waiting for the next key, with some places shown.
void prizegiving(benchmark::State& state)
{
    auto& x = server();
    if (!x.ok()) {
        state.SkipWithError(x.error().c_str());
        return;
    }
    for (auto _ : state) {
        program_run run(x, "tally", {"--show", "--list", "nxv.dat", "."});
        // Both files must exist before start(), because the program is given the list by name and
        // the folder to read as its arguments.
        x_session::write_file(run.work() / "nxv.dat", "One\r\nstagger\r\nTwo\r\nstagger\r\n");
        // One ballot with two blocks, rated 9 and 5, matches the two entries in the list.
        x_session::write_file(run.work() / "bob.VOT", "Handle: bob\r\n9\r\n\x1B\r\n5\r\n\x1B\r\n");
        // The order matters: the window must exist before it can be activated, and it needs the
        // focus before the space key is sent. The first step that fails ends the chain.
        if (!run.start() || !run.find_window() || !x.activate(run.window()) || !x.keys({"space"})) {
            state.SkipWithError(("no window: " + run.report()).c_str());
            break;
        }
        report(state, measure(run.pid()), "goal <= 1 %");
        stop(x, run);
    }
}

} // namespace

BENCHMARK_CAPTURE(ballot_in, nickname_prompt, where::prompt, "goal <= 1 %")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ballot_in, info_page, where::info, "goal <= 1 %")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ballot_in, vote_page_cursor_blinking, where::vote, "goal <= 1 %")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ballot_in, editorial_page, where::editorial, "goal <= 1 %")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ballot_in, shell_while_an_entry_runs, where::entry_shell, "goal <= 1 %")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ballot_in, entry_run_from_the_shell, where::entry_itself, "goal <= 15 %")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(prizegiving)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(present_path, scale_2_640x480, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(present_path, scale_3_960x720, 3)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // Every effect of the registry: the shell and the prizegiving are measured above.
    for (const pack::program_row& row : pack::registry()) {
        const std::string name(row.info.name);
        if (row.in_menu && name != "ballot")
            benchmark::RegisterBenchmark(("effect_alone/" + name).c_str(),
                                         [name](benchmark::State& state) { effect_alone(state, name.c_str()); })
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    auto& x = server();
    benchmark::AddCustomContext("xvfb_screen", x.ok() ? x.screen() + " on " + x.display() : "none: " + x.error());
    benchmark::AddCustomContext("goals", "ballot idle <= 1 %, shell while an entry runs <= 1 %, each effect <= 15 %");
    benchmark::AddCustomContext("cpu_percent", "of one core, over 5 s after a 1 s settle");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
