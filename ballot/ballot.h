#pragma once
// The voting shell: a voter types a nickname, pages through the entries of
// nxv.dat, runs them, rates and comments each, and leaves a ballot file.

#include "ballot/ballot_file.h"
#include "ballot/entry_list.h"
#include "platform/pc/machine.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class box_client;
}

namespace ballot {

inline constexpr int store_entries = 30; // the comment store interleaves 30
inline constexpr int comment_rows = 25;
inline constexpr int comment_columns = 80;
inline constexpr int comment_top = 23; // text row of comment row 0
inline constexpr std::size_t store_bytes = 60000;
inline constexpr int page_bytes = 8000;
inline constexpr int title_field = 20;

struct ballot_state {
    std::string nickname;
    std::string file_stem;
    std::array<std::string, 100> titles;
    std::array<std::string, 100> paths;
    std::int16_t entry_count = 0;
    std::array<std::int16_t, max_entries> scores{};
    std::array<std::int16_t, max_entries> cursor_columns{};
    std::array<std::int16_t, max_entries> cursor_rows{};
    std::uint8_t current_entry = 0;
    std::uint8_t mode = 0;
    bool quit_requested = false;
    bool abandon_requested = false;
    std::vector<std::uint8_t> comment_store;
};

// The three page pictures, 8000 bytes each, in text-memory layout.
const std::array<std::uint8_t, page_bytes>& page_picture(int page); // 1..3

// The ballot file's stem: the first 8 characters, made safe as a file name.
std::string make_file_stem(std::string_view nickname);

// Reads the entry list; false with a one-line reason when it cannot be used.
bool read_entry_list(platform::pc_state& pc_state, ballot_state& s, const std::string& path, std::string& error);

// Index of comment cell (row, column) of an entry in the store.
constexpr std::size_t store_index(int row, int column, int entry)
{
    return static_cast<std::size_t>((row * comment_columns + column) * store_entries + entry);
}

// One past the last character of a stored row that is neither blank nor NUL.
int stored_row_length(const ballot_state& s, int entry, int row);

std::string list_line(int index, std::string_view title);

void show_screen(platform::machine& pc, int page);
void put_text(platform::machine& pc, int column, int row, int foreground, int background, std::string_view text);
void enter_vote_screen(platform::machine& pc, ballot_state& s);
void poll_mouse_zones(platform::machine& pc, ballot_state& s);
void change_page(platform::machine& pc, ballot_state& s);

void save_comment(platform::machine& pc, ballot_state& s, int entry);
void load_comment(platform::machine& pc, ballot_state& s, int entry);
void plain_key(platform::machine& pc, ballot_state& s, std::uint8_t k);
void extended_key(platform::machine& pc, ballot_state& s, std::uint8_t x);

void draw_entry_list(platform::machine& pc, ballot_state& s);
void draw_score(platform::machine& pc, ballot_state& s);

void run_entry(platform::machine& pc, ballot_state& s);

// The ballot's bytes, and writing them safely; gives the name written or "".
std::string ballot_bytes(const ballot_state& s);
std::string write_ballot_file(platform::machine& pc, ballot_state& s);
// Hands the host the ballot as it would be written now, where the host may
// be closed without an ending (a browser tab).
void keep_progress(platform::machine& pc, ballot_state& s);

// The shell; box is where a finished ballot is handed in (none: nowhere).
int shell_main(platform::machine& pc, std::span<const std::string> args, platform::box_client* box);
// The shell on a host without a ballot box: the registry's entry.
inline int ballot_main(platform::machine& pc, std::span<const std::string> args)
{
    return shell_main(pc, args, nullptr);
}

} // namespace ballot
