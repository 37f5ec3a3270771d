/*
 * Runs one program in a process of its own, on the machine state it shares with the shell that
 * started it. Options and script path arrive through environment variables; from them a host is
 * made, then a machine and its drive over the shared state. The host must outlive both, and is
 * told to finish once the program returns.
 */
#include "platform/hosts/started_by_shell.h"

#include "platform/hosts/exit_signals.h"
#include "platform/hosts/host_table.h"
#include "platform/launchers/native_launcher.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/ports/machine_sharing.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

int run_started_by_shell(shared_pc& shared, const program_info& info, const program_body& program,
                         std::span<const std::string> args)
{
    // Without its shell there is no window and no keyboard: end with it.
    const pid_t shell = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after the prctl call. Had the shell ended
    // just before it, no signal would come, but the parent id would have changed.
    if (::getppid() != shell)
        return 1;
    // Unreadable options or script end with 2; a lost shell or a host that cannot be made ends
    // with 1.
    const auto fail = [&info](const std::string& error) {
        std::fprintf(stderr, "%.*s: %s (try --help)\n", static_cast<int>(info.name.size()), info.name.data(),
                     error.c_str());
        return 2;
    };
    inherited_options inherited;
    if (const char* words = std::getenv(shared_options_variable))
        if (const std::string error = read_inherited_options(words, hosts(), inherited); !error.empty())
            return fail(std::string(shared_options_variable) + ": " + error);
    platform_options options;
    options.host = find_host(hosts(), inherited.host);
    options.unthrottled = inherited.unthrottled;
    const char* script_file = std::getenv(shared_script_variable);
    // A host on a clock of its own plays the shell's script itself; one
    // that shares the shell's time leaves it to the shell.
    std::optional<script_player> player;
    if (options.host->virtual_clock && script_file && *script_file)
        if (const std::string error = load_script_file(script_file, player); !error.empty())
            return fail(error);
    host_request request{info.name, options, std::move(player), shared.state(), &shared, true, info.icon};
    std::string error;
    const std::unique_ptr<backend> host = options.host->make(request, error);
    if (!host) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(info.name.size()), info.name.data(), error.c_str());
        return 1;
    }
    machine pc(*host, shared.state());
    machine_drive drive(pc);
    // The cast gives null for a host that does not implement machine_sharing.
    drive.set_sharing(dynamic_cast<machine_sharing*>(host.get()));
    native_launcher programs;
    programs.stop_asked = [] { return exit_signal_pending() != 0; };
    drive.set_programs(&programs);
    programs.share(shared, write_inherited_options(inherited), script_file ? script_file : "");
    const int code = run_program_on(pc, program, args, false);
    host->finish(pc);
    std::fflush(stdout);
    // An exit status keeps only the low byte: 256 becomes 0, -1 becomes 255.
    return code & 0xFF;
}

} // namespace platform
