#pragma once
// Where the box keeps its keys, ballots and voting times. One interface,
// so that another database can stand in for SQLite; every operation is one
// transaction, and a submission is answered only once it is durable.

#include "ballotbox/vote_key.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ballotbox {

// The store cannot be used (its disk, its database): the box answers 503.
struct store_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct new_key_record {
    key_hash hash{};
    bool remote = false;
};

enum class key_standing { unknown, valid, revoked };

struct key_lookup {
    key_standing standing = key_standing::unknown;
    bool remote = false;
    bool voted = false;
};

// Voting is open from `opens` (or always) until `closes` (or for ever),
// in seconds since 1970.
struct voting_times {
    std::optional<std::int64_t> opens;
    std::optional<std::int64_t> closes;
    bool open_at(std::int64_t now_s) const { return (!opens || now_s >= *opens) && (!closes || now_s < *closes); }
    // The organisers open it now (whatever close was set), or close it now.
    void open_now(std::int64_t now_s)
    {
        opens = now_s;
        closes.reset();
    }
    void close_now(std::int64_t now_s)
    {
        closes = now_s;
        if (opens && *opens > now_s)
            opens = now_s;
    }
};

struct submission {
    key_hash key{};
    std::string id;         // chosen by the client: a retry carries the same
    std::string bytes;      // the ballot, as handed in
    std::string handle_key; // whose ballot it is (ballot::handle_key)
    std::int64_t received_ns = 0;
};

enum class submit_outcome {
    stored,   // the first ballot of this key
    replaced, // a newer ballot of this key
    repeated, // this submission again: nothing changes
    unknown_key,
    revoked_key,
    closed,
    handle_taken, // another key hands in ballots under this handle
};

struct submit_result {
    submit_outcome outcome = submit_outcome::stored;
    std::string receipt; // stored, replaced, repeated
};

struct stored_ballot {
    std::string bytes;
    std::string receipt;
    std::int64_t received_ns = 0;
    bool remote = false;
};

struct box_status {
    std::int64_t keys = 0, remote_keys = 0, revoked_keys = 0;
    std::int64_t keys_used = 0; // keys with a ballot
    std::int64_t ballots = 0;   // counted: one per valid key
    std::int64_t remote_ballots = 0;
    std::int64_t submissions = 0; // every accepted hand-in, repeats left out
    std::int64_t submissions_last_hour = 0;
    voting_times voting;
};

class store {
public:
    virtual ~store() = default;
    virtual void add_keys(std::span<const new_key_record> keys) = 0;
    // False when no such key was made.
    virtual bool revoke_key(const key_hash& key) = 0;
    virtual key_lookup find_key(const key_hash& key) = 0;
    // Several submissions in one transaction, each decided as though alone,
    // in order, at time now_s; durable when this returns.
    virtual std::vector<submit_result> submit(std::span<const submission> batch, std::int64_t now_s) = 0;
    virtual voting_times voting() = 0;
    virtual void set_voting(const voting_times& times) = 0;
    // The newest ballot of every valid key, oldest first.
    virtual std::vector<stored_ballot> counted_ballots() = 0;
    virtual box_status status(std::int64_t now_s) = 0;
    // Wrong keys (or tokens) from an address: how many since since_ns, and
    // one more now (those older than forget_before_ns go).
    virtual int wrong_keys_since(const std::string& address, std::int64_t since_ns) = 0;
    virtual void note_wrong_key(const std::string& address, std::int64_t now_ns, std::int64_t forget_before_ns) = 0;
};

} // namespace ballotbox
