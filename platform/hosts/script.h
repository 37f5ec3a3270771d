#pragma once
// Input scripts: one event a line, timed on the run's clock, so that a whole
// session can be replayed headless or in a window.
//
//   wait MS | key NAME | down NAME | up NAME | type TEXT
//   mouse X Y | press | release | shot FILE.png | dump FILE | close   # comment

#include "platform/pc/keys.h"
#include "platform/pc/pc_state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class machine;

struct script_event {
    enum class kind { key_down, key_up, mouse_move, press, release, shot, dump, close };
    std::int64_t at_us = 0;
    kind what = kind::key_down;
    key_stroke key;
    int x = 0;
    int y = 0;
    std::string file;
};

struct script {
    std::vector<script_event> events; // in time order
    std::int64_t end_us = 0;          // when the last event's effect is over
};

// Parses a script; on a bad line, error names the line and what is wrong.
bool parse_script(std::string_view text, script& out, std::string& error);

// Plays the events that are due by a clock reading. The position is kept in
// the machine's state, so a program started in between carries on the same
// script.
class script_player {
public:
    explicit script_player(script s) : script_(std::move(s)) {}
    void play_due(machine& pc, std::int64_t now_us);
    bool finished(const pc_state& state) const { return state.script_position >= script_.events.size(); }
    std::int64_t next_event_us(const pc_state& state) const { return script_.events[state.script_position].at_us; }
    std::int64_t end_us() const { return script_.end_us; }

private:
    script script_;
};

// "HH:MM:SS" as microseconds since midnight, or -1.
std::int64_t parse_clock(std::string_view text);

} // namespace platform
