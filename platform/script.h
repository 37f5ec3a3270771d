#pragma once
// Input scripts: one event a line, timed on the run's clock, so that a whole
// session can be replayed headless or in a window.
//
//   wait MS | key NAME | down NAME | up NAME | type TEXT
//   mouse X Y | press | release | shot FILE.png | dump FILE      # comment

#include "platform/keys.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class machine;

struct script_event {
    enum class kind { key_down, key_up, mouse_move, press, release, shot, dump };
    std::int64_t at_us = 0;
    kind what = kind::key_down;
    key_stroke key;
    int x = 0;
    int y = 0;
    std::string file;
};

struct script {
    std::vector<script_event> events; // in time order
    std::int64_t end_us = 0;           // when the last event's effect is over
};

// Parses a script; on a bad line, error names the line and what is wrong.
bool parse_script(std::string_view text, script& out, std::string& error);

// Plays the events that are due by a clock reading.
class script_player {
public:
    explicit script_player(script s) : script_(std::move(s)) {}
    void play_due(machine& pc, std::int64_t now_us);
    bool finished() const { return next_ >= script_.events.size(); }
    std::int64_t next_event_us() const { return script_.events[next_].at_us; }
    std::int64_t end_us() const { return script_.end_us; }

private:
    script script_;
    std::size_t next_ = 0;
};

} // namespace platform
