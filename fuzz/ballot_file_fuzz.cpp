// A ballot file from fuzzed bytes, through the tally's strict reader and its
// count. Byte 0 picks the entry list's length (1 to 20) and the count's
// method; the rest is the file.

#include "ballot/ballot_file.h"
#include "fuzz/fuzz_check.h"
#include "tally/tally.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int entries = data[0] % 20 + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    ballot::ballot_contents ballot;
    const std::string reason = ballot::parse_ballot(bytes, entries, ballot);
    if (reason.empty()) {
        // The layout has one spelling: what was read writes back byte for byte.
        fuzz::check(ballot::format_ballot(ballot) == bytes, "a ballot read back differently");
        fuzz::check(ballot.blocks.size() == static_cast<std::size_t>(entries), "a ballot with the wrong blocks");
        for (const ballot::ballot_block& block : ballot.blocks) {
            fuzz::check(block.rating >= -1 && block.rating <= 9, "a rating out of range");
            fuzz::check(block.rows.size() <= ballot::ballot_comment_rows, "too many comment rows");
            for (const std::string& row : block.rows)
                fuzz::check(!row.empty() && row.size() <= ballot::ballot_row_bytes, "a comment row out of size");
        }
    }

    // The same file twice: one voter, one ballot, whatever the method.
    tally::tally_options options;
    options.method = static_cast<tally::count_method>(data[0] / 20 % 3);
    options.min_votes = data[0] % 3;
    std::array<std::string, 20> titles;
    const std::array<tally::ballot_source, 2> sources = {tally::ballot_from_bytes("a.VOT", bytes, 1, entries),
                                                         tally::ballot_from_bytes("b.VOT", bytes, 2, entries)};
    const tally::results r = tally::count_ballots(
        std::span<const std::string>(titles.data(), static_cast<std::size_t>(entries)), sources, options);
    fuzz::check(r.counted == (reason.empty() ? 1 : 0), "a duplicate was counted");
    fuzz::check(r.rejected.size() == (reason.empty() ? 0u : 2u), "a rejection lost or made up");
    fuzz::check(r.table.size() == static_cast<std::size_t>(entries), "the table lost an entry");
    for (std::size_t i = 0; i < r.table.size(); ++i) {
        const tally::standing& s = r.table[i];
        fuzz::check(s.votes >= 0 && s.votes <= r.counted && s.points >= 0 && s.points <= 9 * s.votes,
                    "points or votes out of range");
        fuzz::check(s.place >= 1 && s.place <= static_cast<int>(i) + 1, "a place out of order");
    }
    (void)tally::format_json(r);
    (void)tally::format_csv(r);
    (void)tally::format_comments(r, true);
    return 0;
}
