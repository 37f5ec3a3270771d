// Running an entry (Alt+R): the comment saved, the entry's program given
// the 80 x 25 screen, a failed start told in a line, a key waited for, and
// the VOTE page rebuilt from the store.

#include "ballot/shell.h"

namespace ballot {

void run_entry(platform::machine& pc, ballot_state& s)
{
    save_comment(pc, s, s.current_entry);
    pc.set_video_mode(platform::mode_text);
    const std::string& path = s.paths[s.current_entry];
    const int error = pc.run_program(std::string_view(path).substr(0, 79), " ");
    if (error == 2)
        pc.write_line("!File not found! ");
    else if (error == 3)
        pc.write_line("!Path not found! ");
    else if (error == 8)
        pc.write_line("!Not enough mem! ");
    pc.write_line();
    pc.write_line("press sum key to get back to the NX voting thingie");
    pc.set_cursor(hidden_cursor, hidden_cursor);
    // A closed window answers every read with Esc; then one read is enough.
    while (pc.key_pressed() && !pc.state().window_closed)
        pc.read_key();
    if (pc.read_key() == 0)
        pc.read_key(); // both codes of an extended key
    pc.set_video_mode(platform::mode_text_8x8);
    enter_vote_screen(pc, s);
    // The entry had the machine to itself: make sure the pointer is ours again.
    apply_pointer_ranges(pc);
    pc.mouse_show();
}

} // namespace ballot
