/*
 * Runs one program of the pack on a virtual PC and passes back its exit code, either as a process
 * of its own or inside a test. run_main() splits the command line and then goes one of two ways: a
 * program started by the shell attaches to the shell's shared machine; otherwise the state, a
 * window or headless backend and the machine are built here. Both ways go through run_program_on()
 * and then the backend's finish(). State and backend are declared before the machine that refers
 * to them, so they outlive it. run_headless() takes the same path without options, shared memory
 * or process exit.
 */
#include "platform/run.h"

#include "platform/attached_backend.h"
#include "platform/exit_signals.h"
#include "platform/gif_recorder.h"
#include "platform/headless_backend.h"
#include "platform/host_keys.h"
#include "platform/host_files.h"
#include "platform/native_launcher.h"
#include "platform/png_writer.h"
#include "platform/render.h"
#include "platform/sdl_backend.h"
#include "platform/shared_pc.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {
namespace {

// An empty file name or a negative clock_us means that the option was not given; run_main() tests
// for exactly that.
struct platform_options {
    bool headless = false;
    bool fullscreen = false;
    bool unthrottled = false;
    bool help = false;
    int scale = 0;
    std::string script_file;
    std::string screenshot_file;
    std::string record_file;
    std::int64_t clock_us = -1;
};

// The text after @hotkeys@ goes on in the same line, so whatever run_main() puts in its place has
// to bring its own line end.
constexpr std::string_view option_help = R"(Platform options (before or among the program's own):
  --headless            run without a window, on a virtual clock
  --script FILE         play an input script (see the README), with or without a window
  --screenshot FILE.png at the end, write the last picture the display showed as PNG
  --record FILE.gif     record everything the screen shows as an animated GIF
  --scale N             window size: N times 320 x 240 (1 to 10, at most what fits
                        the desktop; default the largest that fits comfortably)
  --fullscreen          start full screen
  --unthrottled         let frame loops run as fast as the machine allows
  --clock HH:MM:SS      headless: the time of day at start (default 12:00:00)
  --help                show this help

In the window:
@hotkeys@Closing the window, or SIGINT, SIGTERM or SIGHUP, counts as the program's
ending key: the voting shell still writes the ballot.
)";

// Ends the process with status 2 instead of returning, so the lambdas that call it need no error
// result.
[[noreturn]] void usage_error(const program_info& info, const std::string& message)
{
    // A string_view need not end in a zero byte, so the name is printed with its length as the
    // precision.
    std::fprintf(stderr, "%.*s: %s (try --help)\n", static_cast<int>(info.name.size()), info.name.data(),
                 message.c_str());
    std::exit(2);
}

// Moves the platform's options into o and returns the other arguments in their order. An argument
// that matches nothing is passed on, so a misspelt option is left for the program to notice. When
// an option comes twice, the later value wins.
std::vector<std::string> take_options(const program_info& info, std::vector<std::string> args, platform_options& o)
{
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Tested first, so that the value of a program's own option is never looked at: if the
        // program lists "--name", then "--name --headless" hands both words on and starts no
        // headless run.
        if (std::find(info.value_options.begin(), info.value_options.end(), a) != info.value_options.end()) {
            rest.push_back(a);
            // As the last argument the option goes on alone, and the missing value is the
            // program's to report.
            if (i + 1 < args.size())
                rest.push_back(args[++i]);
            continue;
        }
        // Steps i on to the value, so the loop does not read it as an option. The reference a
        // still names the option afterwards, because args never changes size.
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                usage_error(info, a + " needs a value");
            return args[++i];
        };
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--fullscreen") {
            o.fullscreen = true;
        } else if (a == "--unthrottled") {
            o.unthrottled = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--script") {
            o.script_file = value();
        } else if (a == "--screenshot") {
            o.screenshot_file = value();
        } else if (a == "--record") {
            o.record_file = value();
        } else if (a == "--scale") {
            const std::string v = value();
            int n = 0;
            // from_chars stops at the first character that is no digit, so comparing end with the
            // end of the text rejects "3x"; an empty text or a number too big for int shows in ec.
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 10)
                usage_error(info, "--scale needs a whole number from 1 to 10, not \"" + v + "\"");
            o.scale = n;
        } else if (a == "--clock") {
            const std::string v = value();
            // A bad time comes back negative, which keeps it apart from midnight, 0.
            o.clock_us = parse_clock(v);
            if (o.clock_us < 0)
                usage_error(info, "--clock needs a time as HH:MM:SS, not \"" + v + "\"");
        } else {
            rest.push_back(a);
        }
    }
    return rest;
}

// Microseconds since local midnight: 01:02:03.5 gives ((1 * 60 + 2) * 60 + 3) * 1000000 + 500000 =
// 3723500000. The LL makes the sum 64 bits wide, which any time after about 00:36 needs.
std::int64_t local_time_of_day_us()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Taken from the same reading as the seconds, so the two parts cannot fall on different sides
    // of a second's turn.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000000 + micros;
}

std::unique_ptr<pc_state> fresh_state(std::int64_t time_of_day_us)
{
    auto state = std::make_unique<pc_state>();
    state->start_time_of_day_us = time_of_day_us;
    return state;
}

// Runs the program to its end; the exit code as the program gave it.
int run_program_on(machine& pc, const program_body& program, std::span<const std::string> args,
                   bool fresh_screen = true)
{
    // A program started by the shell skips this and carries on with the screen it finds in the
    // shared state.
    if (fresh_screen)
        pc.set_video_mode(mode_text); // a DOS prompt's empty screen
    int code = 0;
    // A program ends by returning or, from any depth of calls, by throwing program_exit; both give
    // a code. Other exceptions pass through to the caller.
    try {
        code = program(pc, args);
    } catch (const program_exit& e) {
        code = e.code;
    }
    // Ended its own way, but only because the headless guard closed it.
    return pc.state().timed_out ? headless_timeout_status : code;
}

} // namespace

// The process status is 0 after --help, 1 when no window opens or the shell is already gone, 2
// through usage_error(), and otherwise the low 8 bits of the program's code.
int run_main(int argc, char** argv, const program_info& info, program_main program)
{
    ensure_standard_descriptors();
    catch_exit_signals();
    platform_options options;
    const std::vector<std::string> args = take_options(info, std::vector<std::string>(argv + 1, argv + argc), options);
    // Answered before any window or shared memory is set up, so it works without a display.
    if (options.help) {
        std::printf("%.*s - %.*s\n\nusage: %.*s [platform options]%s%.*s\n", static_cast<int>(info.name.size()),
                    info.name.data(), static_cast<int>(info.summary.size()), info.summary.data(),
                    static_cast<int>(info.name.size()), info.name.data(), info.usage.empty() ? "" : " ",
                    static_cast<int>(info.usage.size()), info.usage.data());
        if (!info.notes.empty())
            std::printf("\n%.*s\n", static_cast<int>(info.notes.size()), info.notes.data());
        std::string help(option_help);
        // 9 is the length of "@hotkeys@". The marker has to stay in option_help: replace() throws
        // when find() comes back empty-handed.
        help.replace(help.find("@hotkeys@"), 9, hotkey_help());
        std::printf("\n%s", help.c_str());
        return 0;
    }

    const auto load_script = [&](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            usage_error(info, "cannot read the script " + file);
        std::stringstream text;
        text << in.rdbuf();
        script parsed;
        std::string error;
        if (!parse_script(text.str(), parsed, error))
            usage_error(info, file + ": " + error);
        return script_player(std::move(parsed));
    };

    // Started by the shell: run on its machine, in its window.
    if (auto shared = shared_pc::attach_from_environment()) {
        // Without its shell there is no window and no keyboard: end with it.
        const pid_t shell = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl(). If the shell went before
        // that, the parent's id has changed by now and no signal would come.
        if (::getppid() != shell)
            return 1;
        // Mode and script come from the environment the shell set; the platform options parsed
        // above play no part in this branch.
        const char* inherited = std::getenv(shared_options_variable);
        const std::string flags = inherited ? inherited : "";
        const char* script_file = std::getenv(shared_script_variable);
        std::unique_ptr<backend> host;
        if (flags.find("headless") != std::string::npos) {
            std::optional<script_player> player;
            // The variable is also set when there is no script, with an empty value.
            if (script_file && *script_file)
                player.emplace(load_script(script_file));
            host = std::make_unique<headless_backend>(std::move(player));
        } else {
            const bool unthrottled = flags.find("unthrottled") != std::string::npos;
            // Where the shell allows it the program shows its own pictures in
            // a window in the shell's place; otherwise the shell shows them.
            const window_handoff& w = shared->window();
            if (w.allowed != 0) {
                // A window that cannot open is no error here: host stays empty and the attached
                // backend takes over below.
                try {
                    auto window = std::make_unique<sdl_backend>(
                        window_options{std::string(info.name), 0, false, unthrottled,
                                       window_placement{w.x, w.y, w.width, w.height, w.fullscreen != 0}},
                        std::nullopt);
                    window->share(shared.get());
                    window->stand_in_for_shell();
                    host = std::move(window);
                } catch (const std::runtime_error&) {
                }
            }
            if (!host)
                host = std::make_unique<attached_backend>(*shared, unthrottled);
        }
        // The shared state already carries the shell's clock and start time, so neither is set
        // again.
        machine pc(*host, shared->state());
        native_launcher programs;
        pc.programs = &programs;
        pc.ballot_box = info.ballot_box;
        pc.handed_descriptor = shared->fd();
        // The same three values go on to programs started from here, so they find the same
        // machine, mode and script.
        pc.program_environment = {std::string(shared_fd_variable) + "=" + std::to_string(shared->fd()),
                                  std::string(shared_options_variable) + "=" + flags,
                                  std::string(shared_script_variable) + "=" + (script_file ? script_file : "")};
        const int code = run_program_on(pc, program, args, false);
        host->finish(pc);
        std::fflush(stdout);
        // Only 8 bits are kept: 256 becomes 0 and -1 becomes 255.
        return code & 0xFF;
    }

    // Loaded before the window is opened, so a bad script ends the run without one appearing.
    std::optional<script_player> player;
    if (!options.script_file.empty())
        player.emplace(load_script(options.script_file));

    // The state lives in shared memory so that a started program can use the
    // same machine; a private block does when none can be had.
    std::unique_ptr<shared_pc> shared = shared_pc::create();
    std::unique_ptr<pc_state> own_state;
    pc_state* state = nullptr;
    if (shared) {
        state = &shared->state();
    } else {
        own_state = std::make_unique<pc_state>();
        state = own_state.get();
    }
    std::unique_ptr<backend> host;
    if (options.headless) {
        // A fixed start at noon keeps headless runs repeatable. 12 * 3600 * 1000000 is
        // 43200000000, too big for 32 bits, hence the LL.
        state->start_time_of_day_us = options.clock_us >= 0 ? options.clock_us : 12LL * 3600 * 1000000;
        host = std::make_unique<headless_backend>(std::move(player));
    } else {
        state->start_time_of_day_us = options.clock_us >= 0 ? options.clock_us : local_time_of_day_us();
        try {
            auto window =
                std::make_unique<sdl_backend>(window_options{std::string(info.name), options.scale, options.fullscreen,
                                                             options.unthrottled, std::nullopt},
                                              std::move(player));
            // The pointer is null when the state is private; the window then skips its locking.
            window->share(shared.get());
            host = std::move(window);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), e.what());
            return 1;
        }
        // Set once the window stands, so that the time spent opening it does not count: the
        // program's clock starts close to 0.
        state->clock_origin_us = sdl_backend::monotonic_us();
    }

    machine pc(*host, *state);
    native_launcher programs;
    pc.programs = &programs;
    pc.ballot_box = info.ballot_box;
    if (shared) {
        // Gives "", "headless", " unthrottled" or "headless unthrottled". The started program
        // searches for the words, so the leading blank does no harm.
        std::string flags = options.headless ? "headless" : "";
        if (options.unthrottled)
            flags += " unthrottled";
        std::string script_path;
        // Made absolute because a started program may have another current directory.
        if (!options.script_file.empty())
            script_path = std::filesystem::absolute(options.script_file).string();
        pc.handed_descriptor = shared->fd();
        pc.program_environment = {std::string(shared_fd_variable) + "=" + std::to_string(shared->fd()),
                                  std::string(shared_options_variable) + "=" + flags,
                                  std::string(shared_script_variable) + "=" + script_path};
    }
    if (!options.script_file.empty())
        pc.keep_file(options.script_file);
    std::unique_ptr<gif_recorder> recording;
    if (!options.record_file.empty()) {
        std::string error;
        // Opened before the program runs, so a file that cannot be recorded to ends the run at the
        // start and not after a whole session.
        recording = gif_recorder::open(options.record_file, error, pc.kept_files());
        if (!recording)
            usage_error(info, error);
        pc.recorder = recording.get();
    }
    // Has to be set before the run, as the pictures go by while the program is running.
    if (!options.screenshot_file.empty())
        pc.keep_last_shown = true;
    const int code = run_program_on(pc, program, args);
    host->finish(pc);
    if (recording) {
        std::string error;
        // A recording or screenshot that fails is reported, but the exit code stays the program's
        // own.
        if (!recording->finish(pc.now_us(), error, pc.kept_files()))
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
        // The recorder is declared after the machine and so destroyed first; the machine must not
        // keep pointing to it.
        pc.recorder = nullptr;
    }
    if (!options.screenshot_file.empty()) {
        std::string error;
        // The last picture shown can differ from the final state, for instance when a program
        // clears the screen on leaving. The live state serves only when nothing was kept.
        const pc_state& shown = pc.last_shown() ? *pc.last_shown() : *state;
        if (!write_png(options.screenshot_file, render_screen(shown, pc.now_us()), error, pc.kept_files()))
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
    }
    std::fflush(stdout);
    return code & 0xFF;
}

// Runs in the caller's process, with the machine, backend and native launcher living only for this
// call. The exit code keeps all its bits, unlike run_main()'s status.
headless_result run_headless(const program_body& program, std::string_view script_text, const headless_setup& setup)
{
    script parsed;
    std::string error;
    // Thrown rather than sent to usage_error(), which would end the whole test process.
    if (!parse_script(script_text, parsed, error))
        throw std::invalid_argument(error);
    headless_result result;
    result.state = fresh_state(parse_clock(setup.clock));
    headless_backend host{script_player(std::move(parsed))};
    machine pc(host, *result.state);
    native_launcher native;
    pc.programs = setup.programs ? setup.programs : &native;
    pc.ballot_box = setup.ballot_box;
    // Comes after the launcher and ballot box are set, so it can still replace them, and before
    // run_program_on() sets the text mode.
    if (setup.before)
        setup.before(pc);
    result.exit_code = run_program_on(pc, program, setup.args);
    // Fetched while the machine still exists; the state belongs to the result and outlives both
    // machine and backend.
    result.console = pc.console_log();
    return result;
}

} // namespace platform
