/*
 * Starts another program as a child process and turns its outcome into a DOS error, a crash flag
 * or an exit code. A launch resolves the path, builds the argument and environment lists, spawns,
 * then wraps the pid in an object that the machine's sharing, if there is one, waits on; otherwise
 * the launcher itself blocks. What share stored beforehand decides which descriptor and variables
 * the child receives.
 */
#include "platform/launchers/native_launcher.h"

#include "platform/launchers/shared_pc.h"

#include "platform/dos/program_start.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/ports/machine_sharing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {
namespace {

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A child process; a pidfd lets a waiting host sleep on its end.
class child_program final : public running_program {
public:
    child_program(pid_t pid, bool (*stop_asked)()) : pid_(pid), stop_asked_(stop_asked)
    {
#ifdef SYS_pidfd_open
        // Negative where the kernel refuses the call; wait_end then falls back to short sleeps.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~child_program() override
    {
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }
    child_program(const child_program&) = delete;
    child_program& operator=(const child_program&) = delete;

    // True once the child is reaped. Without a pidfd one call sleeps about 10 ms at most, so a
    // timeout of 50 can come back false early: false means not yet, not that the time is up.
    bool wait_end(int timeout_ms) override
    {
        if (reap(WNOHANG))
            return true;
        if (timeout_ms <= 0)
            return false;
        if (pidfd_ >= 0) {
            pollfd fd{pidfd_, POLLIN, 0};
            ::poll(&fd, 1, timeout_ms);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(timeout_ms, 10) * 1000));
        }
        return reap(WNOHANG);
    }

    void wait_to_end() override
    {
        bool forwarded = false;
        while (!reap(0)) {
            // Interrupted: a signal to end the shell ends its program first.
            if (stop_asked_ && stop_asked_() && !forwarded) {
                ask_to_end();
                forwarded = true;
            }
        }
    }

    void ask_to_end() override
    {
        // Once reaped, the pid can be given to an unrelated process, so no signal goes out after
        // that.
        if (!ended_)
            ::kill(pid_, SIGTERM);
    }
    void end_now() override
    {
        if (!ended_)
            ::kill(pid_, SIGKILL);
    }

    bool ended() const
    {
        return ended_;
    }
    int status() const
    {
        return status_;
    }

private:
    // True once the child is gone; with 0 it blocks until then or a signal.
    bool reap(int flags)
    {
        if (ended_)
            return true;
        const pid_t done = ::waitpid(pid_, &status_, flags);
        // ECHILD means there is nothing left to wait for; status_ then keeps its 0, which reads as
        // a normal exit with code 0. An interrupted call leaves ended_ false, which lets
        // wait_to_end look at stop_asked_.
        if (done == pid_ || (done < 0 && errno == ECHILD))
            ended_ = true;
        return ended_;
    }

    pid_t pid_;
    bool (*stop_asked_)();
    int pidfd_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

} // namespace

launch_result native_launcher::run_program(machine& pc, std::string_view dos_path)
{
    std::string host_path;
    if (const int error = resolve_dos_path(dos_path, host_path); error != 0)
        return {error, false, 0};
    // Run it from a path with a slash so that no search of PATH happens.
    if (host_path.find('/') == std::string::npos)
        host_path = "./" + host_path;
    std::vector<char*> argv{host_path.data(), nullptr};
    // The shell's environment, plus what hands this machine to the program.
    std::vector<std::string> variables;
    // Compares names up to the '=': with VIRTUAL_PC_FD=7 in environment, an inherited
    // VIRTUAL_PC_FD=5 is left out.
    const auto replaced = [this](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const std::string& own : environment)
            if (std::string_view(own).substr(0, own.find('=')) == name)
                return true;
        return false;
    };
    // Our own variables replace any of the same name we inherited.
    for (char** e = environ; *e; ++e)
        if (!replaced(*e))
            variables.emplace_back(*e);
    variables.insert(variables.end(), environment.begin(), environment.end());
    // Holds pointers into the strings of variables, so it is filled only once that list has
    // stopped growing.
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // Puts the shell's buffered output ahead of whatever the program prints.
    std::fflush(stdout);
    // The machine's descriptor is close-on-exec; only the started program
    // gets it, at the same number (a dup2 onto itself clears the flag).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (handed_descriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, handed_descriptor, handed_descriptor);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, host_path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        const std::size_t slash = host_path.rfind('/');
        // The path has a slash by now, given the prefix above; for FX/haze the directory tested is
        // FX/.
        const int code = dos_error_for_errno(error, is_directory(host_path.substr(0, slash + 1)));
        if (code != dos_file_not_found && code != dos_path_not_found && code != dos_not_enough_memory)
            std::fprintf(stderr, "cannot start %s: %s\n", host_path.c_str(), std::strerror(error));
        return {code, false, 0};
    }
    child_program child(pid, stop_asked);
    if (machine_sharing* const sharing = machine_drive(pc).sharing())
        sharing->wait_for_program(pc, child);
    else
        child.wait_to_end();
    // The status means something only once the child is reaped, so a sharing wait that returned
    // sooner is completed here.
    if (!child.ended())
        child.wait_to_end();
    const int status = child.status();
    // Exit code 3 gives {0, false, 3}; death by SIGKILL gives {0, true, 0}.
    return {0, WIFSIGNALED(status), WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

void native_launcher::share(const shared_pc& shared, const std::string& inherited, const std::string& script_path)
{
    // Only the descriptor's number is kept, so it must stay open for as long as programs are
    // started.
    handed_descriptor = shared.fd();
    environment = {std::string(shared_fd_variable) + "=" + std::to_string(shared.fd()),
                   std::string(shared_options_variable) + "=" + inherited,
                   std::string(shared_script_variable) + "=" + script_path};
}

} // namespace platform
