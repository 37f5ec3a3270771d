#pragma once
// The virtual PC as the programs see it: the VGA adapter, the BIOS, the mouse
// driver and DOS, reduced to the operations the pack uses. Programs talk to
// this class and nothing else, so the same program runs in a window or
// headless on a virtual clock. Hosts drive it through machine_drive.

#include "platform/pc/pc_state.h"
#include "platform/pc/ports/file_id.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class backend;
class screen_recorder;
class launcher;
class machine_sharing;
class machine_drive;

inline constexpr std::uint16_t cursor_hidden = 0x2707;

// How long a press must be seen: a release (of a button, or of a key at port
// 0x60) takes effect only once the program has been reading the press for
// this long, so a slow pass cannot miss it. A press no program reads lets
// go after stale_press_us, so it is not replayed to a later reader.
inline constexpr std::int64_t minimum_hold_us = 40000;
// A press is also read this many times before its release shows: a program
// that reads the button afresh in each of several steps of a pass, and
// whose pass is slowed by drawing, sees the press in every step of a whole
// pass after the one it arrived in (or for four holds, for a program that
// reads it seldom).
inline constexpr std::uint16_t minimum_hold_reads = 16;
inline constexpr std::int64_t stale_press_us = 500000;
// After input a real-time host polls again at once for a while and for a
// number of polls, so that the reads a held press needs come quickly and a
// pass slowed by drawing the input's effect still ends soon.
inline constexpr std::int64_t input_burst_us = 20000;
inline constexpr int input_burst_polls = 32;

struct time_of_day {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int hundredths = 0;
    double seconds_since_midnight() const { return hour * 3600.0 + minute * 60.0 + second + hundredths / 100.0; }
};

struct mouse_status {
    int x = 0;
    int y = 0;
    unsigned buttons = 0; // bit 0: left
};

// Thrown by machine::exit to unwind a program back to its entry point; the
// host process status is the low 8 bits, as DOS keeps them.
struct program_exit {
    int code = 0;
};

class machine {
public:
    machine(backend& host, pc_state& state);
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    pc_state& state() { return state_; }
    const pc_state& state() const { return state_; }
    // Time passes on the host's clock, where someone may be watching (not
    // a virtual clock).
    bool real_time() const;

    // Video modes: 0x13, 3 or 259. Clears the screen and resets palette,
    // cursor and console colour.
    void set_video_mode(int mode);

    // Adapter ports: 0x3C8/0x3C9 (DAC), 0x3DA (retrace in bit 3), 0x60.
    void port_out(std::uint16_t port, std::uint8_t value);
    std::uint8_t port_in(std::uint16_t port);
    void set_dac_entry(std::uint8_t index, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

    // Returns at the start of the next vertical retrace (70 a second), even
    // when unthrottled.
    void wait_retrace();

    // Frame memory at A000: 65536 bytes, the first 64000 shown.
    std::span<std::uint8_t, 65536> frame_memory() { return state_.frame_memory; }
    // Copies a 64000-byte frame and lets the display show it: on screen a
    // frame loop runs one frame a refresh unless unthrottled.
    void copy_frame(std::span<const std::uint8_t> frame);
    void fill_frame_words(std::uint16_t value); // the first 32000 words
    void write_frame_byte(std::uint16_t offset, std::uint8_t value) { state_.frame_memory[offset] = value; }
    // Shows what frame memory holds and waits for the refresh: the pause of
    // a program that draws straight into frame memory.
    void show_frame();

    // Text memory at B800: rows x 160 bytes of character and attribute.
    std::span<std::uint8_t> text_memory() { return state_.text_memory; }
    int text_rows() const { return state_.text_rows; }
    // Characters into the text cells from (column, row) on, all in one
    // attribute, stopping at the row's end (and off the screen, nothing).
    void put_text(int column, int row, std::uint8_t attribute, std::string_view text);
    void set_cursor(int row, int column); // from 0, BIOS style
    void set_cursor_shape(std::uint16_t shape);

    // Keyboard.
    bool key_pressed();
    std::uint8_t read_key();                 // waits; 0 then the scan code for extended keys
    std::optional<std::uint16_t> poll_key(); // no wait; a whole BIOS word
    std::uint8_t read_port_60();
    std::string read_line(); // echoed, at most 126 characters

    // Clock.
    std::uint32_t ticks();  // BIOS tick count, 18.2 a second since midnight
    time_of_day time_now(); // DOS time of day
    void delay_ms(int ms);  // a pause that keeps the screen and input alive; none when unthrottled

    std::span<const std::uint8_t, 2048> font_8x8() const;

    // Mouse driver.
    void mouse_show();
    void mouse_hide();
    mouse_status mouse_read();
    void mouse_set_position(int x, int y);
    void mouse_set_range_x(int minimum, int maximum);
    void mouse_set_range_y(int minimum, int maximum);

    // What the program would write if it ended now (the shell's ballot), for
    // a host that may be closed without an ending; whether it wants it.
    bool wants_progress() const;
    void keep_progress(const std::string& name, std::string_view bytes);

    // Runs another program and waits for it; 0 or a DOS error code.
    int run_program(std::string_view path, std::string_view command_tail);

    [[noreturn]] void exit(int code);
    // The run time's own termination: a one-line report, then the code.
    [[noreturn]] void runtime_error(int code, std::string_view message);

    // Console: text at the cursor in the current colour. In text modes the
    // screen scrolls and the text also goes to standard output; in mode 0x13
    // it is drawn as 8x8 glyphs on a 40 x 25 grid and never scrolls.
    void write(std::string_view text);
    void write_line(std::string_view text = {});
    void set_text_color(std::uint8_t color);
    void clear_to_eol();
    void clear_screen();
    // The host's error output: a last resort for what cannot be shown or kept.
    void write_error(std::string_view text);
    // Everything written, as UTF-8; only the latest megabyte or so is kept.
    const std::string& console_log() const { return console_log_; }
    static constexpr std::size_t console_log_limit = std::size_t{1} << 20;

    // Pixel plot with clipping to 320 x 200.
    void plot(int x, int y, std::uint8_t color);

    // Memory blocks. try_allocate gives nothing when the block cannot be met
    // (its byte size overflowing included); allocate ends the program with
    // the run time's 203 instead.
    template <typename T> std::optional<std::vector<T>> try_allocate(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) || !reserve_memory(count * sizeof(T)))
            return std::nullopt;
        return std::vector<T>(count);
    }
    template <typename T> std::vector<T> allocate(std::size_t count)
    {
        auto block = try_allocate<T>(count);
        if (!block)
            runtime_error(203, "Runtime error 203: heap overflow");
        return std::move(*block);
    }
    void free_memory(std::size_t bytes);
    std::size_t memory_limit = std::size_t{1} << 30;

    // Files this run reads or keeps (its entry list, its script, the ballot
    // it wrote): what it writes on request never replaces them.
    void keep_file(const std::string& path);
    void keep_file(const file_id& id) { kept_files_.push_back(id); }

private:
    friend class machine_drive;
    // What machine_drive gives the host: see there.
    void key_event(std::uint8_t scan, std::uint16_t bios_word, bool down);
    void mouse_moved(int x, int y);
    void pointer_over_picture(double fx, double fy);
    void mouse_button(bool down);
    void close_window();
    void present_if_due();
    std::int64_t now_us();

    bool reserve_memory(std::size_t bytes);
    void idle();
    std::int64_t wake_time();
    bool unwatched() const;
    void pump();
    void settle_input(bool reading);
    void note_input();
    bool closed_window_esc(bool take);
    void show();
    bool has_key();
    std::uint16_t pop_key();
    void wait_refresh();
    std::int64_t refresh_time(std::uint64_t index) const;
    std::uint64_t refresh_index(std::int64_t t) const;
    void put_char(std::uint8_t c);
    void draw_graphics_glyph(std::uint8_t c);
    void scroll_text();
    std::int64_t time_of_day_us();

    backend& host_;
    pc_state& state_;
    std::string console_log_;
    std::size_t memory_used_ = 0;
    // The refreshes this process has shown. Each process sharing a machine
    // paces its own presents; a shared count would let a started program
    // take every refresh the shell means to show.
    std::uint64_t refresh_count_ = 0;
    std::unique_ptr<pc_state> last_shown_;
    std::vector<file_id> kept_files_;
    // The host's wiring: what starts programs (none: no program can be
    // found), how the machine is shared with other processes (none: it is
    // not), what records every picture shown, whether the last one is kept.
    launcher* programs_ = nullptr;
    machine_sharing* sharing_ = nullptr;
    screen_recorder* recorder_ = nullptr;
    bool keep_last_shown_ = false;
    // Around reads of input another process may be writing (sharing's lock).
    void lock_input();
    void unlock_input();
    bool presented_since_poll_ = false;
    bool shown_once_ = false; // a wait for a key shows the screen at once the first time
    std::int64_t last_input_us_ = -1000000;
    int polls_since_input_ = 1 << 20;
    bool closed_esc_armed_ = true;
    bool clock_read_since_idle_ = false;
};

} // namespace platform
