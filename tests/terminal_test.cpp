// The terminal host: its pure half (input sequences, cells, the changes
// sent, half-block pairs) here in the test, and the host itself as a voter
// meets it, in a real terminal that tmux keeps on a socket of the test's own.

#include "test_support.h"

#include "platform/hosts/headless_backend.h"
#include "platform/hosts/terminal_screen.h"
#include "platform/pc/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using platform::term_input;
namespace fs = std::filesystem;

namespace {

// ---- the pure half ----

term_input key(std::string_view name, unsigned modifiers = platform::mod_none)
{
    // The kind is left at its default, which is a key. The name must be one key_by_name knows, as
    // its result is dereferenced unchecked.
    term_input in;
    in.key = *platform::key_by_name(name, modifiers);
    in.modifiers = modifiers;
    return in;
}

// The byte is the one expected after conversion to code page 437, not a byte the terminal sent: é
// arrives as C3 A9 and is expected as 0x82.
term_input character(std::uint8_t byte)
{
    term_input in;
    in.what = term_input::kind::character;
    in.cp437 = byte;
    return in;
}

// Column and row count from 0, while the terminal's reports count from 1: a report of 10;5 is
// expected as pointer(9, 4).
term_input pointer(int column, int row, term_input::button left = term_input::button::none)
{
    term_input in;
    in.what = term_input::kind::pointer;
    in.column = column;
    in.row = row;
    in.left = left;
    return in;
}

// Feeds everything at time 0 and takes one second later (times are in microseconds), so an Esc
// still waiting for a following key has timed out and comes out as Esc. Each call has a parser of
// its own, so nothing is carried from one table row to the next.
std::vector<term_input> parse(std::string_view bytes, std::int64_t take_at = 1000000)
{
    platform::term_input_parser parser;
    parser.feed(bytes, 0);
    std::vector<term_input> out;
    parser.take(take_at, out);
    return out;
}

TEST(terminal_input, each_sequence_is_its_pc_key)
{
    using namespace platform;
    // The whole result in order; an empty list means the bytes are consumed and give no input at
    // all.
    struct row {
        const char* bytes;
        std::vector<term_input> want;
    };
    // The number after the semicolon is one more than the modifier bits (Shift 1, Alt 2, Ctrl 4),
    // so 1;5 is Ctrl and 1;2 is Shift. Cursor keys come as ESC [ or ESC O by the terminal's mode,
    // and both forms must give the same key. After Esc a capital R is expected as the same Alt+R
    // as a small one.
    const std::vector<row> table = {
        {"\x1b[A", {key("up")}},
        {"\x1b[B", {key("down")}},
        {"\x1b[C", {key("right")}},
        {"\x1b[D", {key("left")}},
        {"\x1bOA", {key("up")}},
        {"\x1b[1;5C", {key("right", mod_ctrl)}},
        {"\x1b[1;5D", {key("left", mod_ctrl)}},
        {"\x1b[1;2A", {key("up", mod_shift)}},
        {"\x1b[5~", {key("pgup")}},
        {"\x1b[6~", {key("pgdn")}},
        {"\x1b[H", {key("home")}},
        {"\x1b[F", {key("end")}},
        {"\x1b[1~", {key("home")}},
        {"\x1b[4~", {key("end")}},
        {"\x1bOH", {key("home")}},
        {"\x1b[2~", {key("ins")}},
        {"\x1b[3~", {key("del")}},
        {"\x1bOP", {key("f1")}},
        {"\x1bOS", {key("f4")}},
        {"\x1b[15~", {key("f5")}},
        {"\x1b[21~", {key("f10")}},
        {"\x1b[24~", {key("f12")}},
        {"\x1b[Z", {key("tab", mod_shift)}},
        {"\t", {key("tab")}},
        {"\r", {key("enter")}},
        {"\x7f", {key("backspace")}},
        {"\x08", {key("backspace")}},
        {"\x03", {key("c", mod_ctrl)}},
        {"a", {key("a")}},
        {"A", {*([] {
             // A capital arrives as a plain byte with no word of Shift, so the expected modifiers
             // stay at their default and only the key itself differs from that of a small a.
             term_input i;
             i.key = *key_for_character('A');
             return std::optional(i);
         })()}},
        {"\x1br", {key("r", mod_alt)}},
        {"\x1bR", {key("r", mod_alt)}},
        {"\x1b\x1b", {key("esc"), key("esc")}},
        {"\x1b", {key("esc")}},
        {"hi", {key("h"), key("i")}},
        {"\xc3\xa9", {character(0x82)}},     // é
        {"\xe2\x96\x91", {character(0xB0)}}, // ░
        {"\xe2\x82\xac", {}},                // € has no code page 437 byte
        {"\x1b[<0;10;5M", {pointer(9, 4, term_input::button::press)}},
        {"\x1b[<0;10;5m", {pointer(9, 4, term_input::button::release)}},
        {"\x1b[<35;3;4M", {pointer(2, 3)}}, // a move with no button
        {"\x1b[<32;3;4M", {pointer(2, 3)}}, // a drag
        {"\x1b[<2;3;4M", {pointer(2, 3)}},  // the right button
        {"\x1b[<64;3;4M", {}},              // the wheel
        {"\x1b[1;5C\x1b[<0;1;1Mq", {key("right", mod_ctrl), pointer(0, 0, term_input::button::press), key("q")}},
    };
    for (const row& r : table) {
        // PrintToString writes control bytes as escapes, so a failure names the sequence instead
        // of sending it to the tester's own terminal.
        SCOPED_TRACE(testing::PrintToString(std::string(r.bytes)));
        EXPECT_EQ(parse(r.bytes), r.want);
    }
}

// Time is passed in by hand, so the timeout is tested without waiting. All blocks share one output
// vector, and take appends to it, hence the clear before each new parser.
TEST(terminal_input, a_lone_esc_waits_for_its_timeout_and_esc_then_a_key_within_it_is_alt)
{
    using namespace platform;
    std::vector<term_input> out;
    {
        term_input_parser p; // Esc alone: nothing before 50 ms, Esc after
        p.feed("\x1b", 0);
        p.take(10000, out);
        EXPECT_TRUE(out.empty());
        // The deadline is a point in time, not a remainder: after the take at 10 ms it is still
        // the full timeout counted from the feed at 0.
        EXPECT_EQ(p.deadline(), escape_timeout_us);
        // The limit is inclusive: a take exactly at the deadline already gives Esc.
        p.take(escape_timeout_us, out);
        EXPECT_EQ(out, std::vector{key("esc")});
        // -1 means nothing is waiting, so a caller has no time to wake for.
        EXPECT_EQ(p.deadline(), -1);
    }
    {
        term_input_parser p; // r 20 ms after Esc: Alt+R, as the shell's run key
        out.clear();
        p.feed("\x1b", 0);
        // A take between the two feeds, as a host polling its input would make; at 20 ms it must
        // hold the Esc back, or r could no longer join it.
        p.take(20000, out);
        p.feed("r", 20000);
        p.take(20000, out);
        EXPECT_EQ(out, std::vector{key("r", mod_alt)});
    }
    {
        term_input_parser p; // r after the timeout: Esc, then r
        out.clear();
        p.feed("\x1b", 0);
        // This take passes the deadline before r is fed, so Esc is already out. The final check
        // sees both keys because the second take adds to the first one's output.
        p.take(60000, out);
        p.feed("r", 60000);
        p.take(60000, out);
        EXPECT_EQ(out, (std::vector{key("esc"), key("r")}));
    }
    {
        term_input_parser p; // a sequence cut in two reads is still one key
        out.clear();
        // Here the waiting bytes are more than a lone Esc: the rest comes at 2 ms, well within the
        // timeout, and nothing may be given out in between.
        p.feed("\x1b[1;", 0);
        p.take(1000, out);
        EXPECT_TRUE(out.empty());
        p.feed("5C", 2000);
        p.take(2000, out);
        EXPECT_EQ(out, std::vector{key("right", mod_ctrl)});
    }
    {
        term_input_parser p; // so is a character cut in two
        out.clear();
        // C3 only opens a two-byte UTF-8 character, so it must be held until A9 completes it, not
        // turned into a character of its own.
        p.feed("\xc3", 0);
        p.take(1000, out);
        EXPECT_TRUE(out.empty());
        p.feed("\xa9", 2000);
        p.take(2000, out);
        EXPECT_EQ(out, std::vector{character(0x82)});
    }
    {
        term_input_parser p; // a flood is bounded
        out.clear();
        p.feed(std::string(100000, 'a'), 0);
        p.take(0, out);
        // Of 100000 letters fed at once, one take gives 4096.
        EXPECT_EQ(out.size(), 4096u);
    }
}

// A machine in text mode 3, its DAC as the mode set leaves it.
struct text_machine {
    platform::headless_backend host{std::nullopt};
    platform::pc_state state;
    // Members are built in the order declared, so host and state must stand above the machine that
    // is made from them. The tests draw through pc and then read the result from state.
    platform::machine pc{host, state};
    text_machine() { pc.set_video_mode(platform::mode_text); }
    // Writes straight into text memory, past the machine's own calls, in the 80-column layout.
    // There is no range check: the column must be below 80 and the row within the mode.
    void cell(int column, int row, std::uint8_t ch, std::uint8_t attribute)
    {
        // Two bytes a cell, character first and attribute after it: column 2 of row 1 is cell 82,
        // so bytes 164 and 165.
        state.text_memory[static_cast<std::size_t>(row * 80 + column) * 2] = ch;
        state.text_memory[static_cast<std::size_t>(row * 80 + column) * 2 + 1] = attribute;
    }
};

TEST(terminal_screen, text_cells_are_code_page_437_in_the_adapters_colours)
{
    using namespace platform;
    text_machine m;
    m.cell(0, 0, 0xC9, 0x1E); // ╔ yellow on blue
    m.cell(1, 0, 0x01, 0x4F); // ☺ white on red
    m.cell(2, 0, 0x00, 0x07); // NUL: a blank
    m.cell(3, 0, 'A', 0x9E);  // blinking A, yellow on blue
    cell_grid g;
    // The second argument is the time that the blink runs on; 0 is in its visible half.
    text_cells(m.state, 0, g);
    ASSERT_EQ(g.columns, 80);
    ASSERT_EQ(g.rows, 25);
    // The attribute's low four bits are the glyph's colour and the next three the background: 0x1E
    // is colour 14, yellow, on colour 1, blue.
    EXPECT_EQ(g.at(0, 0), (term_cell{U'\u2554', 0xFFFF55, 0x0000AA}));
    EXPECT_EQ(g.at(1, 0), (term_cell{U'\u263A', 0xFFFFFF, 0xAA0000}));
    EXPECT_EQ(g.at(2, 0), (term_cell{U' ', 0xAAAAAA, 0x000000}));
    // 0x9E is 0x1E with the top bit set. That bit means blink and must not reach the background,
    // which stays plain blue.
    EXPECT_EQ(g.at(3, 0), (term_cell{U'A', 0xFFFF55, 0x0000AA}));
    // The blink's off phase hides the glyph and keeps the background.
    text_cells(m.state, text_blink_half_period_us, g);
    EXPECT_EQ(g.at(3, 0), (term_cell{U' ', 0xFFFF55, 0x0000AA}));
    // A cell without the blink bit keeps its glyph in the same phase.
    EXPECT_EQ(g.at(0, 0).ch, U'\u2554');
    // The mouse driver's pointer inverts its cell.
    m.pc.mouse_show();
    // The driver counts 8 units to a text column, so 8 is column 1, the cell with the white face
    // on red.
    m.pc.mouse_set_position(8, 0);
    text_cells(m.state, 0, g);
    // 0x4F ^ 0x77 is 0x38: colour 8, dark grey, on colour 3, cyan. The glyph stays.
    EXPECT_EQ(g.at(1, 0), (term_cell{U'\u263A', 0x555555, 0x00AAAA})); // 0x4F ^ 0x77
    // 80 x 50 has 50 rows.
    m.pc.set_video_mode(mode_text_8x8);
    // The same grid is used again, so this also shows that text_cells gives it a new size.
    text_cells(m.state, 0, g);
    EXPECT_EQ(g.rows, 50);
}

TEST(terminal_screen, only_changed_cells_are_sent)
{
    using namespace platform;
    cell_grid a;
    a.resize(4, 3);
    cell_grid b = a;
    std::string out;
    // Equal grids give no bytes at all, not even a cursor move.
    encode_changes(a, b, 0, 0, out);
    EXPECT_EQ(out, "");
    b.at(2, 1) = {U'\u2554', 0xFFFF55, 0x0000AA};
    b.at(3, 1) = {U'x', 0xFFFF55, 0x0000AA};
    // The offsets place the grid in the terminal, whose positions count from 1: cell (2, 1) at 10,
    // 5 is row 5 + 1 + 1 = 7 and column 10 + 2 + 1 = 13. The x beside it has the same colours and
    // follows directly, so it costs one byte.
    encode_changes(a, b, 10, 5, out);
    EXPECT_EQ(out, "\x1b[7;13H\x1b[38;2;255;255;85;48;2;0;0;170m\xe2\x95\x94x");
    // A colour change sends that colour alone; a blank has its colours too.
    out.clear();
    cell_grid c = b;
    c.at(0, 0) = {U'y', 0xFFFF55, 0xAA0000};
    c.at(1, 0) = {U' ', 0x123456, 0x000000};
    // Its background is the black already set by the blank before it, so only the foreground is
    // sent. It does not follow that blank, so it needs a cursor move.
    c.at(0, 2) = {U'z', 0xFFFFFF, 0x000000};
    encode_changes(b, c, 0, 0, out);
    EXPECT_EQ(out, "\x1b[1;1H\x1b[38;2;255;255;85;48;2;170;0;0my\x1b[38;2;18;52;86;48;2;0;0;0m "
                   "\x1b[3;1H\x1b[38;2;255;255;255mz");
    // A grid of another size is sent whole.
    out.clear();
    // Both cells equal the old grid's cells at the same places, so only the change of size can
    // cause them to be sent.
    cell_grid small;
    small.resize(2, 1);
    encode_changes(a, small, 0, 0, out);
    EXPECT_EQ(out, "\x1b[1;1H\x1b[38;2;0;0;0;48;2;0;0;0m  ");
}

TEST(terminal_screen, mode_13h_is_half_block_pairs_fitted_4_to_3)
{
    using namespace platform;
    struct fit_case {
        int columns, rows;
        picture_fit want;
    };
    // A half block counts as a square, so a terminal is twice as many units high as it has rows.
    // 80 x 25 is 50 high, and 50 * 4 / 3 gives 66 columns with (80 - 66) / 2 = 7 to the left. In
    // 80 x 50 the width is the limit: 80 * 3 / 4 is 60 units, 30 rows, with 10 above.
    for (const fit_case& f : std::vector<fit_case>{{80, 25, {7, 0, 66, 25}},
                                                   {80, 50, {0, 10, 80, 30}},
                                                   {200, 60, {20, 0, 160, 60}},
                                                   {320, 100, {27, 0, 266, 100}}}) {
        const picture_fit got = fit_graphics(f.columns, f.rows);
        EXPECT_EQ(std::tie(got.column, got.row, got.columns, got.rows),
                  std::tie(f.want.column, f.want.row, f.want.columns, f.want.rows))
            << f.columns << " x " << f.rows;
    }
    text_machine m;
    m.pc.set_video_mode(mode_graphics);
    // DAC levels run from 0 to 63, and 63 must come out as 255 in the cells' colours.
    m.pc.set_dac_entry(1, 63, 0, 0);
    m.pc.set_dac_entry(2, 0, 63, 0);
    // One to one: cell (x, y) is pixel (x, 2y) over pixel (x, 2y + 1).
    m.pc.plot(5, 6, 1);
    m.pc.plot(5, 7, 2);
    m.pc.plot(6, 7, 2);
    m.pc.plot(7, 6, 2);
    m.pc.plot(7, 7, 2);
    cell_grid g;
    // 320 x 100 cells hold 320 x 200 half blocks, so no pixel is scaled: rows 6 and 7 are the two
    // halves of cell row 3.
    graphics_cells(m.state, picture_fit{0, 0, 320, 100}, g);
    // The upper pixel is the glyph's colour and the lower one the background.
    EXPECT_EQ(g.at(5, 3), (term_cell{upper_half_block, 0xFF0000, 0x00FF00}));
    EXPECT_EQ(g.at(6, 3), (term_cell{upper_half_block, 0x000000, 0x00FF00}));
    // Two equal halves become a space, with the colour in both fields.
    EXPECT_EQ(g.at(7, 3), (term_cell{U' ', 0x00FF00, 0x00FF00}));
    EXPECT_EQ(g.at(4, 3), (term_cell{U' ', 0x000000, 0x000000}));
    // Made smaller, a one-pixel star is still there.
    m.pc.plot(161, 101, 1);
    // At 66 x 25 cells a half block covers about 5 x 4 pixels, so taking one pixel from each could
    // miss the star.
    graphics_cells(m.state, fit_graphics(80, 25), g);
    int lit = 0;
    for (const term_cell& c : g.cells)
        lit += c.fg == 0xFF0000 || c.bg == 0xFF0000;
    // Exactly one: the star is neither lost nor spread over two cells. The red pixel drawn earlier
    // at (5, 6) shares its half block with four green ones and must not add to the count.
    EXPECT_EQ(lit, 1);
}

// ---- the host in a real terminal ----

std::string shell_quote(const std::string& s)
{
    // Within single quotes the shell takes all characters as they are except the quote itself,
    // which has to close the string, stand escaped and open it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A tmux server of the test's own, one session in it.
class terminal {
public:
    // The process id and the counter make the socket name unique, so test processes running side
    // by side, and several terminals in one process, each have their own server.
    terminal(const fs::path& folder, const std::string& command, int columns, int rows)
        : socket_("starfield_terminal_" + std::to_string(::getpid()) + "_" + std::to_string(++count_)), folder_(folder)
    {
        // After the program: its status and whether the terminal is cooked again.
        const std::string after = "; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo "
                                  "-e -echo | tr '\\n' ' '; echo; sleep 600";
        // An empty configuration keeps the tester's own tmux settings out. The command and its
        // trailer are quoted as one argument, since this shell only passes them on and the pane's
        // shell runs them. The sleep at the end keeps the pane open, so the last screen can still
        // be read after the program has ended.
        started_ = tmux("-f /dev/null new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                        " -c " + shell_quote(folder.string()) + " " + shell_quote(command + after))
                       .status == 0;
        // The window then keeps the size it was given until resize changes it.
        if (started_)
            tmux("set-option -g window-size manual");
    }
    // Ends the pane with whatever still runs in it, the trailing sleep included.
    ~terminal() { tmux("kill-server"); }
    // A copy would hold the same socket name, and its destructor would kill the server under the
    // original.
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    bool started() const { return started_; }
    // The arguments go to a shell as they are, so callers quote what needs it. Errors are merged
    // into the output and show up in failure messages.
    test_support::process_result tmux(const std::string& arguments) const
    {
        return test_support::run_binary("tmux -L " + socket_ + " " + arguments + " 2>&1");
    }
    // Takes tmux's key names, such as C-Right or NPage, separated by spaces.
    void keys(const std::string& names) const { tmux("send-keys -t 0 " + names); }
    // With -l the text is sent letter by letter and never looked up as a key name.
    void text(const std::string& typed) const { tmux("send-keys -t 0 -l " + shell_quote(typed)); }
    std::string screen(bool colours = false) const
    {
        // With -e the capture holds the colour sequences too, so comparing two captures compares
        // their colours as well.
        return tmux(std::string("capture-pane -p -t 0") + (colours ? " -e" : "")).out;
    }
    // The answer ends with a newline, which comparisons have to include.
    std::string format(const std::string& f) const { return tmux("display-message -p -t 0 " + shell_quote(f)).out; }
    void resize(int columns, int rows) const
    {
        tmux("resize-window -t 0 -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    }
    // The screen once it shows `marker` and holds still for a moment; "" if it never does.
    std::string settled(const std::string& marker, bool colours = true, std::chrono::milliseconds within = 10s) const
    {
        // Success takes two equal captures in a row, 150 ms apart, so a half-drawn page is not
        // returned. With colours on, the marker has to lie in a run of one colour, because a
        // colour sequence inside it would break the match.
        const auto until = std::chrono::steady_clock::now() + within;
        std::string last;
        while (std::chrono::steady_clock::now() < until) {
            const std::string now = screen(colours);
            if (now.find(marker) != std::string::npos && now == last)
                return now;
            last = now;
            std::this_thread::sleep_for(150ms);
        }
        return {};
    }
    // The program's process: the pane's shell's child.
    pid_t program_pid() const
    {
        // Ask only while the program runs: later the shell's child is one of the commands that
        // follow it. The result is 0 when there is no child.
        const std::string shell = format("#{pane_pid}");
        std::ifstream children("/proc/" + std::to_string(std::stoi(shell)) + "/task/" +
                               std::to_string(std::stoi(shell)) + "/children");
        pid_t pid = 0;
        children >> pid;
        return pid;
    }

private:
    static inline int count_ = 0;
    std::string socket_;
    fs::path folder_;
    bool started_ = false;
};

std::string tty_command(const std::string& name, const std::string& arguments = "")
{
    // The program's path is quoted, the arguments are not, so they may be several words.
    return shell_quote(test_support::program(name)) + " --tty" + (arguments.empty() ? "" : " " + arguments);
}

void write_entry_list(const fs::path& folder, int entries)
{
    // Two lines an entry, its title and the program it runs, each ended by CR LF. All entries run
    // the same program and differ only in their number. The shell finds the list because its
    // terminal starts in this folder.
    std::string list;
    for (int i = 0; i < entries; ++i)
        list += "Stagger " + std::to_string(i + 1) + "\r\n" + test_support::program("stagger") + "\r\n";
    test_support::write_file(folder / "nxv.dat", list);
}

// In the source tree, so an update run rewrites the very files that later runs compare with.
const fs::path golden_dir = fs::path(STARFIELD_SOURCE_DIR) / "tests" / "golden" / "terminal";

// The screen against its golden file; STARFIELD_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& screen, const std::string& name)
{
    const fs::path file = golden_dir / name;
    // Only the value 1 updates; an update run compares nothing.
    if (const char* update = std::getenv("STARFIELD_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        fs::create_directories(golden_dir);
        test_support::write_file(file, screen);
        return;
    }
    // A failed ASSERT leaves this helper, not the test that called it, so the test goes on to its
    // next page.
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(screen, test_support::read_file(file)) << name;
}

// The terminal as it was before the program: the normal screen, no mouse
// reports, the cursor shown, cooked input.
void expect_restored(const terminal& t)
{
    // Read at once, without waiting, so callers first wait for the EXIT= line; before it these
    // could still be the running program's modes.
    EXPECT_EQ(t.format("#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag} #{cursor_flag}"), "0 0 0 1\n");
    const std::string s = t.settled("EXIT=", false);
    // The trailer splits the stty output into words and keeps only icanon and echo, with or
    // without a minus. Cooked input gives "icanon echo"; raw input gives "-icanon -echo", which
    // does not contain it.
    EXPECT_NE(s.find("icanon echo"), std::string::npos) << s;
}

class terminal_host : public testing::Test {
protected:
    void SetUp() override
    {
        // Without tmux the test fails here and its body is not run.
        const auto version = test_support::run_binary("tmux -V 2>&1");
        ASSERT_EQ(version.status, 0) << "tmux cannot start: " << version.out;
        folder_ = test_support::fresh_dir("terminal_" + std::to_string(++runs_));
    }
    fs::path folder_;
    // Static, because each test gets a fixture object of its own; the count gives each a folder of
    // its own.
    static inline int runs_ = 0;
};

// The shell at its nickname prompt in an 80 x 50 terminal, on VOTE after the nickname.
std::unique_ptr<terminal> shell_on_vote(const fs::path& folder, int entries, const std::string& nick)
{
    // Each step waits for its page before the next key is sent, so no key lands on the page
    // before. A page that never comes gives a null pointer, which callers must check.
    write_entry_list(folder, entries);
    auto t = std::make_unique<terminal>(folder, tty_command("ballot"), 80, 50);
    if (!t->started() || t->settled("what's yer nick buddy?").empty())
        return nullptr;
    t->text(nick);
    t->keys("Enter");
    if (t->settled("EDITORIAL").empty())
        return nullptr;
    t->keys("Tab");
    if (t->settled("RATING").empty())
        return nullptr;
    return t;
}

TEST_F(terminal_host, each_page_of_the_shell_is_its_golden_screen)
{
    write_entry_list(folder_, 2);
    terminal t(folder_, tty_command("ballot"), 80, 50);
    ASSERT_TRUE(t.started());
    expect_golden(t.settled("what's yer nick buddy?"), "prompt.txt");
    t.text("bob");
    t.keys("Enter");
    expect_golden(t.settled("Signed, Lumen"), "info.txt");
    t.keys("Tab");
    expect_golden(t.settled("RATING"), "vote.txt");
    t.keys("Tab");
    // The word EDITORIAL is not this page's alone, as it is also waited for right after the
    // nickname. The missing RATING is what shows that VOTE has gone.
    const std::string editorial = t.settled("EDITORIAL");
    ASSERT_EQ(editorial.find("RATING"), std::string::npos);
    expect_golden(editorial, "editorial.txt");
    t.keys("Tab");
    // The third Tab comes round to the first page, which must match the same golden file as
    // before.
    expect_golden(t.settled("Signed, Lumen"), "info.txt");
    t.keys("Escape");
    expect_golden(t.settled("EXIT=0", false), "after_ballot.txt");
    expect_restored(t);
}

TEST_F(terminal_host, a_programs_closing_text_is_its_golden_screen)
{
    terminal t(folder_, tty_command("stagger"), 80, 25);
    ASSERT_TRUE(t.started());
    // It draws in half blocks until a key ends it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // A plain wait for one half block: settled needs two equal captures, which a moving picture
    // need not give.
    while (t.screen().find("\u2580") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(t.screen().find("\u2580"), std::string::npos) << t.screen();
    // The opposite of what expect_restored wants: alternate screen and mouse reports on, cursor
    // hidden. It shows that there is something to restore.
    EXPECT_EQ(t.format("#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag} #{cursor_flag}"), "1 1 1 0\n");
    t.keys("Space");
    expect_golden(t.settled("EXIT=0", false), "stagger_end.txt");
    expect_restored(t);
}

// The name line, then for each entry its rating, its comment lines and a line holding only an Esc
// byte. An unrated entry has "-"; the first C-Right makes it 0, so two make the 1 here.
const std::string voted_hi = "Handle: bob\r\n1\r\nhi\r\n\x1B\r\n";

// The same keys as the window's and the headless shell's tests, and the same bytes.
TEST_F(terminal_host, a_whole_ballot_by_keys_is_written_byte_for_byte)
{
    struct typed_case {
        const char* name;
        int entries;
        std::string nick;
        std::vector<std::string> steps; // after VOTE; "text:" is typed
        std::string file, bytes;
    };
    // The second case traced: three C-Right rate the first entry 2, Enter splits its comment into
    // two rows, NPage goes to the second entry and one C-Right rates it 0. The file name takes the
    // first eight letters of the nickname, while the Handle line keeps it whole.
    const std::vector<typed_case> cases = {
        {"one entry", 1, "bob", {"text:hi", "C-Right", "C-Right", "Escape"}, "bob.VOT", voted_hi},
        {"two entries, two rows, a long nickname",
         2,
         "longnickname",
         {"text:great", "C-Right", "C-Right", "C-Right", "Enter", "text:stars", "NPage", "C-Right", "text:meh",
          "Escape"},
         "longnick.VOT",
         "Handle: longnickname\r\n2\r\ngreat\r\nstars\r\n\x1B\r\n0\r\nmeh\r\n\x1B\r\n"},
        {"back with PgUp, rating stepped down",
         2,
         "eve",
         {"NPage", "text:two", "PPage", "C-Right", "C-Right", "C-Left", "text:one", "Escape"},
         "eve.VOT",
         "Handle: eve\r\n0\r\none\r\n\x1B\r\n-\r\ntwo\r\n\x1B\r\n"},
    };
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the vector names its folder, so ballots of different cases never
        // meet.
        const fs::path folder = test_support::fresh_dir("terminal_typed_" + std::to_string(&c - cases.data()));
        auto t = shell_on_vote(folder, c.entries, c.nick);
        ASSERT_TRUE(t);
        for (const std::string& step : c.steps) {
            if (step.rfind("text:", 0) == 0)
                t->text(step.substr(5));
            else
                t->keys(step);
            std::this_thread::sleep_for(150ms); // past the Esc timeout: each key on its own
        }
        // The ballot is read only after the exit status has appeared, when the program can no
        // longer be writing it.
        ASSERT_FALSE(t->settled("EXIT=0", false).empty()) << t->screen();
        EXPECT_EQ(test_support::read_file(folder / c.file), c.bytes);
        expect_restored(*t);
    }
}

TEST_F(terminal_host, esc_then_r_within_the_timeout_runs_the_entry_and_a_lone_esc_ends_the_shell)
{
    auto t = shell_on_vote(folder_, 1, "bob");
    ASSERT_TRUE(t);
    // Typed before the entry runs, so its return shows that the shell kept its state while another
    // program had the terminal.
    t->text("hi");
    // Esc and r as two writes 15 ms apart: Alt+R, the entry runs in this terminal.
    t->keys("Escape");
    std::this_thread::sleep_for(15ms);
    t->text("r");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (t->screen().find("\u2580") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(t->screen().find("\u2580"), std::string::npos) << t->screen();
    t->keys("Space");
    ASSERT_FALSE(t->settled("press sum key").empty()) << t->screen();
    t->keys("Space");
    // The shell's screen is back, with the comment typed before.
    const std::string back = t->settled("RATING");
    ASSERT_NE(back.find("hi"), std::string::npos) << back;
    // A lone Esc, and an r well after it: the shell ends, the r types nothing.
    t->keys("Escape");
    std::this_thread::sleep_for(300ms);
    t->text("r");
    ASSERT_FALSE(t->settled("EXIT=0", false).empty()) << t->screen();
    // No rating key was pressed, so the rating is "-", and the comment has no r from either press.
    EXPECT_EQ(test_support::read_file(folder_ / "bob.VOT"), "Handle: bob\r\n-\r\nhi\r\n\x1B\r\n");
    expect_restored(*t);
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The second field is the program's name in brackets and may itself hold spaces or brackets,
    // so counting starts after the last closing one. Two characters on is field 3; fields 14 and
    // 15 are user and system time. The process must still exist.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(terminal_host, too_small_a_terminal_is_told_so_and_the_screen_comes_back_after_a_resize)
{
    auto t = shell_on_vote(folder_, 1, "bob");
    ASSERT_TRUE(t);
    // Kept with its colours, to compare with the screen after the terminal is large again.
    const std::string vote = t->settled("RATING");
    const pid_t pid = t->program_pid();
    ASSERT_GT(pid, 0);
    t->resize(80, 25);
    const std::string told = t->settled("make it larger", false);
    // A capture has a newline for each row: the message is row 1 and the other 24 are blank, so
    // nothing of the old page is left.
    EXPECT_EQ(told, "ballot needs a terminal of 80 x 50 at least; this one is 80 x 25: make it larger\n" +
                        std::string(24, '\n'));
    // Waiting sleeps: a safety bound, far above a sleeping process's share.
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(1s);
    // At the usual 100 ticks a second, 10 ticks are a tenth of the second waited.
    EXPECT_LT(cpu_ticks(pid) - before, 10);
    // Rows enough but one column short: each dimension is checked by itself, and the message
    // follows the new size.
    t->resize(79, 50);
    EXPECT_FALSE(t->settled("79 x 50", false).empty()) << t->screen();
    t->resize(80, 50);
    // Equal to the last byte: the whole page is drawn again, colours included.
    EXPECT_EQ(t->settled("RATING"), vote);
    // Idle on VOTE it sleeps too.
    const long idle_before = cpu_ticks(pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_ticks(pid) - idle_before, 10);
    t->keys("Escape");
    ASSERT_FALSE(t->settled("EXIT=0", false).empty());
    expect_restored(*t);
}

TEST_F(terminal_host, a_signal_or_a_closed_terminal_mid_vote_keeps_the_ballot_and_restores_the_terminal)
{
    struct signal_case {
        const char* name;
        int signal; // 0: the terminal closes
    };
    for (const signal_case& c : std::vector<signal_case>{
             {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"closed terminal", 0}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = test_support::fresh_dir(std::string("terminal_signal_") + std::to_string(c.signal));
        auto t = shell_on_vote(folder, 1, "bob");
        ASSERT_TRUE(t);
        // The keys of the one-entry ballot, so the file must hold the same bytes, though here no
        // Esc is pressed to end the shell.
        for (const char* step : {"hi", "C-Right", "C-Right"}) {
            if (std::string(step) == "hi")
                t->text(step);
            else
                t->keys(step);
            std::this_thread::sleep_for(150ms);
        }
        // The comment must be on the screen before the signal goes out, or keys still on their way
        // could be missing from the ballot.
        ASSERT_NE(t->settled("RATING").find("hi"), std::string::npos);
        // Taken beforehand, because once the window is closed tmux can no longer be asked for it.
        const pid_t pid = t->program_pid();
        ASSERT_GT(pid, 0);
        if (c.signal != 0) {
            ::kill(pid, c.signal);
            // A signal that asks the shell to end counts as a normal end, with status 0.
            ASSERT_FALSE(t->settled("EXIT=0", false).empty()) << t->screen();
            expect_restored(*t);
        } else {
            // The terminal is gone after this, so there is no exit line to wait for and no mode to
            // check.
            t->tmux("kill-window -t 0");
        }
        // With the terminal closed, the process leaving /proc is the only sign that the ballot is
        // finished, so the file is read after it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
        EXPECT_EQ(test_support::read_file(folder / "bob.VOT"), voted_hi);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro when it builds with the address sanitizer.
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

// A crash (here a fault or an abort sent from outside) gives the terminal
// back as it was, and the program still dies of its signal; under a
// sanitizer its handler, which ran after ours, says how it ends.
TEST_F(terminal_host, a_crash_restores_the_terminal_and_still_dies_of_its_signal)
{
    for (const int signal_number : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal_number);
        const fs::path folder = test_support::fresh_dir("terminal_crash_" + std::to_string(signal_number));
        auto t = shell_on_vote(folder, 1, "bob");
        ASSERT_TRUE(t);
        const pid_t pid = t->program_pid();
        ASSERT_GT(pid, 0);
        ::kill(pid, signal_number);
        const std::string after = t->settled("EXIT=", false);
        // The shell reports death by a signal as 128 plus its number: 139 for SIGSEGV, 134 for
        // SIGABRT. The address sanitizer by default takes over SIGSEGV but not SIGABRT, so the
        // exact status of an abort is expected in either build, and a fault under it need only not
        // end in 0.
        if (!sanitized_build || signal_number == SIGABRT)
            EXPECT_NE(after.find("EXIT=" + std::to_string(128 + signal_number) + "\n"), std::string::npos) << after;
        else
            EXPECT_EQ(after.find("EXIT=0\n"), std::string::npos) << after;
        expect_restored(*t);
    }
}

TEST(terminal_host_start, without_a_terminal_it_says_what_to_do_in_one_line)
{
    const auto r =
        test_support::run_binary(shell_quote(test_support::program("stagger")) + " --tty </dev/null 2>&1 >/dev/null");
    // The order of the redirections matters: standard error is first joined to the captured
    // output, then standard output alone is thrown away. What is compared is therefore exactly the
    // error text, one line and nothing else.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "stagger: --tty needs a terminal, and standard input is none: run it in a terminal (over ssh, "
                     "with ssh -t), or without --tty for a window\n");
    const auto help = test_support::run_binary(shell_quote(test_support::program("ballot")) + " --help");
    EXPECT_NE(help.out.find("  --tty "), std::string::npos);
}

} // namespace
