#pragma once
// The machine as its host drives it: input arriving, the window closing, the
// display's pace, what is recorded and kept of the run, and how programs
// are started and the machine shared. Programs never see this side; a host
// (or a test standing in for one) makes one over the machine it drives.

#include "platform/pc/machine.h"
#include "platform/pc/ports/file_id.h"

#include <cstdint>
#include <span>
#include <string>

namespace platform {

class machine_drive {
public:
    explicit machine_drive(machine& pc) : pc_(pc) {}

    machine& pc() { return pc_; }
    backend& host() { return pc_.host_; }
    // Microseconds since the run began, on the host's clock.
    std::int64_t now_us() { return pc_.now_us(); }

    // Input arriving from the keyboard and the mouse.
    void key_event(std::uint8_t scan, std::uint16_t bios_word, bool down) { pc_.key_event(scan, bios_word, down); }
    void mouse_moved(int x, int y) { pc_.mouse_moved(x, y); }
    // The host's pointer over the picture, as a fraction of its width and
    // height from the top left (0 to 1, clamped), in the driver's range.
    void pointer_over_picture(double fx, double fy) { pc_.pointer_over_picture(fx, fy); }
    void mouse_button(bool down) { pc_.mouse_button(down); }
    // The program's ending key (see machine::close_window).
    void close_window() { pc_.close_window(); }

    // The display: shows the screen if a refresh is due; the first refresh
    // after t, for a host that sleeps between them; the refreshes shown so
    // far by this process.
    void present_if_due() { pc_.present_if_due(); }
    std::int64_t next_refresh_after(std::int64_t t) const { return pc_.refresh_time(pc_.refresh_index(t) + 1); }
    std::uint64_t refreshes() const { return pc_.refresh_count_; }

    // When set, every picture shown is also recorded.
    screen_recorder* recorder() const { return pc_.recorder_; }
    void set_recorder(screen_recorder* recorder) { pc_.recorder_ = recorder; }
    // When set, the machine keeps a copy of the last picture shown.
    bool keeps_last_shown() const { return pc_.keep_last_shown_; }
    void keep_last_shown(bool keep) { pc_.keep_last_shown_ = keep; }
    const pc_state* last_shown() const { return pc_.last_shown_.get(); }

    // The files the run reads or keeps (machine::keep_file), which nothing
    // it writes on request may replace.
    std::span<const file_id> kept_files() const { return pc_.kept_files_; }

    // What starts programs on the machine (none: no program can be found),
    // and how the host shares it with other processes (none: it does not).
    launcher* programs() const { return pc_.programs_; }
    void set_programs(launcher* programs) { pc_.programs_ = programs; }
    machine_sharing* sharing() const { return pc_.sharing_; }
    void set_sharing(machine_sharing* sharing) { pc_.sharing_ = sharing; }

private:
    machine& pc_;
};

} // namespace platform
