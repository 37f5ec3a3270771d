// Speed of the rings: the average frame of a fixed 3000-frame run and the
// rasteriser's fill rate, each also as a multiple of one 64000-byte memcpy
// timed in the same run.

#include "bench_support.h"
#include "platform/hosts/run.h"
#include "tumble/tumble.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times the rings' frame as a whole and then its parts: the face sort, one ring's transform, the
// porthole stars and the triangle fill. Parts that need the program's real data run its start-up
// in a headless machine and keep the tumble_state, which outlives that machine, for the timed
// loop. Where a routine has two forms, it is a template parameter, so both run on the same input.
// Each benchmark calls this function after its loop has been timed, so the yardstick's own copying
// never counts towards the figure.
double memcpy_seconds()
{
    return bench_support::memcpy_ns() * 1e-9;
}

void frame(benchmark::State& state)
{
    double frame_total = 0;
    std::int64_t frames = 0;
    // The benchmark loop runs inside the headless program because run_frame needs its live
    // machine. The totals sit outside the lambda, since the counters are worked out after the
    // machine has gone.
    platform::run_headless(
        [&](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            auto s = std::make_unique<tumble::tumble_state>();
            tumble::start_up(*s, pc);
            for (auto _ : state) {
                // Only run_frame lies between the two clock readings, so frame_us leaves out the
                // start-up and the loop's own bookkeeping.
                const auto start = std::chrono::steady_clock::now();
                tumble::run_frame(*s, pc);
                frame_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                ++frames;
            }
            return 0;
        },
        "");
    const double frame_seconds = frame_total / static_cast<double>(frames);
    state.counters["frame_us"] = frame_seconds * 1e6;
    state.counters["x_memcpy"] = frame_seconds / memcpy_seconds();
}
// The count is fixed because the animation moves on with each frame. Left to the library, a faster
// machine would average over a different stretch of it.
BENCHMARK(frame)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The face sort on the depths of a real run (the last ring of each of 600
// frames), the run-time form against the plain partition sort.
template <void (*sort)(tumble::tumble_state&)> void face_sort(benchmark::State& state)
{
    auto s = std::make_unique<tumble::tumble_state>();
    std::vector<decltype(s->proj_z)> depths;
    platform::run_headless(
        [&](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            tumble::start_up(*s, pc);
            for (int f = 0; f < 600; ++f) {
                tumble::run_frame(*s, pc);
                // The depths are copied out each frame because the next run_frame overwrites them.
                depths.push_back(s->proj_z);
            }
            return 0;
        },
        "");
    std::size_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each round loads another frame's depths, so the sort does not keep repeating one input.
        // Loading them is part of the figure, equally for both forms. With 600 sets, index 599 is
        // followed by 0.
        s->proj_z = depths[at];
        sort(*s);
        benchmark::DoNotOptimize(s->face_order.data());
        at = (at + 1) % depths.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = seconds / memcpy_seconds();
}
BENCHMARK(face_sort<tumble::sort_faces>)->Name("face_sort/run_time_form");
BENCHMARK(face_sort<tumble::sort_faces_plain>)->Name("face_sort/plain");

// One ring's transform, in lanes and one vertex at a time.
template <void (*transform)(tumble::tumble_state&, int, int, int)> void ring_transform(benchmark::State& state)
{
    auto s = std::make_unique<tumble::tumble_state>();
    // The state is prepared by hand here instead of through start_up, so this benchmark needs no
    // machine.
    tumble::fill_mesh(*s);
    tumble::scale_mesh(*s);
    tumble::build_trig_tables(*s);
    tumble::compute_normals(*s);
    // 160, 100 is the middle of the 320 x 200 screen. The ring stays in one place and only its
    // angles change.
    s->centre_x = 160;
    s->centre_y = 100;
    s->centre_z = -1200;
    int angle = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The three angles turn at different rates and stay within 0 to 359: at angle 100 the
        // others are 300 and 700 % 360 = 340. The sequence repeats after 360 rounds.
        transform(*s, angle, (angle * 3) % 360, (angle * 7) % 360);
        benchmark::DoNotOptimize(s->proj_x.data());
        angle = (angle + 1) % 360;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = seconds / memcpy_seconds();
}
BENCHMARK(ring_transform<tumble::transform_object>)->Name("ring_transform/lanes");
BENCHMARK(ring_transform<tumble::transform_object_plain>)->Name("ring_transform/plain");

// The porthole's thousand stars, each round over a fresh copy of the
// background (the copy is in the figure).
template <void (*stars)(tumble::tumble_state&)> void porthole_stars(benchmark::State& state)
{
    auto s = std::make_unique<tumble::tumble_state>();
    // Only the start-up runs in the machine. The timed rounds follow outside it, working on the
    // state it left.
    platform::run_headless(
        [&](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            tumble::start_up(*s, pc);
            return 0;
        },
        "");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Without this copy, each round would draw over the stars of the round before.
        std::memcpy(s->work_frame.data(), s->background.data(), tumble::frame_bytes);
        stars(*s);
        benchmark::DoNotOptimize(s->work_frame.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = seconds / memcpy_seconds();
}
BENCHMARK(porthole_stars<tumble::draw_porthole_stars>)->Name("porthole_stars/fast");
BENCHMARK(porthole_stars<tumble::draw_porthole_stars_plain>)->Name("porthole_stars/plain");

void fill_rate(benchmark::State& state)
{
    std::vector<std::uint8_t> frame_buffer(tumble::frame_bytes), map(tumble::map_bytes);
    // The pattern shifts by one every 256 bytes: byte 0 is 0, and byte 256 is 1792 + 1, which is 1
    // after the cast.
    for (int i = 0; i < tumble::map_bytes; ++i)
        map[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    const tumble::frame_span target{frame_buffer.data(), tumble::frame_bytes};
    const tumble::map_span texture{map.data(), tumble::map_bytes};
    // Two triangles filling the whole screen with a mapped texture.
    const tumble::Corner a{0, 0, 40, 40}, b{319, 0, 200, 60}, c{0, 199, 60, 200}, d{319, 199, 210, 210};
    const auto start = std::chrono::steady_clock::now();
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // The two triangles share the diagonal from b to c, and both list their corners clockwise
        // on the screen.
        tumble::draw_triangle(target, a, b, c, texture);
        tumble::draw_triangle(target, b, d, c, texture);
        benchmark::DoNotOptimize(frame_buffer.data());
        ++rounds;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_screen = seconds / static_cast<double>(rounds);
    // One round counts as a screen of 320 x 200 = 64000 pixels, so the item rate reads as pixels a
    // second.
    state.SetItemsProcessed(rounds * 64000);
    state.counters["x_memcpy"] = per_screen / memcpy_seconds();
}
BENCHMARK(fill_rate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
