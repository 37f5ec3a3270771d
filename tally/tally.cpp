#include "tally/tally.h"

#include "ballot/entry_list.h"
#include "platform/dos/host_files.h"
#include "platform/dos/text_file.h"
#include "platform/pc/cp437.h"
#include "platform/pc/pc_state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <numeric>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace tally {

const std::array<std::string_view, 9> value_options = {
    "--list", "--method", "--min-votes", "--format", "--comments", "--duplicates", "--compo", "--voters", "--encoding"};

namespace {

constexpr std::string_view usage = R"(tally - the organisers' count of the voting shell's ballots

usage: tally [options] BALLOT_OR_FOLDER...
       tally --show [options] [platform options] BALLOT_OR_FOLDER...

A folder gives every *.VOT file in it (any case). Each ballot must fit the
entry list: one block per entry, in list order; a file that does not is
rejected, with its name and the reason on standard error, and the rest are
counted. When two files carry the same handle (compared without case and
surrounding blanks), the newer one counts; of equal modification times, the
one whose name sorts last in byte order.

Options:
  --list FILE               the entry list the ballots were cast on (default nxv.dat)
  --method sum|average|trimmed
                            sum (default): points are the ratings added up;
                            average: ranked by average rating;
                            trimmed: one highest and one lowest vote dropped from
                            each entry with 5 votes or more, the rest added up
  --min-votes N             average: entries with fewer votes come last (default 1)
  --format text|csv|tsv|json|results
                            the results on standard output (default text); a
                            CSV cell that starts with = + - or @ gets a leading ';
                            tsv: place, title, author, points, a tab between;
                            results: the plain-text layout of party result
                            archives (the compo in capitals; place, entry
                            number, points and title, a tied place blank;
                            titles wrapped at 50 characters)
  --compo NAME              results: the competition's name (default Starfield)
  --voters N                results: how many voters were registered (default:
                            the ballots counted)
  --encoding utf-8|cp437|latin1
                            the character set of every output but JSON (always
                            UTF-8), the comments file too (default utf-8); a
                            character it cannot hold ends the run with status 2,
                            naming the entry and the character
  --comments FILE           write every entry's comments to FILE as text;
                            - for standard output, after the results; a device
                            or FIFO is written in place; the entry list or a
                            ballot the count reads is refused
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
a usage error, an unreadable list, a character the encoding cannot hold or
a comments file that cannot be written or is refused (then nothing at all is
written).
)";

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

std::string read_list(const std::string& path, std::vector<std::string>& titles)
{
    auto state = std::make_unique<platform::pc_state>();
    ballot::entry_list list;
    std::string error;
    if (!ballot::read_entry_list(*state, path, list, error))
        return error;
    titles = std::move(list.titles);
    return {};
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

// What of the count the text outputs say that the encoding cannot: a
// sentence naming it and the character, or "".
std::string unencodable(const results& r, const tally_options& o)
{
    if (o.encoding == text_encoding::utf8)
        return {};
    const bool titles = o.format != report_format::json || !o.comments_file.empty();
    const bool comments = !o.comments_file.empty();
    const auto check = [&](const std::string& utf8, const std::string& what) -> std::string {
        std::string ignored;
        const std::optional<encoding_failure> failure = encode_text(utf8, o.encoding, ignored);
        if (!failure)
            return {};
        char32_t character = 0;
        const std::size_t length = platform::decode_utf8(utf8, failure->at, character);
        const std::string shown = length == 0 ? std::string("\xEF\xBF\xBD") : utf8.substr(failure->at, length);
        std::array<char, 16> code{};
        std::snprintf(code.data(), code.size(), "U+%04X", static_cast<unsigned>(failure->character));
        return what + ": " + std::string(encoding_name(o.encoding)) + " cannot hold \"" + shown + "\" (" + code.data() +
               ") in a text file; choose another --encoding";
    };
    if (o.format == report_format::results && !o.show)
        if (std::string e = check(o.compo, "the compo's name \"" + o.compo + "\""); !e.empty())
            return e;
    for (const standing& s : r.table) {
        const std::string title = platform::cp437_pictures_to_utf8(s.title);
        const std::string entry = "entry " + std::to_string(s.number) + " \"" + title + "\"";
        if (titles)
            if (std::string e = check(title, entry); !e.empty())
                return e;
        if (!comments)
            continue;
        const std::vector<comment>& list = r.comments[static_cast<std::size_t>(s.number - 1)];
        for (std::size_t c = 0; c < list.size(); ++c) {
            const std::string which = "comment " + std::to_string(c + 1) + " on " + entry;
            if (o.with_handles)
                if (std::string e = check(platform::cp437_pictures_to_utf8(list[c].handle), "the handle of " + which);
                    !e.empty())
                    return e;
            for (const std::string& row : list[c].rows)
                if (std::string e = check(platform::cp437_pictures_to_utf8(row), which); !e.empty())
                    return e;
        }
    }
    return {};
}

bool same_ballot(const ballot::ballot_contents& a, const ballot::ballot_contents& b)
{
    return a.handle == b.handle && std::equal(a.blocks.begin(), a.blocks.end(), b.blocks.begin(), b.blocks.end(),
                                              [](const ballot::ballot_block& x, const ballot::ballot_block& y) {
                                                  return x.rating == y.rating && x.rows == y.rows;
                                              });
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
            else if (value == "tsv")
                o.format = report_format::tsv;
            else if (value == "json")
                o.format = report_format::json;
            else if (value == "results")
                o.format = report_format::results;
            else
                return "--format is text, csv, tsv, json or results, not \"" + value + "\"";
        } else if (a == "--encoding") {
            if (value == "utf-8" || value == "utf8" || value == "UTF-8")
                o.encoding = text_encoding::utf8;
            else if (value == "cp437" || value == "CP437")
                o.encoding = text_encoding::cp437;
            else if (value == "latin1" || value == "LATIN1" || value == "iso-8859-1" || value == "ISO-8859-1")
                o.encoding = text_encoding::latin1;
            else
                return "--encoding is utf-8, cp437 or latin1, not \"" + value + "\"";
        } else if (a == "--compo") {
            char32_t ignored = 0;
            for (std::size_t at = 0; at < value.size();) {
                const std::size_t length = platform::decode_utf8(value, at, ignored);
                if (length == 0 || ignored < 0x20 || ignored == 0x7F)
                    return "--compo needs a name of printable UTF-8 text";
                at += length;
            }
            o.compo = value;
        } else if (a == "--voters") {
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < 0)
                return "--voters needs a whole number of 0 or more, not \"" + value + "\"";
            o.voters = n;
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
    return {};
}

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

namespace {

// The count; with `owned` (the same ballots, the caller's to give up) the
// comments are moved out of them rather than copied, which on a party's
// hundred thousand ballots is most of the count's time.
results count_of(std::span<const std::string> titles, std::span<const ballot_source> ballots,
                 const tally_options& options, std::span<ballot_source> owned)
{
    results r;
    r.method = options.method;
    const int entries = static_cast<int>(titles.size());

    struct readable {
        const ballot_source* source;
        std::string key;
        bool counts = true;
    };
    std::vector<readable> read;
    read.reserve(ballots.size());
    for (const ballot_source& b : ballots) {
        if (!b.rejection.empty()) {
            r.rejected.push_back({b.name, b.rejection});
        } else if (b.contents.blocks.size() != titles.size()) {
            r.rejected.push_back({b.name, "read for a list of " + std::to_string(b.contents.blocks.size()) +
                                              " entries, not " + std::to_string(titles.size())});
        } else {
            read.push_back({&b, ballot::handle_key(b.contents.handle), true});
        }
    }

    // One voter, one ballot: per handle the newest file (the latest change,
    // and of equal times the name that sorts last, so that the order of the
    // inputs never decides), or none.
    const auto later = [](const ballot_source& a, const ballot_source& b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.name > b.name;
    };
    struct handle_group {
        std::size_t files = 0;
        std::size_t newest = 0;
    };
    std::unordered_map<std::string, handle_group> by_handle;
    for (std::size_t i = 0; i < read.size(); ++i) {
        handle_group& g = by_handle[read[i].key];
        if (g.files++ == 0 || later(*read[i].source, *read[g.newest].source))
            g.newest = i;
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        const handle_group& g = by_handle[read[i].key];
        if (g.files < 2)
            continue;
        const ballot_source& one = *read[i].source;
        const ballot_source& newest = *read[g.newest].source;
        const std::string handle = "handle \"" + platform::cp437_pictures_to_utf8(one.contents.handle) + "\"";
        if (options.duplicates == duplicate_rule::reject) {
            read[i].counts = false;
            r.duplicated.push_back(
                {one.name, handle + " is on " + std::to_string(g.files) + " ballots; none of them counts"});
        } else if (i != g.newest) {
            read[i].counts = false;
            r.duplicated.push_back({one.name, newest.modified_ns == one.modified_ns
                                                  ? handle + " is on " + newest.name +
                                                        ", which has the same modification time and comes later by name"
                                                  : handle + " is on the newer " + newest.name});
        }
    }

    std::vector<std::vector<int>> votes(static_cast<std::size_t>(entries));
    r.comments.resize(static_cast<std::size_t>(entries));
    for (const readable& one : read) {
        if (!one.counts)
            continue;
        ++r.counted;
        for (int e = 0; e < entries; ++e) {
            const ballot::ballot_block& block = one.source->contents.blocks[static_cast<std::size_t>(e)];
            if (block.rating >= 0)
                votes[static_cast<std::size_t>(e)].push_back(block.rating);
            if (block.rows.empty())
                continue;
            std::vector<comment>& list = r.comments[static_cast<std::size_t>(e)];
            if (owned.empty())
                list.push_back({one.source->contents.handle, block.rows});
            else
                list.push_back(
                    {one.source->contents.handle, std::move(owned[static_cast<std::size_t>(one.source - ballots.data())]
                                                                .contents.blocks[static_cast<std::size_t>(e)]
                                                                .rows)});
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

} // namespace

results count_ballots(std::span<const std::string> titles, std::span<const ballot_source> ballots,
                      const tally_options& options)
{
    return count_of(titles, ballots, options, {});
}

results count_ballots(std::span<const std::string> titles, std::vector<ballot_source>&& ballots,
                      const tally_options& options)
{
    return count_of(titles, ballots, options, ballots);
}

int exit_status(const results& r, const tally_options& options)
{
    const bool duplicates_rejected = options.duplicates == duplicate_rule::reject && !r.duplicated.empty();
    return r.rejected.empty() && !duplicates_rejected ? exit_read_all : exit_some_rejected;
}

tally_run run_tally(std::span<const std::string> args)
{
    return run_tally(args, nullptr);
}

tally_run run_tally(std::span<const std::string> args, const ballot_feed& feed, const box_additions& box)
{
    tally_run run;
    std::string usage_error = parse_options(args, run.options);
    if (usage_error.empty() && !run.options.help) {
        const report_format format = run.options.format;
        if (!feed && run.options.inputs.empty())
            usage_error = "no ballots given: name the .VOT files, or folders holding them";
        else if (feed && !run.options.inputs.empty())
            usage_error = "the ballots come from the box, not from " + run.options.inputs.front();
        else if (box.receipts && (format == report_format::csv || format == report_format::tsv))
            usage_error = "--receipts goes with --format text, results or json: a table has one row an entry";
    }
    if (!usage_error.empty()) {
        run.errors.push_back(platform::printable_name(usage_error) + " (try --help)");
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
        run.errors.push_back(platform::printable_name(list_error));
        run.status = exit_usage;
        return run;
    }
    const std::string& comments_file = run.options.comments_file;
    const bool comments_to_output = comments_file == "-";
    std::vector<platform::file_id> keep;
    if (const std::optional<platform::file_id> id = platform::identify_file(run.options.list))
        keep.push_back(*id);
    {
        gathered_ballots gathered;
        if (feed)
            gathered.sources = feed(static_cast<int>(titles.size()));
        else
            gathered = gather_ballots(run.options.inputs, static_cast<int>(titles.size()));
        keep.insert(keep.end(), gathered.files.begin(), gathered.files.end());
        // Asked to write over what it reads, the run writes nothing at all:
        // the organiser sees one line and loses neither list nor ballot.
        if (!comments_file.empty() && !comments_to_output) {
            const std::optional<platform::file_id> target = platform::identify_file(comments_file);
            if (target && std::find(keep.begin(), keep.end(), *target) != keep.end()) {
                run.errors.push_back("the comments could not be written: " + platform::printable_name(comments_file) +
                                     " is the entry list or a ballot this count reads; choose another name");
                run.status = exit_usage;
                return run;
            }
        }
        run.counted = count_ballots(titles, std::move(gathered.sources), run.options);
        run.read_files = keep;
    }
    for (const set_aside& s : run.counted.rejected)
        run.errors.push_back(platform::printable_name(s.file) + ": rejected: " + platform::printable_name(s.reason));
    for (const set_aside& s : run.counted.duplicated)
        run.errors.push_back(platform::printable_name(s.file) + ": not counted: " + platform::printable_name(s.reason));
    run.status = exit_status(run.counted, run.options);
    const tally_options& o = run.options;
    // Every character is checked before anything is written: a run that
    // cannot say a title in the encoding asked for writes nothing at all.
    if (const std::string error = unencodable(run.counted, o); !error.empty()) {
        run.errors.push_back(error);
        run.status = exit_usage;
        return run;
    }
    const auto encoded = [&](const std::string& utf8) {
        std::string out;
        encode_text(utf8, o.encoding, out); // checked above
        return out;
    };
    const std::string comments = comments_file.empty() ? std::string() : format_comments(run.counted, o.with_handles);
    if (!comments_file.empty() && !comments_to_output) {
        const std::string error = platform::write_output_file(comments_file, encoded(comments), keep);
        if (!error.empty()) {
            run.errors.push_back("the comments could not be written: " + error);
            run.status = exit_usage;
        }
    }
    if (o.show) {
        if (comments_to_output)
            run.output = encoded(comments); // the prizegiving keeps the places off the terminal
        return run;
    }
    if (o.format == report_format::json) {
        run.output = format_json(run.counted, box, comments_to_output, o.with_handles);
        return run;
    }
    std::string out;
    switch (o.format) {
    case report_format::csv: out = format_csv(run.counted); break;
    case report_format::tsv: out = format_tsv(run.counted); break;
    case report_format::results: out = format_results(run.counted, o.compo, o.voters, o.encoding); break;
    default:
        out = format_text(run.counted);
        if (box.from_afar)
            out += std::to_string(*box.from_afar) + " of them from afar\n";
    }
    if (box.receipts) {
        out += "\nReceipts of the ballots counted:\n";
        for (const std::string& code : *box.receipts)
            out += code + "\n";
    }
    if (comments_to_output)
        out += "\n" + comments;
    run.output = encoded(out);
    return run;
}

} // namespace tally
