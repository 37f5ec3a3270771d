#pragma once
// What every host does around a program, in one place: the platform's
// options (one table, from which --help is written), the clock's start,
// the input script, and running the program to its exit code.

#include "platform/hosts/host_table.h"
#include "platform/hosts/script.h"
#include "platform/pc/machine.h"
#include "platform/pc/ports/launcher.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct program_info {
    std::string_view name;       // "stagger"
    std::string_view summary;    // one line for --help
    std::string_view usage = {}; // the program's own arguments, if any
    std::string_view notes = {}; // further lines for --help
    // The program's own options that take the next argument as their value:
    // that argument is the program's, never read as a platform option.
    std::span<const std::string_view> value_options = {};
    // Its window's icon: a PNG, relative to the folder its executable is in
    // (where the install put it); empty, or no such file: none.
    std::string_view icon = {};
    // The pack's programs: a headless run that records or captures starts
    // them in its own process, so that one machine shows every refresh.
    std::span<const program_entry> programs = {};
};

struct platform_options {
    const host_row* host = nullptr; // the row its option chose, or the build's default
    bool fullscreen = false;
    bool unthrottled = false;
    bool help = false;
    int scale = 0;
    std::string script_file;
    std::string screenshot_file;
    std::string record_file;
    std::string capture_file;
    int capture_rate = 70;
    std::int64_t clock_us = -1;
};

// A headless run starts at noon unless --clock says otherwise, so that its
// pictures never depend on the hour it ran.
inline constexpr std::int64_t headless_time_of_day_us = 12LL * 3600 * 1000000;

// Takes the platform's options out of args, leaving the program's: "" or
// what is wrong. The hosts are the build's table, whose rows' options
// choose one; a build without a window (the page) refuses the options only
// a window has, rather than handing them to the program.
std::string take_platform_options(const program_info& info, std::vector<std::string>& args, platform_options& o,
                                  std::span<const host_row> hosts);

// The whole of --help: the program's lines, then the platform's options and
// the host's keys.
std::string help_text(const program_info& info, std::span<const host_row> hosts);

// The time of day the virtual PC's clock starts at.
std::int64_t start_time_of_day_us(const platform_options& o);
std::int64_t local_time_of_day_us();

// The script of --script, ready to play: "" or why it cannot be.
std::string load_script_file(const std::string& path, std::optional<script_player>& player);

// Runs the program to its end on a DOS prompt's empty screen (unless
// fresh_screen is false): its exit code as it gave it, or the headless
// guard's status when that is what ended it.
using program_body = std::function<int(machine& pc, std::span<const std::string> args)>;
int run_program_on(machine& pc, const program_body& program, std::span<const std::string> args,
                   bool fresh_screen = true);

} // namespace platform
