#include "pack/programs.h"

#include "tally/tally.h"

#include <algorithm>
#include <string>
#include <vector>

// The rows themselves, registry() and programs() are written from
// pack/programs.json at configure time (pack/registry.cmake).
namespace pack {

// The prizegiving is the only way tally runs on the virtual PC.
int tally_show(platform::machine& pc, std::span<const std::string> args)
{
    // The arguments come as a read-only view, so they are copied to make room for one more. The
    // flag goes in front: {"a.vot"} reaches tally as {"--show", "a.vot"}.
    std::vector<std::string> with_show(args.begin(), args.end());
    with_show.insert(with_show.begin(), "--show");
    return tally::show_main(pc, with_show);
}

const program_row* find_program(std::string_view name)
{
    const auto rows = registry();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const program_row& r) { return r.info.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

} // namespace pack
