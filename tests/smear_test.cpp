// The smeared starfield: palette, command line, star steps, the smear and
// whole runs of the program.

#include "platform/hosts/run.h"
#include "smear/smear.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using rgb = std::array<int, 3>;

// The gradient as it must come out, float rounding of t included.
const std::array<rgb, 64> gradient = {{
    {0, 0, 0},   {3, 0, 0},   {7, 0, 0},   {11, 0, 0},  {15, 0, 0},  {19, 0, 0},  {23, 0, 0},  {27, 0, 0},
    {31, 0, 0},  {35, 0, 0},  {39, 0, 0},  {43, 0, 0},  {47, 0, 0},  {51, 0, 0},  {55, 0, 0},  {59, 0, 0},
    {63, 0, 0},  {63, 0, 0},  {58, 4, 0},  {54, 8, 0},  {50, 12, 0}, {46, 16, 0}, {41, 21, 0}, {37, 25, 0},
    {33, 29, 0}, {29, 33, 0}, {25, 37, 0}, {20, 42, 0}, {16, 46, 0}, {12, 50, 0}, {8, 54, 0},  {4, 58, 0},
    {0, 63, 0},  {0, 59, 3},  {0, 55, 7},  {0, 51, 11}, {0, 47, 15}, {0, 43, 19}, {0, 39, 23}, {0, 35, 27},
    {0, 31, 31}, {0, 27, 35}, {0, 23, 39}, {0, 19, 43}, {0, 15, 47}, {0, 11, 51}, {0, 7, 55},  {0, 3, 59},
    {0, 0, 63},  {4, 0, 58},  {8, 0, 54},  {12, 0, 50}, {16, 0, 46}, {21, 0, 41}, {25, 0, 37}, {29, 0, 33},
    {33, 0, 29}, {37, 0, 25}, {42, 0, 20}, {46, 0, 16}, {50, 0, 12}, {54, 0, 8},  {58, 0, 4},  {63, 0, 0},
}};

// Reads triplet i from anything that can be indexed, so one helper serves both the machine's DAC
// and the palette string cut from a dump. Entry 63 takes its components from 189, 190 and 191.
template <typename Dac> rgb entry(const Dac& dac, int i)
{
    const auto k = static_cast<std::size_t>(i) * 3;
    return {dac[k], dac[k + 1], dac[k + 2]};
}

// A state as main leaves it before the loop, without a machine.
void start_state(smear::smear_state& s, std::int32_t stars)
{
    // s1, s2 and parity are not set here. next_frame has them right after its first call, but a
    // test that calls a smear pass directly must set s1 and s2 itself.
    s.starNum = stars;
    s.buffer.assign(smear::buffer_size, 0);
    // With the same position and distance for every star, the whole field is drawn on one pixel
    // until it leaves the screen, which gives the frame tests exact coordinates to check.
    s.sX.assign(static_cast<std::size_t>(stars), 150);
    s.sY.assign(static_cast<std::size_t>(stars), 150);
    s.sDist.assign(static_cast<std::size_t>(stars), 150);
}

// Takes the start of a frame, not of the buffer, and checks no bounds: x must be 0..319 and y
// 0..199. The centre (160, 100) is byte 100 * 320 + 160 = 32160.
int pixel(const std::uint8_t* frame, int x, int y)
{
    return frame[y * 320 + x];
}

// Turns a frame pointer into a position that can be compared with first_frame and second_frame,
// whatever address the buffer got. The pointer must lie in this state's own buffer.
std::size_t offset_in_buffer(const smear::smear_state& s, const std::uint8_t* p)
{
    return static_cast<std::size_t>(p - s.buffer.data());
}

using test_support::read_file;
using test_support::run_binary;

// Everything a normal run prints: an empty line, then each closing line with its newline. The
// tests compare the whole console with it, so extra output fails them too.
std::string closing_text()
{
    std::string text = "\n";
    for (const std::string_view line : smear::closing_lines)
        text += std::string(line) + "\n";
    return text;
}

} // namespace

TEST(smear, gradient_palette_is_the_listed_table)
{
    // The lambda stands in for the program's main and returns at once, so the script can be empty;
    // the palette is read from the state that outlives the run.
    const platform::headless_result r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            smear::Set_Alias_Gradiated_Palette(pc);
            return 0;
        },
        "");
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(entry(r.state->dac, i), gradient[static_cast<std::size_t>(i)]) << "entry " << i;
    // Past the gradient the mode's defaults stay.
    EXPECT_EQ(entry(r.state->dac, 64), (rgb{0, 0, 0}));
    EXPECT_EQ(r.state->dac_write_index, 64); // the last write was entry 63
}

// One sign at most is taken, and reading stops at the first character that is no digit. The pairs
// around 2147483647 and -2147483648 pin the clamp to the exact limit, and the row of leading zeros
// shows that the value, not the number of digits, decides it.
TEST(smear, counts_are_read_like_atol_with_32_bit_limits)
{
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"1500", 1500},
        {"  42", 42},
        {"\t+7", 7},
        {"-7", -7},
        {"12x", 12},
        {"abc", 0},
        {"", 0},
        {"+-5", 0},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-2147483649", std::numeric_limits<std::int32_t>::min()},
        {"000000000000000000000025", 25},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(smear::read_count(text), value) << '"' << text << '"';
}

TEST(smear, command_line_table)
{
    struct line_case {
        std::vector<std::string> args;
        std::int32_t stars;
        bool gray;
    };
    // The counts agree with read_count followed by a floor of 10: "abc" reads as 0 and becomes 10,
    // and "-99999999999" clamps to the lowest value and also becomes 10. A later -stars replaces
    // an earlier one, and option names match only in lower case.
    const std::vector<line_case> cases = {
        {{}, 1500, false},
        {{"-stars", "5"}, 10, false},
        {{"-stars", "-7"}, 10, false},
        {{"-stars", "abc"}, 10, false},
        {{"-stars", "10"}, 10, false},
        {{"-stars", "12x"}, 12, false},
        {{"-stars", "11"}, 11, false},
        {{"-stars", "-gray"}, 10, false}, // the option is eaten as the count
        {{"-GRAY"}, 1500, false},
        {{"-Stars", "50"}, 1500, false},
        {{"-gray"}, 1500, true},
        {{"-gray", "-stars", "300"}, 300, true},
        {{"-stars", "20", "-stars", "30"}, 30, false},
        {{"-stars", "20", "-stars"}, 20, false}, // nothing to read: the count stays
        {{"-stars"}, 1500, false},
        {{"-stars", "99999999999"}, 2147483647, false},
        {{"-stars", "-99999999999"}, 10, false},
        {{"stars", "5", "gray"}, 1500, false},
    };
    for (const auto& c : cases) {
        smear::smear_state s;
        smear::scan_command_line(s, c.args);
        // The brackets show where each argument ends, so a failure message tells one argument with
        // a space from two.
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        EXPECT_EQ(s.starNum, c.stars) << shown;
        EXPECT_EQ(s.gray, c.gray) << shown;
    }
}

TEST(smear, smear_equals_the_per_byte_formula)
{
    // The chosen pass, the baseline's lanes and the plain loop alike.
    for (const auto pass : {smear::Alias_Screen, smear::Alias_Screen_Narrow, smear::Alias_Screen_Plain}) {
        smear::smear_state s;
        start_state(s, 10);
        // A fixed seed, so each pass gets the same bytes and a failure can be repeated.
        std::mt19937 random(7);
        for (int parity = 0; parity < 2; ++parity) {
            for (int round = 0; round < 3; ++round) {
                // Any values 0..63 anywhere, guard and spare rows included.
                for (auto& b : s.buffer)
                    b = static_cast<std::uint8_t>(random() % 64);
                if (round == 2)
                    std::fill(s.buffer.begin(), s.buffer.end(), 63); // the largest sums
                // The pass writes into the same buffer it reads from, so the expected values come
                // from this copy, which also shows any byte changed outside the target frame.
                const std::vector<std::uint8_t> before = s.buffer;
                std::uint8_t* const frame_one = s.buffer.data() + smear::first_frame;
                std::uint8_t* const frame_two = s.buffer.data() + smear::second_frame;
                // s1 is the frame read and s2 the frame written; they swap with parity, as they do
                // from one frame to the next in the program.
                s.s1 = parity == 0 ? frame_one : frame_two;
                s.s2 = parity == 0 ? frame_two : frame_one;
                pass(s, parity);

                const std::size_t in = offset_in_buffer(s, s.s1);
                const std::size_t out = offset_in_buffer(s, s.s2);
                // The two diagonals: 319 back is one row up and one column right, 321 back is one
                // row up and one column left. Alternating them spreads a dot both ways.
                const std::size_t d = parity == 0 ? 319 : 321;
                for (std::size_t p = 0; p < smear::frame_size; ++p) {
                    // At the frame's first and last bytes this reads up to 321 bytes outside it,
                    // so the buffer needs rows above and below each frame. The division drops the
                    // fraction, and the sum is at most 4 * 63 = 252, which still fits a byte.
                    const int expected = (2 * before[in + p] + before[in + p - d] + before[in + p + d]) / 4;
                    ASSERT_EQ(s.buffer[out + p], expected) << "parity " << parity << " offset " << p;
                }
                // Nothing outside the written frame changes.
                for (std::size_t b = 0; b < s.buffer.size(); ++b) {
                    if (b < out || b >= out + smear::frame_size) {
                        ASSERT_EQ(s.buffer[b], before[b]) << "byte " << b;
                    }
                }
            }
        }
    }
}

TEST(smear, the_first_six_frames_share_one_pixel_and_the_seventh_reseeds)
{
    smear::smear_state s;
    start_state(s, 1500);
    // The positions fit 160 + (150 * distance >> 8) and 100 + (150 * distance >> 8), with 3 added
    // to the distance before each drawing. Frame 1: distance 153, 150 * 153 = 22950, shifted to
    // 89, giving (249, 189). Frame 7: distance 171 gives 100, so row 200, just below the screen.
    const std::array<std::array<int, 2>, 6> path = {
        {{249, 189}, {251, 191}, {253, 193}, {254, 194}, {256, 196}, {258, 198}}};
    for (std::size_t f = 0; f < path.size(); ++f) {
        smear::next_frame(s);
        EXPECT_EQ(s.parity, static_cast<int>(f % 2));
        // After next_frame, s1 is the frame the stars were drawn into and s2 the smeared one that
        // is shown.
        EXPECT_EQ(offset_in_buffer(s, s.s1), f % 2 == 0 ? smear::first_frame : smear::second_frame);
        EXPECT_EQ(s.adX, path[f][0]);
        EXPECT_EQ(s.adY, path[f][1]);
        // The star's own pixel is the brightest of the shown frame.
        const auto brightest = std::max_element(s.s2, s.s2 + smear::frame_size) - s.s2;
        EXPECT_EQ(brightest % 320, path[f][0]) << "frame " << f + 1;
        EXPECT_EQ(brightest / 320, path[f][1]) << "frame " << f + 1;
        // A dot of 63 on black keeps 2 * 63 / 4 = 31; what is left of the trail beneath it can
        // only add to that.
        EXPECT_GE(s.s2[brightest], 31);
        // The trail lies between the start and the star, never ahead of it.
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 320; ++x)
                if (pixel(s.s2, x, y) != 0) {
                    EXPECT_TRUE(x >= 247 && x <= path[f][0] + 1 && y >= 187 && y <= path[f][1] + 1)
                        << "frame " << f + 1 << " pixel " << x << "," << y;
                }
        if (f == 0) {
            // One dot of 63 on black, smeared along the +-319 diagonal.
            EXPECT_EQ(pixel(s.s2, 249, 189), 31);
            // Each diagonal neighbour gets 63 / 4 = 15. With parity 0 these are the pixel up and
            // to the right and the one down and to the left.
            EXPECT_EQ(pixel(s.s2, 250, 188), 15);
            EXPECT_EQ(pixel(s.s2, 248, 190), 15);
            EXPECT_EQ(std::count_if(s.s2, s.s2 + smear::frame_size, [](std::uint8_t b) { return b != 0; }), 3);
        }
    }
    // Six steps of 3 from 150. No star has been re-seeded yet, so all of them leave together in
    // the next frame.
    for (std::int32_t i = 0; i < s.starNum; ++i)
        ASSERT_EQ(s.sDist[static_cast<std::size_t>(i)], 168);

    smear::next_frame(s); // frame 7: (260, 200) for everyone
    EXPECT_EQ(s.adX, 260);
    EXPECT_EQ(s.adY, 200);
    // The ranges a re-seeded star may have: a direction measured from the centre of the 320 x 200
    // screen, and a distance short enough to start near it.
    for (std::size_t i = 0; i < s.sX.size(); ++i) {
        ASSERT_GE(s.sX[i], -160);
        ASSERT_LE(s.sX[i], 159);
        ASSERT_GE(s.sY[i], -100);
        ASSERT_LE(s.sY[i], 99);
        ASSERT_GE(s.sDist[i], 0);
        ASSERT_LE(s.sDist[i], 29);
    }
    // The last shared dot sits in the guard row under the first frame, for good.
    const std::size_t guard_dot = smear::first_frame + smear::frame_size + 260;
    // Frame 7 has parity 0, so its stars went into the first frame, at row 200, column 260. The
    // smear writes frame bytes only, so nothing fades this dot afterwards.
    EXPECT_EQ(s.buffer[guard_dot], 63);
    // The generator gives a spread, not one direction for all.
    EXPECT_GT(std::set<std::int32_t>(s.sX.begin(), s.sX.end()).size(), 200u);
    for (int f = 0; f < 100; ++f)
        smear::next_frame(s);
    EXPECT_EQ(s.buffer[guard_dot], 63);
}

// The averaging alone would not keep these rows black: a dot of 63 left in the guard row at column
// 260 would add 63 / 4 = 15 to row 199, column 261, when parity is 0. The edge rows of the shown
// frame must be black all the same.
TEST(smear, every_shown_frame_has_black_top_and_bottom_rows_and_stays_within_63)
{
    smear::smear_state s;
    start_state(s, 1500);
    for (int f = 0; f < 300; ++f) {
        smear::next_frame(s);
        ASSERT_TRUE(std::all_of(s.s2, s.s2 + 320, [](std::uint8_t b) { return b == 0; })) << "frame " << f + 1;
        ASSERT_TRUE(std::all_of(s.s2 + 63680, s.s2 + 64000, [](std::uint8_t b) { return b == 0; }))
            << "frame " << f + 1;
    }
    // Checks the whole buffer, guard rows included, since the smear reads those too; with inputs
    // up to 63 its average cannot exceed 63.
    EXPECT_TRUE(std::all_of(s.buffer.begin(), s.buffer.end(), [](std::uint8_t b) { return b <= 63; }));
    // The field has spread over the screen by now.
    EXPECT_GT(std::count_if(s.s2, s.s2 + smear::frame_size, [](std::uint8_t b) { return b != 0; }), 20000);
}

TEST(smear, a_star_without_direction_stays_on_the_centre)
{
    smear::smear_state s;
    start_state(s, 10);
    s.sX[3] = 0;
    s.sY[3] = 0;
    // 34 steps of 3 add 102, so the distance passes the 32-bit limit in frame 34 and goes on from
    // the negative end. With a direction of 0 the product stays 0, and the star is neither moved
    // nor re-seeded.
    s.sDist[3] = std::numeric_limits<std::int32_t>::max() - 100; // its distance wraps past the limit
    const std::int32_t start = s.sDist[3];
    for (int f = 1; f <= 200; ++f) {
        smear::next_frame(s);
        ASSERT_GE(pixel(s.s2, 160, 100), 31) << "frame " << f;
        ASSERT_EQ(s.sX[3], 0);
        ASSERT_EQ(s.sY[3], 0);
        // Compared as unsigned, because the sum must wrap here as well and signed overflow is
        // undefined in C++.
        ASSERT_EQ(static_cast<std::uint32_t>(s.sDist[3]),
                  static_cast<std::uint32_t>(start) + 3u * static_cast<std::uint32_t>(f));
    }
    EXPECT_LT(s.sDist[3], 0);
}

TEST(smear, the_last_dot_of_a_leaving_star_lands_next_to_the_frame)
{
    // One star, set one step before it leaves; the frame it is drawn into.
    struct exit_case {
        const char* name;
        std::int32_t x, y, dist;
        bool second_frame;
        // Signed, since a dot above the frame has a negative offset: row -2, column 160 is -480.
        std::ptrdiff_t offset; // from the frame's start; none when not drawn
        bool drawn;
    };
    // Distance 253 + 3 is still on screen; at 259 sX -160: column -2; sX 159: column 320; sY -100: row -2; sY 99: row
    // 200.
    const std::vector<exit_case> cases = {
        {"left exit: row above, column 318", -160, 0, 253, false, 99 * 320 + 318, true},
        {"right exit: row below, column 0", 159, 0, 253, false, 101 * 320 + 0, true},
        {"left exit, second frame", -160, 0, 253, true, 99 * 320 + 318, true},
        {"top exit: guard rows above", 0, -100, 253, false, -2 * 320 + 160, true},
        {"bottom exit: guard rows below", 0, 99, 253, false, 200 * 320 + 160, true},
        {"bottom exit, second frame: spare rows", 0, 99, 253, true, 200 * 320 + 160, true},
        {"top-left corner, second frame", -160, -100, 253, true, -2 * 320 - 2, true},
        {"top-left corner, first frame: before the block", -160, -100, 253, false, 0, false},
    };
    for (const auto& c : cases) {
        smear::smear_state s;
        start_state(s, 1);
        s.sX[0] = c.x;
        s.sY[0] = c.y;
        s.sDist[0] = c.dist;
        std::uint8_t* const frame = s.buffer.data() + (c.second_frame ? smear::second_frame : smear::first_frame);
        // This step brings the distance to 256, where the direction is used unscaled: -160 lands
        // on column 0, 159 on column 319, -100 on row 0 and 99 on row 199. adX and adY hold that
        // position, as there is only one star.
        smear::Make_Stars(s, frame); // still on screen
        ASSERT_GE(s.adX, 0) << c.name;
        ASSERT_LE(s.adX, 319) << c.name;
        ASSERT_GE(s.adY, 0) << c.name;
        ASSERT_LE(s.adY, 199) << c.name;
        // Wipes the dot of the first step, so that the count below sees only the one drawn on
        // leaving.
        std::fill(s.buffer.begin(), s.buffer.end(), std::uint8_t{0});
        smear::Make_Stars(s, frame);
        // Counts over the whole buffer, so a dot that lands in the wrong place is noticed as well
        // as a missing one.
        const auto lit = std::count(s.buffer.begin(), s.buffer.end(), std::uint8_t{63});
        if (c.drawn) {
            EXPECT_EQ(lit, 1) << c.name;
            EXPECT_EQ(frame[c.offset], 63) << c.name;
        } else {
            EXPECT_EQ(lit, 0) << c.name;
        }
        // Re-seeded on the spot.
        EXPECT_GE(s.sX[0], -160) << c.name;
        EXPECT_LE(s.sX[0], 159) << c.name;
        EXPECT_LE(s.sDist[0], 29) << c.name;
    }
}

TEST(smear, no_memory_ends_in_text_mode_with_909)
{
    struct limit_case {
        const char* name;
        std::size_t limit;
        const char* stars;
    };
    // The buffer takes 140800 bytes and each table 1000 * 4 = 4000, so each of the first four
    // limits is one byte short of the named allocation. 1073741824 stars need exactly 2^32 bytes
    // for a table; one star fewer needs 4294967292, which fits 32 bits but not the limit of 2^30.
    const std::vector<limit_case> cases = {
        {"no buffer", 140799, "1000"},
        {"no sDist", 140800 + 3999, "1000"},
        {"no sX", 140800 + 4000 + 3999, "1000"},
        {"no sY", 140800 + 8000 + 3999, "1000"},
        {"a star table past 4 GiB", std::numeric_limits<std::size_t>::max(), "1073741824"},
        {"more than the machine has", std::size_t{1} << 30, "1073741823"},
    };
    for (const auto& c : cases) {
        // Static, so the lambda below can use it without a capture. An initialiser would run only
        // once, so the value is assigned separately for each case.
        static std::size_t limit = 0;
        limit = c.limit;
        platform::headless_setup setup;
        setup.args = {"-stars", c.stars};
        setup.before = [](platform::machine& pc) { pc.memory_limit = limit; };
        // A key typed before the start is drained on the way out.
        const platform::headless_result r = platform::run_headless(smear::smear_main, "key a\n", setup);
        EXPECT_EQ(r.exit_code, 909) << c.name;
        // A process status keeps only the low eight bits: 909 - 3 * 256 = 141, the status the
        // end-to-end test expects.
        EXPECT_EQ(r.exit_code & 0xFF, 141) << c.name;
        EXPECT_EQ(r.console, "no mem.\n\n\n\n\n\n\n\n") << c.name;
        EXPECT_EQ(r.state->video_mode, platform::mode_text) << c.name;
        const std::string top(reinterpret_cast<const char*>(r.state->text_memory.data()), 160);
        // Text memory holds a character and its attribute, here 7, in turn. The literal is split
        // before the e because \x07e would be read as one longer hex escape.
        EXPECT_EQ(top.substr(0, 16), std::string("n\x07o\x07 \x07m\x07"
                                                 "e\x07m\x07.\x07 \x07",
                                                 16))
            << c.name;
        // Eight newlines from the top row.
        EXPECT_EQ(r.state->cursor_row, 8) << c.name;
        // Equal head and tail mean an empty keyboard buffer, so the typed key was taken out.
        EXPECT_EQ(r.state->key_head, r.state->key_tail) << c.name;
    }

    // Just enough memory: the program runs.
    static std::size_t exact = 140800 + 3 * 4000;
    // One byte less fails in the "no sY" case above, so this total is the exact boundary. 2 is the
    // exit code of a run ended by Esc.
    platform::headless_setup setup;
    setup.args = {"-stars", "1000"};
    setup.before = [](platform::machine& pc) { pc.memory_limit = exact; };
    EXPECT_EQ(platform::run_headless(smear::smear_main, "wait 50\nkey esc\n", setup).exit_code, 2);
}

TEST(smear, only_esc_ends_it_and_other_keys_are_drained)
{
    platform::headless_setup setup;
    setup.args = {"-stars", "50"};
    // An Esc pressed and released at once is still seen at the port: its
    // make code stays for the minimum hold, so the frame after it ends the run.
    const platform::headless_result r = platform::run_headless(
        smear::smear_main, "wait 100\nkey a\nkey left\nkey enter\ndown esc\nup esc\nwait 300\nkey esc\n", setup);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_GE(r.state->clock_us, 220000);
    // At 70 frames a second a refresh lasts about 14286 microseconds, so the run must end within
    // two frames and a millisecond of the earliest time.
    EXPECT_LT(r.state->clock_us, 220000 + 2 * 14286 + 1000);
    EXPECT_EQ(r.state->key_head, r.state->key_tail);
    EXPECT_EQ(r.state->video_mode, platform::mode_text);
    EXPECT_EQ(r.console, closing_text());
}

namespace {

// A folder that lives as long as the object, with the process id in its name so that test
// processes running side by side do not share one. Pass it by reference: a copy's destructor would
// remove the folder too.
struct run_dir {
    fs::path path;
    explicit run_dir(const std::string& name)
        : path(fs::temp_directory_path() / ("smear_" + name + "_" + std::to_string(::getpid())))
    {
        fs::create_directories(path);
    }
    ~run_dir() { fs::remove_all(path); }
};

// Runs the built program for about a second and returns its dump.
std::string dump_of_a_run(const run_dir& dir, const std::string& args, test_support::process_result& result)
{
    {
        // The inner block closes the stream, and so writes out the script, before the program is
        // started to read it.
        std::ofstream script(dir.path / "s.txt");
        script << "wait 1000\ndump " << (dir.path / "run.dump").string() << "\nkey esc\n";
    }
    // The arguments are appended unquoted, so a string such as "-stars 200 -gray" reaches the
    // program as separate arguments.
    result = run_binary(std::string(STARFIELD_BIN_DIR) + "/smear --headless --script " + (dir.path / "s.txt").string() +
                        " " + args);
    return read_file(dir.path / "run.dump");
}

} // namespace

TEST(smear, end_to_end_gradient_picture_and_closing_text)
{
    const run_dir dir("e2e");
    test_support::process_result r;
    const std::string dump = dump_of_a_run(dir, "", r);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, closing_text());
    // 320 x 200 pixel bytes, then 256 palette entries of three bytes. It is an ASSERT because the
    // checks below index into both parts.
    ASSERT_EQ(dump.size(), 64000u + 768u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(entry(dump.substr(64000), i), gradient[static_cast<std::size_t>(i)]) << "entry " << i;

    // The screen is exactly some frame of the field played from its start:
    // about 70 frames in a second, one a refresh.
    smear::smear_state s;
    // The replay can match only because the star generator is repeatable: a fresh state yields the
    // same field as the program's own run. The default of 1500 stars must agree as well.
    start_state(s, 1500);
    std::optional<int> matching;
    // Searches past the accepted 71, so a run that is too fast fails with its frame number and not
    // merely as unmatched.
    for (int f = 1; f <= 90 && !matching; ++f) {
        smear::next_frame(s);
        if (std::equal(s.s2, s.s2 + smear::frame_size, reinterpret_cast<const std::uint8_t*>(dump.data())))
            matching = f;
    }
    ASSERT_TRUE(matching.has_value());
    EXPECT_GE(*matching, 65);
    EXPECT_LE(*matching, 71);
    const auto* picture = reinterpret_cast<const std::uint8_t*>(dump.data());
    EXPECT_TRUE(std::all_of(picture, picture + 320, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(picture + 63680, picture + 64000, [](std::uint8_t b) { return b == 0; }));
}

TEST(smear, end_to_end_palettes_by_option)
{
    struct palette_case {
        std::string args;
        bool gray;
    };
    const std::vector<palette_case> cases = {
        {"-gray", true},
        {"-stars 200 -gray", true},
        {"-stars -gray", false},
        {"-GRAY", false},
    };
    for (const auto& c : cases) {
        // Made inside the loop, so its destructor clears the folder before the next case uses the
        // same name; a dump from an earlier case can never be read by mistake.
        const run_dir dir("palette");
        test_support::process_result r;
        const std::string dump = dump_of_a_run(dir, c.args, r);
        EXPECT_EQ(r.status, 2) << c.args;
        ASSERT_EQ(dump.size(), 64000u + 768u) << c.args;
        for (int i = 0; i < 64; ++i) {
            // Gray gives entry i the level i in all three components. In "-stars -gray" the option
            // is used up as the count, so the gradient is expected.
            const rgb expected = c.gray ? rgb{i, i, i} : gradient[static_cast<std::size_t>(i)];
            EXPECT_EQ(entry(dump.substr(64000), i), expected) << c.args << " entry " << i;
        }
    }
}

// No script is needed, since the program ends before any key matters: a table for 2147483647 stars
// would take 8589934588 bytes.
TEST(smear, end_to_end_no_memory_status_is_141)
{
    const test_support::process_result r =
        run_binary(std::string(STARFIELD_BIN_DIR) + "/smear --headless -stars 2147483647");
    EXPECT_EQ(r.status, 141);
    EXPECT_EQ(r.out, "no mem.\n\n\n\n\n\n\n\n");
}

TEST(smear_program, an_argument_that_minus_stars_takes_is_never_a_platform_option)
{
    const fs::path dir = test_support::fresh_dir("smear_options");
    test_support::write_file(dir / "s.txt", "wait 100\nkey esc\n");
    struct example {
        const char* args;
        int status;
        const char* said; // a piece of what it prints, or "" for its closing text only
    };
    // Status 2 is both the normal end and the platform's complaint about a missing value, so the
    // status alone cannot tell the cases apart; the printed text does.
    const std::vector<example> examples = {
        {"-stars -h", 2, ""},      // -h is the count, so the least count flies
        {"-stars --scale", 2, ""}, // --scale is the count, not an option missing its value
        {"-stars --help -gray", 2, ""},
        {"-h", 0, "usage: smear"},
        {"-stars 20 --scale", 2, "--scale needs a value"}, // now it is the platform's
    };
    for (const auto& e : examples) {
        // Runs inside the folder so that s.txt is found by its bare name, and joins stderr to the
        // output so that messages are caught on either stream.
        const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("smear") +
                                                "' --headless --script s.txt " + e.args + " 2>&1");
        EXPECT_EQ(r.status, e.status) << e.args << ": " << r.out;
        if (*e.said)
            EXPECT_NE(r.out.find(e.said), std::string::npos) << e.args << ": " << r.out;
        else
            EXPECT_EQ(r.out.find("usage"), std::string::npos) << e.args << ": " << r.out;
    }
    // Reached even after a failed case, because the checks in the loop are EXPECTs, which do not
    // leave the test.
    fs::remove_all(dir);
}
