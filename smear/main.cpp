/*
 * Hands the command line, the program's name and help text, and smear::smear_main to
 * platform::run_main, whose result becomes the exit code.
 */
#include "platform/run.h"
#include "smear/smear.h"

namespace {
// Options whose value is the next word, as in "-stars 2000"; -gray takes none, so it is not
// listed.
constexpr std::string_view value_options[] = {"-stars"};
} // namespace

int main(int argc, char** argv)
{
    return platform::run_main(argc, argv,
                              {"smear", "the smeared starfield: stars trail through a 64-colour gradient; Esc ends it",
                               "[-stars N] [-gray]",
                               "  -stars N  fly N stars (at least 10, default 1500)\n"
                               "  -gray     a grey ramp instead of the colour gradient\n"
                               "Ends with exit code 2, or 909 (141 as seen by the caller) when memory runs out.",
                               value_options},
                              smear::smear_main);
}
