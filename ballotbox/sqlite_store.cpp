/*
 * Keeps the ballot box in one SQLite file, and also checks, copies and restores such files. The
 * store class holds two connections: writes go through one under its mutex, inside immediate
 * transactions, and the plain reads go through the other under a second mutex, using statements
 * prepared once at opening. A hand-in reads and writes on the writing connection within one
 * transaction, so what it decides rests on what it read. A flock on the file ties the two halves
 * together: an open store or a backup holds it shared, while a restore needs it exclusive before
 * it renames a new file into place.
 */
#include "ballotbox/sqlite_store.h"

#include "ballotbox/hand_in_rules.h"
#include "ballotbox/migrations.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ballotbox {

namespace {

// sqlite3_close_v2 accepts null and, if statements are still alive, puts off the real close until
// the last is finalized.
struct close_database {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// Finalizing null does nothing, so an owner left empty by a failed prepare is harmless.
struct finalize_statement {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using database = std::unique_ptr<sqlite3, close_database>;

// One prepared statement, reused in a fixed cycle: bind, step (or run), read the columns, done.
// SQLite refuses to bind to a statement that has been stepped and not reset, so leaving out done()
// makes the next use throw.
class statement {
public:
    statement(sqlite3* db, const char* sql) : db_(db)
    {
        sqlite3_stmt* s = nullptr;
        // The persistent flag tells SQLite that the statement will be kept for long. On failure s
        // stays null, and the message must be read from the connection.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            throw store_error(std::string("the store's statement cannot be prepared: ") + sqlite3_errmsg(db));
        s_.reset(s);
    }
    statement& bind(int i, std::span<const std::uint8_t> blob)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go as soon as
        // this returns. A span with a null data pointer is bound as SQL NULL, not as an empty
        // blob.
        check(sqlite3_bind_blob(s_.get(), i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
        return *this;
    }
    statement& bind(int i, std::string_view text)
    {
        check(sqlite3_bind_text(s_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Binds a blob, where the string_view overload of bind makes text. SQLite never finds a blob
    // equal to a text, so a column written through this must be looked up through it too, as
    // handle_key is.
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
    statement& bind(int i, double value)
    {
        check(sqlite3_bind_double(s_.get(), i, value));
        return *this;
    }
    statement& bind(int i, const std::optional<std::int64_t>& value)
    {
        // An empty optional is stored as SQL NULL, which is_null tells apart from a stored 0 when
        // it is read back.
        check(value ? sqlite3_bind_int64(s_.get(), i, *value) : sqlite3_bind_null(s_.get(), i));
        return *this;
    }
    // True with a row to read, false when done; the statement is reset by done().
    bool step()
    {
        // On a failure step resets the statement itself before it throws, so callers need no
        // cleanup to use the same statement again.
        const int rc = sqlite3_step(s_.get());
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // Message and code are taken before done(), since further SQLite calls may replace the
        // connection's last error.
        const std::string message = sqlite3_errmsg(db_);
        const int code = sqlite3_extended_errcode(db_);
        done();
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
            throw constraint_error(message);
        throw store_error("the store failed: " + message);
    }
    // For statements that return no rows: the first step carries them out whole.
    void run()
    {
        step();
        done();
    }
    // The reset also ends the statement's hold on its snapshot. Clearing the bindings sets every
    // parameter to NULL, so a value from one use cannot leak into the next. The return codes are
    // dropped because a reset only repeats an error that step has already thrown.
    void done()
    {
        sqlite3_reset(s_.get());
        sqlite3_clear_bindings(s_.get());
    }
    // Columns count from 0, while bind positions count from 1. The column readers hold good after
    // step() returned true and before done().
    std::int64_t integer(int column) const { return sqlite3_column_int64(s_.get(), column); }
    double real(int column) const { return sqlite3_column_double(s_.get(), column); }
    // Asked where NULL matters, since integer() and real() read a NULL as 0.
    bool is_null(int column) const { return sqlite3_column_type(s_.get(), column) == SQLITE_NULL; }
    std::string bytes(int column) const
    {
        // The blob is fetched before its size because the fetch may convert the value, and the
        // size must be that of the converted form. A number comes out as its decimal text. NULL
        // and a zero-length blob both give a null pointer, and so an empty string.
        const void* data = sqlite3_column_blob(s_.get(), column);
        const int size = sqlite3_column_bytes(s_.get(), column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
    }

    // A key already taken, as a type of its own; whoever catches store_error catches this as well.
    struct constraint_error : store_error {
        using store_error::store_error;
    };

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw store_error(std::string("the store failed: ") + sqlite3_errmsg(db_));
    }
    // Borrowed, not owned: the connection's owner must be declared before the statement so that it
    // is destroyed after it.
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, finalize_statement> s_;
};

// Runs SQL that has no parameters and whose rows, if any, are ignored. The text may hold several
// statements separated by semicolons.
void execute(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocates the error text, so it is copied before being freed with SQLite's own
        // function.
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw store_error("the store failed: " + message);
    }
}

// A transaction that rolls back unless committed.
class transaction {
public:
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
    // and that can fail with a busy error if another process has committed since this one's first
    // read.
    explicit transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
    void commit()
    {
        // If COMMIT throws, open_ is still true and the destructor rolls back.
        execute(db_, "COMMIT");
        open_ = false;
    }
    ~transaction()
    {
        // The result is ignored: a destructor must not throw, and where SQLite has already rolled
        // back by itself this has nothing left to do.
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

private:
    sqlite3* db_;
    bool open_ = true;
};

// A descriptor of the store's file holding a flock: every user of the
// store holds it shared, a restore exclusive, so that no file is swapped
// under a box that has it open.
struct held_lock {
    // -1 stands for no file held, and the destructor then closes nothing.
    int fd = -1;
    held_lock() = default;
    explicit held_lock(int f) : fd(f) {}
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    ~held_lock()
    {
        // Closing the descriptor is what lets go of the flock; there is no separate unlock.
        if (fd >= 0)
            ::close(fd);
    }
};

// The store's file, locked shared: throws when a restore holds it.
void lock_shared(const std::string& path, held_lock& lock)
{
    // The descriptor goes into the caller's holder at once, so each throw below still closes it.
    // O_CREAT makes a missing file, so a caller that wants an existing store must look for it
    // first.
    lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd < 0)
        throw store_error("the store " + path + " cannot be opened: " + std::strerror(errno));
    struct stat held {
    }, named{};
    // LOCK_NB fails at once instead of waiting. The lock belongs to the opened file, not to its
    // name: if a restore renames another file onto the path between open and flock, the lock is on
    // the old file. Comparing inode and device of the descriptor and the path shows that.
    if (::flock(lock.fd, LOCK_SH | LOCK_NB) != 0 || ::fstat(lock.fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        throw store_error("the store " + path + " is being restored just now; start again once that is done");
}

std::span<const std::uint8_t> as_span(const key_hash& h)
{
    return {h.data(), h.size()};
}

// The left join keeps a key that has no ballot, with receipt and received_ns NULL. lookup() reads
// these six columns by position, so the order here and there must change together.
constexpr const char* find_key_sql =
    "SELECT k.remote, k.revoked, b.receipt, b.received_ns, k.bucket_tokens, k.bucket_at_ns FROM vote_keys k "
    "LEFT JOIN ballots b ON b.key_hash = k.hash WHERE k.hash = ?1";

constexpr const char* voting_sql = "SELECT opens, closes FROM voting WHERE only_row = 1";

// Ballots of revoked keys stay in the table but are left out here. The receipt breaks ties between
// equal times, so the order does not vary from one call to the next.
constexpr const char* counted_sql = "SELECT b.bytes, b.receipt, b.received_ns, k.remote FROM ballots b "
                                    "JOIN vote_keys k ON k.hash = b.key_hash WHERE k.revoked = 0 "
                                    "ORDER BY b.received_ns, b.receipt";

// Eight counts in one statement, so all come from the same snapshot; status() reads them by
// position. The coalesce turns the NULL that sum gives over no rows into 0.
constexpr const char* status_sql = "SELECT (SELECT count(*) FROM vote_keys), "
                                   "(SELECT count(*) FROM vote_keys WHERE remote = 1), "
                                   "(SELECT count(*) FROM vote_keys WHERE revoked = 1), "
                                   "(SELECT count(*) FROM ballots), "
                                   "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash "
                                   " WHERE k.revoked = 0), "
                                   "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash "
                                   " WHERE k.revoked = 0 AND k.remote = 1), "
                                   "(SELECT coalesce(sum(count), 0) FROM submission_counts), "
                                   "(SELECT coalesce(sum(count), 0) FROM submission_counts WHERE minute > ?1)";

// One row an address: a new minute starts the count again.
constexpr const char* note_guess_sql = "INSERT INTO wrong_guesses (address, since_ns, count) VALUES (?1, ?2, 1) "
                                       "ON CONFLICT (address) DO UPDATE SET "
                                       "count = CASE WHEN since_ns <= ?2 - 60000000000 THEN 1 ELSE count + 1 END, "
                                       "since_ns = CASE WHEN since_ns <= ?2 - 60000000000 THEN ?2 ELSE since_ns END "
                                       "RETURNING count, since_ns";
// A row whose age is exactly the window goes too: the bound includes equality, as the restart test
// in note_guess_sql does.
constexpr const char* forget_guesses_sql = "DELETE FROM wrong_guesses WHERE since_ns <= ?1";

// The store is a file of this machine: its clock is the machine's, read
// inside the transaction that decides.
std::int64_t clock_ns()
{
    // Wall-clock nanoseconds since the Unix epoch, not a steady clock, because the values are
    // stored and compared after restarts and by other processes.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The writing connection db_ and its statements belong to mutex_, the reading connection to
// reads_.mutex. Both are opened without SQLite's own locking, so every use after construction must
// hold the matching mutex.
class sqlite_store final : public store {
public:
    explicit sqlite_store(const std::string& path) : path_(path)
    {
        // Private from the start: the ballots are the voters' until the
        // prizegiving, and SQLite gives its journals the file's mode.
        lock_shared(path, lock_);
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // SQLite can hand back a handle even when opening fails, and that handle must be closed
        // too, so it gets its owner before rc is looked at.
        db_.reset(raw);
        // Without a handle there is no connection to ask for a message, so the text comes from the
        // code alone.
        if (rc != SQLITE_OK)
            throw store_error("the store " + path +
                              " cannot be opened: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        // Another process's lock is waited for up to ten seconds before a statement fails as busy.
        sqlite3_busy_timeout(db_.get(), 10000);
        sqlite3_extended_result_codes(db_.get(), 1);
        // WAL is recorded in the file itself, while the next two settings last only as long as
        // this connection and so are made at each opening.
        execute(db_.get(), "PRAGMA journal_mode = WAL");
        // FULL syncs the WAL at each commit, so a commit that has returned survives a power cut.
        execute(db_.get(), "PRAGMA synchronous = FULL");
        execute(db_.get(), "PRAGMA foreign_keys = ON");
        // The tables must be up to date before prepare(), since SQLite compiles each statement
        // against the schema it finds.
        migrate();
        prepare();
        // Reads on a connection of their own: in WAL they see the last
        // commit and never wait for the writer's sync.
        sqlite3* reader = nullptr;
        // No create flag: the writer has made the file by now.
        if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(reader);
            throw store_error("the store " + path + " cannot be opened a second time for reading");
        }
        // Owned before the statements are made, so that a failing prepare below still closes the
        // connection.
        reads_.db.reset(reader);
        sqlite3_busy_timeout(reader, 10000);
        reads_.find_key.emplace(reader, find_key_sql);
        reads_.voting.emplace(reader, voting_sql);
        reads_.counted.emplace(reader, counted_sql);
        reads_.status.emplace(reader, status_sql);
        reads_.ping.emplace(reader, "SELECT 1");
        prepare_live_view(reader);
    }

    std::string name() const override
    {
        // The error_code form does not throw; on failure it gives an empty path, and the name
        // falls back to the path as given.
        std::error_code ignored;
        const std::filesystem::path full = std::filesystem::absolute(path_, ignored);
        return "SQLite file " + (full.empty() ? path_ : full.string());
    }

    void ping() override
    {
        // SELECT 1 touches no table. It does take the reader's mutex, so it waits behind a read in
        // progress.
        std::lock_guard lock(reads_.mutex);
        reads_.ping->step();
        reads_.ping->done();
    }

    secret_check check_secret(std::span<const std::uint8_t> check, const std::string& file) override
    {
        // Looking and recording happen in one write transaction, so of two processes that start
        // together on a new store, the second finds what the first recorded.
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        secret_check out;
        get_meta_->bind(1, std::string_view("secret_check"));
        if (get_meta_->step()) {
            const std::string recorded = get_meta_->bytes(0);
            get_meta_->done();
            // The recorded value is copied and the statement reset before this, as get_meta_ is
            // used again for the file's name.
            out.same =
                same_bytes(std::span(reinterpret_cast<const std::uint8_t*>(recorded.data()), recorded.size()), check);
            get_meta_->bind(1, std::string_view("secret_file"));
            if (get_meta_->step())
                out.recorded_file = get_meta_->bytes(0);
            get_meta_->done();
        } else {
            // First use of this store: the check and the file's name are recorded, and out goes
            // back with its defaults.
            get_meta_->done();
            put_meta_->bind(1, std::string_view("secret_check")).bind(2, check).run();
            put_meta_->bind(1, std::string_view("secret_file")).bind_bytes(2, file).run();
        }
        t.commit();
        return out;
    }

    void add_keys(std::span<const new_key_record> keys) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        // One time for the whole batch, in whole seconds rounded down: 1,999,999,999 ns becomes 1.
        const std::int64_t now_s = clock_ns() / 1'000'000'000;
        // A failing insert throws out of the loop before the commit, so either all the keys are
        // added or none.
        for (const new_key_record& k : keys)
            insert_key_->bind(1, as_span(k.hash)).bind(2, std::int64_t{k.remote}).bind(3, now_s).run();
        t.commit();
    }

    bool revoke_key(const key_hash& key) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        revoke_->bind(1, as_span(key)).run();
        // Read before the next statement runs, which would overwrite the count. The update does
        // not ask whether the key was revoked already, so a second revoke also returns true; false
        // means there is no such key.
        const bool changed = sqlite3_changes(db_.get()) > 0;
        // The ballot's row stays, but its handle becomes NULL, which no lookup by handle matches,
        // so another ballot can take the name.
        free_handle_->bind(1, as_span(key)).run();
        t.commit();
        return changed;
    }

    key_lookup find_key(const key_hash& key) override
    {
        std::lock_guard lock(reads_.mutex);
        // A hash without a row gives a default key_lookup.
        return lookup(*reads_.find_key, key).key;
    }

    void in_hand_in_transaction(const std::function<void(hand_in_transaction&)>& body) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        // The body runs with mutex_ held and the transaction open: it must use the steps object
        // alone, since calling a writing method of this store would lock the same mutex twice. If
        // it throws, nothing it wrote is kept. The steps object must not outlive the call.
        hand_in_steps steps(*this);
        body(steps);
        t.commit();
    }

    voting_state voting() override
    {
        std::lock_guard lock(reads_.mutex);
        return {read_voting(*reads_.voting), clock_ns() / 1'000'000'000};
    }

    void set_voting(const voting_times& times) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        // Both times are replaced together; an empty one is stored as NULL.
        set_voting_->bind(1, times.opens).bind(2, times.closes).run();
        t.commit();
    }

    voting_state change_voting(voting_change change) override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        // Read through the writer's own statement, inside the transaction. Through the reader
        // another change could commit between this read and the update below, and be overwritten.
        voting_state v{read_voting(*voting_), clock_ns() / 1'000'000'000};
        v.times = changed(v.times, change, v.now_s);
        set_voting_->bind(1, v.times.opens).bind(2, v.times.closes).run();
        t.commit();
        return v;
    }

    std::vector<stored_ballot> counted_ballots() override
    {
        std::lock_guard lock(reads_.mutex);
        statement& counted = *reads_.counted;
        std::vector<stored_ballot> out;
        // The rows arrive in the query's order, earliest first, and are copied out before the
        // mutex is let go.
        while (counted.step())
            out.push_back({counted.bytes(0), counted.bytes(1), counted.integer(2), counted.integer(3) != 0});
        counted.done();
        return out;
    }

    box_status status() override
    {
        std::lock_guard lock(reads_.mutex);
        statement& st = *reads_.status;
        box_status s;
        const std::int64_t now_ns = clock_ns();
        // The bound is a bucket number, and the query takes buckets strictly above it. In bucket
        // 1000 it is 940, so buckets 941 to 1000 count: sixty, the last still filling.
        st.bind(1, now_ns / guess_window_ns - 60);
        if (st.step()) {
            s.keys = st.integer(0);
            s.remote_keys = st.integer(1);
            s.revoked_keys = st.integer(2);
            s.keys_used = st.integer(3);
            s.ballots = st.integer(4);
            s.remote_ballots = st.integer(5);
            s.submissions = st.integer(6);
            s.submissions_last_hour = st.integer(7);
        }
        st.done();
        s.voting = {read_voting(*reads_.voting), now_ns / 1'000'000'000};
        return s;
    }

    wrong_guesses note_wrong_guess(const std::string& address) override
    {
        std::lock_guard lock(mutex_);
        // A count lost in a crash costs nothing: this commit need not wait
        // for the disk (the next ballot's commit syncs it anyway).
        execute(db_.get(), "PRAGMA synchronous = NORMAL");
        // mutex_ stays held while the setting is lowered, so no ballot can be committed under it
        // by this connection.
        wrong_guesses out;
        // The transaction lives inside the try block because SQLite does not let synchronous
        // change within a transaction: it must be over, committed or rolled back, before FULL is
        // set again.
        try {
            transaction t(db_.get());
            const std::int64_t now = clock_ns();
            note_guess_->bind(1, std::string_view(address)).bind(2, now);
            // The single row comes from RETURNING and holds the values after the update. With a
            // window begun at second 10 and a count of 5, a guess at second 69 gives 6 and the
            // window stays; at second 70 the count is 1 and the window begins anew.
            if (note_guess_->step()) {
                out.count = static_cast<int>(note_guess_->integer(0));
                out.retry_after_s = retry_after(note_guess_->integer(1), now);
            }
            // Needed before the commit, which SQLite refuses while a writing statement is still in
            // progress.
            note_guess_->done();
            t.commit();
        } catch (...) {
            execute(db_.get(), "PRAGMA synchronous = FULL");
            throw;
        }
        execute(db_.get(), "PRAGMA synchronous = FULL");
        return out;
    }

    void forget_old_guesses() override
    {
        std::lock_guard lock(mutex_);
        transaction t(db_.get());
        forget_guesses_->bind(1, clock_ns() - guess_window_ns).run();
        t.commit();
    }

    std::vector<std::string> guess_plans() override
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> plans;
        for (const char* sql : {find_key_sql, note_guess_sql}) {
            // EXPLAIN QUERY PLAN only describes the query, so the parameters can stay unbound and
            // no guess is counted.
            statement plan(db_.get(), (std::string("EXPLAIN QUERY PLAN ") + sql).c_str());
            std::string text = std::string(sql) + "\n";
            while (plan.step())
                text += "  " + plan.bytes(3) + "\n";
            plan.done();
            plans.push_back(text);
        }
        return plans;
    }

    void report(std::span<const answer_tally> tallies, const box_heartbeat& beat) override
    {
        std::lock_guard lock(mutex_);
        // As with wrong guesses: a second's counts lost in a crash cost nothing.
        execute(db_.get(), "PRAGMA synchronous = NORMAL");
        try {
            transaction t(db_.get());
            // Counts are added to those already stored for the same minute and reason, so a caller
            // must pass what is new since its last report, not running totals.
            for (const answer_tally& a : tallies)
                live_.count_answers->bind(1, a.minute).bind(2, std::string_view(a.reason)).bind(3, a.count).run();
            // The beat is stamped with the store's clock instead of a time from the caller, and
            // the same reading sets the limit below for forgetting old beats.
            const std::int64_t now = clock_ns();
            live_.beat->bind(1, std::string_view(beat.box))
                .bind(2, beat.pid)
                .bind(3, beat.started_s)
                .bind(4, now)
                .run();
            live_.forget_beats->bind(1, now - heartbeat_kept_ns).run();
            t.commit();
        } catch (...) {
            execute(db_.get(), "PRAGMA synchronous = FULL");
            throw;
        }
        execute(db_.get(), "PRAGMA synchronous = FULL");
    }

    box_overview overview(std::int64_t since_minute) override
    {
        box_overview o;
        // Called before the lock is taken: status() locks reads_.mutex itself, and a std::mutex
        // locked twice by one thread would hang.
        o.status = status();
        std::lock_guard lock(reads_.mutex);
        o.now_ns = clock_ns();
        statement& taken = *live_.taken;
        taken.bind(1, since_minute);
        // Minutes without a submission have no row, so the list can have gaps; since_minute itself
        // is included.
        while (taken.step())
            o.taken_by_minute.push_back({taken.integer(0), taken.integer(1)});
        taken.done();
        statement& answers = *live_.answers;
        answers.bind(1, since_minute);
        while (answers.step())
            o.answers.push_back({answers.integer(0), answers.bytes(1), answers.integer(2)});
        answers.done();
        statement& boxes = *live_.boxes;
        while (boxes.step())
            o.boxes.push_back({boxes.bytes(0), boxes.integer(1), boxes.integer(2), boxes.integer(3)});
        boxes.done();
        return o;
    }

    std::vector<bool> keys_known(std::span<const key_hash> keys) override
    {
        std::lock_guard lock(reads_.mutex);
        std::vector<bool> out;
        out.reserve(keys.size());
        // One read transaction for them all, not one a key.
        execute(reads_.db.get(), "BEGIN");
        try {
            for (const key_hash& k : keys) {
                reads_.find_key->bind(1, as_span(k));
                // True when the key has a row, revoked or not. The answers stand in the order of
                // the keys, one for each, repeats included.
                out.push_back(reads_.find_key->step());
                reads_.find_key->done();
            }
        } catch (...) {
            // Called directly, not through execute, so that a failing rollback cannot replace the
            // error being passed on.
            sqlite3_exec(reads_.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        execute(reads_.db.get(), "COMMIT");
        return out;
    }

private:
    static int retry_after(std::int64_t since_ns, std::int64_t now_ns)
    {
        const std::int64_t left = since_ns + guess_window_ns - now_ns;
        // Rounds up to whole seconds and gives at least 1: 1,500,000,000 ns left gives 2, exactly
        // 1,000,000,000 gives 1, and a window already over gives 1.
        return static_cast<int>(std::max<std::int64_t>(1, (left + 999'999'999) / 1'000'000'000));
    }

    // user_version holds how many migrations the file has had. With 5 known and 2 applied, the
    // loop runs indexes 2, 3 and 4 and leaves 5. New ones must therefore go at the end of the
    // list: reordering or removing an old one would make existing files skip or repeat a step.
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
            // The step and its new version number commit together, so a crash leaves the file at a
            // whole step and the next opening goes on from there.
            transaction t(db_.get());
            execute(db_.get(), std::string(steps[i].sql));
            execute(db_.get(), "PRAGMA user_version = " + std::to_string(i + 1));
            t.commit();
        }
    }

    void prepare()
    {
        sqlite3* db = db_.get();
        insert_key_.emplace(db, "INSERT INTO vote_keys (hash, remote, made) VALUES (?1, ?2, ?3)");
        revoke_.emplace(db, "UPDATE vote_keys SET revoked = 1 WHERE hash = ?1");
        free_handle_.emplace(db, "UPDATE ballots SET handle_key = NULL WHERE key_hash = ?1");
        find_key_.emplace(db, find_key_sql);
        find_submission_.emplace(db, "SELECT receipt FROM submissions WHERE key_hash = ?1 AND submission_id = ?2");
        handle_owner_.emplace(db, "SELECT key_hash FROM ballots WHERE handle_key = ?1");
        // A key has one ballot row: a later hand-in with the same key replaces every other column,
        // so nothing of the earlier ballot remains here.
        upsert_ballot_.emplace(db, "INSERT INTO ballots (key_hash, handle_key, bytes, salt, receipt, received_ns, "
                                   "submission_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                   "ON CONFLICT (key_hash) DO UPDATE SET handle_key = excluded.handle_key, "
                                   "bytes = excluded.bytes, salt = excluded.salt, receipt = excluded.receipt, "
                                   "received_ns = excluded.received_ns, submission_id = excluded.submission_id");
        insert_submission_.emplace(db, "INSERT INTO submissions (key_hash, submission_id, receipt, received_ns) "
                                       "VALUES (?1, ?2, ?3, ?4)");
        // The subquery finds the time of the row at offset ?2 from the newest, and older rows go.
        // With offset 2 the third newest is the limit: of five rows at different times the two
        // oldest are deleted. With fewer than three it yields NULL, the comparison is not true,
        // and nothing is deleted.
        prune_submissions_.emplace(db, "DELETE FROM submissions WHERE key_hash = ?1 AND received_ns < "
                                       "(SELECT received_ns FROM submissions WHERE key_hash = ?1 "
                                       "ORDER BY received_ns DESC LIMIT 1 OFFSET ?2)");
        set_bucket_.emplace(db, "UPDATE vote_keys SET bucket_tokens = ?2, bucket_at_ns = ?3 WHERE hash = ?1");
        // The first count of a minute makes the row and later ones add to it. This writes shard 0.
        count_submissions_.emplace(db, "INSERT INTO submission_counts (minute, shard, count) VALUES (?1, 0, ?2) "
                                       "ON CONFLICT (minute, shard) DO UPDATE SET count = count + excluded.count");
        voting_.emplace(db, voting_sql);
        set_voting_.emplace(db, "UPDATE voting SET opens = ?1, closes = ?2 WHERE only_row = 1");
        note_guess_.emplace(db, note_guess_sql);
        forget_guesses_.emplace(db, forget_guesses_sql);
        get_meta_.emplace(db, "SELECT value FROM meta WHERE name = ?1");
        // A value once recorded under a name stays: a second insert changes nothing and raises no
        // error.
        put_meta_.emplace(db, "INSERT INTO meta (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO NOTHING");
    }

    // The live view's statements: its writes on the writer, its reads on the reader.
    void prepare_live_view(sqlite3* reader)
    {
        live_.count_answers.emplace(db_.get(),
                                    "INSERT INTO answer_counts (minute, reason, count) VALUES (?1, ?2, ?3) "
                                    "ON CONFLICT (minute, reason) DO UPDATE SET count = count + excluded.count");
        live_.beat.emplace(db_.get(),
                           "INSERT INTO box_heartbeats (box, pid, started_s, seen_ns) VALUES (?1, ?2, ?3, ?4) "
                           "ON CONFLICT (box) DO UPDATE SET pid = excluded.pid, "
                           "started_s = excluded.started_s, seen_ns = excluded.seen_ns");
        live_.forget_beats.emplace(db_.get(), "DELETE FROM box_heartbeats WHERE seen_ns < ?1");
        // Summed over the shards, so that each minute comes out as one row.
        live_.taken.emplace(reader, "SELECT minute, sum(count) FROM submission_counts WHERE minute >= ?1 "
                                    "GROUP BY minute ORDER BY minute");
        live_.answers.emplace(reader, "SELECT minute, reason, count FROM answer_counts WHERE minute >= ?1 "
                                      "ORDER BY minute, reason");
        live_.boxes.emplace(reader, "SELECT box, pid, started_s, seen_ns FROM box_heartbeats ORDER BY box");
    }

    // What one row of find_key_sql yields: the part find_key() gives out, and the extra fields a
    // hand-in needs.
    struct key_row {
        key_lookup key;
        std::int64_t received_ns = 0;
        ballot_bucket bucket;
    };

    // Takes the statement as an argument so that the same reading serves both connections; the
    // caller must hold the mutex that belongs to it.
    static key_row lookup(statement& find_key, const key_hash& key)
    {
        key_row out;
        find_key.bind(1, as_span(key));
        if (find_key.step()) {
            out.key.remote = find_key.integer(0) != 0;
            out.key.standing = find_key.integer(1) != 0 ? key_standing::revoked : key_standing::valid;
            // A NULL receipt means that the key has no ballot yet, so receipt and time keep their
            // defaults.
            if (!find_key.is_null(2)) {
                out.key.receipt = find_key.bytes(2);
                out.received_ns = find_key.integer(3);
            }
            out.bucket = {find_key.real(4), find_key.integer(5)};
        }
        find_key.done();
        return out;
    }

    // A NULL time, or a missing row, leaves the field at its default. As with lookup(), the caller
    // picks the connection.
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

    // A hand-in's reads and writes, in the writer's open transaction: the
    // file is this process's alone while it lasts, so nothing need be locked.
    class hand_in_steps final : public hand_in_transaction {
    public:
        explicit hand_in_steps(sqlite_store& s) : s_(s) {}

        hand_in_reads read(const hand_in_wants& wants) override
        {
            hand_in_reads r;
            r.times = read_voting(*s_.voting_);
            // One reading for the whole batch, taken once the write lock is held.
            r.now_ns = clock_ns();
            for (const key_hash& key : wants.keys) {
                const key_row row = lookup(*s_.find_key_, key);
                // Keys without a row are left out of the result, as are unknown submissions and
                // handles below, so the body must take absence as the answer.
                if (row.key.standing != key_standing::unknown)
                    r.keys.push_back(
                        {key, row.key.standing == key_standing::revoked, row.bucket, row.key.receipt, row.received_ns});
            }
            statement& find_submission = *s_.find_submission_;
            for (const auto& [key, id] : wants.submissions) {
                find_submission.bind(1, as_span(key)).bind(2, std::string_view(id));
                if (find_submission.step())
                    r.submissions.push_back({key, id, find_submission.bytes(0)});
                find_submission.done();
            }
            statement& handle_owner = *s_.handle_owner_;
            for (const std::string& handle : wants.handles) {
                handle_owner.bind_bytes(1, handle);
                if (handle_owner.step()) {
                    nickname_owner o{handle, {}};
                    const std::string owner = handle_owner.bytes(0);
                    // Copies no more than the shorter of the two lengths, so a stored value of
                    // another size cannot run past the array; bytes not filled stay zero.
                    std::copy_n(owner.begin(), std::min(owner.size(), o.key.size()), o.key.begin());
                    r.owners.push_back(o);
                }
                handle_owner.done();
            }
            return r;
        }

        // Nothing is final here: the commit follows in in_hand_in_transaction once the body
        // returns, and an error in any statement undoes them all.
        void write(const hand_in_writes& w) override
        {
            for (const bucket_write& b : w.buckets)
                s_.set_bucket_->bind(1, as_span(b.key)).bind(2, b.bucket.tokens).bind(3, b.bucket.at_ns).run();
            // In order, one after another: each as it was decided.
            for (const ballot_write& b : w.ballots) {
                // If a batch has two ballots of one key, the second overwrites the first here, so
                // the last one decided is the one that stands.
                s_.upsert_ballot_->bind(1, as_span(b.key))
                    .bind_bytes(2, b.handle_key)
                    .bind_bytes(3, b.bytes)
                    .bind(4, std::span<const std::uint8_t>(b.salt))
                    .bind(5, std::string_view(b.receipt))
                    .bind(6, b.received_ns)
                    .bind(7, std::string_view(b.submission_id))
                    .run();
                // Kept besides the ballot, which a later hand-in overwrites, so that read() can
                // still find the receipt of an earlier submission by its id.
                s_.insert_submission_->bind(1, as_span(b.key))
                    .bind(2, std::string_view(b.submission_id))
                    .bind(3, std::string_view(b.receipt))
                    .bind(4, b.received_ns)
                    .run();
            }
            // After the inserts, so that the new submissions count among those remembered. The
            // offset starts at 0, hence the minus one: the row at remembered_submissions - 1 is
            // the last one kept.
            for (const key_hash& key : w.pruned)
                s_.prune_submissions_->bind(1, as_span(key)).bind(2, std::int64_t{remembered_submissions - 1}).run();
            // The whole batch is counted in the bucket of its first ballot. The emptiness test
            // also guards front(), which needs an element.
            if (w.taken > 0 && !w.ballots.empty())
                s_.count_submissions_->bind(1, w.ballots.front().received_ns / guess_window_ns).bind(2, w.taken).run();
        }

    private:
        sqlite_store& s_;
    };

    std::string path_;
    // Declared before the connections and so destroyed after them: the file stays locked against a
    // restore until both are closed.
    held_lock lock_;
    std::mutex mutex_;
    database db_;
    // The statements follow db so that they are finalized before it closes.
    struct read_connection {
        std::mutex mutex;
        database db;
        std::optional<statement> find_key, voting, counted, status, ping;
    } reads_;
    // Optional because they can be prepared only after migrate(); from the end of the constructor
    // on, each holds a statement.
    std::optional<statement> insert_key_, revoke_, free_handle_, find_key_, find_submission_, handle_owner_,
        upsert_ballot_, insert_submission_, prune_submissions_, set_bucket_, count_submissions_, voting_, set_voting_,
        note_guess_, forget_guesses_, get_meta_, put_meta_;
    // The first three run on the writer under mutex_, the last three on the reader under
    // reads_.mutex.
    struct live_statements {
        std::optional<statement> count_answers, beat, forget_beats, taken, answers, boxes;
    } live_;
};

// A connection of its own to a file that exists, for copying.
database open_existing(const std::string& path, int flags)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the check, so that the throw below also closes a half-opened handle. As callers
    // pass no create flag, a missing file is an error and is not made.
    database db(raw);
    if (rc != SQLITE_OK)
        throw store_error(path + " cannot be opened: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, 10000);
    return db;
}

// The first column of the first row as text, or an empty string without a row. Numbers come as
// decimal text, which is why callers compare with "4" or "0".
std::string one_text(sqlite3* db, const char* sql)
{
    statement s(db, sql);
    std::string out = s.step() ? s.bytes(0) : std::string();
    s.done();
    return out;
}

// Syncing a folder makes a new or renamed entry in it last through a power cut. Failures are not
// reported, so callers go on either way.
void sync_path(const std::string& path, bool folder)
{
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string folder_of(const std::string& path)
{
    // A bare name such as box.db has an empty parent, which means the current folder.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// Every page of from's snapshot into the new file to, a few at a time: the
// read transaction held throughout keeps the copy one moment's, and in WAL
// the box's writer never waits for it. One file at the end (no journal).
void copy_pages(sqlite3* from, const std::string& to)
{
    database into = open_existing(to, SQLITE_OPEN_READWRITE);
    execute(from, "BEGIN");
    try {
        one_text(from, "SELECT count(*) FROM sqlite_master"); // the snapshot starts here
        sqlite3_backup* b = sqlite3_backup_init(into.get(), "main", from, "main");
        if (!b)
            throw store_error(std::string("the copy cannot start: ") + sqlite3_errmsg(into.get()));
        int rc = SQLITE_OK;
        // SQLITE_OK means that pages remain, so the loop goes on. Busy or locked is tried again
        // after 5 ms, with no limit on the tries. Any other code ends it, SQLITE_DONE being the
        // good end.
        while ((rc = sqlite3_backup_step(b, 256)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            if (rc != SQLITE_OK)
                sqlite3_sleep(5);
        // Frees the backup before any throw; rc still holds the loop's result.
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE)
            throw store_error(std::string("the copy failed: ") + sqlite3_errstr(rc));
    } catch (...) {
        sqlite3_exec(from, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    execute(from, "COMMIT");
    // The copied pages carry the source's WAL mark, so the new file is switched back to stand
    // without a side file.
    execute(into.get(), "PRAGMA journal_mode = DELETE");
    // Closed first, so that the sync takes in everything SQLite wrote.
    into.reset();
    sync_path(to, false);
}

// A new file, private, that nothing else names: false when it exists.
std::string make_new_file(const std::string& path)
{
    // O_EXCL makes the test and the creation one step, so an existing file is neither opened nor
    // cut short. The result is an empty string on success and a message otherwise.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? path + " already exists; name a new file"
                               : path + " cannot be made: " + std::strerror(errno);
    ::close(fd);
    return {};
}

} // namespace

// The returned store holds the shared lock for as long as it lives. Failures to lock, open or
// migrate come out as store_error.
std::unique_ptr<store> open_sqlite_store(const std::string& path)
{
    return std::make_unique<sqlite_store>(path);
}

std::string backup_sqlite_store(const std::string& path, const std::string& copy)
{
    // Asked first because lock_shared would create a missing file, and a mistyped path would leave
    // an empty one behind.
    if (::access(path.c_str(), F_OK) != 0)
        return "there is no store " + path;
    if (const std::string e = check_sqlite_store_file(path); !e.empty())
        return e;
    // From here on the file at copy is one made by this call, so removing it after a failure
    // destroys nobody's data.
    if (const std::string e = make_new_file(copy); !e.empty())
        return e;
    try {
        held_lock lock;
        lock_shared(path, lock); // no restore swaps the file under the copy
        database from = open_existing(path, SQLITE_OPEN_READWRITE);
        copy_pages(from.get(), copy);
    } catch (const store_error& e) {
        ::unlink(copy.c_str());
        ::unlink((copy + "-journal").c_str());
        return e.what();
    }
    // The pages are synced by copy_pages; this makes the new file's name last as well.
    sync_path(folder_of(copy), true);
    return {};
}

std::string check_sqlite_store_file(const std::string& path)
{
    // The length is given because the header's 16th byte is a NUL: counting as for a C string
    // would stop at 15.
    constexpr std::string_view header("SQLite format 3\0", 16);
    char first[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return path + " cannot be read: " + std::strerror(errno);
    const ssize_t n = ::read(fd, first, sizeof first);
    ::close(fd);
    // A file shorter than 16 bytes, an empty one included, fails on the length.
    if (n != static_cast<ssize_t>(sizeof first) || std::string_view(first, sizeof first) != header)
        return path + " is not a ballot box store (not an SQLite database at all)";
    try {
        database db = open_existing(path, SQLITE_OPEN_READONLY);
        const std::string version = one_text(db.get(), "PRAGMA user_version");
        const std::string tables = one_text(db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                                      "name IN ('vote_keys', 'ballots', 'voting', 'submissions')");
        // A database that never had user_version set reports 0, and all four named tables must be
        // there.
        if (version == "0" || tables != "4")
            return path + " is an SQLite database, but not a ballot box store";
        if (std::stoll(version) > static_cast<long long>(sqlite_migrations().size()))
            return path + " was made by a newer ballotbox (schema " + version + "); use that one";
        // Last, because it goes through the whole file while the tests above are quick. A sound
        // file gives the single row "ok"; otherwise the first problem found is shown.
        if (const std::string check = one_text(db.get(), "PRAGMA quick_check"); check != "ok")
            return path + " is damaged: " + check;
    } catch (const std::exception& e) {
        return path + " cannot be read as a store: " + e.what();
    }
    return {};
}

// An empty string stands for each case without an answer: the file cannot be opened or read, has
// no meta table, or has no check recorded.
std::string recorded_secret_check(const std::string& path)
{
    try {
        database db = open_existing(path, SQLITE_OPEN_READONLY);
        if (one_text(db.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'meta'") != "1")
            return {};
        statement s(db.get(), "SELECT value FROM meta WHERE name = 'secret_check'");
        std::string out = s.step() ? s.bytes(0) : std::string();
        s.done();
        return out;
    } catch (const store_error&) {
        return {};
    }
}

std::string restore_sqlite_store(const std::string& path, const std::string& copy, std::string& kept)
{
    kept.clear();
    if (const std::string e = check_sqlite_store_file(copy); !e.empty())
        return e;
    // Without O_CREAT, so that a missing store is not made here. It is allowed: the copy then
    // simply goes into place, with nothing to lock or keep.
    held_lock lock(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (lock.fd < 0 && errno != ENOENT)
        return "the store " + path + " cannot be opened: " + std::strerror(errno);
    // Fails at once while any open store or running backup has its shared lock. Once obtained, it
    // is held until this function returns.
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
        return "a box (or another command) has the store " + path + " open; stop it first";
    // In the same folder as the store, since rename cannot move a file across file systems.
    const std::string incoming = path + ".restoring";
    ::unlink(incoming.c_str()); // only a restore cut short leaves one, and the lock is ours
    if (const std::string e = make_new_file(incoming); !e.empty())
        return e;
    try {
        // The copy is read a second time here and written to the side file, so a failure up to
        // this point leaves the store's path as it was.
        database from = open_existing(copy, SQLITE_OPEN_READONLY);
        copy_pages(from.get(), incoming);
        if (lock.fd >= 0) {
            // What a box killed mid-write left in the WAL goes into the file
            // first, so that the store kept is whole in one file.
            database current = open_existing(path, SQLITE_OPEN_READWRITE);
            // Moves what the WAL holds into the main file; leaving WAL mode next does away with
            // the side file. The hard link made below names the main file alone and would miss
            // anything still in the WAL.
            execute(current.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
            execute(current.get(), "PRAGMA journal_mode = DELETE");
        }
    } catch (const store_error& e) {
        ::unlink(incoming.c_str());
        return e.what();
    }
    if (lock.fd >= 0) {
        // Kept under a name no earlier restore took: nothing is lost.
        for (int n = 1;; ++n) {
            // The names tried are .before-restore, then .before-restore-2, .before-restore-3 and
            // on.
            const std::string name = path + ".before-restore" + (n == 1 ? std::string() : "-" + std::to_string(n));
            // link() fails if the name is taken, so an earlier kept store is not overwritten. It
            // adds a second name to the same file, and path goes on naming it until the rename.
            if (::link(path.c_str(), name.c_str()) == 0) {
                kept = name;
                break;
            }
            // A name already taken leads to the next number; any other error, or more than a
            // thousand names taken, ends the restore.
            if (errno != EEXIST || n > 1000) {
                ::unlink(incoming.c_str());
                return "the store as it is cannot be kept beside it: " + std::string(std::strerror(errno));
            }
        }
    }
    // The rename swaps the file in one step: whoever opens path gets the old store or the new one,
    // whole. The old file lives on under its kept name.
    if (::rename(incoming.c_str(), path.c_str()) != 0) {
        // Saved first, because the unlink calls may change errno.
        const std::string why = std::strerror(errno);
        ::unlink(incoming.c_str());
        // The store is still at path, so its second name is taken away again and kept goes back
        // empty.
        if (!kept.empty())
            ::unlink(kept.c_str());
        kept.clear();
        return "the copy cannot be put in place: " + why;
    }
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    // One sync of the folder covers the rename, the kept name and the removal of the old side
    // files.
    sync_path(folder_of(path), true);
    return {};
}

} // namespace ballotbox
