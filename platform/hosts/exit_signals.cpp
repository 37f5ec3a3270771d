/*
 * Splits an exit signal in two: the handler stores its number, and a later poll from ordinary code
 * closes the window, work that does not belong in a handler.
 */
#include "platform/hosts/exit_signals.h"

#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"

#include <csignal>
#include <initializer_list>

namespace platform {
namespace {
// The type a signal handler may write; nothing sets it back to 0, so each later poll closes the
// window again.
volatile std::sig_atomic_t caught = 0;

extern "C" void on_exit_signal(int signal_number)
{
    caught = signal_number;
}
} // namespace

void catch_exit_signals()
{
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait comes back and sees the signal.
    action.sa_flags = 0;
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int exit_signal_pending()
{
    return caught;
}

void close_on_exit_signal(machine& pc)
{
    if (exit_signal_pending() != 0)
        machine_drive(pc).close_window();
}

} // namespace platform
