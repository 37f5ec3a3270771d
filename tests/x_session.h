#pragma once
// Real X windows for the window tests and the window benchmark: an Xvfb of
// our own with a window manager in it, the built programs started there, and
// xdotool and wmctrl to type, click and close as a user would.

#include <png.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace x_session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using millis = std::chrono::milliseconds;

// Polls rather than sleeping a fixed time: a loaded machine (ctest -j) only
// makes the wait longer, never wrong.
template <typename Condition> bool wait_until(Condition done, millis timeout, millis step = 20ms)
{
    const auto deadline = steady::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Where the built programs are: the tests are told, the benchmark finds them
// beside its own folder (build/bench next to build/bin).
inline fs::path bin_dir()
{
#ifdef STARFIELD_BIN_DIR
    return STARFIELD_BIN_DIR;
#else
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path() / "bin";
#endif
}

inline std::string program(const std::string& name)
{
    return (bin_dir() / name).string();
}

// An empty folder of its own for each call, so that no two runs share files.
inline fs::path scratch(const std::string& name)
{
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() / ("starfield_window_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(++counter) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct start_options {
    std::string display;   // empty: no DISPLAY at all
    fs::path directory;    // empty: ours
    fs::path stdout_file;  // empty: /dev/null
    int stdout_fd = -1;    // when set, standard output is this descriptor (a pipe's end) instead
    fs::path stderr_file;  // empty: /dev/null
    bool new_group = true; // its own process group, so that its children can be ended with it
};

namespace detail {

// The environment of a started program: ours without the variables that
// choose a display or a video driver, plus the display asked for.
inline std::vector<std::string> environment_for(const std::string& display)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("SDL_VIDEODRIVER=", 0) == 0 ||
            entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Everything the child does between fork and exec is async-signal-safe: the
// strings are all made before the fork.
[[noreturn]] inline void exec_child(const start_options& o, char* const* argv, char* const* envp, int out_fd,
                                    int err_fd, const char* out_name, const char* err_name, const char* dir)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // nothing outlives a test that crashed
    if (o.new_group)
        ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    if (out_fd < 0)
        out_fd = out_name ? ::open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0644) : null_fd;
    if (err_fd < 0)
        err_fd = err_name ? ::open(err_name, O_WRONLY | O_CREAT | O_TRUNC, 0644) : null_fd;
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (dir && ::chdir(dir) != 0)
        ::_exit(126);
    // Signals a test runner may have blocked or ignored must reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(s, SIG_DFL);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

} // namespace detail

// A started program: its pid, its exit, and an end for it (and its process
// group) when the test no longer needs it.
class child_process {
public:
    child_process() = default;
    child_process(const std::vector<std::string>& args, const start_options& options)
    {
        start(args, options, options.stdout_fd, -1);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    child_process(child_process&& other) noexcept { *this = std::move(other); }
    child_process& operator=(child_process&& other) noexcept
    {
        if (this != &other) {
            finish();
            pid_ = std::exchange(other.pid_, -1);
            reaped_ = std::exchange(other.reaped_, true);
            status_ = other.status_;
            group_ = other.group_;
            error_ = std::move(other.error_);
        }
        return *this;
    }
    ~child_process() { finish(); }

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    bool running()
    {
        poll_exit();
        return started() && !reaped_;
    }

    // The raw wait status once it has ended, else nothing.
    std::optional<int> status()
    {
        poll_exit();
        if (started() && reaped_)
            return status_;
        return std::nullopt;
    }

    // Waits for the end; past the timeout it is killed and nothing returned.
    std::optional<int> wait_exit(millis timeout)
    {
        if (wait_until([&] { return !running(); }, timeout, 10ms))
            return status_;
        kill_now();
        return std::nullopt;
    }

    bool send(int signal_number) const { return started() && ::kill(pid_, signal_number) == 0; }

    void kill_now()
    {
        if (!started())
            return;
        if (group_)
            ::kill(-pid_, SIGKILL);
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int s = 0;
            if (::waitpid(pid_, &s, 0) == pid_)
                status_ = s;
            reaped_ = true;
        }
    }

    // "exit 0", "killed by signal 9", "still running" for messages.
    std::string describe()
    {
        const auto s = status();
        if (!s)
            return "still running";
        if (WIFEXITED(*s))
            return "exit " + std::to_string(WEXITSTATUS(*s));
        if (WIFSIGNALED(*s))
            return "killed by signal " + std::to_string(WTERMSIG(*s));
        return "status " + std::to_string(*s);
    }

protected:
    void start(const std::vector<std::string>& args, const start_options& options, int out_fd, int err_fd)
    {
        std::vector<std::string> argv = args;
        std::vector<std::string> env = detail::environment_for(options.display);
        const auto argv_p = detail::pointers(argv);
        const auto env_p = detail::pointers(env);
        const std::string out_name = options.stdout_file.string();
        const std::string err_name = options.stderr_file.string();
        const std::string dir = options.directory.string();
        group_ = options.new_group;
        const pid_t pid = ::fork();
        if (pid < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            return;
        }
        if (pid == 0)
            detail::exec_child(options, argv_p.data(), env_p.data(), out_fd, err_fd,
                               out_name.empty() ? nullptr : out_name.c_str(),
                               err_name.empty() ? nullptr : err_name.c_str(), dir.empty() ? nullptr : dir.c_str());
        pid_ = pid;
        reaped_ = false;
        if (group_)
            ::setpgid(pid, pid); // either side may get there first
    }

private:
    void poll_exit()
    {
        if (!started() || reaped_)
            return;
        int s = 0;
        if (::waitpid(pid_, &s, WNOHANG) == pid_) {
            status_ = s;
            reaped_ = true;
        }
    }

    void finish()
    {
        kill_now();
        pid_ = -1;
    }

    pid_t pid_ = -1;
    bool reaped_ = true;
    int status_ = -1;
    bool group_ = false;
    std::string error_;
};

inline bool exited_with(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

struct tool_result {
    bool finished = false; // false: killed at its timeout
    int exit_code = -1;
    std::string out, err;
    bool ok() const { return finished && exit_code == 0; }
};

// Runs a helper tool to its end and returns what it printed.
inline tool_result run_tool(const std::vector<std::string>& args, const std::string& display, millis timeout = 10s)
{
    tool_result r;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return r;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return r;
    }
    struct tool : child_process {
        tool(const std::vector<std::string>& a, const std::string& d, int o, int e)
        {
            start_options options;
            options.display = d;
            start(a, options, o, e);
        }
    } child(args, display, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const auto deadline = steady::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<millis>(deadline - steady::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    if (timed_out) {
        child.kill_now();
        return r;
    }
    const auto s = child.wait_exit(std::chrono::duration_cast<millis>(deadline - steady::now()) + 1s);
    r.finished = s.has_value();
    r.exit_code = s && WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
    return r;
}

// A window's client area: where on the screen and how large.
struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const geometry&) const = default;
};

inline std::string to_string(const geometry& g)
{
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}

// The picture is the largest 4:3 rectangle centred in the client area.
inline geometry picture_rect(const geometry& client)
{
    const int w = std::min(client.width, client.height * 4 / 3);
    const int h = w * 3 / 4;
    return {(client.width - w) / 2, (client.height - h) / 2, w, h};
}

// The centre of text cell (column, row) of the 80 x 50 screen, relative to
// the window.
inline std::pair<int, int> cell_centre(const geometry& client, int column, int row)
{
    const geometry p = picture_rect(client);
    return {p.x + static_cast<int>((column + 0.5) * p.width / 80), p.y + static_cast<int>((row + 0.5) * p.height / 50)};
}

// An X server of our own (Xvfb) with openbox in it, so that closing a window
// goes through a window manager as on a desktop.
class x_server {
public:
    static constexpr int screen_width = 1280;
    static constexpr int screen_height = 1024;

    x_server()
    {
        logs_ = scratch("xserver");
        for (const char* tool :
             {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/wmctrl", "/usr/bin/xwininfo"}) {
            if (::access(tool, X_OK) != 0) {
                error_ = std::string("cannot start an X server: ") + tool + " is missing (make deps installs it)";
                return;
            }
        }
        for (int n = 150; n < 250 && display_.empty(); ++n)
            try_display(n);
        if (display_.empty()) {
            if (error_.empty())
                error_ = "no free display number from :150 to :249";
            error_ = "cannot start an X server (Xvfb): " + error_;
            return;
        }
        start_options wm;
        wm.display = display_;
        wm.stdout_file = logs_ / "openbox.out";
        wm.stderr_file = logs_ / "openbox.err";
        // openbox is managing once it has named itself on the root window. On
        // a loaded machine it has been seen to give up at once, without a
        // word: it gets a second and third try before the suite fails.
        bool managing = false;
        for (int attempt = 0; attempt < 3 && !managing; ++attempt) {
            wm_ = child_process({"/usr/bin/openbox", "--sm-disable"}, wm);
            managing = wait_until(
                [&] {
                    return wm_.running() && run_tool({"/usr/bin/wmctrl", "-m"}, display_, 5s).ok();
                },
                10s, 50ms);
        }
        if (!managing) {
            error_ = "openbox did not start on " + display_ + " (" + wm_.describe() +
                     "): " + read_file(logs_ / "openbox.err");
            display_.clear();
        }
    }
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;

    ~x_server()
    {
        const pid_t server_pid = server_.pid();
        stop(wm_);
        stop(server_);
        // A killed server leaves its lock and socket behind; they are removed
        // only while the lock still names our server, never another's.
        if (number_ >= 0 && lock_pid(number_) == server_pid) {
            std::error_code ignored;
            fs::remove(socket_path(number_), ignored);
            fs::remove(lock_path(number_), ignored);
        }
        std::error_code ignored;
        fs::remove_all(logs_, ignored);
    }

    bool ok() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }
    pid_t server_pid() const { return server_.pid(); }
    std::string screen() const { return std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24"; }

    // Pulls the X server away under its clients.
    void kill_server() { server_.kill_now(); }

    tool_result tool(const std::vector<std::string>& args, millis timeout = 10s) const
    {
        return run_tool(args, display_, timeout);
    }

    // The first visible window whose name matches the pattern (and belongs to
    // pid, when given), waiting for it up to the timeout.
    std::optional<std::string> find_window(const std::string& name_pattern, pid_t pid = 0, millis timeout = 10s) const
    {
        std::vector<std::string> args = {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible"};
        if (pid > 0)
            args.insert(args.end(), {"--all", "--pid", std::to_string(pid)});
        args.insert(args.end(), {"--name", name_pattern});
        // A window that goes away while xdotool looks at it (as programs start
        // and end) is an X error that ends xdotool: look again.
        const auto until = steady::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<millis>(until - steady::now());
            const auto r = tool(args, std::max(left, millis(100)));
            const std::string first = r.out.substr(0, r.out.find('\n'));
            if (r.ok() && !first.empty())
                return first;
            if (steady::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Whether such a window is visible now.
    bool visible(const std::string& name_pattern, pid_t pid = 0) const
    {
        std::vector<std::string> args = {"/usr/bin/xdotool", "search", "--onlyvisible"};
        if (pid > 0)
            args.insert(args.end(), {"--all", "--pid", std::to_string(pid)});
        args.insert(args.end(), {"--name", name_pattern});
        const auto r = tool(args, 5s);
        return r.ok() && !r.out.empty();
    }

    // xdotool gives the size of the client area; xwininfo its true place on
    // the screen (xdotool's place is off by the frame under a window manager).
    std::optional<geometry> window_geometry(const std::string& window) const
    {
        const auto shell = tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}, 5s);
        const auto info = tool({"/usr/bin/xwininfo", "-id", window}, 5s);
        if (!shell.ok() || !info.ok())
            return std::nullopt;
        geometry g;
        bool w = false, h = false, x = false, y = false;
        std::istringstream lines(shell.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0)
                w = (g.width = std::stoi(line.substr(6)), true);
            else if (line.rfind("HEIGHT=", 0) == 0)
                h = (g.height = std::stoi(line.substr(7)), true);
        }
        std::istringstream info_lines(info.out);
        for (std::string line; std::getline(info_lines, line);) {
            const auto field = [&](const std::string& name, int& value, bool& found) {
                const auto at = line.find(name);
                if (at != std::string::npos)
                    found = (value = std::stoi(line.substr(at + name.size())), true);
            };
            field("Absolute upper-left X:", g.x, x);
            field("Absolute upper-left Y:", g.y, y);
        }
        if (!(w && h && x && y))
            return std::nullopt;
        return g;
    }

    bool activate(const std::string& window) const
    {
        return tool({"/usr/bin/xdotool", "windowactivate", "--sync", window}, 5s).ok();
    }

    // Moves the pointer onto a text cell and clicks: press and release at
    // once, with no delay between, as a quick tap on a touchpad does.
    bool click_cell(const std::string& window, int column, int row) const
    {
        const auto g = window_geometry(window);
        if (!g)
            return false;
        const auto [x, y] = cell_centre(*g, column, row);
        return tool({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click",
                     "1"})
            .ok();
    }

    // A click where the pointer is, with no move before it.
    bool click_here() const { return tool({"/usr/bin/xdotool", "click", "1"}).ok(); }

    // Parks the pointer in the screen's corner, outside every window.
    bool park_pointer() const { return tool({"/usr/bin/xdotool", "mousemove", "0", "0"}).ok(); }

    bool move_to_cell(const std::string& window, int column, int row) const
    {
        const auto g = window_geometry(window);
        if (!g)
            return false;
        const auto [x, y] = cell_centre(*g, column, row);
        return tool({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)}).ok();
    }

    // Typing and keys go to the focused window, as from a real keyboard.
    bool type(const std::string& text) const
    {
        return tool({"/usr/bin/xdotool", "type", "--delay", "60", text}, 30s).ok();
    }

    bool keys(const std::vector<std::string>& names) const
    {
        std::vector<std::string> args = {"/usr/bin/xdotool", "key", "--delay", "60"};
        args.insert(args.end(), names.begin(), names.end());
        return tool(args, 30s).ok();
    }

    // A close by the window manager (WM_DELETE_WINDOW), as its close button
    // does; xdotool's windowclose would destroy the window instead.
    bool close_window(const std::string& window) const
    {
        return tool({"/usr/bin/wmctrl", "-i", "-c", window}, 5s).ok();
    }

    bool move_resize(const std::string& window, const geometry& g) const
    {
        return tool({"/usr/bin/wmctrl", "-i", "-r", window, "-e",
                     "0," + std::to_string(g.x) + "," + std::to_string(g.y) + "," + std::to_string(g.width) + "," +
                         std::to_string(g.height)},
                    5s)
            .ok();
    }

private:
    static fs::path lock_path(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
    static fs::path socket_path(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
    static pid_t lock_pid(int n)
    {
        std::istringstream lock(read_file(lock_path(n)));
        long pid = 0;
        return lock >> pid ? static_cast<pid_t>(pid) : -1;
    }

    void try_display(int n)
    {
        std::error_code ignored;
        if (fs::exists(lock_path(n), ignored) || fs::exists(socket_path(n), ignored))
            return;
        start_options options;
        options.stdout_file = logs_ / ("xvfb" + std::to_string(n) + ".out");
        options.stderr_file = logs_ / ("xvfb" + std::to_string(n) + ".err");
        const std::string number = ":" + std::to_string(n);
        child_process server({"/usr/bin/Xvfb", number, "-screen", "0", screen(), "-nolisten", "tcp"}, options);
        if (!server.started()) {
            error_ = server.error();
            return;
        }
        // Another test program may have taken the same number a moment
        // earlier: the server is ours only when its lock names our pid.
        const auto ours = [&] { return fs::exists(socket_path(n), ignored) && lock_pid(n) == server.pid(); };
        if (!wait_until([&] { return ours() || !server.running(); }, 10s, 20ms) || !ours()) {
            error_ = ":" + std::to_string(n) + " " + server.describe() + ": " + read_file(options.stderr_file);
            return;
        }
        server_ = std::move(server);
        number_ = n;
        display_ = number;
    }

    static void stop(child_process& p)
    {
        if (p.running()) {
            p.send(SIGTERM);
            p.wait_exit(3s); // kills at the timeout
        }
    }

    fs::path logs_;
    child_process server_;
    child_process wm_;
    int number_ = -1;
    std::string display_;
    std::string error_;
};

// A program of the pack started in its own folder on a given X server, with
// what it prints kept in files beside that folder.
class program_run {
public:
    program_run(const x_server& x, const std::string& name, const std::vector<std::string>& args = {},
                const std::string& folder = "")
        : x_(x), name_(name)
    {
        const fs::path base = scratch(folder.empty() ? name : folder);
        work_ = base / "work";
        logs_ = base / "logs";
        fs::create_directories(work_);
        fs::create_directories(logs_);
        args_ = {program(name)};
        args_.insert(args_.end(), args.begin(), args.end());
    }
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;
    ~program_run()
    {
        process_.kill_now();
        std::error_code ignored;
        fs::remove_all(work_.parent_path(), ignored);
    }

    const fs::path& work() const { return work_; }
    const fs::path& logs() const { return logs_; }
    const std::string& name() const { return name_; }
    child_process& process() { return process_; }
    pid_t pid() const { return process_.pid(); }
    std::string out() const { return read_file(logs_ / "stdout"); }
    std::string err() const { return read_file(logs_ / "stderr"); }

    // With stdout_fd, standard output goes there (a pipe the test reads
    // into logs/stdout itself) instead of straight to the file.
    bool start(int stdout_fd = -1)
    {
        start_options o;
        o.display = x_.display();
        o.directory = work_;
        o.stdout_file = logs_ / "stdout";
        o.stdout_fd = stdout_fd;
        o.stderr_file = logs_ / "stderr";
        process_ = child_process(args_, o);
        return process_.started();
    }

    // Waits for its window and keeps it as the one to drive; gives up at
    // once when the program has ended.
    bool find_window(millis timeout = 15s)
    {
        std::optional<std::string> w;
        wait_until(
            [&] {
                w = x_.find_window("^" + name_ + "$", pid(), 1s);
                return w || !process_.running();
            },
            timeout, 1ms);
        if (w)
            window_ = *w;
        return w.has_value();
    }
    const std::string& window() const { return window_; }
    bool running() { return process_.running(); }

    bool wait_for_output(const std::string& text, millis timeout = 10s) const
    {
        return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
    }

    // Its files in the working folder, for "nothing else was written".
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(work_))
            names.insert(e.path().filename().string());
        return names;
    }

    // What went wrong so far, for a failure message.
    std::string report()
    {
        return name_ + " " + process_.describe() + "; stdout: \"" + out() + "\"; stderr: \"" + err() + "\"";
    }

private:
    const x_server& x_;
    std::string name_;
    std::vector<std::string> args_;
    fs::path work_, logs_;
    child_process process_;
    std::string window_;
};

// A picture as 8-bit RGB, read with libpng's simplified interface.
struct picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    struct colour {
        int r, g, b;
        bool operator==(const colour&) const = default;
    };
    colour at(int x, int y) const
    {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

inline std::optional<picture> read_png(const fs::path& path)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    picture p;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return p;
}

struct screenshot {
    fs::path shown, raw;
    picture raw_picture;
    int shown_width = 0, shown_height = 0;
};

// The host's Ctrl+Alt+P: waits for a new <program>_NNN_raw.png (and its 4:3
// companion) to appear in the folder and read whole.
inline std::optional<screenshot> take_screenshot(const x_server& x, const program_run& run, millis timeout = 5s)
{
    const auto before = run.files();
    if (!x.activate(run.window()) || !x.keys({"ctrl+alt+p"}))
        return std::nullopt;
    std::optional<screenshot> shot;
    wait_until(
        [&] {
            for (const auto& name : run.files()) {
                if (before.count(name) || name.rfind(run.name() + "_", 0) != 0 || name.size() < 8 ||
                    name.compare(name.size() - 8, 8, "_raw.png") != 0)
                    continue;
                const fs::path raw = run.work() / name;
                const fs::path shown = run.work() / (name.substr(0, name.size() - 8) + ".png");
                const auto raw_picture = read_png(raw);
                const auto shown_picture = read_png(shown);
                if (raw_picture && shown_picture) {
                    shot = screenshot{shown, raw, *raw_picture, shown_picture->width, shown_picture->height};
                    return true;
                }
            }
            return false;
        },
        timeout, 50ms);
    return shot;
}

inline std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ignored;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ignored)) {
        std::istringstream list(read_file(task.path() / "children"));
        for (long child = 0; list >> child;)
            children.push_back(static_cast<pid_t>(child));
    }
    return children;
}

// The CPU time a process has used, in seconds: its own, and optionally that
// of its children (those it waited for and those still running).
inline std::optional<double> cpu_seconds(pid_t pid, bool with_children = false)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the command's closing parenthesis come the fields from the 3rd:
    // utime is the 14th, then stime, cutime, cstime.
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 15)
        return std::nullopt;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    if (with_children)
        ticks += std::stod(f[13]) + std::stod(f[14]);
    double seconds = ticks / tick;
    if (with_children)
        for (pid_t child : children_of(pid))
            seconds += cpu_seconds(child, true).value_or(0);
    return seconds;
}

// The voting shell's text screen: the menu bar on row 4.
namespace shell {

struct zone {
    int first, last;
    int middle() const { return (first + last) / 2; }
};
inline constexpr int menu_row = 4;
inline constexpr zone info{18, 23}, vote{25, 30}, editorial{32, 42}, quit{44, 49}, abandon{51, 59};

enum class page { info, vote, editorial, unknown };

inline const char* page_name(page p)
{
    switch (p) {
    case page::info: return "INFO";
    case page::vote: return "VOTE";
    case page::editorial: return "EDITORIAL";
    default: return "no page";
    }
}

// The current page's word is on blue (text colour 1), the others on red
// (colour 4); the zones' first cells are blank, so wholly that colour.
inline page page_shown(const picture& raw)
{
    if (raw.width != 640 || raw.height != 400)
        return page::unknown;
    const picture::colour blue{0, 0, 170}, red{170, 0, 0};
    const auto cell_is = [&](int column, picture::colour c) {
        for (int y = 8 * menu_row; y < 8 * menu_row + 8; ++y)
            for (int x = 8 * column; x < 8 * column + 8; ++x)
                if (!(raw.at(x, y) == c))
                    return false;
        return true;
    };
    const std::pair<page, zone> zones[] = {{page::info, info}, {page::vote, vote}, {page::editorial, editorial}};
    page found = page::unknown;
    for (const auto& [p, z] : zones) {
        if (cell_is(z.first, blue)) {
            if (found != page::unknown)
                return page::unknown;
            found = p;
        } else if (!cell_is(z.first, red)) {
            return page::unknown;
        }
    }
    return found;
}

// nxv.dat with the given number of entries, each the built stagger.
inline void write_entry_list(const fs::path& folder, int entries = 1)
{
    std::string list;
    for (int i = 0; i < entries; ++i)
        list += "Stagger " + std::to_string(i + 1) + "\r\n" + program("stagger") + "\r\n";
    write_file(folder / "nxv.dat", list);
}

inline const std::string prompt = "what's yer nick buddy? ";
inline const std::string press_sum_key = "press sum key to get back to the NX voting thingie";

// The shell started and showing its window with the nickname prompt; on
// failure, why.
inline std::string start(const x_server& x, program_run& run, int entries = 1, int stdout_fd = -1)
{
    write_entry_list(run.work(), entries);
    if (!run.start(stdout_fd))
        return "cannot start ballot: " + run.process().error();
    if (!run.find_window())
        return "no visible ballot window: " + run.report();
    if (!run.wait_for_output(prompt))
        return "no nickname prompt: " + run.report();
    if (!x.activate(run.window()))
        return "cannot focus the ballot window";
    return {};
}

// Types the nickname and Enter, and waits until the shell has taken it.
inline std::string give_nickname(const x_server& x, program_run& run, const std::string& nick)
{
    if (!x.type(nick) || !x.keys({"Return"}))
        return "xdotool could not type the nickname";
    const auto taken = [&] {
        const std::string out = run.out();
        return out.find(prompt + "\n" + nick + "\n") != std::string::npos ||
               out.find(prompt + nick + "\n") != std::string::npos;
    };
    if (!wait_until(taken, 10s))
        return "the nickname was not taken: " + run.report();
    std::this_thread::sleep_for(300ms); // the switch to the text screen
    return {};
}

} // namespace shell

} // namespace x_session
