/*
 * Starts the program, sends every command but show to run_command, and carries out show itself.
 * For show, the counted ballots are exported into a fresh temporary folder, tally's prizegiving
 * runs on that folder with the remaining options, and the folder is removed whether or not the run
 * went well.
 */
#include "ballotbox/commands.h"

#include "platform/dos/host_files.h"
#include "platform/hosts/run.h"
#include "tally/tally.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The prizegiving runs tally's own on a copy of the counted ballots, in a
// folder of its own that is removed afterwards.
int show(std::vector<std::string> args)
{
    std::string list = "nxv.dat";
    std::vector<std::string> store_options, rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place without a value matches neither branch and is passed on with the
        // rest.
        if (a == "--list" && i + 1 < args.size()) {
            list = args[++i];
        } else if ((a == "--store" || a == "--secret" || a == "--database-file") && i + 1 < args.size()) {
            store_options.push_back(a);
            store_options.push_back(args[++i]);
        } else {
            rest.push_back(a);
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so folder holds the
    // real name afterwards.
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/ballotbox-show-XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::perror("ballotbox: a folder for the prizegiving cannot be made");
        return ballotbox::exit_failed;
    }
    // Stays failed when the export does not succeed.
    int status = ballotbox::exit_failed;
    const std::string e = ballotbox::export_ballots(store_options, folder);
    if (!e.empty()) {
        std::fprintf(stderr, "ballotbox: %s\n", e.c_str());
    } else {
        std::vector<std::string> argv_text = {"ballotbox"};
        argv_text.insert(argv_text.end(), rest.begin(), rest.end());
        // The folder comes after --, so it is read as an operand and not as an option.
        for (const std::string& a : {std::string("--show"), std::string("--list"), list, std::string("--"), folder})
            argv_text.push_back(a);
        // The pointers lead into the strings of argv_text, which must not grow any more from here
        // on.
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        // Ends the array as main's own argv does; the count passed below leaves it out.
        argv.push_back(nullptr);
        status = platform::run_main(static_cast<int>(argv.size() - 1), argv.data(),
                                    {"ballotbox show", "the prizegiving on the box's ballots", "[tally options]",
                                     "The tally options are those of tally --help.", tally::value_options},
                                    tally::show_main);
    }
    // With an error code remove_all reports failure without throwing, and the status of the show
    // stands.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    platform::ensure_standard_descriptors();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first argument decides, so the word show further on belongs to another command.
    if (!args.empty() && args[0] == "show")
        return show(std::vector<std::string>(args.begin() + 1, args.end()));
    return ballotbox::run_command(args);
}
