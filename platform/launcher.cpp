/*
 * Runs a program of the pack inside the current process: the path is reduced to a bare lower-case
 * name, looked up in the program table, and the entry's main is called on the caller's machine. A
 * normal return and a thrown program_exit both yield an exit code, while a standard exception is
 * reported as a crash.
 */
#include "platform/launcher.h"

#include "platform/machine.h"
#include "platform/program_start.h"

#include <algorithm>
#include <exception>

namespace platform {

std::string in_process_launcher::program_name(std::string_view dos_path)
{
    const std::size_t slash = dos_path.find_last_of("\\/");
    std::string name(slash == std::string_view::npos ? dos_path : dos_path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // The length test keeps a bare ".exe" whole; "FX\HAZE.EXE" is "haze.exe" here and becomes
    // "haze".
    if (name.size() > 4 && (name.ends_with(".exe") || name.ends_with(".com")))
        name.resize(name.size() - 4);
    return name;
}

launch_result in_process_launcher::run_program(machine& pc, std::string_view dos_path)
{
    const std::string name = program_name(dos_path);
    const auto entry =
        std::find_if(programs_.begin(), programs_.end(), [&](const program_entry& p) { return p.name == name; });
    // A path ending in a slash leaves an empty name, which is refused like an unknown one.
    if (name.empty() || entry == programs_.end())
        return {dos_file_not_found, false, 0};
    launch_result result;
    try {
        result.exit_code = entry->main(pc, {});
    } catch (const program_exit& e) {
        result.exit_code = e.code;
    } catch (const std::exception& e) {
        // What would have ended its process: the shell goes on without it.
        pc.write_error(name + " failed: " + e.what() + "\n");
        result.crashed = true;
    }
    return result;
}

} // namespace platform
