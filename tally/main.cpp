#include "tally/tally.h"

#include "platform/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto options_end = std::find(args.begin(), args.end(), "--");
    // The prizegiving is a program of the virtual PC, with its window and
    // the platform's options; the count alone is a plain command.
    if (std::find(args.begin(), options_end, "--show") != options_end)
        return platform::run_main(
            argc, argv,
            {"tally", "the prizegiving: the places revealed from last to first, one a key",
             "[tally options] BALLOT_OR_FOLDER...", "The tally options are those of tally --help.",
             tally::value_options},
            tally::show_main);

    const tally::tally_run run = tally::run_tally(args);
    for (const std::string& line : run.errors)
        std::fprintf(stderr, "tally: %s\n", line.c_str());
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    return std::fflush(stdout) == 0 ? run.status : tally::exit_usage;
}
