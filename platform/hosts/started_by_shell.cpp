#include "platform/hosts/started_by_shell.h"

#include "platform/hosts/attached_backend.h"
#include "platform/hosts/exit_signals.h"
#include "platform/hosts/headless_backend.h"
#include "platform/hosts/sdl_backend.h"
#include "platform/launchers/native_launcher.h"
#include "platform/pc/ports/machine_sharing.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

int run_started_by_shell(shared_pc& shared, const program_info& info, program_main program,
                         std::span<const std::string> args)
{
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
        if (script_file && *script_file) {
            if (const std::string error = load_script_file(script_file, player); !error.empty()) {
                std::fprintf(stderr, "%.*s: %s (try --help)\n", static_cast<int>(info.name.size()), info.name.data(),
                             error.c_str());
                return 2;
            }
        }
        host = std::make_unique<headless_backend>(std::move(player));
    } else {
        const bool unthrottled = flags.find("unthrottled") != std::string::npos;
        // Where the shell allows it the program shows its own pictures in
        // a window in the shell's place; otherwise the shell shows them.
        const window_handoff& w = shared.window();
        if (w.allowed != 0) {
            try {
                auto window = std::make_unique<sdl_backend>(
                    window_options{std::string(info.name), 0, false, unthrottled,
                                   window_placement{w.x, w.y, w.width, w.height, w.fullscreen != 0}},
                    std::nullopt);
                window->share(&shared);
                window->stand_in_for_shell();
                host = std::move(window);
            } catch (const std::runtime_error&) {
            }
        }
        if (!host)
            host = std::make_unique<attached_backend>(shared, unthrottled);
    }
    machine pc(*host, shared.state());
    pc.sharing = dynamic_cast<machine_sharing*>(host.get());
    native_launcher programs;
    programs.stop_asked = [] { return exit_signal_pending() != 0; };
    pc.programs = &programs;
    pc.ballot_box = info.ballot_box;
    programs.share(shared, flags, script_file ? script_file : "");
    const int code = run_program_on(pc, program, args, false);
    host->finish(pc);
    std::fflush(stdout);
    return code & 0xFF;
}

} // namespace platform
