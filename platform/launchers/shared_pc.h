#pragma once
// One virtual PC for a shell and the programs it starts, as on a DOS
// machine: the state lives in shared memory that a started program maps
// through an inherited descriptor named in its environment. The shell keeps
// the window; the program draws into the same screen and reads the same
// keyboard buffer and clock.

#include "platform/pc/pc_state.h"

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

// The block starts with what tells a started program that the descriptor it
// inherited really is a virtual PC of this layout.
inline constexpr std::uint64_t shared_magic = 0x4350'4c41'5554'5256ULL; // "VRTUALPC"
inline constexpr std::uint32_t shared_version = 3;

struct shared_block {
    std::uint64_t magic = shared_magic;
    std::uint32_t version = shared_version;
    std::uint32_t size = sizeof(shared_block);
    pthread_mutex_t lock; // guards input delivery between the two processes
    pc_state state;
    window_handoff window;
};

class shared_pc {
public:
    // A new block; nullptr when shared memory cannot be had.
    static std::unique_ptr<shared_pc> create();
    // The block the starting program handed over, if this process has one.
    // A descriptor that is not such a block is refused with a one-line
    // warning on standard error, and the program runs on its own machine.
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

} // namespace platform
