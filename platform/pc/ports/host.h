#pragma once
// What the virtual PC needs from its host: a clock, input, and somewhere to
// show the screen. One backend draws into an SDL window in real time; the
// other runs on a virtual clock with scripted input and shows nothing.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class machine;
struct pc_state;

class backend {
public:
    virtual ~backend() = default;

    // Microseconds since the run began.
    virtual std::int64_t now_us(const pc_state& state) = 0;
    // A program read the clock; a virtual clock moves on so that loops
    // waiting for the time to change come to an end.
    virtual void clock_read(pc_state&) {}
    // Delivers the input that has arrived by now.
    virtual void pump(machine& pc) = 0;
    // Lets time pass until t, delivering input meanwhile.
    virtual void wait_until(machine& pc, std::int64_t t) = 0;
    // A poll found nothing: give the CPU (or the virtual clock) a moment. A
    // real-time host may sleep on its events until wake_by, the next moment
    // the picture can change.
    virtual void idle(machine& pc, std::int64_t wake_by) = 0;
    // Blocks until input may have arrived, at the latest until wake_by.
    virtual void wait_for_input(machine& pc, std::int64_t wake_by) = 0;
    virtual void present(const pc_state& state) = 0;
    // Frame loops run as fast as they can instead of one frame a refresh.
    virtual bool unthrottled() const { return false; }
    // Time passes on the host's clock (not a virtual one).
    virtual bool real_time() const { return false; }
    // The program has ended: what the host keeps open (a recording) is closed.
    virtual void finish(machine&) {}
    // A host that can lose a run without warning (a browser tab that is
    // closed or reloaded) keeps what a program says it would write if it
    // ended now, under the file name it would write.
    virtual bool keeps_progress() const { return false; }
    virtual void keep_progress(const std::string& /*name*/, std::string_view /*bytes*/) {}
};

} // namespace platform
