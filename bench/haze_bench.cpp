// The blur, the program's heaviest step, and a whole frame of work, each
// against a plain 64000-byte memcpy measured in the same run.

#include "bench_support.h"
#include "haze/blur.h"
#include "haze/haze.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

using frame = std::array<std::uint8_t, 64000>;

frame random_frame()
{
    frame f;
    std::minstd_rand generator(7);
    for (auto& b : f)
        b = static_cast<std::uint8_t>(generator());
    return f;
}

template <typename Body> void against_memcpy(benchmark::State& state, Body body)
{
    const double yardstick = bench_support::memcpy_ns();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    const double per_call = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                            static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_call / yardstick;
    state.counters["memcpy_ns"] = yardstick;
}

// A frame that has been blurred many times, as in the running program.
void blur_frame(benchmark::State& state)
{
    frame f = random_frame();
    against_memcpy(state, [&] {
        haze::blur(f);
        benchmark::DoNotOptimize(f.data());
        benchmark::ClobberMemory();
    });
}

void blur_plain_loop(benchmark::State& state)
{
    frame f = random_frame();
    against_memcpy(state, [&] {
        haze::blur_reference(f);
        benchmark::DoNotOptimize(f.data());
        benchmark::ClobberMemory();
    });
}

// One pass of the frame loop's work: the copy to frame memory, the blur and
// the star step (the display's pacing left out).
void whole_frame(benchmark::State& state)
{
    haze::haze_state s;
    haze::fill_row_offset(s.row_offset);
    haze::fill_sine_table(s.sine_table);
    for (auto& st : s.stars)
        haze::seed_star(s, st);
    const frame start = random_frame();
    s.frame_buffer.assign(start.begin(), start.end());
    std::vector<std::uint8_t> frame_memory(65536);
    against_memcpy(state, [&] {
        std::memcpy(frame_memory.data(), s.frame_buffer.data(), 64000);
        haze::blur(std::span<std::uint8_t, 64000>(s.frame_buffer.data(), 64000));
        haze::move_stars(s, s.frame_count);
        s.frame_count = static_cast<std::uint16_t>(s.frame_count + 1);
        benchmark::DoNotOptimize(frame_memory.data());
        benchmark::ClobberMemory();
    });
}

} // namespace

BENCHMARK(bench_support::memcpy_64000);
BENCHMARK(blur_frame);
BENCHMARK(blur_plain_loop);
BENCHMARK(whole_frame);
BENCHMARK_MAIN();
