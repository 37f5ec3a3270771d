#pragma once
// The two pictures tumble carries, as complete PCX files. tools/make_pictures
// draws them at build time; the sizes here must match what it writes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tumble {

inline constexpr std::size_t env_map_pcx_size = 25852;
inline constexpr std::size_t background_pcx_size = 4111;

// 256 x 256, levels 0..63; its own palette is not used.
extern const std::array<std::uint8_t, env_map_pcx_size> env_map_pcx;
// 320 x 200, with the palette entries 192..255 the program shows.
extern const std::array<std::uint8_t, background_pcx_size> background_pcx;

} // namespace tumble
