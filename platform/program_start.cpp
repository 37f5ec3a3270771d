#include "platform/program_start.h"

#include "platform/backend.h"
#include "platform/exit_signals.h"
#include "platform/machine.h"
#include "platform/shared_pc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace platform {
namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `directory` that equals `name` without regard to case.
bool find_case_insensitive(const std::string& directory, const std::string& name, std::string& found)
{
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return false;
    bool ok = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            ok = true;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

std::string join(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool ends_with_case_insensitive(const std::string& s, std::string_view suffix)
{
    return s.size() > suffix.size() &&
           ::strncasecmp(s.c_str() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

} // namespace

int resolve_dos_path(std::string_view dos_path, std::string& host_path)
{
    std::string path(dos_path);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty())
        return dos_file_not_found;
    if (exists(path)) {
        host_path = path;
        return 0;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::string current = path.front() == '/' ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty() || part == ".")
            continue;
        const bool last = i + 1 == parts.size();
        std::string found;
        if (exists(join(current, part))) {
            current = join(current, part);
        } else if (find_case_insensitive(current, part, found)) {
            current = join(current, found);
        } else if (last && (ends_with_case_insensitive(part, ".exe") || ends_with_case_insensitive(part, ".com"))) {
            const std::string bare = part.substr(0, part.size() - 4);
            // "...EXE" is no program called "..": the folder is not the file.
            if (bare.empty() || bare == "." || bare == "..")
                return dos_file_not_found;
            if (exists(join(current, bare)))
                current = join(current, bare);
            else if (find_case_insensitive(current, bare, found))
                current = join(current, found);
            else
                return dos_file_not_found;
        } else {
            return last ? dos_file_not_found : dos_path_not_found;
        }
        if (!last && !is_directory(current))
            return dos_path_not_found;
    }
    host_path = current.empty() ? path : current;
    return 0;
}

int dos_error_for_errno(int error, bool directory_exists)
{
    switch (error) {
    case ENOENT: return directory_exists ? dos_file_not_found : dos_path_not_found;
    case ENOTDIR: return dos_path_not_found;
    case ENOMEM:
    case E2BIG:
    case EAGAIN: return dos_not_enough_memory;
    case EACCES:
    case EPERM: return dos_access_denied;
    default: return dos_bad_format;
    }
}

int backend::wait_for_program(machine&, int pid)
{
    int status = 0;
    bool forwarded = false;
    // A signal to end the shell ends its program first; the program takes it
    // as its window closing and leaves its own way.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        if (exit_signal_pending() != 0 && !forwarded) {
            ::kill(pid, SIGTERM);
            forwarded = true;
        }
    }
    return status;
}

int machine::run_program(std::string_view path, std::string_view /*command_tail*/)
{
    // The tail of one blank the shell passes means no arguments here.
    const std::string dos_path(path.substr(0, 79));
    std::string host_path;
    if (const int error = resolve_dos_path(dos_path, host_path); error != 0)
        return error;
    // Run it from a path with a slash so that no search of PATH happens.
    if (host_path.find('/') == std::string::npos)
        host_path = "./" + host_path;
    std::vector<char*> argv{host_path.data(), nullptr};
    // The shell's environment, plus what hands this machine to the program.
    std::vector<std::string> variables;
    const auto replaced = [this](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const std::string& own : program_environment)
            if (std::string_view(own).substr(0, own.find('=')) == name)
                return true;
        return false;
    };
    // Our own variables replace any of the same name we inherited.
    for (char** e = environ; *e; ++e)
        if (!replaced(*e))
            variables.emplace_back(*e);
    variables.insert(variables.end(), program_environment.begin(), program_environment.end());
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    host_.prepare_program(*this);
    // What the shell's own fields were, to put back whatever the program does.
    const auto before = std::make_unique<pc_state>(state_);
    std::fflush(stdout);
    // The machine's descriptor is close-on-exec; only the started program
    // gets it, at the same number (a dup2 onto itself clears the flag).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (handed_descriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, handed_descriptor, handed_descriptor);
    const int error = ::posix_spawn(&pid, host_path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        const std::size_t slash = host_path.rfind('/');
        const int code = dos_error_for_errno(error, is_directory(host_path.substr(0, slash + 1)));
        if (code != dos_file_not_found && code != dos_path_not_found && code != dos_not_enough_memory)
            std::fprintf(stderr, "cannot start %s: %s\n", host_path.c_str(), std::strerror(error));
        return code;
    }
    const int status = host_.wait_for_program(*this, pid);
    restore_after_program(state_, *before);
    // A program killed in graphics mode cannot switch back; the machine
    // returns to the text screen for the caller, as after a reset of the
    // adapter.
    if (WIFSIGNALED(status) && state_.video_mode == mode_graphics)
        set_video_mode(mode_text);
    // The program may have left the clock ahead; the next present is due.
    refresh_count_ = refresh_index(now_us());
    return 0;
}

} // namespace platform
