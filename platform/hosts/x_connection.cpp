#include "platform/hosts/x_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <csetjmp>
#include <cstdio>
#include <dlfcn.h>

namespace platform {

namespace {

// Where a lost connection jumps back to; the process has one display.
sigjmp_buf* io_jump = nullptr;
volatile bool lost = false;

// Xlib ends the process when this returns: a guarded call jumps back out
// of it instead, so the program leaves its own way.
extern "C" int on_x_io_error(void*)
{
    lost = true;
    if (io_jump)
        siglongjmp(*io_jump, 1);
    std::fputs("the connection to the display was lost\n", stderr);
    return 0;
}

// A protocol error (a window the server has already let go of, as when the
// window manager closes it mid-request) is not worth ending a vote for;
// Xlib's default handler would exit on the spot, before the ballot is written.
extern "C" int on_x_error(void*, void*)
{
    return 0;
}

} // namespace

void watch_x_connection()
{
    // Loaded before SDL opens it: SDL keeps the handler it finds and puts it
    // back before closing its displays, where the last errors arrive.
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY);
    if (!x11)
        return;
    using handler = int (*)(void*);
    using setter = handler (*)(handler);
    if (auto set = reinterpret_cast<setter>(::dlsym(x11, "XSetIOErrorHandler")))
        set(on_x_io_error);
    using error_handler = int (*)(void*, void*);
    using error_setter = error_handler (*)(error_handler);
    if (auto set = reinterpret_cast<error_setter>(::dlsym(x11, "XSetErrorHandler")))
        set(on_x_error);
    // Never closed: unloaded, it would forget the handlers before SDL came.
}

bool guarded(const std::function<void()>& f)
{
    if (lost)
        return false;
    sigjmp_buf here;
    sigjmp_buf* outer = io_jump;
    if (sigsetjmp(here, 0) != 0) {
        io_jump = outer;
        return false;
    }
    io_jump = &here;
    f();
    io_jump = outer;
    return true;
}

bool display_lost()
{
    return lost;
}

bool x_window_gone(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (lost || !window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return false;
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x11)
        return false;
    using getter = Status (*)(Display*, Window, XWindowAttributes*);
    const auto get = reinterpret_cast<getter>(::dlsym(x11, "XGetWindowAttributes"));
    bool gone = false;
    // A window that is gone is an error the handler takes; the call says 0.
    if (get)
        guarded([&] {
            XWindowAttributes attributes{};
            gone = get(info.info.x11.display, info.info.x11.window, &attributes) == 0;
        });
    ::dlclose(x11);
    return gone;
}

} // namespace platform
