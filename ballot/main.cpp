// The shell natively: its row of the registry, and its way to a ballot box;
// with --hand-in, a plain terminal command that hands a kept ballot in.
#include "ballot/ballot.h"
#include "ballot/hand_in.h"
#include "ballotbox/client.h"
#include "pack/programs.h"
#include "platform/dos/host_files.h"
#include "platform/hosts/exit_signals.h"
#include "platform/hosts/run.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    ballotbox::http_box_client box;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (ballot::wants_hand_in(args)) {
        platform::ensure_standard_descriptors();
        platform::catch_exit_signals();
        return ballot::hand_in_main(box, args, stdout, stderr);
    }
    platform::program_info info = pack::find_program("ballot")->info;
    info.programs = pack::programs();
    info.icon = STARFIELD_ICON;
    return platform::run_main(argc, argv, info, [&box](platform::machine& pc, std::span<const std::string> shell_args) {
        return ballot::shell_main(pc, shell_args, &box);
    });
}
