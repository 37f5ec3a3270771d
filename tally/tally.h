#pragma once
// The organisers' count: reads the ballot files the shell leaves, checks
// each against the entry list, counts the ratings and reports the places
// as text, CSV, TSV, JSON or the layout of party result archives, with the
// comments beside, or as a prizegiving on the virtual PC.

#include "ballot/ballot_file.h"
#include "platform/pc/machine.h"
#include "platform/writers/output_file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally {

enum class count_method { sum, average, trimmed };
enum class report_format { text, csv, tsv, json, results };
// The text outputs' character set; JSON is always UTF-8.
enum class text_encoding { utf8, cp437, latin1 };
enum class duplicate_rule { newest, reject };

inline constexpr int exit_read_all = 0;
inline constexpr int exit_some_rejected = 1;
inline constexpr int exit_usage = 2;

using ballot::max_ballot_bytes;
// Trimming drops one highest and one lowest vote from this many votes up.
inline constexpr int trim_from_votes = 5;

struct tally_options {
    std::string list = "nxv.dat";
    count_method method = count_method::sum;
    int min_votes = 1;
    report_format format = report_format::text;
    std::string comments_file; // "-": standard output
    bool with_handles = false;
    duplicate_rule duplicates = duplicate_rule::newest;
    bool show = false;
    bool help = false;
    std::string compo = "Starfield"; // --format results: its first line, UTF-8 as typed
    int voters = -1;                 // registered voters; -1: the ballots counted
    text_encoding encoding = text_encoding::utf8;
    std::vector<std::string> inputs;
};

// Reads tally's own arguments: "" or what is wrong with them.
std::string parse_options(std::span<const std::string> args, tally_options& options);

// The options that take the next argument as their value.
extern const std::array<std::string_view, 9> value_options;

std::string_view usage_text();

// One file as the count sees it: the ballot read from it, or why it is not one.
struct ballot_source {
    std::string name;
    std::int64_t modified_ns = 0;
    std::string rejection;            // "" for a ballot, else the reason it is not one
    ballot::ballot_contents contents; // when it is one
};

// A ballot given as bytes (a test's, a benchmark's, a fuzzer's), read as
// gather_ballots reads a file for a list of entry_count entries.
ballot_source ballot_from_bytes(std::string name, std::string_view bytes, std::int64_t modified_ns, int entry_count);

// A descriptor that stays open while this lives.
class open_descriptor {
public:
    open_descriptor() = default;
    explicit open_descriptor(int fd) : fd_(fd) {}
    open_descriptor(open_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    open_descriptor& operator=(open_descriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~open_descriptor() { reset(); }
    int fd() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

struct gathered_ballots {
    std::vector<ballot_source> sources;
    // Every file opened or named that exists, rejected ones too: what no
    // output of the run may replace.
    std::vector<platform::file_id> files;
    // Open, a file keeps its inode number, so no later file can pass for it.
    std::vector<open_descriptor> held;
};

struct gather_options {
    // Called with each file's path just before it is read (its folder
    // already listed): where a test changes the files under the count.
    std::function<void(const std::string& path)> before_read;
};

// The ballots the inputs name, read for a list of entry_count entries: a
// folder gives its *.VOT files (any case) in name order, a file itself. A
// file named twice is one ballot: known by its inode while it can be held
// open, by its inode and contents beyond the descriptor limit.
gathered_ballots gather_ballots(std::span<const std::string> inputs, int entry_count,
                                const gather_options& options = {});

struct standing {
    int place = 0;     // 1 for the winner; tied entries share it
    int number = 0;    // from 1, in list order
    std::string title; // code page 437, as the list gives it
    std::int64_t points = 0;
    int votes = 0;
    bool ranked = true; // false: fewer votes than --min-votes, listed last
};

struct set_aside {
    std::string file;
    std::string reason;
};

struct comment {
    std::string handle;
    std::vector<std::string> rows; // code page 437
};

struct results {
    count_method method = count_method::sum;
    std::vector<standing> table; // in place order; equal places in list order
    int counted = 0;
    std::vector<set_aside> rejected;            // did not fit the format
    std::vector<set_aside> duplicated;          // another file carries the same handle
    std::vector<std::vector<comment>> comments; // per entry, in list order
};

// Counts the ballots for a list with these titles.
results count_ballots(std::span<const std::string> titles, std::span<const ballot_source> ballots,
                      const tally_options& options);
// The same, the comments moved out of ballots that are not needed after.
results count_ballots(std::span<const std::string> titles, std::vector<ballot_source>&& ballots,
                      const tally_options& options);

// The average of a standing as text with two decimals ("7.50"), "" with no votes.
std::string average_text(const standing& s);
// What the archive layout and TSV show as the points: the sum, or with
// --method average the average to one decimal ("7.5"; "0.0" with no votes).
std::string points_text(const standing& s, count_method method);

// A title as the list gives it, and the author in it: whatever follows its
// last " - " or " by ", or nothing.
struct title_parts {
    std::string title;
    std::string author;
};
title_parts split_author(std::string_view title);

// What the ballot box adds to a report: how many ballots came from afar,
// and the receipt of every ballot counted.
struct box_additions {
    std::optional<std::int64_t> from_afar;
    std::optional<std::vector<std::string>> receipts;
};

// Each report in UTF-8; run_tally writes the text ones in --encoding.
std::string format_text(const results& r);
std::string format_csv(const results& r);
std::string format_tsv(const results& r);
// One JSON value: the box's additions and, with comments_too, the comments
// are members of it.
std::string format_json(const results& r, const box_additions& box = {}, bool comments_too = false,
                        bool with_handles = false);
// The plain-text results layout that party result archives import; the
// compo's name (UTF-8) in the capitals that `encoding` holds.
std::string format_results(const results& r, std::string_view compo, int voters,
                           text_encoding encoding = text_encoding::utf8);
std::string format_comments(const results& r, bool with_handles);

// UTF-8 text in an encoding, into `out`; or, leaving `out` as it was, the
// first character the encoding cannot hold (U+FFFD for bytes not UTF-8).
struct encoding_failure {
    std::size_t at = 0; // byte offset in the UTF-8 text
    char32_t character = 0;
};
std::optional<encoding_failure> encode_text(std::string_view utf8, text_encoding encoding, std::string& out);
std::string_view encoding_name(text_encoding encoding);

int exit_status(const results& r, const tally_options& options);

// A whole run short of the prizegiving: what goes to standard output (with
// --show, only the comments of --comments -), the lines for standard error,
// each name in them printable, and the status.
struct tally_run {
    int status = exit_read_all;
    std::string output;
    std::vector<std::string> errors;
    results counted;
    tally_options options;
    // The list and every ballot file read: what no output may replace.
    std::vector<platform::file_id> read_files;
};
tally_run run_tally(std::span<const std::string> args);

// The same count over ballots that come from elsewhere than files (the
// ballot box's store): the feed gives them for a list of entry_count
// entries, and no BALLOT arguments are taken.
using ballot_feed = std::function<std::vector<ballot_source>(int entry_count)>;
tally_run run_tally(std::span<const std::string> args, const ballot_feed& feed, const box_additions& box = {});

// The prizegiving: the places revealed from last to first, one a key.
void show_prizegiving(platform::machine& pc, const results& r);

// `tally --show` as a program of the virtual PC.
int show_main(platform::machine& pc, std::span<const std::string> args);

} // namespace tally
