#pragma once
// Programs started as processes of their own, sharing this machine through
// the descriptor and variables this launcher hands them (see shared_pc).

#include "platform/launchers/launcher.h"

#include <string>
#include <vector>

namespace platform {

class native_launcher final : public launcher {
public:
    launch_result run_program(machine& pc, std::string_view dos_path) override;

    // NAME=value entries added to a started program's environment; they
    // hand it this machine.
    std::vector<std::string> environment;
    // The descriptor those variables name, handed to the started program only.
    int handed_descriptor = -1;
};

} // namespace platform
