/*
 * Builds the host a program runs on, from a table fixed at build time: one set of rows for the
 * page, another for native builds. A row's maker takes what it needs from the request and returns
 * a backend; the window and terminal makers turn a failed start into nullptr and a reason. Those
 * two treat a program started by a shell apart, since its machine and clock already exist. The
 * host's name and the unthrottled choice travel to started programs as one line of text, written
 * and read back here.
 */
#include "platform/hosts/host_table.h"

#include "platform/hosts/headless_backend.h"
#include "platform/hosts/run_setup.h"

#ifdef __EMSCRIPTEN__
#include "platform/hosts/web_backend.h"
#else
#include "platform/hosts/attached_backend.h"
#include "platform/hosts/sdl_backend.h"
#include "platform/hosts/terminal_backend.h"
#include "platform/launchers/shared_pc.h"

#include <stdexcept>
#endif

#include <array>

namespace platform {
namespace {

std::unique_ptr<backend> make_headless(host_request& request, std::string&)
{
    // The player is moved out, so a request serves for one host only.
    return std::make_unique<headless_backend>(std::move(request.player));
}

#ifdef __EMSCRIPTEN__

std::unique_ptr<backend> make_page(host_request& request, std::string&)
{
    return std::make_unique<web_backend>("#screen", std::string(request.title), request.options.unthrottled);
}

constexpr std::array<host_row, 2> table = {{
    {"headless", "--headless", "run without a window, on a virtual clock", false, true, make_headless},
    {"page", "", "", false, false, make_page},
}};

#else

// A program its shell started shows its own pictures in a window in the
// shell's place where the shell allows it; otherwise the shell shows them.
std::unique_ptr<backend> make_window_for_shell(host_request& request)
{
    const platform_options& o = request.options;
    // Started by a shell, so request.shared must be set.
    const window_handoff& w = request.shared->window();
    if (w.allowed != 0) {
        try {
            // Opens at the placement the shared block holds; no script player is handed on.
            auto window = std::make_unique<sdl_backend>(
                window_options{std::string(request.title), o.scale, o.fullscreen, o.unthrottled,
                               window_placement{w.x, w.y, w.width, w.height, w.fullscreen != 0},
                               std::string(request.icon)},
                std::nullopt);
            window->share(request.shared);
            window->stand_in_for_shell();
            return window;
        } catch (const std::runtime_error&) {
        }
    }
    // Also reached when opening the window threw: the failure is not reported, and the shell goes
    // on showing the pictures.
    return std::make_unique<attached_backend>(*request.shared, o.unthrottled);
}

std::unique_ptr<backend> make_window(host_request& request, std::string& error)
{
    if (request.started_by_shell)
        return make_window_for_shell(request);
    const platform_options& o = request.options;
    try {
        auto window =
            std::make_unique<sdl_backend>(window_options{std::string(request.title), o.scale, o.fullscreen,
                                                         o.unthrottled, std::nullopt, std::string(request.icon)},
                                          std::move(request.player));
        window->share(request.shared);
        // A fresh machine counts its time from here. For a program started by a shell the origin
        // is left alone, so its clock runs on from the shell's.
        request.state.clock_origin_us = sdl_backend::monotonic_us();
        return window;
    } catch (const std::runtime_error& e) {
        error = e.what();
        return nullptr;
    }
}

// A program its shell started in a terminal draws nothing of its own: the
// shell goes on showing the machine they share.
std::unique_ptr<backend> make_terminal(host_request& request, std::string& error)
{
    if (request.started_by_shell)
        return std::make_unique<attached_backend>(*request.shared, request.options.unthrottled);
    try {
        auto terminal = std::make_unique<terminal_backend>(std::string(request.title), request.options.unthrottled);
        terminal->share(request.shared);
        request.state.clock_origin_us = terminal_backend::monotonic_us();
        return terminal;
    } catch (const no_terminal& e) {
        // Only no_terminal becomes an error text; other exceptions pass through to the caller.
        error = e.what();
        return nullptr;
    }
}

constexpr std::array<host_row, 3> table = {{
    {"window", "", "", true, false, make_window},
    {"headless", "--headless", "run without a window, on a virtual clock", false, true, make_headless},
    {"tty", "--tty",
     "run in this terminal instead of a window (text as characters, mode 13h\n"
     "as half blocks, keys and mouse from the terminal)",
     false, false, make_terminal},
}};

#endif

} // namespace

std::span<const host_row> hosts()
{
    return table;
}

// The pointer returned leads into rows and is good only as long as they are.
const host_row* find_host(std::span<const host_row> rows, std::string_view name)
{
    for (const host_row& row : rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

std::string write_inherited_options(const inherited_options& options)
{
    return options.host + (options.unthrottled ? " unthrottled" : "");
}

std::string read_inherited_options(std::string_view text, std::span<const host_row> rows, inherited_options& out)
{
    // "tty unthrottled" splits into tty and unthrottled; with no space, substr takes the whole
    // text as the name.
    const std::size_t space = text.find(' ');
    const std::string_view name = text.substr(0, space);
    if (!find_host(rows, name))
        return "no host called \"" + std::string(name) + "\"";
    inherited_options read;
    read.host = std::string(name);
    if (space != std::string_view::npos) {
        // Everything after the first space must match exactly, so a trailing space or a second one
        // is refused.
        const std::string_view rest = text.substr(space + 1);
        if (rest != "unthrottled")
            return "unknown words \"" + std::string(rest) + "\" after the host";
        read.unthrottled = true;
    }
    out = std::move(read);
    return {};
}

} // namespace platform
