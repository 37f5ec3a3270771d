// --capture's speed: each effect program of the pack run headless for
// 6 s of its clock (then closed, as its ending key does) into the master
// and into the upload copy, in this process. The figure is frames captured
// a second of host time over 70: how many times faster than real time;
// "pictures" are the frames the master encoded (the rest repeat one).
//
// usage: capture_bench [SECONDS]

#include "pack/programs.h"
#include "platform/hosts/headless_run.h"
#include "platform/writers/video_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct figure {
    double multiple = 0;
    std::int64_t frames = 0;
    std::int64_t encoded = 0;
};

figure capture(const pack::program_row& row, const std::string& script, const fs::path& file)
{
    std::string error;
    auto recorder = platform::video_capture::open(file.string(), error);
    if (!recorder) {
        std::fprintf(stderr, "capture_bench: %s\n", error.c_str());
        std::exit(1);
    }
    platform::headless_setup setup;
    setup.before = [&](platform::machine& pc) { pc.recorder = recorder.get(); };
    // The program's closing text is not the bench's.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::freopen("/dev/null", "w", stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto run = platform::run_headless(row.main, script, setup);
    const bool ok = recorder->finish(run.state->clock_us);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (!ok) {
        std::fprintf(stderr, "capture_bench: %s\n", error.c_str());
        std::exit(1);
    }
    figure f;
    f.frames = recorder->frames_written();
    f.encoded = recorder->pictures_encoded();
    f.multiple = static_cast<double>(f.frames) / platform::refreshes_per_second / seconds;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
    const fs::path dir = fs::temp_directory_path() / ("capture_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string script = "wait " + std::to_string(seconds * 1000) + "\nclose\n";
    std::printf("capture speed, %d s of each program's clock (x real time = frames a host second / 70)\n", seconds);
    std::printf("%-14s %8s %9s %12s %12s\n", "program", "frames", "pictures", "master .mkv", "upload .mp4");
    // Every effect of the registry (the shell and the prizegiving wait for keys).
    for (const pack::program_row& row : pack::registry()) {
        const std::string name(row.info.name);
        if (!row.in_menu || name == "ballot")
            continue;
        const figure master = capture(row, script, dir / "bench.mkv");
        const figure upload = capture(row, script, dir / "bench.mp4");
        std::printf("%-14s %8lld %9lld %11.1fx %11.1fx\n", name.c_str(), static_cast<long long>(master.frames),
                    static_cast<long long>(master.encoded), master.multiple, upload.multiple);
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
