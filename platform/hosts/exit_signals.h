#pragma once
// SIGINT, SIGTERM and SIGHUP end a program the way closing its window does:
// the program sees its ending key and leaves as it always does, so a shell
// writes its ballot. The handler only records the signal. SIGPIPE is
// ignored: a write to a closed pipe is an error to the writer, never the
// end of a shell with a ballot to write.

namespace platform {

class machine;

void catch_exit_signals();
// The signal caught, or 0.
int exit_signal_pending();
// A host's pump ends with this: a signal caught closes the window.
void close_on_exit_signal(machine& pc);

} // namespace platform
