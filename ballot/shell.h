#pragma once
// The shell's parts, for the files of ballot/ alone: each file does one job
// on the one ballot_state, and these are the calls between them.

#include "ballot/ballot.h"
#include "ballot/hand_in.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ballot {

inline constexpr int store_entries = 30; // the comment store interleaves 30
inline constexpr int comment_top = 23;   // text row of comment row 0
inline constexpr std::size_t store_bytes = 60000;
inline constexpr int page_bytes = 8000;
inline constexpr int title_field = 20;

inline constexpr int last_column = comment_columns - 1;
inline constexpr int last_row = comment_rows - 1;
inline constexpr int hidden_cursor = 80; // row and column off the screen

// The plain keys the main loop and the editor tell apart.
inline constexpr std::uint8_t key_backspace = 8;
inline constexpr std::uint8_t key_tab = 9;
inline constexpr std::uint8_t key_enter = 13;
inline constexpr std::uint8_t key_esc = 27;

// Index of comment cell (row, column) of an entry in the store.
constexpr std::size_t store_index(int row, int column, int entry)
{
    return static_cast<std::size_t>((row * comment_columns + column) * store_entries + entry);
}

// A cell holds a character unless it is blank or never written.
constexpr bool is_character(std::uint8_t c)
{
    return c != ' ' && c != 0;
}

// pages.cpp: the three page pictures, 8000 bytes each in text-memory
// layout, and the two ways of drawing on the screen.
const std::array<std::uint8_t, page_bytes>& page_picture(int page); // 1..3
void show_screen(platform::machine& pc, int page);
void put_text(platform::machine& pc, int column, int row, int foreground, int background, std::string_view text);

// menu.cpp: the menu bar's zones, Tab, and the VOTE page set up.
void enter_vote_screen(platform::machine& pc, ballot_state& s);
void poll_mouse_zones(platform::machine& pc, ballot_state& s);
void change_page(platform::machine& pc, ballot_state& s);
void apply_pointer_ranges(platform::machine& pc);

// comment_editor.cpp: the comment area and the editing keys.
void save_comment(platform::machine& pc, ballot_state& s, int entry);
void load_comment(platform::machine& pc, ballot_state& s, int entry);
void plain_key(platform::machine& pc, ballot_state& s, std::uint8_t k);
void extended_key(platform::machine& pc, ballot_state& s, std::uint8_t x);

// rating_panel.cpp: the entry list, the rating panel and the rating keys.
void draw_entry_list(platform::machine& pc, ballot_state& s);
void draw_score(platform::machine& pc, ballot_state& s);
void lower_score(platform::machine& pc, ballot_state& s);
void raise_score(platform::machine& pc, ballot_state& s);

// run_entry.cpp: Alt+R.
void run_entry(platform::machine& pc, ballot_state& s);

// write_ballot.cpp: the ballot's bytes, and writing them safely; gives the
// name written or "".
std::string ballot_bytes(const ballot_state& s);
std::string write_ballot_file(platform::machine& pc, ballot_state& s);
// Hands the host the ballot as it would be written now, where the host may
// be closed without an ending (a browser tab).
void keep_progress(platform::machine& pc, ballot_state& s);

// start_up.cpp: the shell's own arguments (--resume BALLOT, --box URL,
// --key-file FILE), the nickname, and a kept ballot to go on with.
struct shell_arguments {
    std::string resume;
    box_setup box;
};
bool read_arguments(std::span<const std::string> args, shell_arguments& out, std::string& error);
// A ballot to go on with (--resume FILE): its bytes, and its handle as the
// nickname; nothing when there is none to be had.
bool resumed_ballot(const std::string& path, std::string& bytes, std::string& nickname);
// Asks until a nickname is given (an empty one would name no file); false
// when the window closed first.
bool ask_nickname(platform::machine& pc, ballot_state& s);
// The ratings and comment rows of a ballot put back in the shell's state.
void restore_ballot(ballot_state& s, const ballot_contents& ballot);

} // namespace ballot
