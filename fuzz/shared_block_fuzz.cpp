// The shared machine block a started program maps, from fuzzed bytes: the
// descriptor may be no block at all, the block too short or too long, and
// its content anything a dying or scribbling program left.
//
// Input: one byte picks the block's size, one how the descriptor's number is
// spelt in the environment, one what is wrong with it (bit 0: not sealed,
// bit 1: the header is left to the content, bit 2: sealed but not against
// more seals); the rest is the content, repeated to fill the block so that
// every field, however deep in it, gets fuzzed bytes.

#include "fuzz/fuzz_check.h"
#include "platform/launchers/shared_pc.h"
#include "platform/pc/pc_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t block_size = sizeof(platform::shared_block);

int report_fd = -1; // standard error as it was, for sanitizer reports
int null_fd = -1;

std::size_t chosen_size(std::uint8_t choice, std::size_t content)
{
    switch (choice % 8) {
    case 0: return block_size;
    case 1: return block_size - 1;
    case 2: return block_size + 1;
    case 3: return 0;
    case 4: return content;
    case 5: return block_size + 4096;
    case 6: return block_size / 4096 * 4096;
    default: return block_size / 2;
    }
}

// Spellings a shell never writes but an environment may hold; only the
// plain number and its "+" or blank-led forms name the descriptor.
std::string spelt(int fd, std::uint8_t choice, bool& names_fd)
{
    names_fd = true;
    switch (choice % 6) {
    case 0: return std::to_string(fd);
    case 1: return "+" + std::to_string(fd);
    case 2: return " " + std::to_string(fd);
    case 3: names_fd = false; return std::to_string(fd) + "x";
    case 4: names_fd = false; return "";
    default: names_fd = false; return "-" + std::to_string(fd);
    }
}

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

std::uint8_t byte_of(const bool& flag)
{
    std::uint8_t byte = 0;
    std::memcpy(&byte, &flag, 1);
    return byte;
}

void check_repaired(const platform::pc_state& s)
{
    fuzz::check(s.video_mode == platform::mode_text || s.video_mode == platform::mode_graphics,
                "video mode not 3 or 0x13");
    fuzz::check(s.text_rows == 25 || s.text_rows == 50, "text rows not 25 or 50");
    fuzz::check(s.key_head < platform::key_buffer_size && s.key_tail < platform::key_buffer_size,
                "keyboard ring index out of the buffer");
    fuzz::check(s.dac_component < 3, "DAC component out of r, g, b");
    fuzz::check(s.mouse_counter <= 0, "mouse counter above shown");
    fuzz::check(s.mouse_min_x <= s.mouse_max_x && s.mouse_min_y <= s.mouse_max_y, "pointer range empty");
    fuzz::check(s.mouse_x >= s.mouse_min_x && s.mouse_x <= s.mouse_max_x && s.mouse_y >= s.mouse_min_y &&
                    s.mouse_y <= s.mouse_max_y,
                "pointer outside its range");
    fuzz::check(s.mouse_queued <= s.mouse_queue.size(), "more queued button changes than the queue holds");
    for (const bool* flag : {&s.pending_second_code, &s.window_closed, &s.file_failed, &s.retrace_since_present})
        fuzz::check(byte_of(*flag) <= 1, "a flag that is neither true nor false");
}

// The header a shell writes before the lock: magic, version and size.
constexpr std::size_t header_size = offsetof(platform::shared_block, lock);

std::vector<std::uint8_t> shell_header()
{
    std::vector<std::uint8_t> header(header_size);
    const std::uint32_t size = block_size;
    std::memcpy(header.data() + offsetof(platform::shared_block, magic), &platform::shared_magic, 8);
    std::memcpy(header.data() + offsetof(platform::shared_block, version), &platform::shared_version, 4);
    std::memcpy(header.data() + offsetof(platform::shared_block, size), &size, 4);
    return header;
}

bool header_valid(const std::vector<std::uint8_t>& content)
{
    static const std::vector<std::uint8_t> header = shell_header();
    return content.size() >= header_size && std::equal(header.begin(), header.end(), content.begin());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A refused block is reported on standard error on every run; that goes
    // to /dev/null while attaching, but sanitizer reports keep the real one.
    report_fd = ::dup(2);
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzz::check(report_fd >= 0 && null_fd >= 0, "cannot set up standard error");
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(report_fd)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::size_t payload_size = size - 3;
    const std::uint8_t* payload = data + 3;
    const std::size_t file_size = chosen_size(data[0], payload_size);
    const bool sealed = (data[2] & 1) == 0;
    const bool own_header = (data[2] & 2) != 0;
    const bool sealed_for_good = (data[2] & 4) == 0;

    static std::vector<std::uint8_t> content;
    content.assign(file_size, 0);
    if (payload_size > 0) {
        // The repeats double each step, so that a short payload is not tens
        // of thousands of copies.
        std::size_t filled = std::min(payload_size, file_size);
        std::memcpy(content.data(), payload, filled);
        while (filled < file_size) {
            const std::size_t more = std::min(filled, file_size - filled);
            std::memcpy(content.data() + filled, content.data(), more);
            filled += more;
        }
    }
    if (!own_header && file_size >= header_size) {
        static const std::vector<std::uint8_t> header = shell_header();
        std::copy(header.begin(), header.end(), content.begin());
    }

    const int fd = ::memfd_create("shared_block_fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    fuzz::check(fd >= 0, "cannot create a memfd");
    fuzz::check(::ftruncate(fd, static_cast<off_t>(file_size)) == 0, "cannot size the memfd");
    fuzz::check(::pwrite(fd, content.data(), file_size, 0) == static_cast<ssize_t>(file_size), "cannot fill the memfd");
    if (sealed)
        fuzz::check(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | (sealed_for_good ? F_SEAL_SEAL : 0)) == 0,
                    "cannot seal the memfd");

    bool names_fd = false;
    const std::string value = spelt(fd, data[1], names_fd);
    fuzz::check(::setenv(platform::shared_fd_variable, value.c_str(), 1) == 0, "cannot set the variable");

    ::dup2(null_fd, 2);
    auto shared = platform::shared_pc::attach_from_environment();
    ::dup2(report_fd, 2);

    const bool whole_block = names_fd && sealed && sealed_for_good && file_size == block_size && header_valid(content);
    if (shared) {
        fuzz::check(whole_block, "attached to something that is not a whole sealed block");
        fuzz::check(shared->fd() == fd, "attached to another descriptor");
        platform::pc_state& state = shared->state();
        // Attaching repairs the block; a second repair finds nothing to do.
        check_repaired(state);
        // Copied as bytes: an assignment need not copy the padding.
        static platform::pc_state repaired;
        std::memcpy(&repaired, &state, sizeof state);
        platform::repair_after_program(state);
        fuzz::check(std::memcmp(&repaired, &state, sizeof state) == 0, "a second repair changed the block");
        // The repair touches only its own fields: the screen is as left.
        const std::size_t frame_at =
            offsetof(platform::shared_block, state) + offsetof(platform::pc_state, frame_memory);
        fuzz::check(std::memcmp(state.frame_memory.data(), content.data() + frame_at, state.frame_memory.size()) == 0,
                    "frame memory differs from the block");
        // What the shell does with a block its program left.
        static const platform::pc_state before{};
        platform::restore_after_program(state, before);
        check_repaired(state);
    } else {
        fuzz::check(!whole_block, "a whole sealed block was refused");
    }
    shared.reset();
    // The attachment closes its descriptor when it goes; the rest is ours.
    if (is_open(fd))
        ::close(fd);
    ::unsetenv(platform::shared_fd_variable);
    return 0;
}
