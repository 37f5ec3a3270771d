/*
 * Runs the ballot box from the command line: run_command picks a function by the first argument,
 * and that function reads its options, opens the store and turns the outcome into a message and an
 * exit status. Options of the store are taken out first by take_common, so each command's own loop
 * sees what is left and refuses words it does not know. Work on a store then goes through
 * open_store, which also loads and checks the secret for the commands that hash vote keys. Helpers
 * report trouble as a string, empty when all went well, while the store's own methods throw
 * store_error, which the commands catch and print. What a user may want to pipe goes to standard
 * output; most notes and all failures go to standard error.
 */
#include "ballotbox/commands.h"

#include "ballot/ballot_file.h"
#include "ballotbox/box.h"
#include "ballotbox/pg_store.h"
#include "ballotbox/server.h"
#include "ballotbox/sheet.h"
#include "ballotbox/sqlite_store.h"
#include "ballotbox/vote_key.h"
#include "platform/dos/host_files.h"
#include "platform/dos/text_file.h"
#include "platform/pc/cp437.h"
#include "platform/writers/output_file.h"
#include "tally/tally.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace ballotbox {

namespace {

constexpr std::string_view usage = R"(ballotbox - the party's ballot box: vote keys, ballots handed in from the
voting page and the shell, one durable store, and the count

usage: ballotbox keys --count N [--remote] [--sheet FILE] [--link URL]
       ballotbox keys --revoke KEY
       ballotbox serve [--list nxv.dat] [--listen HOST:PORT] [--web DIR]
                       [--opens TIME] [--closes TIME] [--token-file FILE]
       ballotbox open [--clear-close] | close | status
       ballotbox results [--receipts] [tally options]
       ballotbox show [tally options] [platform options]
       ballotbox export DIR
       ballotbox add FILE --key-file FILE [--replace] [--list nxv.dat]
       ballotbox backup FILE
       ballotbox restore FILE
Every command takes --store FILE (default box.sqlite) and --secret FILE
(default: the store's name with .secret added, made with mode 0600 on first use).
--store postgresql keeps everything in a PostgreSQL database instead, for
several boxes at once: its connection string comes from BALLOTBOX_DATABASE
or from the file named by --database-file, never from the command line; the
secret is then ballotbox.secret, the same file for every box.

keys        makes N vote keys, prints them once on standard output and as a
            printable sheet (--sheet, default vote-keys.html, never replaced;
            past 1000 keys, files of 1000: vote-keys-001.html, ...),
            each with the QR code of the voting link --link (default
            http://127.0.0.1:8080/) with #key= and the key after it. The
            store keeps only a keyed hash of each, and a check value of the
            secret: a command or box given another secret refuses. --remote
            marks them as keys for voting from afar; --revoke withdraws one:
            its ballot no longer counts, and its nickname is free again.
serve       answers the page and the shell over HTTP: the page of --web at /,
            the entry list at /api/list, ballots at /api/ballot. --listen
            defaults to 127.0.0.1:8080 (port 0: any free port). --opens and
            --closes set when voting opens and closes ("2026-12-27 18:00",
            local time, or @SECONDS). The organisers' requests (/api/status,
            /api/open, /api/close) need the token of --token-file or of the
            BALLOTBOX_TOKEN variable; without one they are off. --web DIR
            serves exactly the files its page-manifest.txt lists (make web
            writes it). A request gets --read-timeout seconds (default 10)
            for its whole header and as long again for its body; a kept-alive
            connection idle for --idle-timeout seconds (default 15) is
            closed; one address may hold 64 connections; --threads (default
            64) requests are worked on at once; --quiet logs no requests
            (the log never holds a key, a header or a ballot);
            --group N: at most N ballots share one commit (default 256).
            --trusted-proxy ADDRESS (again for more): a reverse proxy at
            that address names the voter's address in X-Real-IP.
open, close opens voting now, or closes it now, by the store's clock (every
            box of a store decides by it too): after the close every ballot
            is refused. open keeps a close still ahead (set by --closes);
            open --clear-close drops it. Over HTTP: POST /api/open (with
            the body {"clear_close": true} to drop it), POST /api/close.
status      keys made and used, ballots, hand-ins in the last hour, whether
            voting is open, and when it opens and closes; the rate of
            hand-ins, refusals by their word, 503s, and each box with when
            it was last seen (the same as the live view at /organiser).
results     the count, by tally's own rules and with its options (--method,
            --format text|csv|tsv|json|results, --encoding, --comments, ...),
            each key one voter; the text says how many voted from afar (JSON:
            ballots.from_afar); --receipts lists the receipt of every ballot
            counted (JSON: receipts), not with csv or tsv.
show        the prizegiving of tally --show, on the box's ballots.
export      writes every counted ballot into DIR (new, or holding no .VOT
            file) as RECEIPT.VOT, dated when it was handed in: tally DIR then
            gives the same table.
add         hands in a ballot that came as a file under its voter's key,
            read from --key-file (never the command line), by the box's
            rules: read against --list, refused when voting is not open or
            the nickname is another key's; --replace puts it in place of
            the key's ballot in the box. Prints the receipt.
backup      copies the SQLite store as it is into a new FILE (mode 0600)
            while the box serves; keep the secret with it: without it no
            key of the copy is known. PostgreSQL: use pg_dump.
restore     puts a backup back as the store of a stopped box (refused while
            one has it open, or for a file not a store of this program, of
            a newer one, or made with another secret), keeping the store as
            it was as STORE.before-restore. PostgreSQL: use pg_restore.
)";

// What take_common fills in for a command. An empty secret means none was named, and take_common
// then derives one from the store's name. database_file matters to open_store only when the store
// is PostgreSQL, and wait_for_database has no option of its own: serve_command sets it.
struct common_options {
    std::string store = "box.sqlite";
    std::string secret;
    std::string list = "nxv.dat";
    std::string database_file;
    bool wait_for_database = false;
};

// The bare word is the whole test, so a SQLite file of exactly this name cannot be named this way;
// ./postgresql would still be taken as a file.
bool is_postgresql(const std::string& store)
{
    return store == "postgresql";
}

bool looks_like_connection_string(const std::string& store)
{
    return store.rfind("postgresql:", 0) == 0 || store.rfind("postgres:", 0) == 0 ||
           store.find('=') != std::string::npos;
}

// Takes --store and --secret (and --list when asked) out of args.
std::string take_common(std::vector<std::string>& args, common_options& o, bool list_too)
{
    // What is not ours is collected here and put in args only at the end, because the references a
    // and value point into args while the loop runs. On an error args is therefore still as the
    // caller gave it, though o may already be partly filled.
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // From "--" on everything is handed over untouched, the "--" itself included, so a --store
        // after it is not taken as the store's option.
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        // With list_too false, --list stays in args, and a command that has no use for an entry
        // list refuses it like any other unknown option.
        const bool common = a == "--store" || a == "--secret" || a == "--database-file" || (list_too && a == "--list");
        if (!common) {
            rest.push_back(a);
            // A value of another option is never read as one of ours.
            if (std::find(tally::value_options.begin(), tally::value_options.end(), a) != tally::value_options.end() &&
                i + 1 < args.size())
                rest.push_back(args[++i]);
            continue;
        }
        if (i + 1 >= args.size())
            return a + " needs a value";
        const std::string& value = args[++i];
        if (a == "--store")
            o.store = value;
        else if (a == "--secret")
            o.secret = value;
        else if (a == "--database-file")
            o.database_file = value;
        else
            o.list = value;
    }
    // Tested before the secret's name is derived and before anything is opened, so a password
    // inside such a string does not end up in a file name made from it. The message leaves the
    // string out for the same reason.
    if (looks_like_connection_string(o.store))
        return "a connection string is never taken on the command line, where ps shows it: give --store "
               "postgresql, and the string in BALLOTBOX_DATABASE or in a file named by --database-file";
    // Every box of one database must share the secret: with PostgreSQL it
    // lives in the folder the boxes start in, or where --secret says.
    if (o.secret.empty())
        o.secret = is_postgresql(o.store) ? "ballotbox.secret" : o.store + ".secret";
    args = std::move(rest);
    return {};
}

// Reads text as one decimal number from low to high. The comparison with the end refuses trailing
// characters, so "12x" fails although 12 was read, and from_chars takes no leading space or plus
// sign. The range is tested after out is written: "70000" for a port returns false with 70000 in
// out, so callers must not use out after a false.
bool whole_number(const std::string& text, int low, int high, int& out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && out >= low && out <= high;
}

// Returns the status it was given, so that a command can print its message and leave in one
// statement. The message goes through printable_name as a whole, since it often carries file names
// and arguments typed by the user.
int fail(const std::string& message, int status = exit_failed)
{
    std::fprintf(stderr, "ballotbox: %s\n", platform::printable_name(message).c_str());
    return status;
}

// For a command line that cannot be obeyed. It differs from a plain fail in its exit status,
// exit_usage, by which a script can tell a wrong call from work that failed.
int usage_error(const std::string& message)
{
    return fail(message + " (try ballotbox --help)", exit_usage);
}

// Seconds since 1970 in the time zone of this machine, the same zone in which parse_time reads a
// time. localtime_r fills a tm of our own, where localtime would share one between threads.
std::string local_time(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The outcome of open_store. secret stays all zeros when the store was opened without one, so
// hash_key may only be given it after a call with with_secret true.
struct opened_store {
    std::unique_ptr<store> db;
    box_secret secret{};
};

// The secret of o.secret, the one the store's keys are hashed with: the
// first to use a store records it, and a box or command given another
// (moved, or read in another folder) refuses rather than find no key.
std::string load_and_check_secret(const std::string& file, store& db, box_secret& secret)
{
    // Asked before load_or_make_secret, which makes the file when there is none; afterwards a new
    // secret could no longer be told from one that was there.
    const bool existed = ::access(file.c_str(), F_OK) == 0;
    if (const std::string e = load_or_make_secret(file, secret); !e.empty())
        return e;
    std::error_code ignored;
    const std::string full = std::filesystem::absolute(file, ignored).lexically_normal().string();
    try {
        // The store is given a value derived from the secret and not the secret itself, along with
        // the file's full path. The path serves only the message below, where it tells the user
        // which file was used before.
        const key_hash check = secret_check_value(secret);
        const secret_check known = db.check_secret(check, full);
        if (known.same)
            return {};
        // A secret that was there before is left alone even when it is the wrong one, since the
        // keys of another store may depend on it. Only the file this call made itself is removed.
        if (!existed)
            ::unlink(file.c_str()); // made just now, and of no use
        return "the secret read from " + full + (existed ? "" : " (made just now)") +
               " is not the one this store's keys were made with" +
               (known.recorded_file.empty() || known.recorded_file == full
                    ? std::string()
                    : " (that was " + known.recorded_file + ")") +
               "; start in the folder that holds that secret or name it with --secret";
    } catch (const store_error& e) {
        return e.what();
    }
}

// The store and its secret, or a message.
std::string open_store(const common_options& o, opened_store& out, bool with_secret)
{
    // Opens the store named by o, and with with_secret also loads the secret and checks it against
    // the store. Commands that hash no vote key, such as status or results, pass false and so run
    // without the secret file. A store_error from opening becomes the returned message, so callers
    // need their own catch only for what they do with the store later.
    if (!start_crypto())
        return "the system's random source cannot be used";
    try {
        if (is_postgresql(o.store)) {
            std::string connection;
            // A named file goes before the environment variable: when --database-file is given,
            // BALLOTBOX_DATABASE is not looked at, even if the file turns out to be empty.
            if (!o.database_file.empty()) {
                platform::host_file f;
                if (const std::string e = platform::read_host_file(o.database_file, 4096, f); !e.empty())
                    return "the connection string cannot be read from " + o.database_file + ": " + e;
                connection = f.bytes;
            } else if (const char* from_environment = std::getenv("BALLOTBOX_DATABASE")) {
                connection = from_environment;
            }
            // An editor or echo ends the file with a newline, which is no part of the connection
            // string. The test for emptiness comes after this, so a file holding just a newline
            // counts as empty.
            while (!connection.empty() && (connection.back() == '\n' || connection.back() == '\r'))
                connection.pop_back();
            if (connection.empty())
                return "--store postgresql needs the connection string in BALLOTBOX_DATABASE or in a file named by "
                       "--database-file";
            // Stays an empty function unless wait_for_database is set, as serve does. With it,
            // news of the wait for the database is printed on standard error.
            std::function<void(const std::string&)> waiting;
            if (o.wait_for_database)
                waiting = [](const std::string& news) { std::fprintf(stderr, "ballotbox: %s\n", news.c_str()); };
            out.db = open_postgresql_store(connection, waiting);
        } else {
            out.db = open_sqlite_store(o.store);
        }
    } catch (const store_error& e) {
        return e.what();
    }
    if (!with_secret)
        return {};
    return load_and_check_secret(o.secret, *out.db, out.secret);
}

// Everything to fd in as few writes as the kernel takes: false with errno set.
bool write_whole(int fd, std::string_view bytes)
{
    // write may take fewer bytes than offered, so the part taken is cut off the front and the rest
    // offered again: of 10000 bytes with 4096 taken, 5904 are left for the next turn. A call
    // interrupted by a signal before it wrote anything is simply repeated. Zero bytes written
    // counts as failure, or the loop could spin without end.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Owns a descriptor and closes it at the end of its scope. Copying is deleted because two owners
// would close the same number twice, and the second close could hit a file opened in between; with
// no move either, write_sheets has to hold these by unique_ptr in its vector. The result of close
// is not looked at, so code that must know its data reached the disk syncs before this runs.
struct closing_fd {
    int fd = -1;
    closing_fd(const closing_fd&) = delete;
    closing_fd& operator=(const closing_fd&) = delete;
    explicit closing_fd(int f) : fd(f) {}
    ~closing_fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The sheets of keys, keys_per_sheet to a file, each new (never replacing
// one) and private, drawn on every core, synced at the end. On failure none
// is left: "" or why.
std::string write_sheets(const std::vector<std::string>& files, const std::vector<std::string>& keys,
                         const std::string& link, bool remote)
{
    // All files are made before one key is written, so a name already in use is found while there
    // is nothing to undo but empty files. open[i] belongs to files[i], a pairing that the clean-up
    // and the workers below both rely on. files must not be empty.
    std::vector<std::unique_ptr<closing_fd>> open;
    open.reserve(files.size());
    for (const std::string& f : files) {
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const std::string why =
                f + (errno == EEXIST ? " already exists (an earlier sheet?); name another with --sheet"
                                     : std::string(" cannot be made: ") + std::strerror(errno));
            // Removes just the files this call made, the first open.size() of the list. The one
            // that failed is left out on purpose: it may be an earlier sheet with keys on it.
            for (std::size_t i = 0; i < open.size(); ++i)
                ::unlink(files[i].c_str());
            open.clear();
            return why + "; no key was made";
        }
        open.push_back(std::make_unique<closing_fd>(fd));
    }
    // The workers share these two atomics and no lock. Each draws the next index from next, so no
    // two of them write the same file, and failed is only ever set to true by them.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < files.size();) {
            // With 1000 keys to a sheet and 2500 keys, index 2 covers keys 2000 up to 2500: the
            // min cuts the last sheet short. The number of files must fit the number of keys,
            // which sheet_files sees to for keys_command.
            const std::size_t from = i * keys_per_sheet, to = std::min(keys.size(), from + keys_per_sheet);
            const std::string page =
                key_sheet(std::span<const std::string>(keys).subspan(from, to - from), link, remote);
            if (!write_whole(open[i]->fd, page))
                failed = true;
        }
    };
    // The calling thread works too, hence the minus one. Three files on eight cores give min(3, 4)
    // - 1 = 2 helpers; hardware_concurrency may return 0 when it does not know, which the max
    // turns into one worker and no helper.
    const std::size_t helpers =
        std::min<std::size_t>(files.size(), std::max(1u, std::min(4u, std::thread::hardware_concurrency()))) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t)
        threads.emplace_back(work);
    // The caller takes its share and then joins the helpers. The join must come before the syncs
    // and before open is cleared, since the helpers write through those descriptors.
    work();
    for (std::thread& t : threads)
        t.join();
    // A write can succeed and its data still fail on the way to the disk; fsync is where that
    // shows. After the first failure the rest are skipped, as all files are removed then anyway.
    for (const auto& fd : open)
        failed = failed || ::fsync(fd->fd) != 0;
    open.clear();
    if (failed) {
        for (const std::string& f : files)
            ::unlink(f.c_str());
        return "the sheet " + files.front() + " could not be written; no key was made";
    }
    // Syncing a file does not by itself make its name in the folder last through a power cut, so
    // the folder is synced as well.
    platform::sync_folder_of(files.front());
    return {};
}

// Makes new vote keys or withdraws one. The order for new keys is fixed: draw them, write the
// sheets, record the hashes in the store, then print. A failure while the sheets are written thus
// ends the command before the store has changed.
int keys_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, false); !e.empty())
        return usage_error(e);
    // The -1 stands for no --count given; a count read from the command line is at least 1.
    int count = -1;
    bool remote = false;
    std::string sheet = "vote-keys.html", link = "http://127.0.0.1:8080/", revoke;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--remote") {
            remote = true;
            continue;
        }
        if (a != "--count" && a != "--sheet" && a != "--link" && a != "--revoke")
            return usage_error("keys takes no " + a);
        if (i + 1 >= args.size())
            return usage_error(a + " needs a value");
        const std::string& value = args[++i];
        if (a == "--count" && !whole_number(value, 1, 100000, count))
            return usage_error("--count needs a whole number from 1 to 100000, not \"" + value + "\"");
        if (a == "--sheet")
            sheet = value;
        else if (a == "--link")
            link = value;
        else if (a == "--revoke")
            revoke = value;
    }
    // True when both or neither were asked for. With neither, count < 0 and revoke.empty() are
    // both true; with both, they are both false; with exactly one they differ and the command goes
    // on. An empty --revoke value counts as not given.
    if ((count < 0) == revoke.empty())
        return usage_error("keys needs --count N to make keys, or --revoke KEY to withdraw one");
    opened_store s;
    if (const std::string e = open_store(common, s, true); !e.empty())
        return fail(e);
    try {
        if (!revoke.empty()) {
            std::string symbols;
            if (!parse_key(revoke, symbols))
                return usage_error("this is not a vote key: a key is 8 letters and digits, like BCDF-GH23");
            // The store knows a key only by its hash, so the typed key is parsed to its plain
            // symbols and hashed with the secret the same way as when it was made. Another secret
            // would give another hash, which is why this command opens the store with the secret
            // checked.
            if (!s.db->revoke_key(hash_key(s.secret, symbols)))
                return fail("no such key was made with this store's secret");
            std::printf("The key %s is withdrawn; its ballot, if any, no longer counts.\n",
                        format_key(symbols).c_str());
            return exit_ok;
        }
        // Every key new: none drawn twice, none the store holds already
        // (one in 10^11 a draw: that one is drawn again).
        std::vector<std::string> keys;
        // Kept in step with keys: records[i] holds the hash of keys[i].
        std::vector<new_key_record> records;
        keys.reserve(static_cast<std::size_t>(count));
        records.reserve(static_cast<std::size_t>(count));
        std::unordered_set<std::string> drawn;
        while (keys.size() < static_cast<std::size_t>(count)) {
            // Each round draws as many keys as are still missing and asks the store about them in
            // one call. For 500 keys of which one is already known, the first round keeps 499 and
            // the second draws one more.
            std::vector<std::string> fresh;
            std::vector<key_hash> hashes;
            while (keys.size() + fresh.size() < static_cast<std::size_t>(count)) {
                std::string key = new_key(), symbols;
                parse_key(key, symbols);
                // Compared by symbols, the form that is hashed, and not as printed. Keys the store
                // turned out to know stay in drawn as well, so they are not offered to it a second
                // time.
                if (!drawn.insert(symbols).second)
                    continue;
                hashes.push_back(hash_key(s.secret, symbols));
                fresh.push_back(std::move(key));
            }
            // Answers in the order of hashes, so known[i] speaks of fresh[i]. The three lists must
            // be filled together for this to hold.
            const std::vector<bool> known = s.db->keys_known(hashes);
            for (std::size_t i = 0; i < fresh.size(); ++i)
                if (!known[i]) {
                    keys.push_back(std::move(fresh[i]));
                    records.push_back({hashes[i], remote});
                }
        }
        // The sheets first, private and new, so that no key exists that was
        // never shown; an earlier sheet is never replaced.
        const std::vector<std::string> files = sheet_files(sheet, keys.size());
        if (const std::string e = write_sheets(files, keys, link, remote); !e.empty())
            return fail(e);
        s.db->add_keys(records);
        std::string printed;
        // Room for each key's symbols and two more bytes, the hyphen and the newline: BCDF-GH23
        // and its newline take ten.
        printed.reserve(keys.size() * (key_symbols + 2));
        for (const std::string& key : keys)
            printed += key + "\n";
        std::fwrite(printed.data(), 1, printed.size(), stdout);
        std::fflush(stdout);
        const std::string where = files.size() == 1 ? files.front() : files.front() + " to " + files.back();
        // On standard error, so that standard output holds nothing but keys, one to a line, and
        // can be sent to a file or another program.
        std::fprintf(stderr, "ballotbox: %d %skeys made; the sheet%s to print %s %s (delete %s once printed)\n", count,
                     remote ? "remote " : "", files.size() == 1 ? "" : "s", files.size() == 1 ? "is" : "are",
                     platform::printable_name(where).c_str(), files.size() == 1 ? "it" : "them");
    } catch (const store_error& e) {
        return fail(e.what());
    }
    return exit_ok;
}

// Reads the organisers' token from the file, or from BALLOTBOX_TOKEN when no file is named. With
// neither, token stays without a value and the result is still success: the organisers' requests
// are then off. A variable that is set but empty is not the same as none; it fails the length test
// below.
std::string read_token(const std::string& file, std::optional<std::string>& token)
{
    std::string text;
    if (!file.empty()) {
        platform::host_file f;
        if (const std::string e = platform::read_host_file(file, 4096, f); !e.empty())
            return "the token file " + file + " cannot be read: " + e;
        struct stat st {};
        // The mask 077 holds the rights of the group and of everyone else. Mode 0640 leaves 040
        // and is refused; mode 0600 leaves 0 and passes.
        if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            return "the token file " + file + " may be read by others (mode " + octal_mode(st.st_mode) +
                   "); make it private with chmod 600 " + file;
        text = f.bytes;
    } else if (const char* from_environment = std::getenv("BALLOTBOX_TOKEN")) {
        text = from_environment;
    } else {
        return {};
    }
    // Trailing line ends and spaces are cut before the length is measured, so they cannot fill a
    // short token up to 16 characters. Spaces in front or in the middle stay part of it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.size() < 16)
        return "the organisers' token is shorter than 16 characters; make a longer one";
    token = text;
    return {};
}

// "open", "not open yet" or "closed", then when voting opens and closes.
std::string voting_text(const voting_state& v, bool one_line = false)
{
    // Everything is compared with the time that came with the state, not with this machine's
    // clock, so the words and the "(past)" marks agree with each other.
    const std::int64_t now = v.now_s;
    // Not open has two meanings, told apart by the opening time: ahead of now it is "not open
    // yet", otherwise "closed".
    std::string text = v.open() ? "open" : v.times.not_yet_at(now) ? "not open yet" : "closed";
    std::string opens = v.times.opens ? local_time(*v.times.opens) : "any time", closes = "never";
    if (v.times.closes)
        closes = local_time(*v.times.closes);
    text += (one_line ? ", opens " : "\nopens:        ") + opens +
            (v.times.opens && *v.times.opens <= now ? " (past)" : "");
    text += (one_line ? ", closes " : "\ncloses:       ") + closes +
            (v.times.closes && *v.times.closes <= now ? " (past)" : "");
    return text;
}

// Checks the options, the token and the entry list before it opens the store, so a mistake in them
// ends the command without a store or secret being made. Then it records any voting times given,
// prints what the box is, and hands over to serve, whose result becomes the exit status.
int serve_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, true); !e.empty())
        return usage_error(e);
    serve_options o;
    std::string token_file, listen = "127.0.0.1:8080";
    // Empty means not given, which is different from any time: a time that was not given leaves
    // the store's own in place.
    std::optional<std::int64_t> opens, closes;
    int group = 256;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (a != "--listen" && a != "--web" && a != "--opens" && a != "--closes" && a != "--token-file" &&
            a != "--threads" && a != "--read-timeout" && a != "--idle-timeout" && a != "--group" &&
            a != "--trusted-proxy")
            return usage_error("serve takes no " + a);
        if (i + 1 >= args.size())
            return usage_error(a + " needs a value");
        const std::string& value = args[++i];
        // In the chain below, whole_number stores the number as part of the condition. A good
        // value makes that condition false, and the chain runs on without matching again; a bad
        // one enters the branch and returns. A new numeric option can follow the same pattern.
        std::int64_t t = 0;
        if (a == "--listen")
            listen = value;
        else if (a == "--web")
            o.web = value;
        else if (a == "--token-file")
            token_file = value;
        else if (a == "--trusted-proxy")
            o.trusted_proxies.push_back(value);
        else if (a == "--threads" && !whole_number(value, 1, 4096, o.threads))
            return usage_error("--threads needs a whole number from 1 to 4096");
        else if (a == "--read-timeout" && !whole_number(value, 1, 600, o.request_deadline_s))
            return usage_error("--read-timeout needs seconds from 1 to 600");
        else if (a == "--idle-timeout" && !whole_number(value, 1, 3600, o.idle_timeout_s))
            return usage_error("--idle-timeout needs seconds from 1 to 3600");
        else if (a == "--group" && !whole_number(value, 1, 4096, group))
            return usage_error("--group needs a whole number from 1 to 4096");
        else if (a == "--opens" || a == "--closes") {
            if (!parse_time(value, t))
                return usage_error(a + " needs a time like 2026-12-27 18:00, not \"" + value + "\"");
            (a == "--opens" ? opens : closes) = t;
        }
    }
    // The last colon parts host and port, because an IPv6 address has colons of its own:
    // [::1]:8080 gives port 8080 and host [::1], and the brackets are then taken off to leave ::1.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || !whole_number(listen.substr(colon + 1), 0, 65535, o.port))
        return usage_error("--listen needs HOST:PORT, like 127.0.0.1:8080");
    o.host = listen.substr(0, colon);
    if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
        o.host = o.host.substr(1, o.host.size() - 2);

    box_config config;
    config.batch_limit = static_cast<std::size_t>(group);
    if (const std::string e = read_token(token_file, config.organiser_token); !e.empty())
        return fail(e, exit_usage);
    std::vector<std::string> titles;
    {
        // The list as tally reads it: the box refuses what tally would.
        const std::vector<std::string> probe = {"--list", common.list, "--format", "json"};
        // Tally is run with a callback that returns no ballots, so the run does no more than read
        // the list and build a table from it. The number of rows in that table is the number of
        // entries ballots are read against.
        const tally::tally_run listed =
            tally::run_tally(probe, [](int) { return std::vector<tally::ballot_source>{}; });
        if (!listed.errors.empty())
            return fail(listed.errors.front(), exit_usage);
        config.entry_count = static_cast<int>(listed.counted.table.size());
    }
    platform::host_file list;
    if (const std::string e = platform::read_host_file(common.list, 1 << 20, list); !e.empty())
        return fail(common.list + ": " + e, exit_usage);
    // The bytes as they are in the file, read once at start; the count above came from tally's own
    // reading of the same file.
    config.list_bytes = list.bytes;
    block_stop_signals(); // before the box's writer thread starts
    common.wait_for_database = true;
    opened_store s;
    if (const std::string e = open_store(common, s, true); !e.empty())
        return fail(e);
    try {
        if (opens || closes) {
            // Starts from the times already stored and replaces only those given, so a box started
            // with just --closes keeps an opening time set earlier. Without either option the
            // store's times are not written at all, and a restart leaves them as they are.
            voting_times v = s.db->voting().times;
            if (opens)
                v.opens = opens;
            if (closes)
                v.closes = closes;
            s.db->set_voting(v);
        }
        // The secret can only be filled in here, because open_store loads it after the rest of
        // config is set.
        config.secret = s.secret;
        // Before serving, on standard error: what this box is, in a few lines.
        const voting_state v = s.db->voting();
        std::error_code ignored;
        std::fprintf(stderr, "ballotbox: version %s\n", BALLOTBOX_VERSION);
        std::fprintf(stderr, "ballotbox: store: %s\n", platform::printable_name(s.db->name()).c_str());
        std::fprintf(stderr, "ballotbox: list: %s, %d entries\n",
                     platform::printable_name(std::filesystem::absolute(common.list, ignored).string()).c_str(),
                     config.entry_count);
        const std::string voting = voting_text(v, true);
        std::fprintf(stderr, "ballotbox: voting: %s\n", voting.c_str());
        std::fprintf(stderr, "ballotbox: organiser requests: %s\n", config.organiser_token ? "on" : "off (no token)");
        std::fflush(stderr);
        // config is moved from here on, so the lines above that print its entry count and token
        // state have to come first. box holds on to the store in s, which is declared further out
        // and so outlives it.
        box_service box(std::move(config), *s.db);
        return serve(box, o);
    } catch (const store_error& e) {
        return fail(e.what());
    }
}

// Serves both open and close; which must be one of the two, as run_command makes sure. The store
// is opened without the secret, since no vote key is involved.
int voting_command(const std::string& which, std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, false); !e.empty())
        return usage_error(e);
    bool clear_close = false;
    for (const std::string& a : args) {
        // Taken for open alone, so with close the flag cannot be set and the choice of
        // voting_change below need not consider that pair.
        if (which == "open" && a == "--clear-close")
            clear_close = true;
        else
            return usage_error(which + " takes no " + a);
    }
    opened_store s;
    if (const std::string e = open_store(common, s, false); !e.empty())
        return fail(e);
    try {
        // Stamped by the store's clock, in the transaction that changes it.
        const voting_state v = s.db->change_voting(which == "close" ? voting_change::close
                                                   : clear_close    ? voting_change::open_clearing_close
                                                                    : voting_change::open);
        // Prints the time the store returned with the change, which is the one it decides by, and
        // not the time on this machine, which may differ.
        std::printf("Voting is %s since %s", which == "open" ? "open" : "closed", local_time(v.now_s).c_str());
        if (which == "open" && v.times.closes)
            std::printf("; it closes %s (open --clear-close drops that)", local_time(*v.times.closes).c_str());
        std::printf(".\n");
    } catch (const store_error& e) {
        return fail(e.what());
    }
    return exit_ok;
}

// What the live view shows, as text: the rate of hand-ins, refusals by
// their word, 503s, and each box's last sign of life.
void print_live_figures(store& db)
{
    const std::int64_t now_minute = std::time(nullptr) / 60;
    const box_overview o = db.overview(now_minute - overview_minutes);
    // Whole minutes since 1970, from nanoseconds: 60'000'000'000 of them make a minute. Rates and
    // ages below are measured against o.now_ns, the time that came with the counts.
    const std::int64_t store_minute = o.now_ns / 60'000'000'000;
    // Adds up the minutes after store_minute - minutes. At store minute 1000, taken_since(5)
    // covers 996 to 1000, five in all, and 995 is left out. The caller divides by the same number
    // to get a rate a minute.
    const auto taken_since = [&](std::int64_t minutes) {
        std::int64_t n = 0;
        for (const minute_count& m : o.taken_by_minute)
            n += m.minute > store_minute - minutes ? m.count : 0;
        return n;
    };
    std::printf("rate:         %.1f a minute over the last minute, %.1f over 5, %.1f over 15\n",
                static_cast<double>(taken_since(1)), static_cast<double>(taken_since(5)) / 5,
                static_cast<double>(taken_since(15)) / 15);
    // A map, so that the refusals are printed sorted by their word and look the same from one call
    // to the next. Answers for which unavailable_word is true are kept out of it and summed as
    // 503s.
    std::map<std::string, std::int64_t> refusals;
    std::int64_t unavailable = 0, unavailable_15 = 0;
    for (const answer_tally& a : o.answers) {
        if (unavailable_word(a.reason)) {
            unavailable += a.count;
            unavailable_15 += a.minute > store_minute - 15 ? a.count : 0;
        } else {
            refusals[a.reason] += a.count;
        }
    }
    std::printf("refusals:%s\n", refusals.empty() ? "     none" : "");
    for (const auto& [reason, count] : refusals)
        std::printf("  %-22s %lld\n", reason.c_str(), static_cast<long long>(count));
    std::printf("503s:         %lld, %lld in the last 15 minutes\n", static_cast<long long>(unavailable),
                static_cast<long long>(unavailable_15));
    std::printf("boxes:%s\n", o.boxes.empty() ? "        none has reported" : "");
    for (const box_heartbeat& b : o.boxes) {
        // A heartbeat stamped a little after o.now_ns would give a negative age; the max shows it
        // as 0 seconds ago.
        const double ago_s = static_cast<double>(std::max<std::int64_t>(0, o.now_ns - b.seen_ns)) / 1e9;
        std::printf("  %-22s pid %lld, started %s, seen %.0f s ago%s\n", platform::printable_name(b.box).c_str(),
                    static_cast<long long>(b.pid), local_time(b.started_s).c_str(), ago_s,
                    o.now_ns - b.seen_ns > silent_after_ns ? " (silent)" : "");
    }
}

// Only reads the store, and without the secret. The totals come from status(), the rates and the
// boxes from the separate overview that print_live_figures asks for.
int status_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, false); !e.empty())
        return usage_error(e);
    if (!args.empty())
        return usage_error("status takes no " + args.front());
    opened_store s;
    if (const std::string e = open_store(common, s, false); !e.empty())
        return fail(e);
    try {
        const box_status st = s.db->status();
        std::printf("keys made:    %lld (%lld remote, %lld withdrawn)\n", static_cast<long long>(st.keys),
                    static_cast<long long>(st.remote_keys), static_cast<long long>(st.revoked_keys));
        std::printf("keys used:    %lld\n", static_cast<long long>(st.keys_used));
        std::printf("ballots:      %lld counted (%lld from afar)\n", static_cast<long long>(st.ballots),
                    static_cast<long long>(st.remote_ballots));
        std::printf("hand-ins:     %lld, %lld in the last hour\n", static_cast<long long>(st.submissions),
                    static_cast<long long>(st.submissions_last_hour));
        std::printf("voting:       %s\n", voting_text(st.voting).c_str());
        print_live_figures(*s.db);
    } catch (const store_error& e) {
        return fail(e.what());
    }
    return exit_ok;
}

// Counts the stored ballots by handing them to tally as if they were files. Options that are the
// box's own are taken out, the rest is passed on for tally to judge, and tally's status becomes
// the exit status.
int results_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, true); !e.empty())
        return usage_error(e);
    bool receipts = false;
    std::vector<std::string> tally_args = {"--list", common.list};
    bool voters_given = false;
    for (const std::string& a : args) {
        // --receipts is the box's option and tally gets it through additions instead. Everything
        // else goes on in the order given.
        if (a == "--receipts")
            receipts = true;
        else
            tally_args.push_back(a);
        voters_given = voters_given || a == "--voters";
    }
    if (std::find(args.begin(), args.end(), "--show") != args.end())
        return usage_error("the prizegiving is ballotbox show");
    opened_store s;
    if (const std::string e = open_store(common, s, false); !e.empty())
        return fail(e);
    std::vector<stored_ballot> ballots;
    box_status st;
    try {
        ballots = s.db->counted_ballots();
        st = s.db->status();
    } catch (const store_error& e) {
        return fail(e.what());
    }
    if (!voters_given) {
        // Every key handed out and not withdrawn is a registered voter.
        tally_args.push_back("--voters");
        // Used when the user gave no --voters: with 120 keys made and 3 withdrawn, tally is told
        // of 117 voters.
        tally_args.push_back(std::to_string(st.keys - st.revoked_keys));
    }
    // The box's own lines are members of the report as tally builds it.
    tally::box_additions additions;
    additions.from_afar = st.remote_ballots;
    if (receipts) {
        // emplace makes the optional hold a list even when there are no ballots, so "asked for,
        // but none" stays different from "not asked for". The receipts are copied and not moved,
        // because the callback below still needs them.
        std::vector<std::string>& codes = additions.receipts.emplace();
        codes.reserve(ballots.size());
        for (const stored_ballot& b : ballots)
            codes.push_back(b.receipt);
        // Sorted: the order says nothing of when or whose.
        std::sort(codes.begin(), codes.end());
    }
    const tally::tally_run run = tally::run_tally(
        tally_args,
        [&](int entry_count) {
            // Called by tally once it knows how many entries the list has. It moves the receipts
            // out of ballots and empties their bytes as it goes, so it can serve one run only and
            // ballots is of no use afterwards.
            std::vector<tally::ballot_source> sources;
            sources.reserve(ballots.size());
            for (stored_ballot& b : ballots) {
                sources.push_back(tally::ballot_from_bytes(std::move(b.receipt), b.bytes, b.received_ns, entry_count));
                // A swap with a temporary string gives the memory back, where clear() would keep
                // the buffer for reuse.
                std::string().swap(b.bytes); // read: its memory goes back while the rest are read
            }
            return sources;
        },
        additions);
    for (const std::string& line : run.errors)
        std::fprintf(stderr, "ballotbox: %s\n", line.c_str());
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    // Output is buffered, so a full disk may show only at the flush. That turns the result into a
    // failure even when the count itself went well.
    return std::fflush(stdout) == 0 ? run.status : exit_failed;
}

// The entry count of the list as tally reads it: "" or why not.
std::string entry_count_of(const std::string& list, int& count)
{
    // A run of tally over no ballots, as in serve_command: its table then has one row for each
    // entry. count is written only on success.
    const std::vector<std::string> probe = {"--list", list, "--format", "json"};
    const tally::tally_run listed = tally::run_tally(probe, [](int) { return std::vector<tally::ballot_source>{}; });
    if (!listed.errors.empty())
        return listed.errors.front();
    count = static_cast<int>(listed.counted.table.size());
    return {};
}

// Hands in one ballot for a voter. The key, the ballot and the list are read and checked before
// the store is opened, so a bad file ends the command before the store is touched. The key is then
// looked up for a clear early message, and submit makes the decision that counts.
int add_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, true); !e.empty())
        return usage_error(e);
    std::string file, key_file;
    bool replace = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--replace") {
            replace = true;
        } else if (a == "--key-file") {
            if (i + 1 >= args.size())
                return usage_error("--key-file needs a file");
            key_file = args[++i];
        } else if (a == "--key") {
            return usage_error("a vote key is never taken on the command line, where ps shows it: put it in a "
                               "file and give --key-file FILE");
        } else if (!a.empty() && a[0] != '-' && file.empty()) {
            file = a;
        } else {
            return usage_error("add takes no " + a);
        }
    }
    if (file.empty() || key_file.empty())
        return usage_error("add needs the ballot's file and --key-file FILE holding its voter's key");
    platform::host_file key_text;
    if (const std::string e = platform::read_host_file(key_file, 4096, key_text); !e.empty())
        return fail("the vote key cannot be read from " + key_file + ": " + e);
    std::string key = key_text.bytes;
    // parse_key gets the key without the line end or spaces an editor may leave after it.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    platform::host_file ballot_file;
    if (const std::string e = platform::read_host_file(file, max_body_bytes, ballot_file); !e.empty())
        return fail(file + " cannot be read as a ballot: " + e);
    int entry_count = 0;
    if (const std::string e = entry_count_of(common.list, entry_count); !e.empty())
        return fail(e, exit_usage);

    std::string symbols;
    if (!parse_key(key, symbols))
        return fail(key_file + " holds no vote key: a key is 8 letters and digits, like BCDF-GH23");
    // Read as a hand-in is read: the same strict reader, the same list.
    ballot::ballot_contents contents;
    if (const std::string why = ballot::parse_ballot(ballot_file.bytes, entry_count, contents); !why.empty())
        return fail(file + " is not a ballot for the box's entry list (" + common.list + "): " + why);
    if (!start_crypto())
        return fail("the system's random source cannot be used");
    opened_store s;
    if (const std::string e = open_store(common, s, true); !e.empty())
        return fail(e);
    // The nickname in the ballot is in code page 437; this copy in UTF-8 is for messages only.
    // What the store compares, handle_key below, is made from the bytes as they are in the ballot.
    const std::string handle = platform::cp437_pictures_to_utf8(contents.handle);
    try {
        submission sub;
        sub.key = hash_key(s.secret, symbols);
        // A look ahead that lets the command name the key file and the receipt in its message. The
        // store may change between this and submit, for instance when the voter hands in from the
        // page, so the same refusals are handled again among the outcomes below.
        const key_lookup found = s.db->find_key(sub.key);
        if (found.standing == key_standing::unknown)
            return fail("the key in " + key_file +
                        " was not made with this store's secret; check it against the sheet");
        if (found.standing == key_standing::revoked)
            return fail("the key in " + key_file + " was withdrawn; its voter needs a new one");
        if (found.voted() && !replace)
            return fail("this key already has a ballot in the box (receipt " + found.receipt +
                        "); give --replace to put this one in its place");
        // A fresh random part on each run makes it a hand-in of its own and not another try of an
        // earlier one. The prefix shows in the id that it came through this command.
        sub.id = "organisers-" + hex(new_salt());
        sub.bytes = ballot_file.bytes;
        sub.handle_key = ballot::handle_key(contents.handle);
        // Replacing on purpose: made from the ballot in the box now, so
        // that one handed in since this was read is never replaced unseen.
        sub.based_on = replace ? found.receipt : std::string();
        // submit takes a batch and answers each submission in order; here the batch is one, so
        // front() is the answer to it.
        const std::vector<submit_result> results = s.db->submit(std::span<const submission>(&sub, 1));
        const submit_result& r = results.front();
        // Written without a default, so a compiler that warns about switches can point to an
        // outcome added later. Should a value match no case, control reaches the exit_failed at
        // the end of the function.
        switch (r.outcome) {
        case submit_outcome::stored:
        case submit_outcome::replaced:
        case submit_outcome::repeated:
            std::printf("The ballot of %s is in the box%s; its receipt is %s\n", handle.c_str(),
                        r.outcome == submit_outcome::replaced ? (" in place of " + found.receipt).c_str() : "",
                        r.receipt.c_str());
            // At this point the ballot is in the box. A failed flush says only that the receipt
            // may not have reached the reader.
            return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
        case submit_outcome::newer_ballot:
            return fail("a ballot of this key came in just now (receipt " + r.receipt + ", at " +
                        clock_time(r.received_ns) + "); look at it, then add again with --replace");
        case submit_outcome::handle_taken:
            return fail("another voter's key already hands in ballots as \"" + handle +
                        "\"; this ballot is not taken (a nickname is one voter's)");
        case submit_outcome::not_open: return fail("voting has not opened yet; this ballot is not taken");
        case submit_outcome::closed: return fail("voting has closed; this ballot is not taken");
        case submit_outcome::too_many_ballots:
            return fail("this key handed in many ballots just now; try again in " + std::to_string(r.retry_after_s) +
                        " s");
        case submit_outcome::unknown_key: return fail("the key is not known to this store");
        case submit_outcome::revoked_key: return fail("the key was withdrawn");
        }
    } catch (const store_error& e) {
        return fail(e.what());
    }
    return exit_failed;
}

// Needs no open store here: backup_sqlite_store works from the file names. The secret is not
// copied along, and its full path is printed so that it can be kept with the copy.
int backup_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, false); !e.empty())
        return usage_error(e);
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
        return usage_error("backup needs one new file to copy the store into");
    if (is_postgresql(common.store))
        return fail("a PostgreSQL store is copied with pg_dump while the boxes run: pg_dump --format=custom "
                    "--file ballots.dump DATABASE (see ballotbox(1)); keep " +
                        common.secret + " with it",
                    exit_usage);
    if (const std::string e = backup_sqlite_store(common.store, args[0]); !e.empty())
        return fail(e);
    std::error_code ignored;
    std::fprintf(stderr,
                 "ballotbox: the store is copied to %s; keep the secret %s with it: without it no key of the copy "
                 "is known\n",
                 platform::printable_name(args[0]).c_str(),
                 platform::printable_name(std::filesystem::absolute(common.secret, ignored).string()).c_str());
    return exit_ok;
}

// Makes every check on the copy before restore_sqlite_store touches the store: it is another file,
// it is a store this program can use, and its keys match the secret at hand. A refusal at any of
// these leaves the store as it was.
int restore_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, false); !e.empty())
        return usage_error(e);
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
        return usage_error("restore needs the file a backup made");
    if (is_postgresql(common.store))
        return fail("a PostgreSQL store is put back with pg_restore, the boxes stopped: pg_restore --clean "
                    "--if-exists --dbname DATABASE ballots.dump (see ballotbox(1))",
                    exit_usage);
    const std::string& copy = args[0];
    struct stat a {
    }, b{};
    // Device and inode number together name a file whatever path leads to it, so a symbolic or
    // hard link to the store is recognised too. If either stat fails, as when there is no store
    // yet, the question does not arise and the command goes on.
    if (::stat(copy.c_str(), &a) == 0 && ::stat(common.store.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev)
        return fail(copy + " is the store itself");
    if (const std::string e = check_sqlite_store_file(copy); !e.empty())
        return fail(e);
    // The copy's keys are hashed with its own secret: it must be the one
    // this store is used with, or no key of it would be known.
    if (const std::string check = recorded_secret_check(copy); !check.empty()) {
        box_secret secret{};
        // load_or_make_secret would make a new secret where none is, and a new one cannot match
        // the backup. Looking first gives the user the real reason and leaves no stray file
        // behind.
        if (::access(common.secret.c_str(), F_OK) != 0)
            return fail("there is no secret at " + common.secret +
                        "; put there the secret that went with the backup (or name it with --secret)");
        if (const std::string e = load_or_make_secret(common.secret, secret); !e.empty())
            return fail(e);
        const key_hash mine = secret_check_value(secret);
        if (!same_bytes(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), mine))
            return fail("the secret " + common.secret +
                        " is not the one the backup's keys were made with; put the secret that went with the backup "
                        "there (or name it with --secret)");
    }
    // Filled by restore_sqlite_store with the name the old store was kept under. When it stays
    // empty, the message says nothing of a kept store.
    std::string kept;
    if (const std::string e = restore_sqlite_store(common.store, copy, kept); !e.empty())
        return fail(e);
    std::fprintf(stderr, "ballotbox: %s is back as %s was%s\n", platform::printable_name(common.store).c_str(),
                 platform::printable_name(copy).c_str(),
                 kept.empty() ? "" : ("; the store as it was is kept as " + platform::printable_name(kept)).c_str());
    return exit_ok;
}

} // namespace

// Stands outside the unnamed namespace so that other code can call it, and therefore takes the
// store's options as text, the way a command line has them. It returns its trouble as a string and
// prints nothing.
std::string export_ballots(std::vector<std::string> store_options, const std::string& folder)
{
    common_options common;
    if (const std::string e = take_common(store_options, common, false); !e.empty())
        return e;
    // take_common leaves what it does not know, so anything still here is an option this function
    // cannot honour.
    if (!store_options.empty())
        return "no option " + store_options.front() + " here";
    opened_store s;
    if (const std::string e = open_store(common, s, false); !e.empty())
        return e;
    std::vector<stored_ballot> ballots;
    try {
        ballots = s.db->counted_ballots();
    } catch (const store_error& e) {
        return e.what();
    }
    // The ballots are the voters' until the prizegiving: no one else's to read.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return folder + " cannot be made: " + std::strerror(errno);
    // The mode given to mkdir counts only for a folder it makes. One that was there before, say
    // with mode 0755, leaves 055 under the mask and is set to 0700.
    if (struct stat st{};
        ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return folder + " cannot be made private (mode " + octal_mode(st.st_mode) + "): " + std::strerror(errno);
    std::vector<std::string> names;
    if (const std::string e = platform::list_host_folder(folder, names); !e.empty())
        return folder + ": " + e;
    // Old ballots in the folder would be counted along with the new ones when tally reads it.
    // Other files do not matter and are left alone.
    for (const std::string& name : names)
        if (name.size() > 4 && (name.substr(name.size() - 4) == ".VOT" || name.substr(name.size() - 4) == ".vot"))
            return folder + " already holds ballots (" + name + "); export into a new folder";
    // One write a file, dated on its descriptor, and one sync of the whole
    // folder's file system at the end: a sync a file took most of the time.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return folder + " cannot be opened: " + std::strerror(errno);
    // Keeps the folder open until the function returns, which is after the workers are joined;
    // they use the plain number dir.
    const closing_fd folder_fd(dir);
    // On every core: the time is the kernel's, a few calls a file.
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::string failure;
    // Run by the caller and the helpers alike, each drawing the next ballot's index from next
    // until none is left. ballots is only read here, so it needs no lock.
    const auto work = [&] {
        for (std::size_t i; (i = next++) < ballots.size();) {
            const stored_ballot& b = ballots[i];
            const std::string name = b.receipt + ".VOT";
            // Opened relative to the folder's descriptor, so the files go into the folder checked
            // above even if its path changes meanwhile. O_EXCL makes a name that exists an error
            // and not an overwrite.
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            std::string why;
            if (fd < 0) {
                why = folder + "/" + name + " cannot be made: " + std::strerror(errno);
            } else {
                // Closed at the end of this block, once for each ballot, so a large export holds
                // no more files open at once than there are workers.
                const closing_fd file(fd);
                if (!write_whole(fd, b.bytes))
                    why = folder + "/" + name + " could not be written: " + std::strerror(errno);
                // Dated as handed in, so that tally's newest-first rule reads them as the box did.
                const timespec times[2] = {{b.received_ns / 1'000'000'000, b.received_ns % 1'000'000'000},
                                           {b.received_ns / 1'000'000'000, b.received_ns % 1'000'000'000}};
                ::futimens(fd, times);
            }
            if (!why.empty()) {
                // Two workers can fail at the same moment, and a string must not be written by
                // both. Setting next to the end makes the others stop when they next draw an
                // index; files they are busy with are finished first.
                std::lock_guard lock(failure_mutex);
                failure = why;
                next = ballots.size();
                return;
            }
        }
    };
    // One helper for every 256 ballots, and with the caller at most four threads. 600 ballots on
    // eight cores give min(2, 3) = 2 helpers; below 256 the caller does it all, as starting a
    // thread would not pay.
    const std::size_t helpers = std::min<std::size_t>(
        ballots.size() / 256, std::max(1u, std::min(4u, std::thread::hardware_concurrency())) - 1);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();
    // Read without the lock, which is sound only because the joins are done.
    if (!failure.empty())
        return failure;
    // syncfs writes out everything pending on the file system that holds the folder, and so covers
    // all the new files in one call; it has to come after the workers are done.
    if (::syncfs(dir) != 0 || ::fsync(dir) != 0)
        return folder + " could not be synced to the disk: " + std::strerror(errno);
    return {};
}

namespace {

int export_command(std::vector<std::string> args)
{
    common_options common;
    if (const std::string e = take_common(args, common, false); !e.empty())
        return usage_error(e);
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
        return usage_error("export needs one folder to write into");
    // The parsed options are turned back into text for export_ballots, which parses them again.
    // The secret is passed on as already settled, so the default is not worked out a second time.
    std::vector<std::string> store_options = {"--store", common.store, "--secret", common.secret};
    if (!common.database_file.empty())
        store_options.insert(store_options.end(), {"--database-file", common.database_file});
    if (const std::string e = export_ballots(store_options, args[0]); !e.empty())
        return fail(e);
    std::fprintf(stderr, "ballotbox: the counted ballots are in %s\n", platform::printable_name(args[0]).c_str());
    return exit_ok;
}

} // namespace

// Reads a time as seconds since 1970, either "@" and the number itself or a date and time in this
// machine's zone. It returns false for anything else; seconds should be used only after true,
// since "@90s" is refused after 90 was already written to it.
bool parse_time(const std::string& text, std::int64_t& seconds)
{
    if (!text.empty() && text[0] == '@') {
        const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), seconds);
        return ec == std::errc{} && end == text.data() + text.size() && text.size() > 1;
    }
    // Tried in turn until one fits the whole text. "2026-12-27 18:00" fails the first format for
    // want of seconds and fits the second.
    for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M"}) {
        // Made anew for each format, because a try that fails halfway may leave fields filled in.
        // Seconds thus stay 0 for the formats without them.
        std::tm tm{};
        const char* end = strptime(text.c_str(), format, &tm);
        // strptime stops at the end of its format without minding what follows, so the text must
        // be at its end too, or "18:00 tomorrow" would pass.
        if (end && *end == '\0') {
            // Has mktime find out whether summer time holds on that date. The 0 left from above
            // would claim it does not, and times in summer would come out an hour off where clocks
            // change.
            tm.tm_isdst = -1;
            const std::time_t t = std::mktime(&tm);
            // mktime reports failure by this value, which is also the second just before 1970;
            // that one moment is therefore refused in this form.
            if (t == static_cast<std::time_t>(-1))
                return false;
            seconds = t;
            return true;
        }
    }
    return false;
}

// The way in for the program's commands: all holds the arguments from the command's name on, and
// the result is the exit status.
int run_command(std::span<const std::string> all)
{
    if (all.empty())
        return usage_error(
            "a command is needed: keys, serve, open, close, status, results, show, export, add, backup or restore");
    // Refers to the caller's string and not to args, so it is still good after args has been moved
    // into a command.
    const std::string& command = all[0];
    std::vector<std::string> args(all.begin() + 1, all.end());
    // --help is looked for among all the arguments before any command starts, so adding it to a
    // command such as close shows the help and changes nothing. The short -h counts only in the
    // command's place.
    if (command == "--help" || command == "-h" || command == "help" ||
        std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return exit_ok;
    }
    if (command == "keys")
        return keys_command(std::move(args));
    if (command == "serve")
        return serve_command(std::move(args));
    if (command == "open" || command == "close")
        return voting_command(command, std::move(args));
    if (command == "status")
        return status_command(std::move(args));
    if (command == "results")
        return results_command(std::move(args));
    if (command == "export")
        return export_command(std::move(args));
    if (command == "add")
        return add_command(std::move(args));
    if (command == "backup")
        return backup_command(std::move(args));
    if (command == "restore")
        return restore_command(std::move(args));
    return usage_error("no command " + command +
                       "; the commands are keys, serve, open, close, status, results, "
                       "show, export, add, backup and restore");
}

} // namespace ballotbox
