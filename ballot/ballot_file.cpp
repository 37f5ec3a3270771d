/*
 * Turns a ballot into bytes and back, and compares the handles that ballots carry. The layout is
 * lines ended by CR LF: a handle line, then for each entry a rating line, its comment rows and a
 * closing line. format_ballot writes it; parse_ballot walks it through line_reader and answers
 * with a reason, empty on success. handle_of reads just the first line, and handle_key folds a
 * handle so that two spellings of it compare equal.
 */
#include "ballot/ballot_file.h"

#include <array>
#include <utility>

namespace ballot {
namespace {

constexpr std::string_view handle_prefix = "Handle: ";
constexpr std::string_view line_end = "\r\n";
constexpr std::string_view block_end = "\x1B";

std::string count_of(std::size_t n, std::string_view one, std::string_view many)
{
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Splits the bytes at CR LF, one complete line at a time.
class line_reader {
public:
    explicit line_reader(std::string_view bytes) : rest_(bytes) {}

    // False at the end, or when the rest has no CR LF (then unended() is true).
    bool next(std::string_view& line)
    {
        const std::size_t end = rest_.find(line_end);
        if (end == std::string_view::npos)
            return false;
        line = rest_.substr(0, end);
        // The line and its CR LF leave together, so number_ is the number of the line last handed
        // out. A failed call changes neither.
        rest_.remove_prefix(end + line_end.size());
        ++number_;
        return true;
    }
    bool at_end() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }
    std::size_t number() const { return number_; }

private:
    // A view, as are the lines handed out: the bytes must outlive both.
    std::string_view rest_;
    std::size_t number_ = 0;
};

std::string truncated(const line_reader& lines)
{
    return "cut short: line " + std::to_string(lines.number() + 1) + " has no CR LF at its end";
}

// Code page 437's accented capitals and the small letters they pair with.
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 8> accented_pairs = {{
    {0x8E, 0x84}, // A diaeresis
    {0x99, 0x94}, // O diaeresis
    {0x9A, 0x81}, // U diaeresis
    {0x90, 0x82}, // E acute
    {0x80, 0x87}, // C cedilla
    {0x8F, 0x86}, // A ring
    {0x92, 0x91}, // AE
    {0xA5, 0xA4}, // N tilde
}};

// One byte in, one byte out; bytes outside A to Z and the table pass unchanged.
char folded(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<char>(c - 'A' + 'a');
    const auto u = static_cast<std::uint8_t>(c);
    for (const auto& [capital, small] : accented_pairs)
        if (u == capital)
            return static_cast<char>(small);
    return c;
}

} // namespace

// For comparing, not for showing: " Ben " and "BEN" both give "ben". Blanks inside the handle
// stay, and a handle of blanks alone gives an empty key.
std::string handle_key(std::string_view handle)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
    while (!handle.empty() && blank(handle.front()))
        handle.remove_prefix(1);
    while (!handle.empty() && blank(handle.back()))
        handle.remove_suffix(1);
    std::string key(handle);
    for (char& c : key)
        c = folded(c);
    return key;
}

bool handle_of(std::string_view bytes, std::string& handle)
{
    const std::size_t end = bytes.find(line_end);
    if (end == std::string_view::npos || !bytes.starts_with(handle_prefix))
        return false;
    // The prefix holds no CR LF, so end lies at or past its size and the subtraction cannot wrap.
    handle = bytes.substr(handle_prefix.size(), end - handle_prefix.size());
    return true;
}

// Rows go out as given. To be read back, a row must not be empty, hold CR LF or be the lone byte
// 0x1B; ballot_bytes leaves empty rows out.
std::string format_ballot(const ballot_contents& ballot)
{
    std::string out;
    out.append(handle_prefix).append(ballot.handle).append(line_end);
    for (const ballot_block& block : ballot.blocks) {
        out += block.rating >= 0 && block.rating <= 9 ? static_cast<char>('0' + block.rating) : '-';
        out.append(line_end);
        for (const std::string& row : block.rows)
            out.append(row).append(line_end);
        out.append(block_end).append(line_end);
    }
    return out;
}

std::string parse_ballot(std::string_view bytes, int entry_count, ballot_contents& ballot)
{
    // After a failure this holds whatever was read up to then, so look at the reason before using
    // it.
    ballot = {};
    if (bytes.empty())
        return "empty";
    line_reader lines(bytes);
    std::string_view line;
    if (!lines.next(line))
        return truncated(lines);
    if (!line.starts_with(handle_prefix))
        return "no \"Handle: \" line at the start";
    ballot.handle = line.substr(handle_prefix.size());

    for (int e = 0; e < entry_count; ++e) {
        // The reasons name the block and the line; built only when needed.
        const auto block_name = [e] { return "block " + std::to_string(e + 1); };
        const auto where = [&] { return block_name() + " (line " + std::to_string(lines.number()) + "): "; };
        if (!lines.next(line)) {
            if (!lines.at_end())
                return truncated(lines);
            // Here e counts the finished blocks: "2 blocks for a list of 3 entries".
            return count_of(static_cast<std::size_t>(e), "block", "blocks") + " for a list of " +
                   count_of(static_cast<std::size_t>(entry_count), "entry", "entries");
        }
        ballot_block block;
        if (line.size() == 1 && line[0] >= '0' && line[0] <= '9')
            block.rating = static_cast<std::int8_t>(line[0] - '0');
        else if (line != "-")
            return where() + "the rating line is not one digit or \"-\"";
        for (;;) {
            if (!lines.next(line)) {
                if (!lines.at_end())
                    return truncated(lines);
                return block_name() + " has no end (a line holding the byte 0x1B)";
            }
            // Tested before the row checks, or the end mark would be stored as a comment row.
            if (line == block_end)
                break;
            if (line.empty())
                return where() + "an empty comment row";
            if (line.size() > ballot_row_bytes)
                return where() + "a comment row of " + std::to_string(line.size()) + " bytes, more than " +
                       std::to_string(ballot_row_bytes);
            // Tested before adding, so a block may hold exactly the limit. restore_ballot takes
            // its store indexes straight from these rows and relies on both limits.
            if (block.rows.size() == ballot_comment_rows)
                return where() + "more than " + std::to_string(ballot_comment_rows) + " comment rows";
            block.rows.emplace_back(line);
        }
        // Reached only past the end mark, so success means exactly entry_count whole blocks, which
        // restore_ballot indexes by entry.
        ballot.blocks.push_back(std::move(block));
    }
    if (!lines.at_end()) {
        // Most likely a ballot of a longer list than the one given.
        line_reader more = lines;
        // Reads from a copy, so that lines.left() still counts everything after the last block: a
        // trailing "abc" gives "3 bytes after the last block".
        if (more.next(line) && (line == "-" || (line.size() == 1 && line[0] >= '0' && line[0] <= '9')))
            return "more blocks than the list's " + count_of(static_cast<std::size_t>(entry_count), "entry", "entries");
        return count_of(lines.left(), "byte", "bytes") + " after the last block";
    }
    return {};
}

} // namespace ballot
