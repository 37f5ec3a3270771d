// Handing a written ballot in: the receipt file beside it, the shell's
// screen while the box is asked, and the terminal command for later.

#include "ballot/hand_in.h"

#include "ballot/ballot_file.h"
#include "platform/dos/host_files.h"
#include "platform/dos/text_file.h"
#include "platform/hosts/exit_signals.h"
#include "platform/pc/cp437.h"

#include <filesystem>
#include <optional>

namespace ballot {
namespace {

using platform::hand_in_answer;
using platform::hand_in_result;

constexpr std::string_view receipt_end = ".RCT";
constexpr int stale_temporary_s = 60;
// How often a waiting shell looks at its window, and a command at signals.
constexpr int screen_poll_ms = 5;
constexpr int screen_delay_ms = 15;
constexpr int command_poll_ms = 20;

// These values are the command's interface: the help text in hand_in_main and the comment in
// hand_in.h spell them out, so all three change together.
constexpr int status_received = 0;
constexpr int status_not_received = 1;
constexpr int status_bad_arguments = 2;
constexpr int status_newer_ballot = 3;

// Text of blanks alone gives "", which the callers treat as "nothing there". The trimming also
// takes off the CR LF that keep_receipt adds, so a stored receipt reads back exactly as it was
// given.
std::string trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    // Both positions are inclusive, hence the + 1: " ab\r\n" has first 1 and last 2, so 2
    // characters are kept.
    return std::string(text.substr(first, last - first + 1));
}

// A file already there is replaced only when it holds a receipt (or
// nothing): anything else under that name is not ours.
bool holds_a_receipt(std::string_view head)
{
    const std::string line = trimmed(head);
    return line.empty() || platform::is_receipt(line);
}

// One argument as a POSIX shell takes it back.
std::string quoted(const std::string& word)
{
    // An empty word is not plain, because unquoted it would vanish from the command line; it comes
    // out as ''. Every character outside this list, a blank or a "$" for instance, brings the
    // quotes.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_-./:=@%+,") == std::string::npos;
    if (plain)
        return word;
    // Between single quotes only the quote itself is special to the shell, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string absolute_path(const std::string& path)
{
    // With an error_code the call reports failure without throwing, and the path then goes out as
    // it was given. An absolute path keeps the printed command good from another folder.
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

// UTF-8 as the PC's screen can show it: code page 437, "?" for what it
// lacks, and never a control code the console would act on.
std::string screen_text(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = platform::decode_utf8(text, i, code);
        // A length of 0 means no character could be decoded here. Stepping over one byte keeps the
        // loop moving and lets it pick up at the next readable character.
        if (length == 0) {
            out += '?';
            ++i;
            continue;
        }
        i += length;
        // Code page 437 has no ellipsis, so it is spelled out here, before the lookup would turn
        // it into "?".
        if (code == U'\u2026') {
            out += "...";
            continue;
        }
        const int byte = platform::unicode_to_cp437(code);
        out += byte >= 0x20 && byte != 0x7F ? static_cast<char>(byte) : '?';
    }
    return out;
}

platform::hand_in_request request_of(const box_setup& setup, const std::string& bytes, const std::string& file,
                                     bool replace)
{
    platform::hand_in_request request;
    request.box_url = setup.box;
    request.key = setup.key;
    request.bytes = bytes;
    // The receipt is read while the request is built, so it is still that of the previous hand-in;
    // outcome_lines overwrites the file only after the box has answered. With no receipt kept,
    // this is "".
    request.based_on = read_kept_receipt(file);
    request.replace = replace;
    return request;
}

// The lines that say how it went, the same on the screen and in a
// terminal; `file` is the ballot's name as the voter knows it.
std::vector<std::string> outcome_lines(const hand_in_answer& a, const std::string& file, const box_setup& setup,
                                       bool from_shell)
{
    std::vector<std::string> lines;
    if (a.received()) {
        lines.push_back("The box received your ballot. Your receipt: " + a.receipt +
                        (a.replaced ? " (it replaces your earlier one)" : ""));
        // Wording the outcome also stores the receipt, so this function has to run for each
        // answer, and once is enough. A failure to store it does not undo the hand-in: the voter
        // is told to copy the receipt down, and the command still exits with 0.
        if (const std::string why = keep_receipt(file, a.receipt); !why.empty())
            lines.push_back("The receipt could not be kept in " + receipt_file_of(file) + " (" + why +
                            "); note it down.");
    } else if (a.result == hand_in_result::newer_ballot) {
        // Replacing a newer ballot is left to the voter: the command shown carries --replace, and
        // nothing is sent again from here.
        lines.push_back(a.message);
        lines.push_back("Yours stays in " + file + "; to put it in the box in place of that one:");
        lines.push_back("  " + hand_in_command(file, setup, true));
    } else {
        // Every other result ends here, a hand-in stopped by the voter included. The command for
        // later is shown only from the shell, since a terminal user has just typed it.
        lines.push_back("The box did not take your ballot: " + a.message);
        if (from_shell) {
            lines.push_back("It stays in " + file + "; to hand it in later:");
            lines.push_back("  " + hand_in_command(file, setup, false));
        } else {
            lines.push_back("It stays in " + file + ".");
        }
    }
    return lines;
}

} // namespace

// Reader and writer of receipts both get the name here, so they cannot disagree. Only the two
// spellings below are swapped: ANN.VOT gives ANN.RCT, but Ann.Vot gives Ann.Vot.RCT. The length
// test keeps n - 4 from wrapping round on short names.
std::string receipt_file_of(const std::string& ballot_file)
{
    const std::size_t n = ballot_file.size();
    if (n >= 4 && ballot_file.compare(n - 4, 4, ".VOT") == 0)
        return ballot_file.substr(0, n - 4) + std::string(receipt_end);
    if (n >= 4 && ballot_file.compare(n - 4, 4, ".vot") == 0)
        return ballot_file.substr(0, n - 4) + ".rct";
    return ballot_file + std::string(receipt_end);
}

// A missing file, an unreadable one and one that holds something else all give "", so the hand-in
// goes ahead as if no receipt had been kept.
std::string read_kept_receipt(const std::string& ballot_file)
{
    platform::host_file file;
    if (!platform::read_host_file(receipt_file_of(ballot_file), platform::place_file_head_bytes, file).empty())
        return {};
    const std::string line = trimmed(file.bytes);
    return platform::is_receipt(line) ? line : std::string();
}

std::string keep_receipt(const std::string& ballot_file, const std::string& receipt)
{
    // The receipt comes from the box's answer, so its form is checked before it reaches the disk.
    // Text of another form would also make holds_a_receipt refuse to replace the file next time.
    if (!platform::is_receipt(receipt))
        return "it is not a receipt";
    const std::vector<std::string> names{receipt_file_of(ballot_file)};
    std::string error;
    // Only one name is offered, so there is no second choice when it is taken. An empty result
    // without an error text is reported as holds_a_receipt having turned down the file already
    // there.
    if (platform::place_file(names, receipt + "\r\n", holds_a_receipt, error).empty())
        return error.empty() ? "the name holds something else" : error;
    return {};
}

void remove_stale_receipt_temporaries(const std::string& folder)
{
    platform::remove_stale_temporaries(folder, receipt_end, stale_temporary_s);
}

// shell_main calls this before it asks for the nickname, so a bad key file ends the run before any
// voting is done. The key is left untouched when the file cannot be read.
std::string read_vote_key(const std::string& path, std::string& key)
{
    platform::host_file file;
    if (const std::string reason = platform::read_host_file(path, 4096, file); !reason.empty())
        return "ballot: the vote key cannot be read from " + path + ": " + reason;
    key = trimmed(file.bytes);
    if (key.empty())
        return "ballot: " + path + " holds no vote key; put the key from your sheet in it";
    return {};
}

// The command names the key's file and never the key, which therefore does not appear on the
// screen.
std::string hand_in_command(const std::string& ballot_file, const box_setup& setup, bool replace)
{
    return "ballot --hand-in " + quoted(absolute_path(ballot_file)) + " --box " + quoted(setup.box) + " --key-file " +
           quoted(absolute_path(setup.key_file)) + (replace ? " --replace" : "");
}

// The ballot file is already written when this runs, so no outcome here can lose the vote. Nothing
// is returned: shell_main ends with 0 whatever the box answers.
void hand_in_on_screen(platform::machine& pc, platform::box_client& box, const box_setup& setup,
                       const std::string& bytes, const std::string& written)
{
    pc.write_line("handing your ballot in to the box...");
    std::unique_ptr<platform::hand_in_job> job = box.start(request_of(setup, bytes, written, false));
    // The window goes on being shown and heard while the box is asked:
    // Esc, closing it or a signal (which closes it) end the hand-in.
    const bool watched = pc.real_time();
    std::optional<hand_in_answer> answer;
    // The loop ends only when the job yields an answer, so *answer is set below even after a stop.
    // stop() just asks for the end, and it is called on each pass while the window is closed.
    while (!(answer = job->wait(screen_poll_ms))) {
        if (pc.state().window_closed) {
            job->stop();
            continue;
        }
        if (!watched) {
            pc.key_pressed(); // input arrives (a signal among it); the keys stay for later
            continue;
        }
        pc.delay_ms(screen_delay_ms);
        while (!pc.state().window_closed && pc.key_pressed()) {
            // An extended key arrives as 0 and then its scan code. The second read takes that code
            // away, so it is not mistaken for a key of its own, such as Esc. Keys other than Esc
            // are dropped.
            const std::uint8_t k = pc.read_key();
            if (k == 0)
                pc.read_key();
            else if (k == 27)
                job->stop();
        }
    }
    job.reset();
    for (const std::string& line : outcome_lines(*answer, written, setup, true))
        pc.write_line(screen_text(line));
    // A voter started from the menu reads it before the window goes.
    if (watched && !pc.state().window_closed) {
        pc.write_line("press a key to leave...");
        if (pc.read_key() == 0)
            pc.read_key();
    }
}

// The option counts wherever it stands, not just in first place. main asks this before it sets
// anything up for the shell.
bool wants_hand_in(std::span<const std::string> args)
{
    for (const std::string& a : args)
        if (a == "--hand-in")
            return true;
    return false;
}

int hand_in_main(platform::box_client& box, std::span<const std::string> args, std::FILE* out, std::FILE* err)
{
    // A key or ballot file that cannot be used also ends here with status 2: at that point nothing
    // has been sent to the box.
    const auto fail = [err](const std::string& line) {
        std::fprintf(err, "%s\n", line.c_str());
        return status_bad_arguments;
    };
    std::string file;
    box_setup setup;
    bool replace = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fprintf(out, "usage: ballot --hand-in FILE --box URL --key-file FILE [--replace]\n"
                              "Hands a kept ballot (NICKNAME.VOT) in to the party's ballot box, without the\n"
                              "screens. --replace puts it in place of a newer ballot of yours in the box.\n"
                              "Exit status: 0 received, 1 not received, 2 bad arguments, 3 a newer ballot\n"
                              "of yours is in the box.\n");
            return status_received;
        }
        // The option's name picks the string its value goes into; null marks a word that takes no
        // value, which is an error unless it is --replace.
        std::string* value = a == "--hand-in"    ? &file
                             : a == "--box"      ? &setup.box
                             : a == "--key-file" ? &setup.key_file
                                                 : nullptr;
        if (a == "--replace") {
            replace = true;
            continue;
        }
        if (!value)
            return fail("ballot: --hand-in takes only --box URL, --key-file FILE and --replace; leave out " + a);
        if (i + 1 >= args.size() || args[i + 1].empty())
            return fail("ballot: " + a + " needs a value: ballot --hand-in FILE --box URL --key-file FILE");
        // A filled string means the option was seen before. This works because empty values are
        // refused just above.
        if (!value->empty())
            return fail("ballot: " + a + " is given twice; give it once");
        *value = args[++i];
    }
    if (file.empty())
        return fail("ballot: --hand-in needs FILE, the ballot file (NICKNAME.VOT) to hand in");
    if (setup.box.empty())
        return fail("ballot: --hand-in needs --box URL, the ballot box's address the organisers gave");
    if (setup.key_file.empty())
        return fail("ballot: --hand-in needs --key-file FILE, the file that holds your vote key");
    if (const std::string why = read_vote_key(setup.key_file, setup.key); !why.empty())
        return fail(why);
    platform::host_file ballot;
    if (const std::string why = platform::read_host_file(file, max_handed_bytes, ballot); !why.empty())
        return fail("ballot: the ballot cannot be read from " + file + ": " + why);
    std::string handle;
    // Only the first line is checked. parse_ballot would need the number of entries, and the
    // command reads no entry list.
    if (!handle_of(ballot.bytes, handle))
        return fail("ballot: " + file + " is not a ballot (its first line is not \"Handle: ...\"); name a .VOT file");

    std::fprintf(out, "handing %s in to the box at %s...\n", file.c_str(), setup.box.c_str());
    // Output to a pipe or file is buffered, so without the flush this line might not show until
    // the box had answered.
    std::fflush(out);
    std::unique_ptr<platform::hand_in_job> job = box.start(request_of(setup, ballot.bytes, file, replace));
    int signal = 0;
    std::optional<hand_in_answer> answer;
    // The first signal is remembered and stops the job once; later ones are not looked at. The
    // loop still waits for the job's own answer.
    while (!(answer = job->wait(command_poll_ms)))
        if (signal == 0 && (signal = platform::exit_signal_pending()) != 0)
            job->stop();
    job.reset();
    for (const std::string& line : outcome_lines(*answer, file, setup, false))
        std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    if (answer->received())
        return status_received;
    // A signal sets the status only if it really stopped the hand-in: SIGINT, number 2, gives 130.
    // If the ballot was received before the stop took hold, the status is 0.
    if (answer->result == hand_in_result::stopped && signal != 0)
        return 128 + signal;
    return answer->result == hand_in_result::newer_ballot ? status_newer_ballot : status_not_received;
}

} // namespace ballot
