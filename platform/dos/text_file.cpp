/*
 * Reads and writes text files with DOS line rules, and puts whole files under a chosen name so
 * that a reader meets the complete bytes. A text_file pulls 4096-byte pieces into data_ through
 * fill(), and eof() and read_line() take characters from there by pos_. Its failure flag lives in
 * the shared pc_state, so one failed operation stops every text_file on that state until
 * clear_file_failure(). The free functions below keep no such flag: they report through errno or a
 * reason string, and place_file() joins them as temporary file, sync, claim of a name, folder
 * sync.
 */
#include "platform/dos/text_file.h"

#include "platform/dos/host_files.h"
#include "platform/pc/pc_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {
constexpr char ctrl_z = 0x1A;
constexpr std::size_t max_line = 255;
} // namespace

bool text_file::failed() const
{
    return state_.file_failed;
}

// Reads errno for the reason, so it must be called before anything else can change errno.
void text_file::fail(const std::string& what)
{
    state_.file_failed = true;
    error_ = what + " " + path_ + ": " + std::strerror(errno);
}

void text_file::open_read(const std::string& path)
{
    if (failed())
        return;
    path_ = path;
    data_.clear();
    pos_ = 0;
    ended_ = false;
    in_.reset();
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open");
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set by hand instead of through fail(), because a successful fstat leaves no errno that
        // would explain the refusal.
        state_.file_failed = true;
        error_ = "cannot read " + path_ + ": " + (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the stream owns the descriptor; only when fdopen fails is it still ours to close.
    in_.reset(::fdopen(fd, "rb"));
    if (!in_) {
        ::close(fd);
        fail("cannot open");
        return;
    }
    fill();
}

// Reads the next piece of the file; lines are taken as they are needed, so
// a huge file costs no more than the lines read from it.
void text_file::fill()
{
    if (ended_ || !in_)
        return;
    // Taken characters are dropped before more are appended, so data_ stays about one piece long
    // however large the file is.
    if (pos_ > 0) {
        data_.erase(0, pos_);
        pos_ = 0;
    }
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in_.get());
    if (n == 0) {
        // fread gives 0 for both an error and the end of the file; only the error sets the sticky
        // flag.
        if (std::ferror(in_.get())) {
            data_.clear();
            fail("cannot read");
        }
        ended_ = true;
        in_.reset();
        return;
    }
    // Bytes before Ctrl-Z are kept and the rest of the file is ignored: "ab", Ctrl-Z, "cd" appends
    // just "ab".
    const std::size_t z = std::string_view(buffer, n).find(ctrl_z);
    data_.append(buffer, z == std::string_view::npos ? n : z);
    if (z != std::string_view::npos) {
        ended_ = true;
        in_.reset();
    }
}

bool text_file::eof()
{
    if (failed())
        return true;
    // An emptied buffer may only mean that a piece is used up, so the next one is tried before the
    // end is reported.
    if (pos_ >= data_.size())
        fill();
    return failed() || pos_ >= data_.size();
}

std::string text_file::read_line()
{
    std::string line;
    if (failed())
        return line;
    for (;;) {
        // A last line without a line end is returned as it stands. At the end of the file the
        // result is empty, just like a blank line, so callers need eof() to tell them apart.
        if (pos_ >= data_.size()) {
            fill();
            if (pos_ >= data_.size())
                return line;
        }
        const char c = data_[pos_++];
        // A bare LF ends a line too, so lists written on Unix read the same.
        if (c == '\r') {
            // The CR may be the last byte of a piece with its LF first in the next. Without this
            // fill the LF would be read as an extra empty line.
            if (pos_ >= data_.size())
                fill();
            if (pos_ < data_.size() && data_[pos_] == '\n')
                ++pos_;
            return line;
        }
        if (c == '\n')
            return line;
        // Characters past the limit are consumed but dropped: a line of 300 gives its first 255,
        // and the next call starts on the following line.
        if (line.size() < max_line)
            line.push_back(c);
    }
}

void text_file::create(const std::string& path)
{
    if (failed())
        return;
    path_ = path;
    out_.reset(std::fopen(path.c_str(), "wb"));
    if (!out_)
        fail("cannot create");
}

void text_file::write(std::string_view text)
{
    if (failed() || !out_)
        return;
    // The stream is buffered, so a full disk may show up only in close().
    if (std::fwrite(text.data(), 1, text.size(), out_.get()) != text.size())
        fail("cannot write");
}

void text_file::write_byte(std::uint8_t byte)
{
    const char c = static_cast<char>(byte);
    write(std::string_view(&c, 1));
}

void text_file::write_int(long long value)
{
    write(std::to_string(value));
}

void text_file::write_line_end()
{
    write("\r\n");
}

void text_file::close()
{
    if (!out_)
        return;
    // Flushing and syncing bring out delayed write errors while they can still be reported. After
    // an earlier failure this is skipped, which keeps the first reason.
    if (!failed() && (std::fflush(out_.get()) != 0 || fsync(fileno(out_.get())) != 0))
        fail("cannot write");
    // release() gives up ownership first, so the unique_ptr cannot close the stream a second time.
    if (std::fclose(out_.release()) != 0 && !failed())
        fail("cannot close");
}

void clear_file_failure(pc_state& state)
{
    // Only the flag is reset; a text_file keeps its error() text.
    state.file_failed = false;
}

namespace {

std::string reason(const std::string& what, const std::string& name)
{
    return what + " " + name + ": " + std::strerror(errno);
}

// Closes a file that was written whole or not; on failure the file at path
// goes and the reason names the file meant.
std::string close_written(int fd, bool written, const std::string& path, const std::string& name)
{
    // When written is false, errno must still hold the write's error. It is saved here because
    // close and unlink may overwrite it.
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return {};
    ::unlink(path.c_str());
    errno = error;
    return reason("cannot write", name);
}

} // namespace

int create_temporary_beside(const std::string& name, std::string& temporary)
{
    temporary = name + std::string(temporary_marker) + "XXXXXX";
    // mkostemp opens with O_CREAT | O_EXCL: never an existing file or link.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // mkostemp creates the file for its owner alone; fchmod sets the mode exactly, whatever the
    // umask.
    if (::fchmod(fd, 0644) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

bool write_all_synced(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, yet callers build their message from it.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        // A write may take only part: after 4 of 10 bytes the loop goes on with the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Pipes and terminals cannot be synced, and need not be.
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

void sync_folder_of(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    // "a/b.txt" gives "a/", "/b.txt" gives "/", and a bare name gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

// The first bytes of what `name` is when it is a regular file; false for
// anything else (a link, a folder, a device) or what cannot be read.
bool regular_file_head(const std::string& name, std::string& head)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    head.assign(place_file_head_bytes, '\0');
    std::size_t have = 0;
    // Short reads are gathered until 512 bytes or the end; an empty regular file gives true with
    // an empty head.
    while (regular && have < head.size()) {
        const ssize_t n = ::read(fd, head.data() + have, head.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            regular = false;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    head.resize(have);
    ::close(fd);
    return regular;
}

} // namespace

std::string place_file(std::span<const std::string> names, std::string_view bytes,
                       const std::function<bool(std::string_view head)>& may_replace, std::string& error)
{
    if (names.empty()) {
        error = "no name to write to";
        return {};
    }
    std::string temporary;
    // Created beside the first name because link and rename cannot cross file systems; the other
    // names must share that one.
    const int fd = create_temporary_beside(names.front(), temporary);
    if (fd < 0) {
        error = reason("cannot create a file beside", names.front());
        return {};
    }
    if (std::string why = close_written(fd, write_all_synced(fd, bytes), temporary, names.front()); !why.empty()) {
        error = why;
        return {};
    }
    // A free name is taken in one step by a second name for the whole file;
    // where there are no hard links, an empty file claims it and the whole
    // file then replaces that. 0, or why the name could not be had.
    bool links = true;
    const auto claim = [&](const std::string& name) -> int {
        if (links) {
            if (::link(temporary.c_str(), name.c_str()) == 0) {
                ::unlink(temporary.c_str());
                return 0;
            }
            // The fallback would not help with these errors. Any other one switches links off for
            // the remaining names as well.
            if (errno == EEXIST || errno == ENOSPC || errno == EACCES || errno == EROFS || errno == EDQUOT)
                return errno;
            links = false;
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        ::close(fd);
        // The name is already ours through O_EXCL, so this replaces only the empty claim. If it
        // fails, the claim is removed again.
        if (std::rename(temporary.c_str(), name.c_str()) == 0)
            return 0;
        const int why = errno;
        ::unlink(name.c_str());
        return why;
    };
    for (const std::string& name : names) {
        const int result = claim(name);
        if (result == 0) {
            sync_folder_of(name);
            return name;
        }
        if (result != EEXIST) {
            errno = result;
            error = reason("cannot write", name); // a closed folder fails every name alike
            break;
        }
        std::string head;
        if (regular_file_head(name, head) && may_replace(head)) {
            if (std::rename(temporary.c_str(), name.c_str()) == 0) {
                sync_folder_of(name);
                return name;
            }
            error = reason("cannot write", name);
            break;
        }
        // This text stays in error even if a later name succeeds, so the returned name is what
        // tells success.
        error = "every name from " + names.front() + " to " + names.back() + " is taken";
    }
    ::unlink(temporary.c_str());
    return {};
}

void remove_stale_temporaries(const std::string& folder, std::string_view name_end, int age_s)
{
    std::vector<std::string> names;
    if (!list_host_folder(folder, names).empty())
        return;
    // With name_end ".txt" the tail is 4 + 5 + 6 = 15: "a.txt.tmp.Ab12Cd" has 16 characters, so
    // ".txt" is looked for at 1 and ".tmp." at 5.
    const std::size_t tail = name_end.size() + temporary_marker.size() + 6;
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : names) {
        if (name.size() <= tail || std::string_view(name).substr(name.size() - tail, name_end.size()) != name_end ||
            std::string_view(name).substr(name.size() - tail + name_end.size(), temporary_marker.size()) !=
                temporary_marker)
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat looks at a link itself, so links are left alone; the age limit spares files
        // another writer may still be filling.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > age_s)
            ::unlink(path.c_str());
    }
}

} // namespace platform
