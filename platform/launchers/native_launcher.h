#pragma once
// Programs started as processes of their own, sharing this machine through
// the descriptor and variables this launcher hands them (see shared_pc).

#include "platform/pc/ports/launcher.h"

#include <string>
#include <vector>

namespace platform {

class shared_pc;

class native_launcher final : public launcher {
public:
    launch_result run_program(machine& pc, std::string_view dos_path) override;

    // Hands `shared` to every program started: its descriptor, and the
    // variables that name it, the words of the options it inherits (its
    // host and whether it is unthrottled) and the script the run plays (an
    // absolute path, or "").
    void share(const shared_pc& shared, const std::string& inherited, const std::string& script_path);

    // NAME=value entries added to a started program's environment; they
    // hand it this machine.
    std::vector<std::string> environment;
    // The descriptor those variables name, handed to the started program only.
    int handed_descriptor = -1;
    // Whether this process is asked to end (a signal its host caught): a
    // program it waits for is asked to end first. None: never.
    bool (*stop_asked)() = nullptr;
};

} // namespace platform
