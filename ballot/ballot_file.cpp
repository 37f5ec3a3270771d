#include "ballot/ballot_file.h"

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
        rest_.remove_prefix(end + line_end.size());
        ++number_;
        return true;
    }
    bool at_end() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }
    std::size_t number() const { return number_; }

private:
    std::string_view rest_;
    std::size_t number_ = 0;
};

std::string truncated(const line_reader& lines)
{
    return "cut short: line " + std::to_string(lines.number() + 1) + " has no CR LF at its end";
}

} // namespace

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
            if (line == block_end)
                break;
            if (line.empty())
                return where() + "an empty comment row";
            if (line.size() > ballot_row_bytes)
                return where() + "a comment row of " + std::to_string(line.size()) + " bytes, more than " +
                       std::to_string(ballot_row_bytes);
            if (block.rows.size() == ballot_comment_rows)
                return where() + "more than " + std::to_string(ballot_comment_rows) + " comment rows";
            block.rows.emplace_back(line);
        }
        ballot.blocks.push_back(std::move(block));
    }
    if (!lines.at_end()) {
        // Most likely a ballot of a longer list than the one given.
        line_reader more = lines;
        if (more.next(line) && (line == "-" || (line.size() == 1 && line[0] >= '0' && line[0] <= '9')))
            return "more blocks than the list's " + count_of(static_cast<std::size_t>(entry_count), "entry", "entries");
        return count_of(lines.left(), "byte", "bytes") + " after the last block";
    }
    return {};
}

} // namespace ballot
