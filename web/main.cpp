// The pack in a browser page: one module holding every program. The page
// calls main with a program's name and its arguments, as a shell would:
//   ballot                     the voting shell on the canvas
//   NAME --headless --script F an input script on the virtual clock, as natively
//   tally-count FILE ARGS...   tally's count as a plain command, its report in FILE
// Entries the shell starts run in this module, on the same machine.

#include "pack/programs.h"
#include "platform/output_file.h"
#include "platform/headless_backend.h"
#include "platform/launcher.h"
#include "platform/machine.h"
#include "platform/pc_state.h"
#include "platform/script.h"
#include "platform/web_backend.h"
#include "tally/tally.h"

#include <emscripten.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

EM_JS(void, tell_page_ended, (const char* program, int code), {
    if (Module.starfieldEnded)
        Module.starfieldEnded(UTF8ToString(program), code);
});

std::int64_t local_time_of_day_us()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000000;
}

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
    const auto programs = pack::programs();
    const auto entry = std::find_if(programs.begin(), programs.end(),
                                    [&](const platform::program_entry& p) { return p.name == name; });
    if (entry == programs.end())
        return fail("no program called " + name + " in the pack");

    bool headless = false;
    bool unthrottled = false;
    std::string script_file;
    std::int64_t clock_us = -1;
    std::vector<std::string> args;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::string& a = all[i];
        if (a == "--headless") {
            headless = true;
        } else if (a == "--unthrottled") {
            unthrottled = true;
        } else if ((a == "--script" || a == "--clock") && i + 1 < all.size()) {
            const std::string value = all[++i];
            if (a == "--script") {
                script_file = value;
            } else if ((clock_us = platform::parse_clock(value)) < 0) {
                return fail("--clock needs a time as HH:MM:SS, not \"" + value + "\"");
            }
        } else {
            args.push_back(a);
        }
    }

    std::optional<platform::script_player> player;
    if (!script_file.empty()) {
        std::ifstream in(script_file, std::ios::binary);
        if (!in)
            return fail("cannot read the script " + script_file);
        std::stringstream text;
        text << in.rdbuf();
        platform::script parsed;
        std::string error;
        if (!platform::parse_script(text.str(), parsed, error))
            return fail(script_file + ": " + error);
        player.emplace(std::move(parsed));
    }

    auto state = std::make_unique<platform::pc_state>();
    std::unique_ptr<platform::backend> host;
    if (headless) {
        state->start_time_of_day_us = clock_us >= 0 ? clock_us : 12LL * 3600 * 1000000;
        host = std::make_unique<platform::headless_backend>(std::move(player));
    } else {
        state->start_time_of_day_us = clock_us >= 0 ? clock_us : local_time_of_day_us();
        host = std::make_unique<platform::web_backend>("#screen", name, unthrottled);
    }
    platform::machine pc(*host, *state);
    platform::in_process_launcher launcher(programs);
    pc.programs = &launcher;
    pc.set_video_mode(platform::mode_text); // a DOS prompt's empty screen
    int code = 0;
    try {
        code = entry->main(pc, args);
    } catch (const platform::program_exit& e) {
        code = e.code;
    }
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
