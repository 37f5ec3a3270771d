// Writing the ballot: its bytes from the ratings and the comment store,
// the file placed safely beside those of other voters, and the progress
// handed to a host that may close without an ending.

#include "ballot/shell.h"

#include "platform/dos/text_file.h"

#include <vector>

namespace ballot {
namespace {

// NICK.VOT, then NICK_1.VOT to NICK_99.VOT for voters who share a stem.
constexpr int numbered_ballots = 99;

// One past the last character of a stored row that is neither blank nor NUL.
int stored_row_length(const ballot_state& s, int entry, int row)
{
    for (int c = last_column; c >= 0; --c)
        if (is_character(s.comment_store[store_index(row, c, entry)]))
            return c + 1;
    return 0;
}

} // namespace

std::string ballot_bytes(const ballot_state& s)
{
    ballot_contents ballot{s.nickname, {}};
    for (int e = 0; e < s.entry_count; ++e) {
        ballot_block& block = ballot.blocks.emplace_back();
        const int score = s.scores[static_cast<std::size_t>(e)];
        block.rating = static_cast<std::int8_t>(score >= 0 && score <= 9 ? score : -1);
        for (int r = 0; r < comment_rows; ++r) {
            const int n = stored_row_length(s, e, r);
            if (n == 0)
                continue;
            std::string& row = block.rows.emplace_back();
            for (int c = 0; c < n; ++c)
                row += static_cast<char>(s.comment_store[store_index(r, c, e)]);
        }
    }
    return format_ballot(ballot);
}

void keep_progress(platform::machine& pc, ballot_state& s)
{
    if (!pc.wants_progress())
        return;
    if (s.mode == 1)
        save_comment(pc, s, s.current_entry); // the store lags the screen until then
    pc.keep_progress(s.file_stem + ".VOT", ballot_bytes(s));
}

std::string write_ballot_file(platform::machine& pc, ballot_state& s)
{
    const std::string bytes = ballot_bytes(s);
    std::vector<std::string> names{s.file_stem + ".VOT"};
    for (int n = 1; n <= numbered_ballots; ++n)
        names.push_back(s.file_stem + "_" + std::to_string(n) + ".VOT");
    // A voter who changes their mind replaces their own ballot; one of
    // another handle whose nickname shares the stem stays.
    const std::string voter = handle_key(s.nickname);
    const auto own = [&voter](std::string_view head) {
        std::string handle;
        return handle_of(head, handle) && handle_key(handle) == voter;
    };
    std::string error;
    const std::string name = platform::place_file(names, bytes, own, error);
    if (name.empty()) {
        pc.write_line("the ballot could not be written: " + error);
        return name;
    }
    if (name != names.front())
        pc.write_line("ballot written to " + name + " instead");
    pc.keep_file(name);
    return name;
}

} // namespace ballot
