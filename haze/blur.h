#pragma once
// The in-place blur of a 320 x 200 frame: borders to 0, and every inner
// pixel the average of its left and upper neighbours (already blurred in
// this pass) and its right and lower ones (not yet), its own value left out.

#include "haze/build.h"
#include <cstdint>
#include <span>

namespace haze {
inline namespace HAZE_BUILD {

// The pass as defined, one pixel after the other.
void blur_reference(std::span<std::uint8_t, 64000> frame);

// The same result, several rows at once.
void blur(std::span<std::uint8_t, 64000> frame);

} // namespace HAZE_BUILD
} // namespace haze
