// The console as the programs drive it: BIOS text output, here drawn as
// glyphs in graphics mode.

#include "platform/pc/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using platform::machine;
using test_support::run;

TEST(console, graphics_text_draws_glyph_cells_and_never_scrolls)
{
    auto r = run([](machine& pc) {
        pc.set_video_mode(platform::mode_graphics);
        std::ranges::fill(pc.frame_memory(), 99);
        pc.set_cursor(24, 0);
        pc.set_text_color(12);
        pc.write(std::string(41, '\xDB')); // full blocks over the whole bottom row and one more
        pc.write_line();
        return 0;
    });
    const auto& fm = r.state->frame_memory;
    EXPECT_EQ(fm[192 * 320], 12);       // bottom row painted
    EXPECT_EQ(fm[199 * 320 + 319], 12); // up to column 40
    EXPECT_EQ(fm[191 * 320], 99);       // nothing moved up
    EXPECT_EQ(fm[0], 99);
}
