/*
 * Sets up one block of memory that holds a virtual PC for two processes at once. The shell makes
 * it with create; a started program finds the descriptor number in its environment and maps the
 * same pages with attach_from_environment, once checks show that it is such a block. Because a
 * program may stop halfway through an update, repair_after_program forces the state back into
 * range, and restore_after_program also puts back values saved before the run.
 */
#include "platform/shared_pc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<shared_pc> shared_pc::create()
{
    // Close-on-exec: the descriptor reaches only the programs this machine
    // starts, which get it explicitly. Sealed at its size, so that a program
    // can tell it from any other file.
    const int fd = ::memfd_create("virtual-pc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    // The size is set before the seals go on: F_SEAL_GROW would make this call fail.
    if (::ftruncate(fd, sizeof(shared_block)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* memory = ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    auto* block = static_cast<shared_block*>(memory);
    // Builds the state with its default values in the raw pages. Done after the mutex is set up,
    // it would overwrite the lock.
    new (block) shared_block{};
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    // A program killed while holding the lock must not stop the shell.
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&block->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return std::unique_ptr<shared_pc>(new shared_pc(fd, block));
}

std::unique_ptr<shared_pc> shared_pc::attach_from_environment()
{
    const char* value = std::getenv(shared_fd_variable);
    if (!value || !*value)
        return nullptr;
    const auto refuse = [value](const char* why) -> std::unique_ptr<shared_pc> {
        std::fprintf(stderr,
                     "%s=%s is not a virtual PC handed over by the shell (%s); running on a machine of its own\n",
                     shared_fd_variable, value, why);
        return nullptr;
    };
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    struct stat st {};
    if (*end != 0 || errno != 0 || fd < 0 || fd > 65535 || ::fstat(static_cast<int>(fd), &st) != 0)
        return refuse("no such descriptor");
    const int seals = ::fcntl(static_cast<int>(fd), F_GET_SEALS);
    const int wanted = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    // A failed F_GET_SEALS gives -1, whose bits are all set and would pass the mask test; hence
    // the separate check for a negative value.
    if (!S_ISREG(st.st_mode) || seals < 0 || (seals & wanted) != wanted)
        return refuse("not a sealed memory block");
    if (st.st_size != static_cast<off_t>(sizeof(shared_block)))
        return refuse("wrong size");
    void* memory = ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
    if (memory == MAP_FAILED)
        return refuse("cannot be mapped");
    auto* block = static_cast<shared_block*>(memory);
    if (block->magic != shared_magic || block->version != shared_version || block->size != sizeof(shared_block)) {
        ::munmap(memory, sizeof(shared_block));
        return refuse("wrong layout");
    }
    // Only this program gets the machine; what it starts gets it anew.
    ::unsetenv(shared_fd_variable);
    repair_after_program(block->state);
    return std::unique_ptr<shared_pc>(new shared_pc(static_cast<int>(fd), block));
}

// Drops this process's mapping and descriptor; the pages live on while another process still holds
// them.
shared_pc::~shared_pc()
{
    ::munmap(block_, sizeof(shared_block));
    ::close(fd_);
}

void shared_pc::lock()
{
    // EOWNERDEAD means that the lock was taken but its last holder died with it. Unless it is
    // marked consistent before the unlock, later attempts to lock it fail.
    if (pthread_mutex_lock(&block_->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&block_->lock);
}

void shared_pc::unlock()
{
    pthread_mutex_unlock(&block_->lock);
}

namespace {

// A bool as its byte: a scribbled one may hold any value, and reading that
// as a bool is undefined.
bool flag_byte(const bool& flag, bool fallback)
{
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    // 0 gives false, 1 gives true, and a byte such as 7 gives the fallback.
    return byte > 1 ? fallback : byte == 1;
}

} // namespace

void repair_after_program(pc_state& s)
{
    if (s.video_mode != 0x13)
        s.video_mode = 3;
    if (s.text_rows != 25 && s.text_rows != 50)
        s.text_rows = 25;
    s.key_head %= key_buffer_size;
    s.key_tail %= key_buffer_size;
    s.dac_component %= 3;
    if (s.mouse_counter > 0)
        s.mouse_counter = 0;
    // std::clamp needs a lower bound no greater than the upper one, so crossed limits go before
    // the position is clamped. Limits of 500 to 100, for instance, become 0 to 639, and the
    // vertical pair is reset with them.
    if (s.mouse_min_x > s.mouse_max_x || s.mouse_min_y > s.mouse_max_y) {
        s.mouse_min_x = s.mouse_min_y = 0;
        s.mouse_max_x = 639;
        s.mouse_max_y = 199;
    }
    s.mouse_x = std::clamp(s.mouse_x, s.mouse_min_x, s.mouse_max_x);
    s.mouse_y = std::clamp(s.mouse_y, s.mouse_min_y, s.mouse_max_y);
    s.mouse_buttons &= 1;
    if (s.mouse_queued > s.mouse_queue.size())
        s.mouse_queued = 0;
    for (auto& b : s.mouse_queue)
        b &= 1;
    s.pending_second_code = flag_byte(s.pending_second_code, false);
    s.window_closed = flag_byte(s.window_closed, false);
    s.file_failed = flag_byte(s.file_failed, false);
    s.retrace_since_present = false;
}

void restore_after_program(pc_state& s, const pc_state& before)
{
    // Read before the repair, which would turn a scribbled byte into false; here such a byte
    // yields the earlier value.
    const bool closed = flag_byte(s.window_closed, before.window_closed);
    repair_after_program(s);
    // Closing the window while the program ran is the one flag it may set.
    s.window_closed = closed || before.window_closed;
    s.pending_second_code = before.pending_second_code;
    s.pending_scan = before.pending_scan;
    s.file_failed = before.file_failed;
    s.startup_attribute = before.startup_attribute;
    s.mouse_min_x = before.mouse_min_x;
    s.mouse_max_x = before.mouse_max_x;
    s.mouse_min_y = before.mouse_min_y;
    s.mouse_max_y = before.mouse_max_y;
    s.mouse_counter = before.mouse_counter;
    // The repair clamped to the program's limits, which may be wider: x = 600 passes up to 639 but
    // becomes 319 if the saved maximum is 319.
    s.mouse_x = std::clamp(s.mouse_x, s.mouse_min_x, s.mouse_max_x);
    s.mouse_y = std::clamp(s.mouse_y, s.mouse_min_y, s.mouse_max_y);
    // Clicks meant for the program end with it.
    s.mouse_queued = 0;
    s.mouse_buttons = 0;
    s.start_time_of_day_us = before.start_time_of_day_us;
    s.clock_origin_us = before.clock_origin_us;
    s.clock_us = std::max(s.clock_us, before.clock_us);
}

} // namespace platform
