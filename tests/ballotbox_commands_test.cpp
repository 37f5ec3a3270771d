// The organisers' commands on a real store: a ballot that came as a file
// added under its voter's key, a backup made while a crowd hands ballots in
// to the real box and restored byte for byte, and keys by the thousand.

#include "ballot/ballot_file.h"
#include "ballotbox/pg_store.h"
#include "ballotbox/sheet.h"
#include "ballotbox/sqlite_store.h"
#include "ballotbox/vote_key.h"
#include "box_process.h"
#include "box_tests.h"
#include "postgres_cluster.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <qrencode.h>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace ballotbox;
using test_support::answer_field;
using test_support::ballot_of;
using test_support::box_process;
using test_support::cluster;
using test_support::lines_of;
using test_support::program;
using test_support::read_file;
using test_support::run_binary;
using test_support::store_kind;
using test_support::working_folder;
using test_support::write_file;

// Six CR LF lines make three entries of two lines each, so the ballots the box is to accept carry
// three numbers; SHORT.VOT, with two, is there to be refused.
const std::string list = "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n";

// Keeps the permission bits alone. A file that cannot be looked up gives 0, so comparing with 0600
// fails for a missing file as well as for one with the wrong mode.
unsigned mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The store a test's commands name: box.sqlite in the working folder, or a
// new database of the cluster whose connection string is in db.conf.
struct store_place {
    store_kind kind;
    // Empty for SQLite; for PostgreSQL it lets the test open the same database directly that the
    // commands reach through db.conf.
    std::string connection;
    // Starts with a blank so that it can be glued to the end of a command line; it stays empty for
    // SQLite, where the commands are run with their defaults.
    std::string options;
    // db.conf is written by a relative path, so the tests set up their working_folder before they
    // construct this.
    explicit store_place(store_kind k) : kind(k)
    {
        if (kind == store_kind::sqlite)
            return;
        // The process id and this counter keep the names apart, both between test processes
        // sharing a cluster and between tests in one process: commands_4711_1, then
        // commands_4711_2.
        static int databases = 0;
        connection =
            cluster().new_database("commands_" + std::to_string(::getpid()) + "_" + std::to_string(++databases));
        write_file("db.conf", connection + "\n");
        ::chmod("db.conf", 0600);
        options = " --store postgresql --database-file db.conf";
    }
    // The same choice as in options, but as separate arguments, because box_process takes a list
    // and not a line for the shell.
    std::vector<std::string> args() const
    {
        return kind == store_kind::sqlite
                   ? std::vector<std::string>{}
                   : std::vector<std::string>{"--store", "postgresql", "--database-file", "db.conf"};
    }
    // Opens the store anew on each call and closes it on return, so the answer is what other
    // processes have stored by then. The map goes from receipt to ballot bytes.
    std::map<std::string, std::string> held() const
    {
        const std::unique_ptr<store> s =
            kind == store_kind::sqlite ? open_sqlite_store("box.sqlite") : open_postgresql_store(connection);
        std::map<std::string, std::string> out;
        for (const stored_ballot& b : s->counted_ballots())
            out[b.receipt] = b.bytes;
        return out;
    }
    test_support::process_result command(const std::string& words) const
    {
        // The error output is joined in so that a test can search both streams in one string. The
        // words may hold a redirection themselves, as in "open >/dev/null": the shell still passes
        // the options written after it to the program.
        return run_binary(program("ballotbox") + " " + words + options + " 2>&1");
    }
};

std::map<std::string, std::string> held_in(const std::string& file)
{
    std::map<std::string, std::string> out;
    for (const stored_ballot& b : open_sqlite_store(file)->counted_ballots())
        out[b.receipt] = b.bytes;
    return out;
}

// The receipt at the end of add's sentence.
std::string receipt_in(const std::string& out)
{
    // Searches from the end, so the last mention counts. A sentence ending "its receipt is AB12."
    // and a line break gives AB12; without the marker the result is empty, which the test checks
    // for the first receipt.
    const std::string marker = "its receipt is ";
    const std::size_t at = out.rfind(marker);
    if (at == std::string::npos)
        return {};
    std::string r = out.substr(at + marker.size());
    while (!r.empty() && (r.back() == '\n' || r.back() == '.'))
        r.pop_back();
    return r;
}

class ballotbox_add : public testing::TestWithParam<store_kind> {};
INSTANTIATE_TEST_SUITE_P(each_store, ballotbox_add, testing::Values(store_kind::sqlite, store_kind::postgresql),
                         [](const testing::TestParamInfo<store_kind>& info) {
                             // The parameter's name becomes the end of the test's name, and
                             // GoogleTest takes just letters, digits and underscores there.
                             return info.param == store_kind::sqlite ? "sqlite" : "postgresql";
                         });

TEST_P(ballotbox_add, a_ballot_that_came_as_a_file_is_decided_as_a_hand_in_and_the_box_sees_it)
{
    working_folder folder("ballotbox_add");
    const store_place place(GetParam());
    write_file("nxv.dat", list);
    // The keys are read from standard output, one a line. The error output is dropped so that no
    // message is counted as a key in the size check below.
    const auto made =
        run_binary(program("ballotbox") + " keys --count 3 --sheet s.html" + place.options + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    const std::vector<std::string> keys = lines_of(made.out);
    ASSERT_EQ(keys.size(), 3u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Key i goes into a file of its own, key0 to key2, readable by its owner alone, since add
        // takes a key from a file and not from the command line.
        write_file("key" + std::to_string(i), keys[i] + "\n");
        ::chmod(("key" + std::to_string(i)).c_str(), 0600);
    }
    write_file("unknown-key", "BCDF-GH23\n");
    write_file("no-key", "\n");
    // Two ballots of the same nickname with different contents, so the bytes in the store show
    // which of them it holds after a refusal or a replacement.
    const std::string alice = ballot_of("alice", {9, 2, 5}, "from a stick"), newer = ballot_of("alice", {1, 2, 3});
    write_file("ALICE.VOT", alice);
    write_file("ALICE2.VOT", newer);
    // The same nickname in capitals. Handing it in with key1 must be refused, which shows that
    // nicknames are compared without regard to case.
    write_file("CAPS.VOT", ballot_of("ALICE", {3, 3, 3}));
    write_file("BOB.VOT", ballot_of("bob", {4, 4, 4}));
    write_file("SHORT.VOT", ballot_of("bob", {4, 4}));
    write_file("HELLO.VOT", "hello");

    struct add_case {
        std::string what, words;
        int status;
        std::string says;
        std::string holds_for_alice; // the bytes of alice's key's ballot afterwards ("" none)
    };
    // The cases run in this order on one store and build on each other: the first adds, the second
    // is refused, the third replaces, and the others must leave the replacement as it is. No case
    // gets a ballot in with key1, so one ballot is held throughout; moving a case changes what the
    // next ones should find.
    const std::vector<add_case> cases = {
        {"a ballot that came as a file", "add ALICE.VOT --key-file key0", 0, "its receipt is ", alice},
        {"the key's ballot again, not on purpose", "add ALICE2.VOT --key-file key0", 1, "give --replace", alice},
        {"replacing it on purpose", "add ALICE2.VOT --key-file key0 --replace", 0, "in place of ", newer},
        {"another key under the same nickname", "add CAPS.VOT --key-file key1", 1, "already hands in ballots as",
         newer},
        {"a ballot for a shorter list", "add SHORT.VOT --key-file key1", 1, "not a ballot for the box's entry list",
         newer},
        {"no ballot at all", "add HELLO.VOT --key-file key1", 1, "not a ballot", newer},
        {"a key not made here", "add BOB.VOT --key-file unknown-key", 1, "not made with this store's secret", newer},
        {"a key file without a key", "add BOB.VOT --key-file no-key", 1, "holds no vote key", newer},
        {"no key file", "add BOB.VOT --key-file missing", 1, "cannot be read", newer},
        {"the key on the command line", "add BOB.VOT --key BCDF-GH23", 2, "never taken on the command line", newer},
        {"closed", "add BOB.VOT --key-file key1", 1, "voting has closed", newer},
    };
    std::string first_receipt;
    for (const add_case& c : cases) {
        // Voting is closed just before the last case. The same words succeed further down once
        // voting is open again, so the refusal here comes from the closing and not from the ballot
        // or the key.
        if (c.what == "closed") {
            ASSERT_EQ(place.command("close").status, 0);
        }
        const auto r = place.command(c.words);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
        if (c.what == "a ballot that came as a file")
            first_receipt = receipt_in(r.out);
        // Both the refusal and the replacement have to name the receipt of the ballot that was
        // there first, which is why it was kept from the first case.
        if (c.what == "the key's ballot again, not on purpose" || c.what == "replacing it on purpose") {
            EXPECT_NE(r.out.find(first_receipt), std::string::npos) << c.what << ": " << r.out;
        }
        // Looked up after refusals too. The size is asserted before begin() is used, as an empty
        // map has no first element to read.
        const std::map<std::string, std::string> held = place.held();
        ASSERT_EQ(held.size(), 1u) << c.what;
        EXPECT_EQ(held.begin()->second, c.holds_for_alice) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(held.begin()->first, receipt_in(r.out)) << c.what << ": " << r.out;
        }
    }
    EXPECT_FALSE(first_receipt.empty());
    // The keys never show in what the commands said or in the store's file.
    const std::string store_bytes = GetParam() == store_kind::sqlite ? read_file("box.sqlite") : std::string();
    // For PostgreSQL store_bytes is empty and the search finds nothing, so this loop bears on the
    // SQLite file.
    for (const std::string& key : keys)
        EXPECT_EQ(store_bytes.find(key), std::string::npos);

    // The box serving the store knows the added ballot as the key's.
    ASSERT_EQ(place.command("open >/dev/null").status, 0);
    std::vector<std::string> args = place.args();
    box_process box(program("ballotbox"), folder.path().string(), args, (folder.path() / "box.log").string());
    httplib::Client c("127.0.0.1", box.port());
    const auto key_check = c.Post("/api/key", {{"X-Vote-Key", keys[0]}}, "", "text/plain");
    ASSERT_TRUE(key_check);
    // The store still holds one ballot, that of keys[0], so begin() is the one whose receipt the
    // box must answer with.
    EXPECT_EQ(answer_field(key_check->body, "receipt"), place.held().begin()->first) << key_check->body;
    // And an add while it serves is decided in the same store.
    const auto bob = place.command("add BOB.VOT --key-file key1");
    // This add runs in a process of its own while the box is up. The box must then answer for
    // keys[1] with the new receipt, so knowing the store as it was at its start would not be
    // enough.
    EXPECT_EQ(bob.status, 0) << bob.out;
    const auto bob_check = c.Post("/api/key", {{"X-Vote-Key", keys[1]}}, "", "text/plain");
    ASSERT_TRUE(bob_check);
    EXPECT_EQ(answer_field(bob_check->body, "receipt"), receipt_in(bob.out)) << bob_check->body;
}

// A crowd hands in versions of its ballots to the real box while a backup
// is made; the backup restored holds, byte for byte, the newest ballot each
// voter had been answered for before it began, or one answered after.
TEST(ballotbox_backup, a_backup_made_under_load_is_restored_byte_for_byte_and_nothing_is_lost)
{
    working_folder folder("ballotbox_backup");
    write_file("nxv.dat", list);
    constexpr int voters = 30;
    const auto made =
        run_binary(program("ballotbox") + " keys --count " + std::to_string(voters) + " --sheet s.html 2>/dev/null");
    const std::vector<std::string> keys = lines_of(made.out);
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(voters));
    // Held by pointer because the box is stopped for the restore and a second one takes its place
    // at the end of the test.
    auto box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(),
                                             std::vector<std::string>{"--quiet"}, (folder.path() / "box.log").string());
    const int port = box->port();
    // A ballot follows entirely from voter and version, so its bytes can be made again for the
    // comparison after the restore. Version 7 has the numbers 7, 1 (21 % 10) and -1. The numbers
    // repeat every ten versions; the text "version 7" keeps 7 and 17 apart.
    const auto version = [](int voter, int v) {
        return ballot_of("voter" + std::to_string(voter), {v % 10, (v * 3) % 10, -1}, "version " + std::to_string(v));
    };
    struct answered {
        int version;
        std::string receipt;
    };
    // Guards acked while the crowd runs. Once the threads are joined, acked is read without it.
    std::mutex mutex;
    std::vector<std::vector<answered>> acked(voters);
    std::atomic<bool> stop{false};
    std::atomic<int> successes{0};
    std::vector<std::thread> crowd;
    // The voter's number is copied, since the loop goes on changing it; the rest is captured by
    // reference and must outlive the threads. No ASSERT may stand between here and the joins: its
    // early return would destroy running threads, which ends the process.
    for (int voter = 0; voter < voters; ++voter)
        crowd.emplace_back([&, voter] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            std::string based_on;
            for (int v = 0; v < 200 && !stop; ++v) {
                // The submission id is made of voter and version, so a version sent again after a
                // 429 carries the same id as before.
                httplib::Headers h = {{"X-Vote-Key", keys[static_cast<std::size_t>(voter)]},
                                      {"X-Submission-Id", "voter-" + std::to_string(voter) + "-v" + std::to_string(v)}};
                // From the second ballot on, the voter names the receipt it was last answered
                // with; the first ballot has none to name.
                if (!based_on.empty())
                    h.emplace("X-Based-On", based_on);
                const auto r = c.Post("/api/ballot", h, version(voter, v), "application/octet-stream");
                if (r && r->status == 429) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    // Cancels the loop's ++v, so the same version is sent again after the pause: 5
                    // becomes 4, then 5. Otherwise a version turned away would be skipped.
                    --v;
                    continue;
                }
                // Another failure ends this voter quietly. Should too many end this way, the
                // counts checked after the joins fall short.
                if (!r || r->status != 200)
                    return;
                based_on = answer_field(r->body, "receipt");
                std::lock_guard lock(mutex);
                // Recorded after the answer, so the store can be ahead of acked for a moment but
                // acked is not ahead of the store. That makes the versions noted before the backup
                // a lower bound.
                acked[static_cast<std::size_t>(voter)].push_back({v, based_on});
                ++successes;
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for 150 ballots so that the backup meets a busy store. If the deadline passes first
    // the test goes on, and the check of at_backup fails.
    while (successes < 150 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<int> before(voters, -1); // the newest version answered before the backup began
    {
        // Taken before the backup is started: whatever is noted here was already answered, so the
        // backup has to hold it or something newer. Versions come in rising order, so back() is
        // the newest; -1 stays for a voter not yet answered.
        std::lock_guard lock(mutex);
        for (int voter = 0; voter < voters; ++voter)
            if (!acked[static_cast<std::size_t>(voter)].empty())
                before[static_cast<std::size_t>(voter)] = acked[static_cast<std::size_t>(voter)].back().version;
    }
    const int at_backup = successes;
    const auto backup = run_binary(program("ballotbox") + " backup copy.sqlite 2>&1");
    // The crowd goes on a while after it: the box kept writing throughout.
    const int after_backup = successes;
    const auto more = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for up to 60 further ballots or ten seconds. The check below asks for more than
    // after_backup, so a slow machine passes with a single one.
    while (successes < after_backup + 60 && std::chrono::steady_clock::now() < more)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag is looked at before each version, so a request under way is finished and its answer
    // recorded before the join returns.
    stop = true;
    for (std::thread& t : crowd)
        t.join();
    ASSERT_EQ(backup.status, 0) << backup.out;
    EXPECT_NE(backup.out.find("keep the secret"), std::string::npos) << backup.out;
    EXPECT_GE(at_backup, 150);
    EXPECT_GT(successes.load(), after_backup) << "the box took no ballot after the backup";
    EXPECT_EQ(mode_of("copy.sqlite"), 0600u);

    // Not while the box serves the store.
    const auto busy = run_binary(program("ballotbox") + " restore copy.sqlite 2>&1");
    EXPECT_EQ(busy.status, 1) << busy.out;
    EXPECT_NE(busy.out.find("stop it first"), std::string::npos) << busy.out;
    ASSERT_EQ(box->stop(), 0);
    // Read after the box has stopped, so nothing can change any more; the store that the restore
    // sets aside must hold exactly this.
    const std::map<std::string, std::string> last = held_in("box.sqlite");

    const auto restored = run_binary(program("ballotbox") + " restore copy.sqlite 2>&1");
    ASSERT_EQ(restored.status, 0) << restored.out;
    EXPECT_NE(restored.out.find("box.sqlite.before-restore"), std::string::npos) << restored.out;
    EXPECT_EQ(held_in("box.sqlite.before-restore"), last); // the store as it was, kept whole
    const std::map<std::string, std::string> back = held_in("box.sqlite");
    // Finds for a receipt whose ballot it is. It is complete even for a ballot that was stored at
    // the time of the backup but answered later, because the threads have been joined.
    std::map<std::string, std::pair<int, int>> answered_receipts; // receipt: voter, version
    for (int voter = 0; voter < voters; ++voter)
        for (const answered& a : acked[static_cast<std::size_t>(voter)])
            answered_receipts[a.receipt] = {voter, a.version};
    int checked = 0;
    std::set<int> voters_back;
    for (const auto& [receipt, bytes] : back) {
        const auto found = answered_receipts.find(receipt);
        ASSERT_NE(found, answered_receipts.end()) << "a ballot no one was answered for: " << receipt;
        const auto [voter, v] = found->second;
        EXPECT_EQ(bytes, version(voter, v)) << "voter " << voter;
        // With version 6 answered before the backup, the restored store may hold 6 or 7 but not 5.
        EXPECT_GE(v, before[static_cast<std::size_t>(voter)]) << "voter " << voter << " lost a ballot answered";
        voters_back.insert(voter);
        ++checked;
    }
    // A voter with -1 had no answer before the backup and may be absent; the others must be there.
    // The loop above cannot notice this, as it visits just the ballots that came back.
    for (int voter = 0; voter < voters; ++voter)
        if (before[static_cast<std::size_t>(voter)] >= 0) {
            EXPECT_EQ(voters_back.count(voter), 1u) << "voter " << voter << " is missing";
        }
    EXPECT_GT(checked, 0);
    // The restored store serves again with the same secret.
    const auto status = run_binary(program("ballotbox") + " status 2>&1");
    // The count has to come back with the backup, since the keys were made before it; the ballots
    // alone would not let the voters in again.
    EXPECT_NE(status.out.find("keys made:    " + std::to_string(voters)), std::string::npos) << status.out;
    box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(),
                                        std::vector<std::string>{"--quiet"}, (folder.path() / "box.log").string());
    httplib::Client c("127.0.0.1", box->port());
    const auto key_check = c.Post("/api/key", {{"X-Vote-Key", keys[0]}}, "", "text/plain");
    ASSERT_TRUE(key_check);
    EXPECT_EQ(key_check->status, 200) << key_check->body;
    std::printf("%d ballots answered when the backup began, %d more after it; %d checked in the restored store\n",
                at_backup, successes.load() - at_backup, checked);
}

TEST(ballotbox_backup, what_is_not_this_program_s_store_or_is_newer_or_needs_another_secret_is_refused)
{
    working_folder folder("ballotbox_restore_refused");
    ASSERT_EQ(run_binary(program("ballotbox") + " keys --count 2 --sheet s.html >/dev/null 2>&1").status, 0);
    ASSERT_EQ(run_binary(program("ballotbox") + " backup good.sqlite 2>/dev/null").status, 0);
    write_file("hello.sqlite", "hello, this is no database at all, but it is long enough");
    {
        // A real SQLite database with a foreign table, so being readable by SQLite is not enough
        // to pass as a store.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open("other.sqlite", &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ASSERT_EQ(run_binary(program("ballotbox") + " backup newer.sqlite 2>/dev/null").status, 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open("newer.sqlite", &db), SQLITE_OK);
        // The copy is a proper backup in all but its version number, so the refusal has to come
        // from that number.
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ASSERT_TRUE(start_crypto());
    box_secret other{};
    // The empty string returned means success. This gives a valid secret that differs from the one
    // the keys of good.sqlite were made with.
    ASSERT_EQ(load_or_make_secret("other.secret", other), "");
    const std::string before = read_file("box.sqlite");

    struct refused_case {
        std::string what, words;
        int status;
        std::string says;
    };
    // Status 1 stands for a command that was understood but refused, 2 for one that does not go
    // with the store asked for; those two cases must point to PostgreSQL's own tools.
    const std::vector<refused_case> cases = {
        {"no database at all", "restore hello.sqlite", 1, "not a ballot box store"},
        {"another program's database", "restore other.sqlite", 1, "not a ballot box store"},
        {"a newer schema", "restore newer.sqlite", 1, "newer ballotbox (schema 99)"},
        {"no such file", "restore missing.sqlite", 1, "cannot be read"},
        {"the store itself", "restore box.sqlite", 1, "the store itself"},
        {"another secret", "restore good.sqlite --secret other.secret", 1, "not the one the backup's keys"},
        {"no secret at all", "restore good.sqlite --secret none.secret", 1, "there is no secret at"},
        {"a backup over a file", "backup good.sqlite", 1, "already exists"},
        {"a backup of no store", "backup x.sqlite --store none.sqlite", 1, "there is no store"},
        {"backup of PostgreSQL", "backup x.dump --store postgresql", 2, "pg_dump"},
        {"restore of PostgreSQL", "restore x.dump --store postgresql", 2, "pg_restore"},
    };
    for (const refused_case& c : cases) {
        const auto r = run_binary(program("ballotbox") + " " + c.words + " 2>&1");
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
    }
    EXPECT_EQ(read_file("box.sqlite"), before); // the store untouched by every refusal
    EXPECT_FALSE(std::filesystem::exists("box.sqlite.before-restore"));
    // Being named in a refused command must not bring a secret or a store into being.
    EXPECT_FALSE(std::filesystem::exists("none.secret"));
    EXPECT_FALSE(std::filesystem::exists("none.sqlite"));
    // Two restores keep two stores as they were, neither replaced.
    ASSERT_EQ(run_binary(program("ballotbox") + " restore good.sqlite 2>/dev/null").status, 0);
    ASSERT_EQ(run_binary(program("ballotbox") + " restore good.sqlite 2>/dev/null").status, 0);
    EXPECT_TRUE(std::filesystem::exists("box.sqlite.before-restore"));
    EXPECT_TRUE(std::filesystem::exists("box.sqlite.before-restore-2"));
}

// The QR code's path read back into modules: what a reader would see.
std::vector<std::vector<bool>> modules_of(const std::string& svg, int size)
{
    // Indexed by row, then column, with true for dark. The size includes the light border, so the
    // picture's coordinates are used as they are.
    std::vector<std::vector<bool>> grid(static_cast<std::size_t>(size),
                                        std::vector<bool>(static_cast<std::size_t>(size)));
    // The blank before d keeps the search from stopping at an attribute whose name merely ends in
    // d, such as id. The 4 is the length of this marker.
    const std::size_t d = svg.find(" d=\"");
    const std::string path = svg.substr(d + 4, svg.find('"', d + 4) - d - 4);
    std::size_t at = 0;
    int x = 0, y = 0;
    // std::stoi stops at the first character that is not part of the number, and used tells how
    // far to move on. It leaves at on whatever follows, which the callers step over themselves.
    const auto number = [&] {
        std::size_t used = 0;
        const int n = std::stoi(path.substr(at), &used);
        at += used;
        return n;
    };
    // For "M4 4.5h7m1 0h2", M sets column 4 and row 4, h7 darkens columns 4 to 10 and leaves x at
    // 11, m1 skips to 12, and h2 darkens 12 and 13. The .5 puts the stroke in the middle of the
    // row and is dropped here.
    while (at < path.size()) {
        const char c = path[at++];
        if (c == 'M') {
            x = number();
            ++at; // the blank
            y = number();
            at += 2; // ".5"
        } else if (c == 'm') {
            x += number();
            at += 2; // " 0"
        } else if (c == 'h') {
            const int n = number();
            // at() throws for a module beyond the grid, so a path that runs out of the picture
            // fails the test instead of writing past the vector.
            for (int i = 0; i < n; ++i)
                grid.at(static_cast<std::size_t>(y)).at(static_cast<std::size_t>(x + i)) = true;
            x += n;
        } else {
            ADD_FAILURE() << "unexpected " << c << " in " << path;
            break;
        }
    }
    return grid;
}

class ballotbox_keys_at_scale : public testing::TestWithParam<store_kind> {};
INSTANTIATE_TEST_SUITE_P(each_store, ballotbox_keys_at_scale,
                         testing::Values(store_kind::sqlite, store_kind::postgresql), test_support::kind_name);

TEST_P(ballotbox_keys_at_scale, thousands_of_keys_all_different_in_private_sheets_of_a_thousand_never_replacing_one)
{
    working_folder folder("ballotbox_many_keys");
    const store_place place(GetParam());
    const auto made =
        run_binary(program("ballotbox") + " keys --count 2500 --sheet k.html" + place.options + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    const std::vector<std::string> keys = lines_of(made.out);
    ASSERT_EQ(keys.size(), 2500u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

    // The store knows every one, in one read, and knows no key it never made
    // (every other hash asked is of a key not made: the answers keep their places).
    {
        box_secret secret{};
        // The hashes match only under the secret the command used, and its file has a different
        // name for each kind of store.
        ASSERT_EQ(
            load_or_make_secret(place.kind == store_kind::sqlite ? "box.sqlite.secret" : "ballotbox.secret", secret),
            "");
        const std::set<std::string> made_keys(keys.begin(), keys.end());
        std::vector<key_hash> asked;
        for (const std::string& key : keys) {
            std::string symbols;
            ASSERT_TRUE(parse_key(key, symbols));
            asked.push_back(hash_key(secret, symbols));
            std::string other = symbols;
            // Changes the first symbol to another one, B to C and anything else to B, so the key
            // keeps its form. Should the result happen to be one of the made keys, the next line
            // asks for a default hash instead.
            other[0] = other[0] == 'B' ? 'C' : 'B';
            asked.push_back(made_keys.count(format_key(other)) ? key_hash{} : hash_key(secret, other));
        }
        const std::unique_ptr<store> s = place.kind == store_kind::sqlite ? open_sqlite_store("box.sqlite")
                                                                          : open_postgresql_store(place.connection);
        const std::vector<bool> known = s->keys_known(asked);
        ASSERT_EQ(known.size(), asked.size());
        for (std::size_t i = 0; i < known.size(); ++i)
            ASSERT_EQ(known[i], i % 2 == 0) << i;
        // Even places hold made keys, so place 2468 is that of keys[1234].
        EXPECT_EQ(s->find_key(asked[2468]).standing, key_standing::valid);
        EXPECT_TRUE(s->keys_known({}).empty());
        // A batch that meets a key already made is refused whole.
        const std::vector<new_key_record> again = {{asked[1], false}, {asked[0], false}};
        EXPECT_THROW(s->add_keys(again), store_error);
        EXPECT_EQ(s->keys_known(std::vector<key_hash>{asked[1]}), std::vector<bool>{false});
    }
    EXPECT_FALSE(std::filesystem::exists("k.html"));
    std::map<std::string, int> in_sheets;
    // 2500 keys at a thousand a sheet make two full sheets and one of 500, numbered before the
    // extension; k.html itself is not written.
    const std::vector<std::pair<std::string, int>> sheets = {
        {"k-001.html", 1000}, {"k-002.html", 1000}, {"k-003.html", 500}};
    for (const auto& [name, count] : sheets) {
        EXPECT_EQ(mode_of(name), 0600u) << name;
        const std::string sheet = read_file(name);
        int codes = 0;
        for (std::size_t at = 0; (at = sheet.find("<svg", at)) != std::string::npos; ++at)
            ++codes;
        EXPECT_EQ(codes, count) << name;
        // 13 is the length of the marker searched for and 9 that of a key as printed, such as
        // BCDF-GH23.
        for (std::size_t at = 0; (at = sheet.find("class=\"code\">", at)) != std::string::npos; ++at)
            ++in_sheets[sheet.substr(at + 13, 9)];
    }
    ASSERT_EQ(in_sheets.size(), keys.size());
    // A key missing from the sheets counts 0 here, one printed twice counts 2. With the sizes
    // equal as well, the sheets hold the made keys and no others.
    for (const std::string& key : keys)
        EXPECT_EQ(in_sheets[key], 1) << key;
    // The blank after 2500 keeps a longer number such as 25001 from matching.
    EXPECT_NE(place.command("status").out.find("keys made:    2500 "), std::string::npos);

    // Each code is the voting link's, module for module.
    const std::string link = voting_link("http://127.0.0.1:8080/", keys[1234]);
    const std::string svg = qr_svg(link);
    // libqrencode is asked directly for the same link as a measure: version 0 leaves the size to
    // the library, and the last argument keeps upper and lower case apart.
    QRcode* code = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    ASSERT_NE(code, nullptr);
    const std::vector<std::vector<bool>> grid = modules_of(svg, code->width + 8);
    for (int y = 0; y < code->width + 8; ++y)
        for (int x = 0; x < code->width + 8; ++x) {
            // Four light modules surround the code on each side, hence the 8 added to the width;
            // in the border every module must be light. The lowest bit of a libqrencode byte tells
            // dark from light.
            const bool inside = x >= 4 && y >= 4 && x < code->width + 4 && y < code->width + 4;
            const bool dark = inside && (code->data[(y - 4) * code->width + (x - 4)] & 1);
            ASSERT_EQ(grid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], dark) << x << "," << y;
        }
    QRcode_free(code);
    // Key 1234, counted from 0, falls in the second thousand, so its code has to be in the second
    // sheet.
    EXPECT_NE(read_file("k-002.html").find(svg), std::string::npos);

    // A sheet in the way: no key made, no sheet of this run left, none replaced.
    write_file("m-002.html", "an earlier sheet");
    // 1500 keys need two sheets and the second name is taken. The first must not be left behind,
    // and the count of 2500 below shows that no key of this run was kept.
    const auto blocked = place.command("keys --count 1500 --sheet m.html");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.out.find("m-002.html already exists"), std::string::npos) << blocked.out;
    EXPECT_FALSE(std::filesystem::exists("m-001.html"));
    EXPECT_EQ(read_file("m-002.html"), "an earlier sheet");
    EXPECT_NE(place.command("status").out.find("keys made:    2500 "), std::string::npos);
}

} // namespace
