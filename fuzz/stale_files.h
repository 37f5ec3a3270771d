#pragma once
// Temporary files named after the process that made them. A crash ends a
// fuzzer without its exit handlers, so each start removes what processes
// that are gone left behind.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fuzz {

// "<folder>/<stem>.<pid>.XXXXXX", for mkstemp or mkdtemp.
inline std::string temporary_pattern(std::string_view folder, std::string_view stem)
{
    return std::string(folder) + "/" + std::string(stem) + "." + std::to_string(::getpid()) + ".XXXXXX";
}

inline void remove_stale(std::string_view folder, std::string_view stem)
{
    std::error_code error;
    const std::string prefix = std::string(stem) + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::size_t dot = name.find('.', prefix.size());
        if (dot == std::string::npos)
            continue;
        const std::string pid = name.substr(prefix.size(), dot - prefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9)
            continue;
        if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), error);
    }
}

} // namespace fuzz
