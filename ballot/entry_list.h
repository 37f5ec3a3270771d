#pragma once
// The entry list, nxv.dat: two lines an entry, the title and the program's
// path, read by the DOS text-file rules (CR, CR LF or LF; Ctrl-Z ends it).
// The shell reads it to vote on, the tally to count on: one reader.

#include "platform/pc/pc_state.h"

#include <string>
#include <vector>

namespace ballot {

inline constexpr int max_entries = 20; // the shell's scores and cursors have room for 20

struct entry_list {
    std::vector<std::string> titles;
    std::vector<std::string> paths;
};

// Reads the list at path through the PC's DOS files; false with a one-line
// reason when it cannot be used (missing, more than max_entries entries).
bool read_entry_list(platform::pc_state& pc_state, const std::string& path, entry_list& list, std::string& error);

} // namespace ballot
