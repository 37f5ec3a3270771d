// smear's command line from fuzzed bytes (arguments split at NUL), run
// headless to its end, and every argument read as a --clock value too.

#include "fuzz/fuzz_check.h"
#include "platform/hosts/run.h"
#include "platform/pc/machine.h"
#include "smear/smear.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t max_args = 8;
constexpr std::size_t max_arg_bytes = 32;
constexpr std::int64_t day_us = 24LL * 3600 * 1000000;

// Esc just after the start, so that one frame runs with the stars asked
// for; Esc at 0 would end the loop before its first frame.
constexpr std::string_view esc_script = "wait 1\nkey esc\n";

// Far below the 1 GiB of a real run: a huge -stars fails as quickly as it
// does on a full PC, and an accepted one stays short, so that a long run
// reaches its ten million inputs in well under an hour.
constexpr std::size_t memory_limit = std::size_t{256} << 10;

std::vector<std::string> split_arguments(std::string_view input)
{
    std::vector<std::string> args;
    if (input.empty())
        return args;
    for (;;) {
        const std::size_t nul = input.find('\0');
        args.emplace_back(input.substr(0, std::min(nul, max_arg_bytes)));
        if (nul == std::string_view::npos || args.size() == max_args)
            break;
        input.remove_prefix(nul + 1);
    }
    return args;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // smear's closing text goes to standard output on every run; libFuzzer
    // reports on standard error, which stays.
    fuzz::check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string> args = split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));

    for (const std::string& a : args) {
        const std::int64_t t = platform::parse_clock(a);
        fuzz::check(t == -1 || (t >= 0 && t < day_us && t % 1000000 == 0), "a clock outside the day");
    }

    platform::headless_setup setup;
    setup.args = args;
    setup.before = [](platform::machine& pc) { pc.memory_limit = memory_limit; };
    const platform::headless_result result = platform::run_headless(smear::smear_main, esc_script, setup);
    fuzz::check(result.exit_code == smear::exit_normal || result.exit_code == smear::exit_no_memory,
                "smear ended with an unknown code");
    fuzz::check(result.state->video_mode == platform::mode_text, "smear did not return to text mode");
    return 0;
}
