#pragma once
// What every host's input turns into on the PC: a key by its place on the
// keyboard (a USB HID usage, which SDL's scancodes are, and the browser's
// KeyboardEvent.code names) to the PC's scan code, and typed text to code
// page 437. A new host maps its own events to these and no further.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct key_place {
    std::uint16_t usage;   // USB HID keyboard usage (page 7)
    std::string_view code; // KeyboardEvent.code
    std::uint8_t scan;     // PC set 1 make code
};

// Every key the PC keyboard has, by place.
std::span<const key_place> key_places();

// The PC scan code of a key by its HID usage, or by its KeyboardEvent.code; 0 for none.
std::uint8_t scan_of_usage(std::uint16_t usage);
std::uint8_t scan_of_code(std::string_view code);

// Typed text (UTF-8) as the code page 437 bytes it types; characters that
// code page 437 has not got, and bytes that are not UTF-8, type nothing.
std::string typed_cp437(std::string_view utf8);

// The single character a key event names ("a", "é"), or 0 when it names
// none ("Enter", "Shift") or more than one.
char32_t single_character(std::string_view utf8);

} // namespace platform
