// The ballot box: keys as voters type them, the store's decisions, and the
// real program on a loopback port, driven over HTTP as the page and the
// shell drive it, killed mid-load, counted by tally's rules.

#include "ballot/ballot_file.h"
#include "ballotbox/box.h"
#include "ballotbox/commands.h"
#include "ballotbox/migrations.h"
#include "ballotbox/pg_store.h"
#include "ballotbox/sheet.h"
#include "ballotbox/sqlite_store.h"
#include "ballotbox/vote_key.h"
#include "box_process.h"
#include "box_tests.h"
#include "postgres_cluster.h"
#include "test_support.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace ballotbox;
using test_support::answer_field;
using test_support::ballot_of;
using test_support::box_process;
using test_support::cluster;
using test_support::kind_name;
using test_support::lines_of;
using test_support::program;
using test_support::read_file;
using test_support::run_binary;
using test_support::store_kind;
using test_support::working_folder;
using test_support::write_file;

const std::string list = "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n";

// `ballotbox keys` in the current folder: the keys it printed.
std::vector<std::string> make_keys(int count, const std::string& extra = "")
{
    static int sheet = 0;
    const auto r = run_binary(program("ballotbox") + " keys --count " + std::to_string(count) + " --sheet sheet" +
                              std::to_string(++sheet) + ".html " + extra + " 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    return lines_of(r.out);
}

struct answer {
    int status = 0;
    std::string body;
};

answer post_ballot(httplib::Client& client, const std::string& key, const std::string& id, const std::string& bytes,
                   const std::string& based_on = "")
{
    httplib::Headers h;
    if (!based_on.empty())
        h.emplace("X-Based-On", based_on);
    if (!key.empty())
        h.emplace("X-Vote-Key", key);
    if (!id.empty())
        h.emplace("X-Submission-Id", id);
    const auto r = client.Post("/api/ballot", h, bytes, "application/octet-stream");
    return r ? answer{r->status, r->body} : answer{-1, httplib::to_string(r.error())};
}

// Where a test's store lives, and the options that name it to the program:
// a file in the working folder, or a new database of the cluster whose
// connection string is in db.conf there.
struct store_place {
    store_kind kind = store_kind::sqlite;
    std::string connection;
    std::string options; // for a command line: "" or " --store postgresql --database-file db.conf"

    explicit store_place(store_kind k) : kind(k)
    {
        if (kind == store_kind::sqlite)
            return;
        static int databases = 0;
        connection = cluster().new_database("box_" + std::to_string(::getpid()) + "_" + std::to_string(++databases));
        write_file("db.conf", connection + "\n");
        ::chmod("db.conf", 0600);
        options = " --store postgresql --database-file db.conf";
    }
    std::vector<std::string> args() const
    {
        return kind == store_kind::sqlite
                   ? std::vector<std::string>{}
                   : std::vector<std::string>{"--store", "postgresql", "--database-file", "db.conf"};
    }
    std::unique_ptr<store> open() const
    {
        return kind == store_kind::sqlite ? open_sqlite_store("box.sqlite") : open_postgresql_store(connection);
    }
    // What the store holds now: the counted ballots' bytes by receipt.
    std::map<std::string, std::string> held() const
    {
        std::map<std::string, std::string> out;
        for (const stored_ballot& b : open()->counted_ballots())
            out[b.receipt] = b.bytes;
        return out;
    }
};

std::map<std::string, std::string> stored(const std::string& store_path)
{
    std::map<std::string, std::string> out;
    for (const stored_ballot& b : open_sqlite_store(store_path)->counted_ballots())
        out[b.receipt] = b.bytes;
    return out;
}

TEST(ballotbox_keys, a_key_is_read_as_a_voter_types_it)
{
    struct key_case {
        std::string typed;
        bool key;
        std::string symbols;
    };
    const std::vector<key_case> cases = {
        {"BCDF-GH23", true, "BCDFGH23"},
        {"bcdf-gh23", true, "BCDFGH23"},
        {" BCDF GH23 ", true, "BCDFGH23"},
        {"BCDFGH23", true, "BCDFGH23"},
        {"B-C-D-F-G-H-2-3", true, "BCDFGH23"},
        {"BCDF-GH2", false, ""},   // one short
        {"BCDF-GH234", false, ""}, // one over
        {"BCDF-GH2O", false, ""},  // O is not in the alphabet: no look-alikes
        {"BCDF-GH20", false, ""},
        {"BCDF-GH2I", false, ""},
        {"BCDF-GH2L", false, ""},
        {"BCDF-GH21", false, ""},
        {"BCDF-GH2A", false, ""}, // no vowels
        {"BCDF-GH2\xC3\x9F", false, ""},
        {"", false, ""},
    };
    for (const key_case& c : cases) {
        std::string symbols;
        EXPECT_EQ(parse_key(c.typed, symbols), c.key) << c.typed;
        if (c.key) {
            EXPECT_EQ(symbols, c.symbols) << c.typed;
        }
    }
}

TEST(ballotbox_keys, new_keys_are_of_the_alphabet_all_different_and_hashed_under_the_secret)
{
    ASSERT_TRUE(start_crypto());
    std::set<std::string> seen;
    std::map<char, int> uses;
    for (int i = 0; i < 2000; ++i) {
        const std::string key = new_key();
        std::string symbols;
        ASSERT_TRUE(parse_key(key, symbols)) << key;
        EXPECT_EQ(key, format_key(symbols));
        EXPECT_TRUE(seen.insert(symbols).second) << key;
        for (char c : symbols)
            ++uses[c];
    }
    // Every symbol is drawn, none far more than the others (16000 draws of 27).
    EXPECT_EQ(uses.size(), key_alphabet.size());
    for (const auto& [c, n] : uses)
        EXPECT_TRUE(n > 400 && n < 800) << c << " " << n;

    box_secret one{}, two{};
    two[0] = 1;
    EXPECT_EQ(hash_key(one, "BCDFGH23"), hash_key(one, "BCDFGH23"));
    EXPECT_NE(hash_key(one, "BCDFGH23"), hash_key(two, "BCDFGH23"));
    EXPECT_NE(hash_key(one, "BCDFGH23"), hash_key(one, "BCDFGH24"));

    const auto salt = new_salt();
    const std::string receipt = receipt_of(salt, "ballot");
    EXPECT_EQ(receipt, receipt_of(salt, "ballot"));
    EXPECT_NE(receipt, receipt_of(new_salt(), "ballot")); // says nothing of the bytes without the salt
    EXPECT_NE(receipt, receipt_of(salt, "ballou"));
    EXPECT_EQ(receipt.size(), 11u);
    EXPECT_EQ(receipt[5], '-');
}

TEST(ballotbox_keys, the_secret_is_made_private_once_and_refused_when_others_may_read_it)
{
    working_folder folder("ballotbox_secret");
    ASSERT_TRUE(start_crypto());
    box_secret first{}, again{};
    ASSERT_EQ(load_or_make_secret("box.secret", first), "");
    struct stat st {};
    ASSERT_EQ(::stat("box.secret", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(load_or_make_secret("box.secret", again), "");
    EXPECT_EQ(first, again);

    ::chmod("box.secret", 0644);
    EXPECT_NE(load_or_make_secret("box.secret", again).find("chmod 600"), std::string::npos);
    write_file("bad.secret", "not hex\n");
    ::chmod("bad.secret", 0600);
    EXPECT_NE(load_or_make_secret("bad.secret", again).find("not a box secret"), std::string::npos);
    EXPECT_EQ(read_file("bad.secret"), "not hex\n"); // never replaced
}

class ballotbox_store : public testing::TestWithParam<store_kind> {};
INSTANTIATE_TEST_SUITE_P(each_store, ballotbox_store, testing::Values(store_kind::sqlite, store_kind::postgresql),
                         kind_name);

TEST_P(ballotbox_store, each_submission_is_decided_by_its_key_its_id_its_handle_and_the_time)
{
    working_folder folder("ballotbox_store");
    const store_place place(GetParam());
    ASSERT_TRUE(start_crypto());
    key_hash a{}, b{}, revoked{}, unknown{};
    a[0] = 1;
    b[0] = 2;
    revoked[0] = 3;
    unknown[0] = 4;
    {
        auto s = place.open();
        const std::vector<new_key_record> keys = {{a, false}, {b, true}, {revoked, false}};
        s->add_keys(keys);
        EXPECT_TRUE(s->revoke_key(revoked));
        EXPECT_FALSE(s->revoke_key(unknown));
    }
    struct step {
        std::string what;
        key_hash key;
        std::string id, handle;
        std::string based_on; // the id whose receipt this was made from
        bool closed;
        submit_outcome outcome;
    };
    const std::vector<step> steps = {
        {"first ballot", a, "id-a-0001", "alice", "", false, submit_outcome::stored},
        {"the same submission again", a, "id-a-0001", "alice", "", false, submit_outcome::repeated},
        {"a newer one, made from the first", a, "id-a-0002", "Alice", "id-a-0001", false, submit_outcome::replaced},
        {"the first one retried late", a, "id-a-0001", "alice", "", false, submit_outcome::repeated},
        {"one made from the first, not the newest", a, "id-a-0003", "alice", "id-a-0001", false,
         submit_outcome::newer_ballot},
        {"one made from nothing", a, "id-a-0004", "alice", "", false, submit_outcome::newer_ballot},
        {"another key, alice's handle", b, "id-b-0001", " ALICE ", "", false, submit_outcome::handle_taken},
        {"another key, its own handle", b, "id-b-0001", "bob", "", false, submit_outcome::stored},
        {"a withdrawn key", revoked, "id-r-0001", "rex", "", false, submit_outcome::revoked_key},
        {"a key never made", unknown, "id-u-0001", "uma", "", false, submit_outcome::unknown_key},
        {"after the close", a, "id-a-0005", "alice", "id-a-0002", true, submit_outcome::closed},
        {"a retry after the close", a, "id-a-0002", "alice", "id-a-0001", true, submit_outcome::repeated},
    };
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::map<std::string, std::string> receipts;
    for (const step& st : steps) {
        auto s = place.open(); // each decision survives a reopening
        s->set_voting({std::nullopt, st.closed ? now - 10 : now + 3600});
        submission sub{st.key, st.id, ballot_of(st.handle, {1, 2, 3}), ballot::handle_key(st.handle),
                       st.based_on.empty() ? "" : receipts[st.based_on]};
        const std::vector<submit_result> r = s->submit(std::span(&sub, 1));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].outcome, st.outcome) << st.what;
        if (st.outcome == submit_outcome::stored || st.outcome == submit_outcome::replaced)
            receipts[st.id] = r[0].receipt;
        if (st.outcome == submit_outcome::repeated) {
            EXPECT_EQ(r[0].receipt, receipts[st.id]) << st.what;
        }
        if (st.outcome == submit_outcome::newer_ballot) {
            // The answer names the ballot in the box, and when it came.
            EXPECT_EQ(r[0].receipt, receipts["id-a-0002"]) << st.what;
            EXPECT_GT(r[0].received_ns, (now - 60) * 1'000'000'000) << st.what;
        }
    }
    auto s = place.open();
    const std::vector<stored_ballot> counted = s->counted_ballots();
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0].bytes, ballot_of("Alice", {1, 2, 3})); // the newer of a's, not the late retry
    EXPECT_EQ(counted[0].receipt, receipts["id-a-0002"]);
    EXPECT_FALSE(counted[0].remote);
    EXPECT_EQ(counted[1].bytes, ballot_of("bob", {1, 2, 3}));
    EXPECT_TRUE(counted[1].remote);

    const box_status st = s->status();
    EXPECT_EQ(st.keys, 3);
    EXPECT_EQ(st.remote_keys, 1);
    EXPECT_EQ(st.revoked_keys, 1);
    EXPECT_EQ(st.ballots, 2);
    EXPECT_EQ(st.remote_ballots, 1);
    EXPECT_EQ(st.submissions, 3);

    // A key withdrawn after voting: its ballot no longer counts.
    EXPECT_TRUE(s->revoke_key(b));
    EXPECT_EQ(s->counted_ballots().size(), 1u);
}

TEST_P(ballotbox_store, a_group_of_submissions_is_decided_in_order_as_though_each_were_alone)
{
    working_folder folder("ballotbox_group");
    const store_place place(GetParam());
    key_hash a{};
    a[0] = 1;
    auto s = place.open();
    const std::vector<new_key_record> keys = {{a, false}};
    s->add_keys(keys);
    // None of them made from another: only the first and its repeat are taken.
    std::vector<submission> group;
    for (int i = 0; i < 5; ++i)
        group.push_back({a, "group-id-" + std::to_string(i % 3), ballot_of("amy", {i, i, i}), "amy", ""});
    const std::vector<submit_result> r = s->submit(group);
    const std::vector<submit_outcome> expected = {submit_outcome::stored, submit_outcome::newer_ballot,
                                                  submit_outcome::newer_ballot, submit_outcome::repeated,
                                                  submit_outcome::newer_ballot};
    ASSERT_EQ(r.size(), expected.size());
    for (std::size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(r[i].outcome, expected[i]) << i;
    EXPECT_EQ(r[3].receipt, r[0].receipt);
    // Each made from the one before: each replaces it, in order.
    std::vector<submission> chain;
    for (int i = 0; i < 3; ++i)
        chain.push_back({a, "chain-id-" + std::to_string(i), ballot_of("amy", {i, 1, 1}), "amy", ""});
    chain[0].based_on = r[0].receipt;
    const std::vector<submit_result> first = s->submit(std::span(chain).first(1));
    ASSERT_EQ(first[0].outcome, submit_outcome::replaced);
    chain[1].based_on = first[0].receipt;
    chain[2].based_on = first[0].receipt; // made from the same: the second of them is stale
    const std::vector<submit_result> rest = s->submit(std::span(chain).subspan(1));
    EXPECT_EQ(rest[0].outcome, submit_outcome::replaced);
    EXPECT_EQ(rest[1].outcome, submit_outcome::newer_ballot);
    EXPECT_EQ(rest[1].receipt, rest[0].receipt);
    ASSERT_EQ(s->counted_ballots().size(), 1u);
    EXPECT_EQ(s->counted_ballots()[0].bytes, ballot_of("amy", {1, 1, 1}));
}

TEST_P(ballotbox_store, a_nickname_given_up_in_a_group_is_free_for_the_next_of_that_group)
{
    working_folder folder("ballotbox_group_handles");
    const store_place place(GetParam());
    key_hash a{}, b{}, c{};
    a[0] = 1;
    b[0] = 2;
    c[0] = 3;
    auto s = place.open();
    const std::vector<new_key_record> keys = {{a, false}, {b, false}, {c, false}};
    s->add_keys(keys);
    const submission first{a, "handles-a-1", ballot_of("amy", {1, 1, 1}), ballot::handle_key("amy"), ""};
    const std::vector<submit_result> r1 = s->submit(std::span(&first, 1));
    ASSERT_EQ(r1[0].outcome, submit_outcome::stored);
    // a moves to bea; b takes the amy a gave up; c comes too late for bea.
    const std::vector<submission> group = {
        {a, "handles-a-2", ballot_of("bea", {2, 2, 2}), ballot::handle_key("bea"), r1[0].receipt},
        {b, "handles-b-1", ballot_of("amy", {3, 3, 3}), ballot::handle_key("amy"), ""},
        {c, "handles-c-1", ballot_of("bea", {4, 4, 4}), ballot::handle_key("bea"), ""},
    };
    const std::vector<submit_result> r = s->submit(group);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].outcome, submit_outcome::replaced);
    EXPECT_EQ(r[1].outcome, submit_outcome::stored);
    EXPECT_EQ(r[2].outcome, submit_outcome::handle_taken);
    std::map<std::string, std::string> held;
    for (const stored_ballot& ballot : place.open()->counted_ballots())
        held[ballot.receipt] = ballot.bytes;
    EXPECT_EQ(held, (std::map<std::string, std::string>{{r[0].receipt, ballot_of("bea", {2, 2, 2})},
                                                        {r[1].receipt, ballot_of("amy", {3, 3, 3})}}));
}

TEST(ballotbox_sqlite_store, an_old_store_is_brought_up_to_date_and_a_newer_one_refused)
{
    working_folder folder("ballotbox_schema");
    // A store as the first release left it: its first step only, one key.
    const std::vector<migration>& steps = sqlite_migrations();
    ASSERT_GE(steps.size(), 2u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("box.sqlite", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, std::string(steps[0].sql).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA user_version = 1; INSERT INTO vote_keys (hash, remote, made) VALUES (x'01', 0, 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    auto s = open_sqlite_store("box.sqlite");
    EXPECT_EQ(s->status().keys, 1);                       // kept
    EXPECT_EQ(s->note_wrong_guess("192.0.2.1").count, 1); // a later step's table
    s.reset();
    ASSERT_EQ(sqlite3_open("box.sqlite", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), static_cast<int>(steps.size()));
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        open_sqlite_store("box.sqlite");
        ADD_FAILURE() << "a store of schema 99 was opened";
    } catch (const store_error& e) {
        EXPECT_NE(std::string(e.what()).find("newer ballotbox"), std::string::npos) << e.what();
    }
    open_sqlite_store("new.sqlite");
    struct stat info {};
    ASSERT_EQ(::stat("new.sqlite", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u); // the voters' ballots are no one else's to read
}

// A box on a loopback port in a folder of its own, with keys made.
struct running_box {
    working_folder folder{"ballotbox_http"};
    store_place place;
    std::vector<std::string> keys;
    std::unique_ptr<box_process> box;
    std::string log = (folder.path() / "box.log").string();

    explicit running_box(std::vector<std::string> args = {}, store_kind kind = store_kind::sqlite) : place(kind)
    {
        write_file("nxv.dat", list);
        keys = make_keys(4, place.options);
        write_file("token", "organisers-token-of-this-test\n");
        ::chmod("token", 0600);
        args.insert(args.begin(), {"--token-file", "token"});
        const std::vector<std::string> store_args = place.args();
        args.insert(args.end(), store_args.begin(), store_args.end());
        box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(), args, log);
    }
    // A command of the program on this box's store.
    test_support::process_result command(const std::string& words) const
    {
        std::size_t redirect = words.find_first_of("<>|");
        if (redirect != std::string::npos && redirect > 0 && words[redirect - 1] == '2')
            --redirect;
        const std::string head = redirect == std::string::npos ? words : words.substr(0, redirect);
        const std::string tail = redirect == std::string::npos ? "" : " " + words.substr(redirect);
        return run_binary(program("ballotbox") + " " + head + place.options + tail);
    }
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", box->port());
        c.set_read_timeout(10, 0);
        return c;
    }
};

// The same requests, answered the same, whichever store the box keeps.
class ballotbox_on_each_store : public testing::TestWithParam<store_kind> {};
INSTANTIATE_TEST_SUITE_P(each_store, ballotbox_on_each_store,
                         testing::Values(store_kind::sqlite, store_kind::postgresql), kind_name);

TEST_P(ballotbox_on_each_store, each_request_gets_its_status_its_sentence_and_changes_the_store_as_it_should)
{
    running_box r({}, GetParam());
    httplib::Client c = r.client();
    const std::string ok = ballot_of("carol", {7, -1, 3}, "nice");
    const std::string newer = ballot_of("carol", {9, -1, 3}, "nicer");
    const std::string revoked = r.keys[3];
    ASSERT_EQ(r.command("keys --revoke " + revoked + " >/dev/null 2>&1").status, 0);

    struct request_case {
        std::string what, key, id, body;
        std::string based_on; // "first": the first ballot's receipt
        int status;
        std::string error;   // the word for programs; "" for a receipt
        std::string message; // part of the sentence
    };
    const std::string big(max_body_bytes + 1, 'x');
    const std::vector<request_case> cases = {
        {"a ballot", r.keys[0], "submission-1", ok, "", 200, "", "Your ballot was received"},
        {"the same submission again", r.keys[0], "submission-1", ok, "", 200, "", "Your ballot was received"},
        {"a newer ballot, not made from the first", r.keys[0], "submission-2", newer, "", 409, "newer_ballot",
         "A newer ballot of yours is in the box, handed in at "},
        {"a newer ballot, made from the first", r.keys[0], "submission-2", newer, "first", 200, "",
         "replaces your earlier one"},
        {"one more made from the first", r.keys[0], "submission-3", ok, "first", 409, "newer_ballot",
         "A newer ballot of yours"},
        {"no key", "", "submission-3", ok, "", 401, "no_key", "vote key is needed"},
        {"not a key", "HELLO-WORLD", "submission-3", ok, "", 403, "not_a_key", "8 letters and digits"},
        {"a wrong key", "BCDF-GH23", "submission-3", ok, "", 403, "unknown_key", "not known here"},
        {"a withdrawn key", revoked, "submission-3", ok, "", 403, "revoked_key", "withdrawn"},
        {"no submission id", r.keys[1], "", ok, "", 400, "no_submission_id", "X-Submission-Id"},
        {"an id with a slash", r.keys[1], "../../etc/x", ok, "", 400, "no_submission_id", "X-Submission-Id"},
        {"too short for the list", r.keys[1], "submission-4", ballot_of("dave", {1, 2}), "", 422, "not_a_ballot",
         "not a ballot for the box's entry list"},
        {"not a ballot at all", r.keys[1], "submission-4", "hello", "", 422, "not_a_ballot", "entry list"},
        {"over 64 KiB", r.keys[1], "submission-4", big, "", 413, "too_large", "64 KiB"},
        {"another's handle", r.keys[1], "submission-4", ballot_of("CAROL", {1, 1, 1}), "", 409, "handle_taken",
         "choose another nickname"},
    };
    std::string first_receipt;
    for (const request_case& rc : cases) {
        const answer a = post_ballot(c, rc.key, rc.id, rc.body, rc.based_on == "first" ? first_receipt : rc.based_on);
        EXPECT_EQ(a.status, rc.status) << rc.what << ": " << a.body;
        EXPECT_EQ(answer_field(a.body, "error"), rc.error) << rc.what << ": " << a.body;
        EXPECT_NE(a.body.find(rc.message), std::string::npos) << rc.what << ": " << a.body;
        if (rc.what == "a ballot")
            first_receipt = answer_field(a.body, "receipt");
        if (rc.error == "newer_ballot") {
            EXPECT_FALSE(answer_field(a.body, "receipt").empty()) << a.body;
            EXPECT_FALSE(answer_field(a.body, "received_ns").empty()) << a.body;
        }
        if (rc.what == "the same submission again") {
            EXPECT_EQ(answer_field(a.body, "receipt"), first_receipt);
            EXPECT_EQ(answer_field(a.body, "repeated"), "true");
        }
    }
    std::map<std::string, std::string> held = r.place.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second, newer);

    // The list the page votes on is the box's, byte for byte.
    const auto listed = c.Get("/api/list");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, list);
    const auto key_check = c.Post("/api/key", {{"X-Vote-Key", r.keys[0]}}, "", "text/plain");
    ASSERT_TRUE(key_check);
    EXPECT_EQ(key_check->status, 200);
    EXPECT_EQ(answer_field(key_check->body, "voted"), "true");
    EXPECT_EQ(answer_field(key_check->body, "receipt"), held.begin()->first); // what a new device is based on
    const auto nothing = c.Get("/api/nothing");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->status, 404);

    // After the close: refused, with a sentence; a retry of what was taken
    // before is still answered as it was.
    ASSERT_EQ(r.command("close >/dev/null").status, 0);
    const answer late = post_ballot(c, r.keys[1], "submission-5", ballot_of("erin", {1, 2, 3}));
    EXPECT_EQ(late.status, 403);
    EXPECT_EQ(answer_field(late.body, "error"), "closed");
    EXPECT_NE(late.body.find("Voting has closed"), std::string::npos);
    EXPECT_EQ(post_ballot(c, r.keys[0], "submission-2", newer).status, 200);
    held = r.place.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second, newer);
}

TEST_P(ballotbox_on_each_store, organiser_requests_need_the_token_and_close_voting_for_every_box)
{
    running_box r({}, GetParam());
    httplib::Client c = r.client();
    const auto status_with = [&](const std::string& authorization) {
        httplib::Headers h;
        if (!authorization.empty())
            h.emplace("Authorization", authorization);
        const auto a = c.Get("/api/status", h);
        return a ? answer{a->status, a->body} : answer{-1, ""};
    };
    EXPECT_EQ(status_with("").status, 401);
    EXPECT_EQ(status_with("Bearer organisers-token-of-this-tesT").status, 403);
    EXPECT_EQ(status_with("Basic organisers-token-of-this-test").status, 401);
    const answer ok = status_with("Bearer organisers-token-of-this-test");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(answer_field(ok.body, "keys"), "4");
    EXPECT_EQ(answer_field(ok.body, "open"), "true");

    const httplib::Headers token = {{"Authorization", "Bearer organisers-token-of-this-test"}};
    const auto closed = c.Post("/api/close", token, "", "text/plain");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 200);
    EXPECT_EQ(post_ballot(c, r.keys[0], "submission-1", ballot_of("fay", {1, 2, 3})).status, 403);
    const auto status = r.command("status");
    EXPECT_NE(status.out.find("voting:       closed"), std::string::npos) << status.out;
    ASSERT_TRUE(c.Post("/api/open", token, "", "text/plain"));
    EXPECT_EQ(post_ballot(c, r.keys[0], "submission-1", ballot_of("fay", {1, 2, 3})).status, 200);
}

// The rules of the box, each as a voter or an organiser meets them over
// HTTP, the same on either store.
class ballotbox_rules : public testing::TestWithParam<store_kind> {};
INSTANTIATE_TEST_SUITE_P(each_store, ballotbox_rules, testing::Values(store_kind::sqlite, store_kind::postgresql),
                         kind_name);

const httplib::Headers organiser_token = {{"Authorization", "Bearer organisers-token-of-this-test"}};

std::string wrong_key(int i)
{
    // Keys of the alphabet no test makes: one in 10^11 to be a real one.
    std::string key = "BCDF-";
    for (int d = 0, n = i; d < 4; ++d, n /= static_cast<int>(key_alphabet.size()))
        key += key_alphabet[static_cast<std::size_t>(n) % key_alphabet.size()];
    return key;
}

TEST_P(ballotbox_rules, wrong_keys_from_an_address_never_hold_back_a_valid_key_or_the_token)
{
    running_box r({}, GetParam());
    httplib::Client c = r.client();
    // A party hall's one address: a guesser and the voters behind it.
    std::vector<int> wrong_statuses;
    for (int i = 0; i < 15; ++i) {
        const answer wrong = post_ballot(c, wrong_key(i), "guess-" + std::to_string(i), ballot_of("zed", {1, 2, 3}));
        wrong_statuses.push_back(wrong.status);
        if (i < 3) {
            const std::size_t k = static_cast<std::size_t>(i);
            const answer valid = post_ballot(c, r.keys[k], "voter-id-" + std::to_string(i),
                                             ballot_of("v" + std::to_string(i), {1, 2, 3}));
            EXPECT_EQ(valid.status, 200) << valid.body;
        }
    }
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(wrong_statuses[static_cast<std::size_t>(i)], i < wrong_keys_a_minute ? 403 : 429) << i;
    const auto key_check = c.Post("/api/key", {{"X-Vote-Key", r.keys[3]}}, "", "text/plain");
    ASSERT_TRUE(key_check);
    EXPECT_EQ(key_check->status, 200);
    const auto limited = c.Post("/api/key", {{"X-Vote-Key", wrong_key(99)}}, "", "text/plain");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_NE(limited->body.find("wait a minute"), std::string::npos);
    const int retry_after = std::stoi(limited->get_header_value("Retry-After"));
    EXPECT_TRUE(retry_after >= 1 && retry_after <= 60) << retry_after;
    // The organisers' token still works; a wrong one is one more guess.
    const auto status = c.Get("/api/status", organiser_token);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(answer_field(status->body, "ballots"), "3");
    const auto wrong_token = c.Get("/api/status", {{"Authorization", "Bearer organisers-token-of-this-tesT"}});
    ASSERT_TRUE(wrong_token);
    EXPECT_EQ(wrong_token->status, 429);
}

TEST_P(ballotbox_rules, two_hundred_wrong_keys_at_once_get_exactly_ten_answers)
{
    running_box r({"--threads", "100"}, GetParam());
    std::vector<std::thread> guessers;
    std::mutex counts_mutex;
    std::map<int, int> counts;
    for (int i = 0; i < 200; ++i)
        guessers.emplace_back([&, i] {
            httplib::Client c = r.client();
            const auto a = c.Post("/api/key", {{"X-Vote-Key", wrong_key(i)}}, "", "text/plain");
            std::lock_guard lock(counts_mutex);
            ++counts[a ? a->status : -1];
        });
    for (std::thread& t : guessers)
        t.join();
    EXPECT_EQ(counts[403], wrong_keys_a_minute);
    EXPECT_EQ(counts[429], 200 - wrong_keys_a_minute);
}

TEST_P(ballotbox_rules, one_key_hands_in_at_most_a_burst_of_ten_then_two_a_second)
{
    running_box r({}, GetParam());
    httplib::Client c = r.client();
    std::string receipt;
    int taken = 0, limited = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 14; ++i) {
        const answer a =
            post_ballot(c, r.keys[0], "burst-id-" + std::to_string(i), ballot_of("bea", {i % 10, 1, 1}), receipt);
        if (a.status == 200) {
            ++taken;
            receipt = answer_field(a.body, "receipt");
        } else {
            EXPECT_EQ(a.status, 429) << a.body;
            EXPECT_EQ(answer_field(a.body, "error"), "too_many_ballots") << a.body;
            ++limited;
        }
    }
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(taken, 10 + static_cast<int>(std::ceil(elapsed_s * 2)));
    if (elapsed_s < 1) {
        EXPECT_GE(limited, 2);
    }
    // Another key is not held back by it; the first is again after a pause.
    EXPECT_EQ(post_ballot(c, r.keys[1], "other-id-1", ballot_of("cy", {1, 1, 1})).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const answer later = post_ballot(c, r.keys[0], "burst-later", ballot_of("bea", {5, 5, 5}), receipt);
    EXPECT_EQ(later.status, 200) << later.body;
}

TEST_P(ballotbox_rules, a_withdrawn_key_s_nickname_is_free_and_its_ballot_not_counted)
{
    running_box r({}, GetParam());
    httplib::Client c = r.client();
    ASSERT_EQ(post_ballot(c, r.keys[0], "thief-id-1", ballot_of("nina", {1, 2, 3})).status, 200);
    const answer taken = post_ballot(c, r.keys[1], "real-id-1", ballot_of("Nina", {9, 9, 9}));
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(answer_field(taken.body, "error"), "handle_taken");
    ASSERT_EQ(r.command("keys --revoke " + r.keys[0] + " >/dev/null 2>&1").status, 0);
    const answer real = post_ballot(c, r.keys[1], "real-id-2", ballot_of("Nina", {9, 9, 9}));
    EXPECT_EQ(real.status, 200) << real.body;
    const std::map<std::string, std::string> held = r.place.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second, ballot_of("Nina", {9, 9, 9}));
    // The thief's key stays withdrawn: it takes the nickname back no more.
    EXPECT_EQ(post_ballot(c, r.keys[0], "thief-id-2", ballot_of("nina", {1, 2, 3})).status, 403);
}

TEST_P(ballotbox_rules, a_ballot_replaces_only_the_one_it_was_made_from)
{
    running_box r({}, GetParam());
    httplib::Client phone = r.client(), desktop = r.client();
    const std::string key = r.keys[0];
    // The phone votes; the desktop, asking first, learns what it is based on.
    const answer first = post_ballot(phone, key, "phone-id-1", ballot_of("pat", {1, 1, 1}));
    ASSERT_EQ(first.status, 200);
    const std::string phone_receipt = answer_field(first.body, "receipt");
    const auto asked = desktop.Post("/api/key", {{"X-Vote-Key", key}}, "", "text/plain");
    ASSERT_TRUE(asked);
    EXPECT_EQ(answer_field(asked->body, "receipt"), phone_receipt);
    const answer second = post_ballot(desktop, key, "desktop-1", ballot_of("pat", {9, 9, 9}), phone_receipt);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(answer_field(second.body, "replaced"), "true");
    const std::string desktop_receipt = answer_field(second.body, "receipt");
    // The phone comes back online with a ballot it made earlier, from its own.
    const answer stale = post_ballot(phone, key, "phone-id-2", ballot_of("pat", {2, 2, 2}), phone_receipt);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(answer_field(stale.body, "error"), "newer_ballot");
    EXPECT_EQ(answer_field(stale.body, "receipt"), desktop_receipt);
    const std::int64_t at = std::stoll(answer_field(stale.body, "received_ns"));
    EXPECT_NE(stale.body.find("A newer ballot of yours is in the box, handed in at " + clock_time(at) + "."),
              std::string::npos)
        << stale.body;
    // A retry of what was received is still that, whatever it says it is based on.
    const answer retry = post_ballot(phone, key, "phone-id-1", ballot_of("pat", {1, 1, 1}), "");
    EXPECT_EQ(retry.status, 200);
    EXPECT_EQ(answer_field(retry.body, "repeated"), "true");
    EXPECT_EQ(answer_field(retry.body, "receipt"), phone_receipt);
    EXPECT_EQ(r.place.held().begin()->second, ballot_of("pat", {9, 9, 9}));
    // The voter confirms: a new submission, made from the desktop's.
    const answer confirmed = post_ballot(phone, key, "phone-id-3", ballot_of("pat", {2, 2, 2}), desktop_receipt);
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(r.place.held().begin()->second, ballot_of("pat", {2, 2, 2}));
}

TEST_P(ballotbox_rules, only_open_opens_only_close_closes_and_open_keeps_a_close_ahead)
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    running_box r({"--closes", "@" + std::to_string(now + 3600)}, GetParam());
    httplib::Client c = r.client();
    struct route_case {
        std::string method, path;
        int status;
        std::string allow;
    };
    const std::vector<route_case> cases = {
        {"POST", "/api/status", 405, "GET"}, {"GET", "/api/open", 405, "POST"},   {"GET", "/api/close", 405, "POST"},
        {"POST", "/api/list", 405, "GET"},   {"GET", "/api/ballot", 405, "POST"}, {"POST", "/api/opens", 404, ""},
        {"POST", "/api/", 404, ""},          {"POST", "/healthz", 405, "GET"},    {"GET", "/healthz", 200, ""},
        {"GET", "/readyz", 200, ""},
    };
    for (const route_case& rc : cases) {
        const auto a =
            rc.method == "GET" ? c.Get(rc.path, organiser_token) : c.Post(rc.path, organiser_token, "", "text/plain");
        ASSERT_TRUE(a) << rc.path;
        EXPECT_EQ(a->status, rc.status) << rc.method << " " << rc.path << ": " << a->body;
        EXPECT_EQ(a->get_header_value("Allow"), rc.allow) << rc.method << " " << rc.path;
    }
    const auto ready = c.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(answer_field(ready->body, "voting"), "open");
    EXPECT_EQ(answer_field(ready->body, "closes"), std::to_string(now + 3600));
    // None of those closed voting; open keeps the close, and says so.
    const auto opened = c.Post("/api/open", organiser_token, "", "text/plain");
    ASSERT_TRUE(opened);
    EXPECT_EQ(answer_field(opened->body, "closes"), std::to_string(now + 3600));
    EXPECT_EQ(post_ballot(c, r.keys[0], "after-open", ballot_of("ola", {1, 2, 3})).status, 200);
    const auto by_command = r.command("open");
    EXPECT_NE(by_command.out.find("it closes"), std::string::npos) << by_command.out;
    const auto status = r.command("status");
    EXPECT_NE(status.out.find("voting:       open\nopens:        "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\ncloses:       "), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("closes:       never"), std::string::npos) << status.out;
    const auto cleared = c.Post("/api/open", organiser_token, "{\"clear_close\": true}", "application/json");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(answer_field(cleared->body, "closes"), "null");
    EXPECT_NE(r.command("status").out.find("closes:       never"), std::string::npos);
    ASSERT_TRUE(c.Post("/api/close", organiser_token, "", "text/plain"));
    EXPECT_EQ(post_ballot(c, r.keys[1], "after-close", ballot_of("pia", {1, 2, 3})).status, 403);
    ASSERT_EQ(r.command("open --clear-close >/dev/null").status, 0);
    EXPECT_EQ(post_ballot(c, r.keys[1], "after-reopen", ballot_of("pia", {1, 2, 3})).status, 200);
}

TEST_P(ballotbox_rules, a_box_whose_clock_is_ten_minutes_slow_takes_no_ballot_after_the_store_s_close)
{
    working_folder folder("ballotbox_slow_clock");
    const store_place place(GetParam());
    ASSERT_TRUE(start_crypto());
    write_file("nxv.dat", list);
    const std::vector<std::string> keys = make_keys(2, place.options);
    box_secret secret{};
    ASSERT_EQ(load_or_make_secret(GetParam() == store_kind::sqlite ? "box.sqlite.secret" : "ballotbox.secret", secret),
              "");
    std::unique_ptr<store> db = place.open();
    const std::int64_t now_s = static_cast<std::int64_t>(std::time(nullptr));
    constexpr std::int64_t ten_minutes_ns = 600'000'000'000;
    box_config config;
    config.list_bytes = list;
    config.entry_count = 3;
    config.secret = secret;
    config.now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() -
               ten_minutes_ns;
    };
    box_service box(config, *db);
    const auto hand_in = [&](const std::string& key, const std::string& id) {
        box_request request;
        request.method = "POST";
        request.path = "/api/ballot";
        request.vote_key = key;
        request.submission_id = id;
        request.body = ballot_of("sam" + id.substr(0, 2), {1, 2, 3});
        request.remote_address = "192.0.2.7";
        return box.handle(request);
    };
    // Closing in two seconds by the store's clock: still open, and the
    // ballot is dated by the store.
    db->set_voting({std::nullopt, now_s + 2});
    const box_response before = hand_in(keys[0], "k0-before");
    EXPECT_EQ(before.status, 200) << before.body;
    const std::vector<stored_ballot> held = db->counted_ballots();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_LT(std::abs(held[0].received_ns / 1'000'000'000 - now_s), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // By the box's own clock voting closes in 10 minutes; by the store's it is over.
    const box_response after = hand_in(keys[1], "k1-after");
    EXPECT_EQ(after.status, 403) << after.body;
    EXPECT_NE(after.body.find("\"closed\""), std::string::npos) << after.body;
}

TEST_P(ballotbox_rules, a_store_made_with_another_secret_is_refused_with_the_file_named)
{
    working_folder folder("ballotbox_secret_moved");
    const store_place place(GetParam());
    write_file("nxv.dat", list);
    ASSERT_EQ(make_keys(2, place.options).size(), 2u);
    const std::string secret = GetParam() == store_kind::sqlite ? "box.sqlite.secret" : "ballotbox.secret";
    const std::string made_with = (folder.path() / secret).string();
    // The secret moved away (SQLite), or the keys made from another folder (PostgreSQL).
    std::string in = "";
    if (GetParam() == store_kind::sqlite) {
        std::filesystem::rename(secret, "moved.secret");
    } else {
        std::filesystem::create_directory("elsewhere");
        std::filesystem::copy_file("db.conf", "elsewhere/db.conf");
        std::filesystem::copy_file("nxv.dat", "elsewhere/nxv.dat");
        in = "cd elsewhere && ";
    }
    for (const std::string& command :
         {std::string("keys --count 1 --sheet again.html"), std::string("serve --listen 127.0.0.1:0")}) {
        const auto refused = run_binary(in + program("ballotbox") + " " + command + place.options + " 2>&1");
        EXPECT_EQ(refused.status, 1) << command << ": " << refused.out;
        EXPECT_NE(refused.out.find("is not the one this store's keys were made with"), std::string::npos)
            << refused.out;
        if (GetParam() == store_kind::postgresql) {
            EXPECT_NE(refused.out.find("(that was " + made_with + ")"), std::string::npos) << refused.out;
        }
    }
    // No stray secret is left behind, and the right one still works.
    EXPECT_FALSE(std::filesystem::exists(GetParam() == store_kind::sqlite ? secret : "elsewhere/" + secret));
    const std::string right = GetParam() == store_kind::sqlite ? " --secret moved.secret" : "";
    const auto made =
        run_binary(program("ballotbox") + " keys --count 1 --sheet again.html" + right + place.options + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.out;
}

TEST_P(ballotbox_rules, no_statement_a_guess_runs_scans_a_table_empty_or_full)
{
    working_folder folder("ballotbox_plans");
    const store_place place(GetParam());
    ASSERT_TRUE(start_crypto());
    auto db = place.open();
    const auto check_plans = [&](const std::string& when) {
        for (const std::string& plan : db->guess_plans()) {
            if (GetParam() == store_kind::postgresql) {
                EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << when << ":\n" << plan;
            } else {
                // SQLite says SCAN for a whole table, SEARCH for an index.
                EXPECT_EQ(plan.find("  SCAN "), std::string::npos) << when << ":\n" << plan;
            }
        }
    };
    check_plans("empty");
    std::vector<new_key_record> keys;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        key_hash h{};
        std::memcpy(h.data(), &i, sizeof i);
        keys.push_back({h, i % 2 == 0});
    }
    db->add_keys(keys);
    db->set_voting({});
    std::vector<submission> ballots;
    for (std::uint32_t i = 0; i < 3000; ++i)
        ballots.push_back({keys[i].hash, "plan-" + std::to_string(i), ballot_of("p" + std::to_string(i), {1, 2, 3}),
                           ballot::handle_key("p" + std::to_string(i)), ""});
    ASSERT_EQ(db->submit(ballots).size(), ballots.size());
    for (int i = 0; i < 2000; ++i)
        db->note_wrong_guess("198.51.100." + std::to_string(i));
    check_plans("full");
    EXPECT_EQ(db->counted_ballots().size(), 3000u);
}

TEST_P(ballotbox_rules, the_box_says_what_it_serves_and_refuses_a_token_others_may_read)
{
    running_box r({}, GetParam());
    r.box->stop();
    const std::string log = read_file(r.log);
    const std::vector<std::string> expected = {
        "ballotbox: version 1.", "ballotbox: list: " + (r.folder.path() / "nxv.dat").string() + ", 3 entries",
        "ballotbox: voting: open, opens any time, closes never",
        GetParam() == store_kind::sqlite ? "ballotbox: store: SQLite file " + (r.folder.path() / "box.sqlite").string()
                                         : "ballotbox: store: PostgreSQL database box_"};
    for (const std::string& line : expected)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    ::chmod("token", 0644);
    const auto refused = run_binary(program("ballotbox") + " serve --token-file token" + r.place.options + " 2>&1");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.out.find("token may be read by others (mode 0644); make it private with chmod 600 token"),
              std::string::npos)
        << refused.out;
}

TEST(ballotbox_http, behind_a_trusted_proxy_each_voter_is_limited_by_their_own_address_and_no_one_else_can_say_so)
{
    const auto wrong_keys_from = [](httplib::Client& c, const std::string& address) {
        for (int i = 0; i < wrong_keys_a_minute; ++i)
            c.Post("/api/key", {{"X-Vote-Key", "BCDF-GH2" + std::string(1, "3456789BCD"[i])}, {"X-Real-IP", address}},
                   "", "text/plain");
    };
    const auto key_check = [](httplib::Client& c, const std::string& key, const std::string& address) {
        const auto a = c.Post("/api/key", {{"X-Vote-Key", key}, {"X-Real-IP", address}}, "", "text/plain");
        return a ? a->status : -1;
    };
    const std::string one_more_wrong = "BCDF-GH2F";
    {
        running_box r({"--trusted-proxy", "127.0.0.1"});
        httplib::Client c = r.client();
        wrong_keys_from(c, "192.0.2.1");
        EXPECT_EQ(key_check(c, one_more_wrong, "192.0.2.1"), 429); // the guesser
        EXPECT_EQ(key_check(c, one_more_wrong, "192.0.2.2"), 403); // another voter behind the same proxy
        EXPECT_EQ(key_check(c, r.keys[0], "192.0.2.1"), 200);      // a valid key, whoever guessed
        // One IPv6 host's addresses are one /64: it cannot spread its guesses over them.
        wrong_keys_from(c, "2001:db8:1:2::1");
        EXPECT_EQ(key_check(c, one_more_wrong, "2001:db8:1:2:ffff::9"), 429);
        EXPECT_EQ(key_check(c, one_more_wrong, "2001:db8:1:3::1"), 403);
    }
    {
        running_box r; // no proxy trusted: a client cannot name an address of its choosing
        httplib::Client c = r.client();
        wrong_keys_from(c, "192.0.2.1");
        EXPECT_EQ(key_check(c, one_more_wrong, "192.0.2.2"), 429);
    }
}

TEST(ballotbox_http, a_silent_client_is_dropped_and_the_log_holds_no_key_and_no_ballot)
{
    running_box r({"--read-timeout", "1"});
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(r.box->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string start = "POST /api/ballot HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nHandle";
    ASSERT_EQ(::send(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    timeval wait{4, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto before = std::chrono::steady_clock::now();
    char reply[64] = {};
    const ssize_t n = ::recv(fd, reply, sizeof reply - 1, 0);
    const auto waited = std::chrono::steady_clock::now() - before;
    ::close(fd);
    // Refused after the read timeout, not after our own 4 s.
    EXPECT_GT(n, 0) << "the box kept waiting for a silent client";
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_LT(waited, std::chrono::seconds(3));

    httplib::Client client = r.client();
    const std::string secret_comment = "my-private-comment";
    EXPECT_EQ(post_ballot(client, r.keys[0], "submission-1", ballot_of("hal", {1, 2, 3}, secret_comment)).status, 200);
    EXPECT_EQ(post_ballot(client, r.keys[1], "submission-2", "x").status, 422);
    ASSERT_EQ(r.box->stop(), 0);
    const std::string log = read_file(r.log);
    EXPECT_NE(log.find("POST /api/ballot 200"), std::string::npos) << log;
    for (const std::string& key : r.keys)
        EXPECT_EQ(log.find(key.substr(0, 4)), std::string::npos) << log;
    EXPECT_EQ(log.find(secret_comment), std::string::npos) << log;
    EXPECT_EQ(log.find("hal"), std::string::npos) << log;
}

// 50 voters hand in 20 versions each while the box is killed with SIGKILL
// at a random moment; after a restart every answered version is there.
TEST(ballotbox_http, every_ballot_answered_survives_a_kill_9_byte_for_byte)
{
    working_folder folder("ballotbox_kill");
    write_file("nxv.dat", list);
    const std::vector<std::string> keys = make_keys(50);
    ASSERT_EQ(keys.size(), 50u);
    const std::string log = (folder.path() / "box.log").string();
    auto box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(),
                                             std::vector<std::string>{"--quiet"}, log);
    const int port = box->port();
    const auto version = [](int voter, int v) {
        return ballot_of("voter" + std::to_string(voter), {v % 10, (v * 7) % 10, -1}, "version " + std::to_string(v));
    };
    std::vector<int> answered(50, -1); // the last version answered with success, per voter
    std::vector<std::string> receipts(50);
    std::atomic<int> successes{0};
    std::vector<std::thread> voters;
    for (int voter = 0; voter < 50; ++voter)
        voters.emplace_back([&, voter] {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(1, 0);
            c.set_read_timeout(5, 0);
            for (int v = 0; v < 20; ++v) {
                const answer a = post_ballot(c, keys[static_cast<std::size_t>(voter)],
                                             "voter-" + std::to_string(voter) + "-v" + std::to_string(v),
                                             version(voter, v), receipts[static_cast<std::size_t>(voter)]);
                if (a.status == 429) {
                    // Past the key's burst: the same version again in a moment.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    --v;
                    continue;
                }
                if (a.status != 200)
                    return; // the box is gone: the rest of this voter's versions were never answered
                answered[static_cast<std::size_t>(voter)] = v;
                receipts[static_cast<std::size_t>(voter)] = answer_field(a.body, "receipt");
                ++successes;
            }
        });
    std::mt19937 random(std::random_device{}());
    const int kill_after = 200 + static_cast<int>(random() % 600);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (successes < kill_after && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    box->kill_now();
    for (std::thread& t : voters)
        t.join();
    const int answered_before_kill = successes;
    EXPECT_GE(answered_before_kill, kill_after);

    box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(),
                                        std::vector<std::string>{"--quiet"}, log, port);
    box->stop();
    std::set<std::string> held;
    for (const auto& [receipt, bytes] : stored("box.sqlite"))
        held.insert(bytes);
    int checked = 0;
    for (int voter = 0; voter < 50; ++voter) {
        const int v = answered[static_cast<std::size_t>(voter)];
        if (v < 0)
            continue;
        // The answered version, or the one after it: committed, its answer lost in the kill.
        const bool kept = held.count(version(voter, v)) == 1 || (v + 1 < 20 && held.count(version(voter, v + 1)) == 1);
        EXPECT_TRUE(kept) << "voter " << voter << " version " << v;
        ++checked;
    }
    EXPECT_GT(checked, 0);
    std::printf("killed after %d answered ballots; %d voters checked, %zu ballots held\n", answered_before_kill,
                checked, held.size());
}

TEST(ballotbox_http, the_shell_hands_in_what_it_wrote_and_keeps_the_file_either_way)
{
    running_box r;
    write_file("key.txt", r.keys[2] + "\n");
    write_file("vote.txt", "type ivy\nkey enter\nkey tab\ntype well done\nkey esc\n");
    const std::string shell = program("ballot") + " --headless --script vote.txt --key-file key.txt --box ";
    const auto received = run_binary(shell + r.box->url() + " 2>&1");
    EXPECT_EQ(received.status, 0);
    EXPECT_NE(received.out.find("The box received your ballot. Your receipt: "), std::string::npos) << received.out;
    const std::string written = read_file("ivy.VOT");
    ASSERT_FALSE(written.empty());
    const std::map<std::string, std::string> held = stored("box.sqlite");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second, written);
    EXPECT_NE(received.out.find(held.begin()->first), std::string::npos); // the receipt shown is the stored one

    // The box refuses (closed): the voter reads why, the file stays.
    ASSERT_EQ(run_binary(program("ballotbox") + " close >/dev/null").status, 0);
    std::filesystem::remove("ivy.VOT");
    const auto refused = run_binary(shell + r.box->url() + " 2>&1");
    EXPECT_NE(refused.out.find("The box did not take your ballot: Voting has closed"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("It stays in ivy.VOT"), std::string::npos) << refused.out;
    EXPECT_EQ(read_file("ivy.VOT"), written);

    // No box there at all.
    const int port = r.box->port();
    r.box->stop();
    std::filesystem::remove("ivy.VOT");
    const auto unreachable = run_binary(shell + "http://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
    EXPECT_NE(unreachable.out.find("cannot be reached"), std::string::npos) << unreachable.out;
    EXPECT_EQ(read_file("ivy.VOT"), written);

    // A key file that is not there is told before the vote, not after it.
    const auto no_key = run_binary(program("ballot") + " --headless --script vote.txt --key-file none.txt --box " +
                                   r.box->url() + " 2>&1");
    EXPECT_EQ(no_key.status, 1);
    EXPECT_NE(no_key.out.find("the vote key cannot be read from none.txt"), std::string::npos) << no_key.out;
}

// The shell, the page and the command later, on one key: each hand-in names
// the ballot it was made from, so the one made from an older ballot is
// refused with the time of the newer, until the voter replaces on purpose.
TEST(ballotbox_http, the_shell_replaces_only_what_it_handed_in_and_says_how_to_replace_a_newer_one)
{
    running_box r;
    write_file("key.txt", r.keys[0] + "\n");
    const std::string shell =
        program("ballot") + " --headless --script vote.txt --key-file key.txt --box " + r.box->url() + " 2>&1";
    write_file("vote.txt", "type ivy\nkey enter\nkey tab\ntype first\nkey esc\n");
    const auto first = run_binary(shell);
    ASSERT_NE(first.out.find("The box received your ballot."), std::string::npos) << first.out;
    const std::string first_receipt = read_file("ivy.RCT");
    ASSERT_FALSE(first_receipt.empty());

    // Again from the same folder: made from the first, so it replaces it.
    write_file("vote.txt", "type ivy\nkey enter\nkey tab\ntype second\nkey esc\n");
    const auto second = run_binary(shell);
    ASSERT_NE(second.out.find("The box received your ballot."), std::string::npos) << second.out;
    const std::string second_receipt = read_file("ivy.RCT");
    EXPECT_NE(second_receipt, first_receipt);

    // The page hands in a newer one, made from the shell's.
    httplib::Client c = r.client();
    const std::string from_page = ballot_of("ivy", {9, 9, 9}, "from the page");
    std::string receipt = second_receipt.substr(0, second_receipt.find_first_of("\r\n"));
    const answer page = post_ballot(c, r.keys[0], "from-the-page-1", from_page, receipt);
    ASSERT_EQ(page.status, 200) << page.body;

    // The shell's next one is made from its own older ballot: refused, kept,
    // and the voter is told when the newer came and what replaces it.
    write_file("vote.txt", "type ivy\nkey enter\nkey tab\ntype third\nkey esc\n");
    const auto third = run_binary(shell);
    EXPECT_NE(third.out.find("A newer ballot of yours is in the box, handed in at "), std::string::npos) << third.out;
    EXPECT_NE(third.out.find("--replace"), std::string::npos) << third.out;
    EXPECT_EQ(stored("box.sqlite").begin()->second, from_page);
    const std::string third_bytes = read_file("ivy.VOT");

    const auto replaced = run_binary(program("ballot") + " --hand-in ivy.VOT --box " + r.box->url() +
                                     " --key-file key.txt --replace 2>&1");
    EXPECT_EQ(replaced.status, 0) << replaced.out;
    const std::map<std::string, std::string> held = stored("box.sqlite");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second, third_bytes);
    EXPECT_EQ(read_file("ivy.RCT").substr(0, held.begin()->first.size()), held.begin()->first);
}

TEST_P(ballotbox_on_each_store, results_receipts_and_an_export_that_tally_counts_the_same)
{
    running_box r({}, GetParam());
    httplib::Client c = r.client();
    const std::vector<std::string> ballots = {ballot_of("jo", {9, 2, 5}, "nice :-}"), ballot_of("kim", {9, 4, -1}),
                                              ballot_of("lee", {1, 4, 5})};
    std::vector<std::string> receipts;
    for (std::size_t i = 0; i < ballots.size(); ++i) {
        const answer a = post_ballot(c, r.keys[i], "submission-" + std::to_string(i), ballots[i]);
        ASSERT_EQ(a.status, 200) << a.body;
        receipts.push_back(answer_field(a.body, "receipt"));
    }
    r.box->stop();
    ASSERT_EQ(r.command("keys --revoke " + r.keys[3] + " >/dev/null").status, 0);

    const auto results = r.command("results --receipts");
    EXPECT_EQ(results.status, 0);
    for (const std::string& receipt : receipts)
        EXPECT_NE(results.out.find("\n" + receipt + "\n"), std::string::npos) << results.out;
    EXPECT_NE(results.out.find("3 ballots counted"), std::string::npos) << results.out;
    // In JSON the receipts and the ballots from afar are members of the one
    // value, the comments too, whatever braces a comment holds.
    std::vector<std::string> sorted = receipts;
    std::sort(sorted.begin(), sorted.end());
    const auto as_json = r.command("results --receipts --format json --comments -");
    const nlohmann::json parsed = nlohmann::json::parse(as_json.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << as_json.out;
    EXPECT_EQ(parsed["receipts"], sorted);
    EXPECT_EQ(parsed["ballots"]["from_afar"], 0);
    EXPECT_EQ(parsed["comments"][0]["comments"][0]["rows"][0], "nice :-}");
    // The text: the box's line after the count's own, before the comments.
    const auto with_comments = r.command("results --comments -");
    EXPECT_NE(with_comments.out.find(" set aside\n0 of them from afar\n\n1. One\n"), std::string::npos)
        << with_comments.out;

    const auto archive = r.command("results --format results --compo 'Starfield 96'");
    EXPECT_EQ(archive.out, "STARFIELD 96\n\n"
                           "    1.  #01    19 pts    One\n"
                           "    2.  #02    10 pts    Two\n"
                           "        #03    10 pts    Three\n" +
                               std::string(79, '=') + "\n3 votes were cast by 3 registered voters\n");

    ASSERT_EQ(r.command("export out 2>/dev/null").status, 0);
    for (std::size_t i = 0; i < ballots.size(); ++i)
        EXPECT_EQ(read_file("out/" + receipts[i] + ".VOT"), ballots[i]);
    for (const std::string format : {"text", "csv", "json"}) {
        const auto from_box = r.command("results --format " + std::string(format) + " --comments - --with-handles");
        const auto from_files =
            run_binary(program("tally") + " --format " + std::string(format) + " --comments - --with-handles out");
        EXPECT_EQ(from_files.status, 0);
        // The box adds how many voted from afar; the rest is tally's own.
        if (format == "json") {
            nlohmann::json box_json = nlohmann::json::parse(from_box.out);
            box_json["ballots"].erase("from_afar");
            EXPECT_EQ(box_json, nlohmann::json::parse(from_files.out));
            continue;
        }
        std::string box_text = from_box.out;
        const std::size_t afar = box_text.find("0 of them from afar\n");
        if (afar != std::string::npos)
            box_text.erase(afar, std::string("0 of them from afar\n").size());
        EXPECT_EQ(box_text, from_files.out) << format;
    }
    // An export never mixes with an earlier one.
    const auto again = r.command("export out 2>&1");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("already holds ballots"), std::string::npos) << again.out;
}

TEST(ballotbox_http, voting_opens_and_closes_at_the_times_given_and_by_the_organisers)
{
    struct time_case {
        std::string what;
        std::vector<std::string> serve_args;
        int status;
        std::string error;
    };
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::vector<time_case> cases = {
        {"not open yet", {"--opens", "@" + std::to_string(now + 3600)}, 403, "not_open"},
        {"closed an hour ago", {"--closes", "@" + std::to_string(now - 3600)}, 403, "closed"},
        {"open now, closing later",
         {"--opens", "@" + std::to_string(now - 60), "--closes", "@" + std::to_string(now + 3600)},
         200,
         ""},
    };
    for (const time_case& c : cases) {
        running_box r(c.serve_args);
        httplib::Client client = r.client();
        const answer a = post_ballot(client, r.keys[0], "submission-1", ballot_of("kay", {1, 2, 3}));
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(answer_field(a.body, "error"), c.error) << c.what;
        // The organisers open it by hand whatever the times said.
        ASSERT_EQ(run_binary(program("ballotbox") + " open >/dev/null").status, 0);
        EXPECT_EQ(
            post_ballot(client, r.keys[0], "submission-2", ballot_of("kay", {1, 2, 3}), answer_field(a.body, "receipt"))
                .status,
            200)
            << c.what;
    }
    std::int64_t seconds = 0;
    EXPECT_TRUE(parse_time("2026-12-27 18:00", seconds));
    std::int64_t with_t = 0;
    EXPECT_TRUE(parse_time("2026-12-27T18:00:00", with_t));
    EXPECT_EQ(seconds, with_t);
    EXPECT_FALSE(parse_time("tomorrow", seconds));
    EXPECT_FALSE(parse_time("2026-12-27 18:00 and more", seconds));
}

TEST(ballotbox_commands, the_prizegiving_shows_the_box_s_places_and_leaves_no_copy_behind)
{
    running_box r;
    httplib::Client c = r.client();
    ASSERT_EQ(post_ballot(c, r.keys[0], "submission-1", ballot_of("max", {2, 9, 5})).status, 200);
    r.box->stop();
    write_file("show.txt", "wait 100\nkey space\nkey space\nkey space\nwait 100\ndump shown.bin\nkey esc\n");
    const std::string tmp = (r.folder.path() / "tmp").string();
    std::filesystem::create_directory(tmp);
    const auto shown =
        run_binary("TMPDIR=" + tmp + " " + program("ballotbox") + " show --headless --script show.txt 2>&1");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.out.find("place"), std::string::npos) << shown.out; // nothing given away on the terminal
    std::string characters;
    const std::string screen = read_file("shown.bin");
    for (std::size_t i = 0; i < screen.size(); i += 2)
        characters += screen[i];
    const std::size_t two = characters.find("Two"), three = characters.find("Three"), one = characters.find("One");
    ASSERT_NE(two, std::string::npos) << characters;
    ASSERT_NE(three, std::string::npos);
    ASSERT_NE(one, std::string::npos);
    EXPECT_TRUE(two < three && three < one);     // first place on top
    EXPECT_TRUE(std::filesystem::is_empty(tmp)); // the ballots' copy is gone
}

TEST(ballotbox_commands, the_sheet_carries_every_key_with_its_link_and_is_never_replaced)
{
    working_folder folder("ballotbox_sheet");
    const auto made = run_binary(
        program("ballotbox") + " keys --count 6 --remote --sheet s.html --link 'https://party.example/vote?x=<1>#old' "
                               "2>/dev/null");
    ASSERT_EQ(made.status, 0);
    const std::vector<std::string> keys = lines_of(made.out);
    ASSERT_EQ(keys.size(), 6u);
    const std::string sheet = read_file("s.html");
    struct stat st {};
    ASSERT_EQ(::stat("s.html", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& key : keys) {
        EXPECT_NE(sheet.find(">" + key + "<"), std::string::npos) << key;
        // In the fragment, which no server's log ever holds.
        EXPECT_NE(sheet.find("https://party.example/vote?x=&lt;1&gt;#key=" + key), std::string::npos) << key;
    }
    EXPECT_NE(sheet.find("repeat(4, 1fr)"), std::string::npos); // four to a row
    // Every key's QR code is there, and the store holds none of the keys in the clear.
    std::size_t codes = 0;
    for (std::size_t at = 0; (at = sheet.find("<svg", at)) != std::string::npos; ++at)
        ++codes;
    EXPECT_EQ(codes, 6u);
    const std::string store = read_file("box.sqlite");
    for (const std::string& key : keys) {
        std::string symbols;
        ASSERT_TRUE(parse_key(key, symbols));
        EXPECT_EQ(store.find(symbols), std::string::npos);
        EXPECT_EQ(store.find(key), std::string::npos);
    }
    const auto status = run_binary(program("ballotbox") + " status");
    EXPECT_NE(status.out.find("keys made:    6 (6 remote"), std::string::npos) << status.out;

    const auto second = run_binary(program("ballotbox") + " keys --count 2 --sheet s.html 2>&1");
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("already exists"), std::string::npos);
    EXPECT_EQ(read_file("s.html"), sheet);
    EXPECT_NE(run_binary(program("ballotbox") + " status").out.find("keys made:    6 "), std::string::npos);
}

} // namespace

namespace {

// Four boxes on one PostgreSQL database, and a crowd of voters who each
// hand in several versions of their ballot, spread over the boxes, trying
// another box with growing pauses whenever one fails them. What each was
// answered is kept, to be checked against the store at the end.
struct crowd_on_four_boxes {
    static constexpr int voters = 60;
    static constexpr int versions = 12;

    working_folder folder{"ballotbox_crowd"};
    store_place place{store_kind::postgresql};
    std::vector<std::string> keys;
    std::string log = (folder.path() / "boxes.log").string();
    std::vector<std::unique_ptr<box_process>> boxes;
    std::vector<int> ports;
    // A killed box's port may soon be another program's (another test's
    // box, say): the voters stop going there, as a proxy would.
    std::array<std::atomic<bool>, 4> alive{true, true, true, true};

    std::vector<int> answered = std::vector<int>(voters, -1);
    std::vector<std::string> receipts = std::vector<std::string>(voters);
    // One byte a voter, not std::vector<bool>'s shared bits: each thread writes its own.
    std::vector<char> retry_was_repeat = std::vector<char>(voters, 0);
    std::vector<std::string> late_answers = std::vector<std::string>(voters);
    std::atomic<int> successes{0}, unavailable{0}, unreachable{0};
    std::mutex sentences_mutex;
    std::set<std::string> sentences_503;

    crowd_on_four_boxes()
    {
        write_file("nxv.dat", list);
        keys = make_keys(voters, place.options);
        for (int i = 0; i < 4; ++i) {
            boxes.push_back(start_box());
            ports.push_back(boxes.back()->port());
        }
    }
    std::unique_ptr<box_process> start_box(int port = 0)
    {
        std::vector<std::string> args = place.args();
        args.push_back("--quiet");
        return std::make_unique<box_process>(program("ballotbox"), folder.path().string(), args, log, port);
    }
    static std::string version(int voter, int v)
    {
        return ballot_of("crowd" + std::to_string(voter), {v % 10, (v + voter) % 10, -1},
                         "version " + std::to_string(v));
    }
    static std::string id(int voter, int v) { return "crowd-" + std::to_string(voter) + "-v" + std::to_string(v); }

    // One hand-in, tried on box after box until one says it was received
    // (or refuses it outright), for at most 60 s.
    answer hand_in(int voter, int v, int& box)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int pause_ms = 20;
        for (;;) {
            while (!alive[static_cast<std::size_t>(box) % 4])
                ++box;
            httplib::Client c("127.0.0.1", ports[static_cast<std::size_t>(box) % ports.size()]);
            c.set_connection_timeout(1, 0);
            c.set_read_timeout(10, 0);
            const answer a = post_ballot(c, keys[static_cast<std::size_t>(voter)], id(voter, v), version(voter, v),
                                         v == 0 ? std::string() : receipts[static_cast<std::size_t>(voter)]);
            if (a.status == 200 || (a.status >= 400 && a.status < 500 && a.status != 429))
                return a;
            if (a.status == 503) {
                ++unavailable;
                std::lock_guard lock(sentences_mutex);
                sentences_503.insert(answer_field(a.body, "message"));
            } else {
                ++unreachable;
                // Refused outright: no box is there any more. Its port may
                // soon be another program's, so this voter goes there no more.
                if (a.body == httplib::to_string(httplib::Error::Connection))
                    alive[static_cast<std::size_t>(box) % 4] = false;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return a;
            ++box; // another box may be there
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            pause_ms = std::min(pause_ms * 2, 400);
        }
    }

    // Every voter's versions in turn, then the first one again (a retry
    // that arrives late); `fault` runs meanwhile, once a third is answered.
    void run(const std::function<void()>& fault)
    {
        std::vector<std::thread> threads;
        for (int voter = 0; voter < voters; ++voter)
            threads.emplace_back([this, voter] {
                int box = voter % 4;
                for (int v = 0; v < versions; ++v) {
                    const answer a = hand_in(voter, v, box);
                    if (a.status != 200)
                        return;
                    answered[static_cast<std::size_t>(voter)] = v;
                    receipts[static_cast<std::size_t>(voter)] = answer_field(a.body, "receipt");
                    ++successes;
                    std::this_thread::sleep_for(std::chrono::milliseconds(15));
                }
                const answer late = hand_in(voter, 0, box);
                retry_was_repeat[static_cast<std::size_t>(voter)] =
                    late.status == 200 && answer_field(late.body, "repeated") == "true";
                late_answers[static_cast<std::size_t>(voter)] = std::to_string(late.status) + " " + late.body;
            });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (successes < voters * versions / 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fault();
        for (std::thread& t : threads)
            t.join();
    }

    // Nothing missing, nothing doubled, the newest version per key, and the
    // receipt each voter was last given.
    void check_store() const
    {
        for (int voter = 0; voter < voters; ++voter) {
            EXPECT_EQ(answered[static_cast<std::size_t>(voter)], versions - 1) << "voter " << voter;
            EXPECT_TRUE(retry_was_repeat[static_cast<std::size_t>(voter)])
                << "voter " << voter << ": " << late_answers[static_cast<std::size_t>(voter)];
        }
        const std::vector<stored_ballot> held = place.open()->counted_ballots();
        EXPECT_EQ(held.size(), static_cast<std::size_t>(voters));
        std::map<std::string, std::string> by_receipt;
        for (const stored_ballot& b : held)
            by_receipt[b.receipt] = b.bytes;
        for (int voter = 0; voter < voters; ++voter) {
            const auto it = by_receipt.find(receipts[static_cast<std::size_t>(voter)]);
            ASSERT_NE(it, by_receipt.end()) << "voter " << voter << "'s last receipt is not in the store";
            EXPECT_EQ(it->second, version(voter, versions - 1)) << "voter " << voter;
        }
    }
};

} // namespace

TEST(ballotbox_four_boxes, a_crowd_spread_over_four_boxes_ends_with_the_newest_ballot_of_each_key)
{
    crowd_on_four_boxes crowd;
    crowd.run([] {});
    crowd.check_store();
    EXPECT_EQ(crowd.unavailable, 0);
    // The organisers reach the same state through any box.
    const httplib::Headers no_token;
    for (const int port : crowd.ports) {
        httplib::Client c("127.0.0.1", port);
        const auto listed = c.Get("/api/list");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->body, list);
    }
    ASSERT_EQ(run_binary(program("ballotbox") + " close" + crowd.place.options + " >/dev/null").status, 0);
    for (const int port : crowd.ports) {
        httplib::Client c("127.0.0.1", port);
        const answer late = post_ballot(c, crowd.keys[0], "after-the-close", crowd_on_four_boxes::version(0, 99));
        EXPECT_EQ(late.status, 403) << port;
        EXPECT_EQ(answer_field(late.body, "error"), "closed");
    }
    const auto results = run_binary(program("ballotbox") + " results --format json" + crowd.place.options);
    EXPECT_NE(results.out.find("\"counted\": 60"), std::string::npos) << results.out;

    // Guesses spread over the boxes are counted together.
    for (int i = 0; i < wrong_keys_a_minute; ++i) {
        httplib::Client c("127.0.0.1", crowd.ports[static_cast<std::size_t>(i) % 4]);
        const auto a =
            c.Post("/api/key", {{"X-Vote-Key", "BCDF-GH2" + std::string(1, "3456789BCD"[i])}}, "", "text/plain");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 403);
    }
    for (const int port : crowd.ports) {
        httplib::Client c("127.0.0.1", port);
        const auto a = c.Post("/api/key", {{"X-Vote-Key", "BCDF-GH2F"}}, "", "text/plain");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 429) << port;
    }
}

TEST(ballotbox_four_boxes, a_box_killed_mid_vote_loses_nothing_and_its_voters_go_on_through_another)
{
    crowd_on_four_boxes crowd;
    crowd.run([&] {
        crowd.boxes[1]->kill_now();
        // Its voters meet it gone, then pass it by.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (crowd.unreachable == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        crowd.alive[1] = false;
    });
    crowd.check_store();
    EXPECT_GT(crowd.unreachable, 0); // the killed box's voters did meet it gone
}

TEST(ballotbox_four_boxes, the_database_stopped_and_started_again_loses_nothing_answered)
{
    crowd_on_four_boxes crowd;
    crowd.run([&] {
        cluster().stop(true); // as by a crash
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cluster().start();
    });
    crowd.check_store();
    EXPECT_GT(crowd.unavailable, 0);
    for (const std::string& sentence : crowd.sentences_503)
        EXPECT_NE(sentence.find("cannot store ballots just now"), std::string::npos) << sentence;
}

TEST(ballotbox_four_boxes, a_database_that_goes_away_and_comes_back_is_logged_once_each_and_readyz_tells)
{
    running_box r({"--quiet"}, store_kind::postgresql);
    httplib::Client c = r.client();
    const auto get = [&](const std::string& path) {
        const auto a = c.Get(path);
        return a ? a->status : -1;
    };
    EXPECT_EQ(get("/readyz"), 200);
    cluster().stop(true);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(get("/readyz"), 503);
        EXPECT_EQ(get("/healthz"), 200); // alive all the same: it never asks the store
    }
    cluster().start();
    int ready = -1;
    for (int i = 0; i < 50 && ready != 200; ++i) {
        ready = get("/readyz");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ready, 200);
    EXPECT_EQ(post_ballot(c, r.keys[0], "after-return", ballot_of("rae", {1, 2, 3})).status, 200);
    r.box->stop();
    const std::string log = read_file(r.log);
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("the store stopped answering"), 1) << log;
    EXPECT_EQ(count("the store answers again"), 1) << log;
}

TEST(ballotbox_four_boxes, a_box_started_while_the_database_is_away_waits_and_says_so)
{
    working_folder folder("ballotbox_waiting");
    const store_place place(store_kind::postgresql);
    write_file("nxv.dat", list);
    const std::vector<std::string> keys = make_keys(1, place.options);
    const std::string log = (folder.path() / "box.log").string();
    cluster().stop(true);
    std::unique_ptr<box_process> box;
    std::thread starting([&] {
        std::vector<std::string> args = place.args();
        args.push_back("--quiet");
        box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(), args, log, 0, 30);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(box) << "the box listened without its database";
    EXPECT_NE(read_file(log).find("waiting for the database"), std::string::npos) << read_file(log);
    cluster().start();
    starting.join();
    ASSERT_TRUE(box);
    EXPECT_NE(read_file(log).find("the database is there"), std::string::npos);
    httplib::Client c("127.0.0.1", box->port());
    EXPECT_EQ(post_ballot(c, keys[0], "after-waiting", ballot_of("wendy", {1, 2, 3})).status, 200);
}
