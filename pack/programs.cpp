#include "pack/programs.h"

#include "ballot/ballot.h"
#include "smear/smear.h"
#include "stagger/stagger.h"
#include "tally/tally.h"
#include "tumble/tumble.h"
#include "twinkle/twinkle.h"

#include <algorithm>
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

constexpr std::array<std::string_view, 3> ballot_values = {"--resume", "--box", "--key-file"};
constexpr std::array<std::string_view, 1> smear_values = {"-stars"};

constexpr std::string_view haze_notes = "A key fades the palette out over 255 frames; two credit lines then fade in "
                                        "and out.";

// One row a program. The build reads the start of each row too, whether
// the page's menu has it and its name: {true or false, {"its name", ...
const std::array<program_row, 8> rows = {{
    {true,
     {"ballot", "the voting shell: rate, comment and run the entries listed in nxv.dat",
      "[--resume BALLOT] [--box URL --key-file FILE]",
      "Reads nxv.dat (title and program path, one pair of lines an entry) from the\n"
      "current directory and writes the ballot as NICKNAME.VOT there (first 8\n"
      "characters of the nickname). Tab changes page, Esc saves and quits.\n"
      "--resume BALLOT goes on with a ballot kept earlier (the page keeps one when\n"
      "a voter leaves mid-vote): its nickname, ratings and comments.\n"
      "--box URL hands the ballot just written in to the party's ballot box as well,\n"
      "under the vote key held in --key-file FILE, and says whether it was received\n"
      "(with its receipt, kept in NICKNAME.RCT) or why not; the file stays either way.\n"
      "ballot --hand-in FILE --box URL --key-file FILE [--replace] hands a kept ballot\n"
      "in later, without the screens; --replace puts it in place of a newer ballot of\n"
      "yours in the box (see ballot --hand-in --help).",
      ballot_values},
     ballot::ballot_main},
    {true, {"stagger", "the drunk starfield: 100 swaying stars; any key ends it"}, stagger::stagger_main},
    {true,
     {"smear", "the smeared starfield: stars trail through a 64-colour gradient; Esc ends it", "[-stars N] [-gray]",
      "  -stars N  fly N stars (at least 10, default 1500)\n"
      "  -gray     a grey ramp instead of the colour gradient\n"
      "Ends with exit code 2, or 909 (141 as seen by the caller) when memory runs out.",
      smear_values},
     smear::smear_main},
    {true,
     {"haze", "the blurred starfield, as fast as the machine allows; any key ends it", {}, haze_notes},
     haze::free_running_build::haze_main},
    {true,
     {"haze_retrace", "the blurred starfield, one frame per display refresh; any key ends it", {}, haze_notes},
     haze::retrace_paced_build::haze_main},
    {true,
     {"twinkle", "a lattice of stars at 16 depths, then stars twinkling over a flashing background; any key ends it",
      "[--calm]",
      "Photosensitivity warning: once the lattice is drawn, the whole background\n"
      "flashes in a new random colour about 15 times a second until a key is\n"
      "pressed. Do not run it if flashing lights affect you. --calm changes the\n"
      "background at most 3 times a second (the usual limit for photosensitive\n"
      "safety); the stars twinkle as before."},
     twinkle::twinkle_main},
    {true,
     {"tumble",
      "tumbling environment-mapped rings over a porthole starfield; hold Esc to end",
      {},
      "Prints the frames per second it drew when it ends."},
     tumble::tumble_main},
    {false,
     {"tally", "the prizegiving: the places revealed from last to first, one a key",
      "[tally options] BALLOT_OR_FOLDER...", "The tally options are those of tally --help.", tally::value_options},
     tally_show},
}};

const std::array<platform::program_entry, rows.size()> entries = [] {
    std::array<platform::program_entry, rows.size()> out{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = {rows[i].info.name, rows[i].main};
    return out;
}();

} // namespace

std::span<const program_row> registry()
{
    return rows;
}

const program_row* find_program(std::string_view name)
{
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const program_row& r) { return r.info.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

std::span<const platform::program_entry> programs()
{
    return entries;
}

} // namespace pack
