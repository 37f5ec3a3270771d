// The count: the ballots that fit the list, one a voter, their ratings
// added up (or averaged, or trimmed) into places, and the comments beside.

#include "tally/tally.h"

#include "platform/pc/cp437.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace tally {
namespace {

// a ranks strictly above b.
bool better(const standing& a, const standing& b, count_method method)
{
    // Totals and trimmed totals compare on points alone. Equal points give false both ways round,
    // which is what makes two entries share a place.
    if (method != count_method::average)
        return a.points > b.points;
    if (a.ranked != b.ranked)
        return a.ranked;
    // Entries without a vote go below those with one before any average is compared, so the
    // product further down never meets a zero count.
    if ((a.votes > 0) != (b.votes > 0))
        return a.votes > 0;
    if (a.votes == 0)
        return false;
    // Compares the averages without dividing, by cross-multiplying; both vote counts are positive
    // here, so the direction holds. 17 points from 2 votes beat 25 from 3, since 17 * 3 = 51 is
    // more than 25 * 2 = 50.
    return a.points * b.votes > b.points * a.votes;
}

// The count; with `owned` (the same ballots, the caller's to give up) the
// comments are moved out of them rather than copied, which on a party's
// hundred thousand ballots is most of the count's time.
results count_of(std::span<const std::string> titles, std::span<const ballot_source> ballots,
                 const tally_options& options, std::span<ballot_source> owned)
{
    results r;
    r.method = options.method;
    const int entries = static_cast<int>(titles.size());

    // source points into the ballots span, and its distance from the start later finds the same
    // ballot in owned.
    struct readable {
        const ballot_source* source;
        std::string key;
        bool counts = true;
    };
    std::vector<readable> read;
    read.reserve(ballots.size());
    for (const ballot_source& b : ballots) {
        if (!b.rejection.empty()) {
            // A ballot that arrives with a rejection keeps that reason, and its block count is not
            // looked at. What passes both tests has one block per title, which the indexing by
            // entry below relies on.
            r.rejected.push_back({b.name, b.rejection});
        } else if (b.contents.blocks.size() != titles.size()) {
            r.rejected.push_back({b.name, "read for a list of " + std::to_string(b.contents.blocks.size()) +
                                              " entries, not " + std::to_string(titles.size())});
        } else {
            read.push_back({&b, ballot::handle_key(b.contents.handle), true});
        }
    }

    // One voter, one ballot: per handle the newest file (the latest change,
    // and of equal times the name that sorts last, so that the order of the
    // inputs never decides), or none.
    const auto later = [](const ballot_source& a, const ballot_source& b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.name > b.name;
    };
    struct handle_group {
        std::size_t files = 0;
        std::size_t newest = 0;
    };
    std::unordered_map<std::string, handle_group> by_handle;
    // The groups must be complete before any ballot is judged, because the newest file of a handle
    // may come last in the input.
    for (std::size_t i = 0; i < read.size(); ++i) {
        handle_group& g = by_handle[read[i].key];
        // The first file of a handle becomes the newest without a comparison; the count goes up
        // either way.
        if (g.files++ == 0 || later(*read[i].source, *read[g.newest].source))
            g.newest = i;
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        const handle_group& g = by_handle[read[i].key];
        if (g.files < 2)
            continue;
        const ballot_source& one = *read[i].source;
        const ballot_source& newest = *read[g.newest].source;
        const std::string handle = "handle \"" + platform::cp437_pictures_to_utf8(one.contents.handle) + "\"";
        // Under this rule even the newest file is dropped, so the voter has no ballot in the
        // count.
        if (options.duplicates == duplicate_rule::reject) {
            read[i].counts = false;
            r.duplicated.push_back(
                {one.name, handle + " is on " + std::to_string(g.files) + " ballots; none of them counts"});
        } else if (i != g.newest) {
            read[i].counts = false;
            r.duplicated.push_back({one.name, newest.modified_ns == one.modified_ns
                                                  ? handle + " is on " + newest.name +
                                                        ", which has the same modification time and comes later by name"
                                                  : handle + " is on the newer " + newest.name});
        }
    }

    std::vector<std::vector<int>> votes(static_cast<std::size_t>(entries));
    r.comments.resize(static_cast<std::size_t>(entries));
    for (const readable& one : read) {
        if (!one.counts)
            continue;
        ++r.counted;
        for (int e = 0; e < entries; ++e) {
            const ballot::ballot_block& block = one.source->contents.blocks[static_cast<std::size_t>(e)];
            // A negative rating means no vote, while 0 is a vote and counts towards the average.
            if (block.rating >= 0)
                votes[static_cast<std::size_t>(e)].push_back(block.rating);
            // Comments do not depend on the rating: an entry left unrated can still carry one.
            if (block.rows.empty())
                continue;
            std::vector<comment>& list = r.comments[static_cast<std::size_t>(e)];
            // Each block is visited once and its rows are not read again, so they can be moved
            // out. The handle is copied in both cases, as the ballot's later entries need it too.
            if (owned.empty())
                list.push_back({one.source->contents.handle, block.rows});
            else
                list.push_back(
                    {one.source->contents.handle, std::move(owned[static_cast<std::size_t>(one.source - ballots.data())]
                                                                .contents.blocks[static_cast<std::size_t>(e)]
                                                                .rows)});
        }
    }

    std::vector<standing> table(static_cast<std::size_t>(entries));
    for (int e = 0; e < entries; ++e) {
        standing& s = table[static_cast<std::size_t>(e)];
        std::vector<int>& v = votes[static_cast<std::size_t>(e)];
        s.number = e + 1;
        s.title = titles[static_cast<std::size_t>(e)];
        if (options.method == count_method::trimmed && static_cast<int>(v.size()) >= trim_from_votes) {
            const auto [low, high] = std::minmax_element(v.begin(), v.end());
            // One lowest and one highest rating go, even when others equal them. If 2, 7, 7, 9, 10
            // are enough votes to trim, 35 - 2 - 10 leaves 23 points from 3 votes.
            s.points = std::accumulate(v.begin(), v.end(), std::int64_t{0}) - *low - *high;
            s.votes = static_cast<int>(v.size()) - 2;
        } else {
            s.points = std::accumulate(v.begin(), v.end(), std::int64_t{0});
            s.votes = static_cast<int>(v.size());
        }
        // The minimum number of votes matters only for averages; with the other methods every
        // entry is ranked.
        s.ranked = options.method != count_method::average || s.votes >= options.min_votes;
    }
    // A place is one more than the number of entries strictly better, so points of 30, 20, 20 and
    // 10 give places 1, 2, 2 and 4.
    for (standing& s : table)
        s.place = 1 + static_cast<int>(std::count_if(table.begin(), table.end(), [&](const standing& other) {
                      return better(other, s, options.method);
                  }));
    // Stable, so entries that share a place stay in list order. The comments are not sorted along:
    // they are still indexed by number - 1.
    std::stable_sort(table.begin(), table.end(),
                     [](const standing& a, const standing& b) { return a.place < b.place; });
    r.table = std::move(table);
    return r;
}

} // namespace

results count_ballots(std::span<const std::string> titles, std::span<const ballot_source> ballots,
                      const tally_options& options)
{
    return count_of(titles, ballots, options, {});
}

results count_ballots(std::span<const std::string> titles, std::vector<ballot_source>&& ballots,
                      const tally_options& options)
{
    // Both spans view the same vector, so positions in one hold for the other. Afterwards the
    // counted ballots have lost their comment rows.
    return count_of(titles, ballots, options, ballots);
}

int exit_status(const results& r, const tally_options& options)
{
    // Duplicates affect the status only under the reject rule; otherwise they are merely listed.
    const bool duplicates_rejected = options.duplicates == duplicate_rule::reject && !r.duplicated.empty();
    return r.rejected.empty() && !duplicates_rejected ? exit_read_all : exit_some_rejected;
}

} // namespace tally
