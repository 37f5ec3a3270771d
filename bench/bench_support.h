#pragma once
// The yardstick every benchmark here is measured against: a plain copy of
// one 64000-byte frame, timed in the same run on the same machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace bench_support {

inline constexpr std::size_t frame_bytes = 64000;

inline std::vector<std::uint8_t> random_frame(unsigned seed = 7)
{
    std::vector<std::uint8_t> frame(frame_bytes);
    std::minstd_rand generator(seed);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(generator());
    return frame;
}

// Nanoseconds for one 64000-byte memcpy, measured now.
inline double memcpy_ns()
{
    const auto frame = random_frame();
    std::vector<std::uint8_t> out(frame_bytes);
    const int rounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// The copy itself as a benchmark, for the table.
inline void memcpy_64000(benchmark::State& state)
{
    const auto frame = random_frame();
    std::vector<std::uint8_t> out(frame_bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame_bytes));
}

} // namespace bench_support
