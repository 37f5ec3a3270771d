// The window's picture arithmetic: the crisp scaler, and how a display tells
// which part of the screen changed without rendering it.

#include "platform/hosts/presenter.h"
#include "platform/pc/machine.h"
#include "platform/pc/text_blink.h"
#include "platform/writers/render.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using platform::indexed_screen;
using platform::pc_state;
using platform::picture_key;

namespace {

indexed_screen stripes(int width, int height)
{
    indexed_screen p;
    p.width = width;
    p.height = height;
    p.indices.resize(static_cast<std::size_t>(width * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.indices[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>((x + 3 * y) % 7);
    for (std::size_t i = 0; i < 256; ++i)
        p.palette[i] = static_cast<std::uint32_t>(0xFF000000u | (i * 0x252525u & 0xFFFFFFu));
    return p;
}

std::vector<std::uint32_t> scaled(const indexed_screen& p, int width, int height)
{
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width * height));
    platform::scale_scratch scratch;
    platform::scale_picture(p, p.palette, out.data(), static_cast<std::size_t>(width), width, height, scratch);
    return out;
}

std::uint8_t channel(std::uint32_t pixel, int shift)
{
    return static_cast<std::uint8_t>(pixel >> shift);
}

pc_state text_screen()
{
    pc_state s;
    s.video_mode = 3;
    s.text_rows = 50;
    for (std::size_t i = 0; i < s.text_memory.size(); i += 2) {
        s.text_memory[i] = ' ';
        s.text_memory[i + 1] = 0x78;
    }
    s.cursor_shape = 0x0607;
    s.cursor_row = 80; // parked off the screen
    s.cursor_column = 80;
    return s;
}

} // namespace

TEST(palette_conversion, equals_the_plain_loop_for_any_length_and_offset)
{
    // Lengths around the eight-pixel steps, and inputs that start off an
    // eight-byte boundary; the output past the length stays untouched.
    std::vector<std::uint8_t> frame(64000 + 9);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
    std::array<std::uint32_t, 256> palette{};
    for (std::size_t i = 0; i < 256; ++i)
        palette[i] = static_cast<std::uint32_t>(i * 0x01030507u);
    for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 17u, 64000u})
        for (const std::size_t offset : {0u, 3u}) {
            const auto in = std::span<const std::uint8_t>(frame).subspan(offset, length);
            std::vector<std::uint32_t> fast(length + 4, 0xDEADBEEF), plain(length + 4, 0xDEADBEEF);
            platform::render_indexed(in, palette, std::span(fast).first(length));
            platform::render_indexed_plain(in, palette, std::span(plain).first(length));
            ASSERT_EQ(fast, plain) << "length " << length << " offset " << offset;
            ASSERT_EQ(fast.back(), 0xDEADBEEF);
        }
}

TEST(scaler, whole_factors_repeat_pixels_exactly)
{
    const indexed_screen p = stripes(32, 20);
    const auto out = scaled(p, 96, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 96; ++x)
            ASSERT_EQ(out[static_cast<std::size_t>(y * 96 + x)],
                      p.palette[p.indices[static_cast<std::size_t>(y / 3 * 32 + x / 3)]])
                << x << "," << y;
}

TEST(scaler, the_rest_is_smoothed_only_between_neighbouring_source_pixels)
{
    // 320 x 200 in 1280 x 960: four times across, 4.8 down.
    const indexed_screen p = stripes(320, 200);
    const auto out = scaled(p, 1280, 960);
    int blended_rows = 0;
    for (int y = 0; y < 960; ++y) {
        bool blended = false;
        for (int x = 0; x < 1280; ++x) {
            const std::uint32_t got = out[static_cast<std::size_t>(y * 1280 + x)];
            // The source rows this output row can draw on: its own and the next.
            const int row = std::min(199, y * 200 / 960);
            const std::uint32_t a = p.palette[p.indices[static_cast<std::size_t>(row * 320 + x / 4)]];
            const std::uint32_t b =
                p.palette[p.indices[static_cast<std::size_t>(std::min(199, row + 1) * 320 + x / 4)]];
            const std::uint32_t c = p.palette[p.indices[static_cast<std::size_t>(std::max(0, row - 1) * 320 + x / 4)]];
            if (got == a || got == b || got == c)
                continue;
            blended = true;
            // A mix lies between its two sources in every channel.
            for (const int shift : {0, 8, 16}) {
                const auto lo = std::min({channel(a, shift), channel(b, shift), channel(c, shift)});
                const auto hi = std::max({channel(a, shift), channel(b, shift), channel(c, shift)});
                ASSERT_GE(channel(got, shift), lo) << x << "," << y;
                ASSERT_LE(channel(got, shift), hi) << x << "," << y;
            }
        }
        blended_rows += blended;
    }
    // Crisp: a mix only where one source row meets the next, one or two
    // output rows at each of the 199 seams; the rest are plain copies.
    EXPECT_GE(blended_rows, 199);
    EXPECT_LE(blended_rows, 2 * 199);
}

TEST(scaler, a_flat_picture_stays_flat_to_its_edges)
{
    indexed_screen p = stripes(640, 400);
    std::fill(p.indices.begin(), p.indices.end(), std::uint8_t{5});
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1280, 960}, {960, 720}, {643, 481}, {320, 240}}) {
        const auto out = scaled(p, w, h);
        for (const std::uint32_t px : out)
            ASSERT_EQ(px, p.palette[5]) << w << "x" << h;
    }
}

TEST(scaler, redrawing_a_band_of_rows_matches_drawing_everything)
{
    indexed_screen p = stripes(640, 400);
    const int w = 1280;
    const int h = 960;
    std::vector<std::uint32_t> out(static_cast<std::size_t>(w * h));
    platform::scale_scratch scratch;
    platform::scale_picture(p, p.palette, out.data(), w, w, h, scratch);
    // Rows 120..135 change (two text rows of the 80 x 50 screen).
    for (int y = 120; y < 136; ++y)
        for (int x = 0; x < 640; ++x)
            p.indices[static_cast<std::size_t>(y * 640 + x)] = 6;
    const auto [first, end] = platform::scale_picture(p, p.palette, out.data(), w, w, h, scratch, 120, 136);
    EXPECT_EQ(out, scaled(p, w, h));
    EXPECT_LE(first, 120 * h / 400);
    EXPECT_GE(end, 136 * h / 400);
    EXPECT_LE(end - first, 16 * h / 400 + 4);
}

TEST(picture_key, text_rows_that_changed_are_found_without_rendering)
{
    struct example {
        const char* name;
        void (*change)(pc_state&);
        bool rows;
        int first, end;
    };
    const std::vector<example> examples = {
        {"nothing", [](pc_state&) {}, true, 0, 0},
        {"a character typed on row 10", [](pc_state& s) { s.text_memory[(10 * 80 + 4) * 2] = 'x'; }, true, 10, 11},
        {"an attribute on the last row", [](pc_state& s) { s.text_memory[(49 * 80 + 79) * 2 + 1] = 0x1F; }, true, 49,
         50},
        {"the cursor shown on row 7",
         [](pc_state& s) {
             s.cursor_row = 7;
             s.cursor_column = 3;
         },
         true, 7, 8},
        {"the pointer shown on row 4",
         [](pc_state& s) {
             s.mouse_counter = 0;
             s.mouse_y = 4 * 8 + 3;
         },
         true, 4, 5},
        {"a hidden cursor moved", [](pc_state& s) { s.cursor_column = 81; }, true, 0, 0},
        {"the palette", [](pc_state& s) { s.dac[3] = 9; }, false, 0, 0},
        {"another mode", [](pc_state& s) { s.video_mode = platform::mode_graphics; }, false, 0, 0},
    };
    for (const auto& e : examples) {
        pc_state before = text_screen();
        pc_state after = before;
        e.change(after);
        picture_key a;
        picture_key b;
        platform::make_picture_key(before, 0, a);
        platform::make_picture_key(after, 0, b);
        EXPECT_EQ(a == b, e.rows && e.first == e.end) << e.name;
        platform::text_rows rows;
        ASSERT_EQ(platform::changed_text_rows(a, b, rows), e.rows) << e.name;
        platform::text_rows expected;
        for (int r = e.first; r < e.end; ++r)
            expected.set(static_cast<std::size_t>(r));
        if (e.rows) {
            EXPECT_EQ(rows, expected) << e.name;
        }
    }
    // The pointer from row 40 to row 4: those two rows, not the ones between.
    pc_state before = text_screen();
    before.mouse_counter = 0;
    before.mouse_y = 40 * 8;
    pc_state after = before;
    after.mouse_y = 4 * 8;
    picture_key a;
    picture_key b;
    platform::make_picture_key(before, 0, a);
    platform::make_picture_key(after, 0, b);
    platform::text_rows rows;
    ASSERT_TRUE(platform::changed_text_rows(a, b, rows));
    EXPECT_EQ(rows, platform::text_rows().set(4).set(40));
}

TEST(picture_key, a_text_screen_changes_by_itself_only_when_something_blinks)
{
    pc_state s = text_screen();
    // Nothing blinks: an idle display may sleep until input.
    EXPECT_EQ(platform::next_text_change(s, 5000), -1);
    s.cursor_row = 10;
    s.cursor_column = 10;
    EXPECT_EQ(platform::next_text_change(s, 5000), 133333);
    EXPECT_EQ(platform::next_text_change(s, 133333), 266666);
    s.cursor_shape = platform::cursor_hidden;
    EXPECT_EQ(platform::next_text_change(s, 5000), -1);
    s.text_memory[1] = 0xF0; // a blinking cell
    EXPECT_EQ(platform::next_text_change(s, 5000), 266667);
    // The blink phase changes the key only where a cell blinks.
    pc_state calm = text_screen();
    picture_key a;
    picture_key b;
    platform::make_picture_key(calm, 0, a);
    platform::make_picture_key(calm, 300000, b);
    EXPECT_EQ(a, b);
    platform::make_picture_key(s, 0, a);
    platform::make_picture_key(s, 300000, b);
    EXPECT_NE(a, b);
}

// What a host draws: nothing when nothing changed, a band when text rows
// did, the whole picture when it must; the bands drawn over the last whole
// picture give exactly the whole picture drawn afresh.
TEST(presenter, draws_nothing_a_band_or_the_whole_picture_as_the_screen_changed)
{
    pc_state s = text_screen();
    platform::presenter p;
    ASSERT_TRUE(p.prepare(s, 0, false, true)); // the first is whole
    EXPECT_TRUE(p.whole());
    EXPECT_FALSE(p.prepare(s, 0, false, true)); // nothing changed
    ASSERT_TRUE(p.prepare(s, 0, true, true));   // the host asks for it whole
    EXPECT_TRUE(p.whole());

    s.text_memory[(10 * 80 + 4) * 2] = 'x';
    ASSERT_TRUE(p.prepare(s, 0, false, true));
    ASSERT_EQ(p.bands().size(), 1u);
    EXPECT_FALSE(p.whole());
    const int row_height = p.picture().height / 50;
    EXPECT_EQ(p.bands()[0], std::make_pair(10 * row_height, 11 * row_height));
    platform::indexed_screen fresh;
    platform::render_indexed_screen(s, 0, fresh);
    EXPECT_EQ(p.picture().indices, fresh.indices);

    s.text_memory[(20 * 80) * 2] = 'y';
    ASSERT_TRUE(p.prepare(s, 0, false, false)); // a host that cannot draw a band alone
    EXPECT_TRUE(p.whole());

    s.text_memory[(30 * 80) * 2] = 'z';
    ASSERT_TRUE(p.prepare(s, 0, false, true));
    p.not_drawn(); // lost on the way: the next one is whole, even unchanged
    ASSERT_TRUE(p.prepare(s, 0, false, true));
    EXPECT_TRUE(p.whole());

    // The page's canvas takes R, G, B, A; the window's surface 0x00RRGGBB.
    s.dac[3 * 5] = 63;
    s.dac[3 * 5 + 1] = 32;
    s.dac[3 * 5 + 2] = 1;
    ASSERT_TRUE(p.prepare(s, 0, false, true));
    const std::uint32_t rgb = p.picture().palette[5] & 0xFFFFFFu;
    EXPECT_EQ(p.palette(platform::channel_order::xrgb)[5], 0xFF000000u | rgb);
    EXPECT_EQ(p.palette(platform::channel_order::rgba)[5],
              0xFF000000u | (rgb >> 16) | (rgb & 0xFF00u) | (rgb & 0xFFu) << 16);
}
