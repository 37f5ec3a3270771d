#pragma once
// The entry point every program of the pack shares: reads the platform's
// options, builds the virtual PC on a window or headless, runs the program
// and turns its exit code into the process status, as DOS keeps it.

#include "platform/launchers/launcher.h"
#include "platform/pc/machine.h"
#include "platform/hosts/run_setup.h"
#include "platform/hosts/script.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A program's own main (see launcher.h): the machine, and its arguments
// with the platform's options taken out. The result is the exit code.
int run_main(int argc, char** argv, const program_info& info, program_main program);

// For tests: runs a program headless, in this process, from a script text.
struct headless_result {
    int exit_code = 0; // as the program gave it, before DOS's 8 bits
    std::string console;
    std::unique_ptr<pc_state> state;
};

struct headless_setup {
    std::vector<std::string> args;
    std::string clock = "12:00:00";
    std::function<void(machine&)> before; // e.g. a memory limit
    launcher* programs = nullptr;         // none: programs start as processes
    box_client* ballot_box = nullptr;
};

// The program may be any callable (program_body), so a test can run a few
// lines of its own.
headless_result run_headless(const program_body& program, std::string_view script_text,
                             const headless_setup& setup = {});

} // namespace platform
