// DOS paths from fuzzed bytes, resolved inside a small tree of mixed-case
// folders and files: a relative path must not lead out of the tree unless
// its own ".." parts climb out.

#include "fuzz/fuzz_check.h"
#include "fuzz/stale_files.h"
#include "platform/dos/program_start.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t max_path_bytes = 200;

char tree_root[256];
std::string real_root; // the root as realpath gives it, for comparisons

void remove_tree()
{
    std::error_code ignored;
    std::filesystem::remove_all(tree_root, ignored);
}

void make_tree()
{
    fuzz::remove_stale("/tmp", "dos_path_fuzz");
    const std::string pattern = fuzz::temporary_pattern("/tmp", "dos_path_fuzz");
    fuzz::check(pattern.size() < sizeof tree_root, "temporary tree name too long");
    pattern.copy(tree_root, pattern.size());
    tree_root[pattern.size()] = '\0';
    fuzz::check(::mkdtemp(tree_root) != nullptr, "cannot create the temporary tree");
    std::atexit(remove_tree);
    const std::filesystem::path root(tree_root);
    // Folders that differ only in case, a file and a folder of one name, and
    // program names with and without .EXE, as an entry list may name them.
    for (const char* folder : {"FX", "fx", "FX/Deep", "PACK", "twinkle", "twinkle/sub"})
        std::filesystem::create_directory(root / folder);
    for (const char* file : {"FX/HAZE", "FX/Tumble.EXE", "FX/Deep/STARS.com", "fx/haze_retrace", "stagger", "Smear.exe",
                             "PACK/nxv.dat", "twinkle/twinkle", "twinkle/Sub.Exe"})
        std::ofstream(root / file) << "x";
    char resolved[PATH_MAX];
    fuzz::check(::realpath(tree_root, resolved) != nullptr, "cannot resolve the temporary tree");
    real_root = resolved;
    // Once for the process: the resolver works from the current folder.
    fuzz::check(::chdir(tree_root) == 0, "cannot enter the temporary tree");
}

// Whether the path's own ".." parts lead above the folder it starts in.
bool climbs_out(std::string_view path)
{
    long depth = 0;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") {
            if (--depth < 0)
                return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool inside_tree(const std::string& host_path)
{
    char resolved[PATH_MAX];
    if (::realpath(host_path.c_str(), resolved) == nullptr)
        return false;
    const std::string_view p(resolved);
    return p == real_root ||
           (p.size() > real_root.size() && p.substr(0, real_root.size()) == real_root && p[real_root.size()] == '/');
}

// libFuzzer reads its arguments after this hook and then works in the
// tree: corpus folders and file flags given relative to where it was
// started are made absolute, and crash files go there too, not into the
// tree that is removed at exit.
void make_paths_absolute(int& argc, char**& argv)
{
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    bool artifact_prefix = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (i > 0 && !a.empty() && a.front() != '-') {
            a = std::filesystem::absolute(a).string();
        } else {
            for (const std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
                if (a.rfind(flag, 0) == 0 && a.size() > flag.size() && a[flag.size()] != '/')
                    a = std::string(flag) + std::filesystem::absolute(a.substr(flag.size())).string();
            }
            artifact_prefix = artifact_prefix || a.rfind("-artifact_prefix=", 0) == 0;
        }
        args.push_back(a);
    }
    if (!artifact_prefix)
        args.push_back("-artifact_prefix=" + std::filesystem::current_path().string() + "/");
    for (std::string& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = pointers.data();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    make_paths_absolute(*argc, *argv);
    make_tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string dos_path(reinterpret_cast<const char*>(data), std::min(size, max_path_bytes));
    for (char& c : dos_path)
        if (c == '\0')
            c = '_';
    std::string host_path;
    const int code = platform::resolve_dos_path(dos_path, host_path);
    fuzz::check(code == 0 || code == platform::dos_file_not_found || code == platform::dos_path_not_found,
                "an error code other than 2 or 3");
    if (code != 0)
        return 0;

    struct stat st {};
    fuzz::check(::stat(host_path.c_str(), &st) == 0, "a path found that does not exist");
    std::string unix_path = dos_path;
    for (char& c : unix_path)
        if (c == '\\')
            c = '/';
    const bool absolute = unix_path.front() == '/';
    if (!absolute && !climbs_out(unix_path))
        fuzz::check(inside_tree(host_path), "a relative path resolved outside the tree");
    return 0;
}
