/*
 * Looks up host key chords in one table and writes screenshots under numbered names. A key press
 * is matched by scan code and modifiers to an action; the help text and the chord's spelling come
 * from the same rows. Taking a screenshot picks a free numbered base, renders the screen twice,
 * scaled and raw, and reports the outcome on standard error.
 */
#include "platform/hosts/host_keys.h"

#include "platform/pc/keys.h"
#include "platform/writers/png_writer.h"
#include "platform/writers/render.h"

#include <array>
#include <cstdio>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr std::array<hotkey, 3> table = {{
    {0x1C, mod_alt, host_action::full_screen, false, "Alt+Enter", "full screen on and off"},
    {0x19, mod_ctrl | mod_alt, host_action::screenshot, true, "Ctrl+Alt+P",
     "screenshot: NAME_NNN.png (4:3) and NAME_NNN_raw.png, in the current folder"},
    {0x22, mod_ctrl | mod_alt, host_action::recording, false, "Ctrl+Alt+G", "start or stop recording NAME_NNN.gif"},
}};

} // namespace

std::span<const hotkey> hotkeys()
{
    return table;
}

host_action hotkey_action(std::uint8_t scan, unsigned modifiers, bool page)
{
    // Ctrl+Alt+Enter does not match the Alt+Enter row, since both bits are compared, and so gives
    // none. On the page a row must also have in_page set, which only the screenshot has.
    for (const hotkey& k : table)
        if (k.scan == scan && (modifiers & (mod_ctrl | mod_alt)) == k.modifiers && (!page || k.in_page))
            return k.action;
    return host_action::none;
}

std::string_view chord_of(host_action action)
{
    for (const hotkey& k : table)
        if (k.action == action)
            return k.chord;
    return {};
}

std::string hotkey_help()
{
    std::string out;
    for (const hotkey& k : table) {
        std::string chord(k.chord);
        // Pads to a common column: Alt+Enter, 9 characters, gains 11 spaces, while a chord over 20
        // is kept whole.
        chord.resize(std::max<std::size_t>(chord.size(), 20), ' ');
        out += "  " + chord + "  " + std::string(k.what) + "\n";
    }
    return out;
}

std::string write_screenshot(const pc_state& state, std::int64_t now_us, const std::string& base,
                             std::span<const file_id> keep)
{
    indexed_screen shown;
    render_indexed_screen(state, now_us, shown);
    image shaped{shot_width, shot_height, std::vector<std::uint32_t>(shot_width * shot_height)};
    scale_scratch scratch;
    scale_picture(shown, shown.palette, shaped.pixels.data(), shot_width, shot_width, shot_height, scratch);
    std::string error;
    // The raw picture is tried only after the shaped one is written, so a failure there can leave
    // BASE.png without its partner.
    if (!write_png(base + ".png", shaped, error, keep) ||
        !write_png(base + "_raw.png", render_screen(state, now_us), error, keep))
        return error;
    return {};
}

std::string take_screenshot(const pc_state& state, std::int64_t now_us, const std::string& title,
                            std::span<const file_id> keep)
{
    // Both endings are tested together so that the pair shares one number.
    const std::string base = numbered_name(title, {".png", "_raw.png"});
    if (const std::string error = write_screenshot(state, now_us, base, keep); !error.empty()) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), error.c_str());
        return {};
    }
    std::fprintf(stderr, "%s: screenshot %s.png (raw picture %s_raw.png)\n", title.c_str(), base.c_str(), base.c_str());
    return base;
}

std::string numbered_name(const std::string& stem, std::initializer_list<const char*> endings)
{
    for (int n = 1; n < 10000; ++n) {
        char number[8];
        // 1 gives _001 and 9999 gives _9999, which with its ending zero takes 6 of the 8 bytes.
        std::snprintf(number, sizeof number, "_%03d", n);
        const std::string base = stem + number;
        bool free = true;
        for (const char* e : endings) {
            struct stat st {};
            free = free && ::stat((base + e).c_str(), &st) != 0;
        }
        if (free)
            return base;
    }
    return stem + "_latest";
}

} // namespace platform
