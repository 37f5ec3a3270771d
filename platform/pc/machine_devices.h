#pragma once
// What the machine's device files share among themselves; not for programs,
// which see the machine through platform/machine.h alone.

#include "platform/pc/pc_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace platform::detail {

// Blanks text cells in one attribute, clipped to text memory: for a mode
// set, a row scrolled in, a line's end and a cleared screen.
inline void clear_cells(pc_state& s, std::size_t first, std::size_t count, std::uint8_t attribute)
{
    const std::size_t end = std::min(first + count, s.text_memory.size() / 2);
    for (std::size_t i = first; i < end; ++i) {
        s.text_memory[i * 2] = ' ';
        s.text_memory[i * 2 + 1] = attribute;
    }
}

} // namespace platform::detail
