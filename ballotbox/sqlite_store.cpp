/*
 * Keeps the same store in one SQLite file, over two connections to it. Changes go through db_
 * under mutex_, each inside a transaction; the plain reads go through reads_ under its own mutex,
 * so they do not queue behind a commit. Both use statement, which is prepared once and then bound,
 * stepped, read and reset for each call. The constructor's order matters: the schema is migrated
 * before statements are prepared, and the reading connection is opened last.
 */
#include "ballotbox/sqlite_store.h"

#include "ballotbox/migrations.h"

#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <sqlite3.h>

namespace ballotbox {

namespace {

// sqlite3_close_v2 accepts null and puts off the real closing until the last statement of the
// connection is finalised.
struct close_database {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct finalize_statement {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using database = std::unique_ptr<sqlite3, close_database>;

// One prepared statement for repeated use: bind, step, read the columns, then done. Parameters
// count from 1 and columns from 0. It holds the state of the run in progress, so its user must
// keep the mutex of its connection until done.
class statement {
public:
    statement(sqlite3* db, const char* sql) : db_(db)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            throw store_error(std::string("the store's statement cannot be prepared: ") + sqlite3_errmsg(db));
        s_.reset(s);
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
    // may be a temporary. Returning the statement lets binds be chained up to run.
    statement& bind(int i, std::span<const std::uint8_t> blob)
    {
        check(sqlite3_bind_blob(s_.get(), i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
        return *this;
    }
    statement& bind(int i, std::string_view text)
    {
        check(sqlite3_bind_text(s_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Binds a string as BLOB instead of TEXT. SQLite never finds a TEXT equal to a BLOB, so a
    // value written this way has to be looked up this way too, as handle_key is.
    statement& bind_bytes(int i, std::string_view bytes)
    {
        check(sqlite3_bind_blob(s_.get(), i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    statement& bind(int i, std::int64_t value)
    {
        check(sqlite3_bind_int64(s_.get(), i, value));
        return *this;
    }
    statement& bind(int i, const std::optional<std::int64_t>& value)
    {
        check(value ? sqlite3_bind_int64(s_.get(), i, *value) : sqlite3_bind_null(s_.get(), i));
        return *this;
    }
    // True with a row to read, false when done; the statement is reset by done().
    bool step()
    {
        const int rc = sqlite3_step(s_.get());
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // Message and code belong to the connection's latest call, so both are taken before done
        // makes further calls on it.
        const std::string message = sqlite3_errmsg(db_);
        const int code = sqlite3_extended_errcode(db_);
        // Reset even after a failure, so that the statement can be used again.
        done();
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
            throw constraint_error(message);
        throw store_error("the store failed: " + message);
    }
    // For statements that return no rows: one step carries them out completely.
    void run()
    {
        step();
        done();
    }
    // The reset also ends the read. A statement left in the middle would hold its snapshot open,
    // and later reads on that connection would keep seeing the old state. The bindings fall back
    // to NULL, so the next use has to bind every parameter again.
    void done()
    {
        sqlite3_reset(s_.get());
        sqlite3_clear_bindings(s_.get());
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(s_.get(), column); }
    bool is_null(int column) const { return sqlite3_column_type(s_.get(), column) == SQLITE_NULL; }
    // Copies the value, because SQLite's pointer is good only until the next step or reset. NULL
    // and an empty blob both come out as an empty string; TEXT columns such as the receipt can be
    // read this way too.
    std::string bytes(int column) const
    {
        const void* data = sqlite3_column_blob(s_.get(), column);
        const int size = sqlite3_column_bytes(s_.get(), column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
    }

    struct constraint_error : store_error {
        using store_error::store_error;
    };

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw store_error(std::string("the store failed: ") + sqlite3_errmsg(db_));
    }
    // Borrowed for error messages; the connection is owned elsewhere and has to outlive its use
    // here.
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, finalize_statement> s_;
};

// sqlite3_exec runs all the statements in the string one after the other, so a whole migration can
// be passed at once.
void execute(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied into a string first, because the text belongs to SQLite and must be freed before
        // the throw.
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw store_error("the store failed: " + message);
    }
}

// A transaction that rolls back unless committed.
class transaction {
public:
    // IMMEDIATE takes the write lock at the start, so nothing read inside the transaction can be
    // changed by another process before the commit. SQLite does not nest BEGIN, so each connection
    // can have one of these at a time.
    explicit transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
    void commit()
    {
        execute(db_, "COMMIT");
        // Reached when COMMIT succeeded; if it threw, open_ is still true and the destructor rolls
        // back.
        open_ = false;
    }
    // Calls SQLite directly instead of execute, since a destructor that runs during another
    // exception must not throw.
    ~transaction()
    {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

private:
    sqlite3* db_;
    bool open_ = true;
};

std::span<const std::uint8_t> as_span(const key_hash& h)
{
    return {h.data(), h.size()};
}

// Kept as a constant because it is prepared twice: on the reading connection for find_key and on
// the writing one for submit_one.
constexpr const char* find_key_sql = "SELECT k.remote, k.revoked, b.key_hash IS NOT NULL FROM vote_keys k "
                              "LEFT JOIN ballots b ON b.key_hash = k.hash WHERE k.hash = ?1";

constexpr const char* voting_sql = "SELECT opens, closes FROM voting WHERE only_row = 1";

constexpr const char* counted_sql = "SELECT b.bytes, b.receipt, b.received_ns, k.remote FROM ballots b "
                             "JOIN vote_keys k ON k.hash = b.key_hash WHERE k.revoked = 0 "
                             "ORDER BY b.received_ns, b.receipt";

constexpr const char* status_sql = "SELECT (SELECT count(*) FROM vote_keys), "
                            "(SELECT count(*) FROM vote_keys WHERE remote = 1), "
                            "(SELECT count(*) FROM vote_keys WHERE revoked = 1), "
                            "(SELECT count(*) FROM ballots), "
                            "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash "
                            " WHERE k.revoked = 0), "
                            "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash "
                            " WHERE k.revoked = 0 AND k.remote = 1), "
                            "(SELECT count(*) FROM submissions), "
                            "(SELECT count(*) FROM submissions WHERE received_ns >= ?1)";

constexpr const char* wrong_count_sql = "SELECT count(*) FROM wrong_keys WHERE address = ?1 AND at_ns > ?2";

class sqlite_store final : public store {
public:
    explicit sqlite_store(const std::string& path)
    {
        // Private from the start: the ballots are the voters' until the
        // prizegiving, and SQLite gives its journals the file's mode.
        if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
            ::close(fd);
        sqlite3* raw = nullptr;
        // NOMUTEX switches off SQLite's own locking of the connection, so mutex_ is what keeps two
        // threads from using it at once.
        const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        // Owned before the result is looked at: SQLite usually hands back a handle even when
        // opening fails, and it has to be closed then too.
        db_.reset(raw);
        if (rc != SQLITE_OK)
            throw store_error("the store " + path + " cannot be opened: " +
                              (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        // Up to ten seconds of waiting for a lock held by another connection or process, before a
        // statement fails as busy.
        sqlite3_busy_timeout(db_.get(), 10000);
        sqlite3_extended_result_codes(db_.get(), 1);
        execute(db_.get(), "PRAGMA journal_mode = WAL");
        // In WAL mode FULL syncs the log at each commit, so a ballot that was confirmed survives a
        // power cut.
        execute(db_.get(), "PRAGMA synchronous = FULL");
        // Off by default in SQLite and set for each connection; this is the one that writes.
        execute(db_.get(), "PRAGMA foreign_keys = ON");
        migrate();
        prepare();
        // Reads on a connection of their own: in WAL they see the last
        // commit and never wait for the writer's sync.
        sqlite3* reader = nullptr;
        if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            // No owner has the handle yet, so it is closed by hand before the throw.
            sqlite3_close_v2(reader);
            throw store_error("the store " + path + " cannot be opened a second time for reading");
        }
        reads_.db.reset(reader);
        sqlite3_busy_timeout(reader, 10000);
        reads_.find_key.emplace(reader, find_key_sql);
        reads_.voting.emplace(reader, voting_sql);
        reads_.counted.emplace(reader, counted_sql);
        reads_.status.emplace(reader, status_sql);
        reads_.wrong_count.emplace(reader, wrong_count_sql);
    }

    void add_keys(std::span<const new_key_record> keys) override
    {
        // Taken before the transaction, so it is released after it: a rollback in the destructor
        // still runs under the lock. The other writing methods keep the same order.
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        for (const new_key_record& k : keys)
            insert_key_->bind(1, as_span(k.hash)).bind(2, std::int64_t{k.remote}).bind(3, now_seconds()).run();
        t.commit();
    }

    bool revoke_key(const key_hash& key) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        revoke_->bind(1, as_span(key)).run();
        // Read while the lock is held, before another writer's statement can replace the count. It
        // counts rows matched, so a key already revoked gives true again.
        const bool changed = sqlite3_changes(db_.get()) > 0;
        t.commit();
        return changed;
    }

    key_lookup find_key(const key_hash& key) override
    {
        std::lock_guard lock(reads_.mutex);
        return lookup(*reads_.find_key, key);
    }

    // The whole batch shares one commit, and so one sync to disk. The results go back after that
    // commit, so no receipt is given out for a ballot that could still be lost; if anything
    // throws, the whole batch is rolled back.
    std::vector<submit_result> submit(std::span<const submission> batch, std::int64_t now_s) override
    {
        std::lock_guard lock(mutex_);
        std::vector<submit_result> results;
        results.reserve(batch.size());
        transaction t(db_.get());
        // Read through the writing connection inside the transaction, so a change of the times
        // falls wholly before or after this batch.
        const bool open = read_voting(*voting_).open_at(now_s);
        for (const submission& s : batch)
            results.push_back(submit_one(s, open));
        t.commit();
        return results;
    }

    voting_times voting() override
    {
        std::lock_guard lock(reads_.mutex);
        return read_voting(*reads_.voting);
    }

    void set_voting(const voting_times& times) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        set_voting_->bind(1, times.opens).bind(2, times.closes).run();
        t.commit();
    }

    std::vector<stored_ballot> counted_ballots() override
    {
        std::lock_guard lock(reads_.mutex);
        statement& counted = *reads_.counted;
        std::vector<stored_ballot> out;
        while (counted.step())
            out.push_back({counted.bytes(0), counted.bytes(1), counted.integer(2), counted.integer(3) != 0});
        // step has already returned false, but the statement still has to be reset for the next
        // call.
        counted.done();
        return out;
    }

    box_status status(std::int64_t now_s) override
    {
        std::lock_guard lock(reads_.mutex);
        statement& st = *reads_.status;
        box_status s;
        st.bind(1, (now_s - 3600) * 1'000'000'000);
        if (st.step()) {
            s.keys = st.integer(0);
            s.remote_keys = st.integer(1);
            s.revoked_keys = st.integer(2);
            // Ballots of revoked keys are in this figure but not in s.ballots: with five ballots,
            // one of them from a revoked key, the two are 5 and 4.
            s.keys_used = st.integer(3);
            s.ballots = st.integer(4);
            s.remote_ballots = st.integer(5);
            s.submissions = st.integer(6);
            s.submissions_last_hour = st.integer(7);
        }
        st.done();
        s.voting = read_voting(*reads_.voting);
        return s;
    }

    int wrong_keys_since(const std::string& address, std::int64_t since_ns) override
    {
        std::lock_guard lock(reads_.mutex);
        statement& count = *reads_.wrong_count;
        // The bound itself is not counted, just what came after it.
        count.bind(1, std::string_view(address)).bind(2, since_ns);
        const int n = count.step() ? static_cast<int>(count.integer(0)) : 0;
        count.done();
        return n;
    }

    void note_wrong_key(const std::string& address, std::int64_t now_ns, std::int64_t forget_before_ns) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        // Forgetting and noting share one commit, so a failure leaves the table as it was.
        forget_wrong_->bind(1, forget_before_ns).run();
        note_wrong_->bind(1, std::string_view(address)).bind(2, now_ns).run();
        t.commit();
    }

private:
    static std::int64_t now_seconds() { return static_cast<std::int64_t>(::time(nullptr)); }

    // The version is SQLite's user_version, a number in the file's header that is 0 in a new
    // database. Each step commits together with its number, so after a failure the next start goes
    // on from the last finished step. At version 1 with three steps, index 1 runs and sets 2, then
    // index 2 runs and sets 3.
    void migrate()
    {
        statement version(db_.get(), "PRAGMA user_version");
        version.step();
        const std::int64_t at = version.integer(0);
        version.done();
        const std::vector<migration>& steps = sqlite_migrations();
        if (at > static_cast<std::int64_t>(steps.size()))
            throw store_error("the store was made by a newer ballotbox (schema " + std::to_string(at) +
                              "); use that one");
        for (std::size_t i = static_cast<std::size_t>(at); i < steps.size(); ++i) {
            transaction t(db_.get());
            execute(db_.get(), std::string(steps[i].sql));
            execute(db_.get(), "PRAGMA user_version = " + std::to_string(i + 1));
            t.commit();
        }
    }

    // Compiles the statements of the writing connection. SQLite checks the table names when it
    // compiles, so migrate has to come first.
    void prepare()
    {
        sqlite3* db = db_.get();
        insert_key_.emplace(db, "INSERT INTO vote_keys (hash, remote, made) VALUES (?1, ?2, ?3)");
        revoke_.emplace(db, "UPDATE vote_keys SET revoked = 1 WHERE hash = ?1");
        find_key_.emplace(db, find_key_sql);
        find_submission_.emplace(db, "SELECT receipt FROM submissions WHERE key_hash = ?1 AND submission_id = ?2");
        handle_owner_.emplace(db, "SELECT key_hash FROM ballots WHERE handle_key = ?1");
        upsert_ballot_.emplace(db, "INSERT INTO ballots (key_hash, handle_key, bytes, salt, receipt, received_ns, "
                                   "submission_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                   "ON CONFLICT (key_hash) DO UPDATE SET handle_key = excluded.handle_key, "
                                   "bytes = excluded.bytes, salt = excluded.salt, receipt = excluded.receipt, "
                                   "received_ns = excluded.received_ns, submission_id = excluded.submission_id");
        // No ON CONFLICT here: submit_one has already looked for the pair in the same transaction,
        // under the write lock, so a clash would be an error and undo the batch.
        insert_submission_.emplace(db, "INSERT INTO submissions (key_hash, submission_id, receipt, received_ns) "
                                       "VALUES (?1, ?2, ?3, ?4)");
        voting_.emplace(db, voting_sql);
        set_voting_.emplace(db, "UPDATE voting SET opens = ?1, closes = ?2 WHERE only_row = 1");
        forget_wrong_.emplace(db, "DELETE FROM wrong_keys WHERE at_ns <= ?1");
        note_wrong_.emplace(db, "INSERT INTO wrong_keys (address, at_ns) VALUES (?1, ?2)");
    }

    // The statement is passed in so that find_key can use the reader's and submit_one the
    // writer's, each under the mutex its caller holds. Without a row, the lookup goes back as it
    // was made.
    static key_lookup lookup(statement& find_key, const key_hash& key)
    {
        key_lookup out;
        find_key.bind(1, as_span(key));
        if (find_key.step()) {
            out.remote = find_key.integer(0) != 0;
            out.standing = find_key.integer(1) != 0 ? key_standing::revoked : key_standing::valid;
            out.voted = find_key.integer(2) != 0;
        }
        find_key.done();
        return out;
    }

    // NULL leaves that time unset; if the row is missing, both stay unset.
    static voting_times read_voting(statement& voting)
    {
        voting_times v;
        if (voting.step()) {
            if (!voting.is_null(0))
                v.opens = voting.integer(0);
            if (!voting.is_null(1))
                v.closes = voting.integer(1);
        }
        voting.done();
        return v;
    }

    // Runs inside submit's transaction with mutex_ held, so between its checks and its writes
    // nobody else can take the handle or the id. Earlier submissions of the batch are visible: the
    // same key and id twice give the first one's receipt the second time, as repeated.
    submit_result submit_one(const submission& s, bool open)
    {
        const key_lookup key = lookup(*find_key_, s.key);
        if (key.standing == key_standing::unknown)
            return {submit_outcome::unknown_key, {}};
        if (key.standing == key_standing::revoked)
            return {submit_outcome::revoked_key, {}};
        // A retry is answered as the first time was, even after the close.
        find_submission_->bind(1, as_span(s.key)).bind(2, std::string_view(s.id));
        if (find_submission_->step()) {
            // The receipt is copied out before done, which makes the row unreadable.
            submit_result repeated{submit_outcome::repeated, find_submission_->bytes(0)};
            find_submission_->done();
            return repeated;
        }
        find_submission_->done();
        if (!open)
            return {submit_outcome::closed, {}};
        // Whoever has a ballot under this handle holds it, even with a revoked key; the voter's
        // own earlier ballot is no obstacle.
        handle_owner_->bind_bytes(1, s.handle_key);
        if (handle_owner_->step()) {
            const std::string owner = handle_owner_->bytes(0);
            handle_owner_->done();
            if (owner != std::string(reinterpret_cast<const char*>(s.key.data()), s.key.size()))
                return {submit_outcome::handle_taken, {}};
        } else {
            handle_owner_->done();
        }
        // A new salt for each accepted ballot, so the receipt is worked out again too; salt, bytes
        // and receipt are written to the same row.
        const auto salt = new_salt();
        const std::string receipt = receipt_of(salt, s.bytes);
        upsert_ballot_->bind(1, as_span(s.key))
            .bind_bytes(2, s.handle_key)
            .bind_bytes(3, s.bytes)
            .bind(4, std::span<const std::uint8_t>(salt))
            .bind(5, std::string_view(receipt))
            .bind(6, s.received_ns)
            .bind(7, std::string_view(s.id))
            .run();
        // The ballot row is overwritten by the voter's next one, but this row stays, so a late
        // retry of an earlier submission still gets the receipt it was first given.
        insert_submission_->bind(1, as_span(s.key))
            .bind(2, std::string_view(s.id))
            .bind(3, std::string_view(receipt))
            .bind(4, s.received_ns)
            .run();
        // key was looked up before the upsert, so voted tells whether an earlier ballot was
        // replaced.
        return {key.voted ? submit_outcome::replaced : submit_outcome::stored, receipt};
    }

    // Guards db_ and all the statements prepared on it, from the first bind to the commit.
    std::mutex mutex_;
    database db_;
    struct read_connection {
        std::mutex mutex;
        // Declared before the statements so that it is destroyed after them; db_ stands before the
        // writer's statements in the same way.
        database db;
        std::optional<statement> find_key, voting, counted, status, wrong_count;
    } reads_;
    // Optional because they can be compiled only after the constructor has opened and migrated the
    // database.
    std::optional<statement> insert_key_, revoke_, find_key_, find_submission_, handle_owner_, upsert_ballot_,
        insert_submission_, voting_, set_voting_, forget_wrong_, note_wrong_;
};

} // namespace

std::unique_ptr<store> open_sqlite_store(const std::string& path)
{
    return std::make_unique<sqlite_store>(path);
}

} // namespace ballotbox
