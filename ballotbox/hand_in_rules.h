#pragma once
// The one rule for a group of hand-ins, whatever the store: a pure function
// from what the store read for the group (its keys, its remembered
// submission ids, the ballots in the box and their nicknames, the voting
// times and the store's clock) to each submission's answer and what to
// write. A store only reads and writes; it never decides.

#include "ballotbox/store.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ballotbox {

// What a group needs read: its keys (each once, in byte order: the order
// a store locks them in, so that two boxes never wait for each other in a
// ring), its (key, submission id) pairs and its nicknames, each once.
struct hand_in_wants {
    std::vector<key_hash> keys;
    std::vector<std::pair<key_hash, std::string>> submissions;
    std::vector<std::string> handles;
};
hand_in_wants wanted_for(std::span<const submission> group);

// One of the group's keys, as the store has it (locked against other boxes
// until the transaction ends).
struct key_on_file {
    key_hash key{};
    bool revoked = false;
    ballot_bucket bucket;
    std::string receipt; // of its ballot in the box, "" when none
    std::int64_t received_ns = 0;
};

struct remembered_submission {
    key_hash key{};
    std::string id;
    std::string receipt;
};

// The key whose ballot carries a nickname (a withdrawn key's carries none).
struct nickname_owner {
    std::string handle_key;
    key_hash key{};
};

struct hand_in_reads {
    std::int64_t now_ns = 0; // the store's clock, read in this transaction
    voting_times times;
    std::vector<key_on_file> keys;                  // those of the group's keys that were made
    std::vector<remembered_submission> submissions; // at least the group's pairs the store remembers
    std::vector<nickname_owner> owners;             // the group's nicknames some ballot carries
};

struct ballot_write {
    key_hash key{};
    std::string handle_key;
    std::string bytes;
    std::array<std::uint8_t, salt_bytes> salt{};
    std::string receipt;
    std::int64_t received_ns = 0;
    std::string submission_id;
};

struct bucket_write {
    key_hash key{};
    ballot_bucket bucket;
};

struct hand_in_writes {
    std::vector<bucket_write> buckets; // each key's bucket as it ends, once a key
    // Every ballot taken, in order: a later one of a key replaces its earlier.
    // A store that writes only each key's last must first clear the
    // nicknames of those keys, as a key may have handed its own to another.
    std::vector<ballot_write> ballots;
    // Keys with a ballot taken: their remembered ids are cut to the newest
    // remembered_submissions once the taken ones are in.
    std::vector<key_hash> pruned;
    std::int64_t taken = 0; // for the count of hand-ins
};

struct hand_in_decision {
    std::vector<submit_result> results; // one a submission, in order
    hand_in_writes writes;
};

// Each submission decided in order, seeing what those before it in the
// group decided, as though each were handed in alone at reads.now_ns.
hand_in_decision decide_hand_ins(std::span<const submission> group, const hand_in_reads& reads);

// A store's two steps of a hand-in, inside one transaction it holds open.
class hand_in_transaction {
public:
    virtual ~hand_in_transaction() = default;
    virtual hand_in_reads read(const hand_in_wants& wants) = 0;
    virtual void write(const hand_in_writes& writes) = 0;
};

} // namespace ballotbox
