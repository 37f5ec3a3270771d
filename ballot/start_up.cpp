// The shell's start: its own arguments, the nickname (asked for, or the
// handle of a kept ballot to go on with), the entry list and the ballot's
// ratings and comments put back.

#include "ballot/shell.h"

#include "platform/dos/host_files.h"

#include <algorithm>

namespace ballot {

std::string make_file_stem(std::string_view nickname)
{
    std::string stem(nickname.substr(0, 8));
    for (char& c : stem) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 32 || u == 127)
            c = '_';
    }
    // A leading dot would hide the ballot (and "." or ".." would name a directory).
    if (!stem.empty() && stem.front() == '.')
        stem.front() = '_';
    return stem;
}

bool read_entry_list(platform::pc_state& pc_state, ballot_state& s, const std::string& path, std::string& error)
{
    entry_list list;
    if (!ballot::read_entry_list(pc_state, path, list, error))
        return false;
    std::copy(list.titles.begin(), list.titles.end(), s.titles.begin());
    std::copy(list.paths.begin(), list.paths.end(), s.paths.begin());
    s.entry_count = static_cast<std::int16_t>(list.titles.size());
    return true;
}

bool read_arguments(std::span<const std::string> args, shell_arguments& out, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* value = a == "--resume"     ? &out.resume
                             : a == "--box"      ? &out.box.box
                             : a == "--key-file" ? &out.box.key_file
                                                 : nullptr;
        if (!value)
            continue; // as the shell always has, it passes over what it does not know
        if (i + 1 >= args.size()) {
            error = "ballot: " + a + " needs a value";
            return false;
        }
        *value = args[++i];
    }
    if (!out.box.box.empty() && out.box.key_file.empty()) {
        error = "ballot: --box needs --key-file FILE, the file holding your vote key";
        return false;
    }
    return true;
}

bool resumed_ballot(const std::string& path, std::string& bytes, std::string& nickname)
{
    if (path.empty())
        return false;
    platform::host_file file;
    if (!platform::read_host_file(path, max_ballot_bytes, file).empty() || !handle_of(file.bytes, nickname) ||
        nickname.empty())
        return false;
    bytes = std::move(file.bytes);
    return true;
}

bool ask_nickname(platform::machine& pc, ballot_state& s)
{
    while (s.nickname.empty()) {
        pc.write_line("what's yer nick buddy? ");
        s.nickname = pc.read_line();
        if (s.nickname.empty() && pc.state().window_closed)
            return false;
    }
    return true;
}

// The rows that held no character left no trace in the ballot, so the
// rest close up.
void restore_ballot(ballot_state& s, const ballot_contents& ballot)
{
    for (int e = 0; e < s.entry_count; ++e) {
        const ballot_block& block = ballot.blocks[static_cast<std::size_t>(e)];
        s.scores[static_cast<std::size_t>(e)] = block.rating;
        for (std::size_t r = 0; r < block.rows.size(); ++r)
            for (std::size_t c = 0; c < block.rows[r].size(); ++c)
                s.comment_store[store_index(static_cast<int>(r), static_cast<int>(c), e)] =
                    static_cast<std::uint8_t>(block.rows[r][c]);
    }
}

} // namespace ballot
