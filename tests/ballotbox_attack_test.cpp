// The ballot box under attack: the real program on a loopback port, sent
// what an attacker sends (huge Range headers, compressed bombs, slow and
// many connections, forged log lines, a second box on its port), while a
// voter goes on voting. Each attack must leave the box small, the voter
// answered quickly and the store as it was.

#include "ballot/ballot_file.h"
#include "ballotbox/sqlite_store.h"
#include "box_process.h"
#include "box_tests.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

using test_support::answer_field;
using test_support::ballot_of;
using test_support::box_process;
using test_support::http_reply;
using test_support::lines_of;
using test_support::program;
using test_support::raw_connection;
using test_support::read_file;
using test_support::run_binary;
using test_support::working_folder;
using test_support::write_file;
using clock_type = std::chrono::steady_clock;

const std::string list = "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n";
// The box starts at some 10 MB; every attack here once took it to gigabytes.
constexpr long peak_limit_kib = 200 * 1024;
constexpr auto voter_limit = std::chrono::milliseconds(1000);

std::string hand_in_request(const std::string& key, const std::string& id, const std::string& body,
                            const std::string& extra = "")
{
    return "POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + key + "\r\nX-Submission-Id: " + id +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

std::string get_request(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: box\r\n" + extra + "\r\n";
}

// The page's files as its build leaves them: a manifest, and compressed
// copies (the brotli one marked, so that the test sees which was sent).
const std::string page_html = "<!doctype html><html><head><script src=\"starfield.js\"></script></head></html>\n";
std::string page_script()
{
    std::string s;
    for (int i = 0; i < 4000; ++i)
        s += "console.log(\"line " + std::to_string(i) + "\");\n";
    return s;
}

void write_page(const std::string& folder)
{
    ::mkdir(folder.c_str(), 0755);
    write_file(folder + "/index.html", page_html);
    write_file(folder + "/index.html.br", "brotli bytes of the page");
    write_file(folder + "/index.html.gz", "gzip bytes of the page");
    write_file(folder + "/starfield.js", page_script());
    write_file(folder + "/starfield.js.gz", "gzip bytes of the script");
    write_file(folder + "/starfield.wasm", std::string("\0asm\1\0\0\0", 8));
    write_file(folder + "/page-manifest.txt", "# the page\n"
                                              "index.html\ttext/html; charset=utf-8\t\"page1\"\tbr gzip\n"
                                              "starfield.js\ttext/javascript; charset=utf-8\t\"script1\"\tgzip\n"
                                              "starfield.wasm\tapplication/wasm\t\"module1\"\t-\n");
    // What a build folder also holds, and must never be served.
    write_file(folder + "/CMakeCache.txt", "CMAKE_SECRET_PATH=/home/organiser\n");
    write_file(folder + "/Makefile", "all:\n");
}

// A box on a loopback port with the test page, keys made, in a folder of its own.
struct attack_box {
    working_folder folder{"ballotbox_attack"};
    std::vector<std::string> keys;
    std::unique_ptr<box_process> box;
    std::string log = (folder.path() / "box.log").string();

    explicit attack_box(std::vector<std::string> args = {}, int key_count = 4)
    {
        test_support::raise_open_files();
        write_file("nxv.dat", list);
        keys = lines_of(run_binary(program("ballotbox") + " keys --count " + std::to_string(key_count) +
                                   " --sheet sheet.html 2>/dev/null")
                            .out);
        EXPECT_EQ(keys.size(), static_cast<std::size_t>(key_count));
        write_page("page");
        args.insert(args.begin(), {"--web", "page"});
        box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(), args, log);
    }
    http_reply send(const std::string& bytes, const std::string& from = "127.0.0.1", int wait_ms = 10000)
    {
        raw_connection c(box->port(), from);
        c.send(bytes);
        return c.read_reply(wait_ms);
    }
    std::map<std::string, std::string> held() const
    {
        std::map<std::string, std::string> out;
        for (const ballotbox::stored_ballot& b : ballotbox::open_sqlite_store("box.sqlite")->counted_ballots())
            out[b.receipt] = b.bytes;
        return out;
    }
    // How long the voter waits for the entry list right now.
    clock_type::duration voter_wait()
    {
        const auto start = clock_type::now();
        const http_reply r = send(get_request("/api/list"), "127.0.0.1", 5000);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, list);
        return clock_type::now() - start;
    }
};

std::string generated(const std::string& command)
{
    const test_support::process_result r = run_binary(command);
    EXPECT_EQ(r.status, 0) << command;
    return r.out;
}

TEST(ballotbox_attack, each_hostile_request_is_refused_and_leaves_the_box_small_and_the_store_as_it_was)
{
    attack_box a;
    const std::string ballot = ballot_of("ivy", {7, 3, -1});
    const http_reply first = a.send(hand_in_request(a.keys[0], "submission-1", ballot));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::map<std::string, std::string> before = a.held();
    ASSERT_EQ(before.size(), 1u);

    // Each of the 2 700 parts the whole file, in 8 KB of header.
    std::string ranges = "Range: bytes=0-";
    for (int i = 1; i < 2700; ++i)
        ranges += ",0-";
    ranges += "\r\n";
    // Over a gigabyte of zeros, each under 64 KiB compressed.
    const std::string brotli_bomb = generated("head -c 1G /dev/zero | brotli -q 5 -c");
    const std::string gzip_bomb = generated("head -c 50M /dev/zero | gzip -9 -c");
    ASSERT_LT(brotli_bomb.size(), 4096u);
    ASSERT_LT(gzip_bomb.size(), 65536u);
    std::string chunked = "POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + a.keys[1] +
                          "\r\nX-Submission-Id: submission-2\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 300; ++i)
        chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string huge_header =
        "GET /api/list HTTP/1.1\r\nHost: box\r\nX-Padding: " + std::string(20000, 'p') + "\r\n\r\n";

    struct attack {
        std::string what, bytes;
        std::set<int> statuses;
        std::string body_has; // part of the answer's body, "" for any
    };
    const std::vector<attack> attacks = {
        {"a Range of 2 700 parts", get_request("/starfield.js", ranges), {200}, "line 3999"},
        {"a brotli bomb as a ballot",
         hand_in_request(a.keys[1], "submission-3", brotli_bomb, "Content-Encoding: br\r\n"),
         {415},
         "\"error\""},
        {"a gzip bomb as a ballot",
         hand_in_request(a.keys[1], "submission-4", gzip_bomb, "Content-Encoding: gzip\r\n"),
         {415},
         "\"error\""},
        {"a gzip bomb as a transfer coding",
         hand_in_request(a.keys[1], "submission-5", gzip_bomb, "Transfer-Encoding: gzip, chunked\r\n"),
         {400, 415},
         ""},
        {"a chunked body of 300 KiB", chunked, {413}, "64 KiB"},
        {"a declared body of 300 MiB",
         "POST /api/ballot HTTP/1.1\r\nHost: box\r\nContent-Length: 314572800\r\n\r\n" + std::string(4096, 'x'),
         {413},
         "64 KiB"},
        {"headers of 20 KB", huge_header, {431}, "16 KiB"},
        {"the build's cache", get_request("/CMakeCache.txt"), {404}, "not_found"},
        {"the build's Makefile", get_request("/Makefile"), {404}, "not_found"},
        {"the manifest", get_request("/page-manifest.txt"), {404}, "not_found"},
        {"a compressed copy by name", get_request("/index.html.br"), {404}, "not_found"},
        {"a climb out of the folder", get_request("/../etc/passwd"), {400, 404}, ""},
        {"an encoded climb", get_request("/%2e%2e/%2e%2e/etc/passwd"), {404}, "not_found"},
        {"an unknown API path", get_request("/api/nothing"), {404}, "\"error\""},
        {"a PUT of a ballot",
         "PUT /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + a.keys[1] +
             "\r\nX-Submission-Id: submission-6\r\nContent-Length: " + std::to_string(ballot.size()) + "\r\n\r\n" +
             ballot,
         {404, 405},
         "\"error\""},
        {"a POST to the page", "POST / HTTP/1.1\r\nHost: box\r\nContent-Length: 2\r\n\r\nhi", {404, 405}, "\"error\""},
    };
    for (const attack& at : attacks) {
        const http_reply r = a.send(at.bytes);
        EXPECT_TRUE(at.statuses.count(r.status)) << at.what << ": " << r.status << "\n" << r.head;
        if (!at.body_has.empty()) {
            EXPECT_NE(r.body.find(at.body_has), std::string::npos) << at.what << ": " << r.body.substr(0, 200);
        }
        EXPECT_EQ(r.header("Content-Range"), "") << at.what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << at.what;
        EXPECT_LT(a.voter_wait(), voter_limit) << "after " << at.what;
    }
    // A header that comes before its body is refused the same, on a new
    // connection or on one kept from an earlier request.
    for (const bool kept : {false, true}) {
        raw_connection c(a.box->port(), "127.0.5.1");
        if (kept) {
            c.send(get_request("/api/list"));
            EXPECT_EQ(c.read_reply(5000).status, 200);
        }
        c.send("POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + a.keys[2] +
               "\r\nX-Submission-Id: submission-7\r\nContent-Length: 65537\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.send(std::string(65537, 'x'));
        const http_reply r = c.read_reply(5000);
        EXPECT_EQ(r.status, 413) << (kept ? "on a kept connection" : "on a new connection");
        EXPECT_NE(r.body.find("64 KiB"), std::string::npos) << r.body;
    }
    const std::string script = page_script();
    const http_reply whole = a.send(get_request("/starfield.js", ranges));
    EXPECT_TRUE(whole.body == script) << whole.body.size(); // the whole file once, never 2 700 copies of it
    EXPECT_EQ(a.held(), before);
    EXPECT_LT(a.box->peak_kib(), peak_limit_kib);
    std::printf("peak memory after every single-request attack: %ld MiB\n", a.box->peak_kib() / 1024);
}

TEST(ballotbox_attack, a_thousand_slow_connections_leave_a_voter_answered_at_once)
{
    attack_box a({}, 20);
    // 1 000 connections from 20 addresses, each trickling its header a byte
    // every half second for 3 s.
    std::vector<raw_connection> slow;
    for (int i = 0; i < 1000; ++i) {
        slow.emplace_back(a.box->port(), "127.0.1." + std::to_string(1 + i % 20));
        ASSERT_TRUE(slow.back().is_open()) << i;
        slow.back().send("POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: ");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; round < 6 && !done; ++round) {
            for (raw_connection& c : slow)
                c.send("B");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    clock_type::duration longest{};
    for (int v = 0; v < 20; ++v) {
        const auto start = clock_type::now();
        const http_reply r =
            a.send(hand_in_request(a.keys[static_cast<std::size_t>(v)], "slow-hand-in-" + std::to_string(v),
                                   ballot_of("voter" + std::to_string(v), {v % 10, 1, -1})),
                   "127.0.0.1", 5000);
        longest = std::max(longest, clock_type::now() - start);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(answer_field(r.body, "receipt").empty()) << r.body;
    }
    done = true;
    trickle.join();
    EXPECT_LT(longest, voter_limit);
    EXPECT_EQ(a.held().size(), 20u);
    EXPECT_LT(a.box->peak_kib(), peak_limit_kib);
    std::printf("with 1 000 slow connections: the slowest of 20 hand-ins took %.0f ms; peak memory %ld MiB\n",
                std::chrono::duration<double, std::milli>(longest).count(), a.box->peak_kib() / 1024);
}

TEST(ballotbox_attack, one_address_holds_64_connections_the_next_is_refused_and_others_are_served)
{
    attack_box a;
    std::vector<raw_connection> held;
    for (int i = 0; i < 64; ++i) {
        held.emplace_back(a.box->port(), "127.0.2.9");
        ASSERT_TRUE(held.back().send("GET /api/list HTTP/1.1\r\n"));
    }
    // The box takes them in turn: the 64 are its before the 65th comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw_connection over(a.box->port(), "127.0.2.9");
    over.send(get_request("/api/list"));
    const http_reply refused = over.read_reply(3000);
    EXPECT_TRUE(refused.status == 429 || refused.status == -1) << refused.head;
    EXPECT_TRUE(over.closed_within(3000));
    EXPECT_EQ(a.send(get_request("/api/list"), "127.0.2.10").status, 200);
    EXPECT_LT(a.voter_wait(), voter_limit);

    // One of the 64 ends: its address may connect once more.
    held.front().send("Host: box\r\n\r\n");
    EXPECT_EQ(held.front().read_reply(3000).status, 200);
    held.erase(held.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a.send(get_request("/api/list"), "127.0.2.9").status, 200);

    // Behind a trusted proxy every voter comes from its address: no limit.
    attack_box proxied({"--trusted-proxy", "127.0.2.20"});
    std::vector<raw_connection> through;
    for (int i = 0; i < 100; ++i) {
        through.emplace_back(proxied.box->port(), "127.0.2.20");
        through.back().send("GET /api/list HTTP/1.1\r\n");
    }
    for (raw_connection& c : through)
        c.send("Host: box\r\n\r\n");
    int answered = 0;
    for (raw_connection& c : through)
        answered += c.read_reply(3000).status == 200;
    EXPECT_EQ(answered, 100);
}

TEST(ballotbox_attack, a_header_or_body_trickled_past_its_deadline_is_cut_off_however_steady_the_trickle)
{
    attack_box a({"--read-timeout", "3"});
    const auto trickle = [&](const std::string& start, std::string& got) {
        raw_connection c(a.box->port(), "127.0.3.1");
        c.send(start);
        const auto begun = clock_type::now();
        // A byte every 300 ms: each read is quick, the whole is not.
        while (clock_type::now() - begun < std::chrono::seconds(8)) {
            if (!c.send("a"))
                break;
            const http_reply r = c.read_reply(300);
            if (r.status != -1) {
                got = std::to_string(r.status);
                break;
            }
        }
        if (got.empty())
            got = c.closed_within(1000) ? "closed" : "open";
        return clock_type::now() - begun;
    };
    std::string header_end, body_end;
    clock_type::duration header_time{}, body_time{};
    std::thread header([&] { header_time = trickle("GET /api/list HTTP/1.1\r\nX-Slow: ", header_end); });
    std::thread body([&] {
        body_time = trickle("POST /api/ballot HTTP/1.1\r\nHost: box\r\nX-Vote-Key: " + a.keys[0] +
                                "\r\nX-Submission-Id: submission-1\r\nContent-Length: 1000\r\n\r\n",
                            body_end);
    });
    header.join();
    body.join();
    EXPECT_EQ(header_end, "closed");
    EXPECT_EQ(body_end, "408");
    for (const auto t : {header_time, body_time}) {
        EXPECT_GT(t, std::chrono::milliseconds(2500));
        EXPECT_LT(t, std::chrono::milliseconds(5000));
    }
    EXPECT_TRUE(a.held().empty());
}

TEST(ballotbox_attack, a_second_box_on_a_taken_port_refuses_to_start_and_the_first_answers_everything)
{
    attack_box a;
    const auto second = run_binary(program("ballotbox") + " serve --store other.sqlite --listen 127.0.0.1:" +
                                   std::to_string(a.box->port()) + " 2>&1");
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.out.find("is taken"), std::string::npos) << second.out;
    // What it would have served, then why it does not: the refusal is the last word.
    EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
    EXPECT_NE(second.out.substr(second.out.rfind('\n', second.out.size() - 2) + 1).find("is taken"), std::string::npos)
        << second.out;
    int answered = 0;
    for (int i = 0; i < 100; ++i)
        answered += a.send(get_request("/api/list")).status == 200;
    EXPECT_EQ(answered, 100);

    // Nor does a box start on a page that was never built.
    ::mkdir("unbuilt", 0755);
    const auto unbuilt = run_binary(program("ballotbox") + " serve --store other.sqlite --web unbuilt --listen "
                                                           "127.0.0.1:0 2>&1");
    EXPECT_EQ(unbuilt.status, 2);
    EXPECT_NE(unbuilt.out.find("make web"), std::string::npos) << unbuilt.out;
}

TEST(ballotbox_attack, a_path_made_to_forge_log_lines_is_one_escaped_line_and_no_key_is_logged)
{
    attack_box a;
    struct forgery {
        std::string target;
        std::string marker; // what its log line holds
    };
    const std::vector<forgery> forgeries = {
        {"/api/list%0A2030-01-01T00:00:00.000Z%20POST%20/api/open%20200", "/api/list%0A2030"},
        {"/x\x80\xffred", "/x\\x80\\xffred"},
        {"/x\x1b[31mred", "-"},               // a control byte in the target: refused before it is read
        {"/api/nothing?key=\r\nforged", "-"}, // a raw CR in the target: not even read
    };
    for (const forgery& f : forgeries)
        a.send("GET " + f.target + " HTTP/1.1\r\nHost: box\r\n\r\n");
    const http_reply r = a.send(hand_in_request(a.keys[0], "submission-1", ballot_of("jo", {1, 2, 3})));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(a.box->stop(), 0);
    const std::vector<std::string> log = lines_of(read_file(a.log));
    int requests = 0;
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("forged"), std::string::npos) << line;
        EXPECT_EQ(line.find(a.keys[0].substr(0, 4)), std::string::npos) << line;
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
        })) << line;
        if (line.size() > 24 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z')
            ++requests;
    }
    EXPECT_EQ(requests, 5) << read_file(a.log);
    for (const forgery& f : forgeries)
        if (f.marker != "-") {
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [&](const std::string& l) { return l.find(f.marker) != std::string::npos; }),
                      1)
                << f.marker;
        }
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find(" POST /api/ballot 200 ") != std::string::npos; }),
              1);
}

TEST(ballotbox_attack, a_stop_answers_the_hand_in_in_flight_and_ends_the_idle_connections)
{
    attack_box a;
    const std::string ballot = ballot_of("kim", {4, 5, 6});
    const std::string request = hand_in_request(a.keys[0], "submission-1", ballot);
    raw_connection in_flight(a.box->port());
    in_flight.send(request.substr(0, request.size() - 20));
    raw_connection idle(a.box->port(), "127.0.4.1");
    idle.send(get_request("/api/list"));
    ASSERT_EQ(idle.read_reply(3000).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopped = clock_type::now();
    ::kill(a.box->pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(idle.closed_within(2000));
    in_flight.send(request.substr(request.size() - 20));
    const http_reply answered = in_flight.read_reply(5000);
    EXPECT_EQ(answered.status, 200) << answered.head;
    EXPECT_FALSE(answer_field(answered.body, "receipt").empty()) << answered.body;
    EXPECT_EQ(answered.header("Connection"), "close");
    EXPECT_EQ(a.box->wait_for_exit(6), 0);
    EXPECT_LT(clock_type::now() - stopped, std::chrono::seconds(6));
    const std::map<std::string, std::string> held = a.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->first, answer_field(answered.body, "receipt"));
    EXPECT_EQ(held.begin()->second, ballot);
}

TEST(ballotbox_attack, the_page_is_served_from_its_manifest_compressed_when_asked_and_cached_by_its_etag)
{
    attack_box a;
    const std::string script = page_script();
    struct page_case {
        std::string what, path, extra;
        int status;
        std::string body, encoding, cache;
    };
    const std::vector<page_case> cases = {
        {"the page", "/", "", 200, page_html, "", "no-cache"},
        {"the page by name", "/index.html", "", 200, page_html, "", "no-cache"},
        {"brotli first", "/", "Accept-Encoding: gzip, deflate, br\r\n", 200, "brotli bytes of the page", "br",
         "no-cache"},
        {"gzip when brotli is refused", "/", "Accept-Encoding: br;q=0, gzip\r\n", 200, "gzip bytes of the page", "gzip",
         "no-cache"},
        {"a script", "/starfield.js", "Accept-Encoding: br, gzip\r\n", 200, "gzip bytes of the script", "gzip",
         "public, max-age=3600"},
        {"a script to one who takes nothing compressed", "/starfield.js", "Accept-Encoding: identity\r\n", 200, script,
         "", "public, max-age=3600"},
        {"the module", "/starfield.wasm", "Accept-Encoding: br, gzip\r\n", 200, std::string("\0asm\1\0\0\0", 8), "",
         "public, max-age=3600"},
        {"the page already held", "/", "If-None-Match: \"page1\"\r\n", 304, "", "", "no-cache"},
        {"the brotli page already held", "/", "Accept-Encoding: br\r\nIf-None-Match: W/\"x\", \"page1-br\"\r\n", 304,
         "", "br", "no-cache"},
        {"an older page held", "/", "If-None-Match: \"page0\"\r\n", 200, page_html, "", "no-cache"},
    };
    for (const page_case& c : cases) {
        const http_reply r = a.send(get_request(c.path, c.extra));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << c.what;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.what;
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.what;
        EXPECT_FALSE(r.header("ETag").empty()) << c.what;
        const bool html = c.path == "/" || c.path == "/index.html";
        EXPECT_EQ(r.header("Content-Security-Policy").find("default-src 'none'; script-src 'self' 'wasm-unsafe-eval'"),
                  html ? 0u : std::string::npos)
            << c.what;
        if (c.path != "/starfield.wasm") {
            EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.what;
        }
    }
    // HEAD: the headers of GET, no body.
    raw_connection head(a.box->port());
    head.send("HEAD /starfield.js HTTP/1.1\r\nHost: box\r\n\r\n");
    const http_reply h = head.read_reply(3000, true);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), std::to_string(script.size()));
    head.send(get_request("/api/list")); // the same connection goes on: no body was left in it
    EXPECT_EQ(head.read_reply(3000).body, list);
    // The box's own answers are never kept.
    const http_reply api = a.send(get_request("/api/list"));
    EXPECT_EQ(api.header("Cache-Control"), "no-store");
    EXPECT_EQ(api.header("Content-Security-Policy"), "");
}

} // namespace
