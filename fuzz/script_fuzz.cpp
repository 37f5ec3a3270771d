// Input scripts from fuzzed text: a script that parses must be playable,
// its events in time order; one that does not must say which line.

#include "fuzz/fuzz_check.h"
#include "platform/hosts/script.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::script parsed;
    std::string error;
    if (!platform::parse_script(text, parsed, error)) {
        fuzz::check(error.rfind("script line ", 0) == 0, "a refused script does not name its line");
        return 0;
    }
    using event = platform::script_event;
    const auto& events = parsed.events;
    fuzz::check(
        std::is_sorted(events.begin(), events.end(), [](const event& a, const event& b) { return a.at_us < b.at_us; }),
        "events out of time order");
    for (const event& e : events) {
        fuzz::check(e.at_us >= 0, "an event before the start");
        fuzz::check(e.at_us <= parsed.end_us, "an event after the script's end");
        if (e.what == event::kind::shot || e.what == event::kind::dump)
            fuzz::check(!e.file.empty(), "a shot or dump without a file name");
    }
    return 0;
}
