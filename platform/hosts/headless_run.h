#pragma once
// A program run headless in this process from a script text: how the tests
// drive every program, on the platform's core alone.

#include "platform/hosts/run_setup.h"
#include "platform/pc/machine.h"
#include "platform/pc/pc_state.h"
#include "platform/pc/ports/launcher.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct headless_result {
    int exit_code = 0; // as the program gave it, before DOS's 8 bits
    std::string console;
    std::unique_ptr<pc_state> state;
};

struct headless_setup {
    std::vector<std::string> args;
    std::string clock = "12:00:00";
    std::function<void(machine&)> before; // e.g. a memory limit
    launcher* programs = nullptr;         // none: a program cannot start another
};

// The program may be any callable (program_body), so a test can run a few
// lines of its own.
headless_result run_headless(const program_body& program, std::string_view script_text,
                             const headless_setup& setup = {});

} // namespace platform
