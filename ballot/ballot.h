#pragma once
// The voting shell: a voter types a nickname, pages through the entries of
// nxv.dat, runs them, rates and comments each, and leaves a ballot file.
// This is what the rest of the pack uses; the shell's parts meet in shell.h.

#include "ballot/ballot_file.h"
#include "ballot/entry_list.h"
#include "platform/pc/machine.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class box_client;
}

namespace ballot {

inline constexpr int comment_rows = 25;
inline constexpr int comment_columns = 80;

// The shell's whole state, one run's worth.
struct ballot_state {
    std::string nickname;
    std::string file_stem;
    std::array<std::string, 100> titles;
    std::array<std::string, 100> paths;
    std::int16_t entry_count = 0;
    std::array<std::int16_t, max_entries> scores{};
    std::array<std::int16_t, max_entries> cursor_columns{};
    std::array<std::int16_t, max_entries> cursor_rows{};
    std::uint8_t current_entry = 0;
    std::uint8_t mode = 0;
    bool quit_requested = false;
    bool abandon_requested = false;
    std::vector<std::uint8_t> comment_store;
};

// The ballot file's stem: the first 8 characters, made safe as a file name.
std::string make_file_stem(std::string_view nickname);

// Reads the entry list; false with a one-line reason when it cannot be used.
bool read_entry_list(platform::pc_state& pc_state, ballot_state& s, const std::string& path, std::string& error);

// An entry's line in the VOTE page's list: number, title cut to its field, blanks.
std::string list_line(int index, std::string_view title); // index from 0, shown from 1

// The shell; box is where a finished ballot is handed in (none: nowhere).
int shell_main(platform::machine& pc, std::span<const std::string> args, platform::box_client* box);
// The shell on a host without a ballot box: the registry's entry.
int ballot_main(platform::machine& pc, std::span<const std::string> args);

} // namespace ballot
