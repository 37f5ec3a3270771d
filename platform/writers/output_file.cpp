/*
 * Writes a named file so that a regular file keeps its old content until the new content is
 * complete. Opening refuses kept files, then picks standard output, a device written in place, or
 * a temporary file beside the name; writing fills that descriptor, and committing renames the
 * temporary over the name. A non-empty temporary_ means there is still something to rename or
 * unlink. The first write error sticks, so a later commit returns it instead of installing a short
 * file. The order is open, write as often as needed, then commit or keep_partial.
 */
#include "platform/writers/output_file.h"

#include "platform/dos/text_file.h"
#include "platform/pc/cp437.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string reason(const std::string& what, const std::string& name, int error)
{
    return what + " " + printable_name(name) + ": " + std::strerror(error);
}

std::string kept_reason(const std::string& name)
{
    return "will not write " + printable_name(name) +
           ": it is a file this run reads or keeps (an entry list, a ballot, a script); choose another name";
}

bool is_kept(const std::string& name, std::span<const file_id> keep)
{
    // Device and inode are compared, not spelling, so a symlink or hard link to a kept file
    // matches too. A name that cannot be looked up matches nothing, which lets new files through.
    const std::optional<file_id> id = identify_file(name);
    return id && std::find(keep.begin(), keep.end(), *id) != keep.end();
}

} // namespace

std::optional<file_id> identify_file(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::unique_ptr<output_file> output_file::open(const std::string& name, std::span<const file_id> keep,
                                               std::string& error, dash how)
{
    // With dash::file, "-" is an ordinary file name.
    if (how == dash::standard_output && name == "-")
        return std::unique_ptr<output_file>(new output_file(name, STDOUT_FILENO, {}, false));
    if (name.empty()) {
        error = "no file name given";
        return nullptr;
    }
    if (is_kept(name, keep)) {
        error = kept_reason(name);
        return nullptr;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // stat succeeded, so errno says nothing here and EISDIR is supplied by hand.
        if (S_ISDIR(st.st_mode)) {
            error = reason("cannot write", name, EISDIR);
            return nullptr;
        }
        // A device or FIFO takes the bytes where it is, as a shell's > would.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            error = reason("cannot write", name, errno);
            return nullptr;
        }
        return std::unique_ptr<output_file>(new output_file(name, fd, {}, true));
    }
    std::string temporary;
    // Being beside the target keeps both on one file system, which rename needs.
    const int fd = create_temporary_beside(name, temporary);
    if (fd < 0) {
        error = reason("cannot create a file beside", name, errno);
        return nullptr;
    }
    return std::unique_ptr<output_file>(new output_file(name, fd, std::move(temporary), true));
}

output_file::~output_file()
{
    // commit sets fd_ to -1 once it has closed it, so a descriptor number reused elsewhere is not
    // closed here.
    if (owned_ && fd_ >= 0)
        ::close(fd_);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

std::string output_file::write(std::string_view bytes)
{
    if (failed_)
        return failure_;
    while (!bytes.empty()) {
        // One call may take only part: of 10 bytes it may take 4, and the loop offers the other 6.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero for a non-empty request sets no errno, so it is reported as a full disk rather than
        // retried forever.
        if (n <= 0) {
            failed_ = true;
            failure_ = reason("cannot write", name_, n == 0 ? ENOSPC : errno);
            return failure_;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string output_file::commit(std::span<const file_id> keep)
{
    if (failed_)
        return failure_;
    if (temporary_.empty())
        return {}; // written in place as it went
    // Checked again because the name may have changed since open. A refusal leaves temporary_ set,
    // and the destructor removes the file.
    if (is_kept(name_, keep))
        return kept_reason(name_);
    // The data must be on disk before the rename, or a crash could leave the name pointing at
    // missing content.
    if (synced_ && !write_all_synced(fd_, {}))
        return reason("cannot write", name_, errno);
    // close can report a delayed write error, so the rename waits for its answer.
    if (::close(fd_) != 0) {
        fd_ = -1;
        return reason("cannot write", name_, errno);
    }
    fd_ = -1;
    if (std::rename(temporary_.c_str(), name_.c_str()) != 0)
        return reason("cannot write", name_, errno);
    temporary_.clear();
    if (synced_)
        sync_folder_of(name_);
    return {};
}

bool output_file::keep_partial(std::span<const file_id> keep)
{
    // Marking failure first makes later write and commit calls refuse; an earlier reason is kept.
    if (!failed_) {
        failed_ = true;
        failure_ = "cannot write " + printable_name(name_) + ": the file was cut short";
    }
    struct stat st {};
    // An empty temporary never replaces an existing file.
    if (temporary_.empty() || fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size == 0 || is_kept(name_, keep))
        return false;
    if (std::rename(temporary_.c_str(), name_.c_str()) != 0)
        return false;
    temporary_.clear();
    return true;
}

std::string write_output_file(const std::string& name, std::string_view bytes, std::span<const file_id> keep,
                              output_file::dash how)
{
    std::string error;
    const std::unique_ptr<output_file> out = output_file::open(name, keep, error, how);
    if (!out)
        return error;
    // Leaving early destroys the object, which removes the temporary and leaves the old file in
    // place.
    if (std::string why = out->write(bytes); !why.empty())
        return why;
    return out->commit(keep);
}

std::string printable_name(std::string_view name)
{
    std::string out;
    const auto escape = [&out](unsigned char c) {
        constexpr char hex[] = "0123456789abcdef";
        out += "\\x";
        // For 0x1b the high half gives 1 and the low half 11, so the text is \x1b.
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    std::size_t i = 0;
    while (i < name.size()) {
        char32_t u = 0;
        const std::size_t length = decode_utf8(name, i, u);
        // Control characters of either range are escaped like stray bytes.
        if (length > 0 && u >= 0x20 && u != 0x7F && (u < 0x80 || u > 0x9F)) {
            out.append(name.substr(i, length));
            i += length;
        } else {
            // Only one byte is consumed, so the loop moves on even where decoding failed. U+0085,
            // stored as c2 85, comes out as \xc2\x85.
            escape(static_cast<unsigned char>(name[i]));
            ++i;
        }
    }
    return out;
}

} // namespace platform
