// The blurred starfield: the blur against its definition, the star
// arithmetic at its edges, the fades and the hold, and both built programs.

#include "haze/blur.h"
#include "haze/haze.h"
#include "platform/hosts/run.h"
#include "platform/pc/machine_drive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using frame = std::array<std::uint8_t, 64000>;

// Pixels lie row by row, 320 to a row, so (1, 2) is index 641. Coordinates are not checked;
// callers stay within 320 by 200.
std::uint8_t at(const frame& f, int x, int y)
{
    return f[static_cast<std::size_t>(y * 320 + x)];
}

// A state with its tables built and a zero frame, no machine needed.
haze::haze_state bare_state()
{
    haze::haze_state s;
    haze::fill_row_offset(s.row_offset);
    haze::fill_sine_table(s.sine_table);
    s.frame_buffer.assign(haze::frame_size, 0);
    // A star at depth 0 is neither drawn nor re-seeded, so move_stars touches only the stars a
    // test sets afterwards and the frame stays predictable.
    for (auto& st : s.stars)
        st.depth = 0;
    return s;
}

bool dac_all_black(const std::array<std::uint8_t, 768>& dac)
{
    for (const auto c : dac)
        if (c != 0)
            return false;
    return true;
}

} // namespace

TEST(haze, the_blur_equals_the_serial_pass_on_any_frame)
{
    // The fixed seed makes the frames the same on every run, so a reported frame number can be
    // reproduced.
    std::mt19937 generator(1234);
    std::vector<frame> inputs;
    for (int i = 0; i < 12; ++i) {
        frame f;
        for (auto& b : f)
            b = static_cast<std::uint8_t>(generator());
        inputs.push_back(f);
    }
    frame full;
    full.fill(255); // the largest sums
    inputs.push_back(full);
    frame stripes;
    // 320 is even, so i has the parity of its column, and adding the row i / 320 gives a
    // checkerboard of 0 and 255.
    for (std::size_t i = 0; i < stripes.size(); ++i)
        stripes[i] = (i / 320 + i) % 2 ? 255 : 0; // every parity pattern of the pair sums
    inputs.push_back(stripes);
    // A nearly black frame: at most 300 lit pixels, fewer where positions repeat. Most sums are
    // small here, where truncation matters most.
    frame sparse{};
    for (int i = 0; i < 300; ++i)
        sparse[generator() % 64000] = static_cast<std::uint8_t>(generator());
    inputs.push_back(sparse);

    for (std::size_t n = 0; n < inputs.size(); ++n) {
        // Both blurs work in place, so each gets its own copy of the input.
        frame expected = inputs[n];
        frame actual = inputs[n];
        haze::blur_reference(expected);
        haze::blur(actual);
        ASSERT_EQ(actual, expected) << "frame " << n;
        // Blurring again starts from a blurred frame, as every later frame does.
        haze::blur_reference(expected);
        haze::blur(actual);
        ASSERT_EQ(actual, expected) << "frame " << n << ", second pass";
    }
}

TEST(haze, the_reference_pass_reads_rewritten_left_and_upper_neighbours)
{
    // One lit pixel in a black frame makes every later value traceable. At (1, 1) the four
    // neighbours are 0, 200, 0 and 0, and 200 / 4 = 50.
    frame f{};
    f[1 * 320 + 2] = 200; // right neighbour of (1, 1)
    haze::blur_reference(f);
    EXPECT_EQ(at(f, 1, 1), 50);
    EXPECT_EQ(at(f, 2, 1), 12); // left is the new 50, own 200 left out: 50 / 4
    // The rewritten 12 is the only lit neighbour here: 12 / 4 = 3. A pass that read the old left
    // pixel would give 0.
    EXPECT_EQ(at(f, 3, 1), 3);
    EXPECT_EQ(at(f, 1, 2), 12); // up is the new 50
    EXPECT_EQ(at(f, 2, 2), 6);  // (12 + 12) / 4
}

TEST(haze, tables)
{
    haze::row_table row_offset{};
    haze::fill_row_offset(row_offset);
    EXPECT_EQ(row_offset[0], 0);
    EXPECT_EQ(row_offset[1], 320);
    EXPECT_EQ(row_offset[199], 63680);

    std::array<std::int16_t, 1024> sine{};
    haze::fill_sine_table(sine);
    // A full turn is 1024 entries with an amplitude of 256, so a quarter turn is index 256 and an
    // eighth is 128: 256 * sin(45 degrees) = 181.02.
    EXPECT_EQ(sine[0], 0);
    EXPECT_EQ(sine[512], 0);
    EXPECT_EQ(sine[256], 256);
    EXPECT_EQ(sine[128], 181);  // 181.02
    EXPECT_EQ(sine[640], -181); // toward zero, not -182
    EXPECT_EQ(sine[1], 1);      // 1.57
    EXPECT_EQ(sine[1023], -1);
    // Truncation toward zero keeps the two halves exact mirrors; rounding down would put the
    // negative half one lower. Index 256 is left out, so nothing here fixes its mirror, sine[768].
    for (std::size_t i = 1; i < 512; ++i)
        if (i != 256) {
            EXPECT_EQ(sine[1024 - i], -sine[i]) << i;
        }
}

TEST(haze, projection_uses_the_low_byte_of_the_direction_and_truncates)
{
    // The expected values follow one path: the low byte of dir, read as signed, times 256, plus
    // wobble, kept to 16 bits, divided by depth, then the centre added. For 0x00FF at depth 3 that
    // is -256 / 3 = -85, giving 75.
    struct projection_case {
        std::int16_t dir, wobble, depth;
        std::int32_t expected;
    };
    const std::vector<projection_case> cases = {
        {0x0001, 0, 1, 160 + 256},     // 1 * 256
        {0x7F01, 0, 1, 160 + 256},     // the high byte takes no part
        {0x00FF, 0, 1, 160 - 256},     // low byte -1
        {0x0080, 0, 1, 160 - 32768},   // low byte -128
        {0x007F, 256, 1, 160 - 32768}, // 32512 + 256 wraps to -32768
        {0x00FF, 0, 3, 160 - 85},      // -85.3 toward zero
        {0x0001, -1, 2, 160 + 127},    // 255 / 2
        {0x0001, 0, -45, 160 - 5},     // mirrored, -5.7 toward zero
        {0x0040, 0, 32767, 160},       // a wrapped depth: far away
    };
    for (const auto& c : cases)
        EXPECT_EQ(haze::project(c.dir, c.wobble, c.depth, 160), c.expected) << c.dir << " " << c.depth;
}

TEST(haze, stars_on_the_last_column_and_row_are_drawn_one_past_them_reseeded)
{
    // Star 0 in phase 0: no horizontal wobble, the vertical one is +256.
    struct edge_case {
        // With 256 as vertical wobble, the row is 100 + (dir_y * 256 + 256) / depth. The first
        // case gives 100 + 256 / 61 = 104, the column 160 + 159 = 319.
        std::int16_t dir_x, dir_y, depth;
        int x, y; // -1: re-seeded
    };
    const std::vector<edge_case> cases = {
        {38, 0, 61, 319, 104},  // 9728 / 61 = 159.5
        {40, 0, 64, -1, -1},    // 10240 / 64: column 320
        {0, 23, 62, 160, 199},  // 6144 / 62 = 99.1
        {0, 23, 61, -1, -1},    // 6144 / 61 = 100.7: row 200
        {0x00FF, 0, 1, -1, -1}, // column -96
    };
    for (const auto& c : cases) {
        haze::haze_state s = bare_state();
        s.stars[0] = {c.dir_x, c.dir_y, c.depth, 256};
        // The generator's seed tells the two outcomes apart: drawing a star takes no random
        // number, re-seeding one does.
        const auto random_before = s.random.seed;
        haze::move_stars(s, 0);
        if (c.x >= 0) {
            // The star is drawn with the depth it came in with and only then moves one step
            // nearer. At depth 61 and brightness 256 it adds 256 - 61 = 195.
            EXPECT_EQ(s.frame_buffer[static_cast<std::size_t>(c.y * 320 + c.x)], haze::contribution(c.depth, 256));
            EXPECT_EQ(s.stars[0].depth, c.depth - 1);
            EXPECT_EQ(s.random.seed, random_before);
        } else {
            // A re-seeded star is not drawn in the same call, so the frame has to be black
            // throughout.
            for (const auto b : s.frame_buffer)
                ASSERT_EQ(b, 0);
            // These are the two depths seeding can give, 255 for the usual star and -45 for the
            // rare one. Neither has been stepped yet.
            EXPECT_TRUE(s.stars[0].depth == 255 || s.stars[0].depth == -45);
            EXPECT_NE(s.random.seed, random_before);
        }
    }
}

TEST(haze, a_star_reaching_depth_0_stays_invisible)
{
    haze::haze_state s = bare_state();
    // In phase 0 star 0 wobbles by (0, +256): a low byte of -1 cancels that.
    s.stars[0] = {0, 0x00FF, 1, 200};
    haze::move_stars(s, 0);
    // Drawing at depth 1 comes before the step to 0. From then on the star must be skipped,
    // because projection divides by the depth.
    EXPECT_EQ(s.stars[0].depth, 0);
    EXPECT_EQ(s.frame_buffer[100 * 320 + 160], 199); // 255 * 200 / 256
    // Counting lit pixels shows that the dot at the centre is the only one, so no other star in
    // the state has drawn.
    int lit = 0;
    for (const auto b : s.frame_buffer)
        lit += b != 0;
    EXPECT_EQ(lit, 1);
    const auto after_first = s.frame_buffer;
    const auto random_before = s.random.seed;
    // Another 599 phases carry the wobble through more than half of the 1024-entry sine table, and
    // none of them may bring the star back.
    for (std::uint16_t phase = 1; phase < 600; ++phase)
        haze::move_stars(s, phase);
    EXPECT_EQ(s.stars[0].depth, 0);
    EXPECT_EQ(s.frame_buffer, after_first);
    EXPECT_EQ(s.random.seed, random_before); // never re-seeded either
}

TEST(haze, negative_depths_grow_more_negative_and_wrap)
{
    haze::haze_state s = bare_state();
    // The lowest 16-bit depth: one step further is -32769, which wraps to 32767. The wobble of 256
    // divided by -32768 is 0, so the row stays at 100.
    s.stars[0] = {0, 0, -32768, 129};
    haze::move_stars(s, 0);
    EXPECT_EQ(s.stars[0].depth, 32767); // drawn at the centre, then wrapped
    // The sum is far beyond a byte: 33024 * 129 / 256 = 16641, and 16641 - 65 * 256 = 1 is what
    // the pixel holds.
    EXPECT_EQ(s.frame_buffer[100 * 320 + 160], static_cast<std::uint8_t>((256 + 32768) * 129 / 256));
    // The contribution itself is a signed value and may be negative, here -32511. It is cut to a
    // byte only when it is added to a pixel.
    EXPECT_EQ(haze::contribution(32767, 256), 256 - 32767);
}

TEST(haze, an_overbright_pixel_wraps_dark)
{
    haze::haze_state s = bare_state();
    s.stars[0] = {0, 0x00FF, 1, 256}; // at the centre, adds 255
    s.frame_buffer[100 * 320 + 160] = 200;
    haze::move_stars(s, 0);
    // Pixel sums are kept modulo 256 and not clamped: 200 + 255 = 455, less 256 is 199. Saturating
    // arithmetic would leave 255.
    EXPECT_EQ(s.frame_buffer[100 * 320 + 160], 199);
    EXPECT_EQ(haze::contribution(1, 256), 255);
    // A newly seeded star of the lowest brightness adds (256 - 255) * 129 / 256 = 0, so it is
    // invisible until it has come nearer.
    EXPECT_EQ(haze::contribution(255, 129), 0);
    EXPECT_EQ(haze::contribution(200, 200), 43); // 56 * 200 / 256 = 43.75
}

TEST(haze, reseeding_ranges_and_the_rare_receding_star)
{
    haze::haze_state s = bare_state();
    int receding = 0;
    const int draws = 200000;
    // One state serves all draws, so the generator runs on from star to star.
    for (int i = 0; i < draws; ++i) {
        haze::star st;
        haze::seed_star(s, st);
        ASSERT_TRUE(st.depth == 255 || st.depth == -45);
        receding += st.depth == -45;
        ASSERT_GE(st.brightness, 129);
        // Brightness reaches 256, one more than a byte holds, so its type has to be wider.
        ASSERT_LE(st.brightness, 256);
        ASSERT_LE(st.dir_x, 32766);
        ASSERT_LE(st.dir_y, 32766);
    }
    // About one star in a hundred starts at -45, so 2000 are expected. The spread of such a count
    // is about 45, which leaves a margin of 300 well clear of chance.
    EXPECT_GT(receding, draws / 100 - 300);
    EXPECT_LT(receding, draws / 100 + 300);
}

TEST(haze, the_first_frame_shows_the_noise_and_the_second_its_blur)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            // The start-up fade ends on colour 127 everywhere.
            for (std::size_t i = 0; i < 64000; ++i)
                if (pc.frame_memory()[i] != 127)
                    return 1;
            // Taken before run_frame, which goes on to change the buffer in place.
            const std::vector<std::uint8_t> noise = s.frame_buffer;
            // The copy has to include the generator: a star re-seeded during the frame must draw
            // the same numbers in both states.
            haze::haze_state expected = s; // the same stars and generator
            haze::run_frame(s, pc);
            if (!std::equal(noise.begin(), noise.end(), pc.frame_memory().begin()))
                return 2;
            // The order matters: stars are added after the blur, so new dots stay sharp for one
            // frame. The first frame uses phase 0.
            haze::blur_reference(std::span<std::uint8_t, 64000>(expected.frame_buffer.data(), 64000));
            haze::move_stars(expected, 0);
            haze::run_frame(s, pc);
            if (!std::equal(expected.frame_buffer.begin(), expected.frame_buffer.end(), pc.frame_memory().begin()))
                return 3;
            return 0;
        },
        "");
    ASSERT_EQ(r.exit_code, 0);
    // The screen memory of the ended run still holds what the second frame showed.
    frame first{};
    std::copy_n(r.state->frame_memory.begin(), 64000, first.begin());
    // The noise never reaches 255; the blurred frame's borders are black but
    // for the dots of stars drawn there in the first frame.
    int border_lit = 0;
    for (int x = 0; x < 320; ++x)
        border_lit += (at(first, x, 0) != 0) + (at(first, x, 199) != 0);
    // Rows 0 and 199 are covered by the loop above, so starting at 1 and stopping at 198 counts no
    // corner twice.
    for (int y = 1; y < 199; ++y)
        border_lit += (at(first, 0, y) != 0) + (at(first, 319, y) != 0);
    EXPECT_LE(border_lit, 10);
}

TEST(haze, the_noise_fill_stays_below_255)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            int low = 0, high = 0;
            for (const auto b : s.frame_buffer) {
                if (b == 255)
                    return 1;
                low += b == 0;
                high += b == 254;
            }
            // Both ends of the range must occur. With 64000 bytes over 255 values each is expected
            // about 250 times, so a missing one means the range is wrong, not bad luck.
            return low > 0 && high > 0 ? 0 : 2;
        },
        "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.state->video_mode, platform::mode_graphics);
    // The palette of the frame loop: a faintly warm grey ramp.
    const auto& dac = r.state->dac;
    // Division truncates toward zero, so colours 0 and 1 give 0 and not -1 in green and blue.
    // Colour 4 is (1, 0, 0), which is where the warm tint comes from.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(dac[static_cast<std::size_t>(i * 3)], i / 4);
        EXPECT_EQ(dac[static_cast<std::size_t>(i * 3 + 1)], (i - 1) / 4);
        EXPECT_EQ(dac[static_cast<std::size_t>(i * 3 + 2)], (i - 2) / 4);
    }
}

TEST(haze, a_key_from_the_start_or_the_screen_fade_fades_the_palette_in_exactly_255_frames)
{
    // Pending before the first retrace, or pressed while the screen fades up.
    for (const char* script : {"key a\n", "wait 1000\nkey a\n", "wait 1800\nkey a\n"}) {
        const auto r = platform::run_headless(
            [](platform::machine& pc, std::span<const std::string>) {
                haze::haze_state s;
                haze::start_up(s, pc);
                haze::run_frame(s, pc);
                // Frame 1 already wrote the palette at level 255.
                const auto& dac = pc.state().dac;
                // These entries tell level 255 from the full 256: 128 * 255 / 1024 is 31 where the
                // full palette has 32, and colour 4 gives 1020 / 1024 = 0 where it has 1.
                if (s.fade_level != 254 || dac[255 * 3] != 63 || dac[128 * 3] != 31 || dac[128 * 3 + 2] != 31 ||
                    dac[4 * 3] != 0 || dac[5 * 3] != 1)
                    return 1;
                int frames = 1;
                while (!s.finished) {
                    haze::run_frame(s, pc);
                    ++frames;
                    // Frame n writes level 256 - n, so frame 251 writes level 5 and 255 * 5 / 1024
                    // = 1. From level 4 on everything is 0, and a fade that ran too fast would
                    // already be black here.
                    if (frames == 251 && dac_all_black(pc.state().dac))
                        return 2; // level 5 still lights the top entries
                }
                return frames;
            },
            script);
        EXPECT_EQ(r.exit_code, 255) << script;
        EXPECT_TRUE(dac_all_black(r.state->dac)) << script;
    }
}

TEST(haze, a_key_in_the_running_loop_starts_the_fade_in_the_next_frame)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            int frames = 0;
            // The level stays at 255 until a frame sees the key. That frame already writes a faded
            // palette and leaves 254, so the loop stops just after the first frame of the fade.
            while (s.fade_level == 255) {
                haze::run_frame(s, pc);
                ++frames;
            }
            const int first_faded = frames;
            while (!s.finished) {
                haze::run_frame(s, pc);
                ++frames;
            }
            // The count includes the first faded frame, hence the + 1: a fade from frame 40 to
            // frame 294 is 255 frames.
            return frames - first_faded + 1;
        },
        "wait 3000\nkey a\n");
    EXPECT_EQ(r.exit_code, 255);
}

TEST(haze, the_free_running_build_copies_at_once_after_the_fade)
{
    // The counterpart of the check in the paced test: this file has to be built with pacing off.
    static_assert(!haze::retrace_paced);
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            const auto after_fade = platform::machine_drive(pc).refreshes();
            haze::run_frame(s, pc);
            // No retrace is waited for: the first copy goes out on the
            // refresh the fade ended on, later ones as the display takes them.
            if (platform::machine_drive(pc).refreshes() != after_fade)
                return 1;
            for (int frame = 2; frame <= 10; ++frame)
                haze::run_frame(s, pc);
            // Nine frames follow the first, and the display takes one copy per refresh, so the
            // difference is 9 and not 10.
            return static_cast<int>(platform::machine_drive(pc).refreshes() - after_fade);
        },
        "");
    EXPECT_EQ(r.exit_code, 9);
}

TEST(haze, the_faded_palette_matches_its_formula)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::write_faded_palette(pc, 100);
            return 0;
        },
        "");
    // The divisor is 4 * 256, so level 256 would give the running palette's i / 4. At level 100
    // colour 11 is the first lit one: 1100 / 1024 = 1, while its green, 1000 / 1024, is still 0.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(r.state->dac[static_cast<std::size_t>(i * 3)], i * 100 / 1024);
        EXPECT_EQ(r.state->dac[static_cast<std::size_t>(i * 3 + 1)], i == 0 ? 0 : (i - 1) * 100 / 1024);
        EXPECT_EQ(r.state->dac[static_cast<std::size_t>(i * 3 + 2)], i < 2 ? 0 : (i - 2) * 100 / 1024);
    }
}

namespace {

// The hold on its own: ticks and virtual microseconds it took.
struct hold_result {
    // The ticks the hold took, returned as the exit code. It is signed, because the tick count
    // restarts at midnight.
    int exit_code;
    std::int64_t elapsed_us;
};

// The script decides when a key arrives and the clock sets the time of day at the start, which is
// what places a run near midnight.
hold_result run_hold(const std::string& script, const std::string& clock)
{
    platform::headless_setup setup;
    setup.clock = clock;
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            const std::uint32_t start = pc.ticks();
            haze::hold_credits(pc);
            const std::uint32_t end = pc.ticks();
            // The difference is taken unsigned and then read as signed, so an end below the start
            // comes out negative and not as a huge count.
            return static_cast<int>(static_cast<std::int32_t>(end - start));
        },
        script, setup);
    return {r.exit_code, r.state->clock_us};
}

} // namespace

TEST(haze, the_hold_lasts_54_ticks)
{
    const hold_result r = run_hold("", "12:00:00");
    // The two readings of the count lie outside the hold, so one more tick may fall between them.
    EXPECT_GE(r.exit_code, 54);
    EXPECT_LE(r.exit_code, 55);
    EXPECT_GE(r.elapsed_us, 2900000); // 54 ticks are 2.966 s, counted from within one
    EXPECT_LE(r.elapsed_us, 3030000);
}

TEST(haze, a_pending_key_ends_the_hold_at_once)
{
    const hold_result r = run_hold("key a\n", "12:00:00");
    // One tick is allowed, since a tick boundary can fall between the readings even when the hold
    // returns at once.
    EXPECT_LE(r.exit_code, 1);
    EXPECT_LT(r.elapsed_us, 20000);
}

TEST(haze, across_midnight_only_a_key_ends_the_hold)
{
    // Midnight comes two seconds in, before 54 ticks are up. The restarted count then stays far
    // below the start value, so the hold goes on until the key at 8 seconds.
    const hold_result r = run_hold("wait 8000\nkey a\n", "23:59:58");
    EXPECT_GE(r.elapsed_us, 8000000);
    EXPECT_LT(r.elapsed_us, 8020000);
    EXPECT_LT(r.exit_code, 0); // the count fell back
}

TEST(haze, a_failed_allocation_ends_with_203_in_graphics_mode)
{
    platform::headless_setup setup;
    // One byte less than the 64000 the frame buffer needs, so its allocation is the one that
    // fails.
    setup.before = [](platform::machine& pc) { pc.memory_limit = 63999; };
    const auto r = platform::run_headless(haze::haze_main, "", setup);
    EXPECT_EQ(r.exit_code, 203);
    // The mode still being graphics shows that it was set before the memory was asked for and is
    // not restored on this way out.
    EXPECT_EQ(r.state->video_mode, platform::mode_graphics);
    EXPECT_NE(r.console.find("203"), std::string::npos);
    // The first line break must be the last character. An empty console would pass this comparison
    // as well, which is why the check for 203 comes before it.
    EXPECT_EQ(r.console.find('\n'), r.console.size() - 1); // one line
}

TEST(haze, the_closing_sequence_fades_the_credits_in_and_out)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::set_graphics_mode(pc);
            haze::closing_sequence(s, pc);
            return 0;
        },
        "key a\nwait 500\ndump " +
            (fs::temp_directory_path() / ("haze_credits_" + std::to_string(::getpid()))).string() +
            "\nwait 5000\nkey b\n");
    // The same name as in the script above. The process id keeps runs side by side from sharing a
    // file.
    const fs::path dump = fs::temp_directory_path() / ("haze_credits_" + std::to_string(::getpid()));
    std::ifstream in(dump, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    fs::remove(dump);
    // Text memory is 25 rows of 80 cells with two bytes each, the character first and then its
    // colour.
    ASSERT_EQ(text.size(), 25u * 160);
    // Mid fade-in: both lines in colour 7, row 2 and the rest of row 3 black on black.
    for (std::size_t c = 0; c < 24; ++c) {
        EXPECT_EQ(text[c * 2], haze::credit_title[c]);
        EXPECT_EQ(text[c * 2 + 1], 7);
    }
    for (std::size_t c = 0; c < 14; ++c)
        EXPECT_EQ(text[160 + c * 2], haze::credit_mail[c]);
    for (std::size_t c = 0; c < 80; ++c)
        EXPECT_EQ(text[3 * 160 + c * 2 + 1], 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.console, std::string(haze::credit_title) + "\n" + haze::credit_mail + "\n\n");
    // The key that ended the loop was drained at once, so the hold ran its
    // 54 ticks; the key during the fade-out was drained at the end.
    EXPECT_GT(r.state->clock_us, (96 + 96) * 1000000LL / 70 + 2900000);
    // Equal head and tail mean an empty keyboard buffer, so no key is left over for whatever runs
    // next.
    EXPECT_EQ(r.state->key_head, r.state->key_tail);
    EXPECT_EQ(r.state->video_mode, 3);
    EXPECT_EQ(r.state->dac[7 * 3], 42); // the default palette is back
}

namespace {

using test_support::read_file;
using test_support::run_binary;

// The level L of a dumped palette, if it is the fade formula's for some L.
int fade_level_of(const std::string& dump)
{
    // A dump holds 64000 pixels and then 768 palette bytes; callers check that size first. Levels
    // are tried upwards and the lowest match wins: levels 1 to 4 are all black, so a black palette
    // reports 1.
    for (int level = 1; level <= 256; ++level) {
        bool same = true;
        for (int i = 0; i < 256 && same; ++i) {
            const auto component = [&](int c) {
                return static_cast<unsigned char>(dump[static_cast<std::size_t>(64000 + i * 3 + c)]);
            };
            same = component(0) == i * level / 1024 && component(1) == (i - 1) * level / 1024 &&
                   component(2) == (i - 2) * level / 1024;
        }
        if (same)
            return level;
    }
    return -1;
}

// The screens the program shows in its first frames, from an in-process run.
std::vector<std::string> first_screens(int count)
{
    // Static storage lets the lambda reach both variables without capturing them. They outlive the
    // call, so each call clears the screens first, and the caller gets a copy.
    static std::vector<std::string> screens;
    screens.clear();
    static int wanted = 0;
    wanted = count;
    platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            for (int i = 0; i < wanted; ++i) {
                haze::run_frame(s, pc);
                // Each screen is copied out at once, because the next frame overwrites the same
                // memory.
                screens.emplace_back(reinterpret_cast<const char*>(pc.frame_memory().data()), 64000);
            }
            return 0;
        },
        "");
    return screens;
}

} // namespace

// The parameter is the file name of a built program, which the test starts as a process of its
// own.
class haze_program : public ::testing::TestWithParam<std::string> {};

TEST_P(haze_program, end_to_end_frames_fade_and_credits)
{
    const std::string program = GetParam();
    // Program name and process id together keep the two instances, and test runs side by side, out
    // of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("haze_e2e_" + program + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The inner block closes the script file, so all of it is written before the program opens
        // it.
        std::ofstream script(dir / "s.txt");
        script << "wait 2500\ndump " << (dir / "running.dump").string() << "\nkey space\nwait 2000\ndump "
               << (dir / "fading.dump").string() << "\n";
    }
    const test_support::process_result r =
        run_binary(std::string(STARFIELD_BIN_DIR) + "/" + program + " --headless --script " + (dir / "s.txt").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(haze::credit_title) + "\n" + haze::credit_mail + "\n\n");

    const std::string running = read_file(dir / "running.dump");
    ASSERT_EQ(running.size(), 64000u + 768u);
    EXPECT_EQ(fade_level_of(running), 256); // the start palette
    // The screen is one of the frames an in-process run shows, byte for byte.
    const auto screens = first_screens(60);
    // The dump is taken at a point in time, so which frame it catches is left open within a range.
    // The value stays -1 if no screen matches, which fails the check below.
    int match = -1;
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (running.compare(0, 64000, screens[i]) == 0)
            match = static_cast<int>(i);
    EXPECT_GE(match, 30) << "no frame of the first 60 matches";

    const std::string fading = read_file(dir / "fading.dump");
    ASSERT_EQ(fading.size(), 64000u + 768u);
    const int level = fade_level_of(fading);
    // Two seconds at about 70 frames each come to 140, and 256 - 140 = 116. The bounds allow for a
    // dump taken between frames 127 and 165 of the fade.
    EXPECT_GT(level, 90); // about 140 frames into the fade
    EXPECT_LT(level, 130);
    fs::remove_all(dir);
}

// The screens compared against come from the free-running build in this process, so the paced
// program must show the same pictures too: pacing changes when a frame appears, not what is in it.
INSTANTIATE_TEST_SUITE_P(both_builds, haze_program, ::testing::Values("haze", "haze_retrace"));
