#pragma once
// The handful of PC services the program uses, each one call on the machine:
// mode sets, the DAC, the retrace, frame-memory fills and copies, the tick
// count. Arguments keep the widths the program computes with.

#include "haze/build.h"
#include "platform/pc/machine.h"

#include <array>
#include <cstdint>
#include <span>

namespace haze {
inline namespace HAZE_BUILD {

// Start of each row of a 320-byte-wide frame, so the star step needs no
// multiplication.
using row_table = std::array<std::uint16_t, 200>;
void fill_row_offset(row_table& row_offset);

void set_graphics_mode(platform::machine& pc);
void set_text_mode(platform::machine& pc);
// Only the low 8 bits of each argument reach the ports.
void set_dac_entry(platform::machine& pc, std::int16_t index, std::int16_t red, std::int16_t green, std::int16_t blue);
void wait_retrace(platform::machine& pc);
// count 16-bit words of value into frame memory from offset 0.
void fill_words(platform::machine& pc, std::uint16_t count, std::uint16_t value);
// count 32-bit words from source to frame memory at offset 0; the display
// shows them at its next refresh.
void copy_dwords(platform::machine& pc, std::span<const std::uint8_t> source, std::uint16_t count);
std::uint32_t read_ticks(platform::machine& pc);

} // namespace HAZE_BUILD
} // namespace haze
