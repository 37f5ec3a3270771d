#pragma once
// Every program of the pack, one row each: its name (as an entry list
// names it), its help, and its entry point. The rows are pack/programs.json,
// written into C++ at configure time; the native build makes one executable
// a row, the page its menu and the table it runs entries from, and the tests
// their lists (from the build's programs.json). A new program is its folder
// and one row (pack/README.md).

#include "platform/hosts/run.h"
#include "platform/pc/ports/launcher.h"

#include <span>
#include <string_view>

namespace pack {

struct program_row {
    bool in_menu; // the page's header links to it
    platform::program_info info;
    platform::program_main main;
};

std::span<const program_row> registry();

// The row of a name, or null.
const program_row* find_program(std::string_view name);

// The registry as a launcher's table.
std::span<const platform::program_entry> programs();

} // namespace pack
