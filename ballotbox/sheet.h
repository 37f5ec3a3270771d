#pragma once
// The printable sheet of new vote keys: four to a row, each with the QR
// code of the voting link that carries it.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace ballotbox {

// The link for one key: base with #key=ABCD-EFGH (in place of any fragment it had).
std::string voting_link(const std::string& base, const std::string& key);

// A whole HTML page for printing.
std::string key_sheet(std::span<const std::string> keys, const std::string& base, bool remote);

// A sheet holds at most this many keys: more go into several files.
inline constexpr std::size_t keys_per_sheet = 1000;

// The files of a sheet of `keys` keys: the name itself up to keys_per_sheet,
// else NAME-001.html, NAME-002.html and on (the name's extension kept).
std::vector<std::string> sheet_files(const std::string& sheet, std::size_t keys);

// One QR code as an SVG element; "" when the text does not fit one.
std::string qr_svg(const std::string& text);

} // namespace ballotbox
