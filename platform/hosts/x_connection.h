#pragma once
// The X server under a window, watched: a lost connection makes Xlib end
// the process, before the program has written what it must (the shell's
// ballot). Calls into the display made through `guarded` come back instead,
// and the program sees its window closed.

#include <functional>

struct SDL_Window;

namespace platform {

// Installs the handlers; called before SDL opens the display (which keeps
// them for its own last calls) and again after (it puts in its own).
void watch_x_connection();

// Runs f, which calls only into the display with plain values; false when
// the connection was lost on the way (or before).
bool guarded(const std::function<void()>& f);

// The connection is gone: nothing may touch the display again.
bool display_lost();

// The window's X window was destroyed under it (by another client): SDL
// must not hide or destroy it, it would wait for ever for its unmapping.
bool x_window_gone(SDL_Window* window);

} // namespace platform
