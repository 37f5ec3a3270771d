// Input as a program sees it at the end: what a closed window or an ending
// signal looks like to the keyboard.

#include "platform/hosts/exit_signals.h"
#include "platform/hosts/host_keys.h"
#include "platform/hosts/input_map.h"
#include "platform/hosts/run.h"
#include "platform/pc/machine.h"
#include "test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using platform::machine;

TEST(closed_window, offers_esc_to_every_wait_yet_drain_loops_end)
{
    std::vector<int> seen;
    const auto polls_until = [](const std::function<bool()>& poll) {
        int n = 1;
        while (!poll() && n < 10)
            ++n;
        return n;
    };
    const auto r = platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            pc.delay_ms(20);
            int drained = 0;
            while (pc.key_pressed() && drained < 10) { // a program emptying the buffer
                pc.read_key();
                ++drained;
            }
            seen.push_back(drained);
            seen.push_back(pc.read_key()); // a wait for a key
            seen.push_back(polls_until([&] { return pc.key_pressed(); }));
            seen.push_back(pc.read_key());
            seen.push_back(polls_until([&] { return pc.poll_key() == std::uint16_t{0x011B}; }));
            seen.push_back(pc.read_port_60());
            return 0;
        },
        "wait 10\nclose\n");
    EXPECT_EQ(r.exit_code, 0);
    // The Esc the close pressed, then one offered Esc; each later wait or
    // poll gets one within two looks.
    EXPECT_EQ(seen, (std::vector<int>{2, 27, 2, 27, 2, 1}));
}

// Last in the file: the caught signal stays for the rest of the process.
TEST(exit_signals, a_signal_closes_the_window_so_the_program_ends_its_own_way)
{
    platform::catch_exit_signals();
    std::vector<int> seen;
    platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            seen.push_back(pc.key_pressed());
            std::raise(SIGTERM);
            seen.push_back(pc.read_key());
            seen.push_back(pc.state().window_closed);
            return 0;
        },
        "");
    EXPECT_EQ(seen, (std::vector<int>{0, 27, 1}));
    EXPECT_EQ(platform::exit_signal_pending(), SIGTERM);
}

// One key table for every host: SDL's scancodes are HID usages, and the
// browser's KeyboardEvent.code names the same places.
TEST(input_map, every_host_finds_the_same_scan_code_for_a_key)
{
    struct key_case {
        SDL_Scancode sdl;
        const char* code;
        std::uint8_t scan;
    };
    const std::vector<key_case> cases = {
        {SDL_SCANCODE_ESCAPE, "Escape", 0x01},
        {SDL_SCANCODE_1, "Digit1", 0x02},
        {SDL_SCANCODE_0, "Digit0", 0x0B},
        {SDL_SCANCODE_BACKSPACE, "Backspace", 0x0E},
        {SDL_SCANCODE_TAB, "Tab", 0x0F},
        {SDL_SCANCODE_Q, "KeyQ", 0x10},
        {SDL_SCANCODE_RETURN, "Enter", 0x1C},
        {SDL_SCANCODE_KP_ENTER, "NumpadEnter", 0x1C},
        {SDL_SCANCODE_LCTRL, "ControlLeft", 0x1D},
        {SDL_SCANCODE_RCTRL, "ControlRight", 0x1D},
        {SDL_SCANCODE_A, "KeyA", 0x1E},
        {SDL_SCANCODE_GRAVE, "Backquote", 0x29},
        {SDL_SCANCODE_LSHIFT, "ShiftLeft", 0x2A},
        {SDL_SCANCODE_BACKSLASH, "Backslash", 0x2B},
        {SDL_SCANCODE_Z, "KeyZ", 0x2C},
        {SDL_SCANCODE_SLASH, "Slash", 0x35},
        {SDL_SCANCODE_RSHIFT, "ShiftRight", 0x36},
        {SDL_SCANCODE_KP_MULTIPLY, "NumpadMultiply", 0x37},
        {SDL_SCANCODE_LALT, "AltLeft", 0x38},
        {SDL_SCANCODE_RALT, "AltRight", 0x38},
        {SDL_SCANCODE_SPACE, "Space", 0x39},
        {SDL_SCANCODE_F1, "F1", 0x3B},
        {SDL_SCANCODE_F10, "F10", 0x44},
        {SDL_SCANCODE_F11, "F11", 0x57},
        {SDL_SCANCODE_F12, "F12", 0x58},
        {SDL_SCANCODE_HOME, "Home", 0x47},
        {SDL_SCANCODE_UP, "ArrowUp", 0x48},
        {SDL_SCANCODE_PAGEUP, "PageUp", 0x49},
        {SDL_SCANCODE_KP_MINUS, "NumpadSubtract", 0x4A},
        {SDL_SCANCODE_LEFT, "ArrowLeft", 0x4B},
        {SDL_SCANCODE_KP_5, "Numpad5", 0x4C},
        {SDL_SCANCODE_RIGHT, "ArrowRight", 0x4D},
        {SDL_SCANCODE_KP_PLUS, "NumpadAdd", 0x4E},
        {SDL_SCANCODE_END, "End", 0x4F},
        {SDL_SCANCODE_DOWN, "ArrowDown", 0x50},
        {SDL_SCANCODE_PAGEDOWN, "PageDown", 0x51},
        {SDL_SCANCODE_INSERT, "Insert", 0x52},
        {SDL_SCANCODE_DELETE, "Delete", 0x53},
        {SDL_SCANCODE_KP_7, "Numpad7", 0x47},
        {SDL_SCANCODE_KP_0, "Numpad0", 0x52},
        {SDL_SCANCODE_KP_PERIOD, "NumpadDecimal", 0x53},
        {SDL_SCANCODE_KP_DIVIDE, "NumpadDivide", 0x35},
        {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash", 0x56},
    };
    for (const key_case& c : cases) {
        EXPECT_EQ(platform::scan_of_usage(static_cast<std::uint16_t>(c.sdl)), c.scan) << c.code;
        EXPECT_EQ(platform::scan_of_code(c.code), c.scan) << c.code;
    }
    // Keys the PC keyboard has not got, in either naming.
    EXPECT_EQ(platform::scan_of_usage(SDL_SCANCODE_LGUI), 0);
    EXPECT_EQ(platform::scan_of_code("MetaLeft"), 0);
    EXPECT_EQ(platform::scan_of_code(""), 0);
}

TEST(input_map, typed_text_is_its_code_page_437_bytes_and_nothing_else)
{
    EXPECT_EQ(platform::typed_cp437("abc"), "abc");
    EXPECT_EQ(platform::typed_cp437("\xC3\xA9\xC3\x84"), "\x82\x8E"); // é Ä
    EXPECT_EQ(platform::typed_cp437("\xE2\x82\xAC"
                                    "x"),
              "x"); // no euro sign in 437
    EXPECT_EQ(platform::typed_cp437("a\xFF"
                                    "b\xC3"),
              "ab"); // not UTF-8: nothing typed
    EXPECT_EQ(platform::single_character("\xC3\xA9"), U'\u00E9');
    EXPECT_EQ(platform::single_character("Enter"), 0u);
    EXPECT_EQ(platform::single_character(""), 0u);
}

// The keys a host keeps for itself, from one table for the window, the
// page, --help and the README.
TEST(host_keys, each_chord_is_the_host_s_only_with_exactly_its_modifiers)
{
    using platform::host_action;
    struct chord_case {
        std::uint8_t scan;
        unsigned modifiers;
        bool page;
        host_action action;
    };
    const std::vector<chord_case> cases = {
        {0x1C, platform::mod_alt, false, host_action::full_screen},
        {0x1C, platform::mod_alt | platform::mod_shift, false, host_action::full_screen},
        {0x1C, platform::mod_alt | platform::mod_ctrl, false, host_action::none},
        {0x1C, platform::mod_none, false, host_action::none},
        {0x1C, platform::mod_alt, true, host_action::none}, // the page's full screen is its button
        {0x19, platform::mod_ctrl | platform::mod_alt, false, host_action::screenshot},
        {0x19, platform::mod_ctrl | platform::mod_alt, true, host_action::screenshot},
        {0x19, platform::mod_ctrl, false, host_action::none},
        {0x22, platform::mod_ctrl | platform::mod_alt, false, host_action::recording},
        {0x22, platform::mod_ctrl | platform::mod_alt, true, host_action::none},
    };
    for (const chord_case& c : cases)
        EXPECT_EQ(platform::hotkey_action(c.scan, c.modifiers, c.page), c.action)
            << int(c.scan) << " " << c.modifiers << " " << c.page;

    // The README's table of window keys names each of them.
    const std::string readme = test_support::read_file(std::string(STARFIELD_SOURCE_DIR) + "/README.md");
    for (const platform::hotkey& k : platform::hotkeys())
        EXPECT_NE(readme.find("| " + std::string(k.chord) + " |"), std::string::npos) << k.chord;
    EXPECT_NE(platform::hotkey_help().find("Ctrl+Alt+G            start or stop recording"), std::string::npos);
}
