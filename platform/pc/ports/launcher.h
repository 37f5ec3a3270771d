#pragma once
// Starting another program of the pack on the running machine, as DOS's
// EXEC does. Natively each program is a process of its own that shares the
// machine (native_launcher); where there are no processes, as in a
// browser, it runs in this one (in_process_launcher).

#include <span>
#include <string>
#include <string_view>

namespace platform {

// DOS's codes for a program that cannot be started.
inline constexpr int dos_file_not_found = 2;
inline constexpr int dos_path_not_found = 3;
inline constexpr int dos_access_denied = 5;
inline constexpr int dos_not_enough_memory = 8;
inline constexpr int dos_bad_format = 11;

class machine;

struct launch_result {
    int dos_error = 0;    // 0: it ran; else why it could not start (DOS codes)
    bool crashed = false; // it ended without leaving its own way
    int exit_code = 0;
};

class launcher {
public:
    virtual ~launcher() = default;
    // Runs the program a DOS path names to its end.
    virtual launch_result run_program(machine& pc, std::string_view dos_path) = 0;
};

using program_main = int (*)(machine& pc, std::span<const std::string> args);

struct program_entry {
    std::string_view name; // as a file name, lower case: "stagger"
    program_main main;
};

} // namespace platform
