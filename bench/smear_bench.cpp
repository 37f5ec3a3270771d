// The smeared starfield's frame against a plain 64000-byte copy measured in
// the same run: the smear alone, and the whole step (stars, smear, clears,
// copy to frame memory) for growing star counts.

#include "bench_support.h"
#include "platform/pc/pc_state.h"
#include "smear/smear.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A field that has been flying for a while: stars spread over the screen.
std::unique_ptr<smear::smear_state> running_field(std::int32_t stars)
{
    auto s = std::make_unique<smear::smear_state>();
    s->starNum = stars;
    s->buffer.assign(smear::buffer_size, 0);
    s->sX.assign(static_cast<std::size_t>(stars), 150);
    s->sY.assign(static_cast<std::size_t>(stars), 150);
    s->sDist.assign(static_cast<std::size_t>(stars), 150);
    for (int f = 0; f < 100; ++f)
        smear::next_frame(*s);
    return s;
}

template <void (*pass)(smear::smear_state&, int)> void alias_screen(benchmark::State& state)
{
    smear::smear_state s;
    s.buffer.resize(smear::buffer_size);
    std::mt19937 random(3);
    for (auto& b : s.buffer)
        b = static_cast<std::uint8_t>(random() % 64);
    const double yardstick = bench_support::memcpy_ns();
    int parity = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        parity ^= 1;
        s.s1 = s.buffer.data() + (parity == 0 ? smear::first_frame : smear::second_frame);
        s.s2 = s.buffer.data() + (parity == 0 ? smear::second_frame : smear::first_frame);
        pass(s, parity);
        benchmark::DoNotOptimize(s.s2);
        benchmark::ClobberMemory();
    }
    const double per_frame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_frame / yardstick;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * smear::frame_size);
}

// What Loop does per frame short of waiting for the display: the copy to
// frame memory is the one copy_frame makes.
void frame_step(benchmark::State& state)
{
    const auto stars = static_cast<std::int32_t>(state.range(0));
    const auto s = running_field(stars);
    auto pc = std::make_unique<platform::pc_state>();
    const double yardstick = bench_support::memcpy_ns();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        smear::next_frame(*s);
        std::memcpy(pc->frame_memory.data(), s->s2, smear::frame_size);
        benchmark::DoNotOptimize(pc->frame_memory.data());
        benchmark::ClobberMemory();
    }
    const double per_frame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_frame / yardstick;
    state.counters["ns_per_star"] = per_frame / stars;
    state.counters["x_refresh"] = per_frame / (1e9 / 70.0); // share of one 70 Hz refresh
}

} // namespace

BENCHMARK(bench_support::memcpy_64000);
BENCHMARK(alias_screen<smear::Alias_Screen>)->Name("alias_screen/chosen");
BENCHMARK(alias_screen<smear::Alias_Screen_Narrow>)->Name("alias_screen/16_byte_lanes");
BENCHMARK(alias_screen<smear::Alias_Screen_Plain>)->Name("alias_screen/plain");
BENCHMARK(frame_step)->Arg(10)->Arg(1500)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
