/*
 * Runs one program from script text on a fresh machine and hands back its exit code, console text
 * and final state.
 */
#include "platform/hosts/headless_run.h"

#include "platform/hosts/headless_backend.h"
#include "platform/hosts/script.h"
#include "platform/pc/machine_drive.h"

#include <stdexcept>

namespace platform {

headless_result run_headless(const program_body& program, std::string_view script_text, const headless_setup& setup)
{
    script parsed;
    std::string error;
    if (!parse_script(script_text, parsed, error))
        throw std::invalid_argument(error);
    headless_result result;
    // On the heap, so the state stays at one address for the machine and outlives it in the
    // result.
    result.state = std::make_unique<pc_state>();
    result.state->start_time_of_day_us = parse_clock(setup.clock);
    headless_backend host{script_player(std::move(parsed))};
    machine pc(host, *result.state);
    machine_drive(pc).set_programs(setup.programs);
    // Runs once the launcher is set and before the program starts; an empty function is skipped.
    if (setup.before)
        setup.before(pc);
    result.exit_code = run_program_on(pc, program, setup.args);
    result.console = pc.console_log();
    return result;
}

} // namespace platform
