#pragma once
// Files a program writes because it was asked to (a comments file, a
// screenshot, a recording, a script's dump). Asking never costs what the
// run reads or keeps: a name that is one of those files is refused before
// anything is written, a device, FIFO or socket is written in place (never
// replaced by a regular file), and a regular file is replaced whole or not
// at all.

#include "platform/pc/ports/file_id.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

class output_file {
public:
    enum class dash { file, standard_output };

    // Opens `name` for a new content: nullptr, with error set and nothing
    // touched, when it is one of `keep` or cannot be opened. With
    // dash::standard_output, "-" is standard output.
    static std::unique_ptr<output_file> open(const std::string& name, std::span<const file_id> keep, std::string& error,
                                             dash how = dash::file);
    ~output_file(); // unless committed, a temporary file goes again
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Where the bytes go; the file stays this object's.
    int fd() const { return fd_; }
    // "" or the reason; a failure makes commit fail too.
    std::string write(std::string_view bytes);
    // A file that a crash may lose (a test's dump) need not reach the disk
    // before it is renamed; by default it does.
    void skip_sync() { synced_ = false; }
    // Puts what was written in place: synced, then a regular file renamed
    // over the name. Refused (nothing replaced) when the name has meanwhile
    // come to be one of `keep`. "" or the reason.
    std::string commit(std::span<const file_id> keep = {});
    // After a failure, what a regular file got so far put in place as it is
    // (a capture cut short still plays): true when something was kept.
    // Nothing more is written.
    bool keep_partial(std::span<const file_id> keep = {});

private:
    output_file(std::string name, int fd, std::string temporary, bool owned)
        : name_(std::move(name)), temporary_(std::move(temporary)), fd_(fd), owned_(owned)
    {
    }
    std::string name_;
    std::string temporary_; // "" when written in place
    int fd_;
    bool owned_; // false for standard output, which is never closed
    bool failed_ = false;
    bool synced_ = true;
    std::string failure_;
};

// The whole of `bytes` to `name` by the rules above: "" or the reason.
std::string write_output_file(const std::string& name, std::string_view bytes, std::span<const file_id> keep,
                              output_file::dash how = output_file::dash::file);

// An escaped copy of a name for a message: control bytes and bytes that are
// not UTF-8 as \xNN, so that no name can move the cursor or start a line.
std::string printable_name(std::string_view name);

} // namespace platform
