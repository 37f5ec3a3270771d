#include "platform/launchers/in_process_launcher.h"

#include "platform/dos/program_start.h"
#include "platform/pc/machine.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <exception>

namespace platform {

std::string in_process_launcher::program_name(std::string_view dos_path)
{
    const std::size_t slash = dos_path.find_last_of("\\/");
    std::string name(slash == std::string_view::npos ? dos_path : dos_path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    name.resize(without_program_extension(name).size());
    return name;
}

namespace {

// exit and quick_exit called by a program running in this process would
// end the shell with it. While one runs, handlers registered just before it
// jump back to its launcher instead. The C handlers take no context, so
// where to jump is kept here, one per process, put back as runs nest.
struct exit_trap {
    std::jmp_buf* back = nullptr;
};
exit_trap& trap()
{
    static exit_trap one;
    return one;
}

extern "C" void on_exit_in_program()
{
    if (std::jmp_buf* back = trap().back) {
        trap().back = nullptr;
        std::longjmp(*back, 1);
    }
}

enum class ending { returned, exited, threw_exception, threw_other, left_the_process };

// Runs the program; its frames hold everything that needs destroying, so
// a jump back past them skips only what the program itself left.
ending run_trapped(const program_entry& entry, machine& pc, int& exit_code, std::string& what)
{
    try {
        exit_code = entry.main(pc, {});
        return ending::returned;
    } catch (const program_exit& e) {
        exit_code = e.code;
        return ending::exited;
    } catch (const std::exception& e) {
        what = e.what();
        return ending::threw_exception;
    } catch (...) {
        return ending::threw_other;
    }
}

ending run_contained(const program_entry& entry, machine& pc, int& exit_code, std::string& what)
{
    std::jmp_buf back;
    std::jmp_buf* const outer = trap().back;
    std::atexit(on_exit_in_program);
#ifndef __EMSCRIPTEN__
    // The browser's run time has no quick_exit, and runs no exit handlers.
    std::at_quick_exit(on_exit_in_program);
#endif
    trap().back = &back;
    if (setjmp(back) != 0) {
        trap().back = outer;
        return ending::left_the_process;
    }
    const ending how = run_trapped(entry, pc, exit_code, what);
    trap().back = outer;
    return how;
}

} // namespace

launch_result in_process_launcher::run_program(machine& pc, std::string_view dos_path)
{
    const std::string name = program_name(dos_path);
    const auto entry =
        std::find_if(programs_.begin(), programs_.end(), [&](const program_entry& p) { return p.name == name; });
    if (name.empty() || entry == programs_.end())
        return {dos_file_not_found, false, 0};
    launch_result result;
    std::string what;
    // What would have ended its process: the shell goes on without it.
    switch (run_contained(*entry, pc, result.exit_code, what)) {
    case ending::returned:
    case ending::exited: break;
    case ending::threw_exception:
        pc.write_error(name + " failed: " + what + "\n");
        result.crashed = true;
        break;
    case ending::threw_other:
        pc.write_error(name + " failed: an exception of no known kind\n");
        result.crashed = true;
        break;
    case ending::left_the_process:
        pc.write_error(name + " tried to end the whole process; only the program ended\n");
        result.crashed = true;
        break;
    }
    return result;
}

} // namespace platform
