/*
 * Adapts the effect's 16-bit signed and word-count arguments to the machine interface, which takes
 * bytes and spans. No state is kept here; each call acts on the machine or table passed in.
 */
#include "haze/routines.h"

#include <algorithm>
#include <cstddef>

namespace haze {
inline namespace HAZE_BUILD {

void fill_row_offset(row_table& row_offset)
{
    // The last row starts at 199 * 320 = 63680, which still fits 16 bits.
    for (std::size_t y = 0; y < row_offset.size(); ++y)
        row_offset[y] = static_cast<std::uint16_t>(y * 320);
}

void set_graphics_mode(platform::machine& pc)
{
    pc.set_video_mode(platform::mode_graphics);
}

void set_text_mode(platform::machine& pc)
{
    pc.set_video_mode(platform::mode_text);
}

void set_dac_entry(platform::machine& pc, std::int16_t index, std::int16_t red, std::int16_t green, std::int16_t blue)
{
    // Each cast keeps the low byte only, so callers must pass values already in range: -1 would
    // become 255.
    pc.set_dac_entry(static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                     static_cast<std::uint8_t>(blue));
}

void wait_retrace(platform::machine& pc)
{
    pc.wait_retrace();
}

void fill_words(platform::machine& pc, std::uint16_t count, std::uint16_t value)
{
    if (count == platform::frame_bytes / 2) {
        pc.fill_frame_words(value);
        return;
    }
    // Any other length stays inside the 64 KiB window.
    const auto memory = pc.frame_memory();
    const std::size_t words = std::min<std::size_t>(count, memory.size() / 2);
    for (std::size_t i = 0; i < words; ++i) {
        // Low byte first, so 0x1234 is stored as 0x34, 0x12.
        memory[i * 2] = static_cast<std::uint8_t>(value);
        memory[i * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

void copy_dwords(platform::machine& pc, std::span<const std::uint8_t> source, std::uint16_t count)
{
    // Widening count first keeps 16000 * 4 = 64000 and larger products from wrapping; a shorter
    // source limits the copy.
    pc.copy_frame(source.first(std::min<std::size_t>(source.size(), std::size_t{count} * 4)));
}

std::uint32_t read_ticks(platform::machine& pc)
{
    return pc.ticks();
}

} // namespace HAZE_BUILD
} // namespace haze
