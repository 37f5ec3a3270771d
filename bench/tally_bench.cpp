// Tallying 10 000 ballots of 20 entries: the count alone from bytes in
// memory, and a whole run that reads them from a folder, each file once;
// and the ballot box's results on a party's 100 000 ballots, fed from memory
// as the store gives them, in the archives' layout and in JSON.

#include "ballot/ballot_file.h"
#include "tally/tally.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Default size of ballots() and the count a whole run must report; the folder and in-memory rates
// are scaled by it, so all of these change together.
constexpr int voters = 10000;
constexpr int entries = 20;

std::vector<std::string> titles()
{
    std::vector<std::string> t;
    for (int e = 0; e < entries; ++e)
        t.push_back("Entry " + std::to_string(e + 1));
    return t;
}

// Ballots like a real party's: most entries rated, some commented; each
// file's name and bytes.
std::vector<std::pair<std::string, std::string>> ballots(int count = voters)
{
    // The seed is fixed, so each call makes the same ballots and runs can be compared. The 10 000
    // default ballots are also the first 10 000 of a larger set.
    std::mt19937 random(1996);
    std::vector<std::pair<std::string, std::string>> out;
    for (int v = 0; v < count; ++v) {
        ballot::ballot_contents c{"voter " + std::to_string(v), {}};
        for (int e = 0; e < entries; ++e) {
            ballot::ballot_block& b = c.blocks.emplace_back();
            // A draw of 0 to 10 becomes -1 to 9: 0 gives -1, an entry left unrated, and 10 gives
            // 9. The inner cast makes the subtraction signed.
            b.rating = static_cast<std::int8_t>(static_cast<int>(random() % 11) - 1);
            // The row count is drawn once, in the initializer, giving 0 to 3 comment rows.
            for (unsigned r = random() % 4; r > 0; --r)
                b.rows.push_back("a comment of some length, as voters write them");
        }
        // The number makes each name unique, so no file overwrites another when the ballots are
        // written to one folder.
        out.emplace_back("V" + std::to_string(v) + ".VOT", ballot::format_ballot(c));
    }
    return out;
}

void count_in_memory(benchmark::State& state)
{
    // Titles and ballots are made before the loop, so their cost stays out of the timing.
    const auto t = titles();
    const auto b = ballots();
    const tally::tally_options options;
    for (auto _ : state) {
        // Reading each ballot is part of the count, as it is from the files.
        std::vector<tally::ballot_source> sources;
        sources.reserve(b.size());
        for (std::size_t v = 0; v < b.size(); ++v)
            sources.push_back(tally::ballot_from_bytes(b[v].first, b[v].second, static_cast<std::int64_t>(v), entries));
        const tally::results r = tally::count_ballots(t, sources, options);
        benchmark::DoNotOptimize(r.counted);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * voters);
}
BENCHMARK(count_in_memory)->Unit(benchmark::kMillisecond);

void whole_run_from_a_folder(benchmark::State& state)
{
    namespace fs = std::filesystem;
    // The process id keeps two benchmarks running at once out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("starfield_tally_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the whole list is on disk before
    // a run opens it. Each entry takes two lines, its title and then "stagger".
    std::ofstream(folder / "nxv.dat", std::ios::binary) << [] {
        std::string list;
        for (const std::string& title : titles())
            list += title + "\r\nstagger\r\n";
        return list;
    }();
    for (const auto& [name, bytes] : ballots())
        std::ofstream(folder / name, std::ios::binary) << bytes;
    const std::vector<std::string> args = {"--list", (folder / "nxv.dat").string(), "--format", "json",
                                           folder.string()};
    for (auto _ : state) {
        const tally::tally_run run = tally::run_tally(args);
        benchmark::DoNotOptimize(run.output.data());
        // A run that dropped ballots would look faster than it is, so a short count marks the
        // result as an error.
        if (run.counted.counted != voters)
            state.SkipWithError("not every ballot was counted");
    }
    // Reached after a failed count too, since the loop never returns early.
    fs::remove_all(folder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * voters);
}
BENCHMARK(whole_run_from_a_folder)->Unit(benchmark::kMillisecond);

// The box's whole run after its store is read: every stored ballot parsed,
// counted and reported.
void box_results_of_a_party(benchmark::State& state, std::vector<std::string> format)
{
    constexpr int party = 100000;
    const auto t = titles();
    const auto b = ballots(party);
    std::vector<std::string> args = {"--list", "nxv.dat", "--voters", std::to_string(party)};
    args.insert(args.end(), format.begin(), format.end());
    const std::string folder = "starfield_tally_bench_list_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    // Replaces the bare "nxv.dat" after --list. The format arguments were appended at the end, so
    // index 1 still holds the list's path.
    args[1] = folder + "/nxv.dat";
    std::ofstream(args[1], std::ios::binary) << [&] {
        std::string list;
        for (const std::string& title : t)
            list += title + "\r\nstagger\r\n";
        return list;
    }();
    for (auto _ : state) {
        // The arguments name no ballot folder; this callback supplies the ballots instead. It
        // parses them anew in each iteration, so parsing is timed, while making their bytes is
        // not.
        const tally::tally_run run = tally::run_tally(args, [&](int entry_count) {
            std::vector<tally::ballot_source> sources;
            sources.reserve(b.size());
            for (std::size_t v = 0; v < b.size(); ++v)
                sources.push_back(
                    tally::ballot_from_bytes(b[v].first, b[v].second, static_cast<std::int64_t>(v), entry_count));
            return sources;
        });
        benchmark::DoNotOptimize(run.output.data());
        if (run.counted.counted != party)
            state.SkipWithError("not every ballot was counted");
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * party);
}
// Three fixed iterations, 300 000 ballots in all, instead of repeating until a minimum time is
// reached.
BENCHMARK_CAPTURE(box_results_of_a_party, archive_layout, {"--format", "results"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(box_results_of_a_party, json, {"--format", "json"})->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
