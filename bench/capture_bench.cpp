// --capture's speed: each effect program of the pack run headless for
// 6 s of its clock (then closed, as its ending key does) into the master
// and into the upload copy, in this process. The figure is frames captured
// a second of host time over 70: how many times faster than real time;
// "pictures" are the frames the master encoded (the rest repeat one).
//
// Then against Debian's ffmpeg on the same frames, whole processes timed
// on the wall clock, on every core this process may use and on 2
// (taskset): the program's run into the master against ffmpeg's FFV1 on
// one thread (same version, slices and coder), and into the upload copy
// against x264 alone (same preset, quality, cap, key frames and threads),
// each fed the frames of our own file, decoded by a second ffmpeg through
// a pipe (its time alone is given too).
//
// usage: capture_bench [SECONDS [COMPARED_SECONDS [PROGRAM...]]]
// (defaults 6, 60, smear)

#include "pack/programs.h"
#include "platform/hosts/headless_run.h"
#include "platform/pc/machine_drive.h"
#include "platform/writers/video_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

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
    setup.before = [&](platform::machine& pc) { platform::machine_drive(pc).set_recorder(recorder.get()); };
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

// Seconds of wall time a shell command takes; exits the bench when it fails.
double timed(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The programs end with their own codes; only a failed capture (74) or a lost shell counts.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 74 || WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "capture_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

double megabytes(const fs::path& file)
{
    std::error_code ignored;
    return static_cast<double>(fs::file_size(file, ignored)) / 1e6;
}

void compare_with_ffmpeg(const std::string& program, const fs::path& dir, int cores)
{
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    const std::string pin = cores == 2 ? "taskset -c 0,1 " : "";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string run = "cd '" + dir.string() + "' && " + pin + "'" + (bin / program).string() +
                            "' --headless --script compare.txt --capture ";
    const double master = timed(run + "ours.mkv" + quiet);
    const double upload = timed(run + "ours.mp4" + quiet);
    // The decoder takes its own threads: it must keep ahead of the encoder it feeds.
    const std::string decode = "cd '" + dir.string() + "' && " + pin + "ffmpeg -v error -i ";
    const double master_decode = timed(decode + "ours.mkv -f rawvideo -pix_fmt bgr0 - >/dev/null");
    const double upload_decode = timed(decode + "ours.mp4 -f rawvideo -pix_fmt yuv420p - >/dev/null");
    const double ffv1 =
        timed(decode + "ours.mkv -f rawvideo -pix_fmt bgr0 - | " + pin +
              "ffmpeg -v error -f rawvideo -pix_fmt bgr0 -s 640x400 -r 70 -i - -c:v ffv1 -level 3 -slices 4 -coder 0 "
              "-context 0 -g 1 -threads 1 -y theirs.mkv");
    const double x264 = timed(
        decode + "ours.mp4 -f rawvideo -pix_fmt yuv420p - | " + pin +
        "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 1600x1200 -r 70 -i - -c:v libx264 -preset superfast "
        "-crf 18 -x264-params me=umh:merange=64 -profile:v high -maxrate 80M -bufsize 80M -g 140 -threads 0 -movflags "
        "frag_keyframe+empty_moov+default_base_moof -y theirs.mp4");
    const int counted = std::min(cores, 16);
    std::printf("%-8s %5d  master %6.2f s, FFV1 1 thread %6.2f s: %5.2fx (goal %.1fx)  "
                "upload %6.2f s, x264 %6.2f s: %4.2f (goal 0.9)  decoding %5.2f / %5.2f s  "
                "sizes %7.1f / %7.1f MB\n",
                program.c_str(), cores, master, ffv1, ffv1 / master, 0.7 * counted, upload, x264, x264 / upload,
                master_decode, upload_decode, megabytes(dir / "ours.mkv"), megabytes(dir / "ours.mp4"));
    std::fflush(stdout);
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

    const int compared = argc > 2 ? std::atoi(argv[2]) : 60;
    std::vector<std::string> programs(argv + std::min(argc, 3), argv + argc);
    if (programs.empty())
        programs = {"smear"};
    {
        std::ofstream(dir / "compare.txt") << "wait " << compared * 1000 << "\nclose\n";
    }
    std::printf("\nagainst ffmpeg, %d s of each program's clock, whole processes on the wall clock "
                "(load average before: %s)\n",
                compared, load_average().c_str());
    std::printf("(ratios: their time over ours; master goal 0.7 x cores (at most 16), upload goal 0.9)\n");
    std::printf("%-8s %5s\n", "program", "cores");
    for (const std::string& program : programs)
        for (const int cores : {usable_cores(), 2})
            compare_with_ffmpeg(program, dir, cores);
    std::printf("(load average after: %s)\n", load_average().c_str());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
