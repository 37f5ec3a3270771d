#pragma once
// The keys a host keeps for itself (full screen, screenshot, recording),
// in one table that the window, the page and --help all read, and the
// screenshot those keys write: the picture at 1280 x 960 (4:3, whole
// factors for both 320 x 200 and 640 x 400) and as the PC made it.

#include "platform/pc/pc_state.h"
#include "platform/writers/output_file.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class host_action { none, full_screen, screenshot, recording };

struct hotkey {
    std::uint8_t scan;  // the key, by PC scan code
    unsigned modifiers; // exactly these of Ctrl and Alt (Shift is not looked at)
    host_action action;
    bool in_page; // the page offers it too
    std::string_view chord;
    std::string_view what;
};

std::span<const hotkey> hotkeys();

// What a key going down does on the host; none: it is the program's.
host_action hotkey_action(std::uint8_t scan, unsigned modifiers, bool page = false);

// The chord of an action, as the table spells it.
std::string_view chord_of(host_action action);

// The table as --help shows it, one line a key.
std::string hotkey_help();

inline constexpr int shot_width = 1280;
inline constexpr int shot_height = 960;

// The pair BASE.png (shaped) and BASE_raw.png of the screen at now_us: "" or the reason.
std::string write_screenshot(const pc_state& state, std::int64_t now_us, const std::string& base,
                             std::span<const file_id> keep = {});

// The screenshot chord: the next free TITLE_NNN pair, told on standard
// error either way. The base name written, or "" when it failed.
std::string take_screenshot(const pc_state& state, std::int64_t now_us, const std::string& title,
                            std::span<const file_id> keep = {});

// The first STEM_NNN (001 to 9999) that none of the endings makes a taken name.
std::string numbered_name(const std::string& stem, std::initializer_list<const char*> endings);

} // namespace platform
