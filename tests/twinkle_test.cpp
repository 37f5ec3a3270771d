// The twinkling starfield: the lattice's rounding and wrap, its 16 passes,
// the twinkle frame's draws and texts, the key, and the whole run.

#include "platform/hosts/run.h"
#include "platform/pc/font.h"
#include "test_support.h"
#include "twinkle/twinkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// This is 1 - 2^-24, the float next below 1, so it stands for the top of a random range that
// includes 0 and excludes 1.
constexpr float largest_below_one = 16777215.0f / 16777216.0f;

using pixels = std::span<const std::uint8_t>;

// Rows follow each other 320 bytes apart, so (160, 100) is byte 32160. There is no bounds check:
// callers must keep x in 0..319 and y in 0..199.
std::uint8_t pixel(pixels frame, int x, int y)
{
    return frame[static_cast<std::size_t>(y * 320 + x)];
}

// The text cell (column, row from 0) holds glyph c in colour fg, every other
// pixel of the cell 0.
bool cell_shows(pixels frame, int column, int row, std::uint8_t c, std::uint8_t fg)
{
    for (int y = 0; y < 8; ++y) {
        // A glyph is eight bytes, one a row from the top, with the leftmost pixel in bit 0x80. '*'
        // is character 42, so its rows are bytes 336 to 343.
        const std::uint8_t bits = platform::font_8x8[static_cast<std::size_t>(c) * 8 + static_cast<std::size_t>(y)];
        for (int x = 0; x < 8; ++x) {
            // With fg 0 this is 0 for any glyph, so an all-black cell matches whatever c is.
            // Callers looking for a glyph must therefore pass a colour other than 0.
            const std::uint8_t want = (bits & (0x80 >> x)) ? fg : 0;
            if (pixel(frame, column * 8 + x, row * 8 + y) != want)
                return false;
        }
    }
    return true;
}

// Every pixel any star reaches at any depth: the lattice's picture covers
// exactly these, whatever the random starting depths.
std::set<std::pair<int, int>> lattice_pixels()
{
    // A set, because different stars and depths often land on the same pixel: star (16, 10) gives
    // (160, 100) at each of its 16 depths.
    std::set<std::pair<int, int>> all;
    for (int a = 0; a < 32; ++a)
        for (int b = 0; b < 20; ++b)
            for (int d = 1; d <= 16; ++d) {
                const auto p =
                    twinkle::lattice_position(static_cast<float>(a), static_cast<float>(b), static_cast<float>(d));
                // Near stars can fall outside the screen, such as x = 335 or y = -150. Those are
                // left out, as they have no pixel to compare.
                if (p.x >= 0 && p.x < 320 && p.y >= 0 && p.y < 200)
                    all.insert({p.x, p.y});
            }
    return all;
}

// Which bottom line row 25 shows in colour 15, or -1.
int shown_bottom_line(pixels frame)
{
    // Tries the lines in table order and gives the first that matches. The inner loop stops at the
    // first wrong cell, and it reads 40 characters of each line, so a shorter line would be read
    // past its end.
    for (int i = 0; i < twinkle::bottom_line_count; ++i) {
        const std::string_view line = twinkle::bottom_lines[static_cast<std::size_t>(i)];
        bool all = true;
        for (int c = 0; c < 40 && all; ++c)
            all = cell_shows(frame, c, 24, static_cast<std::uint8_t>(line[static_cast<std::size_t>(c)]), 15);
        if (all)
            return i;
    }
    return -1;
}

// Rows 1 to 24 hold only blanks and stars in colours 1..15; gives the stars.
int check_star_grid(pixels frame)
{
    // Counts the cells that are not blank. The checks do not stop the loop, so a damaged cell is
    // reported with its row and column and still counted.
    int stars = 0;
    for (int row = 0; row < 24; ++row)
        for (int column = 0; column < 40; ++column) {
            if (cell_shows(frame, column, row, ' ', 0))
                continue;
            // The colour is random, so it is read from one pixel that "*" lights and then used to
            // check the whole cell. Something else in the cell fails either the range or the glyph
            // check.
            const std::uint8_t fg = pixel(frame, column * 8 + 3, row * 8 + 3); // the centre of "*"
            EXPECT_GE(fg, 1) << row << "," << column;
            EXPECT_LE(fg, 15) << row << "," << column;
            EXPECT_TRUE(cell_shows(frame, column, row, '*', fg)) << row << "," << column;
            ++stars;
        }
    return stars;
}

} // namespace

TEST(twinkle, lattice_positions_round_halves_to_even_and_wrap_by_200)
{
    // Star column a, row b and depth d, with the screen position expected for them.
    struct position_case {
        float a, b, d;
        int x, y;
    };
    // The cases follow X = 160 + 25 * (a - 16) / d and V = 100 + 25 * (b - 10) / d. For (17, 10,
    // 2) X is 160 + 12.5 = 172.5, which rounds to the even 172. For (16, 19, 1) V is 100 + 225 =
    // 325, and 200 is taken off to give 125. Only V wraps, and only at the bottom: X = 335 and V =
    // -150 stay as they are.
    const std::vector<position_case> cases = {
        {17, 10, 2, 172, 100},                                                // X = 172.5
        {16, 11, 2, 160, 112},                                                // V = 112.5
        {16, 13, 2, 160, 138},                                                // V = 137.5
        {19, 10, 2, 198, 100},                                                // X = 197.5
        {16, 14, 1, 160, 0},                                                  // V = 200
        {16, 19, 1, 160, 125},                                                // V = 325
        {16, 0, 1, 160, -150},                                                // negative rows stay negative
        {16, 5, 1, 160, -25},   {9, 10, 1, -15, 100},                         // left of the screen
        {10, 10, 1, 10, 100},   {22, 10, 1, 310, 100}, {23, 10, 1, 335, 100}, // right of the screen
        {0, 0, 16, 135, 84},                                                  // 135 and 84.375
        {31, 19, 16, 183, 114},                                               // 183.4375 and 114.0625
    };
    for (const auto& c : cases) {
        const auto p = twinkle::lattice_position(c.a, c.b, c.d);
        EXPECT_EQ(p.x, c.x) << c.a << "," << c.b << " at " << c.d;
        EXPECT_EQ(p.y, c.y) << c.a << "," << c.b << " at " << c.d;
    }
    // Halves go to the even neighbour: 172.5 goes down but 173.5 goes up. -2.5 becomes -2, where
    // rounding away from zero would give -3.
    EXPECT_EQ(twinkle::round_even(172.5f), 172);
    EXPECT_EQ(twinkle::round_even(173.5f), 174);
    EXPECT_EQ(twinkle::round_even(-2.5f), -2);
}

// Separates the two ends of the screen: at depth 1, rows 14 to 19 lie at 200 to 325 and must wrap
// into view, while rows 0 to 5 lie at -150 to -25 and must not be drawn.
TEST(twinkle, depth_one_rows_past_the_bottom_reappear_and_rows_above_the_top_do_not)
{
    // Rows 0-5 and 14-19 at depth 1, the rest at 16: one pass.
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            // Graphics mode comes first, as the points go into its frame memory.
            pc.set_video_mode(platform::mode_graphics);
            twinkle::twinkle_state s;
            for (int a = 0; a < 32; ++a)
                for (int b = 0; b < 20; ++b)
                    s.depth[static_cast<std::size_t>(a * 20 + b)] = (b <= 5 || b >= 14) ? 1.0f : 16.0f;
            twinkle::draw_pass(s, pc);
            // The return value carries the result out of the machine: 1 for a depth that did not
            // step as expected, 0 when the table is right.
            for (int a = 0; a < 32; ++a)
                for (int b = 0; b < 20; ++b)
                    if (s.depth[static_cast<std::size_t>(a * 20 + b)] != ((b <= 5 || b >= 14) ? 16.0f : 15.0f))
                        return 1;
            return 0;
        },
        "");
    ASSERT_EQ(r.exit_code, 0); // each depth one step nearer, 1 wrapping to 16
    const pixels frame(r.state->frame_memory.data(), 64000);
    // Collects the pixels of colour 31, the one a point at depth 1 gets. The stars set to depth 16
    // are drawn in 16, so they do not show up here.
    std::set<std::pair<int, int>> white;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x)
            if (pixel(frame, x, y) == 31)
                white.insert({x, y});
    std::set<std::pair<int, int>> expected;
    // At depth 1, X is 25a - 240, so columns 10 to 22 give 10 to 310, while 9 gives -15 and 23
    // gives 335, both off the screen. Rows 14 to 19 wrap to 0, 25, up to 125. That makes 13 x 6 =
    // 78 points.
    for (int a = 10; a <= 22; ++a)
        for (int y = 0; y <= 125; y += 25)
            expected.insert({25 * a - 240, y});
    // Comparing whole sets also catches points that should not be there, such as x = 335 running
    // on into the start of the next row of memory.
    EXPECT_EQ(white, expected);
}

TEST(twinkle, a_depth_16_point_is_drawn_in_colour_16_over_an_earlier_one)
{
    // Star (16, 18) at depth 1 and star (16, 10) at depth 16 both land on
    // (160, 100); with every star starting at 15 the depth-1 point comes in
    // pass 15 and the depth-16 point last, in pass 16.
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            twinkle::twinkle_state s;
            // From 15, pass 1 draws at depth 15 and pass 15 at depth 1. The step after that wraps
            // each star to 16, so pass 16 draws the whole lattice at its farthest.
            s.depth.fill(15.0f);
            for (int pass = 1; pass <= 15; ++pass)
                twinkle::draw_pass(s, pc);
            // Makes sure the bright point is there before the last pass. Without this the final
            // check could succeed with nothing to draw over.
            if (pc.frame_memory()[100 * 320 + 160] != 31)
                return 1;
            twinkle::draw_pass(s, pc);
            return 0;
        },
        "");
    EXPECT_EQ(r.exit_code, 0);
    // The darker 16 has replaced 31: the order of drawing decides, not which point is nearer or
    // brighter.
    EXPECT_EQ(r.state->frame_memory[100 * 320 + 160], 16);
}

// Sixteen passes bring each depth round to where it began. A star at 5 reaches 1 after four
// passes, 16 after the fifth, and 5 again after the sixteenth.
TEST(twinkle, the_lattice_leaves_the_depth_table_as_it_found_it)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            twinkle::twinkle_state s;
            // A fixed seed gives the same depths on each run, so a failure can be repeated.
            s.generator.seed(1234);
            twinkle::fill_depths(s);
            const auto start = s.depth;
            // The depths must be whole numbers from 1 to 16, or stepping by one would miss the
            // wrap. A bad start returns 2, which tells it apart from a table changed by the
            // drawing, which returns 1.
            for (const float d : start)
                if (d < 1.0f || d > 16.0f || d != static_cast<float>(static_cast<int>(d)))
                    return 2;
            twinkle::draw_lattice(s, pc);
            // Comparing floats with == is sound here, since small whole numbers and steps of one
            // are exact.
            return s.depth == start ? 0 : 1;
        },
        "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(twinkle, random_values_map_to_their_ranges)
{
    // Each mapping is tried at the ends of the random range. The top value must still give 15, 62
    // and 7, not the next number up; 7 is the last of the eight bottom lines.
    EXPECT_EQ(twinkle::star_colour(0.0f), 1);
    EXPECT_EQ(twinkle::star_colour(largest_below_one), 15);
    EXPECT_EQ(twinkle::background_level(0.0f), 0);
    EXPECT_EQ(twinkle::background_level(largest_below_one), 62);
    EXPECT_EQ(twinkle::bottom_line_index(largest_below_one), 7);
    // A star is a value from 0.2 up to but not including 0.4, a fifth of the range. The
    // odd-looking literals sit just below the two limits.
    EXPECT_FALSE(twinkle::is_star(0.0f));
    EXPECT_FALSE(twinkle::is_star(0.19999999f));
    EXPECT_TRUE(twinkle::is_star(0.2f));
    EXPECT_TRUE(twinkle::is_star(0.39999998f));
    EXPECT_FALSE(twinkle::is_star(0.4f));

    twinkle::twinkle_state s;
    s.generator.seed(99);
    // The upper bound is strict, because the mappings above are checked only for values below 1.
    // ASSERT stops at the first bad value instead of reporting thousands.
    for (int i = 0; i < 100000; ++i) {
        const float v = twinkle::random_value(s);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
    }
}

// Draws one frame, then replays the generator from the same seed and works out what the frame must
// hold. One value taken too many, too few or out of turn shifts what follows it, so the order
// itself is tested.
TEST(twinkle, a_frame_takes_its_random_values_in_order_and_never_scrolls)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            // Fills the screen with a colour the frame does not use, so a blank cell passes only
            // if the frame really painted it black.
            std::fill_n(pc.frame_memory().begin(), 64000, std::uint8_t{0xAA});
            twinkle::twinkle_state s;
            s.bottom_line = twinkle::bottom_lines;
            s.generator.seed(4321);
            twinkle::draw_frame(s, pc);
            return 0;
        },
        "");
    const pixels frame(r.state->frame_memory.data(), 64000);

    // A second state with the same seed gives the same values, without drawing anything.
    twinkle::twinkle_state replay;
    replay.generator.seed(4321);
    int stars = 0;
    for (int row = 0; row < 24; ++row)
        for (int column = 0; column < 40; ++column) {
            // Each cell takes one value, and a second for the colour only when the first makes it
            // a star. The cells go row by row, left to right.
            if (twinkle::is_star(twinkle::random_value(replay))) {
                const auto colour = static_cast<std::uint8_t>(twinkle::star_colour(twinkle::random_value(replay)));
                EXPECT_TRUE(cell_shows(frame, column, row, '*', colour)) << row << "," << column;
                ++stars;
            } else {
                EXPECT_TRUE(cell_shows(frame, column, row, ' ', 0)) << row << "," << column;
            }
        }
    // A fifth of the 960 cells is 192 stars, so 100 to 300 leaves wide room for chance.
    EXPECT_GT(stars, 100);
    EXPECT_LT(stars, 300);
    // After the grid come three values for the red, green and blue of palette entry 0, the
    // background.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(r.state->dac[static_cast<std::size_t>(c)], twinkle::background_level(twinkle::random_value(replay)));
    // The last value of a frame picks its bottom line.
    const int line = twinkle::bottom_line_index(twinkle::random_value(replay));
    EXPECT_EQ(shown_bottom_line(frame), line);
    // The bottom row of 40 characters leaves the cursor past its end.
    EXPECT_EQ(r.state->cursor_row, 24);
    // Column 40 is one past the last, so the move to a new row is still waiting. Had it been made,
    // the screen would have scrolled and the star rows checked above would sit one row too high.
    EXPECT_EQ(r.state->cursor_column, 40);
}

TEST(twinkle, texts_have_their_lengths_and_places)
{
    // Rows and columns count from 1 here, as in the greetings table, while cell_shows counts them
    // from 0.
    struct place {
        int row, column;
        std::size_t length;
    };
    const std::vector<place> places = {{2, 1, 31}, {3, 1, 29},  {4, 1, 27},  {5, 10, 17}, {6, 5, 18},  {7, 1, 24},
                                       {8, 2, 29}, {9, 15, 17}, {10, 1, 24}, {11, 1, 22}, {18, 13, 21}};
    // Stops on a different count, as the loop below indexes both tables with the same i.
    ASSERT_EQ(twinkle::greetings.size(), places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto& g = twinkle::greetings[i];
        EXPECT_EQ(g.row, places[i].row) << i;
        EXPECT_EQ(g.column, places[i].column) << i;
        EXPECT_EQ(g.text.size(), places[i].length) << i;
    }
    EXPECT_EQ(twinkle::greetings[7].text.substr(0, 3), " + ");
    EXPECT_EQ(twinkle::greetings[9].text[0], ' ');
    EXPECT_EQ(twinkle::greetings[10].text[0], ' ');
    EXPECT_NE(twinkle::greetings[10].text.find("96"), std::string_view::npos);
    // The first ten letters are compared in lower case, so their capitals are left free except for
    // the last, which is checked on its own.
    std::string word(twinkle::title.substr(0, 10));
    std::transform(word.begin(), word.end(), word.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(word, "starfieldz");
    EXPECT_EQ(twinkle::title[9], 'Z');
    EXPECT_EQ(twinkle::initialising_line.substr(23), "...");

    // The blanks before and after each line's text. The first line has 6 and 4, which leaves 30
    // characters of text in the middle of the 40.
    const std::vector<std::pair<std::size_t, std::size_t>> padding = {{6, 4},  {1, 1},  {5, 5},   {4, 9},
                                                                      {10, 0}, {3, 16}, {11, 16}, {1, 10}};
    for (std::size_t i = 0; i < padding.size(); ++i) {
        const std::string_view line = twinkle::bottom_lines[i];
        ASSERT_EQ(line.size(), 40u) << i;
        EXPECT_EQ(line.find_first_not_of(' '), padding[i].first) << i;
        // 39 is the index of the last character, so this counts trailing blanks; text that runs to
        // the edge gives 0, as in the fifth line.
        EXPECT_EQ(39 - line.find_last_not_of(' '), padding[i].second) << i;
    }
    EXPECT_EQ(twinkle::bottom_lines[3].substr(4, 27), "apparently this is possible");
    EXPECT_EQ(twinkle::bottom_lines[6].substr(11, 13), "am you the yo");
    EXPECT_NE(twinkle::bottom_lines[5].find("7800"), std::string_view::npos);

    // Each greeting on its own row in white, fitting the row.
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            twinkle::print_greetings(pc);
            return 0;
        },
        "");
    const pixels frame(r.state->frame_memory.data(), 64000);
    for (const auto& g : twinkle::greetings) {
        // The column counts from 1, hence the - 1. The greeting that reaches farthest starts at
        // column 13 with 21 characters and ends at 33, well inside the row.
        EXPECT_LE(g.column - 1 + static_cast<int>(g.text.size()), 40);
        for (std::size_t i = 0; i < g.text.size(); ++i)
            EXPECT_TRUE(cell_shows(frame, g.column - 1 + static_cast<int>(i), g.row - 1,
                                   static_cast<std::uint8_t>(g.text[i]), 15))
                << g.text << " " << i;
    }
}

TEST(twinkle, a_key_before_the_twinkle_loop_ends_it_after_the_lattice)
{
    // What the console record holds when the run ends before its first frame: the title, the
    // initialising line and the greetings, one a line. A frame would add its own text and break
    // the comparison.
    const std::string greetings_log = [] {
        std::string log = std::string(twinkle::title) + "\n" + std::string(twinkle::initialising_line) + "\n";
        for (const auto& g : twinkle::greetings)
            log += std::string(g.text) + "\n";
        return log;
    }();
    // A plain key during the pause, an extended one during the lattice.
    for (const char* script : {"key a\n", "wait 1200\nkey right\n", "wait 1100\nkey f1\nkey f2\n"}) {
        // The keys come at different moments, but each run still finishes the lattice and then
        // leaves without a frame.
        const auto r = platform::run_headless(twinkle::twinkle_main, script);
        EXPECT_EQ(r.exit_code, 0) << script;
        EXPECT_EQ(r.state->video_mode, platform::mode_text) << script;
        EXPECT_EQ(r.console, greetings_log) << script; // no frame was drawn
        // The first key is taken whole; a second stays queued.
        EXPECT_FALSE(r.state->pending_second_code) << script;
        // The key buffer is a ring, so the tail can be at a lower index than the head. Adding the
        // size first keeps the remainder from going negative: a head in the last slot and a tail
        // in slot 0 count as one key.
        const int queued =
            (r.state->key_tail - r.state->key_head + platform::key_buffer_size) % platform::key_buffer_size;
        // Only the third script presses two keys; its f2 must still be waiting, which shows that
        // the program took one key and did not empty the buffer.
        EXPECT_EQ(queued, std::string(script).find("f2") != std::string::npos ? 1 : 0) << script;
        // The screen was cleared before the mode switch.
        EXPECT_TRUE(std::all_of(r.state->frame_memory.begin(), r.state->frame_memory.begin() + 64000,
                                [](std::uint8_t b) { return b == 0; }))
            << script;
        // An empty 80 x 25 text screen.
        for (std::size_t i = 0; i < 25 * 160; i += 2)
            ASSERT_EQ(r.state->text_memory[i], ' ') << script;
    }
}

TEST(twinkle, frames_come_about_15_a_second)
{
    // Escape is an ordinary key here: it ends the loop with status 0.
    const auto r = platform::run_headless(twinkle::twinkle_main, "wait 4000\nkey esc\n");
    EXPECT_EQ(r.exit_code, 0);
    // Every frame ends with one of the bottom lines.
    std::size_t frames = 0;
    // Each frame prints one bottom line, so counting those lines in the console record counts the
    // frames. The eight lines differ from each other, so no frame is counted twice.
    for (const auto line : twinkle::bottom_lines)
        for (std::size_t at = r.console.find(line); at != std::string::npos; at = r.console.find(line, at + 1))
            ++frames;
    // The lattice ends about 1.5 s in; 2.5 s of frames follow.
    EXPECT_GE(frames, 33u) << frames;
    // 2.5 s at 15 a second is about 37 frames. The limits allow for the lattice's end being known
    // only roughly.
    EXPECT_LE(frames, 40u);
}

using test_support::read_file;
using test_support::run_binary;

// Runs the built program itself, so its command line, script file and dumps are tested along with
// the drawing.
TEST(twinkle, end_to_end_lattice_then_twinkling_until_a_key)
{
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder.
    const fs::path dir = fs::temp_directory_path() / ("twinkle_e2e_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The inner block closes the script, and so writes it out, before the program is started
        // to read it.
        std::ofstream script(dir / "s.txt");
        // The first dump comes just after the lattice is done and before a frame has replaced it;
        // the second, 700 ms later, falls among the frames.
        script << "wait 1520\ndump " << (dir / "lattice.dump").string() << "\nwait 700\ndump "
               << (dir / "twinkle.dump").string() << "\nkey pgdn\n";
    }
    const test_support::process_result r = run_binary(
        std::string(STARFIELD_BIN_DIR) + "/twinkle --headless --clock 21:43:07 --script " + (dir / "s.txt").string());
    EXPECT_EQ(r.status, 0);
    // Standard output carries just these two lines, while the console record of the runs inside
    // this process also holds the greetings and the frames.
    EXPECT_EQ(r.out, std::string(twinkle::title) + "\n" + std::string(twinkle::initialising_line) + "\n");

    const std::string lattice = read_file(dir / "lattice.dump");
    // A dump is 64000 pixel bytes and then 256 palette entries of three bytes, 768 in all. The
    // size must be right before the checks below index into it.
    ASSERT_EQ(lattice.size(), 64000u + 768u);
    const pixels lattice_frame(reinterpret_cast<const std::uint8_t*>(lattice.data()), 64000);
    // Every point the stars reach holds a grey 16..31; elsewhere only the
    // white greetings and black.
    const auto points = lattice_pixels();
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            const std::uint8_t b = pixel(lattice_frame, x, y);
            // Which depth was drawn last on a shared pixel depends on the random start, so only
            // the range of greys is checked: 16 for depth 16 up to 31 for depth 1.
            if (points.count({x, y})) {
                EXPECT_GE(b, 16) << x << "," << y;
                EXPECT_LE(b, 31) << x << "," << y;
            } else {
                EXPECT_TRUE(b == 0 || b == 15) << x << "," << y;
            }
        }
    // The greetings show in white wherever no star fell on them.
    for (const auto& g : twinkle::greetings)
        for (std::size_t i = 0; i < g.text.size(); ++i) {
            const int column = g.column - 1 + static_cast<int>(i);
            // Goes through unsigned char so that a character above 127 cannot become a huge index
            // into the font.
            const auto c = static_cast<std::size_t>(static_cast<unsigned char>(g.text[i]));
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int px = column * 8 + x, py = (g.row - 1) * 8 + y;
                    // A star drawn over a greeting hides that pixel of it, so the pixel tells
                    // nothing about the text.
                    if (points.count({px, py}))
                        continue;
                    const bool lit = platform::font_8x8[c * 8 + static_cast<std::size_t>(y)] & (0x80 >> x);
                    EXPECT_EQ(pixel(lattice_frame, px, py), lit ? 15 : 0) << g.text << " " << i;
                }
        }
    // The default palette: entry 0 black, 16..31 the grey ramp.
    const std::vector<int> ramp = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
    // Entry n starts at 64000 + 3n, so the ramp starts at byte 64048. Its red, green and blue are
    // equal, which is why one list serves for the three.
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(static_cast<unsigned char>(lattice[64000 + c]), 0);
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(static_cast<unsigned char>(lattice[64000 + (16 + i) * 3 + c]), ramp[i]);
    }
    const std::string twinkling = read_file(dir / "twinkle.dump");
    ASSERT_EQ(twinkling.size(), 64000u + 768u);
    const pixels twinkle_frame(reinterpret_cast<const std::uint8_t*>(twinkling.data()), 64000);
    const int stars = check_star_grid(twinkle_frame);
    EXPECT_GT(stars, 100);
    EXPECT_LT(stars, 300);
    // -1 would mean that no known line fills the bottom row.
    EXPECT_GE(shown_bottom_line(twinkle_frame), 0);
    for (std::size_t c = 0; c < 3; ++c)
        EXPECT_LE(static_cast<unsigned char>(twinkling[64000 + c]), 62);
    // Only entry 0 changes.
    EXPECT_EQ(twinkling.substr(64003), lattice.substr(64003));
    fs::remove_all(dir);
}

// Calm may hold the background back, but it must not disturb the random sequence, or the stars
// would differ from those of a normal run.
TEST(twinkle, calm_changes_the_background_three_times_a_second_and_twinkles_the_same)
{
    // One second of frames, calm and not, from the same seed.
    const auto second_of_frames = [](bool calm) {
        std::vector<std::vector<std::uint8_t>> backgrounds;
        std::vector<std::uint8_t> last_frame;
        platform::run_headless(
            [&](platform::machine& pc, std::span<const std::string>) {
                pc.set_video_mode(platform::mode_graphics);
                twinkle::twinkle_state s;
                s.bottom_line = twinkle::bottom_lines;
                s.generator.seed(99);
                s.calm = calm;
                // Whole frames that fit in one second; the division drops a part frame.
                for (int frame = 0; frame < 1000 / twinkle::frame_ms; ++frame) {
                    twinkle::draw_frame(s, pc);
                    // Copies the three values of palette entry 0 after each frame, as the next one
                    // may change them.
                    backgrounds.emplace_back(pc.state().dac.begin(), pc.state().dac.begin() + 3);
                }
                last_frame.assign(pc.frame_memory().begin(), pc.frame_memory().begin() + 64000);
                return 0;
            },
            "");
        int changes = 0;
        // Adds 1 for each frame whose background differs from the one before.
        for (std::size_t i = 1; i < backgrounds.size(); ++i)
            changes += backgrounds[i] != backgrounds[i - 1];
        // The first background counts too, hence the + 1: three different colours in turn are two
        // changes but three flashes.
        return std::pair{changes + 1, last_frame};
    };
    const auto [calm_flashes, calm_picture] = second_of_frames(true);
    const auto [flashes, picture] = second_of_frames(false);
    EXPECT_LE(calm_flashes, 3);
    // A normal run gives nearly every frame its own background; this keeps the calm limit above
    // from passing on a run that never flashed anyway.
    EXPECT_GE(flashes, 14);
    // The last pictures match only if calm takes as many random values a frame as the normal run,
    // even for backgrounds it does not show.
    EXPECT_EQ(calm_picture, picture);
}

TEST(twinkle, takes_calm_and_refuses_anything_else)
{
    platform::headless_setup setup;
    // An unknown argument ends the run with status 2 and a single line that quotes it, before
    // anything else is printed.
    setup.args = {"--loud"};
    const auto r = platform::run_headless(twinkle::twinkle_main, "", setup);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.console, "twinkle: unknown argument \"--loud\" (try --help)\n");
    setup.args = {"--calm"};
    // The key comes at 2 s, well after the lattice, so the calm run gets into its frames before it
    // ends.
    EXPECT_EQ(platform::run_headless(twinkle::twinkle_main, "wait 2000\nkey a\n", setup).exit_code, 0);
}
