/*
 * Translates host input for the PC in two separate ways. Keys go by position through one constant
 * table, searched by usage number or by code name, so the layout of the host's keyboard plays no
 * part. Typed text is decoded from UTF-8 one character at a time and turned into code page 437
 * bytes. The functions keep no state between calls.
 */
#include "platform/hosts/input_map.h"

#include "platform/pc/cp437.h"

#include <array>

namespace platform {

namespace {

// The keys of a PC/AT keyboard, by HID usage (the order of the usage table).
constexpr std::array<key_place, 101> places = {{
    {4, "KeyA", 0x1E},
    {5, "KeyB", 0x30},
    {6, "KeyC", 0x2E},
    {7, "KeyD", 0x20},
    {8, "KeyE", 0x12},
    {9, "KeyF", 0x21},
    {10, "KeyG", 0x22},
    {11, "KeyH", 0x23},
    {12, "KeyI", 0x17},
    {13, "KeyJ", 0x24},
    {14, "KeyK", 0x25},
    {15, "KeyL", 0x26},
    {16, "KeyM", 0x32},
    {17, "KeyN", 0x31},
    {18, "KeyO", 0x18},
    {19, "KeyP", 0x19},
    {20, "KeyQ", 0x10},
    {21, "KeyR", 0x13},
    {22, "KeyS", 0x1F},
    {23, "KeyT", 0x14},
    {24, "KeyU", 0x16},
    {25, "KeyV", 0x2F},
    {26, "KeyW", 0x11},
    {27, "KeyX", 0x2D},
    {28, "KeyY", 0x15},
    {29, "KeyZ", 0x2C},
    {30, "Digit1", 0x02},
    {31, "Digit2", 0x03},
    {32, "Digit3", 0x04},
    {33, "Digit4", 0x05},
    {34, "Digit5", 0x06},
    {35, "Digit6", 0x07},
    {36, "Digit7", 0x08},
    {37, "Digit8", 0x09},
    {38, "Digit9", 0x0A},
    {39, "Digit0", 0x0B},
    {40, "Enter", 0x1C},
    {41, "Escape", 0x01},
    {42, "Backspace", 0x0E},
    {43, "Tab", 0x0F},
    {44, "Space", 0x39},
    {45, "Minus", 0x0C},
    {46, "Equal", 0x0D},
    {47, "BracketLeft", 0x1A},
    {48, "BracketRight", 0x1B},
    {49, "Backslash", 0x2B},
    {51, "Semicolon", 0x27},
    {52, "Quote", 0x28},
    {53, "Backquote", 0x29},
    {54, "Comma", 0x33},
    {55, "Period", 0x34},
    {56, "Slash", 0x35},
    {57, "CapsLock", 0x3A},
    {58, "F1", 0x3B},
    {59, "F2", 0x3C},
    {60, "F3", 0x3D},
    {61, "F4", 0x3E},
    {62, "F5", 0x3F},
    {63, "F6", 0x40},
    {64, "F7", 0x41},
    {65, "F8", 0x42},
    {66, "F9", 0x43},
    {67, "F10", 0x44},
    {68, "F11", 0x57},
    {69, "F12", 0x58},
    {73, "Insert", 0x52},
    {74, "Home", 0x47},
    {75, "PageUp", 0x49},
    {76, "Delete", 0x53},
    {77, "End", 0x4F},
    {78, "PageDown", 0x51},
    {79, "ArrowRight", 0x4D},
    {80, "ArrowLeft", 0x4B},
    {81, "ArrowDown", 0x50},
    {82, "ArrowUp", 0x48},
    {84, "NumpadDivide", 0x35},
    {85, "NumpadMultiply", 0x37},
    {86, "NumpadSubtract", 0x4A},
    {87, "NumpadAdd", 0x4E},
    {88, "NumpadEnter", 0x1C},
    {89, "Numpad1", 0x4F},
    {90, "Numpad2", 0x50},
    {91, "Numpad3", 0x51},
    {92, "Numpad4", 0x4B},
    {93, "Numpad5", 0x4C},
    {94, "Numpad6", 0x4D},
    {95, "Numpad7", 0x47},
    {96, "Numpad8", 0x48},
    {97, "Numpad9", 0x49},
    {98, "Numpad0", 0x52},
    {99, "NumpadDecimal", 0x53},
    {100, "IntlBackslash", 0x56},
    {224, "ControlLeft", 0x1D},
    {225, "ShiftLeft", 0x2A},
    {226, "AltLeft", 0x38},
    {228, "ControlRight", 0x1D},
    {229, "ShiftRight", 0x36},
    {230, "AltRight", 0x38},
}};

} // namespace

std::span<const key_place> key_places()
{
    return places;
}

// The search cannot be turned round, because several places share a scan code: Enter (40) and
// NumpadEnter (88) both give 0x1C, and Home (74) and Numpad7 (95) both give 0x47. A usage without
// a row, such as 83, gives 0, which no row uses as a scan code.
std::uint8_t scan_of_usage(std::uint16_t usage)
{
    for (const key_place& p : places)
        if (p.usage == usage)
            return p.scan;
    return 0;
}

// The name has to match in full and in case: "KeyA" gives 0x1E, "keya" gives 0.
std::uint8_t scan_of_code(std::string_view code)
{
    for (const key_place& p : places)
        if (p.code == code)
            return p.scan;
    return 0;
}

std::string typed_cp437(std::string_view utf8)
{
    std::string out;
    // The loop has no step of its own, so each path through the body must move i on. A bad byte is
    // skipped singly, which lets decoding pick up again at the next one: 'a', 0xFF, 'b' types
    // "ab".
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t u = 0;
        const std::size_t length = decode_utf8(utf8, i, u);
        if (length == 0) {
            ++i; // not UTF-8: it types nothing
            continue;
        }
        i += length;
        // Tested against 0 because a negative result means the code page lacks the character. The
        // two bytes of "é" become the single byte 0x82.
        if (const int byte = unicode_to_cp437(u); byte >= 0)
            out += static_cast<char>(byte);
    }
    return out;
}

char32_t single_character(std::string_view utf8)
{
    char32_t u = 0;
    // The first character must use up the whole string: "é" decodes 2 bytes of 2 and is returned,
    // while "Enter" decodes 1 of 5 and gives 0. Malformed text has length 0, which never equals
    // the size of a string that is not empty.
    return !utf8.empty() && decode_utf8(utf8, 0, u) == utf8.size() ? u : 0;
}

} // namespace platform
