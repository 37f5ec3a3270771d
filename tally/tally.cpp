// A whole run of the count: the arguments, the list, the ballots gathered
// or fed, the count, every character checked against the encoding, and the
// report and comments written only then.

#include "tally/tally.h"

#include "ballot/entry_list.h"
#include "platform/pc/cp437.h"
#include "platform/pc/pc_state.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tally {
namespace {

// Takes a run from its argument list to a finished tally_run, which carries the output, the error
// lines and the status back to the caller instead of printing them. The stages depend on each
// other: the list gives the entry count that the ballots are read against, and the count gives the
// text that is checked and formatted. A stage that fails before the comments file is written adds
// its line to errors, sets exit_usage and returns. The helpers report failure as a non-empty
// string, so "" means carry on.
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

// What of the count the text outputs say that the encoding cannot: a
// sentence naming it and the character, or "".
std::string unencodable(const results& r, const tally_options& o)
{
    if (o.encoding == text_encoding::utf8)
        return {};
    // A JSON report stays UTF-8 whatever the encoding option says, so without a comments file its
    // titles need no check.
    const bool titles = o.format != report_format::json || !o.comments_file.empty();
    const bool comments = !o.comments_file.empty();
    const auto check = [&](const std::string& utf8, const std::string& what) -> std::string {
        std::string ignored;
        const std::optional<encoding_failure> failure = encode_text(utf8, o.encoding, ignored);
        if (!failure)
            return {};
        char32_t character = 0;
        // The failure gives only a byte offset, so decoding there finds how many bytes to quote:
        // an é at offset 3 is two bytes long and substr(3, 2) shows it whole. Where nothing
        // decodes, the bytes of U+FFFD stand in, which keeps the message itself valid UTF-8.
        const std::size_t length = platform::decode_utf8(utf8, failure->at, character);
        const std::string shown = length == 0 ? std::string("\xEF\xBF\xBD") : utf8.substr(failure->at, length);
        // Sixteen bytes are enough: "U+", at most eight hex digits and the closing NUL make
        // eleven.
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
        // The table is in place order but the comments are in list order, so the entry's number
        // picks them, not the loop position: a winner with number 4 has its comments at index 3.
        // Numbers must start at 1, since 0 would wrap to a huge index.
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

} // namespace

tally_run run_tally(std::span<const std::string> args)
{
    // The nullptr becomes an empty ballot_feed, which the other overload tests to decide that the
    // ballots come from the inputs.
    return run_tally(args, nullptr);
}

tally_run run_tally(std::span<const std::string> args, const ballot_feed& feed, const box_additions& box)
{
    tally_run run;
    std::string usage_error = parse_options(args, run.options);
    // These checks need parsed options, and help skips them so that it works with no ballots
    // named.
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
        run.output = usage_text();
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
        // The scope matters: gathered holds the ballot files open, so their inode numbers cannot
        // be reused while the comments target is compared and the ballots are counted. The
        // descriptors close at the end of the block; only the ids in keep outlive it.
        gathered_ballots gathered;
        if (feed)
            gathered.sources = feed(static_cast<int>(titles.size()));
        else
            gathered = gather_ballots(run.options.inputs, static_cast<int>(titles.size()));
        keep.insert(keep.end(), gathered.files.begin(), gathered.files.end());
        // Asked to write over what it reads, the run writes nothing at all:
        // the organiser sees one line and loses neither list nor ballot.
        if (!comments_file.empty() && !comments_to_output) {
            // Files are compared by identity, not by path, so another spelling or a hard link to a
            // ballot is caught too. A target that yields no id passes.
            const std::optional<platform::file_id> target = platform::identify_file(comments_file);
            if (target && std::find(keep.begin(), keep.end(), *target) != keep.end()) {
                run.errors.push_back("the comments could not be written: " + platform::printable_name(comments_file) +
                                     " is the entry list or a ballot this count reads; choose another name");
                run.status = exit_usage;
                return run;
            }
        }
        // The move selects the overload that takes the comments out of the ballots, so
        // gathered.sources must not be read after this.
        run.counted = count_ballots(titles, std::move(gathered.sources), run.options);
        run.read_files = keep;
    }
    for (const set_aside& s : run.counted.rejected)
        run.errors.push_back(platform::printable_name(s.file) + ": rejected: " + platform::printable_name(s.reason));
    for (const set_aside& s : run.counted.duplicated)
        run.errors.push_back(platform::printable_name(s.file) + ": not counted: " + platform::printable_name(s.reason));
    // Rejected ballots do not stop the run; they only shape this status. A later failure
    // overwrites it with exit_usage.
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
    // Kept in UTF-8 here because it may be appended to the report, which is encoded as a whole at
    // the end; encoding it now would convert it twice.
    const std::string comments = comments_file.empty() ? std::string() : format_comments(run.counted, o.with_handles);
    if (!comments_file.empty() && !comments_to_output) {
        // A failed write changes the status but does not return, so the report is still produced.
        // Passing keep lets the writer know which files must not be replaced.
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
    // Every format has its case and none a default: one added to
    // report_format and not here does not build (-Werror=switch).
    std::string out;
    switch (o.format) {
    case report_format::json:
        // One JSON value, always UTF-8: receipts and comments go inside it, nothing after.
        run.output = format_json(run.counted, box, comments_to_output, o.with_handles);
        return run;
    case report_format::text:
        out = format_text(run.counted);
        // This tests whether a number was given, not its value, so a box with none from afar still
        // prints "0 of them from afar".
        if (box.from_afar)
            out += std::to_string(*box.from_afar) + " of them from afar\n";
        break;
    case report_format::csv: out = format_csv(run.counted); break;
    case report_format::tsv: out = format_tsv(run.counted); break;
    case report_format::results: out = format_results(run.counted, o.compo, o.voters, o.encoding); break;
    }
    // Only text and results get here with receipts: CSV and TSV were refused with the arguments,
    // and JSON has already returned.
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
