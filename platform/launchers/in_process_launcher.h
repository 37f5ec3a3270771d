#pragma once
// A program run in this process, from a table of the pack's programs:
// where there are no processes, as in a browser, and in the tests.

#include "platform/pc/ports/launcher.h"

#include <span>
#include <string>
#include <string_view>

namespace platform {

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
