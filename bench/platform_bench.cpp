// The present path: one 320 x 200 frame through the palette into the
// pixels a window shows, against a plain 64000-byte copy in the same run.

#include "platform/render.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> random_frame()
{
    std::vector<std::uint8_t> frame(platform::frame_bytes);
    std::minstd_rand generator(7);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(generator());
    return frame;
}

// Nanoseconds for one 64000-byte memcpy, measured now, as the yardstick.
double memcpy_ns()
{
    const auto frame = random_frame();
    std::vector<std::uint8_t> out(platform::frame_bytes);
    const int rounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void memcpy_64000(benchmark::State& state)
{
    const auto frame = random_frame();
    std::vector<std::uint8_t> out(platform::frame_bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * platform::frame_bytes);
}

void present_frame(benchmark::State& state)
{
    const auto frame = random_frame();
    std::array<std::uint8_t, 768> dac{};
    for (std::size_t i = 0; i < dac.size(); ++i)
        dac[i] = static_cast<std::uint8_t>(i & 63);
    std::array<std::uint32_t, 256> palette{};
    std::vector<std::uint32_t> pixels(platform::frame_bytes);
    const double yardstick = memcpy_ns();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        platform::palette_from_dac(dac, palette);
        platform::render_indexed(frame, palette, pixels);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    const double per_frame =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_frame / yardstick;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * platform::frame_bytes);
}

void text_screen(benchmark::State& state)
{
    platform::pc_state pc;
    pc.text_rows = 50;
    for (std::size_t i = 0; i < 8000; i += 2) {
        pc.text_memory[i] = static_cast<std::uint8_t>(i);
        pc.text_memory[i + 1] = 0x1F;
    }
    platform::image out;
    for (auto _ : state) {
        platform::render_screen(pc, 0, out);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

} // namespace

BENCHMARK(memcpy_64000);
BENCHMARK(present_frame);
BENCHMARK(text_screen);
BENCHMARK_MAIN();
