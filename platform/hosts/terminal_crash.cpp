#include "platform/hosts/terminal_crash.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::array fatal_signals = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGSEGV, SIGSYS, SIGTRAP};

struct crash_restore {
    int fd = -1;
    termios saved{};
    std::array<char, 256> leave{};
    std::size_t leave_size = 0;
    std::array<struct sigaction, fatal_signals.size()> previous{};
    volatile std::sig_atomic_t armed = 0;
};

// A signal handler reaches nothing but this: the one state it may use.
crash_restore crash_state;

// Async-signal-safe: a terminal that takes nothing for a second is left.
void write_within_a_second(int fd, const char* bytes, std::size_t size)
{
    for (int waits = 0; size > 0 && waits < 10;) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            ++waits;
        }
    }
}

extern "C" void on_fatal_signal(int signal_number, siginfo_t* info, void*)
{
    const int saved_errno = errno;
    crash_restore& s = crash_state;
    if (s.armed != 0) {
        s.armed = 0;
        // CAN ends an escape sequence a picture left half sent.
        constexpr char cancel[] = "\x18\x1b[?2026l";
        write_within_a_second(s.fd, cancel, sizeof cancel - 1);
        write_within_a_second(s.fd, s.leave.data(), s.leave_size);
        ::tcsetattr(s.fd, TCSANOW, &s.saved);
    }
    for (std::size_t i = 0; i < fatal_signals.size(); ++i)
        if (fatal_signals[i] == signal_number)
            ::sigaction(signal_number, &s.previous[i], nullptr);
    // A fault comes back when the instruction runs again, now to the handler
    // before ours; a signal sent by someone is sent again.
    if (info == nullptr || info->si_code <= 0)
        ::raise(signal_number);
    errno = saved_errno;
}

} // namespace

void arm_terminal_crash_restore(int fd, const termios& saved, std::string_view leave)
{
    crash_restore& s = crash_state;
    s.fd = fd;
    s.saved = saved;
    s.leave_size = std::min(leave.size(), s.leave.size() - 1);
    std::memcpy(s.leave.data(), leave.data(), s.leave_size);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // On a sanitizer's alternate stack where there is one: a stack overflow too.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    s.armed = 1;
    for (std::size_t i = 0; i < fatal_signals.size(); ++i)
        ::sigaction(fatal_signals[i], &action, &s.previous[i]);
}

void disarm_terminal_crash_restore()
{
    crash_restore& s = crash_state;
    if (s.armed == 0)
        return;
    s.armed = 0;
    for (std::size_t i = 0; i < fatal_signals.size(); ++i)
        ::sigaction(fatal_signals[i], &s.previous[i], nullptr);
}

} // namespace platform
