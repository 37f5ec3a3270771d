/*
 * Keeps one machine's state in a sealed memory file that two processes map at once. One process
 * creates the block and its lock; another finds the descriptor number in its environment, checks
 * seals, size and header in that order, and then uses the block as it stands. Either way the
 * resulting object owns both mapping and descriptor and releases them when destroyed.
 */
#include "platform/launchers/shared_pc.h"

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
    // A new memory file is empty, so it must get its size before the seals below forbid growing
    // it.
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
    // Construction writes the magic, version and size that an attaching process compares. It must
    // come before the mutex is initialised, since it would overwrite the lock.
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
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    struct stat st {};
    // The whole value must be a number: "12x" stops at the x and is refused. The upper bound also
    // keeps the casts to int exact.
    if (*end != 0 || errno != 0 || fd < 0 || fd > 65535 || ::fstat(static_cast<int>(fd), &st) != 0)
        return refuse("no such descriptor");
    const int seals = ::fcntl(static_cast<int>(fd), F_GET_SEALS);
    const int wanted = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (!S_ISREG(st.st_mode) || seals < 0 || (seals & wanted) != wanted)
        return refuse("not a sealed memory block");
    // Checked before mapping, because touching pages beyond a file's end raises SIGBUS; the seals
    // keep the size from changing afterwards.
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

shared_pc::~shared_pc()
{
    ::munmap(block_, sizeof(shared_block));
    ::close(fd_);
}

void shared_pc::lock()
{
    // EOWNERDEAD still means the lock was acquired, but its last owner died holding it. Without
    // marking it consistent before unlocking, every later lock attempt would fail.
    if (pthread_mutex_lock(&block_->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&block_->lock);
}

void shared_pc::unlock()
{
    pthread_mutex_unlock(&block_->lock);
}

} // namespace platform
