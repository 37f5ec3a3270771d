#pragma once
// Starting another program of the pack on the running machine, as DOS's
// EXEC does. Natively each program is a process of its own that shares the
// machine (native_launcher); where there are no processes, as in a
// browser, it runs in this one, from a table of the pack's programs.

#include <span>
#include <string>
#include <string_view>

namespace platform {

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

class in_process_launcher final : public launcher {
public:
    explicit in_process_launcher(std::span<const program_entry> programs) : programs_(programs) {}
    launch_result run_program(machine& pc, std::string_view dos_path) override;

    // The program a path names: its last part without case and without a
    // final ".EXE" or ".COM" ("FX\HAZE.EXE" and "../bin/haze" are "haze").
    static std::string program_name(std::string_view dos_path);

private:
    std::span<const program_entry> programs_;
};

} // namespace platform
