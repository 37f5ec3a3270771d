/*
 * Reads whole regular files and lists folders of the host through POSIX calls, giving failures as
 * text, where an empty string means success. read_host_file opens a path, leaves the type check,
 * the size limit and the reading to read_host_descriptor, and then adds the file's time and
 * identity. It closes the descriptor it opened, while one passed to read_host_descriptor stays
 * open for its caller.
 */
#include "platform/dos/host_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Closes on leaving the scope, so the early error returns need no close of their own.
struct fd_closer {
    int fd;
    ~fd_closer() { ::close(fd); }
};

struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

std::string read_host_descriptor(int fd, std::size_t max_bytes, std::string& bytes)
{
    bytes.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    const auto too_big = [max_bytes] { return "more than " + std::to_string(max_bytes) + " bytes"; };
    // Saves reading a file already known to be too big; the loop below checks again, as this size
    // is only a snapshot.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_big();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Read to the end, not to the size: a file may grow or shrink meanwhile.
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, max_bytes + 1));
    // The buffer starts one byte larger than the file, so the read that meets the end needs no
    // growth. With max_bytes 100 and a 40-byte file it starts at 41; should the file grow, it goes
    // to 82, then 101, and filling all 101 proves the file too big.
    std::size_t have = 0;
    for (;;) {
        // There must be room before each read: asking for zero bytes returns 0, which would pass
        // for the end of the file.
        if (have == bytes.size()) {
            if (bytes.size() > max_bytes)
                return too_big();
            bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::strerror(errno);
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return have > max_bytes ? too_big() : std::string();
}

std::string read_host_file(const std::string& path, std::size_t max_bytes, host_file& file)
{
    file = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    const fd_closer closer{fd};
    std::string bytes;
    if (std::string error = read_host_descriptor(fd, max_bytes, bytes); !error.empty())
        return error;
    struct stat st {};
    ::fstat(fd, &st);
    file.bytes = std::move(bytes);
    file.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    return {};
}

void ensure_standard_descriptors()
{
    // Opened without O_CLOEXEC, so programs started later inherit these descriptors too.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the one that was closed.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool is_host_folder(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string list_host_folder(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    const std::unique_ptr<DIR, dir_closer> dir(::opendir(path.c_str()));
    if (!dir)
        return std::strerror(errno);
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        return std::strerror(errno);
    // readdir promises no order. Sorting by byte value makes the result repeatable, with "B"
    // before "a".
    std::sort(names.begin(), names.end());
    return {};
}

} // namespace platform
