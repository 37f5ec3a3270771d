// The text scroller along the bottom eight rows, passing behind the porthole.

#include "tumble/tumble.h"

#include <algorithm>
#include <cstring>

namespace tumble {

namespace {

// Scrolls a fixed message one pixel per frame through an eight-row strip that is wider than the
// screen. The driver stamps a glyph past the right edge every eighth frame, and in each frame
// draws the strip into the work frame before shifting it left. The font must be fetched before the
// first glyph is stamped.
constexpr char message[] = "Welcome aboard, traveller!   Six rings of starlight tumble towards you while a tiny "
                           "starfield drifts past the porthole.   "
                           "Each ring is shaded with an environment map, rotated with table sines, sorted back to "
                           "front and filled span by span.   "
                           "Hold Esc to leave and see how many frames a second your machine managed.   "
                           "Greetings to every coder, musician and pixel pusher in the starfield contest, to the "
                           "organisers who keep the party going, "
                           "and to all who stay up late watching demos.   "
                           "A hidden byte sits right here -> \0"
                           " <- can you spot it?   "
                           "Keep your compilers warm, your coffee strong and your palettes bright.   "
                           "That is all, see you at the next party and have a wonderful new year! ";
constexpr int message_length = 684;
// The count includes the zero byte embedded in the text, where strlen would stop, but not the
// terminating one.
static_assert(sizeof(message) - 1 == message_length);

// Spaces fill positions 684 to 759, leaving 76 blank cells before the message repeats.
constexpr std::array<std::uint8_t, scroll_text_length> make_scroll_text()
{
    std::array<std::uint8_t, scroll_text_length> text{};
    for (int i = 0; i < scroll_text_length; ++i)
        text[i] = i < message_length ? static_cast<std::uint8_t>(message[i]) : ' ';
    return text;
}

// Visible columns end at 319. After eight shifts a glyph stamped at 323 covers 315 to 322, so the
// next one abuts it.
constexpr int glyph_column = 323;
constexpr std::uint8_t text_colour = 252;

} // namespace

const std::array<std::uint8_t, scroll_text_length> scroll_text = make_scroll_text();

void get_font_table(tumble_state& s, platform::machine& pc)
{
    s.font_table = pc.font_8x8();
}

void put_glyph(tumble_state& s, std::uint8_t ch)
{
    for (int r = 0; r < 8; ++r) {
        const std::uint8_t bits = s.font_table[8 * ch + r];
        // Bit 7 is the leftmost pixel; clear bits write 0, erasing what the cell held.
        for (int c = 0; c < 8; ++c)
            s.scroll_rows[r][glyph_column + c] = (bits >> (7 - c)) & 1 ? text_colour : 0;
    }
}

// Row 0 skips columns 260 to 306 and row 7 skips 274 to 292, so the stars already drawn there
// survive.
void draw_scroller(tumble_state& s)
{
    for (int r = 0; r < 8; ++r) {
        std::uint8_t* row = s.work_frame.data() + 320 * (192 + r);
        const std::uint8_t* strip = s.scroll_rows[r].data();
        // Columns left of the porthole's gap, then those right of it.
        std::memcpy(row, strip, static_cast<std::size_t>(260 + 2 * r));
        std::memcpy(row + 307 - 2 * r, strip + 307 - 2 * r, static_cast<std::size_t>(13 + 2 * r));
    }
}

void shift_scroller(tumble_state& s)
{
    // Column 340 keeps its value, which stays 0 because glyphs end at column 330.
    for (auto& row : s.scroll_rows)
        std::memmove(row.data(), row.data() + 1, scroll_width - 1);
}

} // namespace tumble
