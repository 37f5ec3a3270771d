#pragma once
// The text screen's own timing: the adapter blinks the cursor and the
// characters that ask for it at fixed rates, whoever shows the picture.

#include "platform/pc/pc_state.h"

#include <cstdint>

namespace platform {

inline constexpr std::int64_t blink_half_period_us = 266667; // 16 refreshes at 60 Hz
inline constexpr std::int64_t cursor_half_period_us = 133333;

// The next moment after now_us at which the text screen's picture changes
// by itself (the cursor's or the characters' blink), or -1 when it never does.
std::int64_t next_text_change(const pc_state& state, std::int64_t now_us);

} // namespace platform
