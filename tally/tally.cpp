#include "tally/tally.h"

#include "ballot/ballot.h"
#include "platform/cp437.h"
#include "platform/host_files.h"
#include "platform/pc_state.h"
#include "platform/text_file.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_map>

namespace tally {

const std::array<std::string_view, 6> value_options = {"--list",   "--method",   "--min-votes",
                                                       "--format", "--comments", "--duplicates"};

namespace {

constexpr std::string_view usage = R"(tally - the organisers' count of the voting shell's ballots

usage: tally [options] BALLOT_OR_FOLDER...
       tally --show [options] [platform options] BALLOT_OR_FOLDER...

A folder gives every *.VOT file in it (any case). Each ballot must fit the
entry list: one block per entry, in list order; a file that does not is
rejected, with its name and the reason on standard error, and the rest are
counted. When two files carry the same handle (compared without case and
surrounding blanks), the newer one counts.

Options:
  --list FILE               the entry list the ballots were cast on (default nxv.dat)
  --method sum|average|trimmed
                            sum (default): points are the ratings added up;
                            average: ranked by average rating;
                            trimmed: one highest and one lowest vote dropped from
                            each entry with 5 votes or more, the rest added up
  --min-votes N             average: entries with fewer votes come last (default 1)
  --format text|csv|json    the results on standard output (default text)
  --comments FILE           write every entry's comments to FILE, as UTF-8 text
  --with-handles            name the voter beside each comment
  --duplicates newest|reject
                            newest (default): the newer ballot of a handle counts;
                            reject: neither counts
  --show                    the prizegiving: the places on the virtual PC, from
                            last to first, one a key (Space or Enter; Esc ends);
                            the platform options of every program apply (see
                            tally --show --help)
  --help                    show this help

Exit status: 0 when every ballot was read, 1 when some were rejected, 2 for
a usage error, an unreadable list or a comments file that cannot be written.
)";

std::string lower_trimmed(std::string_view handle)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
    while (!handle.empty() && blank(handle.front()))
        handle.remove_prefix(1);
    while (!handle.empty() && blank(handle.back()))
        handle.remove_suffix(1);
    std::string key(handle);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool ends_with_vot(std::string_view name)
{
    if (name.size() < 4)
        return false;
    const std::string tail = lower_trimmed(name.substr(name.size() - 4));
    return tail == ".vot" && name.size() > 4;
}

std::string join_path(const std::string& folder, const std::string& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Hundredths of points / votes, rounded half up.
std::int64_t hundredths(const standing& s)
{
    return (s.points * 200 + s.votes) / (2 * static_cast<std::int64_t>(s.votes));
}

// a ranks strictly above b.
bool better(const standing& a, const standing& b, count_method method)
{
    if (method != count_method::average)
        return a.points > b.points;
    if (a.ranked != b.ranked)
        return a.ranked;
    if ((a.votes > 0) != (b.votes > 0))
        return a.votes > 0;
    if (a.votes == 0)
        return false;
    return a.points * b.votes > b.points * a.votes;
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
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Host file names need not be UTF-8; JSON must be: a stray byte becomes U+FFFD.
std::string valid_utf8(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && length > 1) {
            // No overlong forms, surrogates or code points past U+10FFFF.
            char32_t u = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
                u = (u << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = u >= least[length] && u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string json_string(std::string_view utf8)
{
    std::string out = "\"";
    for (const char ch : valid_utf8(utf8)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string padded_left(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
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

std::string read_list(const std::string& path, std::vector<std::string>& titles)
{
    auto state = std::make_unique<platform::pc_state>();
    auto list = std::make_unique<ballot::ballot_state>();
    std::string error;
    if (!ballot::read_entry_list(*state, *list, path, error))
        return error;
    titles.assign(list->titles.begin(), list->titles.begin() + list->entry_count);
    return {};
}

} // namespace

std::string_view usage_text()
{
    return usage;
}

std::string parse_options(std::span<const std::string> args, tally_options& o)
{
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            o.inputs.push_back(a);
            continue;
        }
        std::string value;
        if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) {
            if (i + 1 >= args.size())
                return a + " needs a value";
            value = args[++i];
        }
        if (a == "--") {
            options_end = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--show") {
            o.show = true;
        } else if (a == "--with-handles") {
            o.with_handles = true;
        } else if (a == "--list") {
            o.list = value;
        } else if (a == "--comments") {
            o.comments_file = value;
        } else if (a == "--method") {
            if (value == "sum")
                o.method = count_method::sum;
            else if (value == "average")
                o.method = count_method::average;
            else if (value == "trimmed")
                o.method = count_method::trimmed;
            else
                return "--method is sum, average or trimmed, not \"" + value + "\"";
        } else if (a == "--format") {
            if (value == "text")
                o.format = report_format::text;
            else if (value == "csv")
                o.format = report_format::csv;
            else if (value == "json")
                o.format = report_format::json;
            else
                return "--format is text, csv or json, not \"" + value + "\"";
        } else if (a == "--duplicates") {
            if (value == "newest")
                o.duplicates = duplicate_rule::newest;
            else if (value == "reject")
                o.duplicates = duplicate_rule::reject;
            else
                return "--duplicates is newest or reject, not \"" + value + "\"";
        } else if (a == "--min-votes") {
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < 0)
                return "--min-votes needs a whole number of 0 or more, not \"" + value + "\"";
            o.min_votes = n;
        } else {
            return "unknown option " + a;
        }
    }
    if (o.inputs.empty() && !o.help)
        return "no ballots given: name the .VOT files, or folders holding them";
    return {};
}

std::vector<ballot_source> gather_ballots(std::span<const std::string> inputs)
{
    std::vector<ballot_source> sources;
    // A file named twice (itself and in its folder, say) is one ballot.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    const auto read = [&](const std::string& path) {
        platform::host_file file;
        std::string error = platform::read_host_file(path, max_ballot_bytes, file);
        if (error.empty() && !seen.insert({file.device, file.inode}).second)
            return;
        sources.push_back({path, std::move(file.bytes), file.modified_ns, std::move(error)});
    };
    for (const std::string& input : inputs) {
        if (!platform::is_host_folder(input)) {
            read(input);
            continue;
        }
        std::vector<std::string> names;
        const std::string error = platform::list_host_folder(input, names);
        if (!error.empty()) {
            sources.push_back({input, {}, 0, error});
            continue;
        }
        for (const std::string& name : names)
            if (ends_with_vot(name))
                read(join_path(input, name));
    }
    return sources;
}

results count_ballots(std::span<const std::string> titles, std::span<const ballot_source> ballots,
                      const tally_options& options)
{
    results r;
    r.method = options.method;
    const int entries = static_cast<int>(titles.size());

    struct readable {
        const ballot_source* source;
        ballot::ballot_contents contents;
        std::string key;
        bool counts = true;
    };
    std::vector<readable> read;
    read.reserve(ballots.size());
    for (const ballot_source& b : ballots) {
        if (!b.read_error.empty()) {
            r.rejected.push_back({b.name, "cannot read: " + b.read_error});
            continue;
        }
        readable one{&b, {}, {}, true};
        const std::string reason = ballot::parse_ballot(b.bytes, entries, one.contents);
        if (!reason.empty()) {
            r.rejected.push_back({b.name, reason});
            continue;
        }
        one.key = lower_trimmed(one.contents.handle);
        read.push_back(std::move(one));
    }

    // One voter, one ballot: per handle the newest file (the latest change,
    // and of equal times the one read last), or none.
    struct handle_group {
        std::size_t files = 0;
        std::size_t newest = 0;
    };
    std::unordered_map<std::string, handle_group> by_handle;
    for (std::size_t i = 0; i < read.size(); ++i) {
        handle_group& g = by_handle[read[i].key];
        if (g.files++ == 0 || read[i].source->modified_ns >= read[g.newest].source->modified_ns)
            g.newest = i;
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        const handle_group& g = by_handle[read[i].key];
        if (g.files < 2)
            continue;
        const std::string handle = "handle \"" + platform::cp437_pictures_to_utf8(read[i].contents.handle) + "\"";
        if (options.duplicates == duplicate_rule::reject) {
            read[i].counts = false;
            r.duplicated.push_back(
                {read[i].source->name, handle + " is on " + std::to_string(g.files) + " ballots; none of them counts"});
        } else if (i != g.newest) {
            read[i].counts = false;
            r.duplicated.push_back({read[i].source->name, handle + " is on the newer " + read[g.newest].source->name});
        }
    }

    std::vector<std::vector<int>> votes(static_cast<std::size_t>(entries));
    r.comments.resize(static_cast<std::size_t>(entries));
    for (readable& one : read) {
        if (!one.counts)
            continue;
        ++r.counted;
        for (int e = 0; e < entries; ++e) {
            ballot::ballot_block& block = one.contents.blocks[static_cast<std::size_t>(e)];
            if (block.rating >= 0)
                votes[static_cast<std::size_t>(e)].push_back(block.rating);
            if (!block.rows.empty())
                r.comments[static_cast<std::size_t>(e)].push_back({one.contents.handle, std::move(block.rows)});
        }
    }

    std::vector<standing> table(static_cast<std::size_t>(entries));
    for (int e = 0; e < entries; ++e) {
        standing& s = table[static_cast<std::size_t>(e)];
        std::vector<int>& v = votes[static_cast<std::size_t>(e)];
        s.number = e + 1;
        s.title = titles[static_cast<std::size_t>(e)];
        if (options.method == count_method::trimmed && static_cast<int>(v.size()) >= trim_from_votes) {
            const auto [low, high] = std::minmax_element(v.begin(), v.end());
            s.points = std::accumulate(v.begin(), v.end(), std::int64_t{0}) - *low - *high;
            s.votes = static_cast<int>(v.size()) - 2;
        } else {
            s.points = std::accumulate(v.begin(), v.end(), std::int64_t{0});
            s.votes = static_cast<int>(v.size());
        }
        s.ranked = options.method != count_method::average || s.votes >= options.min_votes;
    }
    for (standing& s : table)
        s.place = 1 + static_cast<int>(std::count_if(table.begin(), table.end(), [&](const standing& other) {
                      return better(other, s, options.method);
                  }));
    std::stable_sort(table.begin(), table.end(),
                     [](const standing& a, const standing& b) { return a.place < b.place; });
    r.table = std::move(table);
    return r;
}

std::string average_text(const standing& s)
{
    if (s.votes == 0)
        return {};
    const std::int64_t h = hundredths(s);
    const std::int64_t cents = h % 100;
    return std::to_string(h / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents);
}

std::string format_text(const results& r)
{
    std::string out = "place  points  votes  average  entry\n";
    for (const standing& s : r.table) {
        const std::string average = average_text(s);
        out += padded_left(std::to_string(s.place) + ".", 5) + padded_left(std::to_string(s.points), 8) +
               padded_left(std::to_string(s.votes), 7) + padded_left(average.empty() ? "-" : average, 9) + "  " +
               platform::cp437_pictures_to_utf8(s.title) + "\n";
    }
    return out + "\n" + closing_line(r) + "\n";
}

std::string format_csv(const results& r)
{
    std::string out = "place,number,title,points,votes,average\r\n";
    for (const standing& s : r.table)
        out += std::to_string(s.place) + "," + std::to_string(s.number) + "," +
               csv_field(platform::cp437_pictures_to_utf8(s.title)) + "," + std::to_string(s.points) + "," +
               std::to_string(s.votes) + "," + average_text(s) + "\r\n";
    return out;
}

std::string format_json(const results& r)
{
    std::string out = "{\n  \"method\": \"" + std::string(method_name(r.method)) + "\",\n";
    out += "  \"ballots\": {\"counted\": " + std::to_string(r.counted) +
           ", \"rejected\": " + std::to_string(r.rejected.size()) +
           ", \"duplicated\": " + std::to_string(r.duplicated.size()) + "},\n";
    out += "  \"entries\": [";
    for (std::size_t i = 0; i < r.table.size(); ++i) {
        const standing& s = r.table[i];
        const std::string average = average_text(s);
        out += std::string(i == 0 ? "\n" : ",\n") + "    {\"place\": " + std::to_string(s.place) +
               ", \"number\": " + std::to_string(s.number) +
               ", \"title\": " + json_string(platform::cp437_pictures_to_utf8(s.title)) +
               ", \"points\": " + std::to_string(s.points) + ", \"votes\": " + std::to_string(s.votes) +
               ", \"average\": " + (average.empty() ? "null" : average) + "}";
    }
    out += r.table.empty() ? "],\n" : "\n  ],\n";
    const auto files = [&](std::string_view name, const std::vector<set_aside>& list, bool last) {
        out += "  \"" + std::string(name) + "\": [";
        for (std::size_t i = 0; i < list.size(); ++i)
            out += std::string(i == 0 ? "\n" : ",\n") + "    {\"file\": " + json_string(list[i].file) +
                   ", \"reason\": " + json_string(list[i].reason) + "}";
        out += list.empty() ? "]" : "\n  ]";
        out += last ? "\n" : ",\n";
    };
    files("rejected_files", r.rejected, false);
    files("duplicate_files", r.duplicated, true);
    return out + "}\n";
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
        out += std::to_string(s->number) + ". " + platform::cp437_pictures_to_utf8(s->title) + "\n";
        const std::vector<comment>& list = r.comments[static_cast<std::size_t>(s->number - 1)];
        if (list.empty())
            out += "\n  (no comments)\n";
        for (const comment& c : list) {
            out += "\n";
            if (with_handles)
                out += "  " + platform::cp437_pictures_to_utf8(c.handle) + ":\n";
            for (const std::string& row : c.rows)
                out += (with_handles ? "    " : "  ") + platform::cp437_pictures_to_utf8(row) + "\n";
        }
    }
    return out;
}

int exit_status(const results& r, const tally_options& options)
{
    const bool duplicates_rejected = options.duplicates == duplicate_rule::reject && !r.duplicated.empty();
    return r.rejected.empty() && !duplicates_rejected ? exit_read_all : exit_some_rejected;
}

tally_run run_tally(std::span<const std::string> args)
{
    tally_run run;
    const std::string usage_error = parse_options(args, run.options);
    if (!usage_error.empty()) {
        run.errors.push_back(usage_error + " (try --help)");
        run.status = exit_usage;
        return run;
    }
    if (run.options.help) {
        run.output = usage;
        return run;
    }
    std::vector<std::string> titles;
    const std::string list_error = read_list(run.options.list, titles);
    if (!list_error.empty()) {
        run.errors.push_back(list_error);
        run.status = exit_usage;
        return run;
    }
    const std::vector<ballot_source> sources = gather_ballots(run.options.inputs);
    run.counted = count_ballots(titles, sources, run.options);
    for (const set_aside& s : run.counted.rejected)
        run.errors.push_back(s.file + ": rejected: " + s.reason);
    for (const set_aside& s : run.counted.duplicated)
        run.errors.push_back(s.file + ": not counted: " + s.reason);
    run.status = exit_status(run.counted, run.options);
    if (!run.options.comments_file.empty()) {
        const std::string error =
            platform::replace_file(run.options.comments_file, format_comments(run.counted, run.options.with_handles));
        if (!error.empty()) {
            run.errors.push_back("the comments could not be written: " + error);
            run.status = exit_usage;
        }
    }
    if (!run.options.show) {
        switch (run.options.format) {
        case report_format::csv: run.output = format_csv(run.counted); break;
        case report_format::json: run.output = format_json(run.counted); break;
        default: run.output = format_text(run.counted);
        }
    }
    return run;
}

} // namespace tally
