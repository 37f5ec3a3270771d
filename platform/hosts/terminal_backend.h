#pragma once
// The backend in a terminal (--tty): the text screen as UTF-8 characters in
// the adapter's colours, mode 0x13 as half blocks, keys from the terminal's
// escape sequences, the mouse from its SGR reports, real time. It sleeps on
// the terminal, its resizes and the output's room, never blocks on a slow
// link (a picture that cannot be sent is dropped for the next), and puts
// the terminal back as it found it however the run ends.

#include "platform/hosts/terminal_screen.h"
#include "platform/launchers/shared_pc.h"
#include "platform/pc/ports/host.h"
#include "platform/pc/ports/machine_sharing.h"

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <vector>

namespace platform {

// Thrown when there is no terminal to run in; what() is the one line to tell.
struct no_terminal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard output or error while it is the terminal the screen is drawn on:
// what is written there is kept (its last 64 KiB), and written out once the
// terminal is back as it was.
struct console_capture {
    int fd = -1;       // 1 or 2
    int saved = -1;    // the terminal, as the descriptor was
    int read_end = -1; // of the pipe that stands in for it
    std::string kept;

    void start(int which);
    void drain();
    void stop();
};

class terminal_backend final : public backend, public machine_sharing {
public:
    // Throws no_terminal when standard input is no terminal.
    terminal_backend(std::string title, bool unthrottled);
    ~terminal_backend() override;
    terminal_backend(const terminal_backend&) = delete;
    terminal_backend& operator=(const terminal_backend&) = delete;

    std::int64_t now_us(const pc_state& state) override;
    void pump(machine& pc) override;
    void wait_until(machine& pc, std::int64_t t) override;
    void idle(machine& pc, std::int64_t wake_by) override;
    void wait_for_input(machine& pc, std::int64_t wake_by) override;
    void present(const pc_state& state) override;
    bool unthrottled() const override { return unthrottled_; }
    bool real_time() const override { return true; }
    void finish(machine& pc) override;
    void prepare_program(machine& pc) override;
    void wait_for_program(machine& pc, running_program& program) override;
    void lock_input() override;
    void unlock_input() override;
    // Input is delivered under this block's lock while a program runs.
    void share(shared_pc* shared) { shared_ = shared; }

    static std::int64_t monotonic_us();

    // Pictures sent and dropped for a busy link so far.
    std::uint64_t pictures_sent() const { return sent_; }
    std::uint64_t pictures_dropped() const { return dropped_; }

private:
    // Waits for the terminal, a resize or room to write, at most until
    // deadline (monotonic; -1 for as long as it takes), and takes what came.
    void wait_events(std::int64_t deadline);
    void read_terminal();
    void take_size();
    void flush();
    void deliver(machine& pc);
    void pointer_at(machine& pc, int column, int row);
    bool wait_for_room(const pc_state& state, int columns, int rows);
    void restore();

    std::string title_;
    bool unthrottled_;
    int tty_ = -1;
    int resized_ = -1; // signalfd of SIGWINCH
    termios saved_termios_{};
    sigset_t saved_mask_{};
    bool restored_ = false;
    bool closed_ = false; // the terminal hung up
    bool close_told_ = false;
    int columns_ = 80;
    int rows_ = 25;
    bool repaint_ = true;
    console_capture out_, err_;
    term_input_parser parser_;
    std::vector<term_input> inputs_;
    // What the terminal shows (once pending_ is written): its cells, where,
    // which mode, and the cursor.
    cell_grid shown_, next_;
    int shown_mode_ = -1;
    int origin_column_ = 0, origin_row_ = 0;
    int cursor_column_ = -1, cursor_row_ = -1; // -1: hidden
    std::string pending_;
    std::size_t pending_at_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    bool redraw_owed_ = false;
    shared_pc* shared_ = nullptr;
};

} // namespace platform
