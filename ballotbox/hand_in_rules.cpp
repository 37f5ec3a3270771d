/*
 * Decides a group of ballot submissions against what the store read for them, and hands back the
 * answers with the writes to make. store::submit lists what the group needs through wanted_for,
 * then in one transaction reads it, passes it to decide_hand_ins and writes the result. The
 * decision works on maps copied from the reads, and each ballot taken updates them, so later
 * submissions of the group see it.
 */
#include "ballotbox/hand_in_rules.h"

#include <algorithm>
#include <functional>
#include <map>

namespace ballotbox {

hand_in_wants wanted_for(std::span<const submission> group)
{
    hand_in_wants w;
    for (const submission& s : group) {
        w.keys.push_back(s.key);
        w.submissions.emplace_back(s.key, s.id);
        w.handles.push_back(s.handle_key);
    }
    // std::unique drops only equal neighbours, so the sort must come first; it also gives the keys
    // their locking order.
    const auto unique = [](auto& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    unique(w.keys);
    unique(w.submissions);
    unique(w.handles);
    return w;
}

hand_in_decision decide_hand_ins(std::span<const submission> group, const hand_in_reads& reads)
{
    // The store's state as the group goes on: each decision changes it for the next.
    std::map<key_hash, key_on_file> keys;
    for (const key_on_file& k : reads.keys)
        keys[k.key] = k;
    std::map<std::pair<key_hash, std::string>, std::string> remembered;
    for (const remembered_submission& r : reads.submissions)
        remembered[{r.key, r.id}] = r.receipt;
    std::map<std::string, key_hash> owners;
    for (const nickname_owner& o : reads.owners)
        owners[o.handle_key] = o.key;
    std::map<key_hash, ballot_bucket> buckets; // those touched

    const std::int64_t now_ns = reads.now_ns;
    // Whole seconds, rounded down; one clock reading serves the group, so voting cannot close
    // halfway through it.
    const voting_state voting{reads.times, now_ns / 1'000'000'000};
    hand_in_decision d;
    d.results.reserve(group.size());
    // The first check that fails gives the answer. Until all have passed, only the bucket changes.
    const auto decide = [&](const submission& s) -> submit_result {
        const auto k = keys.find(s.key);
        if (k == keys.end())
            return {submit_outcome::unknown_key, {}, 0, 0};
        key_on_file& key = k->second;
        if (key.revoked)
            return {submit_outcome::revoked_key, {}, 0, 0};
        // A retry is answered as the first time was, even after the close.
        if (const auto seen = remembered.find({s.key, s.id}); seen != remembered.end())
            return {submit_outcome::repeated, seen->second, 0, 0};
        if (!voting.open())
            return {
                voting.times.not_yet_at(voting.now_s) ? submit_outcome::not_open : submit_outcome::closed, {}, 0, 0};
        int retry_after_s = 0;
        // key refers to the map's entry, so the group's next submission of this key meets the
        // bucket as left here. It is recorded even if a later check refuses the ballot.
        const bool taken = key.bucket.take(now_ns, retry_after_s);
        buckets[s.key] = key.bucket;
        if (!taken)
            return {submit_outcome::too_many_ballots, {}, 0, retry_after_s};
        // Only a ballot made from the one in the box replaces it.
        const bool voted = !key.receipt.empty();
        if (voted && !same_text(s.based_on, key.receipt))
            return {submit_outcome::newer_ballot, key.receipt, key.received_ns, 0};
        if (const auto owner = owners.find(s.handle_key); owner != owners.end() && owner->second != s.key)
            return {submit_outcome::handle_taken, {}, 0, 0};
        // The receipt stays empty at first because it is made from the salt drawn here.
        ballot_write b{s.key, s.handle_key, s.bytes, new_salt(), {}, now_ns, s.id};
        b.receipt = receipt_of(b.salt, s.bytes);
        // The key's earlier nickname is free once this ballot replaces it.
        std::erase_if(owners, [&](const auto& o) { return o.second == s.key; });
        owners[s.handle_key] = s.key;
        // The same key and id twice in one group are answered stored, then repeated with the same
        // receipt, and written once.
        remembered[{s.key, s.id}] = b.receipt;
        key.receipt = b.receipt;
        key.received_ns = now_ns;
        d.writes.ballots.push_back(b);
        ++d.writes.taken;
        return {voted ? submit_outcome::replaced : submit_outcome::stored, b.receipt, now_ns, 0};
    };
    for (const submission& s : group)
        d.results.push_back(decide(s));
    for (const auto& [key, bucket] : buckets)
        d.writes.buckets.push_back({key, bucket});
    // A key with two ballots taken is in the list twice, hence the sort and unique below.
    for (const ballot_write& b : d.writes.ballots)
        d.writes.pruned.push_back(b.key);
    std::sort(d.writes.pruned.begin(), d.writes.pruned.end());
    d.writes.pruned.erase(std::unique(d.writes.pruned.begin(), d.writes.pruned.end()), d.writes.pruned.end());
    return d;
}

std::vector<submit_result> store::submit(std::span<const submission> batch)
{
    std::vector<submit_result> results;
    if (batch.empty())
        return results;
    const hand_in_wants wants = wanted_for(batch);
    in_hand_in_transaction([&](hand_in_transaction& t) {
        // Run again from here when the store lost a race: decided afresh.
        hand_in_decision d = decide_hand_ins(batch, t.read(wants));
        t.write(d.writes);
        // Assigned whole, not appended, so a rerun replaces the answers of the attempt that was
        // lost.
        results = std::move(d.results);
    });
    return results;
}

} // namespace ballotbox
