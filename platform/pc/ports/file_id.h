#pragma once
// Which file a path names, whatever the path: the machine keeps the files
// its run reads so that nothing it writes on request replaces them. The
// file system is the host's; identify_file is written above the PC.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Two names of one file agree.
struct file_id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const file_id&) const = default;
};

// What the path names now, following links; nothing when there is nothing.
std::optional<file_id> identify_file(const std::string& path);

} // namespace platform
