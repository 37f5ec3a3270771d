#pragma once
// The entry point every program of the pack shares: reads the platform's
// options, builds the virtual PC on a window or headless, runs the program
// and turns its exit code into the process status, as DOS keeps it.

#include "platform/launcher.h"
#include "platform/machine.h"
#include "platform/script.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class box_client;

// A program's own main (see launcher.h): the machine, and its arguments
// with the platform's options taken out. The result is the exit code.

struct program_info {
    std::string_view name;       // "stagger"
    std::string_view summary;    // one line for --help
    std::string_view usage = {}; // the program's own arguments, if any
    std::string_view notes = {}; // further lines for --help
    // The program's own options that take the next argument as their value:
    // that argument is the program's, never read as a platform option.
    std::span<const std::string_view> value_options = {};
    // The host's way to a ballot box, for the programs that hand ballots in.
    box_client* ballot_box = nullptr;
};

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

// The program may be any callable, so a test can run a few lines of its own.
using program_body = std::function<int(machine& pc, std::span<const std::string> args)>;
headless_result run_headless(const program_body& program, std::string_view script_text,
                             const headless_setup& setup = {});

} // namespace platform
