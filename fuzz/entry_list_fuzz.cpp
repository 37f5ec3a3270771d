// The shell's entry list (nxv.dat) from fuzzed bytes, checked against a
// plain model of the DOS text-file rules the reader follows.

#include "ballot/ballot.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/stale_files.h"
#include "platform/pc/pc_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t max_line = 255;

// One file for the whole process, rewritten for each input: a file per
// input would spend the run in the file system. In memory where there is
// such a folder, since a disk's journal costs more than the reading.
constexpr char stem[] = "entry_list_fuzz";
char list_path[256];
int list_fd = -1;

void remove_list()
{
    ::unlink(list_path);
}

// The file in `folder`, or -1.
int make_list(const char* folder)
{
    fuzz::remove_stale(folder, stem);
    const std::string pattern = fuzz::temporary_pattern(folder, stem);
    if (pattern.size() >= sizeof list_path)
        return -1;
    pattern.copy(list_path, pattern.size());
    list_path[pattern.size()] = '\0';
    return ::mkstemp(list_path);
}

// Lines as the DOS run time gives them: up to a Ctrl-Z, ended by CR, CR LF
// or LF, each cut to 255 characters.
std::vector<std::string> dos_lines(std::string_view data)
{
    data = data.substr(0, data.find('\x1a'));
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t end = data.find_first_of("\r\n", at);
        const std::size_t length = (end == std::string_view::npos ? data.size() : end) - at;
        lines.emplace_back(data.substr(at, std::min(length, max_line)));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
        if (data[end] == '\r' && at < data.size() && data[at] == '\n')
            ++at;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    list_fd = make_list("/dev/shm");
    if (list_fd < 0)
        list_fd = make_list("/tmp");
    fuzz::check(list_fd >= 0, "cannot create the temporary entry list");
    std::atexit(remove_list);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::check(::pwrite(list_fd, data, size, 0) == static_cast<ssize_t>(size),
                "cannot write the temporary entry list");
    fuzz::check(::ftruncate(list_fd, static_cast<off_t>(size)) == 0, "cannot cut the temporary entry list");

    // Made afresh in place: a new 100 kB block every run costs more than the read.
    static platform::pc_state machine_state;
    std::construct_at(&machine_state);
    const auto state = std::make_unique<ballot::ballot_state>();
    std::string error;
    const bool ok = ballot::read_entry_list(machine_state, *state, list_path, error);

    const std::vector<std::string> lines = dos_lines(std::string_view(reinterpret_cast<const char*>(data), size));
    // Two lines an entry, and an empty list still gives one empty entry.
    const std::size_t entries = std::max<std::size_t>(1, (lines.size() + 1) / 2);
    if (entries > static_cast<std::size_t>(ballot::max_entries)) {
        fuzz::check(!ok, "a list of more than 20 entries was accepted");
        fuzz::check(!error.empty(), "a refused list gave no reason");
        return 0;
    }
    fuzz::check(ok, "a list of at most 20 entries was refused");
    fuzz::check(state->entry_count >= 1 && state->entry_count <= ballot::max_entries, "entry count out of 1..20");
    fuzz::check(static_cast<std::size_t>(state->entry_count) == entries, "entry count differs from the lines");
    for (std::size_t i = 0; i < state->titles.size(); ++i) {
        const std::string& title = state->titles[i];
        const std::string& path = state->paths[i];
        fuzz::check(title.size() <= max_line && path.size() <= max_line, "a title or path over 255 characters");
        const bool listed = i < entries;
        const std::string expected_title = listed && 2 * i < lines.size() ? lines[2 * i] : "";
        const std::string expected_path = listed && 2 * i + 1 < lines.size() ? lines[2 * i + 1] : "";
        fuzz::check(title == expected_title, "a title differs from its line");
        fuzz::check(path == expected_path, "a path differs from its line");
    }
    return 0;
}
