#pragma once
// DOS text files as the run time gives them: lines end at CR (an LF after it
// is skipped), at most 255 characters are kept, Ctrl-Z ends the file, and
// after the first failure every later operation does nothing.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct pc_state;

class text_file {
public:
    explicit text_file(pc_state& state) : state_(state) {}

    void open_read(const std::string& path);
    std::string read_line();
    bool eof();

    void create(const std::string& path);
    void write(std::string_view text);
    void write_byte(std::uint8_t byte);
    void write_int(long long value);
    void write_line_end();
    void close();

    // The run's sticky failure, and the host's reason for it.
    bool failed() const;
    const std::string& error() const { return error_; }

private:
    void fail(const std::string& what);

    struct closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    pc_state& state_;
    std::string path_;
    void fill();
    std::string data_; // what has been read and not yet taken
    std::size_t pos_ = 0;
    bool ended_ = false;
    std::unique_ptr<std::FILE, closer> in_;
    std::unique_ptr<std::FILE, closer> out_;
    std::string error_;
};

// Clears the sticky failure, as reading the run time's I/O result does.
void clear_file_failure(pc_state& state);

// The pieces of writing a whole file, for its writers (place_file below,
// output files).
// Temporary files are named NAME + temporary_marker + six characters.
inline constexpr std::string_view temporary_marker = ".tmp.";
// A new temporary file beside `name` (exclusive, mode 0644): its descriptor
// and its path, or -1 with errno set.
int create_temporary_beside(const std::string& name, std::string& temporary);
// Everything to fd, then synced: false with errno set.
bool write_all_synced(int fd, std::string_view bytes);
// A renamed or new name lasts only once its folder is on the disk too.
void sync_folder_of(const std::string& name);

// Puts `bytes` under the first of `names` that is free, or whose file
// `may_replace` accepts, given its first bytes (never asked of a link, a
// folder or a device, which stay). A free name is claimed exclusively, so
// two writers at once never take the same one, and the bytes land whole:
// a temporary file is written and renamed into place. The name used, or ""
// with `error` set.
std::string place_file(std::span<const std::string> names, std::string_view bytes,
                       const std::function<bool(std::string_view head)>& may_replace, std::string& error);
inline constexpr std::size_t place_file_head_bytes = 512;

// Removes the temporary files an interrupted writer left in `folder` for
// names ending in `name_end`, once they are older than `age_s` seconds.
void remove_stale_temporaries(const std::string& folder, std::string_view name_end, int age_s);

} // namespace platform
