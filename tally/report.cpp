// The count's reports: text, CSV, TSV, JSON, the layout of party result
// archives and the comments, each built whole in UTF-8, and the character
// sets the text ones can be written in.

#include "tally/tally.h"

#include "platform/pc/cp437.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <locale>

namespace tally {

namespace {

// The archive layout: the title's column, and the deeper one its
// continuation lines start at, which is how an archive tells them from rows.
constexpr std::size_t title_width = 50;
constexpr std::size_t continuation_indent = 27;
constexpr std::size_t points_width = 3;
constexpr std::size_t gap_after_pts = 4;

std::string padded_left(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
}

std::string shown(std::string_view cp437)
{
    return platform::cp437_pictures_to_utf8(cp437);
}

std::string_view method_name(count_method m)
{
    switch (m) {
    case count_method::average: return "average";
    case count_method::trimmed: return "trimmed";
    default: return "sum";
    }
}

std::string csv_field(std::string_view text)
{
    // A spreadsheet runs a cell that starts like a formula; a leading ' keeps it text.
    std::string cell(text);
    if (!cell.empty() && std::string_view("=+-@").find(cell.front()) != std::string_view::npos)
        cell.insert(0, 1, '\'');
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string closing_line(const results& r)
{
    const auto plural = [](std::size_t n, std::string_view one, std::string_view many) {
        return std::to_string(n) + " " + std::string(n == 1 ? one : many);
    };
    return plural(static_cast<std::size_t>(r.counted), "ballot", "ballots") + " counted, " +
           std::to_string(r.rejected.size()) + " rejected, " + plural(r.duplicated.size(), "duplicate", "duplicates") +
           " set aside";
}

// The compo's name in capitals, by the C library's Unicode case tables; a
// letter whose capital the encoding lacks (code page 437 has à but no À)
// stays small rather than refused.
std::string in_capitals(std::string_view utf8, text_encoding encoding)
{
    std::locale unicode = std::locale::classic();
    try {
        unicode = std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
        // Without the locale, ASCII's capitals below are the ones there are.
    }
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(unicode);
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t code = 0;
        const std::size_t length = platform::decode_utf8(utf8, i, code);
        if (length == 0) {
            out += utf8[i++];
            continue;
        }
        i += length;
        const char32_t upper = code >= 'a' && code <= 'z'
                                   ? code - 'a' + 'A'
                                   : static_cast<char32_t>(ctype.toupper(static_cast<wchar_t>(code)));
        std::string letter;
        platform::append_utf8(letter, upper);
        std::string ignored;
        if (upper != code && encode_text(letter, encoding, ignored)) {
            letter.clear();
            platform::append_utf8(letter, code);
        }
        out += letter;
    }
    return out;
}

// A title cut at blanks into pieces of at most title_width characters
// (code page 437: one byte each); a longer word is never cut, so that the
// archive, joining the pieces with a blank, reads the title as it is.
std::vector<std::string_view> wrapped(std::string_view title)
{
    std::vector<std::string_view> pieces;
    while (title.size() > title_width) {
        std::size_t cut = title.substr(0, title_width + 1).rfind(' ');
        if (cut == std::string_view::npos || title.find_first_not_of(' ') > cut)
            cut = title.find(' ', title.find_first_not_of(' '));
        if (cut == std::string_view::npos)
            break;
        std::string_view piece = title.substr(0, cut);
        while (!piece.empty() && piece.back() == ' ')
            piece.remove_suffix(1);
        pieces.push_back(piece);
        title.remove_prefix(cut);
        while (!title.empty() && title.front() == ' ')
            title.remove_prefix(1);
    }
    if (!title.empty() || pieces.empty())
        pieces.push_back(title);
    return pieces;
}

// Code page 437 from Unicode: the table's pictures back to their bytes,
// except the bytes a text file reads as its own layout.
int cp437_byte(char32_t u)
{
    static const std::array<std::pair<char32_t, std::uint8_t>, 256> sorted = [] {
        std::array<std::pair<char32_t, std::uint8_t>, 256> table{};
        for (std::size_t b = 0; b < 256; ++b)
            table[b] = {platform::cp437_to_unicode[b], static_cast<std::uint8_t>(b)};
        std::sort(table.begin(), table.end());
        return table;
    }();
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), std::pair<char32_t, std::uint8_t>{u, 0});
    if (found == sorted.end() || found->first != u)
        return -1;
    // A tab, a line break, a carriage return or DOS's end of file would
    // break the lines and columns of the file it lands in.
    const std::uint8_t b = found->second;
    if (b == 0x09 || b == 0x0A || b == 0x0D || b == 0x1A)
        return -1;
    return b;
}

} // namespace

std::string average_text(const standing& s)
{
    if (s.votes == 0)
        return {};
    // Hundredths of points / votes, rounded half up.
    const std::int64_t h = (s.points * 200 + s.votes) / (2 * static_cast<std::int64_t>(s.votes));
    const std::int64_t cents = h % 100;
    return std::to_string(h / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents);
}

std::string points_text(const standing& s, count_method method)
{
    if (method != count_method::average)
        return std::to_string(s.points);
    if (s.votes == 0)
        return "0.0";
    // Tenths, rounded half up.
    const std::int64_t tenths = (s.points * 20 + s.votes) / (2 * static_cast<std::int64_t>(s.votes));
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

title_parts split_author(std::string_view title)
{
    const std::size_t dash = title.rfind(" - ");
    const std::size_t by = title.rfind(" by ");
    std::size_t at = std::string_view::npos;
    std::size_t length = 0;
    if (dash != std::string_view::npos && (by == std::string_view::npos || dash > by))
        at = dash, length = 3;
    else if (by != std::string_view::npos)
        at = by, length = 4;
    if (at == std::string_view::npos || at == 0 || at + length >= title.size())
        return {std::string(title), {}};
    return {std::string(title.substr(0, at)), std::string(title.substr(at + length))};
}

std::string format_text(const results& r)
{
    std::string out = "place  points  votes  average  entry\n";
    for (const standing& s : r.table) {
        const std::string average = average_text(s);
        out += padded_left(std::to_string(s.place) + ".", 5) + padded_left(std::to_string(s.points), 8) +
               padded_left(std::to_string(s.votes), 7) + padded_left(average.empty() ? "-" : average, 9) + "  " +
               shown(s.title) + "\n";
    }
    return out + "\n" + closing_line(r) + "\n";
}

std::string format_results(const results& r, std::string_view compo, int voters, text_encoding encoding)
{
    std::string out = in_capitals(compo, encoding) + "\n\n";
    int last_place = 0;
    for (const standing& s : r.table) {
        // A tie shares one place, written on its first line only.
        const std::string place = s.place != last_place ? padded_left(std::to_string(s.place), 2) + "." : "   ";
        last_place = s.place;
        std::string number = std::to_string(s.number);
        if (number.size() < 2)
            number.insert(0, 1, '0');
        const std::string points = padded_left(points_text(s, r.method), points_width);
        // Wider points take from the gap, so that the title keeps its column.
        const std::size_t over = points.size() - points_width;
        const std::size_t gap = over < gap_after_pts ? gap_after_pts - over : 1;
        const std::vector<std::string_view> pieces = wrapped(s.title);
        out +=
            "   " + place + "  #" + number + "   " + points + " pts" + std::string(gap, ' ') + shown(pieces[0]) + "\n";
        for (std::size_t i = 1; i < pieces.size(); ++i)
            out += std::string(continuation_indent, ' ') + shown(pieces[i]) + "\n";
    }
    out += std::string(79, '=') + "\n";
    const int registered = voters < 0 ? r.counted : voters;
    out += std::to_string(r.counted) + (r.counted == 1 ? " vote was" : " votes were") + " cast by " +
           std::to_string(registered) + " registered voter" + (registered == 1 ? "" : "s") + "\n";
    return out;
}

std::string format_csv(const results& r)
{
    std::string out = "place,number,title,points,votes,average\r\n";
    for (const standing& s : r.table)
        out += std::to_string(s.place) + "," + std::to_string(s.number) + "," + csv_field(shown(s.title)) + "," +
               std::to_string(s.points) + "," + std::to_string(s.votes) + "," + average_text(s) + "\r\n";
    return out;
}

std::string format_tsv(const results& r)
{
    // A tab in a title is the picture ○ here, never a column's end.
    std::string out = "place\ttitle\tauthor\tpoints\n";
    for (const standing& s : r.table) {
        const title_parts parts = split_author(s.title);
        out += std::to_string(s.place) + "\t" + shown(parts.title) + "\t" + shown(parts.author) + "\t" +
               points_text(s, r.method) + "\n";
    }
    return out;
}

std::string format_json(const results& r, const box_additions& box, bool comments_too, bool with_handles)
{
    using json = nlohmann::ordered_json;
    json out = json::object();
    out["method"] = method_name(r.method);
    json ballots = {{"counted", r.counted}, {"rejected", r.rejected.size()}, {"duplicated", r.duplicated.size()}};
    if (box.from_afar)
        ballots["from_afar"] = *box.from_afar;
    out["ballots"] = std::move(ballots);
    json entries = json::array();
    for (const standing& s : r.table) {
        json average = nullptr;
        if (s.votes > 0)
            average = static_cast<double>((s.points * 200 + s.votes) / (2 * static_cast<std::int64_t>(s.votes))) / 100;
        entries.push_back({{"place", s.place},
                           {"number", s.number},
                           {"title", shown(s.title)},
                           {"points", s.points},
                           {"votes", s.votes},
                           {"average", average}});
    }
    out["entries"] = std::move(entries);
    const auto files = [](const std::vector<set_aside>& list) {
        json array = json::array();
        for (const set_aside& f : list)
            array.push_back({{"file", f.file}, {"reason", f.reason}});
        return array;
    };
    out["rejected_files"] = files(r.rejected);
    out["duplicate_files"] = files(r.duplicated);
    if (box.receipts)
        out["receipts"] = *box.receipts;
    if (comments_too) {
        json comments = json::array();
        for (std::size_t e = 0; e < r.comments.size(); ++e) {
            const auto s = std::find_if(r.table.begin(), r.table.end(),
                                        [&](const standing& x) { return x.number == static_cast<int>(e) + 1; });
            json of_entry = json::array();
            for (const comment& c : r.comments[e]) {
                json rows = json::array();
                for (const std::string& row : c.rows)
                    rows.push_back(shown(row));
                json one = json::object();
                if (with_handles)
                    one["handle"] = shown(c.handle);
                one["rows"] = std::move(rows);
                of_entry.push_back(std::move(one));
            }
            comments.push_back({{"number", e + 1},
                                {"title", s == r.table.end() ? std::string() : shown(s->title)},
                                {"comments", std::move(of_entry)}});
        }
        out["comments"] = std::move(comments);
    }
    // File names need not be UTF-8; JSON must be: such bytes become U+FFFD.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string format_comments(const results& r, bool with_handles)
{
    std::string out;
    std::vector<const standing*> in_list_order(r.table.size());
    for (const standing& s : r.table)
        in_list_order[static_cast<std::size_t>(s.number - 1)] = &s;
    for (const standing* s : in_list_order) {
        if (!out.empty())
            out += "\n";
        out += std::to_string(s->number) + ". " + shown(s->title) + "\n";
        const std::vector<comment>& list = r.comments[static_cast<std::size_t>(s->number - 1)];
        if (list.empty())
            out += "\n  (no comments)\n";
        for (const comment& c : list) {
            out += "\n";
            if (with_handles)
                out += "  " + shown(c.handle) + ":\n";
            for (const std::string& row : c.rows)
                out += (with_handles ? "    " : "  ") + shown(row) + "\n";
        }
    }
    return out;
}

std::string_view encoding_name(text_encoding encoding)
{
    switch (encoding) {
    case text_encoding::cp437: return "code page 437";
    case text_encoding::latin1: return "latin1";
    default: return "UTF-8";
    }
}

std::optional<encoding_failure> encode_text(std::string_view utf8, text_encoding encoding, std::string& out)
{
    if (encoding == text_encoding::utf8) {
        out = utf8;
        return std::nullopt;
    }
    std::string encoded;
    encoded.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t code = 0;
        const std::size_t length = platform::decode_utf8(utf8, i, code);
        if (length == 0)
            return encoding_failure{i, 0xFFFD};
        // The reports' own layout: line ends and TSV's columns.
        const bool layout = code == '\n' || code == '\r' || code == '\t';
        int byte = -1;
        if (layout || (code >= 0x20 && code < 0x7F))
            byte = static_cast<int>(code);
        else if (encoding == text_encoding::latin1)
            byte = code >= 0xA0 && code <= 0xFF ? static_cast<int>(code) : -1;
        else
            byte = cp437_byte(code);
        if (byte < 0)
            return encoding_failure{i, code};
        encoded += static_cast<char>(byte);
        i += length;
    }
    out = std::move(encoded);
    return std::nullopt;
}

} // namespace tally
