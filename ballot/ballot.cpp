// The voting shell's run: start-up in its order, the main loop with its
// order of dispatch, and the shutdown that writes the ballot (and hands it
// to a box when one is named). The other jobs are the files beside this.

#include "ballot/shell.h"

#include "platform/dos/text_file.h"

namespace ballot {
namespace {

constexpr int stale_temporary_s = 60;

} // namespace

int ballot_main(platform::machine& pc, std::span<const std::string> args)
{
    return shell_main(pc, args, nullptr);
}

int shell_main(platform::machine& pc, std::span<const std::string> args, platform::box_client* box)
{
    ballot_state s;
    // What a shell killed while writing its ballot left behind.
    platform::remove_stale_temporaries(".", ".VOT", stale_temporary_s);
    remove_stale_receipt_temporaries(".");
    // A voter who left mid-vote (a closed browser tab) goes on under the
    // nickname of the ballot kept then.
    shell_arguments arguments;
    std::string argument_error;
    if (!read_arguments(args, arguments, argument_error) ||
        (!arguments.box.box.empty() &&
         !(argument_error = read_vote_key(arguments.box.key_file, arguments.box.key)).empty())) {
        pc.write_line(argument_error);
        return 1;
    }
    if (!arguments.box.box.empty() && !box) {
        pc.write_line("ballot: this host hands in no ballots; leave out --box");
        return 1;
    }
    std::string kept;
    if (resumed_ballot(arguments.resume, kept, s.nickname)) {
        pc.write_line("what's yer nick buddy? ");
        pc.write_line(s.nickname);
    }
    if (!ask_nickname(pc, s)) {
        pc.write_line("Thanx for voting!");
        return 0; // closed before a name was given: nothing to write
    }
    s.file_stem = make_file_stem(s.nickname);

    std::string error;
    if (!read_entry_list(pc.state(), s, "nxv.dat", error)) {
        pc.write_line(error);
        return 1;
    }
    pc.keep_file("nxv.dat");
    s.comment_store = pc.allocate<std::uint8_t>(store_bytes);
    for (int e = 0; e < s.entry_count; ++e)
        for (int r = 0; r < comment_rows; ++r)
            for (int c = 0; c < comment_columns; ++c)
                s.comment_store[store_index(r, c, e)] = 0;
    apply_pointer_ranges(pc);
    pc.set_video_mode(platform::mode_text_8x8);
    pc.mouse_hide();
    pc.mouse_set_position(320, 200);
    s.mode = 0;
    for (int e = 0; e < s.entry_count; ++e)
        s.scores[static_cast<std::size_t>(e)] = -1;
    if (!kept.empty()) {
        ballot_contents ballot;
        if (const std::string reason = parse_ballot(kept, s.entry_count, ballot); reason.empty())
            restore_ballot(s, ballot);
        else
            pc.write_error("ballot: the kept ballot does not fit the entry list (" + reason + "); starting afresh\n");
    }
    show_screen(pc, 1);
    pc.mouse_show();
    pc.mouse_show();

    std::string written;
    for (;;) {
        while (!s.quit_requested && !s.abandon_requested) {
            const std::uint8_t mode_before = s.mode;
            bool changed = false;
            poll_mouse_zones(pc, s);
            if (pc.key_pressed()) {
                changed = true;
                const std::uint8_t k = pc.read_key();
                if (k == key_tab)
                    change_page(pc, s);
                if (k != 0)
                    plain_key(pc, s, k);
                else
                    extended_key(pc, s, pc.read_key());
                if (k == key_esc)
                    s.quit_requested = true;
            }
            if (s.mode == 1)
                pc.set_cursor(s.cursor_rows[s.current_entry] + comment_top, s.cursor_columns[s.current_entry]);
            else
                pc.set_cursor(hidden_cursor, hidden_cursor);
            if ((changed || s.mode != mode_before) && !s.abandon_requested)
                keep_progress(pc, s);
        }

        if (s.mode == 1)
            save_comment(pc, s, s.current_entry);
        pc.set_video_mode(platform::mode_text);
        if (!s.quit_requested || !(written = write_ballot_file(pc, s)).empty())
            break;
        // Not written: a voter who can still answer goes back to the shell
        // to free some space and try again, or to leave with ABANDON.
        if (!pc.state().window_closed) {
            pc.write_line("press a key to go back: free some space and press Esc again, or leave with ABANDON");
            if (pc.read_key() == 0)
                pc.read_key();
        }
        if (pc.state().window_closed) {
            // No one left to ask: the bytes go where a person may still find them.
            pc.write_error("ballot: the ballot was not written; its bytes follow\n" + ballot_bytes(s));
            return 1;
        }
        s.quit_requested = false;
        pc.set_video_mode(platform::mode_text_8x8);
        if (s.mode == 1)
            enter_vote_screen(pc, s);
        else
            show_screen(pc, s.mode + 1);
        apply_pointer_ranges(pc);
        pc.mouse_show();
    }
    // The bytes just written, before the store they come from is freed.
    const std::string handed = !written.empty() && !arguments.box.box.empty() ? ballot_bytes(s) : std::string();
    s.comment_store.clear();
    s.comment_store.shrink_to_fit();
    pc.free_memory(store_bytes);
    if (!handed.empty())
        hand_in_on_screen(pc, *box, arguments.box, handed, written);
    pc.write_line("Thanx for voting!");
    return 0;
}

} // namespace ballot
