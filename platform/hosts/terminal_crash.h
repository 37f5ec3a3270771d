#pragma once
// A program that crashes while it has the terminal (a fault, an abort, a
// fatal signal from outside) leaves the terminal as it found it, its modes
// and its screen, and then dies of that signal as it would have: a handler
// that was there before (a sanitizer's) still runs, with the fault's own
// details.

#include <string_view>
#include <termios.h>

namespace platform {

// While armed, a fatal signal writes `leave` to fd and puts `saved` back
// first. One terminal at a time; `leave` is copied (at most 255 bytes).
void arm_terminal_crash_restore(int fd, const termios& saved, std::string_view leave);
void disarm_terminal_crash_restore();

} // namespace platform
