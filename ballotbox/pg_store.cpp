#include "ballotbox/pg_store.h"

#include "ballotbox/hand_in_rules.h"
#include "ballotbox/migrations.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <thread>
#include <tuple>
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

// "{a,b," becomes the array literal "{a,b}"; "{" becomes "{}".
void close_array(std::string& literal)
{
    if (literal.back() == ',')
        literal.back() = '}';
    else
        literal += '}';
}

// The reverse of blob: undoes the escaped form in which a bytea column arrives and gives the raw
// bytes, zeros included.
std::string bytes_of(const pqxx::field& f)
{
    return pqxx::binarystring(f).str();
}

constexpr const char* find_key_sql =
    "SELECT k.remote, k.revoked, b.receipt FROM vote_keys k LEFT JOIN ballots b ON b.key_hash = k.hash "
    "WHERE k.hash = $1";
constexpr const char* note_guess_sql =
    "INSERT INTO wrong_guesses AS g (address, since_ns, count) VALUES ($1, $2, 1) "
    "ON CONFLICT (address) DO UPDATE SET "
    "count = CASE WHEN g.since_ns <= $2 - 60000000000 THEN 1 ELSE g.count + 1 END, "
    "since_ns = CASE WHEN g.since_ns <= $2 - 60000000000 THEN $2 ELSE g.since_ns END "
    "RETURNING count, since_ns";
constexpr const char* forget_guesses_sql = "DELETE FROM wrong_guesses WHERE since_ns <= $1";
// The database's clock as it is now, not when the transaction began.
constexpr const char* clock_sql = "SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000000)::bigint * 1000";

// Every statement of a session planned for its own values: a plan cached
// while the tables were empty would scan them once they are full.
void set_up(pqxx::connection& c)
{
    {
        pqxx::nontransaction n(c);
        n.exec("SET plan_cache_mode = force_custom_plan");
    }
    // A batch of keys in one statement each way: the hashes as one array of
    // hex (digits only: nothing to escape), not a round trip a key.
    c.prepare("insert_keys", "INSERT INTO vote_keys (hash, remote, made) "
                             "SELECT decode(h, 'hex'), r, $3 FROM unnest($1::text[], $2::boolean[]) AS u(h, r)");
    c.prepare("known_keys", "SELECT u.at FROM unnest($1::text[]) WITH ORDINALITY AS u(h, at) "
                            "WHERE EXISTS (SELECT 1 FROM vote_keys k WHERE k.hash = decode(u.h, 'hex'))");
    c.prepare("revoke", "UPDATE vote_keys SET revoked = TRUE WHERE hash = $1");
    c.prepare("free_handle", "UPDATE ballots SET handle_key = NULL WHERE key_hash = $1");
    c.prepare("find_key", find_key_sql);
    c.prepare("voting", "SELECT opens, closes FROM voting WHERE only_row = 1");
    c.prepare("voting_for_change", "SELECT opens, closes FROM voting WHERE only_row = 1 FOR UPDATE");
    c.prepare("set_voting", "UPDATE voting SET opens = $1, closes = $2 WHERE only_row = 1");
    c.prepare("clock", clock_sql);
    c.prepare("counted", "SELECT b.bytes, b.receipt, b.received_ns, k.remote FROM ballots b "
                         "JOIN vote_keys k ON k.hash = b.key_hash WHERE NOT k.revoked "
                         "ORDER BY b.received_ns, b.receipt");
    c.prepare("note_guess", note_guess_sql);
    c.prepare("forget_guesses", forget_guesses_sql);
    c.prepare("get_meta", "SELECT value FROM meta WHERE name = $1");
    c.prepare("put_meta", "INSERT INTO meta (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING");
    c.prepare("status", "SELECT (SELECT count(*) FROM vote_keys), "
                        "(SELECT count(*) FROM vote_keys WHERE remote), "
                        "(SELECT count(*) FROM vote_keys WHERE revoked), "
                        "(SELECT count(*) FROM ballots), "
                        "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash WHERE NOT k.revoked), "
                        "(SELECT count(*) FROM ballots b JOIN vote_keys k ON k.hash = b.key_hash "
                        " WHERE NOT k.revoked AND k.remote), "
                        "(SELECT coalesce(sum(count), 0) FROM submission_counts), "
                        "(SELECT coalesce(sum(count), 0) FROM submission_counts WHERE minute > $1)");
    // The live view's: each box's tallies added up, its heartbeat, and their reading.
    c.prepare("count_answers", "INSERT INTO answer_counts AS a (minute, reason, count) VALUES ($1, $2, $3) "
                               "ON CONFLICT (minute, reason) DO UPDATE SET count = a.count + excluded.count");
    c.prepare("beat", "INSERT INTO box_heartbeats (box, pid, started_s, seen_ns) VALUES ($1, $2, $3, $4) "
                      "ON CONFLICT (box) DO UPDATE SET pid = excluded.pid, started_s = excluded.started_s, "
                      "seen_ns = excluded.seen_ns");
    c.prepare("forget_beats", "DELETE FROM box_heartbeats WHERE seen_ns < $1");
    c.prepare("taken_by_minute", "SELECT minute, sum(count)::bigint FROM submission_counts WHERE minute >= $1 "
                                 "GROUP BY minute ORDER BY minute");
    c.prepare("answers_by_minute", "SELECT minute, reason, count FROM answer_counts WHERE minute >= $1 "
                                   "ORDER BY minute, reason");
    c.prepare("heartbeats", "SELECT box, pid, started_s, seen_ns FROM box_heartbeats ORDER BY box");
}

std::int64_t store_clock_ns(pqxx::work& t)
{
    return t.exec_prepared1("clock")[0].as<std::int64_t>();
}

// NULL in the voting row means that no opening or no closing time is set, which is different from
// the time 0.
std::optional<std::int64_t> optional_integer(const pqxx::field& f)
{
    if (f.is_null())
        return std::nullopt;
    return f.as<std::int64_t>();
}

// A hand-in's statements carry their values as literals: several go to the
// database in one message, each with a snapshot of its own, and a plan made
// for these very values.
std::string bytea_literal(std::span<const std::uint8_t> bytes)
{
    return "'\\x" + hex(bytes) + "'::bytea";
}

std::string bytea_literal(const std::string& bytes)
{
    return bytea_literal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string bytea_literal(const key_hash& key)
{
    return bytea_literal(std::span<const std::uint8_t>(key));
}

std::string integer_literal(std::int64_t v)
{
    return std::to_string(v) + "::bigint";
}

std::string real_literal(double v)
{
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.17g", v);
    return "'" + std::string(text.data()) + "'::float8";
}

template <typename Range, typename Each> std::string listed(const Range& items, Each&& each)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += ", ";
        out += each(item);
    }
    return out;
}

key_hash key_of(const pqxx::field& f)
{
    const pqxx::binarystring b(f);
    key_hash k{};
    std::copy_n(b.data(), std::min(b.size(), k.size()), k.begin());
    return k;
}

// What a group reads, in order: its keys locked (in byte order, so that
// boxes never wait for each other in a ring), then, each statement with a
// snapshot taken after those locks, what other boxes decided for them.
std::vector<std::string> hand_in_reads_sql(pqxx::transaction_base& t, const hand_in_wants& w)
{
    const auto key_list = [&](const key_hash& k) { return bytea_literal(k); };
    const std::string keys = listed(w.keys, key_list);
    std::vector<std::string> ids;
    for (const auto& [key, id] : w.submissions)
        ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return {
        "SELECT hash, revoked, bucket_tokens, bucket_at_ns FROM vote_keys WHERE hash IN (" + keys +
            ") ORDER BY hash FOR UPDATE",
        // Held against a change of voting times until the commit, so that no
        // ballot is taken at a time before a close it did not see.
        "SELECT opens, closes, (EXTRACT(EPOCH FROM clock_timestamp()) * 1000000)::bigint * 1000 FROM voting "
        "WHERE only_row = 1 FOR KEY SHARE",
        "SELECT key_hash, receipt, received_ns FROM ballots WHERE key_hash IN (" + keys + ")",
        "SELECT key_hash, submission_id, receipt FROM submissions WHERE key_hash IN (" + keys +
            ") AND submission_id IN (" + listed(ids, [&](const std::string& id) { return t.quote(id); }) + ")",
        "SELECT handle_key, key_hash FROM ballots WHERE handle_key IN (" +
            listed(w.handles, [](const std::string& h) { return bytea_literal(h); }) + ")",
    };
}

// Every write of a group, in one message: buckets, the nicknames of the
// keys written set free first (a key may have handed its own to another in
// the group), each key's last ballot, every submission taken, the pruning
// of old ids, the count.
std::string hand_in_writes_sql(pqxx::transaction_base& t, const hand_in_writes& w, int shard)
{
    std::string sql;
    if (!w.buckets.empty())
        sql += "UPDATE vote_keys k SET bucket_tokens = v.tokens, bucket_at_ns = v.at_ns FROM (VALUES " +
               listed(w.buckets,
                      [](const bucket_write& b) {
                          return "(" + bytea_literal(b.key) + ", " + real_literal(b.bucket.tokens) + ", " +
                                 integer_literal(b.bucket.at_ns) + ")";
                      }) +
               ") AS v (hash, tokens, at_ns) WHERE k.hash = v.hash;\n";
    if (w.ballots.empty())
        return sql;
    std::vector<const ballot_write*> last; // each key's last, in the order taken
    for (auto b = w.ballots.rbegin(); b != w.ballots.rend(); ++b)
        if (std::none_of(last.begin(), last.end(), [&](const ballot_write* l) { return l->key == b->key; }))
            last.push_back(&*b);
    const std::string written = listed(w.pruned, [](const key_hash& k) { return bytea_literal(k); });
    sql += "UPDATE ballots SET handle_key = NULL WHERE key_hash IN (" + written + ") AND handle_key IS NOT NULL;\n";
    sql += "INSERT INTO ballots (key_hash, handle_key, bytes, salt, receipt, received_ns, submission_id) VALUES " +
           listed(last,
                  [&](const ballot_write* b) {
                      return "(" + bytea_literal(b->key) + ", " + bytea_literal(b->handle_key) + ", " +
                             bytea_literal(b->bytes) + ", " + bytea_literal(std::span<const std::uint8_t>(b->salt)) +
                             ", " + t.quote(b->receipt) + ", " + integer_literal(b->received_ns) + ", " +
                             t.quote(b->submission_id) + ")";
                  }) +
           " ON CONFLICT (key_hash) DO UPDATE SET handle_key = excluded.handle_key, bytes = excluded.bytes, "
           "salt = excluded.salt, receipt = excluded.receipt, received_ns = excluded.received_ns, "
           "submission_id = excluded.submission_id;\n";
    sql += "INSERT INTO submissions (key_hash, submission_id, receipt, received_ns) VALUES " +
           listed(w.ballots,
                  [&](const ballot_write& b) {
                      return "(" + bytea_literal(b.key) + ", " + t.quote(b.submission_id) + ", " + t.quote(b.receipt) +
                             ", " + integer_literal(b.received_ns) + ")";
                  }) +
           ";\n";
    sql += "DELETE FROM submissions s USING (VALUES " +
           listed(w.pruned, [](const key_hash& k) { return "(" + bytea_literal(k) + ")"; }) +
           ") AS v (hash) WHERE s.key_hash = v.hash AND s.received_ns < (SELECT p.received_ns FROM submissions p "
           "WHERE p.key_hash = v.hash ORDER BY p.received_ns DESC OFFSET " +
           std::to_string(remembered_submissions - 1) + " LIMIT 1);\n";
    sql += "INSERT INTO submission_counts AS c (minute, shard, count) VALUES (" +
           std::to_string(w.ballots.front().received_ns / guess_window_ns) + ", " + std::to_string(shard) + ", " +
           std::to_string(w.taken) + ") ON CONFLICT (minute, shard) DO UPDATE SET count = c.count + excluded.count;\n";
    return sql;
}

// A group's reads in one message, its writes in another.
class pg_hand_in final : public hand_in_transaction {
public:
    pg_hand_in(pqxx::work& t, int shard) : t_(t), shard_(shard) {}

    hand_in_reads read(const hand_in_wants& wants) override
    {
        const std::vector<std::string> sql = hand_in_reads_sql(t_, wants);
        std::vector<pqxx::result> got;
        {
            pqxx::pipeline p(t_);
            p.retain(static_cast<int>(sql.size()) + 1);
            std::vector<pqxx::pipeline::query_id> ids;
            for (const std::string& q : sql)
                ids.push_back(p.insert(q));
            p.resume();
            for (const pqxx::pipeline::query_id id : ids)
                got.push_back(p.retrieve(id));
            p.complete();
        }
        hand_in_reads r;
        const pqxx::row v = got[1].at(0);
        r.times = {optional_integer(v[0]), optional_integer(v[1])};
        r.now_ns = v[2].as<std::int64_t>();
        for (const pqxx::row& k : got[0])
            r.keys.push_back({key_of(k[0]), k[1].as<bool>(), {k[2].as<double>(), k[3].as<std::int64_t>()}, {}, 0});
        for (const pqxx::row& b : got[2]) {
            const key_hash key = key_of(b[0]);
            for (key_on_file& k : r.keys)
                if (k.key == key) {
                    k.receipt = b[1].as<std::string>();
                    k.received_ns = b[2].as<std::int64_t>();
                }
        }
        for (const pqxx::row& s : got[3])
            r.submissions.push_back({key_of(s[0]), s[1].as<std::string>(), s[2].as<std::string>()});
        for (const pqxx::row& o : got[4])
            r.owners.push_back({bytes_of(o[0]), key_of(o[1])});
        return r;
    }

    void write(const hand_in_writes& writes) override
    {
        const std::string sql = hand_in_writes_sql(t_, writes, shard_);
        if (!sql.empty())
            t_.exec(sql);
    }

private:
    pqxx::work& t_;
    int shard_;
};

class postgresql_store final : public store {
public:
    postgresql_store(std::string connection, const std::function<void(const std::string&)>& waiting)
        : connection_(std::move(connection))
    {
        // The first connection waits for the database: a box started before
        // it says so and carries on once it is there.
        bool told = false;
        for (;;) {
            try {
                auto c = connect();
                migrate(*c);
                set_up(*c);
                name_ = std::string("PostgreSQL database ") + c->dbname() + " on " +
                        (c->hostname() ? c->hostname() : "the local socket") + " port " + c->port();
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

    std::string name() const override { return name_; }

    void ping() override
    {
        run([&](pqxx::work& t) { t.exec("SELECT 1"); });
    }

    secret_check check_secret(std::span<const std::uint8_t> check, const std::string& file) override
    {
        secret_check out;
        run([&](pqxx::work& t) {
            out = {};
            // Two boxes started at once record one value.
            t.exec_prepared("put_meta", "secret_check", blob(check.data(), check.size()));
            t.exec_prepared("put_meta", "secret_file", blob(file));
            const std::string recorded = bytes_of(t.exec_prepared1("get_meta", "secret_check")[0]);
            out.same =
                same_bytes(std::span(reinterpret_cast<const std::uint8_t*>(recorded.data()), recorded.size()), check);
            out.recorded_file = bytes_of(t.exec_prepared1("get_meta", "secret_file")[0]);
        });
        return out;
    }

    void add_keys(std::span<const new_key_record> keys) override
    {
        // One key already made fails the whole batch, as a row at a time did.
        std::string hashes = "{", remotes = "{";
        hashes.reserve(keys.size() * (2 * hash_bytes + 1) + 2);
        remotes.reserve(keys.size() * 2 + 2);
        for (const new_key_record& k : keys) {
            hashes += hex(k.hash) + ",";
            remotes += k.remote ? "t," : "f,";
        }
        close_array(hashes);
        close_array(remotes);
        run([&](pqxx::work& t) {
            const std::int64_t now_s = store_clock_ns(t) / 1'000'000'000;
            t.exec_prepared("insert_keys", hashes, remotes, now_s);
        });
    }

    std::vector<bool> keys_known(std::span<const key_hash> keys) override
    {
        std::string hashes = "{";
        hashes.reserve(keys.size() * (2 * hash_bytes + 1) + 2);
        for (const key_hash& k : keys)
            hashes += hex(k) + ",";
        close_array(hashes);
        std::vector<bool> out;
        run([&](pqxx::work& t) {
            out.assign(keys.size(), false);
            for (const pqxx::row& r : t.exec_prepared("known_keys", hashes))
                out.at(r[0].as<std::size_t>() - 1) = true;
        });
        return out;
    }

    bool revoke_key(const key_hash& key) override
    {
        bool changed = false;
        run([&](pqxx::work& t) {
            changed = t.exec_prepared("revoke", blob(key)).affected_rows() > 0;
            t.exec_prepared("free_handle", blob(key));
        });
        return changed;
    }

    key_lookup find_key(const key_hash& key) override
    {
        key_lookup out;
        run([&](pqxx::work& t) {
            out = {};
            const pqxx::result r = t.exec_prepared("find_key", blob(key));
            if (!r.empty()) {
                out.remote = r[0][0].as<bool>();
                out.standing = r[0][1].as<bool>() ? key_standing::revoked : key_standing::valid;
                if (!r[0][2].is_null())
                    out.receipt = r[0][2].as<std::string>();
            }
        });
        return out;
    }

    void in_hand_in_transaction(const std::function<void(hand_in_transaction&)>& body) override
    {
        // A nickname (or a submission id) another box took at the same moment
        // fails the group's writes: run again, it is decided against theirs.
        run(
            [&](pqxx::work& t) {
                pg_hand_in steps(t, shard_);
                body(steps);
            },
            true);
    }

    // Two: while one group's commit waits for the disk, or its statements
    // run on one core, the next group's are read and written on another
    // connection; a key of both waits for the first's lock.
    std::size_t hand_in_writers() const override { return 2; }

    voting_state voting() override
    {
        voting_state out;
        run([&](pqxx::work& t) {
            const pqxx::row v = t.exec_prepared1("voting");
            out = {{optional_integer(v[0]), optional_integer(v[1])}, store_clock_ns(t) / 1'000'000'000};
        });
        return out;
    }

    void set_voting(const voting_times& times) override
    {
        // A time that is not set is sent as NULL, which optional_integer later reads back as no
        // value.
        run([&](pqxx::work& t) { t.exec_prepared("set_voting", times.opens, times.closes); });
    }

    voting_state change_voting(voting_change change) override
    {
        voting_state out;
        run([&](pqxx::work& t) {
            const pqxx::row v = t.exec_prepared1("voting_for_change");
            out = {{optional_integer(v[0]), optional_integer(v[1])}, store_clock_ns(t) / 1'000'000'000};
            out.times = changed(out.times, change, out.now_s);
            t.exec_prepared("set_voting", out.times.opens, out.times.closes);
        });
        return out;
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

    box_status status() override
    {
        box_status s;
        run([&](pqxx::work& t) {
            const std::int64_t now_ns = store_clock_ns(t);
            const pqxx::row r = t.exec_prepared1("status", now_ns / guess_window_ns - 60);
            s.keys = r[0].as<std::int64_t>();
            s.remote_keys = r[1].as<std::int64_t>();
            s.revoked_keys = r[2].as<std::int64_t>();
            s.keys_used = r[3].as<std::int64_t>();
            s.ballots = r[4].as<std::int64_t>();
            s.remote_ballots = r[5].as<std::int64_t>();
            s.submissions = r[6].as<std::int64_t>();
            s.submissions_last_hour = r[7].as<std::int64_t>();
            const pqxx::row v = t.exec_prepared1("voting");
            s.voting = {{optional_integer(v[0]), optional_integer(v[1])}, now_ns / 1'000'000'000};
        });
        return s;
    }

    wrong_guesses note_wrong_guess(const std::string& address) override
    {
        wrong_guesses out;
        run([&](pqxx::work& t) {
            // A count lost in a crash costs nothing: no wait for the disk.
            t.exec("SET LOCAL synchronous_commit = off");
            const std::int64_t now = store_clock_ns(t);
            const pqxx::row r = t.exec_prepared1("note_guess", address, now);
            out.count = r[0].as<int>();
            const std::int64_t left = r[1].as<std::int64_t>() + guess_window_ns - now;
            out.retry_after_s = static_cast<int>(std::max<std::int64_t>(1, (left + 999'999'999) / 1'000'000'000));
        });
        return out;
    }

    void forget_old_guesses() override
    {
        run([&](pqxx::work& t) { t.exec_prepared("forget_guesses", store_clock_ns(t) - guess_window_ns); });
    }

    void report(std::span<const answer_tally> tallies, const box_heartbeat& beat) override
    {
        run([&](pqxx::work& t) {
            t.exec("SET LOCAL synchronous_commit = off");
            // In one order, so that two boxes' reports never wait on each other crosswise.
            std::vector<const answer_tally*> ordered;
            for (const answer_tally& a : tallies)
                ordered.push_back(&a);
            std::sort(ordered.begin(), ordered.end(), [](const answer_tally* x, const answer_tally* y) {
                return std::tie(x->minute, x->reason) < std::tie(y->minute, y->reason);
            });
            for (const answer_tally* a : ordered)
                t.exec_prepared("count_answers", a->minute, a->reason, a->count);
            const std::int64_t now = store_clock_ns(t);
            t.exec_prepared("beat", beat.box, beat.pid, beat.started_s, now);
            t.exec_prepared("forget_beats", now - heartbeat_kept_ns);
        });
    }

    box_overview overview(std::int64_t since_minute) override
    {
        box_overview o;
        o.status = status();
        run([&](pqxx::work& t) {
            const box_status kept = o.status;
            o = {};
            o.status = kept;
            o.now_ns = store_clock_ns(t);
            for (const pqxx::row& r : t.exec_prepared("taken_by_minute", since_minute))
                o.taken_by_minute.push_back({r[0].as<std::int64_t>(), r[1].as<std::int64_t>()});
            for (const pqxx::row& r : t.exec_prepared("answers_by_minute", since_minute))
                o.answers.push_back({r[0].as<std::int64_t>(), r[1].as<std::string>(), r[2].as<std::int64_t>()});
            for (const pqxx::row& r : t.exec_prepared("heartbeats"))
                o.boxes.push_back({r[0].as<std::string>(), r[1].as<std::int64_t>(), r[2].as<std::int64_t>(),
                                   r[3].as<std::int64_t>()});
        });
        return o;
    }

    std::vector<std::string> guess_plans() override
    {
        std::vector<std::string> plans;
        run([&](pqxx::work& t) {
            plans.clear();
            const key_hash some_key{};
            const std::string key = t.quote(blob(some_key));
            const std::string address = t.quote(std::string("192.0.2.1"));
            // Prepared as the box's own are, in a session set up as theirs
            // are, and run six times first: a session that would cache a
            // generic plan has made one by then.
            const std::vector<std::pair<std::string, std::string>> statements = {
                {std::string("PREPARE plan_find_key (bytea) AS ") + find_key_sql, "plan_find_key(" + key + ")"},
                {std::string("PREPARE plan_note_guess (text, bigint) AS ") + note_guess_sql,
                 "plan_note_guess(" + address + ", 0)"},
            };
            for (const auto& [prepare, call] : statements) {
                t.exec(prepare);
                for (int i = 0; i < 6; ++i)
                    t.exec("EXPLAIN EXECUTE " + call);
                std::string text = prepare + "\n";
                for (const pqxx::row& line : t.exec("EXPLAIN EXECUTE " + call))
                    text += "  " + line[0].as<std::string>() + "\n";
                t.exec("DEALLOCATE " + call.substr(0, call.find('(')));
                plans.push_back(text);
            }
            // A hand-in's reads, for a group of one: each group is planned for
            // its own keys (literals), so a big group of a small table may
            // rightly scan it; what must hold is that each can use an index.
            hand_in_wants group;
            for (std::uint32_t i = 0; i < 1; ++i) {
                key_hash k{};
                std::memcpy(k.data(), &i, sizeof i);
                group.keys.push_back(k);
                group.submissions.emplace_back(k, "plan-" + std::to_string(i));
                group.handles.push_back("p" + std::to_string(i));
            }
            const std::vector<std::string> reads = hand_in_reads_sql(t, group);
            for (std::size_t i = 0; i < reads.size(); ++i) {
                if (i == 1)
                    continue; // the voting table's one row
                std::string text = reads[i].substr(0, 160) + "...\n";
                for (const pqxx::row& line : t.exec("EXPLAIN " + reads[i]))
                    text += "  " + line[0].as<std::string>() + "\n";
                plans.push_back(text);
            }
        });
        return plans;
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
    template <typename Body> void run(Body&& body, bool again_on_unique_violation = false)
    {
        std::unique_ptr<pqxx::connection> c = borrow();
        for (int attempt = 0;; ++attempt) {
            try {
                pqxx::work t(*c);
                body(t);
                t.commit();
                give_back(std::move(c));
                return;
            } catch (const pqxx::transaction_rollback& e) {
                if (attempt < 5)
                    continue;
                give_back(std::move(c));
                throw store_error(std::string("the database kept refusing a transaction: ") + first_line(e.what()));
            } catch (const pqxx::unique_violation& e) {
                if (again_on_unique_violation && attempt < 5)
                    continue;
                give_back(std::move(c));
                throw store_error(std::string("the database failed: ") + first_line(e.what()));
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
                        c = connect();
                        set_up(*c);
                        continue;
                    } catch (const pqxx::failure&) {
                    }
                }
                lost();
                throw store_error(std::string("the database cannot be reached: ") + first_line(e.what()));
            } catch (const pqxx::failure& e) {
                if (!c->is_open()) {
                    lost();
                    throw store_error(std::string("the database cannot be reached: ") + first_line(e.what()));
                }
                give_back(std::move(c));
                throw store_error(std::string("the database failed: ") + first_line(e.what()));
            } catch (...) {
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
            ++out_;
            while (!free_.empty()) {
                std::unique_ptr<pqxx::connection> c = std::move(free_.back());
                free_.pop_back();
                if (c->is_open())
                    return c;
            }
        }
        try {
            auto c = connect();
            set_up(*c);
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

    static constexpr int max_connections = 12;
    std::string connection_;
    std::string name_;
    // This box's row of each minute's count of hand-ins.
    int shard_ = new_salt()[0] % 16;
    std::mutex mutex_;
    std::condition_variable returned_;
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
