/*
 * Starts the program and sends each command to its place: show is handled here, and the others go
 * to run_command. For show, the counted ballots are exported into a fresh temporary folder, the
 * prizegiving program runs on that folder as a child process, and the folder is removed once the
 * child has ended.
 */
#include "ballotbox/commands.h"

#include "platform/dos/host_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

// The prizegiving has a window, so it is the games' program, not the
// server's: the installed one, else the one built beside this box.
std::string prizegiving_program()
{
    std::error_code ignored;
    const std::filesystem::path installed = BALLOTBOX_PRIZEGIVING;
    if (std::filesystem::exists(installed, ignored))
        return installed.string();
    // The link names the running program's own file, so its neighbour is found whatever the
    // working directory.
    const std::filesystem::path beside =
        std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tally";
    if (std::filesystem::exists(beside, ignored))
        return beside.string();
    return "";
}

int run_child(std::vector<std::string> argv_text)
{
    // The pointers lead into argv_text, which must stay unchanged until the spawn; the list has to
    // end with a null.
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(e).
    const int e = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (e != 0) {
        std::fprintf(stderr, "ballotbox: %s cannot be started: %s\n", argv[0], std::strerror(e));
        return ballotbox::exit_failed;
    }
    int status = 0;
    // A signal can interrupt the wait; only EINTR is worth another try.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return ballotbox::exit_failed;
    // An exit with 3 gives 3, and an end by signal 9 gives 137, as shells report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The prizegiving runs tally's own on a copy of the counted ballots, in a
// folder of its own that is removed afterwards.
int show(std::vector<std::string> args)
{
    std::string list = "nxv.dat";
    std::vector<std::string> store_options, rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place has no value to take, so it falls through to rest and goes to
        // the child as it stands.
        if (a == "--list" && i + 1 < args.size()) {
            list = args[++i];
        } else if ((a == "--store" || a == "--secret" || a == "--database-file") && i + 1 < args.size()) {
            store_options.push_back(a);
            store_options.push_back(args[++i]);
        } else {
            rest.push_back(a);
        }
    }
    const std::string program = prizegiving_program();
    if (program.empty()) {
        std::fprintf(stderr, "ballotbox: the prizegiving comes with the games (starfield-pack), which are not "
                             "installed\n");
        return ballotbox::exit_failed;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/ballotbox-show-XXXXXX";
    // mkdtemp writes the name it made over the X's, so folder holds the real path from here on.
    if (!mkdtemp(folder.data())) {
        std::perror("ballotbox: a folder for the prizegiving cannot be made");
        return ballotbox::exit_failed;
    }
    // Stays failed when the export fails; both branches go on to the removal below.
    int status = ballotbox::exit_failed;
    const std::string e = ballotbox::export_ballots(store_options, folder);
    if (!e.empty()) {
        std::fprintf(stderr, "ballotbox: %s\n", e.c_str());
    } else {
        std::vector<std::string> argv_text = {program, "--show"};
        argv_text.insert(argv_text.end(), rest.begin(), rest.end());
        for (const std::string& a : {std::string("--list"), list, std::string("--"), folder})
            argv_text.push_back(a);
        status = run_child(argv_text);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    platform::ensure_standard_descriptors();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "show")
        return show(std::vector<std::string>(args.begin() + 1, args.end()));
    return ballotbox::run_command(args);
}
