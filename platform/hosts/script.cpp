/*
 * Reads an input script into a list of timed events and plays them into the machine as its clock
 * passes them. parse_script keeps a running time t that wait, key and type move forward; the other
 * verbs happen at the time reached so far. play_due is then called repeatedly with the current
 * clock reading and acts on whatever has come due, through machine_drive for input and through the
 * writers for pictures and dumps. parse_clock stands apart and serves the --clock option.
 */
#include "platform/hosts/script.h"

#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"
#include "platform/writers/png_writer.h"
#include "platform/writers/render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace platform {
namespace {

// A stroke is held for 30 ms and the next starts 40 ms after it began. The hold has to stay below
// the step for a key to be up before the next goes down.
constexpr std::int64_t key_hold_us = 30000;
constexpr std::int64_t key_step_us = 40000;
// A hundred years of 365 days, or 876000 hours, in microseconds.
constexpr std::int64_t max_script_us = 1000000LL * 3600 * 24 * 365 * 100;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The whole text has to be a number: "12x", an empty text and a value beyond long long all fail.
bool parse_int(std::string_view s, long long& value)
{
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end == s.data() + s.size();
}

} // namespace

bool parse_script(std::string_view text, script& out, std::string& error)
{
    out = {};
    std::int64_t t = 0;
    int line_number = 0;
    // The pointer returned goes into the vector and is good only until the next add, so it must be
    // used at once.
    const auto add = [&](script_event::kind what, std::int64_t at, key_stroke key = {}) {
        script_event e;
        e.at_us = at;
        e.what = what;
        e.key = key;
        out.events.push_back(e);
        return &out.events.back();
    };
    // From t = 0, "type ab" gives a down at 0, a up at 30000, b down at 40000 and b up at 70000,
    // and leaves t at 80000.
    const auto stroke = [&](key_stroke key) {
        add(script_event::kind::key_down, t, key);
        add(script_event::kind::key_up, t + key_hold_us, key);
        t += key_step_us;
    };
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::string_view body = trim(line);
        if (body.empty() || body.front() == '#')
            continue;
        const std::size_t space = body.find_first_of(" \t");
        const std::string_view verb = body.substr(0, space);
        std::string_view rest = space == std::string_view::npos ? std::string_view{} : body.substr(space + 1);
        if (verb == "type") {
            // The rest of the line, trailing blanks included.
            std::string_view raw = line;
            if (!raw.empty() && raw.back() == '\r')
                raw.remove_suffix(1);
            // Skips the verb and the single character after it, so a second blank is typed as
            // text. For a bare "type" the minimum keeps the start inside the line, and the text is
            // empty.
            const std::size_t at = raw.find("type");
            rest = raw.substr(std::min(raw.size(), at + 5));
        } else {
            // A '#' after a blank starts a comment; "key #" names the key.
            if (!rest.empty() && rest.front() == '#' && trim(rest) != "#")
                rest = {};
            // In "key a # note" the '#' follows a blank and the rest becomes "a"; in "key #" it
            // stands at 0 and stays.
            const std::size_t comment = rest.find_first_of("#");
            if (comment != std::string_view::npos && comment > 0 &&
                (rest[comment - 1] == ' ' || rest[comment - 1] == '\t'))
                rest = rest.substr(0, comment);
            rest = trim(rest);
        }
        const auto fail = [&](const std::string& what) {
            error = "script line " + std::to_string(line_number) + ": " + what;
            return false;
        };
        if (verb == "wait") {
            long long ms = 0;
            if (!parse_int(rest, ms) || ms < 0 || ms > 1000000000LL)
                return fail("wait needs a number of milliseconds (at most 1000000000)");
            // One wait adds at most 10^12 microseconds and the limit is checked right after, so t
            // stays far from overflowing.
            t += ms * 1000;
            // A script of centuries would run the clock past its 64 bits.
            if (t > max_script_us)
                return fail("the script runs longer than " + std::to_string(max_script_us / 3600000000LL) + " hours");
        } else if (verb == "key" || verb == "down" || verb == "up") {
            const auto key = parse_key(rest);
            if (!key)
                return fail("unknown key \"" + std::string(rest) + "\"");
            // down and up leave t alone, so holding a key for longer takes a wait between them.
            if (verb == "key")
                stroke(*key);
            else
                add(verb == "down" ? script_event::kind::key_down : script_event::kind::key_up, t, *key);
        } else if (verb == "type") {
            for (const char c : rest) {
                const auto key = key_for_character(c);
                if (!key)
                    return fail(std::string("cannot type the character '") + c + "'");
                stroke(*key);
            }
        } else if (verb == "mouse") {
            const std::size_t gap = rest.find(' ');
            long long x = 0;
            long long y = 0;
            if (gap == std::string_view::npos || !parse_int(rest.substr(0, gap), x) ||
                !parse_int(trim(rest.substr(gap + 1)), y))
                return fail("mouse needs X and Y");
            auto* e = add(script_event::kind::mouse_move, t);
            e->x = static_cast<int>(x);
            e->y = static_cast<int>(y);
        } else if (verb == "close") {
            add(script_event::kind::close, t);
        } else if (verb == "press" || verb == "release") {
            add(verb == "press" ? script_event::kind::press : script_event::kind::release, t);
        } else if (verb == "shot" || verb == "dump") {
            if (rest.empty())
                return fail(std::string(verb) + " needs a file name");
            add(verb == "shot" ? script_event::kind::shot : script_event::kind::dump, t)->file = rest;
        } else {
            return fail("unknown event \"" + std::string(verb) + "\"");
        }
        // Counts a wait after the last event too: "key a" and then "wait 1000" end at 1040000.
        out.end_us = std::max(out.end_us, t);
    }
    for (const auto& e : out.events)
        out.end_us = std::max(out.end_us, e.at_us);
    // Releases overlap the next key's press; keep the events in time order.
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const script_event& a, const script_event& b) { return a.at_us < b.at_us; });
    return true;
}

void script_player::play_due(machine& pc, std::int64_t now_us)
{
    // A reference into the machine's state. It moves on before the event is acted on, so whatever
    // reads the position meanwhile finds that event already used up.
    std::uint32_t& next = pc.state().script_position;
    while (next < script_.events.size() && script_.events[next].at_us <= now_us) {
        const script_event& e = script_.events[next++];
        std::string error;
        switch (e.what) {
        case script_event::kind::key_down: machine_drive(pc).key_event(e.key.scan, e.key.bios_word, true); break;
        case script_event::kind::key_up: machine_drive(pc).key_event(e.key.scan, e.key.bios_word, false); break;
        case script_event::kind::mouse_move: machine_drive(pc).mouse_moved(e.x, e.y); break;
        case script_event::kind::press: machine_drive(pc).mouse_button(true); break;
        case script_event::kind::release: machine_drive(pc).mouse_button(false); break;
        // The picture is of the machine as it is now, with the events before it already applied; a
        // failed write is reported and the script goes on.
        case script_event::kind::shot:
            if (!write_png(e.file, render_screen(pc.state(), now_us), error, machine_drive(pc).kept_files()))
                std::fprintf(stderr, "%s\n", error.c_str());
            break;
        case script_event::kind::close: machine_drive(pc).close_window(); break;
        case script_event::kind::dump:
            if (!write_dump(e.file, pc.state(), error, machine_drive(pc).kept_files()))
                std::fprintf(stderr, "%s\n", error.c_str());
            break;
        }
    }
}

std::int64_t parse_clock(std::string_view text)
{
    int h = 0;
    int m = 0;
    int s = 0;
    char extra = 0;
    const std::string copy(text);
    // The %c catches trailing text: "12:00:00x" converts four items and is refused, as is a
    // missing field. Single digits pass, so "9:5:7" is 32707 seconds past midnight.
    if (std::sscanf(copy.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &extra) != 3 || h < 0 || h > 23 || m < 0 || m > 59 ||
        s < 0 || s > 59)
        return -1;
    return ((h * 60LL + m) * 60 + s) * 1000000;
}

} // namespace platform
