// tally's command line: the options, each word it takes checked as it is
// read, and the help that names them.

#include "tally/tally.h"

#include "platform/pc/cp437.h"

#include <algorithm>
#include <charconv>

namespace tally {

// Turns the words of the command line into a tally_options in one pass from left to right, and
// stops at the first word it can't accept with a message for the user. The array names the options
// that take the next word as their value. Both the parser here and main's search for --show step
// over values by it, so the two agree on which words are options: in "--compo --show" the second
// word is a name to both. An option that takes a value needs its name here, the array's size
// raised and a branch in parse_options.
const std::array<std::string_view, 9> value_options = {
    "--list", "--method", "--min-votes", "--format", "--comments", "--duplicates", "--compo", "--voters", "--encoding"};

namespace {

// A raw literal: blanks and line breaks reach the reader as typed, and a closing bracket followed
// directly by a double quote would end it early. Nothing ties the text to the parser, so option
// names, accepted words and defaults have to be changed here by hand as well.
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

} // namespace

std::string_view usage_text()
{
    return usage;
}

// Returns an empty string on success, otherwise the message. Fields are written as the words are
// read, so after an error o holds whatever came before the bad word. An option given twice keeps
// its last value, while inputs add up in order; a field no word mentions stays as the caller set
// it.
std::string parse_options(std::span<const std::string> args, tally_options& o)
{
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty word and a lone "-" count as inputs, and so does every word once "--" has been
        // seen: "-- -a.vot" names a file.
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            o.inputs.push_back(a);
            continue;
        }
        std::string value;
        if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) {
            // The value is taken unseen, even if it looks like an option, so only the end of the
            // line can leave it missing. Stepping i past it keeps the loop from reading it again
            // as an input.
            if (i + 1 >= args.size())
                return a + " needs a value";
            value = args[++i];
        }
        if (a == "--") {
            options_end = true;
        } else if (a == "--help" || a == "-h") {
            // Parsing goes on after this, so a bad word later on the line still returns its error.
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
            // Decoded only to check it; the name is kept as its original bytes. An empty name
            // passes, since the loop never runs.
            char32_t ignored = 0;
            for (std::size_t at = 0; at < value.size();) {
                const std::size_t length = platform::decode_utf8(value, at, ignored);
                // A length of 0 means malformed UTF-8, and has to return here because it would
                // never move the loop on. Control characters are refused too: a line break would
                // split the heading that format_results makes of the name.
                if (length == 0 || ignored < 0x20 || ignored == 0x7F)
                    return "--compo needs a name of printable UTF-8 text";
                at += length;
            }
            o.compo = value;
        } else if (a == "--voters") {
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole word must be the number: "12x" stops at the x, "+5" and an empty value
            // don't parse, and a number too large for int sets ec. "-1" does parse, so the sign is
            // tested separately; format_results takes a negative count to mean that none was
            // given.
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
            // Options match as whole words only, so "--list=FILE" ends up here.
            return "unknown option " + a;
        }
    }
    return {};
}

} // namespace tally
