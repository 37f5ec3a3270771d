#pragma once
// Where the box keeps its keys, ballots and voting times. One interface,
// so that another database can stand in for SQLite; every operation is one
// transaction, and a submission is answered only once it is durable. Every
// time that decides something is read from the store's own clock, inside
// the transaction that decides: boxes whose clocks differ still agree.

#include "ballotbox/vote_key.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ballotbox {

// A key hands in at most this many ballots a second, after a burst.
inline constexpr double ballots_a_second = 2;
inline constexpr double ballot_burst = 10;
// Submission ids remembered per key, newest first: a retry older than
// these is no longer "repeated", and as it was not made from the key's
// newest ballot it is refused as stale, never taken.
inline constexpr int remembered_submissions = 16;
inline constexpr std::int64_t guess_window_ns = 60'000'000'000;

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
    std::string receipt; // of the key's ballot in the box, "" when none
    bool voted() const { return !receipt.empty(); }
};

// Voting is open from `opens` (or always) until `closes` (or for ever),
// in seconds since 1970.
struct voting_times {
    std::optional<std::int64_t> opens;
    std::optional<std::int64_t> closes;
    bool open_at(std::int64_t now_s) const { return (!opens || now_s >= *opens) && (!closes || now_s < *closes); }
    bool not_yet_at(std::int64_t now_s) const { return opens && now_s < *opens; }
};

// The organisers open voting now (a close still ahead is kept, unless
// they clear it), or close it now.
enum class voting_change { open, open_clearing_close, close };
voting_times changed(voting_times v, voting_change change, std::int64_t now_s);

// The voting times, and the store's clock when they were read.
struct voting_state {
    voting_times times;
    std::int64_t now_s = 0;
    bool open() const { return times.open_at(now_s); }
};

struct submission {
    key_hash key{};
    std::string id;         // chosen by the client: a retry carries the same
    std::string bytes;      // the ballot, as handed in
    std::string handle_key; // whose ballot it is (ballot::handle_key)
    std::string based_on;   // the receipt of the ballot it was made from, "" for none
};

enum class submit_outcome {
    stored,   // the first ballot of this key
    replaced, // a newer ballot of this key, made from the one in the box
    repeated, // this submission again: nothing changes
    unknown_key,
    revoked_key,
    not_open,
    closed,
    handle_taken,     // another valid key hands in ballots under this handle
    newer_ballot,     // the key's ballot in the box is not the one this was made from
    too_many_ballots, // past the key's rate
};

struct submit_result {
    submit_outcome outcome = submit_outcome::stored;
    // stored, replaced, repeated: this ballot's; newer_ballot: the one in the box.
    std::string receipt;
    std::int64_t received_ns = 0; // when that ballot was handed in
    int retry_after_s = 0;        // too_many_ballots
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
    voting_state voting;
};

// Refusals and 503s of one box by the minute (its own clock) and the box's
// error word, added up in the store so that every box's are counted.
struct answer_tally {
    std::int64_t minute = 0; // minutes since 1970
    std::string reason;      // "unknown_key", "closed", "store_unavailable", ...
    std::int64_t count = 0;
};

// A box's last sign of life, stamped by the store's clock.
struct box_heartbeat {
    std::string box; // where it listens, "HOST:PORT"
    std::int64_t pid = 0;
    std::int64_t started_s = 0; // by the box's clock
    std::int64_t seen_ns = 0;   // by the store's clock
};

struct minute_count {
    std::int64_t minute = 0;
    std::int64_t count = 0;
};

// What the organisers' live view shows, read at one moment.
struct box_overview {
    box_status status;
    std::int64_t now_ns = 0;                   // the store's clock
    std::vector<minute_count> taken_by_minute; // hand-ins taken, oldest first
    std::vector<answer_tally> answers;         // by minute and word, oldest first
    std::vector<box_heartbeat> boxes;          // by where they listen
};

// A heartbeat row older than this is forgotten: the box is long gone.
inline constexpr std::int64_t heartbeat_kept_ns = 24 * 3600 * 1'000'000'000LL;

// Wrong keys (or tokens) from one address (or IPv6 /64) in its current minute.
struct wrong_guesses {
    int count = 0;         // this one included
    int retry_after_s = 0; // until the minute is over
};

// What the store knows of the secret its keys were hashed with.
struct secret_check {
    bool same = true;
    std::string recorded_file; // the secret's file when the store was made ("" unknown)
};

class hand_in_transaction;

class store {
public:
    virtual ~store() = default;
    // "SQLite file /path" or "PostgreSQL database NAME on HOST", never a password.
    virtual std::string name() const = 0;
    // A trivial query: throws store_error when the store does not answer.
    virtual void ping() = 0;
    // The first call records the secret's check value and file; later
    // calls compare theirs with it.
    virtual secret_check check_secret(std::span<const std::uint8_t> check, const std::string& file) = 0;

    virtual void add_keys(std::span<const new_key_record> keys) = 0;
    // False when no such key was made. Its ballot no longer counts, and its
    // nickname is free for a valid key.
    virtual bool revoke_key(const key_hash& key) = 0;
    virtual key_lookup find_key(const key_hash& key) = 0;
    // Several submissions in one transaction, each decided as though alone,
    // in order, at the store's time; durable when this returns. Decided by
    // decide_hand_ins (hand_in_rules.h) for every store alike.
    std::vector<submit_result> submit(std::span<const submission> batch);
    // Runs body in one transaction, committed durably once it returns. A
    // store may run it again from the start (after losing a race to another
    // box): each run reads and decides afresh.
    virtual void in_hand_in_transaction(const std::function<void(hand_in_transaction&)>& body) = 0;
    // How many hand-in transactions the box runs at once: one for a store
    // that writes one at a time; more where the database works on several
    // while one waits for its disk, each deciding against the others'
    // commits as another box's.
    virtual std::size_t hand_in_writers() const { return 1; }
    virtual voting_state voting() = 0;
    virtual void set_voting(const voting_times& times) = 0;
    virtual voting_state change_voting(voting_change change) = 0;
    // The newest ballot of every valid key, oldest first.
    virtual std::vector<stored_ballot> counted_ballots() = 0;
    virtual box_status status() = 0;
    // One more wrong guess from an address, counted in one statement.
    virtual wrong_guesses note_wrong_guess(const std::string& address) = 0;
    // Guesses of minutes past go.
    virtual void forget_old_guesses() = 0;
    // The plans of the statements a guess runs, for a check that none scans a table.
    virtual std::vector<std::string> guess_plans() = 0;
    // A box's tallies since its last report, and its heartbeat, in one
    // cheap transaction (not synced: a second's counts lost in a crash cost nothing).
    virtual void report(std::span<const answer_tally> tallies, const box_heartbeat& beat) = 0;
    // Figures from since_minute on (minutes since 1970), and every box's heartbeat.
    virtual box_overview overview(std::int64_t since_minute) = 0;
    // Which of these keys were made already, in one read: a new batch of
    // keys is drawn again where it meets one.
    virtual std::vector<bool> keys_known(std::span<const key_hash> keys)
    {
        std::vector<bool> out;
        out.reserve(keys.size());
        for (const key_hash& k : keys)
            out.push_back(find_key(k).standing != key_standing::unknown);
        return out;
    }
};

// A key's bucket of hand-ins: `tokens` left at at_ns, refilled at
// ballots_a_second up to ballot_burst. True with one taken; false with the
// seconds until one is there.
struct ballot_bucket {
    double tokens = ballot_burst;
    std::int64_t at_ns = 0;
    bool take(std::int64_t now_ns, int& retry_after_s)
    {
        const double elapsed_s = now_ns > at_ns ? static_cast<double>(now_ns - at_ns) / 1e9 : 0.0;
        tokens = std::min(ballot_burst, tokens + elapsed_s * ballots_a_second);
        at_ns = std::max(at_ns, now_ns);
        if (tokens >= 1) {
            tokens -= 1;
            return true;
        }
        retry_after_s = static_cast<int>(std::ceil((1 - tokens) / ballots_a_second));
        return false;
    }
};

} // namespace ballotbox
