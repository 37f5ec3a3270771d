// Gathering the ballots: the files and folders named, each file read once
// however it is named, held open so that no other can pass for it, and
// parsed for the entry list.

#include "tally/tally.h"

#include "platform/dos/host_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tally {
namespace {

// The suffix is the host's name, not a handle: ASCII case is enough.
bool ends_with_vot(std::string_view name)
{
    if (name.size() <= 4)
        return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".vot";
}

std::string join_path(const std::string& folder, const std::string& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Every ballot stays open while the count lasts: as many as the system lets us.
void raise_descriptor_limit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int open_spare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Non-blocking, so that a FIFO among the ballots never holds the count up.
int open_for_reading(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool same_ballot(const ballot::ballot_contents& a, const ballot::ballot_contents& b)
{
    return a.handle == b.handle && std::equal(a.blocks.begin(), a.blocks.end(), b.blocks.begin(), b.blocks.end(),
                                              [](const ballot::ballot_block& x, const ballot::ballot_block& y) {
                                                  return x.rating == y.rating && x.rows == y.rows;
                                              });
}

} // namespace

void open_descriptor::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

ballot_source ballot_from_bytes(std::string name, std::string_view bytes, std::int64_t modified_ns, int entry_count)
{
    ballot_source source{std::move(name), modified_ns, {}, {}};
    source.rejection = ballot::parse_ballot(bytes, entry_count, source.contents);
    return source;
}

gathered_ballots gather_ballots(std::span<const std::string> inputs, int entry_count, const gather_options& options)
{
    raise_descriptor_limit();
    gathered_ballots g;
    // One descriptor in reserve: room to list a folder, or to read a file
    // that cannot be held, once the held ones reach the limit.
    open_descriptor spare(open_spare());
    struct known {
        std::size_t source;
        bool held;
        std::size_t digest; // of the bytes, for a rejected file
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<known>> seen;
    std::string bytes; // one file's at a time: only the parsed ballots stay

    const auto read = [&](const std::string& path, bool& spare_used) {
        if (options.before_read)
            options.before_read(path);
        open_descriptor file(open_for_reading(path));
        bool hold = true;
        if (file.fd() < 0 && (errno == EMFILE || errno == ENFILE) && spare.fd() >= 0) {
            spare.reset();
            spare_used = true;
            file = open_descriptor(open_for_reading(path));
            hold = false;
        }
        const int open_error = errno;
        struct stat st {};
        if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) {
            const int error = file.fd() < 0 ? open_error : errno;
            // Unreadable is not unwritable: the file is still one not to replace.
            if (const std::optional<platform::file_id> id = platform::identify_file(path))
                g.files.push_back(*id);
            g.sources.push_back({path, 0, "cannot read: " + std::string(std::strerror(error)), {}});
            return;
        }
        const platform::file_id id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        std::vector<known>& same_number = seen[{id.device, id.inode}];
        // Held open since it was read, that file still has the number: this is it.
        if (std::any_of(same_number.begin(), same_number.end(), [](const known& k) { return k.held; }))
            return;
        if (same_number.empty())
            g.files.push_back(id);
        ballot_source source{
            path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, {}, {}};
        if (const std::string error = platform::read_host_descriptor(file.fd(), max_ballot_bytes, bytes);
            !error.empty())
            source.rejection = "cannot read: " + error;
        else
            source.rejection = ballot::parse_ballot(bytes, entry_count, source.contents);
        const std::size_t digest = source.rejection.empty() ? 0 : std::hash<std::string>{}(bytes);
        // Not held, its number may have gone to another file since: the same
        // number is the same file only when it reads the same.
        for (const known& k : same_number) {
            const ballot_source& earlier = g.sources[k.source];
            if (earlier.rejection == source.rejection &&
                (source.rejection.empty() ? same_ballot(earlier.contents, source.contents) : k.digest == digest))
                return;
        }
        same_number.push_back({g.sources.size(), hold, digest});
        g.sources.push_back(std::move(source));
        if (hold)
            g.held.push_back(std::move(file));
    };
    const auto read_one = [&](const std::string& path) {
        bool spare_used = false;
        read(path, spare_used);
        if (spare_used)
            spare = open_descriptor(open_spare());
    };

    for (const std::string& input : inputs) {
        if (!platform::is_host_folder(input)) {
            read_one(input);
            continue;
        }
        if (const std::optional<platform::file_id> id = platform::identify_file(input))
            g.files.push_back(*id);
        std::vector<std::string> names;
        spare.reset();
        const std::string error = platform::list_host_folder(input, names);
        spare = open_descriptor(open_spare());
        if (!error.empty()) {
            g.sources.push_back({input, 0, "cannot read: " + error, {}});
            continue;
        }
        for (const std::string& name : names)
            if (ends_with_vot(name))
                read_one(join_path(input, name));
    }
    return g;
}

} // namespace tally
