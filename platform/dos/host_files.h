#pragma once
// Whole files and folders of the host, for programs that read outside the
// virtual PC's DOS files (the tally reads folders of ballots).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct host_file {
    std::string bytes;
    std::int64_t modified_ns = 0; // last change, nanoseconds since 1970
    // Which file it is, whatever the path: two names of one file agree.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A regular file's bytes, refused when it holds more than max_bytes: "" or
// the reason. A FIFO or device is refused without waiting on it.
std::string read_host_file(const std::string& path, std::size_t max_bytes, host_file& file);

// The same for a file already open (a FIFO opened without blocking is
// refused, never waited on); `bytes` is reused, so its room carries over.
std::string read_host_descriptor(int fd, std::size_t max_bytes, std::string& bytes);

bool is_host_folder(const std::string& path);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were
// closed), so that no file opened later takes their place and receives
// what is meant for the console. Called first thing by every program.
void ensure_standard_descriptors();

// The names in a folder, "." and ".." left out, in byte order: "" or the reason.
std::string list_host_folder(const std::string& path, std::vector<std::string>& names);

} // namespace platform
