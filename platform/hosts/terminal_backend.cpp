#include "platform/hosts/terminal_backend.h"

#include "platform/hosts/exit_signals.h"
#include "platform/hosts/host_keys.h"
#include "platform/hosts/terminal_crash.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Alternate screen, no autowrap (the last cell must not scroll), the cursor
// hidden and an underline like the PC's, the mouse reported on every move
// in SGR form, the screen cleared.
constexpr std::string_view enter_sequence = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[3 q\x1b[?1000h\x1b[?1003h\x1b[?1006h"
                                            "\x1b[0m\x1b[2J";
constexpr std::string_view leave_sequence = "\x1b[?1006l\x1b[?1003l\x1b[?1000l\x1b[0m\x1b[0 q\x1b[?25h\x1b[?7h"
                                            "\x1b[?1049l";
// Each picture is one synchronized update where the terminal knows them.
constexpr std::string_view begin_update = "\x1b[?2026h\x1b[?25l";
constexpr std::string_view end_update = "\x1b[?2026l";

constexpr std::size_t kept_console = 64 * 1024;

std::int64_t monotonic()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes all of text to fd, waiting for room at most a second in all: the
// terminal's restoring must get through, and a dead link must not hang.
void write_all(int fd, std::string_view text)
{
    const std::int64_t give_up = monotonic() + 1000000;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return;
        const std::int64_t left = give_up - monotonic();
        if (left <= 0)
            return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left / 1000) + 1);
    }
}

void append_position(int column, int row, std::string& out)
{
    out += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(column + 1) + 'H';
}

} // namespace

void console_capture::start(int which)
{
    if (::isatty(which) == 0)
        return;
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return;
    std::fflush(which == 1 ? stdout : stderr);
    fd = which;
    saved = ::fcntl(which, F_DUPFD_CLOEXEC, 3);
    read_end = ends[0];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    // Never blocks a writer (a started program writes here too): a full pipe
    // loses text, not the run.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    ::dup2(ends[1], which);
    ::close(ends[1]);
}

void console_capture::drain()
{
    if (read_end < 0)
        return;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(read_end, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        kept.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (kept.size() > kept_console)
        kept.erase(0, kept.size() - kept_console);
}

void console_capture::stop()
{
    if (fd < 0)
        return;
    std::fflush(fd == 1 ? stdout : stderr);
    ::dup2(saved, fd);
    ::close(saved);
    drain();
    ::close(read_end);
    // A link that takes nothing more must not hang the end of the run.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    write_all(fd, kept);
    ::fcntl(fd, F_SETFL, flags);
    kept.clear();
    fd = -1;
    read_end = -1;
}

std::int64_t terminal_backend::monotonic_us()
{
    return monotonic();
}

terminal_backend::terminal_backend(std::string title, bool unthrottled)
    : title_(std::move(title)), unthrottled_(unthrottled)
{
    if (::isatty(STDIN_FILENO) == 0)
        throw no_terminal("--tty needs a terminal, and standard input is none: run it in a terminal (over ssh, with "
                          "ssh -t), or without --tty for a window");
    // A descriptor of its own, so that non-blocking writes touch no one else's.
    const char* name = ::ttyname(STDIN_FILENO);
    tty_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (tty_ < 0)
        throw no_terminal("--tty cannot open the terminal of standard input; run it in a terminal");
    if (::tcgetattr(tty_, &saved_termios_) != 0) {
        ::close(tty_);
        throw no_terminal("--tty cannot set up the terminal of standard input; run it in a terminal");
    }
    termios raw = saved_termios_;
    // Every key as it comes, Ctrl+C and Ctrl+Z too: the PC's keys.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(tty_, TCSAFLUSH, &raw);
    arm_terminal_crash_restore(tty_, saved_termios_, leave_sequence);
    // Resizes arrive on a descriptor to sleep on.
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &winch, &saved_mask_);
    resized_ = ::signalfd(-1, &winch, SFD_NONBLOCK | SFD_CLOEXEC);
    out_.start(STDOUT_FILENO);
    err_.start(STDERR_FILENO);
    take_size();
    pending_ = enter_sequence;
    flush();
}

terminal_backend::~terminal_backend()
{
    restore();
}

void terminal_backend::restore()
{
    if (restored_)
        return;
    restored_ = true;
    disarm_terminal_crash_restore();
    if (!closed_) {
        // A picture half sent is finished first: its sequence must not swallow ours.
        write_all(tty_, std::string_view(pending_).substr(pending_at_));
        write_all(tty_, leave_sequence);
        ::tcsetattr(tty_, TCSADRAIN, &saved_termios_);
    }
    pending_.clear();
    pending_at_ = 0;
    if (resized_ >= 0)
        ::close(resized_);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::close(tty_);
    out_.stop();
    err_.stop();
}

void terminal_backend::finish(machine&)
{
    restore();
}

std::int64_t terminal_backend::now_us(const pc_state& state)
{
    return monotonic() - state.clock_origin_us;
}

void terminal_backend::take_size()
{
    winsize size{};
    if (::ioctl(tty_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns_ = size.ws_col;
        rows_ = size.ws_row;
    }
    repaint_ = true;
}

void terminal_backend::flush()
{
    while (pending_at_ < pending_.size() && !closed_) {
        const ssize_t n = ::write(tty_, pending_.data() + pending_at_, pending_.size() - pending_at_);
        if (n > 0) {
            pending_at_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            closed_ = true;
        }
    }
    pending_.clear();
    pending_at_ = 0;
}

void terminal_backend::read_terminal()
{
    std::array<char, 4096> buffer{};
    for (int reads = 0; reads < 16 && !closed_; ++reads) {
        const ssize_t n = ::read(tty_, buffer.data(), buffer.size());
        if (n > 0) {
            parser_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), monotonic());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more for now; end of file or EIO: the terminal is gone.
        if (n == 0 || errno != EAGAIN)
            closed_ = true;
        break;
    }
}

void terminal_backend::wait_events(std::int64_t deadline)
{
    std::array<pollfd, 4> fds{};
    fds[0] = {tty_, static_cast<short>(closed_ ? 0 : POLLIN | (pending_at_ < pending_.size() ? POLLOUT : 0)), 0};
    fds[1] = {resized_, POLLIN, 0};
    fds[2] = {out_.read_end, POLLIN, 0};
    fds[3] = {err_.read_end, POLLIN, 0};
    int timeout = -1;
    if (deadline >= 0)
        timeout = static_cast<int>(std::clamp<std::int64_t>((deadline - monotonic() + 999) / 1000, 0, 1000000));
    if (closed_ && timeout < 0)
        timeout = 100;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n <= 0)
        return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        read_terminal();
    if (fds[0].revents & POLLOUT)
        flush();
    if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(resized_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        take_size();
    }
    out_.drain();
    err_.drain();
}

// The pointer over cell (column, row) of the terminal, as the window maps
// its pointer: a fraction of the picture.
void terminal_backend::pointer_at(machine& pc, int column, int row)
{
    const pc_state& s = pc.state();
    double fx = 0;
    double fy = 0;
    if (s.video_mode == mode_graphics) {
        const picture_fit fit = fit_graphics(columns_, rows_);
        fx = (column - fit.column + 0.5) / fit.columns;
        fy = (row - fit.row + 0.5) / fit.rows;
    } else {
        const int text_rows_shown = s.text_rows == 50 ? 50 : 25;
        fx = (column - (columns_ - text_columns) / 2 + 0.5) / text_columns;
        fy = (row - (rows_ - text_rows_shown) / 2 + 0.5) / text_rows_shown;
    }
    machine_drive(pc).pointer_over_picture(fx, fy);
}

void terminal_backend::deliver(machine& pc)
{
    inputs_.clear();
    parser_.take(monotonic(), inputs_);
    if (inputs_.empty())
        return;
    if (shared_)
        shared_->lock();
    for (const term_input& in : inputs_) {
        switch (in.what) {
        case term_input::kind::key: {
            const std::uint8_t scan = in.key.scan;
            if (hotkey_action(scan, in.modifiers) == host_action::screenshot) {
                take_screenshot(pc.state(), now_us(pc.state()), title_, machine_drive(pc).kept_files());
                break;
            }
            // A terminal tells no releases: each key goes down and up at once.
            machine_drive(pc).key_event(scan, in.key.bios_word, true);
            machine_drive(pc).key_event(scan, 0, false);
            break;
        }
        case term_input::kind::character: machine_drive(pc).key_event(0, in.cp437, true); break;
        case term_input::kind::pointer:
            pointer_at(pc, in.column, in.row);
            if (in.left != term_input::button::none)
                machine_drive(pc).mouse_button(in.left == term_input::button::press);
            break;
        }
    }
    if (shared_)
        shared_->unlock();
}

void terminal_backend::pump(machine& pc)
{
    wait_events(0);
    deliver(pc);
    if (closed_ && !close_told_) {
        close_told_ = true;
        machine_drive(pc).close_window();
    }
    close_on_exit_signal(pc);
    // A picture dropped for a busy link is sent once the link has room.
    if (redraw_owed_ && pending_at_ >= pending_.size())
        present(pc.state());
}

void terminal_backend::wait_until(machine& pc, std::int64_t t)
{
    for (;;) {
        pump(pc);
        const std::int64_t remaining = t - now_us(pc.state());
        if (remaining <= 0)
            return;
        if (remaining > 2000) {
            std::int64_t deadline = monotonic() + remaining - 1000;
            if (parser_.deadline() >= 0)
                deadline = std::min(deadline, parser_.deadline());
            wait_events(deadline);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(remaining));
        }
    }
}

void terminal_backend::idle(machine& pc, std::int64_t wake_by)
{
    const std::int64_t now = monotonic();
    std::int64_t deadline = now + std::max<std::int64_t>(wake_by - now_us(pc.state()), 1000);
    if (parser_.deadline() >= 0)
        deadline = std::min(deadline, std::max(parser_.deadline(), now + 1000));
    wait_events(deadline);
    pump(pc);
}

void terminal_backend::wait_for_input(machine& pc, std::int64_t wake_by)
{
    idle(pc, wake_by);
}

// Too small a terminal is told so in one line, and the picture waits for a
// resize (or for the end of the run).
bool terminal_backend::wait_for_room(const pc_state& state, int columns, int rows)
{
    if (columns_ >= columns && rows_ >= rows)
        return true;
    while (!closed_ && exit_signal_pending() == 0 && (columns_ < columns || rows_ < rows)) {
        std::string line = title_ + " needs a terminal of " + std::to_string(columns) + " x " + std::to_string(rows) +
                           " at least; this one is " + std::to_string(columns_) + " x " + std::to_string(rows_) +
                           ": make it larger";
        line.resize(std::min<std::size_t>(line.size(), static_cast<std::size_t>(columns_)));
        pending_ += "\x1b[0m\x1b[?25l\x1b[2J\x1b[1;1H" + line;
        flush();
        const int seen_columns = columns_;
        const int seen_rows = rows_;
        while (!closed_ && exit_signal_pending() == 0 && seen_columns == columns_ && seen_rows == rows_)
            wait_events(-1);
    }
    shown_mode_ = -1;
    (void)state;
    return columns_ >= columns && rows_ >= rows;
}

void terminal_backend::present(const pc_state& state)
{
    if (closed_ || restored_)
        return;
    flush();
    if (pending_at_ < pending_.size()) {
        // The link is still busy with an earlier picture: this one is dropped.
        ++dropped_;
        redraw_owed_ = true;
        return;
    }
    redraw_owed_ = false;
    const bool graphics = state.video_mode == mode_graphics;
    const int need_rows = graphics ? 25 : (state.text_rows == 50 ? 50 : 25);
    if (!wait_for_room(state, text_columns, need_rows))
        return;
    int origin_column = 0;
    int origin_row = 0;
    if (graphics) {
        const picture_fit fit = fit_graphics(columns_, rows_);
        graphics_cells(state, fit, next_);
        origin_column = fit.column;
        origin_row = fit.row;
    } else {
        text_cells(state, now_us(state), next_);
        origin_column = (columns_ - next_.columns) / 2;
        origin_row = (rows_ - next_.rows) / 2;
    }
    std::string& out = pending_;
    out += begin_update;
    if (repaint_ || shown_mode_ != (graphics ? 1 : 0) || origin_column != origin_column_ || origin_row != origin_row_) {
        out += "\x1b[0m\x1b[2J";
        shown_ = cell_grid{};
        repaint_ = false;
        shown_mode_ = graphics ? 1 : 0;
        origin_column_ = origin_column;
        origin_row_ = origin_row;
        cursor_column_ = -1;
    }
    const std::size_t before = out.size();
    encode_changes(shown_, next_, origin_column, origin_row, out);
    const bool cells_changed = out.size() != before;
    // The BIOS cursor, where it is; hidden when its shape hides it.
    const bool cursor = !graphics && (state.cursor_shape & 0x2000) == 0 && state.cursor_row < next_.rows &&
                        state.cursor_column < text_columns;
    const int cursor_column = cursor ? state.cursor_column : -1;
    const int cursor_row = cursor ? state.cursor_row : -1;
    if (!cells_changed && cursor_column == cursor_column_ && cursor_row == cursor_row_) {
        out.clear();
        return;
    }
    if (cursor) {
        append_position(origin_column + cursor_column, origin_row + cursor_row, out);
        out += "\x1b[?25h";
    }
    out += end_update;
    cursor_column_ = cursor_column;
    cursor_row_ = cursor_row;
    std::swap(shown_, next_);
    ++sent_;
    flush();
}

void terminal_backend::lock_input()
{
    if (shared_)
        shared_->lock();
}

void terminal_backend::unlock_input()
{
    if (shared_)
        shared_->unlock();
}

// A started program runs on this machine and shows nothing itself: this
// host goes on showing the shared screen and delivering the terminal's input.
void terminal_backend::prepare_program(machine&)
{
    if (shared_)
        shared_->window().allowed = 0;
}

void terminal_backend::wait_for_program(machine& pc, running_program& program)
{
    std::int64_t signalled_at = -1;
    for (;;) {
        if (program.wait_end(0))
            break;
        const std::int64_t now = monotonic();
        // A signal to end the shell ends its program first, as a closed
        // terminal; one that will not end is killed.
        if ((exit_signal_pending() != 0 || closed_) && signalled_at < 0) {
            program.ask_to_end();
            signalled_at = now;
        } else if (signalled_at >= 0 && now - signalled_at > 3000000) {
            program.end_now();
        }
        pump(pc);
        machine_drive(pc).present_if_due();
        std::int64_t wait = machine_drive(pc).next_refresh_after(now_us(pc.state())) - now_us(pc.state());
        wait = std::clamp<std::int64_t>(wait, 1000, 100000);
        std::int64_t deadline = monotonic() + wait;
        if (parser_.deadline() >= 0)
            deadline = std::min(deadline, std::max(parser_.deadline(), monotonic() + 1000));
        wait_events(deadline);
    }
}

} // namespace platform
