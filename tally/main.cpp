#include "tally/tally.h"

#include "pack/programs.h"
#include "platform/dos/host_files.h"
#include "platform/hosts/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    platform::ensure_standard_descriptors();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The prizegiving is a program of the virtual PC, with its window and
    // the platform's options; the count alone is a plain command.
    bool show = false;
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (std::find(tally::value_options.begin(), tally::value_options.end(), args[i]) != tally::value_options.end())
            ++i; // its value, whatever it says
        else if (args[i] == "--show")
            show = true;
    }
    if (show) {
        platform::program_info info = pack::find_program("tally")->info;
        info.icon = STARFIELD_ICON;
        return platform::run_main(argc, argv, info, tally::show_main);
    }

    const tally::tally_run run = tally::run_tally(args);
    for (const std::string& line : run.errors)
        std::fprintf(stderr, "tally: %s\n", line.c_str());
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    return std::fflush(stdout) == 0 ? run.status : tally::exit_usage;
}
