// The three pages: their pictures, built at compile time from their texts
// and the frame and colour rules so that the layout can be read and changed
// here, and the two ways of drawing on the screen, whole pages and texts.

#include "ballot/shell.h"

#include <algorithm>

#include <string_view>

namespace ballot {
namespace {

constexpr std::uint8_t top_left = 0xDA;
constexpr std::uint8_t top_right = 0xBF;
constexpr std::uint8_t bottom_left = 0xC0;
constexpr std::uint8_t bottom_right = 0xD9;
constexpr std::uint8_t horizontal = 0xC4;
constexpr std::uint8_t vertical = 0xB3;

// Attributes split the way put_text builds them, background * 16 + foreground: 0x7F is foreground
// 15 on background 7, and 0x78 is foreground 8 on the same background.
constexpr std::uint8_t lit = 0x7F;     // text, and the top and left edges
constexpr std::uint8_t shade = 0x78;   // empty cells, the bottom and right edges
constexpr std::uint8_t menu = 0x4C;    // the menu words of the other pages
constexpr std::uint8_t current = 0x19; // the menu word of the page shown
constexpr std::uint8_t gap = 0x7C;     // the cell between EDITORIAL and QUIT
constexpr std::uint8_t marked = 0x74;  // the one highlighted word of the letter

constexpr std::string_view pack_title = "NX Code Compo #1: Starfields";
static_assert(pack_title.size() == 28);

struct text_line {
    int row;
    int column;
    std::string_view text;
};

// letter_page blanks rows 5..48 and then draws these, so each row has to lie in that range;
// inside_box looks at the columns only.
constexpr text_line info_texts[] = {
    {7, 2, "Hmm, this program shouln't be too hard to understand. here are sum keys:"},
    {10, 2, "TAB             : Switches between INFO/VOTE/EDITORIAL"},
    {11, 2, "ESC             : Saves and exits (quit)"},
    {13, 2, "keys for VOTE only:"},
    {15, 2, "PAGEUP/PAGEDN   : Scroll trough the entries"},
    {16, 2, "ALT+R           : Run the program"},
    {17, 2, "CRTL+LEFT/RIGHT : Change rating (go out of range to disable, for example"},
    {18, 20, "when you can't run an entry or when it's you own)"},
    {19, 2, "any other key   : Type a comment"},
    {23, 2, "Sorry about this lame voting prog. You may code one yourself if you think"},
    {24, 2, "you can do better :)"},
    {26, 4, "Signed, Lumen of the NX vote crew"},
};

// The order counts: entry 24, counted from 0, must stay the voting row, because the check below
// looks there for the highlighted word. A line added above it moves the index and stops the build
// until the check is brought along.
constexpr text_line editorial_texts[] = {
    {7, 2, "Hi there, and welcome to the first NX Code Compo!"},
    {8, 2, "The idea was simple: one effect, one theme, and this time the theme was"},
    {9, 2, "starfields. Everybody has coded a starfield at some point, so we wondered"},
    {10, 2, "how many different ways there are to fly through space. Quite a few, it"},
    {11, 2, "turns out: we got more entries than we dared to hope for, and they are all"},
    {12, 2, "in this pack. Some are small, some are fast, some are just plain weird, and"},
    {13, 2, "every one of them was written for this compo. Run them all before you vote;"},
    {14, 2, "it only takes a few minutes and the coders deserve it."},
    {16, 2, "A big thank you to everyone who sent something in, and to all the people"},
    {17, 2, "who helped us test the pack on their machines. Thanks to you we found out"},
    {18, 2, "that not every VGA card likes the same tricks, and that some mice have a"},
    {19, 2, "mind of their own. If an entry refuses to run on your box, leave it"},
    {20, 2, "unrated and tell us why in the comment."},
    {22, 2, "We learned a lot from this first edition. The next one will have a new"},
    {23, 2, "theme, to be announced in the next pack, and a few new rules. They are not"},
    {24, 2, "carved in stone yet, so if you do not like them, say so in your comments."},
    {25, 2, "We would rather hear it now than after the deadline. For now, this is"},
    {26, 2, "what we have in mind:"},
    {28, 2, "- Entries may be at most 16 kilobytes, packed or not. Bigger files will"},
    {29, 4, "be sent back to their coders for a diet."},
    {30, 2, "- Every entry must end on Esc and leave the screen in text mode, so the"},
    {31, 4, "voting shell can take over again without a reboot."},
    {32, 2, "- Sources are welcome. If you send them along, we will put them in the"},
    {33, 4, "pack for everybody to learn from."},
    {35, 2, "Voting is required! Every ballot counts, and without your votes there is"},
    {36, 2, "no winner. Rate every entry from 0 to 9 and leave a comment if you can."},
    {38, 2, "If this is your first time in this voting thingie, please read the INFO"},
    {39, 2, "page first: it tells you which keys to use. Press TAB to get there."},
    {41, 2, "Have fun watching the stars, and see you at the next compo!"},
    {43, 4, "The NX Code Compo organisers"},
};

// Every text stays inside its box, columns 1..78.
constexpr bool inside_box(std::span<const text_line> lines)
{
    // The sum is the column after the last character, so 79 is still allowed: a text from column 2
    // may have 77 characters and then ends in column 78.
    for (const text_line& l : lines)
        if (l.column < 1 || l.column + static_cast<int>(l.text.size()) > 79)
            return false;
    return true;
}
static_assert(inside_box(info_texts) && inside_box(editorial_texts));

// The highlighted word: "required" on the voting row.
constexpr int marked_row = 35;
constexpr int marked_column = 12;
constexpr int marked_length = 8;
static_assert(editorial_texts[24].row == marked_row &&
              editorial_texts[24].text.substr(marked_column - 2, marked_length) == "required");

// A zone is as wide as its word plus 2: INFO has 18..23, with its letters in 19..22. Pages are
// numbered from 1, so a cell with page 0 matches none of them.
struct menu_cell {
    int first; // the zone, a blank on either side of the word
    int last;
    std::string_view word;
    int page; // 0: never highlighted
};

constexpr menu_cell menu_cells[] = {
    {18, 23, "INFO", 1}, {25, 30, "VOTE", 2}, {32, 42, "EDITORIAL", 3}, {44, 49, "QUIT", 0}, {51, 59, "ABANDON", 0},
};

using picture = std::array<std::uint8_t, page_bytes>;

// Two bytes a cell, character first, row after row: row 1, column 2 is at (80 + 2) * 2 = 164. A
// column past 79 lands in the next row; an index past the end of the picture stops the build,
// since the pages are evaluated at compile time.
constexpr void put(picture& p, int row, int column, std::uint8_t character, std::uint8_t attribute)
{
    const auto at = static_cast<std::size_t>((row * 80 + column) * 2);
    p[at] = character;
    p[at + 1] = attribute;
}

constexpr void run(picture& p, int row, int first, int last, std::uint8_t character, std::uint8_t attribute)
{
    for (int c = first; c <= last; ++c)
        put(p, row, c, character, attribute);
}

constexpr void text(picture& p, int row, int column, std::string_view t, std::uint8_t attribute)
{
    for (const char ch : t)
        put(p, row, column++, static_cast<std::uint8_t>(ch), attribute);
}

// A box edge row: the top lit, the bottom shaded.
constexpr void top_edge(picture& p, int row)
{
    put(p, row, 0, top_left, lit);
    run(p, row, 1, 78, horizontal, lit);
    put(p, row, 79, top_right, lit);
}

constexpr void bottom_edge(picture& p, int row)
{
    put(p, row, 0, bottom_left, shade);
    run(p, row, 1, 78, horizontal, shade);
    put(p, row, 79, bottom_right, shade);
}

constexpr void side_row(picture& p, int row)
{
    put(p, row, 0, vertical, lit);
    run(p, row, 1, 78, ' ', shade);
    put(p, row, 79, vertical, shade);
}

// Fills rows 0..4 and leaves the rest zero, so a page function must fill every row from 5 to 49.
// Later calls win: each blank run has to come before the text that lies on it.
constexpr picture common_rows(int page)
{
    picture p{};
    // Row 0..2: the title box and the small "X" box.
    put(p, 0, 0, top_left, lit);
    run(p, 0, 1, 75, horizontal, lit);
    put(p, 0, 76, top_right, lit);
    put(p, 0, 77, top_left, lit);
    put(p, 0, 78, horizontal, lit);
    put(p, 0, 79, top_right, lit);
    put(p, 1, 0, vertical, lit);
    run(p, 1, 1, 75, ' ', lit);
    text(p, 1, 2, pack_title, lit);
    put(p, 1, 76, vertical, shade);
    put(p, 1, 77, vertical, lit);
    put(p, 1, 78, 'X', lit);
    put(p, 1, 79, vertical, shade);
    put(p, 2, 0, bottom_left, shade);
    run(p, 2, 1, 75, horizontal, shade);
    put(p, 2, 76, bottom_right, shade);
    put(p, 2, 77, bottom_left, shade);
    put(p, 2, 78, horizontal, shade);
    put(p, 2, 79, bottom_right, shade);
    // Row 3 and 4: the menu bar in its box.
    top_edge(p, 3);
    put(p, 4, 0, vertical, lit);
    run(p, 4, 1, 17, ' ', lit);
    run(p, 4, 18, 59, ' ', shade);
    // Has to follow the shaded run over 18..59, which would cover it; column 43 lies between two
    // menu zones, so the loop leaves it alone.
    put(p, 4, 43, ' ', gap);
    for (const menu_cell& m : menu_cells) {
        const std::uint8_t colour = m.page == page ? current : menu;
        run(p, 4, m.first, m.last, ' ', colour);
        text(p, 4, m.first + 1, m.word, colour);
    }
    run(p, 4, 60, 78, ' ', shade);
    put(p, 4, 79, vertical, shade);
    return p;
}

// INFO and EDITORIAL: one box from row 3 to row 49 holding a text.
constexpr picture letter_page(int page, std::span<const text_line> lines)
{
    picture p = common_rows(page);
    // No bottom edge follows the menu row here, so the box opened in row 3 runs on around the text
    // until row 49.
    for (int row = 5; row <= 48; ++row)
        side_row(p, row);
    bottom_edge(p, 49);
    for (const text_line& l : lines)
        text(p, l.row, l.column, l.text, lit);
    return p;
}

constexpr picture info_page()
{
    return letter_page(1, info_texts);
}

constexpr picture editorial_page()
{
    picture p = letter_page(3, editorial_texts);
    // Only the colour changes: the character already in the cell is read back from its even byte,
    // for column 12 at (35 * 80 + 12) * 2 = 5624, and put again with the marked attribute.
    for (int c = marked_column; c < marked_column + marked_length; ++c)
        put(p, marked_row, c, p[static_cast<std::size_t>((marked_row * 80 + c) * 2)], marked);
    return p;
}

constexpr picture vote_page()
{
    picture p = common_rows(2);
    // Closes the menu box at once, unlike the letter pages. Rows 6..15 stay without edges for the
    // entry list, which draw_entry_list puts in rows 6..14.
    bottom_edge(p, 5);
    for (int row = 6; row <= 15; ++row)
        run(p, row, 0, 79, ' ', shade);
    top_edge(p, 16);
    for (int row = 17; row <= 21; ++row)
        side_row(p, row);
    bottom_edge(p, 22);
    // The opening bracket stands in column 11, so the ten dots fill columns 12..21, the field
    // draw_score writes over; moving this text means moving the columns there too.
    text(p, 18, 2, "RATING : [..........]", lit);
    text(p, 20, 2, "COMMENT:", lit);
    for (int row = 23; row <= 47; ++row)
        run(p, row, 0, 79, ' ', shade);
    top_edge(p, 48);
    bottom_edge(p, 49);
    return p;
}

// Ordered by page number minus 1, the index page_picture uses.
constexpr std::array<picture, 3> pages = {info_page(), vote_page(), editorial_page()};

} // namespace

// The page must be 1..3, as nothing checks it here; 0 would wrap to a huge index. The reference
// stays valid for the whole run, because the pictures are static.
const std::array<std::uint8_t, page_bytes>& page_picture(int page)
{
    return pages[static_cast<std::size_t>(page - 1)];
}

// Replaces every cell, so titles, score and comment drawn earlier are gone from the screen and
// have to be drawn again. Text memory must hold at least page_bytes.
void show_screen(platform::machine& pc, int page)
{
    const auto& picture = page_picture(page);
    std::copy(picture.begin(), picture.end(), pc.text_memory().begin());
}

// Column comes before row here, the other way round from put above. Both colours belong in 0..15:
// foreground 15 on background 7 gives 127, the lit attribute, while a larger foreground would
// spill into the background.
void put_text(platform::machine& pc, int column, int row, int foreground, int background, std::string_view text)
{
    pc.put_text(column, row, static_cast<std::uint8_t>(background * 16 + foreground), text);
}

} // namespace ballot
