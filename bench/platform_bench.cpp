// The present path: one 320 x 200 frame through the palette into the
// pixels a window shows, against a plain 64000-byte copy in the same run.

#include "bench_support.h"
#include "platform/writers/render.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

template <void (*render)(std::span<const std::uint8_t>, std::span<const std::uint32_t, 256>, std::span<std::uint32_t>)>
void present_frame(benchmark::State& state)
{
    const auto frame = bench_support::random_frame();
    std::array<std::uint8_t, 768> dac{};
    for (std::size_t i = 0; i < dac.size(); ++i)
        dac[i] = static_cast<std::uint8_t>(i & 63);
    std::array<std::uint32_t, 256> palette{};
    std::vector<std::uint32_t> pixels(platform::frame_bytes);
    const double yardstick = bench_support::memcpy_ns();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        platform::palette_from_dac(dac, palette);
        render(frame, palette, pixels);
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

// What a window without a GPU does for each picture that changed: mode 0x13
// or the 80 x 50 text screen into the window surface at the default size of
// a 1280 x 1024 desktop (1280 x 960), whole factor first, the rest smoothed.
void scale_into_window(benchmark::State& state)
{
    const bool text = state.range(0) != 0;
    platform::pc_state pc;
    pc.video_mode = text ? 3 : 0x13;
    pc.text_rows = 50;
    const auto frame = bench_support::random_frame();
    std::copy(frame.begin(), frame.end(), pc.frame_memory.begin());
    for (std::size_t i = 0; i < 8000; i += 2) {
        pc.text_memory[i] = static_cast<std::uint8_t>(i);
        pc.text_memory[i + 1] = 0x1F;
    }
    platform::indexed_screen picture;
    platform::scale_scratch scratch;
    std::vector<std::uint32_t> surface(1280 * 960);
    const double yardstick = bench_support::memcpy_ns();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        platform::render_indexed_screen(pc, 0, picture);
        platform::scale_picture(picture, picture.palette, surface.data(), 1280, 1280, 960, scratch);
        benchmark::DoNotOptimize(surface.data());
        benchmark::ClobberMemory();
    }
    const double per_picture =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_picture / yardstick;
    state.SetLabel(text ? "80 x 50 text" : "mode 0x13");
}

// An idle display's check at each wake: is the picture the one shown?
void picture_unchanged(benchmark::State& state)
{
    platform::pc_state pc;
    pc.text_rows = 50;
    platform::picture_key shown;
    platform::picture_key now;
    platform::make_picture_key(pc, 0, shown);
    for (auto _ : state) {
        platform::make_picture_key(pc, 0, now);
        benchmark::DoNotOptimize(now == shown);
    }
}

} // namespace

BENCHMARK(bench_support::memcpy_64000);
BENCHMARK(present_frame<platform::render_indexed>)->Name("present_frame/fast");
BENCHMARK(present_frame<platform::render_indexed_plain>)->Name("present_frame/plain");
BENCHMARK(text_screen);
BENCHMARK(scale_into_window)->Arg(0)->Arg(1);
BENCHMARK(picture_unchanged);
BENCHMARK_MAIN();
