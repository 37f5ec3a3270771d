/*
 * Sorts a command line into platform options and the program's own arguments, writes the help
 * text, works out the starting clock, loads the input script and runs the program to an exit code.
 * One table, options_table, serves both the parser and the help, while the options that choose a
 * host come from the caller's table. take_platform_options has to run first, because the start
 * time depends on the host and clock it stores. Parsing and loading errors come back as text,
 * empty for success, and printing them is left to the caller.
 */
#include "platform/hosts/run_setup.h"

#include "platform/hosts/headless_backend.h"
#include "platform/hosts/host_keys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// A new row shows up in the help and is recognised by the parser, but takes effect only through a
// matching branch in take_platform_options; without one it is swallowed silently.
struct option_row {
    std::string_view name;
    std::string_view value; // "" for a flag
    std::string_view help;
    bool window_only; // the page has no window to give it to
};

// The options that choose a host come first, from the host table.
constexpr std::array<option_row, 10> options_table = {{
    {"--script", "FILE", "play an input script (see the manual page), with or without a window", false},
    {"--screenshot", "FILE.png", "at the end, write the last picture the display showed as PNG", true},
    {"--record", "FILE.gif", "record everything the screen shows as an animated GIF", true},
    {"--capture", "FILE",
     "capture every refresh as video: FILE.mkv the lossless master\n"
     "(FFV1, 640 x 400 at 4:3), FILE.mp4 the copy to upload (H.264);\n"
     "a capture that cannot be written ends the run with status 74",
     true},
    {"--capture-rate", "N", "frames a second of --capture: 70 (every refresh) or 60", true},
    {"--scale", "N",
     "window size: N times 320 x 240 (1 to 10, at most what fits\n"
     "the desktop; default the largest that fits comfortably)",
     true},
    {"--fullscreen", "", "start full screen", true},
    {"--unthrottled", "", "let frame loops run as fast as the machine allows", false},
    {"--clock", "HH:MM:SS", "headless: the time of day at start (default 12:00:00)", false},
    {"--help", "", "show this help", false},
}};

std::string options_help(std::span<const host_row> hosts)
{
    std::string out = "Platform options (before or among the program's own):\n";
    const auto line = [&out](const option_row& o) {
        std::string head = "  " + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value));
        // Pads to column 24, or by one blank when the head is longer. "  --screenshot FILE.png" is
        // 23 characters, so it gets a single blank.
        head.resize(std::max<std::size_t>(head.size() + 1, 24), ' ');
        std::string help(o.help);
        // Further help lines are indented to the same column; the step of 25 passes the line break
        // and the 24 blanks just inserted.
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 25)
            help.insert(at + 1, std::string(24, ' '));
        out += head + help + "\n";
    };
    for (const host_row& h : hosts)
        if (!h.option.empty())
            line({h.option, "", h.help, false});
    for (const option_row& o : options_table)
        line(o);
    return out;
}

} // namespace

// Collects the program's arguments in rest and replaces args only on success, so after an error
// args is as it came, though o may already be partly filled.
std::string take_platform_options(const program_info& info, std::vector<std::string>& args, platform_options& o,
                                  std::span<const host_row> hosts)
{
    // Asked of the whole table and not of the chosen host: where one row needs a window, --record
    // is accepted together with a windowless host as well.
    const bool window_host = std::any_of(hosts.begin(), hosts.end(), [](const host_row& h) { return h.needs_window; });
    const host_row* chosen = nullptr;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The program's own value options are looked at first, so a value that happens to read
        // --help goes through untouched. One that ends the line is passed on alone, and the
        // program has to deal with the missing value.
        if (std::find(info.value_options.begin(), info.value_options.end(), a) != info.value_options.end()) {
            rest.push_back(a);
            if (i + 1 < args.size())
                rest.push_back(args[++i]);
            continue;
        }
        const std::string name = a == "-h" ? "--help" : a;
        if (const auto host = std::find_if(hosts.begin(), hosts.end(),
                                           [&](const host_row& h) { return !h.option.empty() && h.option == name; });
            host != hosts.end()) {
            if (chosen && chosen != &*host)
                return std::string(chosen->option) + " and " + a + " go one at a time";
            chosen = &*host;
            continue;
        }
        const auto row = std::find_if(options_table.begin(), options_table.end(),
                                      [&](const option_row& r) { return r.name == name; });
        if (row == options_table.end()) {
            rest.push_back(a);
            continue;
        }
        if (row->window_only && !window_host)
            return a + " is for a window, and this host has none";
        std::string value;
        // The next argument is taken whatever it looks like: --script --help makes --help the file
        // name.
        if (!row->value.empty()) {
            if (i + 1 >= args.size())
                return a + " needs a value";
            value = args[++i];
        }
        if (name == "--fullscreen") {
            o.fullscreen = true;
        } else if (name == "--unthrottled") {
            o.unthrottled = true;
        } else if (name == "--help") {
            o.help = true;
        } else if (name == "--script") {
            o.script_file = value;
        } else if (name == "--screenshot") {
            o.screenshot_file = value;
        } else if (name == "--record") {
            o.record_file = value;
        } else if (name == "--capture") {
            if (value.empty())
                return "--capture needs a file name: FILE.mkv or FILE.mp4";
            o.capture_file = value;
        } else if (name == "--capture-rate") {
            if (value != "70" && value != "60")
                return "--capture-rate is 70 (every refresh) or 60, not \"" + value + "\"";
            o.capture_rate = value == "60" ? 60 : 70;
        } else if (name == "--scale") {
            int n = 0;
            // from_chars stops at the first character that is no digit, so the end check is what
            // refuses "3x"; a number too big for an int is refused through ec.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < 1 || n > 10)
                return "--scale needs a whole number from 1 to 10, not \"" + value + "\"";
            o.scale = n;
        } else if (name == "--clock") {
            o.clock_us = parse_clock(value);
            if (o.clock_us < 0)
                return "--clock needs a time as HH:MM:SS, not \"" + value + "\"";
        }
    }
    // Without an option that chooses one, the build's own host.
    for (const host_row& h : hosts)
        if (!chosen && h.option.empty())
            chosen = &h;
    // Points into the host table, which has to outlive the options. It stays null when no option
    // chose a host and no row has an empty option.
    o.host = chosen;
    args = std::move(rest);
    return {};
}

std::string help_text(const program_info& info, std::span<const host_row> hosts)
{
    std::string out = std::string(info.name) + " - " + std::string(info.summary) +
                      "\n\nusage: " + std::string(info.name) + " [platform options]" + (info.usage.empty() ? "" : " ") +
                      std::string(info.usage) + "\n";
    if (!info.notes.empty())
        out += "\n" + std::string(info.notes) + "\n";
    out += "\n" + options_help(hosts) + "\nIn the window:\n" + hotkey_help() +
           "Closing the window, or SIGINT, SIGTERM or SIGHUP, counts as the program's\n"
           "ending key: the voting shell still writes the ballot.\n";
    return out;
}

std::int64_t local_time_of_day_us()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // localtime_r gives whole seconds, so the fraction is taken from the clock reading itself.
    // 13:05:07.25 is 47107 seconds, and 47107250000 microseconds with the fraction.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000000 + micros;
}

std::int64_t start_time_of_day_us(const platform_options& o)
{
    // Zero is a real time, midnight; only a negative value means that --clock was not given.
    if (o.clock_us >= 0)
        return o.clock_us;
    return o.host && o.host->virtual_clock ? headless_time_of_day_us : local_time_of_day_us();
}

std::string load_script_file(const std::string& path, std::optional<script_player>& player)
{
    // A stream, so that a script may come through a pipe as well.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read the script " + path;
    std::stringstream text;
    // An empty file leaves text empty, which parses as a script without events.
    text << in.rdbuf();
    script parsed;
    std::string error;
    if (!parse_script(text.str(), parsed, error))
        return path + ": " + error;
    player.emplace(std::move(parsed));
    return {};
}

int run_program_on(machine& pc, const program_body& program, std::span<const std::string> args, bool fresh_screen)
{
    if (fresh_screen)
        pc.set_video_mode(mode_text); // a DOS prompt's empty screen
    int code = 0;
    // program_exit lets a program end from deep in its calls: it unwinds to here and its code
    // counts as the returned one. Other exceptions pass through.
    try {
        code = program(pc, args);
    } catch (const program_exit& e) {
        code = e.code;
    }
    // Ended its own way, but only because the headless guard closed it.
    return pc.state().timed_out ? headless_timeout_status : code;
}

} // namespace platform
