#pragma once
// The entry point every program of the pack shares: reads the platform's
// options, builds the virtual PC on a window or headless, runs the program
// and turns its exit code into the process status, as DOS keeps it.

#include "platform/hosts/headless_run.h"
#include "platform/hosts/run_setup.h"
#include "platform/hosts/script.h"
#include "platform/pc/machine.h"
#include "platform/pc/ports/launcher.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A program's own main (see launcher.h): the machine, and its arguments
// with the platform's options taken out. The result is the exit code.
int run_main(int argc, char** argv, const program_info& info, const program_body& program);

} // namespace platform
