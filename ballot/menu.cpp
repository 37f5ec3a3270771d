// The menu bar and the page changes: the mouse's zones on row 4, Tab's
// round of the three pages, and the VOTE page set up with its live content.

#include "ballot/shell.h"

namespace ballot {
namespace {

// The pointer covers the whole 80 x 50 grid, 8 driver units a cell.
constexpr int pointer_max_x = 80 * 8 - 1;
constexpr int pointer_max_y = 50 * 8 - 1;

} // namespace

void apply_pointer_ranges(platform::machine& pc)
{
    pc.mouse_set_range_x(0, pointer_max_x);
    pc.mouse_set_range_y(0, pointer_max_y);
}

void enter_vote_screen(platform::machine& pc, ballot_state& s)
{
    show_screen(pc, 2);
    draw_entry_list(pc, s);
    draw_score(pc, s);
    load_comment(pc, s, s.current_entry);
}

void poll_mouse_zones(platform::machine& pc, ballot_state& s)
{
    // Each zone takes the place and the button from one reading: a place
    // read before a move and a button read after it would pair where the
    // pointer was with a press made elsewhere (a tap, a flick and click).
    const auto pressed_in = [&pc](unsigned first, unsigned last) {
        const platform::mouse_status at = pc.mouse_read();
        const unsigned column = static_cast<unsigned>(at.x) / 8;
        const unsigned row = static_cast<unsigned>(at.y) / 8;
        return (at.buttons & 1) != 0 && row == 4 && column >= first && column <= last;
    };

    if (pressed_in(18, 23) && s.mode != 0) {
        pc.mouse_hide();
        if (s.mode == 1)
            save_comment(pc, s, s.current_entry);
        show_screen(pc, 1);
        s.mode = 0;
        pc.mouse_show();
    }
    if (pressed_in(32, 42) && s.mode != 2) {
        pc.mouse_hide();
        if (s.mode == 1)
            save_comment(pc, s, s.current_entry);
        show_screen(pc, 3);
        s.mode = 2;
        pc.mouse_show();
    }
    if (pressed_in(25, 30) && s.mode != 1) {
        pc.mouse_hide();
        enter_vote_screen(pc, s);
        s.mode = 1;
        pc.mouse_show();
    }
    if (pressed_in(44, 49))
        s.quit_requested = true;
    if (pressed_in(51, 59))
        s.abandon_requested = true;
}

void change_page(platform::machine& pc, ballot_state& s)
{
    s.mode = static_cast<std::uint8_t>((s.mode + 1) % 3);
    pc.mouse_hide();
    if (s.mode == 0) {
        show_screen(pc, 1);
    } else if (s.mode == 1) {
        enter_vote_screen(pc, s);
    } else {
        save_comment(pc, s, s.current_entry);
        show_screen(pc, 3);
    }
    pc.mouse_show();
}

} // namespace ballot
