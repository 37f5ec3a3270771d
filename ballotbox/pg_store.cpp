/*
 * Keeps vote keys, ballots, submissions and wrong-key notes in PostgreSQL behind the store
 * interface. The public methods hand their queries to run, which borrows a pooled connection, runs
 * them in one transaction, commits, gives the connection back and turns pqxx failures into
 * store_error. What threads share is the pool, free_ and out_ under mutex_; what boxes share is
 * settled by the database's locks and unique columns. A connection can serve once the schema is up
 * to date and prepare_statements has run on it, which is why the constructor migrates first.
 */
#include "ballotbox/pg_store.h"

#include "ballotbox/migrations.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <thread>
#include <vector>

namespace ballotbox {

namespace {

// Any number: the lock that lets one box at a time bring the schema up to date.
constexpr long long migration_lock = 0x62616c6c6f74;

// The bytes travel as bytea with their length, so a zero byte or a sequence that is no valid text
// passes unharmed.
pqxx::binarystring blob(const void* data, std::size_t size)
{
    return pqxx::binarystring(data, size);
}

pqxx::binarystring blob(const key_hash& h)
{
    return blob(h.data(), h.size());
}

// For strings that hold raw bytes, such as a ballot or a handle key; passed as plain strings they
// would be sent as text.
pqxx::binarystring blob(const std::string& s)
{
    return blob(s.data(), s.size());
}

// The reverse of blob: undoes the escaped form in which a bytea column arrives and gives the raw
// bytes, zeros included.
std::string bytes_of(const pqxx::field& f)
{
    return pqxx::binarystring(f).str();
}

// Prepared statements belong to one database session, so every new connection has to come through
// here: the constructor, borrow and the reconnect in run all do so before they use it.
void prepare_statements(pqxx::connection& c)
{
    c.prepare("insert_key", "INSERT INTO vote_keys (hash, remote, made) VALUES ($1, $2, $3)");
    c.prepare("revoke", "UPDATE vote_keys SET revoked = TRUE WHERE hash = $1");
    // The LEFT JOIN keeps the row of a key that has no ballot; its b.key_hash is then NULL and the
    // third column, read as voted, is false.
    c.prepare("find_key", "SELECT k.remote, k.revoked, b.key_hash IS NOT NULL FROM vote_keys k "
                          "LEFT JOIN ballots b ON b.key_hash = k.hash WHERE k.hash = $1");
    c.prepare("find_submission", "SELECT receipt FROM submissions WHERE key_hash = $1 AND submission_id = $2");
    // A pair of key and submission id that is already there inserts nothing and raises nothing;
    // submit_one tells the two cases apart by the count of affected rows.
    c.prepare("claim_submission", "INSERT INTO submissions (key_hash, submission_id, receipt, received_ns) "
                                  "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING");
    c.prepare("handle_owner", "SELECT key_hash FROM ballots WHERE handle_key = $1");
    // A conflict on key_hash alone replaces the voter's earlier ballot. A clash on another unique
    // column is not absorbed here: it comes out as unique_violation, which submit_one takes for a
    // handle held by another key.
    c.prepare("upsert_ballot", "INSERT INTO ballots (key_hash, handle_key, bytes, salt, receipt, received_ns, "
                               "submission_id) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                               "ON CONFLICT (key_hash) DO UPDATE SET handle_key = excluded.handle_key, "
                               "bytes = excluded.bytes, salt = excluded.salt, receipt = excluded.receipt, "
                               "received_ns = excluded.received_ns, submission_id = excluded.submission_id");
    c.prepare("voting", "SELECT opens, closes FROM voting WHERE only_row = 1");
    c.prepare("set_voting", "UPDATE voting SET opens = $1, closes = $2 WHERE only_row = 1");
    // The receipt breaks ties between ballots received in the same nanosecond, so the order is the
    // same on each call.
    c.prepare("counted", "SELECT b.bytes, b.receipt, b.received_ns, k.remote FROM ballots b "
                         "JOIN vote_keys k ON k.hash = b.key_hash WHERE NOT k.revoked "
                         "ORDER BY b.received_ns, b.receipt");
    // The bound is excluded here, while forget_wrong deletes up to and including its own: a note
    // exactly at a shared bound is neither counted nor kept.
    c.prepare("wrong_count", "SELECT count(*) FROM wrong_keys WHERE address = $1 AND at_ns > $2");
    c.prepare("forget_wrong", "DELETE FROM wrong_keys WHERE at_ns <= $1");
    c.prepare("note_wrong", "INSERT INTO wrong_keys (address, at_ns) VALUES ($1, $2)");
    c.prepare("status", "SELECT (SELECT count(*) FROM vote_keys), "
                        "(SELECT count(*) FROM vote_keys WHERE remote), "
                        "(SELECT count(*) FROM vote_keys WHERE revoked), "
                        "(SELECT count(*) FROM ballots), "
                        "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash WHERE NOT k.revoked), "
                        "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash "
                        " WHERE NOT k.revoked AND k.remote), "
                        "(SELECT count(*) FROM submissions), "
                        "(SELECT count(*) FROM submissions WHERE received_ns >= $1)");
}

// NULL in the voting row means that no opening or no closing time is set, which is different from
// the time 0.
std::optional<std::int64_t> optional_integer(const pqxx::field& f)
{
    if (f.is_null())
        return std::nullopt;
    return f.as<std::int64_t>();
}

class postgresql_store final : public store {
public:
    // Leaves one ready connection in the pool or throws store_error. Just broken_connection is
    // waited out; it is itself a pqxx::failure, so its handler has to stand before the general
    // one, which gives up at once.
    postgresql_store(std::string connection, const std::function<void(const std::string&)>& waiting)
        : connection_(std::move(connection))
    {
        // The first connection waits for the database: a box started before
        // it says so and carries on once it is there.
        bool told = false;
        for (;;) {
            try {
                auto c = connect();
                // The tables must exist before prepare_statements, since PostgreSQL checks a
                // statement against them when it is prepared.
                migrate(*c);
                prepare_statements(*c);
                free_.push_back(std::move(c));
                break;
            } catch (const pqxx::broken_connection& e) {
                if (!waiting)
                    throw store_error(std::string("the database cannot be reached: ") + e.what());
                if (!told)
                    waiting(std::string("waiting for the database: ") + first_line(e.what()));
                told = true;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            } catch (const pqxx::failure& e) {
                throw store_error(std::string("the database failed: ") + first_line(e.what()));
            }
        }
        if (told)
            waiting("the database is there");
    }

    void add_keys(std::span<const new_key_record> keys) override
    {
        // One transaction for the whole span: if a single insert fails, none of the keys is kept.
        // They all carry the same time.
        run([&](pqxx::work& t) {
            const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
            for (const new_key_record& k : keys)
                t.exec_prepared("insert_key", blob(k.hash), k.remote, now);
        });
    }

    bool revoke_key(const key_hash& key) override
    {
        bool changed = false;
        // The count is of rows matched, not of rows that differ: revoking a key twice gives true
        // both times, and false means there is no such key.
        run([&](pqxx::work& t) { changed = t.exec_prepared("revoke", blob(key)).affected_rows() > 0; });
        return changed;
    }

    key_lookup find_key(const key_hash& key) override
    {
        key_lookup out;
        run([&](pqxx::work& t) { out = lookup(t, key); });
        return out;
    }

    std::vector<submit_result> submit(std::span<const submission> batch, std::int64_t now_s) override
    {
        std::vector<submit_result> results;
        run([&](pqxx::work& t) {
            // run may call this body again after a rollback, so what an undone attempt left in
            // results has to go first; otherwise the caller would get more results than
            // submissions.
            results.clear();
            // Read once, inside the transaction, so that the whole batch is judged by the same
            // opening times. exec_prepared1 throws unless there is exactly one row.
            const pqxx::row v = t.exec_prepared1("voting");
            const voting_times times{optional_integer(v[0]), optional_integer(v[1])};
            const bool open = times.open_at(now_s);
            for (const submission& s : batch)
                results.push_back(submit_one(t, s, open));
        });
        return results;
    }

    voting_times voting() override
    {
        voting_times out;
        run([&](pqxx::work& t) {
            const pqxx::row v = t.exec_prepared1("voting");
            out = {optional_integer(v[0]), optional_integer(v[1])};
        });
        return out;
    }

    void set_voting(const voting_times& times) override
    {
        // A time that is not set is sent as NULL, which optional_integer later reads back as no
        // value.
        run([&](pqxx::work& t) { t.exec_prepared("set_voting", times.opens, times.closes); });
    }

    std::vector<stored_ballot> counted_ballots() override
    {
        std::vector<stored_ballot> out;
        run([&](pqxx::work& t) {
            // Emptied for the same reason as in submit: a second run of the body would list the
            // ballots twice.
            out.clear();
            for (const pqxx::row& r : t.exec_prepared("counted"))
                out.push_back({bytes_of(r[0]), r[1].as<std::string>(), r[2].as<std::int64_t>(), r[3].as<bool>()});
        });
        return out;
    }

    box_status status(std::int64_t now_s) override
    {
        box_status s;
        run([&](pqxx::work& t) {
            // The hour is cut in seconds and then turned into nanoseconds: with now_s 10000 the
            // bound is 6400 s, sent as 6400000000000.
            const pqxx::row r = t.exec_prepared1("status", (now_s - 3600) * 1'000'000'000);
            s.keys = r[0].as<std::int64_t>();
            s.remote_keys = r[1].as<std::int64_t>();
            s.revoked_keys = r[2].as<std::int64_t>();
            // Counts the ballots of revoked keys too, so it can be larger than s.ballots, which
            // leaves those out.
            s.keys_used = r[3].as<std::int64_t>();
            s.ballots = r[4].as<std::int64_t>();
            s.remote_ballots = r[5].as<std::int64_t>();
            s.submissions = r[6].as<std::int64_t>();
            s.submissions_last_hour = r[7].as<std::int64_t>();
            const pqxx::row v = t.exec_prepared1("voting");
            s.voting = {optional_integer(v[0]), optional_integer(v[1])};
        });
        return s;
    }

    int wrong_keys_since(const std::string& address, std::int64_t since_ns) override
    {
        int n = 0;
        run([&](pqxx::work& t) { n = t.exec_prepared1("wrong_count", address, since_ns)[0].as<int>(); });
        return n;
    }

    void note_wrong_key(const std::string& address, std::int64_t now_ns, std::int64_t forget_before_ns) override
    {
        run([&](pqxx::work& t) {
            // Old notes of every address go, not just this one's, which keeps the table from
            // growing without end.
            t.exec_prepared("forget_wrong", forget_before_ns);
            t.exec_prepared("note_wrong", address, now_ns);
        });
    }

private:
    // Database messages often run over several lines, and the first names the failure; a text
    // without a line break is returned whole.
    static std::string first_line(const std::string& text)
    {
        const std::size_t end = text.find('\n');
        return end == std::string::npos ? text : text.substr(0, end);
    }

    std::unique_ptr<pqxx::connection> connect() { return std::make_unique<pqxx::connection>(connection_); }

    static void migrate(pqxx::connection& c)
    {
        // All steps and the new version number share this transaction: if one step fails, the
        // schema stays as it was. The advisory lock taken in it is released by the commit or the
        // rollback.
        pqxx::work t(c);
        // One box at a time; the others find the schema up to date.
        t.exec_params("SELECT pg_advisory_xact_lock($1)", migration_lock);
        t.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const pqxx::result at_rows = t.exec("SELECT version FROM schema_version");
        // No row yet means a fresh database, version 0.
        const int at = at_rows.empty() ? 0 : at_rows[0][0].as<int>();
        const std::vector<migration>& steps = postgresql_migrations();
        if (at > static_cast<int>(steps.size()))
            throw store_error("the database was made by a newer ballotbox (schema " + std::to_string(at) +
                              "); use that one");
        // Step N sits at index N-1, so the index to start from equals the version reached: at
        // version 2 with four steps, indexes 2 and 3 run and 4 is written below.
        for (std::size_t i = static_cast<std::size_t>(at); i < steps.size(); ++i)
            t.exec(std::string(steps[i].sql));
        // Deleting before inserting keeps the table at a single row, whatever version was there.
        t.exec("DELETE FROM schema_version");
        t.exec_params("INSERT INTO schema_version (version) VALUES ($1)", static_cast<int>(steps.size()));
        t.commit();
    }

    // One transaction on a connection of the pool; a lost connection is
    // dropped (the next call makes a new one) and reported as store_error.
    // A transaction that lost a deadlock or a serialisation race to another
    // box is run again: each run decides afresh.
    template <typename Body> void run(Body&& body)
    {
        // From here on one slot of out_ belongs to this call, and each way out has to free it
        // once, through give_back or lost; a missed one would shrink the pool for good.
        std::unique_ptr<pqxx::connection> c = borrow();
        for (int attempt = 0;; ++attempt) {
            try {
                // Made anew on each attempt. When an exception leaves the block, the transaction
                // is destroyed before the handler runs, so the connection is free for the next
                // one.
                pqxx::work t(*c);
                body(t);
                t.commit();
                give_back(std::move(c));
                return;
            } catch (const pqxx::transaction_rollback& e) {
                // Attempts 0 to 4 go round again, so a body runs at most six times before the
                // caller hears of it. Bodies must therefore overwrite or clear their outputs, not
                // add to them.
                if (attempt < 5)
                    continue;
                give_back(std::move(c));
                throw store_error(std::string("the database kept refusing a transaction: ") + first_line(e.what()));
            } catch (const pqxx::in_doubt_error& e) {
                // The commit may or may not have landed: the client's retry,
                // with its submission id, finds out.
                lost();
                throw store_error(std::string("the database's answer to a commit was lost: ") + first_line(e.what()));
            } catch (const pqxx::broken_connection& e) {
                // Never committed: after the database came back, the pool's
                // old connections fail once each; a new one may do it.
                if (attempt < 1) {
                    try {
                        // The new connection takes over the slot of the broken one, so out_ stays
                        // as it is. If connecting or preparing fails, the slot is freed below and
                        // the error reported.
                        c = connect();
                        prepare_statements(*c);
                        continue;
                    } catch (const pqxx::failure&) {
                    }
                }
                lost();
                throw store_error(std::string("the database cannot be reached: ") + first_line(e.what()));
            } catch (const pqxx::failure& e) {
                // Some failures do not say that the connection is gone; asking it keeps a dead one
                // out of the pool.
                if (!c->is_open()) {
                    lost();
                    throw store_error(std::string("the database cannot be reached: ") + first_line(e.what()));
                }
                give_back(std::move(c));
                throw store_error(std::string("the database failed: ") + first_line(e.what()));
            } catch (...) {
                // Errors that are not pqxx failures, such as those thrown by a body, pass through
                // unchanged, but the connection still goes back.
                give_back(std::move(c));
                throw;
            }
        }
    }

    // A connection of the pool, or a new one while fewer than
    // max_connections are out; else the caller waits for one to come back,
    // so that a crowd of requests never exhausts the database's connections.
    std::unique_ptr<pqxx::connection> borrow()
    {
        {
            std::unique_lock lock(mutex_);
            returned_.wait(lock, [&] { return !free_.empty() || out_ < max_connections; });
            // Counted before the connection is in hand, so that the limit also holds while connect
            // runs outside the lock. Borrowed and idle connections together stay within
            // max_connections.
            ++out_;
            // Idle connections known to be closed are dropped on the way; when none is left, the
            // slot already counted is used for a new one.
            while (!free_.empty()) {
                std::unique_ptr<pqxx::connection> c = std::move(free_.back());
                free_.pop_back();
                if (c->is_open())
                    return c;
            }
        }
        try {
            auto c = connect();
            prepare_statements(*c);
            return c;
        } catch (const pqxx::failure& e) {
            lost();
            throw store_error(std::string("the database cannot be reached: ") + first_line(e.what()));
        }
    }

    // Frees one slot, whatever it is handed; a null or closed connection is simply not kept. One
    // slot came free, so waking one waiter is enough, and doing it after the lock is released lets
    // that one go straight on.
    void give_back(std::unique_ptr<pqxx::connection> c)
    {
        {
            std::lock_guard lock(mutex_);
            --out_;
            if (c && c->is_open())
                free_.push_back(std::move(c));
        }
        returned_.notify_one();
    }

    // A borrowed connection that is gone for good.
    void lost() { give_back(nullptr); }

    // A key that is not in the table gives no row, and the lookup goes back as it was made;
    // submit_one compares its standing with unknown.
    static key_lookup lookup(pqxx::work& t, const key_hash& key)
    {
        key_lookup out;
        const pqxx::result r = t.exec_prepared("find_key", blob(key));
        if (!r.empty()) {
            out.remote = r[0][0].as<bool>();
            out.standing = r[0][1].as<bool>() ? key_standing::revoked : key_standing::valid;
            out.voted = r[0][2].as<bool>();
        }
        return out;
    }

    // Decides one submission inside submit's transaction, so it sees what earlier ones in the
    // batch wrote: two ballots of a new key with different ids give stored, then replaced.
    // Refusals write nothing, so the same id can be tried again later.
    submit_result submit_one(pqxx::work& t, const submission& s, bool open)
    {
        const key_lookup key = lookup(t, s.key);
        if (key.standing == key_standing::unknown)
            return {submit_outcome::unknown_key, {}};
        if (key.standing == key_standing::revoked)
            return {submit_outcome::revoked_key, {}};
        // Asked before the opening times, so that a retry of an accepted submission gets its first
        // receipt even after voting has closed.
        if (const pqxx::result seen = t.exec_prepared("find_submission", blob(s.key), s.id); !seen.empty())
            return {submit_outcome::repeated, seen[0][0].as<std::string>()};
        if (!open)
            return {submit_outcome::closed, {}};
        // A voter may keep the same handle when replacing a ballot, hence the comparison with the
        // own key. This settles the common case; two boxes racing for a handle are settled by the
        // unique_violation below.
        if (const pqxx::result owner = t.exec_prepared("handle_owner", blob(s.handle_key));
            !owner.empty() && bytes_of(owner[0][0]) != std::string(reinterpret_cast<const char*>(s.key.data()), s.key.size()))
            return {submit_outcome::handle_taken, {}};
        const auto salt = new_salt();
        const std::string receipt = receipt_of(salt, s.bytes);
        // In a savepoint of its own: another box may take the same handle or
        // the same submission at the same moment, and only this one is undone.
        pqxx::subtransaction sub(t, "submission");
        // If another box is inserting the same pair, PostgreSQL makes this insert wait for that
        // transaction to end. No row affected then means that the other one was committed.
        if (sub.exec_prepared("claim_submission", blob(s.key), s.id, receipt, s.received_ns).affected_rows() == 0) {
            sub.abort();
            // A new query on the outer transaction, which can see what the other box has just
            // committed; the receipt made above is thrown away in favour of the stored one.
            const pqxx::result seen = t.exec_prepared("find_submission", blob(s.key), s.id);
            return {submit_outcome::repeated, seen.empty() ? std::string() : seen[0][0].as<std::string>()};
        }
        try {
            sub.exec_prepared("upsert_ballot", blob(s.key), blob(s.handle_key), blob(s.bytes),
                              blob(salt.data(), salt.size()), receipt, s.received_ns, s.id);
            sub.commit();
        } catch (const pqxx::unique_violation&) {
            // Takes the claim on the submission id back as well; otherwise a retry would be
            // answered as repeated although no ballot was stored. The rest of the batch is
            // untouched.
            sub.abort();
            return {submit_outcome::handle_taken, {}};
        }
        // key.voted dates from before the upsert, so it tells whether this ballot took the place
        // of another.
        return {key.voted ? submit_outcome::replaced : submit_outcome::stored, receipt};
    }

    static constexpr int max_connections = 12;
    std::string connection_;
    std::mutex mutex_;
    std::condition_variable returned_;
    // Idle connections, each with its statements prepared; the one returned last is borrowed
    // first.
    std::vector<std::unique_ptr<pqxx::connection>> free_;
    int out_ = 0; // borrowed now
};

} // namespace

std::unique_ptr<store> open_postgresql_store(const std::string& connection,
                                             const std::function<void(const std::string&)>& waiting)
{
    return std::make_unique<postgresql_store>(connection, waiting);
}

} // namespace ballotbox
