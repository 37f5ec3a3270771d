#pragma once
// Small helpers the test programs share: scratch folders, whole files,
// running a built program to see its status and standard output, and running
// a few lines of a test's own on a headless machine.

#include "platform/hosts/headless_run.h"
#include "platform/pc/machine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// The scratch folders this test program made, removed when it ends.
inline std::vector<fs::path>& scratch_folders()
{
    static std::vector<fs::path> folders;
    return folders;
}

// An empty folder of the test's own under the system's temporary folder;
// it goes when the test program ends.
inline fs::path fresh_dir(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("starfield_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (scratch_folders().empty())
        std::atexit([] {
            std::error_code ignored;
            for (const auto& folder : scratch_folders())
                fs::remove_all(folder, ignored);
        });
    scratch_folders().push_back(dir);
    return dir;
}

// A fresh folder that is the working directory while this lives: the shell
// reads nxv.dat and writes its ballot there. It goes however the test ends.
class working_folder {
public:
    explicit working_folder(const std::string& name)
    {
        static int counter = 0;
        path_ = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        fs::remove_all(path_);
        fs::create_directories(path_);
        old_ = fs::current_path();
        fs::current_path(path_);
    }
    ~working_folder()
    {
        std::error_code ignored;
        fs::current_path(old_, ignored);
        fs::remove_all(path_, ignored);
    }
    working_folder(const working_folder&) = delete;
    working_folder& operator=(const working_folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    fs::path old_;
};

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct process_result {
    int status = -1; // the exit status, or -1 when the program did not exit
    std::string out; // its standard output
};

// Runs a shell command line (the tests' own, never user input).
inline process_result run_binary(const std::string& command)
{
    process_result r;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The path of a built program.
inline std::string program(const std::string& name)
{
    return std::string(STARFIELD_BIN_DIR) + "/" + name;
}

// A program of a test's own on a headless machine, with a script of input
// and the time of day its clock starts at.
inline platform::headless_result run(const std::function<int(platform::machine&)>& program,
                                     std::string_view script = "", std::string clock = "12:00:00")
{
    platform::headless_setup setup;
    setup.clock = std::move(clock);
    return platform::run_headless([&](platform::machine& pc, std::span<const std::string>) { return program(pc); },
                                  script, setup);
}

struct change {
    std::int64_t at_us;
    int value;
    bool operator==(const change&) const = default;
};

// Runs `read` for 300 ms of the virtual clock and notes every change of what
// it gives, with the time it was first seen.
inline std::vector<change> watch(const std::string& script, const std::function<int(platform::machine&)>& read,
                                 int first = 0)
{
    std::vector<change> seen;
    platform::run_headless(
        [&](platform::machine& pc, std::span<const std::string>) {
            int last = first;
            while (pc.state().clock_us < 300000) {
                const int v = read(pc);
                if (v != last)
                    seen.push_back({pc.state().clock_us, v});
                last = v;
            }
            return 0;
        },
        script);
    return seen;
}

} // namespace test_support
