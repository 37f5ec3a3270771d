#pragma once
// The PC's character set, code page 437, and its way to and from Unicode.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

extern const std::array<char32_t, 256> cp437_to_unicode;

// Console text leaves the virtual PC in UTF-8 so a host terminal shows it.
std::string cp437_to_utf8(std::string_view text);

// Text as the screen shows it: every byte its picture, control codes too
// (a typed 0x0A is a glyph, not a line break), NUL a blank.
std::string cp437_pictures_to_utf8(std::string_view text);

// A code point's UTF-8 sequence, added to out.
void append_utf8(std::string& out, char32_t u);

// The UTF-8 sequence at `at`: its length, with its code point in `code`;
// 0 when the bytes there are none (cut short, overlong, a surrogate, past
// U+10FFFF).
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code);

// Text as a JSON string, quotes and all: bytes that are not UTF-8 become
// U+FFFD (JSON must be UTF-8; host file names need not be), and quotes,
// backslashes and control characters are escaped.
std::string json_quoted(std::string_view text);

// The code page 437 byte for a Unicode character, or -1 when it has none.
int unicode_to_cp437(char32_t u);

} // namespace platform
