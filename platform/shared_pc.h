#pragma once
// One virtual PC for a shell and the programs it starts, as on a DOS
// machine: the state lives in shared memory that a started program maps
// through an inherited descriptor named in its environment. The shell keeps
// the window; the program draws into the same screen and reads the same
// keyboard buffer and clock.

#include "platform/pc_state.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

namespace platform {

// The environment variables that hand the machine to a started program.
inline constexpr char shared_fd_variable[] = "VIRTUAL_PC_FD";
inline constexpr char shared_options_variable[] = "VIRTUAL_PC_OPTIONS";
inline constexpr char shared_script_variable[] = "VIRTUAL_PC_SCRIPT";

// How the shell's window hands over to a started program's own window, so
// that each process presents its own pictures and an idle shell sleeps.
struct window_handoff {
    std::atomic<std::int32_t> allowed{0};      // the program may open a window in the shell's place
    std::atomic<std::int32_t> entry_window{0}; // the program's window is open
    // Where the window is: the shell's before the start, the program's after.
    std::atomic<std::int32_t> x{0}, y{0}, width{0}, height{0}, fullscreen{0};
};

struct shared_block {
    pthread_mutex_t lock; // guards input delivery between the two processes
    pc_state state;
    window_handoff window;
};

class shared_pc {
public:
    // A new block; nullptr when shared memory cannot be had.
    static std::unique_ptr<shared_pc> create();
    // The block the starting program handed over, if this process has one.
    static std::unique_ptr<shared_pc> attach_from_environment();
    ~shared_pc();
    shared_pc(const shared_pc&) = delete;
    shared_pc& operator=(const shared_pc&) = delete;

    pc_state& state() { return block_->state; }
    window_handoff& window() { return block_->window; }
    int fd() const { return fd_; }
    void lock();
    void unlock();

private:
    shared_pc(int fd, shared_block* block) : fd_(fd), block_(block) {}
    int fd_;
    shared_block* block_;
};

// Puts back into range what a program that died mid-update may have left.
void repair_after_program(pc_state& state);

} // namespace platform
