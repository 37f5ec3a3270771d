// The voting shell's run: start-up, the entry list, the main loop, the pages,
// the comment editor, the rating panel, running an entry and the ballot file.

#include "ballot/ballot.h"

#include "ballot/hand_in.h"

#include "platform/dos/host_files.h"
#include "platform/dos/text_file.h"

#include <algorithm>
#include <cstdio>

namespace ballot {
namespace {

constexpr std::uint8_t key_backspace = 8;
constexpr std::uint8_t key_tab = 9;
constexpr std::uint8_t key_enter = 13;
constexpr std::uint8_t key_esc = 27;

constexpr std::uint8_t scan_down = 80;
constexpr std::uint8_t scan_up = 72;
constexpr std::uint8_t scan_right = 77;
constexpr std::uint8_t scan_left = 75;
constexpr std::uint8_t scan_del = 83;
constexpr std::uint8_t scan_end = 79;
constexpr std::uint8_t scan_home = 71;
constexpr std::uint8_t scan_pgdn = 81;
constexpr std::uint8_t scan_pgup = 73;
constexpr std::uint8_t scan_alt_r = 19;
constexpr std::uint8_t scan_ctrl_left = 115;
constexpr std::uint8_t scan_ctrl_right = 116;

constexpr int last_column = comment_columns - 1;
constexpr int last_row = comment_rows - 1;
constexpr int hidden_cursor = 80; // row and column off the screen

// NICK.VOT, then NICK_1.VOT to NICK_99.VOT for voters who share a stem.
constexpr int numbered_ballots = 99;
constexpr int stale_temporary_s = 60;

// The pointer covers the whole 80 x 50 grid, 8 driver units a cell.
constexpr int pointer_max_x = 80 * 8 - 1;
constexpr int pointer_max_y = 50 * 8 - 1;

bool is_character(std::uint8_t c)
{
    return c != ' ' && c != 0;
}

std::size_t cell_offset(int column, int row)
{
    return static_cast<std::size_t>((row * 80 + column) * 2);
}

// One past the last character of a comment row as the screen holds it, kept
// on the grid: a full row gives column 79, not 80.
int screen_row_end(platform::machine& pc, int row)
{
    const auto memory = pc.text_memory();
    int n = 0;
    for (int c = last_column; c >= 0; --c)
        if (is_character(memory[cell_offset(c, row + comment_top)])) {
            n = c + 1;
            break;
        }
    return std::min(n, last_column);
}

void apply_pointer_ranges(platform::machine& pc)
{
    pc.mouse_set_range_x(0, pointer_max_x);
    pc.mouse_set_range_y(0, pointer_max_y);
}

} // namespace

std::string make_file_stem(std::string_view nickname)
{
    std::string stem(nickname.substr(0, 8));
    for (char& c : stem) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 32 || u == 127)
            c = '_';
    }
    // A leading dot would hide the ballot (and "." or ".." would name a directory).
    if (!stem.empty() && stem.front() == '.')
        stem.front() = '_';
    return stem;
}

bool read_entry_list(platform::pc_state& pc_state, ballot_state& s, const std::string& path, std::string& error)
{
    entry_list list;
    if (!ballot::read_entry_list(pc_state, path, list, error))
        return false;
    std::copy(list.titles.begin(), list.titles.end(), s.titles.begin());
    std::copy(list.paths.begin(), list.paths.end(), s.paths.begin());
    s.entry_count = static_cast<std::int16_t>(list.titles.size());
    return true;
}

int stored_row_length(const ballot_state& s, int entry, int row)
{
    for (int c = last_column; c >= 0; --c)
        if (is_character(s.comment_store[store_index(row, c, entry)]))
            return c + 1;
    return 0;
}

std::string list_line(int index, std::string_view title)
{
    // Titles are cut to the field so that a long one cannot spill into the rows below.
    const std::string_view shown = title.substr(0, title_field);
    const int number = index + 1;
    std::string line = number < 10 ? " " : "";
    line += std::to_string(number);
    line += " : ";
    line += shown;
    line.append(static_cast<std::size_t>(title_field - static_cast<int>(shown.size()) + 1), ' ');
    return line;
}

void show_screen(platform::machine& pc, int page)
{
    const auto& picture = page_picture(page);
    std::copy(picture.begin(), picture.end(), pc.text_memory().begin());
}

void put_text(platform::machine& pc, int column, int row, int foreground, int background, std::string_view text)
{
    pc.put_text(column, row, static_cast<std::uint8_t>(background * 16 + foreground), text);
}

void enter_vote_screen(platform::machine& pc, ballot_state& s)
{
    show_screen(pc, 2);
    draw_entry_list(pc, s);
    draw_score(pc, s);
    load_comment(pc, s, s.current_entry);
}

void poll_mouse_zones(platform::machine& pc, ballot_state& s)
{
    // Each zone takes the place and the button from one reading: a place
    // read before a move and a button read after it would pair where the
    // pointer was with a press made elsewhere (a tap, a flick and click).
    const auto pressed_in = [&pc](unsigned first, unsigned last) {
        const platform::mouse_status at = pc.mouse_read();
        const unsigned column = static_cast<unsigned>(at.x) / 8;
        const unsigned row = static_cast<unsigned>(at.y) / 8;
        return (at.buttons & 1) != 0 && row == 4 && column >= first && column <= last;
    };

    if (pressed_in(18, 23) && s.mode != 0) {
        pc.mouse_hide();
        if (s.mode == 1)
            save_comment(pc, s, s.current_entry);
        show_screen(pc, 1);
        s.mode = 0;
        pc.mouse_show();
    }
    if (pressed_in(32, 42) && s.mode != 2) {
        pc.mouse_hide();
        if (s.mode == 1)
            save_comment(pc, s, s.current_entry);
        show_screen(pc, 3);
        s.mode = 2;
        pc.mouse_show();
    }
    if (pressed_in(25, 30) && s.mode != 1) {
        pc.mouse_hide();
        enter_vote_screen(pc, s);
        s.mode = 1;
        pc.mouse_show();
    }
    if (pressed_in(44, 49))
        s.quit_requested = true;
    if (pressed_in(51, 59))
        s.abandon_requested = true;
}

void change_page(platform::machine& pc, ballot_state& s)
{
    s.mode = static_cast<std::uint8_t>((s.mode + 1) % 3);
    pc.mouse_hide();
    if (s.mode == 0) {
        show_screen(pc, 1);
    } else if (s.mode == 1) {
        enter_vote_screen(pc, s);
    } else {
        save_comment(pc, s, s.current_entry);
        show_screen(pc, 3);
    }
    pc.mouse_show();
}

void save_comment(platform::machine& pc, ballot_state& s, int entry)
{
    const auto memory = pc.text_memory();
    for (int r = 0; r < comment_rows; ++r)
        for (int c = 0; c < comment_columns; ++c)
            s.comment_store[store_index(r, c, entry)] = memory[cell_offset(c, r + comment_top)];
}

void load_comment(platform::machine& pc, ballot_state& s, int entry)
{
    const auto memory = pc.text_memory();
    for (int r = 0; r < comment_rows; ++r)
        for (int c = 0; c < comment_columns; ++c) {
            const std::size_t at = cell_offset(c, r + comment_top);
            memory[at] = s.comment_store[store_index(r, c, entry)];
            memory[at + 1] = 0x7F;
        }
}

void plain_key(platform::machine& pc, ballot_state& s, std::uint8_t k)
{
    if (s.mode != 1)
        return;
    std::int16_t& col = s.cursor_columns[s.current_entry];
    std::int16_t& row = s.cursor_rows[s.current_entry];
    if (k != key_backspace && k != key_tab && k != key_enter && k != key_esc) {
        pc.mouse_hide();
        const char c = static_cast<char>(k);
        put_text(pc, col, row + comment_top, 15, 7, std::string_view(&c, 1));
        pc.mouse_show();
        if (row < last_row && col == last_column) {
            col = 0;
            ++row;
        } else if (col < last_column) {
            ++col; // the last cell of the grid keeps the cursor on it
        }
    } else if (k == key_backspace) {
        bool blank = true;
        if (col > 0) {
            --col;
        } else if (row > 0) {
            --row;
            col = static_cast<std::int16_t>(screen_row_end(pc, row));
            // Above a full row the cursor stops on its last character, which
            // must survive: the blank belongs one past the grid.
            blank = !is_character(pc.text_memory()[cell_offset(col, row + comment_top)]);
        }
        if (blank) {
            pc.mouse_hide();
            put_text(pc, col, row + comment_top, 15, 7, " ");
            pc.mouse_show();
        }
    } else if (k == key_enter) {
        if (row < last_row) {
            col = 0;
            ++row;
        }
    }
}

void extended_key(platform::machine& pc, ballot_state& s, std::uint8_t x)
{
    if (s.mode != 1)
        return;
    std::int16_t& col = s.cursor_columns[s.current_entry];
    std::int16_t& row = s.cursor_rows[s.current_entry];
    std::int16_t& score = s.scores[s.current_entry];
    switch (x) {
    case scan_down:
        if (row < last_row)
            ++row;
        break;
    case scan_up:
        if (row > 0)
            --row;
        break;
    case scan_right:
        if (col < last_column)
            ++col;
        break;
    case scan_left:
        if (col > 0)
            --col;
        break;
    case scan_del: {
        const auto line = pc.text_memory().subspan(cell_offset(0, row + comment_top), 160);
        std::copy(line.begin() + (col + 1) * 2, line.end(), line.begin() + col * 2);
        line[cell_offset(last_column, 0)] = ' ';
        break;
    }
    case scan_end: col = static_cast<std::int16_t>(screen_row_end(pc, row)); break;
    case scan_home: col = 0; break;
    case scan_pgdn:
        if (s.current_entry < s.entry_count - 1) {
            save_comment(pc, s, s.current_entry);
            ++s.current_entry;
            draw_entry_list(pc, s);
            draw_score(pc, s);
            load_comment(pc, s, s.current_entry);
        }
        break;
    case scan_pgup:
        if (s.current_entry > 0) {
            save_comment(pc, s, s.current_entry);
            --s.current_entry;
            draw_entry_list(pc, s);
            draw_score(pc, s);
            load_comment(pc, s, s.current_entry);
        }
        break;
    case scan_alt_r: run_entry(pc, s); break;
    case scan_ctrl_left:
        if (score >= 0)
            --score;
        draw_score(pc, s);
        break;
    case scan_ctrl_right:
        if (score < 10)
            ++score;
        draw_score(pc, s);
        break;
    default: break;
    }
}

void draw_entry_list(platform::machine& pc, ballot_state& s)
{
    pc.mouse_hide();
    for (int r = 0; r <= 8; ++r) {
        const int i = s.current_entry + r - 4;
        if (i >= 0 && i < s.entry_count)
            put_text(pc, 30, r + 6, 15, r == 4 ? 1 : 7, list_line(i, s.titles[static_cast<std::size_t>(i)]));
        else
            put_text(pc, 30, r + 6, 15, 7, std::string(21, ' '));
    }
    pc.mouse_show();
}

void draw_score(platform::machine& pc, ballot_state& s)
{
    pc.mouse_hide();
    const int score = s.scores[s.current_entry];
    if (score >= 0 && score <= 9) {
        put_text(pc, 12, 18, 15, 7, std::string(10, '\xFE'));
        put_text(pc, 12 + score, 18, 15, 7, "\xDB");
        put_text(pc, 24, 18, 15, 7, "(" + std::to_string(score) + ")");
    } else {
        put_text(pc, 12, 18, 15, 7, "not voted!");
        put_text(pc, 24, 18, 15, 7, "(-)");
    }
    pc.mouse_show();
}

void run_entry(platform::machine& pc, ballot_state& s)
{
    save_comment(pc, s, s.current_entry);
    pc.set_video_mode(platform::mode_text);
    const std::string& path = s.paths[s.current_entry];
    const int error = pc.run_program(std::string_view(path).substr(0, 79), " ");
    if (error == 2)
        pc.write_line("!File not found! ");
    else if (error == 3)
        pc.write_line("!Path not found! ");
    else if (error == 8)
        pc.write_line("!Not enough mem! ");
    pc.write_line();
    pc.write_line("press sum key to get back to the NX voting thingie");
    pc.set_cursor(hidden_cursor, hidden_cursor);
    // A closed window answers every read with Esc; then one read is enough.
    while (pc.key_pressed() && !pc.state().window_closed)
        pc.read_key();
    if (pc.read_key() == 0)
        pc.read_key(); // both codes of an extended key
    pc.set_video_mode(platform::mode_text_8x8);
    enter_vote_screen(pc, s);
    // The entry had the machine to itself: make sure the pointer is ours again.
    apply_pointer_ranges(pc);
    pc.mouse_show();
}

std::string ballot_bytes(const ballot_state& s)
{
    ballot_contents ballot{s.nickname, {}};
    for (int e = 0; e < s.entry_count; ++e) {
        ballot_block& block = ballot.blocks.emplace_back();
        const int score = s.scores[static_cast<std::size_t>(e)];
        block.rating = static_cast<std::int8_t>(score >= 0 && score <= 9 ? score : -1);
        for (int r = 0; r < comment_rows; ++r) {
            const int n = stored_row_length(s, e, r);
            if (n == 0)
                continue;
            std::string& row = block.rows.emplace_back();
            for (int c = 0; c < n; ++c)
                row += static_cast<char>(s.comment_store[store_index(r, c, e)]);
        }
    }
    return format_ballot(ballot);
}

void keep_progress(platform::machine& pc, ballot_state& s)
{
    if (!pc.wants_progress())
        return;
    if (s.mode == 1)
        save_comment(pc, s, s.current_entry); // the store lags the screen until then
    pc.keep_progress(s.file_stem + ".VOT", ballot_bytes(s));
}

std::string write_ballot_file(platform::machine& pc, ballot_state& s)
{
    const std::string bytes = ballot_bytes(s);
    std::vector<std::string> names{s.file_stem + ".VOT"};
    for (int n = 1; n <= numbered_ballots; ++n)
        names.push_back(s.file_stem + "_" + std::to_string(n) + ".VOT");
    // A voter who changes their mind replaces their own ballot; one of
    // another handle whose nickname shares the stem stays.
    const std::string voter = handle_key(s.nickname);
    const auto own = [&voter](std::string_view head) {
        std::string handle;
        return handle_of(head, handle) && handle_key(handle) == voter;
    };
    std::string error;
    const std::string name = platform::place_file(names, bytes, own, error);
    if (name.empty()) {
        pc.write_line("the ballot could not be written: " + error);
        return name;
    }
    if (name != names.front())
        pc.write_line("ballot written to " + name + " instead");
    pc.keep_file(name);
    return name;
}

namespace {

// The shell's own arguments: --resume BALLOT, --box URL, --key-file FILE.
struct shell_arguments {
    std::string resume;
    box_setup box;
};

bool read_arguments(std::span<const std::string> args, shell_arguments& out, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* value = a == "--resume"     ? &out.resume
                             : a == "--box"      ? &out.box.box
                             : a == "--key-file" ? &out.box.key_file
                                                 : nullptr;
        if (!value)
            continue; // as the shell always has, it passes over what it does not know
        if (i + 1 >= args.size()) {
            error = "ballot: " + a + " needs a value";
            return false;
        }
        *value = args[++i];
    }
    if (!out.box.box.empty() && out.box.key_file.empty()) {
        error = "ballot: --box needs --key-file FILE, the file holding your vote key";
        return false;
    }
    return true;
}

// A ballot to go on with (--resume FILE): its bytes, and its handle as the
// nickname; nothing when there is none to be had.
bool resumed_ballot(const std::string& path, std::string& bytes, std::string& nickname)
{
    if (path.empty())
        return false;
    platform::host_file file;
    if (!platform::read_host_file(path, max_ballot_bytes, file).empty() || !handle_of(file.bytes, nickname) ||
        nickname.empty())
        return false;
    bytes = std::move(file.bytes);
    return true;
}

// The ratings and comment rows of a ballot put back in the shell's state;
// the rows that held no character left no trace, so the rest close up.
void restore_ballot(ballot_state& s, const ballot_contents& ballot)
{
    for (int e = 0; e < s.entry_count; ++e) {
        const ballot_block& block = ballot.blocks[static_cast<std::size_t>(e)];
        s.scores[static_cast<std::size_t>(e)] = block.rating;
        for (std::size_t r = 0; r < block.rows.size(); ++r)
            for (std::size_t c = 0; c < block.rows[r].size(); ++c)
                s.comment_store[store_index(static_cast<int>(r), static_cast<int>(c), e)] =
                    static_cast<std::uint8_t>(block.rows[r][c]);
    }
}

} // namespace

int shell_main(platform::machine& pc, std::span<const std::string> args, platform::box_client* box)
{
    ballot_state s;
    // What a shell killed while writing its ballot left behind.
    platform::remove_stale_temporaries(".", ".VOT", stale_temporary_s);
    remove_stale_receipt_temporaries(".");
    // A voter who left mid-vote (a closed browser tab) goes on under the
    // nickname of the ballot kept then.
    shell_arguments arguments;
    std::string argument_error;
    if (!read_arguments(args, arguments, argument_error) ||
        (!arguments.box.box.empty() &&
         !(argument_error = read_vote_key(arguments.box.key_file, arguments.box.key)).empty())) {
        pc.write_line(argument_error);
        return 1;
    }
    if (!arguments.box.box.empty() && !box) {
        pc.write_line("ballot: this host hands in no ballots; leave out --box");
        return 1;
    }
    std::string kept;
    if (resumed_ballot(arguments.resume, kept, s.nickname)) {
        pc.write_line("what's yer nick buddy? ");
        pc.write_line(s.nickname);
    }
    // An empty nickname would name no file: ask again.
    while (s.nickname.empty()) {
        pc.write_line("what's yer nick buddy? ");
        s.nickname = pc.read_line();
        if (s.nickname.empty() && pc.state().window_closed) {
            pc.write_line("Thanx for voting!");
            return 0; // closed before a name was given: nothing to write
        }
    }
    s.file_stem = make_file_stem(s.nickname);

    std::string error;
    if (!read_entry_list(pc.state(), s, "nxv.dat", error)) {
        pc.write_line(error);
        return 1;
    }
    pc.keep_file("nxv.dat");
    s.comment_store = pc.allocate<std::uint8_t>(store_bytes);
    for (int e = 0; e < s.entry_count; ++e)
        for (int r = 0; r < comment_rows; ++r)
            for (int c = 0; c < comment_columns; ++c)
                s.comment_store[store_index(r, c, e)] = 0;
    apply_pointer_ranges(pc);
    pc.set_video_mode(platform::mode_text_8x8);
    pc.mouse_hide();
    pc.mouse_set_position(320, 200);
    s.mode = 0;
    for (int e = 0; e < s.entry_count; ++e)
        s.scores[static_cast<std::size_t>(e)] = -1;
    if (!kept.empty()) {
        ballot_contents ballot;
        if (const std::string reason = parse_ballot(kept, s.entry_count, ballot); reason.empty())
            restore_ballot(s, ballot);
        else
            pc.write_error("ballot: the kept ballot does not fit the entry list (" + reason + "); starting afresh\n");
    }
    show_screen(pc, 1);
    pc.mouse_show();
    pc.mouse_show();

    std::string written;
    for (;;) {
        while (!s.quit_requested && !s.abandon_requested) {
            const std::uint8_t mode_before = s.mode;
            bool changed = false;
            poll_mouse_zones(pc, s);
            if (pc.key_pressed()) {
                changed = true;
                const std::uint8_t k = pc.read_key();
                if (k == key_tab)
                    change_page(pc, s);
                if (k != 0)
                    plain_key(pc, s, k);
                else
                    extended_key(pc, s, pc.read_key());
                if (k == key_esc)
                    s.quit_requested = true;
            }
            if (s.mode == 1)
                pc.set_cursor(s.cursor_rows[s.current_entry] + comment_top, s.cursor_columns[s.current_entry]);
            else
                pc.set_cursor(hidden_cursor, hidden_cursor);
            if ((changed || s.mode != mode_before) && !s.abandon_requested)
                keep_progress(pc, s);
        }

        if (s.mode == 1)
            save_comment(pc, s, s.current_entry);
        pc.set_video_mode(platform::mode_text);
        if (!s.quit_requested || !(written = write_ballot_file(pc, s)).empty())
            break;
        // Not written: a voter who can still answer goes back to the shell
        // to free some space and try again, or to leave with ABANDON.
        if (!pc.state().window_closed) {
            pc.write_line("press a key to go back: free some space and press Esc again, or leave with ABANDON");
            if (pc.read_key() == 0)
                pc.read_key();
        }
        if (pc.state().window_closed) {
            // No one left to ask: the bytes go where a person may still find them.
            pc.write_error("ballot: the ballot was not written; its bytes follow\n" + ballot_bytes(s));
            return 1;
        }
        s.quit_requested = false;
        pc.set_video_mode(platform::mode_text_8x8);
        if (s.mode == 1)
            enter_vote_screen(pc, s);
        else
            show_screen(pc, s.mode + 1);
        apply_pointer_ranges(pc);
        pc.mouse_show();
    }
    // The bytes just written, before the store they come from is freed.
    const std::string handed = !written.empty() && !arguments.box.box.empty() ? ballot_bytes(s) : std::string();
    s.comment_store.clear();
    s.comment_store.shrink_to_fit();
    pc.free_memory(store_bytes);
    if (!handed.empty())
        hand_in_on_screen(pc, *box, arguments.box, handed, written);
    pc.write_line("Thanx for voting!");
    return 0;
}

} // namespace ballot
