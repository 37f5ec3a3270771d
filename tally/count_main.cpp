/*
 * Runs the ballot count from the command line: it looks through the arguments for --show, passes
 * them all to run_tally, and prints the errors to stderr before the output goes to stdout.
 */
#include "tally/tally.h"

#include "platform/dos/host_files.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// The count alone, for a server: no window, so the prizegiving (--show) is
// the games' starfield-prizegiving.
int main(int argc, char** argv)
{
    platform::ensure_standard_descriptors();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Stops at "--", so a --show after it is not taken as the option.
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (std::find(tally::value_options.begin(), tally::value_options.end(), args[i]) != tally::value_options.end())
            ++i; // its value, whatever it says
        else if (args[i] == "--show") {
            std::fprintf(stderr, "starfield-tally: the prizegiving is starfield-prizegiving, of the games "
                                 "(starfield-pack)\n");
            return tally::exit_usage;
        }
    }
    const tally::tally_run run = tally::run_tally(args);
    for (const std::string& line : run.errors)
        std::fprintf(stderr, "starfield-tally: %s\n", line.c_str());
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    // Output is buffered, so a failed write may only surface at the flush; it then replaces the
    // run's own status.
    return std::fflush(stdout) == 0 ? run.status : tally::exit_usage;
}
