// The ballot box under a party's last-minute rush: ballots handed in over
// loopback by many clients at once to a real `ballotbox serve`, each
// answered only once durable. Beside it, in the same run, the rate of
// fsyncs the store's disk allows: the ceiling of one commit per ballot,
// which group commit goes past.
//
// usage: ballotbox_bench [--ballots N] [--clients N]

#include "../tests/box_process.h"
#include "ballot/ballot_file.h"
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
        if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0)
            break;
        ++syncs;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    ::close(fd);
    fs::remove(file);
    return syncs / seconds;
}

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

struct run_figures {
    double per_second = 0, p50_ms = 0, p99_ms = 0;
    int failed = 0;
};

run_figures hand_in_all(int port, const std::vector<std::string>& keys, int clients, int round)
{
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const int ballots = static_cast<int>(keys.size());
    const auto start = clock_type::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true); // as browsers do
            client.set_read_timeout(30, 0);
            for (int v = c; v < ballots; v += clients) {
                const httplib::Headers h = {{"X-Vote-Key", keys[static_cast<std::size_t>(v)]},
                                            {"X-Submission-Id", "round" + std::to_string(round) + "-" + std::to_string(v)}};
                const auto t0 = clock_type::now();
                const auto r = client.Post("/api/ballot", h, ballot_for(v), "application/octet-stream");
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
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
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.failed = failed;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    int ballots = 10000, clients = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--ballots")
            ballots = std::atoi(argv[i + 1]);
        else if (a == "--clients")
            clients = std::atoi(argv[i + 1]);
    }
    const fs::path folder = fs::temp_directory_path() / ("ballotbox_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string binary = std::string(fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "ballotbox");
    std::ofstream(folder / "nxv.dat", std::ios::binary)
        << "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\nFour\r\nfour\r\nFive\r\nfive\r\nSix\r\nsix\r\n";

    std::printf("ballotbox: %d ballots from %d clients over loopback, each answered once durable\n", ballots, clients);
    std::printf("  the store's disk: %.0f fsyncs a second\n", fsync_rate(folder));
    int status = 0;
    for (const int group : {256, 1}) {
        const fs::path store = folder / ("box" + std::to_string(group) + ".sqlite");
        std::vector<std::string> keys;
        {
            // The keys as `ballotbox keys` makes them, without their sheet.
            ballotbox::start_crypto();
            ballotbox::box_secret secret{};
            ballotbox::load_or_make_secret(store.string() + ".secret", secret);
            std::vector<ballotbox::new_key_record> records;
            for (int i = 0; i < ballots; ++i) {
                std::string key = ballotbox::new_key(), symbols;
                ballotbox::parse_key(key, symbols);
                records.push_back({ballotbox::hash_key(secret, symbols), false});
                keys.push_back(key);
            }
            ballotbox::open_sqlite_store(store.string())->add_keys(records);
        }
        test_support::box_process box(binary, folder.string(),
                                      {"--store", store.string(), "--quiet", "--group", std::to_string(group),
                                       "--threads", std::to_string(clients + 16)},
                                      (folder / "box.log").string());
        const run_figures f = hand_in_all(box.port(), keys, clients, group);
        box.stop();
        const std::size_t held = ballotbox::open_sqlite_store(store.string())->counted_ballots().size();
        std::printf("  %-28s %7.0f ballots a second, p50 %6.1f ms, p99 %6.1f ms%s\n",
                    group == 1 ? "one commit a ballot:" : "group commit (up to 256):", f.per_second, f.p50_ms,
                    f.p99_ms, f.failed ? " (some refused!)" : "");
        if (f.failed || held != keys.size()) {
            std::printf("  %d hand-ins failed; %zu of %zu ballots in the store\n", f.failed, held, keys.size());
            status = 1;
        }
    }
    fs::remove_all(folder);
    return status;
}
