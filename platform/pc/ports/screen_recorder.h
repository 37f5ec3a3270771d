#pragma once
// Something that keeps every picture the display shows (a GIF recording).

#include <cstdint>

namespace platform {

struct pc_state;

class screen_recorder {
public:
    virtual ~screen_recorder() = default;
    // The screen as shown at now_us.
    virtual void add(const pc_state& state, std::int64_t now_us) = 0;
};

} // namespace platform
