#include "platform/hosts/run.h"

#include "platform/dos/host_files.h"
#include "platform/hosts/attached_backend.h"
#include "platform/hosts/exit_signals.h"
#include "platform/hosts/headless_backend.h"
#include "platform/hosts/host_keys.h"
#include "platform/hosts/sdl_backend.h"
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
    const auto load_script = [&](const std::string& file) {
        std::optional<script_player> player;
        if (const std::string error = load_script_file(file, player); !error.empty())
            usage_error(info, error);
        return std::move(*player);
    };

    // Started by the shell: run on its machine, in its window.
    if (auto shared = shared_pc::attach_from_environment()) {
        // Without its shell there is no window and no keyboard: end with it.
        const pid_t shell = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != shell)
            return 1;
        const char* inherited = std::getenv(shared_options_variable);
        const std::string flags = inherited ? inherited : "";
        const char* script_file = std::getenv(shared_script_variable);
        std::unique_ptr<backend> host;
        if (flags.find("headless") != std::string::npos) {
            std::optional<script_player> player;
            if (script_file && *script_file)
                player.emplace(load_script(script_file));
            host = std::make_unique<headless_backend>(std::move(player));
        } else {
            const bool unthrottled = flags.find("unthrottled") != std::string::npos;
            // Where the shell allows it the program shows its own pictures in
            // a window in the shell's place; otherwise the shell shows them.
            const window_handoff& w = shared->window();
            if (w.allowed != 0) {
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
        machine pc(*host, shared->state());
        pc.sharing = dynamic_cast<machine_sharing*>(host.get());
        native_launcher programs;
        pc.programs = &programs;
        pc.ballot_box = info.ballot_box;
        programs.handed_descriptor = shared->fd();
        programs.environment = {std::string(shared_fd_variable) + "=" + std::to_string(shared->fd()),
                                std::string(shared_options_variable) + "=" + flags,
                                std::string(shared_script_variable) + "=" + (script_file ? script_file : "")};
        const int code = run_program_on(pc, program, args, false);
        host->finish(pc);
        std::fflush(stdout);
        return code & 0xFF;
    }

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
        state->start_time_of_day_us = start_time_of_day_us(options);
        host = std::make_unique<headless_backend>(std::move(player));
    } else {
        state->start_time_of_day_us = start_time_of_day_us(options);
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
        std::string script_path;
        if (!options.script_file.empty())
            script_path = std::filesystem::absolute(options.script_file).string();
        programs.handed_descriptor = shared->fd();
        programs.environment = {std::string(shared_fd_variable) + "=" + std::to_string(shared->fd()),
                                std::string(shared_options_variable) + "=" + flags,
                                std::string(shared_script_variable) + "=" + script_path};
    }
    if (!options.script_file.empty())
        pc.keep_file(options.script_file);
    if (!options.record_file.empty() && !options.capture_file.empty())
        usage_error(info, "--record and --capture go one at a time");
    std::unique_ptr<gif_recorder> recording;
    if (!options.record_file.empty()) {
        std::string error;
        recording = gif_recorder::open(options.record_file, error, pc.kept_files());
        if (!recording)
            usage_error(info, error);
        pc.recorder = recording.get();
    }
    std::unique_ptr<video_capture> capture;
    if (!options.capture_file.empty()) {
        std::string error;
        capture = video_capture::open(options.capture_file, error, pc.kept_files(),
                                      {options.capture_rate, ::isatty(STDERR_FILENO) != 0});
        if (!capture)
            usage_error(info, error);
        pc.recorder = capture.get();
    }
    if (!options.screenshot_file.empty())
        pc.keep_last_shown = true;
    const int code = run_program_on(pc, program, args);
    host->finish(pc);
    if (recording) {
        std::string error;
        if (!recording->finish(pc.now_us(), error, pc.kept_files()))
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
        pc.recorder = nullptr;
    }
    if (capture) {
        std::string error;
        if (!capture->finish(error, pc.kept_files()))
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
        pc.recorder = nullptr;
    }
    if (!options.screenshot_file.empty()) {
        std::string error;
        const pc_state& shown = pc.last_shown() ? *pc.last_shown() : *state;
        if (!write_png(options.screenshot_file, render_screen(shown, pc.now_us()), error, pc.kept_files()))
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
    }
    std::fflush(stdout);
    return code & 0xFF;
}

} // namespace platform
