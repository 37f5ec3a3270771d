#include "platform/hosts/run.h"

#include "platform/dos/host_files.h"
#include "platform/hosts/exit_signals.h"
#include "platform/hosts/run_outputs.h"
#include "platform/hosts/started_by_shell.h"
#include "platform/launchers/in_process_launcher.h"
#include "platform/launchers/native_launcher.h"
#include "platform/launchers/shared_pc.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/ports/machine_sharing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace platform {
namespace {

// std::exit does not unwind the stack, so destructors of the caller's local objects do not run.
// Status 2 marks a command line that cannot be used; a window that fails to open returns 1
// instead.
[[noreturn]] void usage_error(const program_info& info, const std::string& message)
{
    std::fprintf(stderr, "%.*s: %s (try --help)\n", static_cast<int>(info.name.size()), info.name.data(),
                 message.c_str());
    std::exit(2);
}

} // namespace

int run_main(int argc, char** argv, const program_info& info, const program_body& program)
{
    ensure_standard_descriptors();
    catch_exit_signals();
    platform_options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string error = take_platform_options(info, args, options, hosts()); !error.empty())
        usage_error(info, error);
    if (options.help) {
        std::fputs(help_text(info, hosts()).c_str(), stdout);
        return 0;
    }
    // Started by the shell: run on its machine, in its window.
    if (auto shared = shared_pc::attach_from_environment())
        return run_started_by_shell(*shared, info, program, args);
    std::optional<script_player> player;
    if (!options.script_file.empty())
        if (const std::string error = load_script_file(options.script_file, player); !error.empty())
            usage_error(info, error);

    // The state lives in shared memory so that a started program can use the
    // same machine; a private block does when none can be had.
    std::unique_ptr<shared_pc> shared = shared_pc::create();
    std::unique_ptr<pc_state> own_state = shared ? nullptr : std::make_unique<pc_state>();
    pc_state& state = shared ? shared->state() : *own_state;
    state.start_time_of_day_us = start_time_of_day_us(options);
    host_request request{info.name, options, std::move(player), state, shared.get(), false, info.icon};
    std::string error;
    const std::unique_ptr<backend> host = options.host->make(request, error);
    if (!host) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
        return 1;
    }

    machine pc(*host, state);
    machine_drive drive(pc);
    // A window shares its machine with the programs it starts.
    drive.set_sharing(dynamic_cast<machine_sharing*>(host.get()));
    native_launcher programs;
    programs.stop_asked = [] { return exit_signal_pending() != 0; };
    drive.set_programs(&programs);
    // On a virtual clock an entry's own process would show its refreshes to
    // no recorder: while one runs, the entries start in this process instead.
    std::optional<in_process_launcher> own_programs;
    if (options.host->virtual_clock && (!options.record_file.empty() || !options.capture_file.empty()) &&
        !info.programs.empty())
        drive.set_programs(&own_programs.emplace(info.programs));
    if (shared)
        programs.share(*shared, write_inherited_options({std::string(options.host->name), options.unthrottled}),
                       options.script_file.empty() ? "" : std::filesystem::absolute(options.script_file).string());
    if (!options.script_file.empty())
        pc.keep_file(options.script_file);
    run_outputs outputs;
    if (const std::string why = outputs.open(options, info, pc); !why.empty())
        usage_error(info, why);
    const int code = run_program_on(pc, program, args);
    host->finish(pc);
    for (const std::string& why : outputs.finish(pc, state))
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), why.c_str());
    std::fflush(stdout);
    return outputs.capture_failed ? capture_failed_status : code & 0xFF;
}

} // namespace platform
