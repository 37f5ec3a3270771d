#pragma once
// What a window shows on the X server, read back with XGetImage: the pixels
// the host drew, not the picture it was asked to draw. Xlib's macros stay in
// this header's one function.

#include "x_session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>
#include <string>

namespace x_session {

inline std::optional<picture> window_picture(const std::string& display, const std::string& window)
{
    const std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!d)
        return std::nullopt;
    // A window not wholly on the screen is an X error, not a test's end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window w = std::stoul(window, nullptr, 0);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d.get(), w, &a) || a.width <= 0 || a.height <= 0)
        return std::nullopt;
    XImage* image = XGetImage(d.get(), w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    picture p;
    p.width = a.width;
    p.height = a.height;
    p.rgb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3);
    std::size_t i = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            p.rgb[i++] = static_cast<std::uint8_t>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
            p.rgb[i++] = static_cast<std::uint8_t>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
            p.rgb[i++] = static_cast<std::uint8_t>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
        }
    XDestroyImage(image);
    return p;
}

// Destroys another client's window, as a crashing window manager or a
// stray `xkill -id` would; the client finds out on its next request.
inline bool destroy_window(const std::string& display, const std::string& window)
{
    const std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!d)
        return false;
    XDestroyWindow(d.get(), std::stoul(window, nullptr, 0));
    XSync(d.get(), False);
    return true;
}

} // namespace x_session
