#pragma once
// What a native host does when its machine is shared with another process
// (the shared block of shared_pc): a program it starts runs on it, or it
// is itself a program its shell started. The page and the virtual clock
// share with no one and have none of this.

namespace platform {

class machine;

// A program started on this machine in a process of its own, as its host
// waits for it; how it is started and ended is the launcher's business.
class running_program {
public:
    virtual ~running_program() = default;
    // Waits up to timeout_ms for it to end (0: only a look); true once it has.
    virtual bool wait_end(int timeout_ms) = 0;
    // Waits however long it takes; a signal to end this process ends the
    // program first, as its window closing.
    virtual void wait_to_end() = 0;
    // Asks it to leave as when its window closes; end_now does not ask.
    virtual void ask_to_end() = 0;
    virtual void end_now() = 0;
};

class machine_sharing {
public:
    virtual ~machine_sharing() = default;
    // Called just before a program is started on this machine.
    virtual void prepare_program(machine&) {}
    // Waits for a started program to end; a host with a window keeps
    // showing the shared screen and delivering input meanwhile.
    virtual void wait_for_program(machine&, running_program& program) { program.wait_to_end(); }
    // Held while this process takes keys out of a keyboard buffer that a
    // started program or its shell may be filling at the same time.
    virtual void lock_input() {}
    virtual void unlock_input() {}
};

} // namespace platform
