#include "pack/programs.h"

#include "ballot/ballot.h"
#include "smear/smear.h"
#include "stagger/stagger.h"
#include "tally/tally.h"
#include "tumble/tumble.h"
#include "twinkle/twinkle.h"

#include <array>

// haze's two builds keep their names apart (haze/build.h); one header
// cannot declare both, so they are named here.
namespace haze {
namespace free_running_build {
int haze_main(platform::machine& pc, std::span<const std::string> args);
}
namespace retrace_paced_build {
int haze_main(platform::machine& pc, std::span<const std::string> args);
}
} // namespace haze

namespace pack {
namespace {

// The prizegiving is the only way tally runs on the virtual PC.
int tally_show(platform::machine& pc, std::span<const std::string> args)
{
    std::vector<std::string> with_show(args.begin(), args.end());
    with_show.insert(with_show.begin(), "--show");
    return tally::show_main(pc, with_show);
}

constexpr std::array<platform::program_entry, 8> table = {{
    {"ballot", ballot::ballot_main},
    {"haze", haze::free_running_build::haze_main},
    {"haze_retrace", haze::retrace_paced_build::haze_main},
    {"smear", smear::smear_main},
    {"stagger", stagger::stagger_main},
    {"tally", tally_show},
    {"tumble", tumble::tumble_main},
    {"twinkle", twinkle::twinkle_main},
}};

} // namespace

std::span<const platform::program_entry> programs()
{
    return table;
}

} // namespace pack
