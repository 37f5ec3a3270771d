#pragma once
// The PC keyboard as the BIOS sees it: scan codes (set 1) and the 16-bit
// words (scan << 8 | character) each key puts into the keyboard buffer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

enum key_modifier : unsigned { mod_none = 0, mod_shift = 1, mod_ctrl = 2, mod_alt = 4 };

struct key_stroke {
    std::uint8_t scan = 0;       // make code; the break code is scan | 0x80
    std::uint16_t bios_word = 0; // what lands in the keyboard buffer, 0 for none
};

// A key by its script name ("a", "esc", "f1", "pgdn", "!", ...) with modifiers.
std::optional<key_stroke> key_by_name(std::string_view name, unsigned modifiers);

// The key that types a printable ASCII character on a US keyboard.
std::optional<key_stroke> key_for_character(char c);

// A key by its scan code with modifiers; used by the window backend.
std::optional<key_stroke> key_by_scan(std::uint8_t scan, unsigned modifiers);

// Parses "ctrl+alt+x" style names.
std::optional<key_stroke> parse_key(std::string_view text);

} // namespace platform
