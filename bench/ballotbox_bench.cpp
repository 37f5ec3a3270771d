// The ballot box under a party's last-minute rush: ballots handed in over
// loopback by many clients at once to a real `ballotbox serve`, each
// answered only once durable. Beside it, in the same run, the rate of
// fsyncs the store's disk allows: the ceiling of one commit per ballot,
// which group commit goes past.
//
// With --store postgresql: the same across one, two and four boxes on one
// throwaway PostgreSQL cluster, beside one box on SQLite under the same load.
//
// With --slow N[,N...]: a voter's hand-ins, one after another, while N
// connections trickle their headers a byte at a time; the box's peak memory.
//
// With --commands N: the organisers' commands at party scale: `keys --count
// N` (its time, its peak memory, its sheets) on SQLite and on a throwaway
// PostgreSQL cluster, and `export` of N ballots.
//
// usage: ballotbox_bench [--store sqlite|postgresql] [--ballots N] [--clients N] [--slow N[,N...]]
//                        [--commands N]

#include "../tests/box_process.h"
#include "../tests/postgres_cluster.h"
#include "ballot/ballot_file.h"
#include "ballotbox/pg_store.h"
#include "ballotbox/sqlite_store.h"
#include "ballotbox/vote_key.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// fsyncs a second of a 4 KiB write in folder, for about a second.
double fsync_rate(const fs::path& folder)
{
    const fs::path file = folder / "fsync.probe";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    const std::string block(4096, 'x');
    int syncs = 0;
    const auto start = clock_type::now();
    while (clock_type::now() - start < std::chrono::seconds(1)) {
        // The same 4 KiB are written over each time, so the file stops growing after the first
        // round. A short write or a failed fsync ends the loop, and the rate then rests on the
        // syncs done so far.
        if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0)
            break;
        ++syncs;
    }
    // Measured anew, since the last fsync may end well past the one second.
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    ::close(fd);
    fs::remove(file);
    return syncs / seconds;
}

// Depends on the voter's number alone, so a run can be repeated: voter 7 rates the six entries 7,
// 8, 9, 0, 1, 2. The six blocks match the six entries main writes to nxv.dat and the 6 that
// command_runs hands to parse_ballot.
std::string ballot_for(int voter)
{
    ballot::ballot_contents c;
    c.handle = "voter" + std::to_string(voter);
    for (int e = 0; e < 6; ++e) {
        ballot::ballot_block b;
        b.rating = static_cast<std::int8_t>((voter + e) % 10);
        b.rows = {"a comment on entry " + std::to_string(e + 1) + " from voter " + std::to_string(voter)};
        c.blocks.push_back(b);
    }
    return ballot::format_ballot(c);
}

// The rate counts every hand-in sent, refused ones too, so it means little unless failed is 0.
struct run_figures {
    double per_second = 0, p50_ms = 0, p99_ms = 0;
    int failed = 0;
};

// Each client sends its next ballot only after the answer to the last, so at most `clients`
// hand-ins are under way at once, and a slower box also gets less load.
run_figures hand_in_all(const std::vector<int>& ports, const std::vector<std::string>& keys, int clients, int round)
{
    // One list per client, so the threads write their times without a lock; the failure count is
    // the only thing they all change, and it is atomic.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const int ballots = static_cast<int>(keys.size());
    const auto start = clock_type::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            // Clients are dealt out to the boxes in turn: with 4 boxes, client 5 goes to the
            // second one.
            httplib::Client client("127.0.0.1", ports[static_cast<std::size_t>(c) % ports.size()]);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true); // as browsers do
            client.set_read_timeout(30, 0);
            // Clients share the voters by stride: of 200 clients, client 3 takes voters 3, 203,
            // 403 and so on. Each key is used once, by one client, so no ballot here replaces
            // another.
            for (int v = c; v < ballots; v += clients) {
                const httplib::Headers h = {
                    {"X-Vote-Key", keys[static_cast<std::size_t>(v)]},
                    {"X-Submission-Id", "round" + std::to_string(round) + "-" + std::to_string(v)}};
                // The time taken includes building the ballot, as ballot_for runs among the
                // arguments of Post.
                const auto t0 = clock_type::now();
                const auto r = client.Post("/api/ballot", h, ballot_for(v), "application/octet-stream");
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                // An empty result means that no answer came at all, such as a refused connection
                // or a timeout; it counts as a failure like any status but 200.
                if (!r || r->status != 200)
                    ++failed;
            }
        });
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    run_figures f;
    f.per_second = ballots / seconds;
    // Needs at least one hand-in; main sees to that by putting a default in place of a count of
    // zero or less. Of 10000 sorted times, p50 is the one at index 5000 and p99 the one at 9900.
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.failed = failed;
    return f;
}

// Keys for a store, as `ballotbox keys` makes them, without their sheet.
std::vector<std::string> make_keys(ballotbox::store& store, const std::string& secret_file, int count)
{
    ballotbox::start_crypto();
    ballotbox::box_secret secret{};
    // The keys are hashed with the secret in this file. A box that serves the store with another
    // secret would know none of them.
    ballotbox::load_or_make_secret(secret_file, secret);
    std::vector<std::string> keys;
    std::vector<ballotbox::new_key_record> records;
    for (int i = 0; i < count; ++i) {
        // The clients get the key with its dash, as a voter would; the store gets only the hash of
        // its bare symbols.
        std::string key = ballotbox::new_key(), symbols;
        ballotbox::parse_key(key, symbols);
        records.push_back({ballotbox::hash_key(secret, symbols), false});
        keys.push_back(key);
    }
    // All keys go in with one call, and so in one transaction.
    store.add_keys(records);
    return keys;
}

void print(const std::string& what, const run_figures& f)
{
    std::printf("  %-34s %7.0f ballots a second, p50 %6.1f ms, p99 %6.1f ms%s\n", what.c_str(), f.per_second, f.p50_ms,
                f.p99_ms, f.failed ? " (some refused!)" : "");
}

// One load against `boxes` boxes on one store; false when a ballot was lost or refused.
bool measure(const std::string& what, const std::string& binary, const fs::path& folder,
             const std::vector<std::string>& store_args, ballotbox::store& store, const std::vector<std::string>& keys,
             int boxes, int clients, std::vector<std::string> extra = {})
{
    std::vector<std::unique_ptr<test_support::box_process>> running;
    std::vector<int> ports;
    for (int b = 0; b < boxes; ++b) {
        // Each box gets threads for its share of the clients and 16 more: 1000 clients on 4 boxes
        // make 266.
        std::vector<std::string> args = store_args;
        // The crowd comes from one address, as from the party's reverse proxy.
        args.insert(args.end(),
                    {"--quiet", "--threads", std::to_string(clients / boxes + 16), "--trusted-proxy", "127.0.0.1"});
        args.insert(args.end(), extra.begin(), extra.end());
        running.push_back(
            std::make_unique<test_support::box_process>(binary, folder.string(), args, (folder / "box.log").string()));
        ports.push_back(running.back()->port());
    }
    // The number of boxes doubles as the round in the submission ids.
    const run_figures f = hand_in_all(ports, keys, clients, boxes);
    // The boxes are stopped before the store is counted, so that none is still writing to it.
    for (auto& box : running)
        box->stop();
    print(what, f);
    // Checked apart from the answers: a ballot answered with 200 but absent from the store shows
    // up here. counted_ballots gives one ballot per valid key, so the count must equal the number
    // of keys.
    const std::size_t held = store.counted_ballots().size();
    if (f.failed || held != keys.size()) {
        std::printf("  %d hand-ins failed; %zu of %zu ballots in the store\n", f.failed, held, keys.size());
        return false;
    }
    return true;
}

// N connections from loopback addresses of 50 each, each sending a header
// byte every second; one the box ends is opened again.
class slow_crowd {
public:
    slow_crowd(int port, int count) : port_(port)
    {
        // All connections are opened before the thread starts. From then on only that thread
        // touches crowd_, which is why it has no lock.
        for (int i = 0; i < count; ++i)
            open(i);
        trickler_ = std::thread([this] {
            while (!done_) {
                // A failed send is how an ended connection is noticed; a new one takes its place
                // at the same index.
                for (std::size_t i = 0; i < crowd_.size() && !done_; ++i)
                    if (!crowd_[i].send("x"))
                        open(static_cast<int>(i));
                // The second's pause is cut into ten naps, so that the destructor waits about 100
                // ms for the thread and not a whole second.
                for (int t = 0; t < 10 && !done_; ++t)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~slow_crowd()
    {
        // The flag has to be set before the join, or the loop would never end; the join has to
        // finish before the members the thread uses are destroyed.
        done_ = true;
        trickler_.join();
    }
    slow_crowd(const slow_crowd&) = delete;
    slow_crowd& operator=(const slow_crowd&) = delete;
    int reopened() const { return reopened_; }

private:
    void open(int i)
    {
        const std::string from = "127.1." + std::to_string(i / 50 / 250) + "." + std::to_string(1 + i / 50 % 250);
        test_support::raw_connection c(port_, from);
        // The header block is left open, with no blank line: each "x" sent later lengthens the
        // X-Slow value, so the request never becomes complete.
        c.send("POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Slow: ");
        // An index already in the crowd is a connection to replace. The constructor counts up from
        // 0, so there the index equals the size and the connection is added at the end.
        if (static_cast<std::size_t>(i) < crowd_.size()) {
            crowd_[static_cast<std::size_t>(i)] = std::move(c);
            ++reopened_;
        } else {
            crowd_.push_back(std::move(c));
        }
    }

    int port_;
    std::vector<test_support::raw_connection> crowd_;
    std::atomic<bool> done_{false};
    int reopened_ = 0;
    std::thread trickler_;
};

bool slow_runs(const std::string& binary, const fs::path& folder, const std::string& counts, int hand_ins)
{
    // Each slow connection takes a file descriptor in this process too, so a large crowd can pass
    // the usual limit.
    test_support::raise_open_files();
    std::printf("ballotbox: a voter's %d hand-ins, one after another, each on a new connection, while N slow\n"
                "connections trickle their headers\n",
                hand_ins);
    bool ok = true;
    std::size_t at = 0;
    while (at < counts.size()) {
        // For "100,1000" the first comma is at 3, so 100 is read and at becomes 4. Then no comma
        // is found, substr takes what is left, and at becomes the size, which ends the loop.
        const std::size_t comma = counts.find(',', at);
        const int slow = std::atoi(counts.substr(at, comma - at).c_str());
        at = comma == std::string::npos ? counts.size() : comma + 1;
        const fs::path store = folder / ("slow" + std::to_string(slow) + ".sqlite");
        std::vector<std::string> keys;
        {
            // The block closes this process's own handle on the store before the box starts.
            auto db = ballotbox::open_sqlite_store(store.string());
            keys = make_keys(*db, store.string() + ".secret", hand_ins);
        }
        test_support::box_process box(binary, folder.string(), {"--quiet", "--store", store.string()},
                                      (folder / "box.log").string());
        std::vector<double> waits;
        int failed = 0;
        {
            const auto opening = clock_type::now();
            // The constructor returns once every connection is open, so the time since opening
            // covers the whole crowd. The crowd goes on trickling until the block ends, after the
            // last hand-in.
            slow_crowd crowd(box.port(), slow);
            const double open_s = std::chrono::duration<double>(clock_type::now() - opening).count();
            for (int v = 0; v < hand_ins; ++v) {
                const std::string body = ballot_for(v);
                const std::string request =
                    "POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + keys[static_cast<std::size_t>(v)] +
                    "\r\nX-Submission-Id: slow-run-" + std::to_string(v) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                // The clock starts before the connection is made, so the time to be accepted
                // beside the slow crowd counts, unlike in hand_in_all, whose clients keep theirs
                // open.
                const auto t0 = clock_type::now();
                test_support::raw_connection c(box.port());
                c.send(request);
                const test_support::http_reply r = c.read_reply(30000);
                waits.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                failed += r.status != 200;
            }
            std::printf("  %6d slow connections (opened in %.1f s, %d opened again):", slow, open_s, crowd.reopened());
        }
        // Sorted for the percentiles: of 300 waits, p50 is at index 150 and p99 at 297.
        std::sort(waits.begin(), waits.end());
        std::printf(" p50 %6.1f ms, p99 %7.1f ms, the box's peak %4ld MiB%s\n", waits[waits.size() / 2],
                    waits[std::min(waits.size() - 1, waits.size() * 99 / 100)], box.peak_kib() / 1024,
                    failed ? " (some refused!)" : "");
        ok = ok && failed == 0;
    }
    return ok;
}

// A command of the program in folder: its status, wall time and peak memory.
struct command_figures {
    // Stays -1 for a command ended by a signal; 127 means that it could not be started.
    int status = -1;
    double seconds = 0, user_s = 0, system_s = 0;
    long peak_kib = 0;
};

command_figures run_timed(const std::string& binary, const fs::path& folder, std::vector<std::string> args)
{
    command_figures f;
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The folder is changed in the child alone, so the bench keeps its own. The program's path
        // must therefore be absolute, as main makes it.
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        // Output is thrown away, so that a slow terminal doesn't count in the time.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        // args is the child's own copy after the fork. The program's name goes in before the
        // pointers are gathered, because an insert may move the strings they point to.
        args.insert(args.begin(), binary);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 fills this in for the one child, where getrusage would give the highest peak among all
    // children waited for so far.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Linux gives ru_maxrss in KiB.
    f.peak_kib = usage.ru_maxrss;
    f.user_s = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    f.system_s = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    return f;
}

bool command_runs(const std::string& binary, const fs::path& folder, int count)
{
    std::printf("ballotbox commands at party scale: %d keys, %d ballots\n", count, count);
    const fs::path keys_folder = folder / "keys";
    fs::create_directories(keys_folder);
    // Run in a folder of its own, so that every .html file found there afterwards is a sheet from
    // this run.
    const command_figures keys = run_timed(binary, keys_folder, {"keys", "--count", std::to_string(count)});
    std::uintmax_t sheet_bytes = 0;
    int sheets = 0;
    for (const auto& e : fs::directory_iterator(keys_folder))
        if (e.path().extension() == ".html") {
            sheet_bytes += e.file_size();
            ++sheets;
        }
    std::printf("  keys --count %d: %.2f s (%.2f s user, %.2f s system), peak %ld MiB, %d sheets of %.0f MiB in all\n",
                count, keys.seconds, keys.user_s, keys.system_s, keys.peak_kib / 1024, sheets,
                static_cast<double>(sheet_bytes) / (1 << 20));

    // The same keys in a PostgreSQL store: the batch's checks and writes
    // are a few statements, not a round trip a key.
    command_figures pg_keys;
    {
        test_support::postgres_cluster cluster;
        const fs::path pg_folder = folder / "pg_keys";
        fs::create_directories(pg_folder);
        std::ofstream(pg_folder / "db.conf") << cluster.new_database("bench_keys") << "\n";
        fs::permissions(pg_folder / "db.conf", fs::perms::owner_read | fs::perms::owner_write);
        // The figures are those of the command alone; the work and memory of the database server's
        // processes are not in them.
        pg_keys = run_timed(
            binary, pg_folder,
            {"keys", "--count", std::to_string(count), "--store", "postgresql", "--database-file", "db.conf"});
        std::printf("  keys --count %d on PostgreSQL: %.2f s (%.2f s user, %.2f s system), peak %ld MiB\n", count,
                    pg_keys.seconds, pg_keys.user_s, pg_keys.system_s, pg_keys.peak_kib / 1024);
    }

    // A store of `count` ballots, handed in straight to the store in groups.
    const fs::path store = folder / "export.sqlite";
    {
        auto db = ballotbox::open_sqlite_store(store.string());
        const std::vector<std::string> made = make_keys(*db, store.string() + ".secret", count);
        ballotbox::box_secret secret{};
        // make_keys has just used this file, so this reads the same secret back; with another, the
        // hashes below would match no key in the store.
        ballotbox::load_or_make_secret(store.string() + ".secret", secret);
        std::vector<ballotbox::submission> group;
        for (int v = 0; v < count; ++v) {
            std::string symbols;
            ballotbox::parse_key(made[static_cast<std::size_t>(v)], symbols);
            ballot::ballot_contents c;
            const std::string bytes = ballot_for(v);
            // Parsed only to get the handle, from which handle_key makes the value the store
            // compares.
            ballot::parse_ballot(bytes, 6, c);
            // The last field is empty because this is each key's first ballot, made from no
            // earlier one.
            group.push_back({ballotbox::hash_key(secret, symbols), "bench-" + std::to_string(v), bytes,
                             ballot::handle_key(c.handle), ""});
            // Each group is one transaction, which spares a synced commit per ballot. The second
            // condition sends the remainder: 2500 ballots go as 1000, 1000 and 500.
            if (group.size() == 1000 || v + 1 == count) {
                db->submit(group);
                group.clear();
            }
        }
    }
    const command_figures exported =
        run_timed(binary, folder, {"export", "--store", store.string(), (folder / "exported").string()});
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "exported"))
        ++files;
    std::printf("  export of %d ballots: %.2f s (%.2f s user, %.2f s system), peak %ld MiB, %zu files\n", count,
                exported.seconds, exported.user_s, exported.system_s, exported.peak_kib / 1024, files);
    // Export must leave exactly one file per ballot, so a ballot refused by submit above also
    // fails the run here.
    return keys.status == 0 && pg_keys.status == 0 && exported.status == 0 && sheets > 0 &&
           files == static_cast<std::size_t>(count);
}

} // namespace

int main(int argc, char** argv)
{
    std::string kind = "sqlite";
    int ballots = 0, clients = 0;
    std::string slow;
    int commands = 0;
    // Options are read in pairs of name and value; a last name without a value is left out, and so
    // is a pair with an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--ballots")
            ballots = std::atoi(argv[i + 1]);
        else if (a == "--clients")
            clients = std::atoi(argv[i + 1]);
        else if (a == "--store")
            kind = argv[i + 1];
        else if (a == "--slow")
            slow = argv[i + 1];
        else if (a == "--commands")
            commands = std::atoi(argv[i + 1]);
    }
    const bool postgresql = kind == "postgresql";
    // Taken before ballots gets its default below, so that --slow without --ballots makes 300
    // hand-ins and not 10000.
    const int slow_hand_ins = ballots > 0 ? ballots : 300;
    if (ballots <= 0)
        ballots = postgresql ? 100000 : 10000;
    if (clients <= 0)
        clients = postgresql ? 1000 : 200;
    // The process id keeps two benches running at once out of each other's files.
    const fs::path folder = fs::temp_directory_path() / ("ballotbox_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // Found from the bench's own place: /build/bench/ballotbox_bench leads to
    // /build/bin/ballotbox. canonical also makes the path absolute.
    const std::string binary =
        std::string(fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "ballotbox");
    std::ofstream(folder / "nxv.dat", std::ios::binary)
        << "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\nFour\r\nfour\r\nFive\r\nfive\r\nSix\r\nsix\r\n";
    if (commands > 0) {
        const bool ok = command_runs(binary, folder, commands);
        fs::remove_all(folder);
        return ok ? 0 : 1;
    }
    if (!slow.empty()) {
        const bool ok = slow_runs(binary, folder, slow, slow_hand_ins);
        fs::remove_all(folder);
        return ok ? 0 : 1;
    }

    std::printf("ballotbox: %d ballots from %d clients over loopback, each answered once durable\n", ballots, clients);
    // Probed in the folder that holds the SQLite stores, so the figure is for the same disk.
    std::printf("  the store's disk: %.0f fsyncs a second\n", fsync_rate(folder));
    bool ok = true;
    const auto sqlite_run = [&](int group, const std::string& what) {
        const fs::path store = folder / ("box" + std::to_string(group) + ".sqlite");
        // This handle stays open while the box serves the same file; measure counts the ballots
        // through it at the end.
        auto db = ballotbox::open_sqlite_store(store.string());
        const std::vector<std::string> keys = make_keys(*db, store.string() + ".secret", ballots);
        // measure stands before ok in the condition, so a run is made and printed even when an
        // earlier one failed.
        ok = measure(what, binary, folder, {"--store", store.string()}, *db, keys, 1, clients,
                     {"--group", std::to_string(group)}) &&
             ok;
    };
    if (!postgresql) {
        sqlite_run(256, "group commit (up to 256):");
        // With groups of one, each ballot waits for its own commit, which is the case to hold
        // against the fsync rate printed above.
        sqlite_run(1, "one commit a ballot:");
    } else {
        // Run before the cluster is started, so that SQLite doesn't share the machine with a
        // database server.
        sqlite_run(256, "one box, SQLite:");
        test_support::postgres_cluster cluster;
        for (const int boxes : {1, 2, 4}) {
            // A new database for each number of boxes, so no run finds the keys or ballots of the
            // one before.
            const std::string connection = cluster.new_database("bench" + std::to_string(boxes));
            const fs::path conf = folder / ("db" + std::to_string(boxes) + ".conf");
            std::ofstream(conf) << connection << "\n";
            fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
            auto db = ballotbox::open_postgresql_store(connection);
            // The first pass makes this secret and the later ones read it, so all boxes of all
            // passes can share one file.
            const std::vector<std::string> keys = make_keys(*db, (folder / "ballotbox.secret").string(), ballots);
            ok = measure(std::to_string(boxes) + (boxes == 1 ? " box, PostgreSQL:" : " boxes, PostgreSQL:"), binary,
                         folder, {"--store", "postgresql", "--database-file", conf.string()}, *db, keys, boxes,
                         clients) &&
                 ok;
        }
    }
    fs::remove_all(folder);
    return ok ? 0 : 1;
}
