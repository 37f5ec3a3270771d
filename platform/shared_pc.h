#pragma once
// One virtual PC for a shell and the programs it starts, as on a DOS
// machine: the state lives in shared memory that a started program maps
// through an inherited descriptor named in its environment. The shell keeps
// the window; the program draws into the same screen and reads the same
// keyboard buffer and clock.

#include "platform/pc_state.h"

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

struct shared_block {
    pthread_mutex_t lock; // guards input delivery between the two processes
    pc_state state;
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
