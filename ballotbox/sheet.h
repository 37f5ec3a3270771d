#pragma once
// The printable sheet of new vote keys: four to a row, each with the QR
// code of the voting link that carries it.

#include <span>
#include <string>

namespace ballotbox {

// The link for one key: base with #key=ABCD-EFGH (in place of any fragment it had).
std::string voting_link(const std::string& base, const std::string& key);

// A whole HTML page for printing.
std::string key_sheet(std::span<const std::string> keys, const std::string& base, bool remote);

// One QR code as an SVG element; "" when the text does not fit one.
std::string qr_svg(const std::string& text);

} // namespace ballotbox
