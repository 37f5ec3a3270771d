/*
 * Turns a key's name, its scan code or a typed character into the scan code and BIOS word that
 * machine::key_event takes. The lookups walk one constant table from the top, and the first
 * matching row goes to stroke_of, which picks the value for the held modifiers. parse_key strips
 * modifier prefixes, tries the rest as a key name and then as a character. An empty result means
 * no such key, while a stroke with bios_word 0 is a real key that leaves the keyboard buffer
 * alone. Nothing here changes between calls, so they can come in any order.
 */
#include "platform/pc/keys.h"

#include <array>
#include <cctype>
#include <string>

namespace platform {
namespace {

// One row per physical key: its names, scan code and the character or BIOS
// word it gives plain, with Shift, with Ctrl and with Alt. A value below
// 0x100 is a character (the word is scan << 8 | character); 0 means the
// combination gives nothing; larger values are whole BIOS words.
struct key_row {
    std::string_view name;
    std::uint8_t scan;
    std::uint16_t plain, shift, ctrl, alt;
};

// An extended key's word: the code in the high byte and 0 in the low one. That zero is what makes
// machine::read_key return 0 first and the code on the next call, so F1 is 0x3B00.
constexpr std::uint16_t ext(std::uint8_t code)
{
    return static_cast<std::uint16_t>(code << 8);
}

// Order matters where two rows type the same character: the keypad rows stand last so that '*' is
// found as Shift+8, not as "kp*". The size must match the rows: too small does not compile, and
// too large adds blank rows that an empty name or scan code 0 would match.
constexpr std::array<key_row, 86> keys = {{
    {"esc", 0x01, 27, 27, 27, 0},
    {"1", 0x02, '1', '!', 0, ext(0x78)},
    {"2", 0x03, '2', '@', ext(0x03), ext(0x79)},
    {"3", 0x04, '3', '#', 0, ext(0x7A)},
    {"4", 0x05, '4', '$', 0, ext(0x7B)},
    {"5", 0x06, '5', '%', 0, ext(0x7C)},
    {"6", 0x07, '6', '^', 30, ext(0x7D)},
    {"7", 0x08, '7', '&', 0, ext(0x7E)},
    {"8", 0x09, '8', '*', 0, ext(0x7F)},
    {"9", 0x0A, '9', '(', 0, ext(0x80)},
    {"0", 0x0B, '0', ')', 0, ext(0x81)},
    {"-", 0x0C, '-', '_', 31, ext(0x82)},
    {"=", 0x0D, '=', '+', 0, ext(0x83)},
    {"backspace", 0x0E, 8, 8, 127, 0},
    {"tab", 0x0F, 9, ext(0x0F), 0, 0},
    {"q", 0x10, 'q', 'Q', 17, ext(0x10)},
    {"w", 0x11, 'w', 'W', 23, ext(0x11)},
    {"e", 0x12, 'e', 'E', 5, ext(0x12)},
    {"r", 0x13, 'r', 'R', 18, ext(0x13)},
    {"t", 0x14, 't', 'T', 20, ext(0x14)},
    {"y", 0x15, 'y', 'Y', 25, ext(0x15)},
    {"u", 0x16, 'u', 'U', 21, ext(0x16)},
    {"i", 0x17, 'i', 'I', 9, ext(0x17)},
    {"o", 0x18, 'o', 'O', 15, ext(0x18)},
    {"p", 0x19, 'p', 'P', 16, ext(0x19)},
    {"[", 0x1A, '[', '{', 27, 0},
    {"]", 0x1B, ']', '}', 29, 0},
    {"enter", 0x1C, 13, 13, 10, 0},
    {"a", 0x1E, 'a', 'A', 1, ext(0x1E)},
    {"s", 0x1F, 's', 'S', 19, ext(0x1F)},
    {"d", 0x20, 'd', 'D', 4, ext(0x20)},
    {"f", 0x21, 'f', 'F', 6, ext(0x21)},
    {"g", 0x22, 'g', 'G', 7, ext(0x22)},
    {"h", 0x23, 'h', 'H', 8, ext(0x23)},
    {"j", 0x24, 'j', 'J', 10, ext(0x24)},
    {"k", 0x25, 'k', 'K', 11, ext(0x25)},
    {"l", 0x26, 'l', 'L', 12, ext(0x26)},
    {";", 0x27, ';', ':', 0, 0},
    {"'", 0x28, '\'', '"', 0, 0},
    {"`", 0x29, '`', '~', 0, 0},
    {"\\", 0x2B, '\\', '|', 28, 0},
    {"z", 0x2C, 'z', 'Z', 26, ext(0x2C)},
    {"x", 0x2D, 'x', 'X', 24, ext(0x2D)},
    {"c", 0x2E, 'c', 'C', 3, ext(0x2E)},
    {"v", 0x2F, 'v', 'V', 22, ext(0x2F)},
    {"b", 0x30, 'b', 'B', 2, ext(0x30)},
    {"n", 0x31, 'n', 'N', 14, ext(0x31)},
    {"m", 0x32, 'm', 'M', 13, ext(0x32)},
    {",", 0x33, ',', '<', 0, 0},
    {".", 0x34, '.', '>', 0, 0},
    {"/", 0x35, '/', '?', 0, 0},
    {"space", 0x39, ' ', ' ', ' ', ' '},
    {"f1", 0x3B, ext(0x3B), ext(0x54), ext(0x5E), ext(0x68)},
    {"f2", 0x3C, ext(0x3C), ext(0x55), ext(0x5F), ext(0x69)},
    {"f3", 0x3D, ext(0x3D), ext(0x56), ext(0x60), ext(0x6A)},
    {"f4", 0x3E, ext(0x3E), ext(0x57), ext(0x61), ext(0x6B)},
    {"f5", 0x3F, ext(0x3F), ext(0x58), ext(0x62), ext(0x6C)},
    {"f6", 0x40, ext(0x40), ext(0x59), ext(0x63), ext(0x6D)},
    {"f7", 0x41, ext(0x41), ext(0x5A), ext(0x64), ext(0x6E)},
    {"f8", 0x42, ext(0x42), ext(0x5B), ext(0x65), ext(0x6F)},
    {"f9", 0x43, ext(0x43), ext(0x5C), ext(0x66), ext(0x70)},
    {"f10", 0x44, ext(0x44), ext(0x5D), ext(0x67), ext(0x71)},
    {"home", 0x47, ext(0x47), ext(0x47), ext(0x77), ext(0x97)},
    {"up", 0x48, ext(0x48), ext(0x48), ext(0x8D), ext(0x98)},
    {"pgup", 0x49, ext(0x49), ext(0x49), ext(0x84), ext(0x99)},
    {"left", 0x4B, ext(0x4B), ext(0x4B), ext(0x73), ext(0x9B)},
    {"right", 0x4D, ext(0x4D), ext(0x4D), ext(0x74), ext(0x9D)},
    {"end", 0x4F, ext(0x4F), ext(0x4F), ext(0x75), ext(0x9F)},
    {"down", 0x50, ext(0x50), ext(0x50), ext(0x91), ext(0xA0)},
    {"pgdn", 0x51, ext(0x51), ext(0x51), ext(0x76), ext(0xA1)},
    {"ins", 0x52, ext(0x52), ext(0x52), ext(0x92), ext(0xA2)},
    {"del", 0x53, ext(0x53), ext(0x53), ext(0x93), ext(0xA3)},
    {"f11", 0x57, ext(0x85), ext(0x87), ext(0x89), ext(0x8B)},
    {"f12", 0x58, ext(0x86), ext(0x88), ext(0x8A), ext(0x8C)},
    // Keys that put nothing into the buffer but still reach port 0x60.
    {"lctrl", 0x1D, 0, 0, 0, 0},
    {"lshift", 0x2A, 0, 0, 0, 0},
    {"rshift", 0x36, 0, 0, 0, 0},
    {"lalt", 0x38, 0, 0, 0, 0},
    {"capslock", 0x3A, 0, 0, 0, 0},
    {"numlock", 0x45, 0, 0, 0, 0},
    {"scrolllock", 0x46, 0, 0, 0, 0},
    {"kp*", 0x37, '*', '*', 0, 0},
    {"kp-", 0x4A, '-', '-', 0, 0},
    {"kp+", 0x4E, '+', '+', 0, 0},
    {"kp5", 0x4C, '5', '5', 0, 0},
    {"iso\\", 0x56, '\\', '|', 0, 0},
}};

key_stroke stroke_of(const key_row& row, unsigned modifiers)
{
    std::uint16_t value = row.plain;
    // Modifiers do not combine: Alt wins over Ctrl and Ctrl over Shift, even where the winner
    // gives 0. Ctrl+Alt+X is therefore Alt+X, 0x2D00.
    if (modifiers & mod_alt)
        value = row.alt;
    else if (modifiers & mod_ctrl)
        value = row.ctrl;
    else if (modifiers & mod_shift)
        value = row.shift;
    key_stroke stroke;
    stroke.scan = row.scan;
    // A whole word may carry a high byte other than the key's scan code: Shift+F1 has scan 0x3B
    // but word 0x5400. A plain "a" is built here as 0x1E << 8 | 0x61, or 0x1E61. A value of 0
    // leaves bios_word at its default 0.
    if (value >= 0x100)
        stroke.bios_word = value;
    else if (value != 0)
        stroke.bios_word = static_cast<std::uint16_t>(row.scan << 8 | value);
    return stroke;
}

} // namespace

// The match is exact and lower case: "A" is no name here, and parse_key finds it as a character
// instead.
std::optional<key_stroke> key_by_name(std::string_view name, unsigned modifiers)
{
    for (const key_row& row : keys)
        if (row.name == name)
            return stroke_of(row, modifiers);
    return std::nullopt;
}

// Takes make codes only: every row's code is below 0x80, so a break code with bit 7 set finds
// nothing.
std::optional<key_stroke> key_by_scan(std::uint8_t scan, unsigned modifiers)
{
    for (const key_row& row : keys)
        if (row.scan == scan)
            return stroke_of(row, modifiers);
    return std::nullopt;
}

std::optional<key_stroke> key_for_character(char c)
{
    for (const key_row& row : keys) {
        // The lower bound keeps control codes out; without it NUL would match the 0 of "lctrl".
        // Words from ext are above any byte and never match.
        if (row.plain == static_cast<unsigned char>(c) && row.plain >= ' ')
            return stroke_of(row, mod_none);
        if (row.shift == static_cast<unsigned char>(c) && row.shift >= ' ')
            return stroke_of(row, mod_shift);
    }
    return std::nullopt;
}

std::optional<key_stroke> parse_key(std::string_view text)
{
    unsigned modifiers = mod_none;
    for (;;) {
        // Prefixes may come in any order or repeat. Something must follow the plus sign, so a bare
        // "ctrl+" stays whole and then matches no key.
        if (text.size() > 5 && text.substr(0, 5) == "ctrl+") {
            modifiers |= mod_ctrl;
            text.remove_prefix(5);
        } else if (text.size() > 4 && text.substr(0, 4) == "alt+") {
            modifiers |= mod_alt;
            text.remove_prefix(4);
        } else if (text.size() > 6 && text.substr(0, 6) == "shift+") {
            modifiers |= mod_shift;
            text.remove_prefix(6);
        } else {
            break;
        }
    }
    if (auto stroke = key_by_name(text, modifiers))
        return stroke;
    // A punctuation character names the key that types it ("!" is Shift+1).
    if (text.size() == 1 && modifiers == mod_none)
        return key_for_character(text[0]);
    return std::nullopt;
}

} // namespace platform
