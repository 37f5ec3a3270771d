// The pack in a browser page: one module holding every program. The page
// calls main with a program's name and its arguments, as a shell would:
//   ballot                     the voting shell on the canvas
//   NAME --headless --script F an input script on the virtual clock, as natively
//   tally-count FILE ARGS...   tally's count as a plain command, its report in FILE
// Entries the shell starts run in this module, on the same machine.

#include "pack/programs.h"
#include "platform/hosts/host_table.h"
#include "platform/hosts/run_setup.h"
#include "platform/hosts/script.h"
#include "platform/launchers/in_process_launcher.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/pc_state.h"
#include "platform/writers/output_file.h"
#include "tally/tally.h"

#include <emscripten.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The page types pasted or dictated text at the pace the PC's key buffer
// drains: it reads how many keys wait there, and where the next one goes.
EM_JS(void, tell_page_key_buffer, (const std::uint8_t* head, const std::uint8_t* tail, int size), {
    Module.starfieldKeyBuffer = head ? function()
    {
        return {waiting : (HEAPU8[tail] - HEAPU8[head] + size) % size, tail : HEAPU8[tail], size : size};
    } : null;
});

EM_JS(void, tell_page_ended, (const char* program, int code), {
    if (Module.starfieldEnded)
        Module.starfieldEnded(UTF8ToString(program), code);
});

int fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
}

// The count without the prizegiving, for the page's count view: the report
// goes to a file the page offers, the reasons for set-aside files to the
// error output, which the page lists.
int count(const std::vector<std::string>& all)
{
    if (all.size() < 2)
        return fail("tally-count needs the file for the report");
    const tally::tally_run run = tally::run_tally(std::span<const std::string>(all).subspan(2));
    for (const std::string& line : run.errors)
        std::fprintf(stderr, "tally: %s\n", line.c_str());
    if (const std::string error = platform::write_output_file(all[1], run.output, {}); !error.empty())
        return fail(error);
    return run.status;
}

int run(const std::vector<std::string>& all)
{
    if (all.empty())
        return fail("no program named");
    const std::string name = all[0];
    if (name == "tally-count")
        return count(all);
    const pack::program_row* row = pack::find_program(name);
    if (!row)
        return fail("no program called " + name + " in the pack");

    // The window's options, as natively; those only a window has are
    // refused here rather than handed to the program.
    platform::platform_options options;
    std::vector<std::string> args(all.begin() + 1, all.end());
    if (const std::string error = platform::take_platform_options(row->info, args, options, platform::hosts());
        !error.empty())
        return fail(name + ": " + error);
    if (options.help) {
        std::fputs(platform::help_text(row->info, platform::hosts()).c_str(), stdout);
        return 0;
    }
    std::optional<platform::script_player> player;
    if (!options.script_file.empty())
        if (const std::string error = platform::load_script_file(options.script_file, player); !error.empty())
            return fail(error);

    auto state = std::make_unique<platform::pc_state>();
    state->start_time_of_day_us = platform::start_time_of_day_us(options);
    platform::host_request request{name, options, std::move(player), *state};
    std::string error;
    const std::unique_ptr<platform::backend> host = options.host->make(request, error);
    if (!host)
        return fail(name + ": " + error);
    platform::machine pc(*host, *state);
    platform::in_process_launcher launcher(pack::programs());
    platform::machine_drive(pc).set_programs(&launcher);
    tell_page_key_buffer(&state->key_head, &state->key_tail, platform::key_buffer_size);
    const int code = platform::run_program_on(pc, row->main, args);
    tell_page_key_buffer(nullptr, nullptr, 0);
    host->finish(pc);
    // The last picture stays on the canvas, without the ended program's
    // pointer, which no one can move any more.
    while (pc.state().mouse_counter >= 0)
        pc.mouse_hide();
    host->present(pc.state());
    std::fflush(stdout);
    return code & 0xFF;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = run(args);
    tell_page_ended(args.empty() ? "" : args[0].c_str(), code);
    return code;
}
