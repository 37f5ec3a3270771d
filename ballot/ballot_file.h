#pragma once
// The ballot file's layout, in one place for the shell that writes it and
// the tally that reads it. Every line ends with CR LF:
//
//   "Handle: " nickname
//   then one block per entry of the list, in list order:
//     the rating: one digit 0..9, or "-" when not voted
//     the comment rows that hold a character, 1 to 80 bytes each, at most 25
//     the byte 0x1B alone
//
// and nothing after the last block. Comment bytes are code page 437 as
// typed; only CR LF ends a line, so a lone LF (Ctrl+Enter types 0x0A)
// belongs to its comment row.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ballot {

inline constexpr int ballot_comment_rows = 25;
// A ballot is a few kilobytes; anything far bigger is not one.
inline constexpr std::size_t max_ballot_bytes = std::size_t{1} << 20;
inline constexpr std::size_t ballot_row_bytes = 80;

struct ballot_block {
    std::int8_t rating = -1;       // 0..9, or -1 for "not voted"
    std::vector<std::string> rows; // the comment rows that hold a character
};

struct ballot_contents {
    std::string handle;
    std::vector<ballot_block> blocks;
};

std::string format_ballot(const ballot_contents& ballot);

// Who a handle names: one voter whatever the case (code page 437 letters
// as the screen shows them, A/a and \x8E/\x84 alike) and the blanks around it.
std::string handle_key(std::string_view handle);

// The handle of a ballot's first line ("Handle: " up to CR LF), if the
// bytes begin with one.
bool handle_of(std::string_view bytes, std::string& handle);

// Reads a ballot written for a list of entry_count entries: "" when the
// bytes are one, else the reason they are not (a few words, no file name).
std::string parse_ballot(std::string_view bytes, int entry_count, ballot_contents& ballot);

} // namespace ballot
