#include "platform/hosts/run.h"

#include "platform/dos/host_files.h"
#include "platform/hosts/attached_backend.h"
#include "platform/hosts/exit_signals.h"
#include "platform/hosts/headless_backend.h"
#include "platform/hosts/host_keys.h"
#include "platform/hosts/sdl_backend.h"
#include "platform/hosts/started_by_shell.h"
#include "platform/launchers/machine_sharing.h"
#include "platform/launchers/native_launcher.h"
#include "platform/launchers/shared_pc.h"
#include "platform/writers/gif_recorder.h"
#include "platform/writers/png_writer.h"
#include "platform/writers/render.h"
#include "platform/writers/video_capture.h"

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

[[noreturn]] void usage_error(const program_info& info, const std::string& message)
{
    std::fprintf(stderr, "%.*s: %s (try --help)\n", static_cast<int>(info.name.size()), info.name.data(),
                 message.c_str());
    std::exit(2);
}

// The files a run is asked to write of what it shows: a recording or a
// capture while it runs, a screenshot of its last picture at the end.
struct run_outputs {
    std::unique_ptr<gif_recorder> recording;
    std::unique_ptr<video_capture> capture;
    bool capture_failed = false; // said when it happened; the run then ends with capture_failed_status
    std::string screenshot_file;

    // "" or why the run cannot start.
    std::string open(const platform_options& options, const program_info& info, machine& pc)
    {
        if (!options.record_file.empty() && !options.capture_file.empty())
            return "--record and --capture go one at a time";
        std::string error;
        if (!options.record_file.empty()) {
            recording = gif_recorder::open(options.record_file, error, pc.kept_files());
            if (!recording)
                return error;
            pc.recorder = recording.get();
        }
        if (!options.capture_file.empty()) {
            capture = video_capture::open(options.capture_file, error, pc.kept_files(),
                                          {options.capture_rate, ::isatty(STDERR_FILENO) != 0, std::string(info.name)});
            if (!capture)
                return error;
            pc.recorder = capture.get();
        }
        screenshot_file = options.screenshot_file;
        pc.keep_last_shown = !screenshot_file.empty();
        return {};
    }

    // Each file put in place; what could not be written.
    std::vector<std::string> finish(machine& pc, const pc_state& state)
    {
        std::vector<std::string> errors;
        std::string error;
        if (recording && !recording->finish(pc.now_us(), error, pc.kept_files()))
            errors.push_back(error);
        if (capture && !capture->finish(pc.now_us(), pc.kept_files()))
            capture_failed = true;
        pc.recorder = nullptr;
        const pc_state& shown = pc.last_shown() ? *pc.last_shown() : state;
        if (!screenshot_file.empty() &&
            !write_png(screenshot_file, render_screen(shown, pc.now_us()), error, pc.kept_files()))
            errors.push_back(error);
        return errors;
    }
};

} // namespace

int run_main(int argc, char** argv, const program_info& info, program_main program)
{
    ensure_standard_descriptors();
    catch_exit_signals();
    platform_options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string error = take_platform_options(info, args, options); !error.empty())
        usage_error(info, error);
    if (options.help) {
        std::fputs(help_text(info).c_str(), stdout);
        return 0;
    }
    // Started by the shell: run on its machine, in its window.
    if (auto shared = shared_pc::attach_from_environment())
        return run_started_by_shell(*shared, info, program, args);

    std::optional<script_player> player;
    if (!options.script_file.empty()) {
        if (const std::string error = load_script_file(options.script_file, player); !error.empty())
            usage_error(info, error);
    }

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
    state->start_time_of_day_us = start_time_of_day_us(options);
    std::unique_ptr<backend> host;
    if (options.headless) {
        host = std::make_unique<headless_backend>(std::move(player));
    } else {
        try {
            auto window =
                std::make_unique<sdl_backend>(window_options{std::string(info.name), options.scale, options.fullscreen,
                                                             options.unthrottled, std::nullopt},
                                              std::move(player));
            window->share(shared.get());
            host = std::move(window);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), e.what());
            return 1;
        }
        state->clock_origin_us = sdl_backend::monotonic_us();
    }

    machine pc(*host, *state);
    // A window shares its machine with the programs it starts.
    pc.sharing = dynamic_cast<machine_sharing*>(host.get());
    native_launcher programs;
    pc.programs = &programs;
    // Headless, an entry's own process would show its refreshes to no
    // recorder: while one runs, the entries start in this process instead.
    std::optional<in_process_launcher> own_programs;
    if (options.headless && (!options.record_file.empty() || !options.capture_file.empty()) && !info.programs.empty())
        pc.programs = &own_programs.emplace(info.programs);
    pc.ballot_box = info.ballot_box;
    if (shared) {
        std::string flags = options.headless ? "headless" : "";
        if (options.unthrottled)
            flags += " unthrottled";
        programs.share(*shared, flags,
                       options.script_file.empty() ? "" : std::filesystem::absolute(options.script_file).string());
    }
    if (!options.script_file.empty())
        pc.keep_file(options.script_file);
    run_outputs outputs;
    if (const std::string error = outputs.open(options, info, pc); !error.empty())
        usage_error(info, error);
    const int code = run_program_on(pc, program, args);
    host->finish(pc);
    for (const std::string& error : outputs.finish(pc, *state))
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
    std::fflush(stdout);
    return outputs.capture_failed ? capture_failed_status : code & 0xFF;
}

} // namespace platform
