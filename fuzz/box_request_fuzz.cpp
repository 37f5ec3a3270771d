// A request as the box reads it, from fuzzed bytes: byte 0 picks the entry
// list's length (1 to 20) and how the bytes arrive in pieces; the rest is
// read twice. Once split at NUL bytes as a hand-in's vote key, submission id
// and body, through ballotbox::read_submission and the key parser, and as
// those fields in a hand-in over HTTP; once as raw bytes off the wire. Both
// HTTP requests go the whole way: the parser under the server's limits,
// the refusals before a body is read, the page's files, and a box_service
// on a SQLite store in a temporary folder (one known key: BCDF-GH23).

#include "ballot/ballot_file.h"
#include "ballotbox/box.h"
#include "ballotbox/http_exchange.h"
#include "ballotbox/page_files.h"
#include "ballotbox/sqlite_store.h"
#include "ballotbox/vote_key.h"
#include "fuzz/fuzz_check.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string page_html = "<!doctype html><title>vote</title>\n";
const std::string page_script = "console.log('vote');\n";

// The box, its store and its page, made once for the whole run.
struct harness {
    fs::path folder;
    std::unique_ptr<ballotbox::store> db;
    std::unique_ptr<ballotbox::box_service> box;
    ballotbox::page_files page;
    std::vector<std::string> trusted = {"127.0.0.9"};
    ballotbox::exchange_place place;
    std::atomic<std::int64_t> clock_ns{1'800'000'000'000'000'000};

    harness()
    {
        folder = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                 ("box_request_fuzz_" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "page");
        std::ofstream(folder / "page" / "index.html", std::ios::binary) << page_html;
        std::ofstream(folder / "page" / "index.html.gz", std::ios::binary) << "gzip of the page";
        std::ofstream(folder / "page" / "app.js", std::ios::binary) << page_script;
        std::ofstream(folder / "page" / "page-manifest.txt", std::ios::binary)
            << "index.html\ttext/html; charset=utf-8\t\"p1\"\tgzip\napp.js\ttext/javascript\t\"s1\"\t-\n";
        fuzz::check(ballotbox::load_page_files((folder / "page").string(), page).empty(), "the page does not load");
        place.page = &page;
        place.trusted_proxies = &trusted;

        ballotbox::start_crypto();
        db = ballotbox::open_sqlite_store((folder / "box.sqlite").string());
        ballotbox::box_config config;
        config.list_bytes = "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n";
        config.entry_count = 3;
        config.secret.fill(7);
        std::string symbols;
        ballotbox::parse_key("BCDF-GH23", symbols);
        const ballotbox::new_key_record key{ballotbox::hash_key(config.secret, symbols), false};
        db->add_keys(std::span(&key, 1));
        // A minute passes between requests: no address is ever held back
        // by the wrong keys of inputs before it.
        config.now_ns = [this] { return clock_ns += 61'000'000'000; };
        box = std::make_unique<ballotbox::box_service>(std::move(config), *db);
    }
    ~harness()
    {
        box.reset();
        db.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

harness& the_harness()
{
    static harness h;
    return h;
}

// Bytes through the parser in pieces of `piece` bytes, as reads would give
// them, then the answer the server would send; nothing when the client
// would just be dropped.
std::optional<ballotbox::http_answer> exchange(harness& h, std::string_view bytes, std::size_t piece)
{
    ballotbox::request_parser parser;
    ballotbox::limit_parser(parser);
    boost::system::error_code ec;
    std::string pending;
    bool header_checked = false;
    std::size_t at = 0;
    while (!parser.is_done()) {
        if (at < bytes.size()) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            pending.append(bytes.substr(at, n));
            at += n;
        } else if (pending.empty()) {
            // The client stops sending: a partial request ends unanswered.
            if (parser.got_some())
                parser.put_eof(ec);
            if (!parser.is_done())
                return ballotbox::refuse_unread(ec ? ec : boost::beast::http::error::partial_message, false);
            break;
        }
        const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (ec == boost::beast::http::error::need_more) {
            ec = {};
            if (at >= bytes.size() && !pending.empty()) {
                pending.clear(); // nothing more will come to complete it
            }
            continue;
        }
        if (ec)
            return ballotbox::refuse_unread(ec, false);
        if (parser.is_header_done() && !header_checked) {
            header_checked = true;
            if (std::optional<ballotbox::http_answer> refused = ballotbox::refuse_header(parser))
                return refused;
        }
    }
    const ballotbox::http_request& request = parser.get();
    fuzz::check(request.body().size() <= ballotbox::max_body_bytes, "a body over 64 KiB was read");
    if (ballotbox::is_page_request(h.place, request)) {
        ballotbox::http_answer a = ballotbox::page_answer(h.place, request);
        const std::string_view body = a.body();
        if (a.status == 200)
            fuzz::check(body == page_html || body == page_script || body == "gzip of the page",
                        "a page answer that is no page file");
        return a;
    }
    return ballotbox::answer_of(
        h.box->handle(ballotbox::box_request_of(h.place, request, bytes.size() % 2 ? "127.0.0.9" : "127.0.0.1")));
}

void check_answer(const std::optional<ballotbox::http_answer>& answer)
{
    if (!answer)
        return;
    fuzz::check(answer->status >= 200 && answer->status <= 599, "an answer with an odd status");
    const std::string head = ballotbox::answer_head(*answer, true);
    fuzz::check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0, "a head that does not end");
    // Every line of the head ends in CR LF and holds no other control byte:
    // nothing a request says can add a header or split the answer.
    for (std::size_t i = 0; i + 4 < head.size(); ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        if (c == '\r')
            fuzz::check(head[i + 1] == '\n', "a bare CR in an answer's head");
        else if (c == '\n')
            fuzz::check(i > 0 && head[i - 1] == '\r', "a bare LF in an answer's head");
        else
            fuzz::check(c >= 0x20 && c != 0x7f, "a control byte in an answer's head");
    }
    fuzz::check(head.find("X-Content-Type-Options: nosniff\r\n") != std::string::npos, "an answer without nosniff");
    if (answer->status >= 400) {
        const std::string_view body = answer->body();
        fuzz::check(body.substr(0, 11) == "{\"error\": \"", "a refusal without its word");
    }
    const std::string logged = ballotbox::escaped_for_log(answer->log_note);
    fuzz::check(std::none_of(logged.begin(), logged.end(),
                             [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }),
                "a log field that could break a line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int entries = data[0] % 20 + 1;
    const std::size_t piece = std::size_t{1} << (data[0] >> 5); // 1 to 128 bytes a read
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view raw = rest;
    ballotbox::box_request request;
    std::string* fields[] = {&request.vote_key, &request.submission_id, &request.body};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? rest.find('\0') : std::string_view::npos;
        *fields[i] = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    // The key parser: a key read has 8 symbols of the alphabet, and reads
    // back the same from its printed form.
    std::string symbols;
    if (ballotbox::parse_key(request.vote_key, symbols)) {
        fuzz::check(symbols.size() == ballotbox::key_symbols, "a key of the wrong length");
        fuzz::check(std::all_of(symbols.begin(), symbols.end(),
                                [](char c) { return ballotbox::key_alphabet.find(c) != std::string_view::npos; }),
                    "a key outside the alphabet");
        std::string again;
        fuzz::check(ballotbox::parse_key(ballotbox::format_key(symbols), again) && again == symbols,
                    "a printed key reads back differently");
    }

    ballotbox::submission_fields fields_read;
    ballotbox::box_response refused;
    if (ballotbox::read_submission(request, entries, fields_read, refused)) {
        fuzz::check(!symbols.empty() && fields_read.key_symbols == symbols, "a hand-in without its key");
        const std::string& id = fields_read.id;
        fuzz::check(id.size() >= ballotbox::min_submission_id && id.size() <= ballotbox::max_submission_id &&
                        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                            std::string::npos,
                    "an id that could name anything");
        fuzz::check(request.body.size() <= ballotbox::max_body_bytes, "an oversized body taken");
        ballot::ballot_contents ballot;
        fuzz::check(ballot::parse_ballot(request.body, entries, ballot).empty(), "a hand-in that is no ballot");
        fuzz::check(fields_read.handle == ballot.handle && fields_read.handle_key == ballot::handle_key(ballot.handle),
                    "a hand-in under another handle");
    } else {
        const int s = refused.status;
        fuzz::check(s == 400 || s == 401 || s == 403 || s == 413 || s == 422, "a refusal with an odd status");
        // The answer is JSON a page can read: no raw control character in it.
        const std::string& body = refused.body;
        fuzz::check(body.rfind("{\"error\": \"", 0) == 0 && body.find("\"message\": \"") != std::string::npos,
                    "a refusal without its word and sentence");
        fuzz::check(
            std::none_of(body.begin(), body.end() - 1, [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
            "a raw control character in an answer");
    }

    // The same fields as a hand-in over HTTP, and the bytes as they came.
    harness& h = the_harness();
    const std::string hand_in = "POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + request.vote_key +
                                "\r\nX-Submission-Id: " + request.submission_id +
                                "\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" +
                                request.body;
    const std::optional<ballotbox::http_answer> handed = exchange(h, hand_in, piece);
    check_answer(handed);
    if (handed && handed->status == 200)
        fuzz::check(handed->body().find("\"receipt\": \"") != std::string_view::npos,
                    "a hand-in taken without receipt");
    check_answer(exchange(h, raw, piece));
    return 0;
}
