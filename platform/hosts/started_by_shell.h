#pragma once
// A program the shell started, natively: it runs on the shell's machine
// (the shared block), in a window of its own in the shell's place, on the
// shell's window, or headless on the shell's script; and it ends with its
// shell. The programs it starts in turn get the same machine.

#include "platform/hosts/run_setup.h"
#include "platform/launchers/shared_pc.h"
#include "platform/pc/ports/launcher.h"

#include <span>
#include <string>

namespace platform {

int run_started_by_shell(shared_pc& shared, const program_info& info, const program_body& program,
                         std::span<const std::string> args);

} // namespace platform
