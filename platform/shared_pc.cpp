#include "platform/shared_pc.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<shared_pc> shared_pc::create()
{
    const int fd = ::memfd_create("virtual-pc", 0);
    if (fd < 0)
        return nullptr;
    if (::ftruncate(fd, sizeof(shared_block)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* memory = ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    auto* block = static_cast<shared_block*>(memory);
    new (&block->state) pc_state{};
    new (&block->window) window_handoff{};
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
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    struct stat st {};
    if (*end != 0 || fd < 0 || ::fstat(static_cast<int>(fd), &st) != 0 ||
        st.st_size < static_cast<off_t>(sizeof(shared_block)))
        return nullptr;
    void* memory = ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
    if (memory == MAP_FAILED)
        return nullptr;
    return std::unique_ptr<shared_pc>(new shared_pc(static_cast<int>(fd), static_cast<shared_block*>(memory)));
}

shared_pc::~shared_pc()
{
    ::munmap(block_, sizeof(shared_block));
    ::close(fd_);
}

void shared_pc::lock()
{
    if (pthread_mutex_lock(&block_->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&block_->lock);
}

void shared_pc::unlock()
{
    pthread_mutex_unlock(&block_->lock);
}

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
    s.retrace_since_present = false;
}

} // namespace platform
