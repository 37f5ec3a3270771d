// The shell's hand-in against a hostile box: a loopback server of the
// test's own that answers with broken JSON, endless or huge answers, no
// answer at all, refusals and newer ballots. The real build/bin/ballot is
// run, headless with an input script and as the --hand-in command; every
// run is bounded in time, and the ballot file must come out as it went in.

#include "ballot/ballot_file.h"
#include "ballot/hand_in.h"
#include "test_support.h"
#include "x_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the built `ballot` program against a small HTTP server inside the test and checks its
// output, exit status, files and the requests it sent. A hostile_box accepts connections on its
// own thread, one at a time: it reads and records a request, then hands the connection to an
// answer_fn that writes whatever the case calls for. A test makes its folder first, because
// commands and files go by relative names, then the box, whose port goes into the command line.
// run_timed or started_program runs the client, and requests() shows what arrived. Only the list
// of requests and the stop flag pass between the threads while the box runs.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using test_support::program;
using test_support::read_file;
using test_support::run_binary;
using test_support::working_folder;
using test_support::write_file;
using clock_type = std::chrono::steady_clock;

// What the box was sent.
struct seen_request {
    // path is the request target as sent, so a query string would still be part of it.
    std::string method, path, body;
    std::map<std::string, std::string> headers; // names in lower case
    // Stamped once the whole request is in and before any answer goes out, so the gap between two
    // requests contains the client's full pause.
    clock_type::time_point at;
    // The name must be given in lower case. An absent header and an empty one both give "", so a
    // test that has to tell them apart counts in headers instead.
    std::string header(const std::string& name) const
    {
        const auto at = headers.find(name);
        return at == headers.end() ? std::string() : at->second;
    }
};

// How the box answers its n-th request (from 0), on the connection fd.
using answer_fn = std::function<void(int fd, int n, const seen_request&, const std::atomic<bool>& stopping)>;

// send may take part of the bytes, so the rest is offered again until none is left. A failure ends
// it silently, since a client that hangs up on a bad answer is expected here. MSG_NOSIGNAL keeps
// that hang-up from killing the test program with SIGPIPE.
void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Content-Length is counted from the body, so the framing is right even when the JSON inside is
// broken. Each extra header must bring its own line end, as in "Retry-After: 2\r\n", because the
// blank line follows directly.
std::string http(int status, const std::string& body, const std::string& extra_headers = "")
{
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// The bytes are captured by value: the answer runs later on the server thread, when the caller's
// temporary string is gone.
answer_fn always(const std::string& bytes)
{
    return [bytes](int fd, int, const seen_request&, const std::atomic<bool>&) { send_all(fd, bytes); };
}

// One answer a request, in turn; the last one again after that.
answer_fn in_turn(std::vector<std::string> answers)
{
    // n is held to the last index: with two answers, requests 0, 1 and 2 get answers 0, 1 and 1.
    // The list must hold at least one answer.
    return [answers](int fd, int n, const seen_request&, const std::atomic<bool>&) {
        send_all(fd, answers[std::min<std::size_t>(static_cast<std::size_t>(n), answers.size() - 1)]);
    };
}

// Holds the connection and says nothing until the test ends.
void stall(int fd, int, const seen_request&, const std::atomic<bool>& stopping)
{
    // The 20 ms poll is there so that the stop flag is seen soon; a plain recv would block the
    // destructor's join for as long as the client stays.
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            // Anything the client still sends is dropped a byte at a time; what matters is a
            // result of 0 or less, which tells that it closed.
            char c = 0;
            if (::recv(fd, &c, 1, 0) <= 0)
                return; // the client went
        }
    }
}

// An answer that never ends: a header, then bytes for as long as the
// client reads them.
void endless(int fd, int, const seen_request&, const std::atomic<bool>& stopping)
{
    // Without a Content-Length the body runs until the connection ends, and the JSON string opened
    // here is not closed, so the client has to stop by a limit of its own.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"message\": \"");
    const std::string chunk(4096, 'a');
    // Once the client has closed the connection, send fails and the loop ends.
    while (!stopping && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}

// The listener and the port are set before the thread starts and stay as they are while it runs.
// Afterwards requests_ is shared under mutex_, and stopping_ is the one signal to the thread and
// to the answer it may be in.
class hostile_box {
public:
    explicit hostile_box(answer_fn answer) : answer_(std::move(answer))
    {
        // The client goes straight to loopback, whatever proxy the machine names.
        ::setenv("no_proxy", "*", 1);
        // SOCK_CLOEXEC keeps the listening socket out of the client processes the tests start.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // sin_port stays 0, so the system picks a free port; getsockname writes it back into the
        // same structure, from which port_ is taken.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the hostile box cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        // Started last, since serve uses the listener at once. A client may connect even before
        // the thread reaches accept, because the socket is already listening.
        server_ = std::thread([this] { serve(); });
    }
    ~hostile_box()
    {
        // The order matters: the flag lets serve and a stalling answer return, join waits for
        // them, and only then may the listener they poll be closed.
        stopping_ = true;
        server_.join();
        ::close(listener_);
    }
    // The server thread holds `this`, so the box must stay where it was made.
    hostile_box(const hostile_box&) = delete;
    hostile_box& operator=(const hostile_box&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Gives a copy taken under the lock, because the server thread may add a request while a test
    // is still looking.
    std::vector<seen_request> requests()
    {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            // Waits at most 20 ms at a time, so that stopping_ is looked at again even when no
            // client comes.
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            seen_request request;
            // A request that breaks off or exceeds its bounds is neither recorded nor answered, so
            // the size of requests() counts whole requests.
            if (read_request(fd, request)) {
                int n = 0;
                {
                    // The lock is given back before the answer runs. A stalling answer would
                    // otherwise hold it, and a test waiting for requests() to fill would hang.
                    const std::lock_guard lock(mutex_);
                    // The number counts over the life of the box, not per client run, so a second
                    // run against the same box goes on with the next answer of in_turn.
                    n = static_cast<int>(requests_.size());
                    requests_.push_back(request);
                }
                answer_(fd, n, request, stopping_);
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    // One request, bounded: 1 MiB and 5 s.
    static bool read_request(int fd, seen_request& r)
    {
        std::string bytes;
        // Also bounds how long a half-sent request can hold up the destructor, as stopping_ is not
        // looked at while a request is read.
        const auto until = clock_type::now() + 5s;
        std::size_t head_end = std::string::npos;
        std::size_t body_length = 0;
        for (;;) {
            // The header is taken apart once, in the round where its blank line first shows up;
            // later rounds only wait for the rest of the body.
            if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != std::string::npos) {
                std::size_t at = bytes.find("\r\n");
                const std::string first = bytes.substr(0, at);
                r.method = first.substr(0, first.find(' '));
                // The part between the first and the last space: in "POST /api/ballot HTTP/1.1"
                // these are at 4 and 16, which leaves 11 characters, "/api/ballot".
                r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
                // `at` stands on the line end before the next header line, hence the + 2. The last
                // header's line end is where the blank line's four bytes begin, so `at` reaches
                // head_end there and the loop stops.
                while (at < head_end) {
                    const std::size_t end = bytes.find("\r\n", at + 2);
                    const std::string line = bytes.substr(at + 2, end - at - 2);
                    const std::size_t colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string name = line.substr(0, colon);
                        std::transform(name.begin(), name.end(), name.begin(),
                                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                        // Spaces before the value are skipped, and a header with nothing after
                        // them is kept as "". When a name comes twice, the later value stands.
                        const std::size_t value = line.find_first_not_of(' ', colon + 1);
                        r.headers[name] = value == std::string::npos ? "" : line.substr(value);
                    }
                    at = end;
                }
                // Without a Content-Length the body counts as empty, and the request is complete
                // at its blank line.
                body_length = std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
            }
            // The 4 is the length of the blank line's "\r\n\r\n". Bytes beyond the stated length
            // are left out of the body.
            if (head_end != std::string::npos && bytes.size() >= head_end + 4 + body_length) {
                r.body = bytes.substr(head_end + 4, body_length);
                r.at = clock_type::now();
                return true;
            }
            // Tested after the check for completeness, so a request whose last bytes have just
            // arrived is still taken.
            if (bytes.size() > (std::size_t{1} << 20) || clock_type::now() > until)
                return false;
            // Wakes every 50 ms so that the time bound holds against a client that sends nothing.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::array<char, 4096> buffer{};
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // The client closed, or the connection failed, before the request was whole.
            if (n <= 0)
                return false;
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    answer_fn answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<seen_request> requests_;
    std::thread server_;
};

const std::string list = "One\r\none\r\nTwo\r\ntwo\r\n";
// key.txt holds this with a line end behind it, while the tests expect the header to carry it
// without one.
const std::string key = "BCDF-GH23";

// One rated block with two comment rows and one block with rating -1 and no rows. The \x01 is
// there so that comparing the request body with the file also covers a byte that is not text.
std::string ballot_of(const std::string& handle)
{
    ballot::ballot_contents c{handle, {}};
    c.blocks.push_back({7, {"fine stars", "\x01 and a smile"}});
    c.blocks.push_back({-1, {}});
    return ballot::format_ballot(c);
}

// A folder holding the entry list, the key file and a kept ballot.
struct voter_folder {
    // Declared first, so the folder exists before the constructor's body writes files by relative
    // name.
    working_folder folder{"hand_in"};
    // Kept in memory to compare with the file after a run.
    std::string ballot = ballot_of("ivy");
    voter_folder()
    {
        write_file("nxv.dat", list);
        write_file("key.txt", key + "\n");
        write_file("ivy.VOT", ballot);
    }
};

// r.out holds standard output and standard error together, as run_timed joins them.
struct timed_result {
    test_support::process_result r;
    double seconds = 0;
};

// Every run is cut off by `timeout`, long after any bound the client keeps.
timed_result run_timed(const std::string& command)
{
    const auto start = clock_type::now();
    timed_result t;
    // A client that hangs is killed after 60 s and then fails the test's status check, where it
    // would otherwise block the whole test program.
    t.r = run_binary("timeout -s KILL 60 " + command + " 2>&1");
    t.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return t;
}

// extra goes on the end as it is, so it must start with a space, as " --replace" does. The
// relative names need a voter_folder to be in place.
std::string hand_in(const hostile_box& box, const std::string& extra = "")
{
    return program("ballot") + " --hand-in ivy.VOT --box " + box.url() + " --key-file key.txt" + extra;
}

// The shell plays vote.txt, which the test has to write first.
std::string headless_shell(const hostile_box& box)
{
    return program("ballot") + " --headless --script vote.txt --box " + box.url() + " --key-file key.txt";
}

// The receipt goes in without escaping, so it must be text that needs none in JSON.
std::string received_body(const std::string& receipt, bool replaced = false)
{
    return "{\"received\": true, \"receipt\": \"" + receipt + "\", \"replaced\": " + (replaced ? "true" : "false") +
           ", \"repeated\": false, \"message\": \"Your ballot was received.\"}";
}

// The time "21:04" is fixed text in the message, so the tests can look for it in the output
// whatever the time zone.
std::string newer_body(const std::string& receipt)
{
    return "{\"error\": \"newer_ballot\", \"message\": \"A newer ballot of yours is in the box, handed in at "
           "21:04.\", \"receipt\": \"" +
           receipt + "\", \"received_ns\": 1700000000000000000}";
}

TEST(hand_in, answers_that_are_no_receipt_are_never_received_and_the_ballot_stays)
{
    // 71,680 characters, sent once with a stated length and once up to the end of the connection,
    // as the client must notice both. The nested case is 60,000 bytes and is expected to be
    // unreadable, not too long, so the client's length limit has to lie between the two.
    const std::string big(70 * 1024, 'x');
    struct answer_case {
        const char* what;
        answer_fn answer;
        const char* says; // in the output
    } cases[] = {
        {"broken JSON", always(http(200, "{\"received\": true, \"receipt\": ")), "could not be read"},
        {"a bad escape", always(http(200, "{\"received\": true, \"receipt\": \"\\uZZZZ\"}")), "could not be read"},
        {"not an object", always(http(200, "[\"ABCDE-FGHJK\"]")), "could not be read"},
        {"200 without a receipt", always(http(200, "{\"received\": true, \"message\": \"ok\"}")), "without a receipt"},
        {"a receipt that is not one", always(http(200, "{\"received\": true, \"receipt\": \"AB\\r\\nX-Evil: 1\"}")),
         "without a receipt"},
        {"received false", always(http(200, "{\"received\": false, \"receipt\": \"ABCDE-FGHJK\"}")),
         "without a receipt"},
        {"a huge answer of a stated length", always(http(200, "\"" + big + "\"")), "too long"},
        {"a huge answer to the connection's end",
         always("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"message\": \"" + big + "\"}"), "too long"},
        {"endless headers",
         [](int fd, int, const seen_request&, const std::atomic<bool>& stopping) {
             send_all(fd, "HTTP/1.1 200 OK\r\n");
             // 1,012 bytes a line and no blank line ever, so the header has no end. The case looks
             // only for the general "not take", which leaves open which limit stopped it.
             const std::string line = "X-Filler: " + std::string(1000, 'y') + "\r\n";
             while (!stopping && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
             }
         },
         "not take"},
        {"an endless answer", endless, "too long"},
        {"deep nesting", always(http(200, std::string(30000, '[') + std::string(30000, ']'))), "could not be read"},
        {"a refusal", always(http(403, "{\"error\": \"closed\", \"message\": \"Voting has closed.\"}")),
         "Voting has closed."},
        {"a refusal with control characters",
         always(http(403, "{\"error\": \"closed\", \"message\": \"Voting\\u001b[2J has\\u0007 closed.\"}")),
         "Voting [2J has  closed."},
        {"no HTTP at all", always("SSH-2.0-OpenSSH\r\n"), "not take"},
    };
    // A fresh folder and box for each case, so that no receipt file and no request count carries
    // over from the one before.
    for (const answer_case& c : cases) {
        voter_folder v;
        hostile_box box(c.answer);
        const timed_result t = run_timed(hand_in(box));
        // The statuses the tests expect of --hand-in: 0 received, 1 not taken, 2 wrong arguments,
        // 3 a newer ballot is in the box.
        EXPECT_EQ(t.r.status, 1) << c.what << "\n" << t.r.out;
        EXPECT_NE(t.r.out.find("The box did not take your ballot"), std::string::npos) << c.what << "\n" << t.r.out;
        // In the control character case ESC and BEL each turn into one space, which gives "Voting
        // [2J has  closed." with two spaces before "closed".
        EXPECT_NE(t.r.out.find(c.says), std::string::npos) << c.what << "\n" << t.r.out;
        EXPECT_EQ(t.r.out.find("received your ballot"), std::string::npos) << c.what << "\n" << t.r.out;
        EXPECT_EQ(t.r.out.find('\x1b'), std::string::npos) << c.what; // nothing of the box's acts on the terminal
        EXPECT_LT(t.seconds, 12.0) << c.what;                         // one try, within its 10 s
        EXPECT_EQ(read_file("ivy.VOT"), v.ballot) << c.what;
        EXPECT_FALSE(std::filesystem::exists("ivy.RCT")) << c.what;
        EXPECT_EQ(box.requests().size(), 1u) << c.what; // none of these is worth another try
    }
}

TEST(hand_in, a_receipt_is_kept_beside_the_ballot_and_names_the_next_one)
{
    voter_folder v;
    // One box serves both runs: the first gets answer 0, the second answer 1, whose "replaced":
    // true brings the words about the earlier ballot.
    hostile_box box(in_turn({http(200, received_body("ABCDE-FGHJK")), http(200, received_body("KMNPQ-RSTVW", true))}));
    const timed_result first = run_timed(hand_in(box));
    EXPECT_EQ(first.r.status, 0) << first.r.out;
    EXPECT_NE(first.r.out.find("The box received your ballot. Your receipt: ABCDE-FGHJK"), std::string::npos)
        << first.r.out;
    EXPECT_EQ(read_file("ivy.RCT"), "ABCDE-FGHJK\r\n");

    const timed_result second = run_timed(hand_in(box));
    EXPECT_EQ(second.r.status, 0) << second.r.out;
    EXPECT_NE(second.r.out.find("KMNPQ-RSTVW (it replaces your earlier one)"), std::string::npos) << second.r.out;
    EXPECT_EQ(read_file("ivy.RCT"), "KMNPQ-RSTVW\r\n");

    const std::vector<seen_request> seen = box.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const seen_request& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/ballot");
        EXPECT_EQ(r.header("x-vote-key"), key);
        // Byte for byte what the file holds, the control character included.
        EXPECT_EQ(r.body, v.ballot);
        EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    }
    EXPECT_EQ(seen[0].header("x-based-on"), "");
    EXPECT_EQ(seen[1].header("x-based-on"), "ABCDE-FGHJK");
    // Two runs are two submissions, even with the same ballot; only the repeated tries inside one
    // run share an id.
    EXPECT_NE(seen[0].header("x-submission-id"), seen[1].header("x-submission-id"));
    // header() would give "" for an empty header too; the count shows that none was sent.
    EXPECT_FALSE(seen[0].headers.count("x-based-on"));
    // A kept receipt file that holds no receipt sends none, and nothing
    // of what it holds goes into a header.
    write_file("ivy.RCT", "AB\r\nX-Evil: 1\r\n");
    // The third request gets the last answer again, so this run goes through as well.
    run_timed(hand_in(box));
    EXPECT_EQ(box.requests().back().header("x-based-on"), "");
    // If the file's line end had gone into the header unchanged, read_request would have split it
    // there and listed x-evil as a header of its own.
    EXPECT_FALSE(box.requests().back().headers.count("x-evil"));
}

TEST(hand_in, a_newer_ballot_in_the_box_is_replaced_only_on_purpose)
{
    {
        voter_folder v;
        write_file("ivy.RCT", "OLDER-11111\r\n");
        hostile_box box(always(http(409, newer_body("NEWER-22222"))));
        const timed_result t = run_timed(hand_in(box));
        EXPECT_EQ(t.r.status, 3) << t.r.out;
        EXPECT_NE(t.r.out.find("A newer ballot of yours is in the box, handed in at 21:04."), std::string::npos)
            << t.r.out;
        // The key file was given as a relative name, but the suggested command must name it by its
        // full path so that it works from another folder too.
        EXPECT_NE(t.r.out.find("--key-file " + (v.folder.path() / "key.txt").string() + " --replace"),
                  std::string::npos)
            << t.r.out;
        // An ASSERT, because the next line reads element 0.
        ASSERT_EQ(box.requests().size(), 1u);
        EXPECT_EQ(box.requests()[0].header("x-based-on"), "OLDER-11111");
        // A refusal must not store the box's receipt: the next hand-in would then claim to be
        // based on a ballot this folder did not send.
        EXPECT_EQ(read_file("ivy.RCT"), "OLDER-11111\r\n");
        EXPECT_EQ(read_file("ivy.VOT"), v.ballot);
    }
    {
        voter_folder v;
        write_file("ivy.RCT", "OLDER-11111\r\n");
        hostile_box box(in_turn({http(409, newer_body("NEWER-22222")), http(200, received_body("FRESH-33333", true))}));
        const timed_result t = run_timed(hand_in(box, " --replace"));
        EXPECT_EQ(t.r.status, 0) << t.r.out;
        EXPECT_NE(t.r.out.find("Your receipt: FRESH-33333"), std::string::npos) << t.r.out;
        const std::vector<seen_request> seen = box.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].header("x-based-on"), "OLDER-11111");
        EXPECT_EQ(seen[1].header("x-based-on"), "NEWER-22222"); // the box's own, from its 409
        // The replacement is a new submission and not a repeated try, so it needs an id of its
        // own.
        EXPECT_NE(seen[0].header("x-submission-id"), seen[1].header("x-submission-id"));
        EXPECT_EQ(read_file("ivy.RCT"), "FRESH-33333\r\n");
    }
    {
        // Replacing goes once: a box that names a newer one again is told.
        voter_folder v;
        hostile_box box(always(http(409, newer_body("NEWER-22222"))));
        const timed_result t = run_timed(hand_in(box, " --replace"));
        EXPECT_EQ(t.r.status, 3) << t.r.out;
        // The first request and the one replacement; the second 409 ends the run with status 3.
        EXPECT_EQ(box.requests().size(), 2u);
    }
    {
        // A 409 that names no receipt leaves nothing to replace.
        voter_folder v;
        // The answer has no message either, so the client has to word the sentence itself, and the
        // check below stops short of the time of day.
        hostile_box box(always(http(409, "{\"error\": \"newer_ballot\", \"received_ns\": 1700000000000000000}")));
        const timed_result t = run_timed(hand_in(box, " --replace"));
        EXPECT_EQ(t.r.status, 3) << t.r.out;
        EXPECT_NE(t.r.out.find("A newer ballot of yours is in the box, handed in at "), std::string::npos) << t.r.out;
        EXPECT_NE(t.r.out.find("cannot be replaced"), std::string::npos) << t.r.out;
        EXPECT_EQ(box.requests().size(), 1u);
    }
}

TEST(hand_in, a_busy_box_is_tried_again_under_one_submission_id_within_the_time_allowed)
{
    {
        voter_folder v;
        // The 502 has a body that is not JSON and states no length; it must still count as a
        // reason to try again, not as an unreadable answer.
        hostile_box box(in_turn({http(503, "{\"error\": \"store_unavailable\"}"), "HTTP/1.1 502 Bad\r\n\r\n<html>",
                                 http(200, received_body("ABCDE-FGHJK"))}));
        const timed_result t = run_timed(hand_in(box));
        EXPECT_EQ(t.r.status, 0) << t.r.out;
        const std::vector<seen_request> seen = box.requests();
        ASSERT_EQ(seen.size(), 3u);
        // One id for all tries lets a box recognise a repeat when its earlier answer was lost on
        // the way.
        EXPECT_EQ(seen[0].header("x-submission-id"), seen[1].header("x-submission-id"));
        EXPECT_EQ(seen[0].header("x-submission-id"), seen[2].header("x-submission-id"));
        const std::string id = seen[0].header("x-submission-id");
        EXPECT_GE(id.size(), 8u);
        EXPECT_LE(id.size(), 64u);
        EXPECT_EQ(read_file("ivy.RCT"), "ABCDE-FGHJK\r\n");
    }
    {
        // Retry-After is the pause the box asks for.
        voter_folder v;
        hostile_box box(in_turn({http(429, "{\"error\": \"too_many_ballots\"}", "Retry-After: 2\r\n"),
                                 http(200, received_body("ABCDE-FGHJK"))}));
        const timed_result t = run_timed(hand_in(box));
        EXPECT_EQ(t.r.status, 0) << t.r.out;
        const std::vector<seen_request> seen = box.requests();
        ASSERT_EQ(seen.size(), 2u);
        // The gap holds the whole 2 s pause, as the first stamp is taken before the answer is
        // sent; 100 ms are left as slack.
        EXPECT_GE(seen[1].at - seen[0].at, 1900ms);
    }
    {
        // One that asks for more than the 30 s a hand-in has is not waited for.
        voter_folder v;
        hostile_box box(
            always(http(503, "{\"error\": \"store_unavailable\", \"message\": \"Busy.\"}", "Retry-After: 120\r\n")));
        const timed_result t = run_timed(hand_in(box));
        EXPECT_EQ(t.r.status, 1) << t.r.out;
        EXPECT_NE(t.r.out.find("Busy. It asks to be tried again in 120 s."), std::string::npos) << t.r.out;
        // Far less than the 30 s allowed: the client gives up at once and does not first use up
        // its time.
        EXPECT_LT(t.seconds, 5.0);
        EXPECT_EQ(box.requests().size(), 1u);
    }
    {
        // Always busy: a few tries with growing pauses, then the voter is told.
        voter_folder v;
        hostile_box box(always(http(503, "{}")));
        const timed_result t = run_timed(hand_in(box));
        EXPECT_EQ(t.r.status, 1) << t.r.out;
        // The answer "{}" has no message to pass on, so the client names the status instead.
        EXPECT_NE(t.r.out.find("the box answered 503."), std::string::npos) << t.r.out;
        EXPECT_EQ(box.requests().size(), 5u);
        // The 30 s a hand-in has, and one more for starting and ending the program.
        EXPECT_LT(t.seconds, 31.0);
    }
}

// A program started on its own, its output to a file, so that a signal
// reaches it and not a shell around it.
struct started_program {
    // Stays -1 when the start failed. Test it before sending a signal, because kill takes -1 to
    // mean every process the user may signal.
    pid_t pid = -1;
    explicit started_program(const std::string& command)
    {
        // `exec` puts the program in the shell's place under the same pid, so pid is the program's
        // own.
        const std::string line = "exec " + command + " >out.txt 2>&1";
        // posix_spawn takes pointers to non-const characters but does not change them. `line` has
        // to last only until the call returns.
        std::array<char*, 4> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()),
                                  nullptr};
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }
    // The exit status, or -1 when it had not ended by then (it is killed).
    int wait_for_end(std::chrono::milliseconds bound)
    {
        // Asks every 5 ms without blocking, which keeps the time the caller measures close to the
        // real one.
        const auto until = clock_type::now() + bound;
        int status = 0;
        while (clock_type::now() < until) {
            // Death by a signal gives 256 plus its number: a program that SIGTERM simply ends
            // gives 271 and is not taken for one that caught it and exited with 143.
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
            std::this_thread::sleep_for(5ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
};

TEST(hand_in, a_stalled_box_keeps_no_one_once_a_signal_comes)
{
    for (const bool from_shell : {false, true}) {
        voter_folder v;
        // Used by the shell's round alone; the command hands in the ivy.VOT that is already there.
        write_file("vote.txt", "type ivy\nkey enter\nkey tab\nkey ctrl+right\nkey esc\n");
        // This box does not answer, so within the bounds below only the signal can end the client.
        hostile_box box(stall);
        started_program run(from_shell ? headless_shell(box) : hand_in(box));
        ASSERT_GT(run.pid, 0);
        // Once the box holds the request, and a second more.
        for (int i = 0; i < 500 && box.requests().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        // The wait above lasts at most 500 times 10 ms, 5 s, and may have run out with no request.
        ASSERT_EQ(box.requests().size(), 1u) << from_shell;
        std::this_thread::sleep_for(1s);
        const auto signalled = clock_type::now();
        ::kill(run.pid, SIGTERM);
        const int status = run.wait_for_end(5s);
        const auto took = clock_type::now() - signalled;
        const std::string out = read_file("out.txt");
        EXPECT_LT(took, 1s) << from_shell << "\n" << out;
        std::printf("%s ended %.0f ms after SIGTERM\n", from_shell ? "the shell" : "ballot --hand-in",
                    std::chrono::duration<double, std::milli>(took).count());
        // The shell ends with 0 because the vote itself was made and saved; the command, which had
        // just the hand-in to do, ends with 128 + 15 = 143.
        EXPECT_EQ(status, from_shell ? 0 : 128 + SIGTERM) << out;
        EXPECT_NE(out.find("the hand-in was stopped before the box answered"), std::string::npos) << out;
        const std::string written = read_file("ivy.VOT");
        // The shell writes its own ballot over ivy.VOT, so the file is held against what was sent.
        // For the command it must also equal the ballot it started with.
        EXPECT_EQ(written, box.requests()[0].body); // intact, byte for byte
        if (from_shell) {
            EXPECT_NE(out.find("Thanx for voting!"), std::string::npos) << out;
            // A missing hint fails here as well: find then gives npos, the largest value, which is
            // less than nothing.
            EXPECT_LT(out.find("ballot --hand-in "), out.find("Thanx for voting!")) << out;
        } else {
            EXPECT_EQ(written, v.ballot);
        }
        EXPECT_FALSE(std::filesystem::exists("ivy.RCT"));
    }
}

TEST(hand_in, the_shell_says_how_it_went_before_its_farewell_and_keeps_the_receipt)
{
    voter_folder v;
    // Without the file the shell starts from no earlier ballot.
    std::filesystem::remove("ivy.VOT");
    write_file("vote.txt", "type ivy\nkey enter\nkey tab\nkey ctrl+right\ntype so so\nkey esc\n");
    {
        // What once ended the shell with an abort.
        hostile_box box(always(http(200, "{\"received\": true, \"receipt\": \"\\uZZZZ\"}")));
        const timed_result t = run_timed(headless_shell(box));
        EXPECT_EQ(t.r.status, 0) << t.r.out;
        const std::size_t handing = t.r.out.find("handing your ballot in to the box...");
        const std::size_t refused = t.r.out.find("The box did not take your ballot: ");
        const std::size_t later = t.r.out.find("It stays in ivy.VOT; to hand it in later:");
        const std::size_t command =
            t.r.out.find("ballot --hand-in " + (v.folder.path() / "ivy.VOT").string() + " --box " + box.url() +
                         " --key-file " + (v.folder.path() / "key.txt").string());
        const std::size_t farewell = t.r.out.find("Thanx for voting!");
        // Checks the order and, with the last check, that each part is there: once the farewell is
        // found, everything in front of it in the chain is less than npos.
        EXPECT_LT(handing, refused) << t.r.out;
        EXPECT_LT(refused, later) << t.r.out;
        EXPECT_LT(later, command) << t.r.out;
        EXPECT_LT(command, farewell) << t.r.out;
        EXPECT_NE(farewell, std::string::npos) << t.r.out;
        ASSERT_EQ(box.requests().size(), 1u);
        EXPECT_EQ(read_file("ivy.VOT"), box.requests()[0].body);
        EXPECT_FALSE(std::filesystem::exists("ivy.RCT"));
    }
    {
        // A new box but the same folder. The block before left no ivy.RCT, so the first vote here
        // names no earlier receipt, and the second one's receipt is what the last block finds.
        hostile_box box(in_turn({http(200, received_body("ABCDE-FGHJK")), http(200, received_body("KMNPQ-RSTVW"))}));
        const timed_result first = run_timed(headless_shell(box));
        EXPECT_EQ(first.r.status, 0) << first.r.out;
        EXPECT_NE(first.r.out.find("The box received your ballot. Your receipt: ABCDE-FGHJK"), std::string::npos)
            << first.r.out;
        EXPECT_LT(first.r.out.find("ABCDE-FGHJK"), first.r.out.find("Thanx for voting!"));
        EXPECT_EQ(read_file("ivy.RCT"), "ABCDE-FGHJK\r\n");
        // Voting again under the nickname: the new ballot is based on the one received.
        const timed_result second = run_timed(headless_shell(box));
        EXPECT_EQ(second.r.status, 0) << second.r.out;
        ASSERT_EQ(box.requests().size(), 2u);
        EXPECT_EQ(box.requests()[0].header("x-based-on"), "");
        EXPECT_EQ(box.requests()[1].header("x-based-on"), "ABCDE-FGHJK");
        EXPECT_EQ(read_file("ivy.RCT"), "KMNPQ-RSTVW\r\n");
    }
    {
        // A newer one in the box: said, with the command that replaces it.
        hostile_box box(always(http(409, newer_body("NEWER-22222"))));
        const timed_result t = run_timed(headless_shell(box));
        EXPECT_EQ(t.r.status, 0) << t.r.out;
        EXPECT_NE(t.r.out.find("A newer ballot of yours is in the box, handed in at 21:04."), std::string::npos)
            << t.r.out;
        EXPECT_NE(t.r.out.find(" --replace\n"), std::string::npos) << t.r.out;
        EXPECT_EQ(read_file("ivy.RCT"), "KMNPQ-RSTVW\r\n");
    }
}

TEST(hand_in, the_command_says_in_one_line_what_is_missing)
{
    voter_folder v;
    write_file("not_a_ballot.VOT", "hello\r\n");
    write_file("empty_key.txt", "\n");
    // Would accept any ballot, so a request sent in spite of wrong arguments would show up in its
    // list.
    hostile_box box(always(http(200, received_body("ABCDE-FGHJK"))));
    const std::string ballot = program("ballot");
    const std::string url = box.url();
    struct argument_case {
        std::string arguments;
        std::string says;
    } cases[] = {
        {"--hand-in", "--hand-in needs a value"},
        {"--hand-in ivy.VOT --key-file key.txt", "needs --box URL"},
        {"--hand-in ivy.VOT --box " + url, "needs --key-file FILE"},
        {"--box " + url + " --key-file key.txt --hand-in", "--hand-in needs a value"},
        {"--hand-in ivy.VOT --box " + url + " --key-file key.txt --headless", "leave out --headless"},
        {"--hand-in ivy.VOT --hand-in ivy.VOT --box " + url + " --key-file key.txt", "given twice"},
        {"--hand-in ivy.VOT --box " + url + " --key-file none.txt", "cannot be read from none.txt"},
        {"--hand-in ivy.VOT --box " + url + " --key-file empty_key.txt", "holds no vote key"},
        {"--hand-in none.VOT --box " + url + " --key-file key.txt", "cannot be read from none.VOT"},
        {"--hand-in not_a_ballot.VOT --box " + url + " --key-file key.txt", "is not a ballot"},
    };
    for (const argument_case& c : cases) {
        const timed_result t = run_timed(ballot + " " + c.arguments);
        EXPECT_EQ(t.r.status, 2) << c.arguments << "\n" << t.r.out;
        EXPECT_NE(t.r.out.find(c.says), std::string::npos) << c.arguments << "\n" << t.r.out;
        // A single line end: the reason alone, with no usage text behind it.
        EXPECT_EQ(std::count(t.r.out.begin(), t.r.out.end(), '\n'), 1) << c.arguments << "\n" << t.r.out;
    }
    EXPECT_TRUE(box.requests().empty()) << "nothing goes to the box before the arguments are right";
    // An address no box can have is told after the vote as a reason, not a crash.
    const timed_result odd = run_timed(ballot + " --hand-in ivy.VOT --box 'ftp://127.0.0.1/' --key-file key.txt");
    // Status 1 and not 2: the arguments are complete, and the hand-in itself fails.
    EXPECT_EQ(odd.r.status, 1) << odd.r.out;
    EXPECT_NE(odd.r.out.find("is not one this shell can reach"), std::string::npos) << odd.r.out;

    const timed_result help = run_timed(ballot + " --help");
    EXPECT_EQ(help.r.status, 0);
    EXPECT_NE(help.r.out.find("--hand-in FILE"), std::string::npos) << help.r.out;
}

TEST(hand_in, the_receipt_file_goes_beside_its_ballot)
{
    // The extension is replaced in the case it was written in; a name without the ballot extension
    // gets .RCT added, so ivy.txt gives ivy.txt.RCT.
    EXPECT_EQ(ballot::receipt_file_of("ivy.VOT"), "ivy.RCT");
    EXPECT_EQ(ballot::receipt_file_of("dir/ivy_1.VOT"), "dir/ivy_1.RCT");
    EXPECT_EQ(ballot::receipt_file_of("ivy.vot"), "ivy.rct");
    EXPECT_EQ(ballot::receipt_file_of("ivy.txt"), "ivy.txt.RCT");
    working_folder folder("receipt");
    // No file reads as "", the same as a file with no receipt in it. keep_receipt gives "" when it
    // worked and some text when it did not.
    EXPECT_EQ(ballot::read_kept_receipt("ivy.VOT"), "");
    EXPECT_EQ(ballot::keep_receipt("ivy.VOT", "ABCDE-FGHJK"), "");
    EXPECT_EQ(ballot::read_kept_receipt("ivy.VOT"), "ABCDE-FGHJK");
    EXPECT_NE(ballot::keep_receipt("ivy.VOT", "not a receipt"), "");
    // A file of that name that is no receipt is not ours to replace.
    write_file("kim.RCT", "a letter to the organisers\r\n");
    EXPECT_NE(ballot::keep_receipt("kim.VOT", "ABCDE-FGHJK"), "");
    EXPECT_EQ(read_file("kim.RCT"), "a letter to the organisers\r\n");
    EXPECT_EQ(ballot::read_kept_receipt("kim.VOT"), "");
}

// Answers after a while, or never (stalled) when the test ends first.
answer_fn after(std::chrono::milliseconds pause, const std::string& bytes)
{
    return [pause, bytes](int fd, int, const seen_request&, const std::atomic<bool>& stopping) {
        const auto until = clock_type::now() + pause;
        // Pauses in steps of 10 ms, so that a box being destroyed does not have to wait out the
        // whole pause.
        while (!stopping && clock_type::now() < until)
            std::this_thread::sleep_for(10ms);
        if (!stopping)
            send_all(fd, bytes);
    };
}

// In a real window: while the box is asked the window is shown and heard
// (a screenshot is taken, it shows the text screen, Esc stops the hand-in),
// and the outcome waits for a key before the window goes.
TEST(hand_in_window, the_window_stays_alive_while_the_box_is_asked_and_waits_for_a_key)
{
    namespace shell = x_session::shell;
    const x_session::x_server x;
    struct window_case {
        const char* what;
        answer_fn answer;
        // Also decides what is left at the end: a stopped hand-in has no receipt file.
        bool stop_with_esc;
        const char* says;
    } cases[] = {
        {"a slow box", after(3s, http(200, received_body("ABCDE-FGHJK"))), false, "Your receipt: ABCDE-FGHJK"},
        {"a stalled box", stall, true, "the hand-in was stopped before the box answered"},
    };
    for (const window_case& c : cases) {
        hostile_box box(c.answer);
        x_session::program_run run(x, "ballot", {"--box", box.url(), "--key-file", "key.txt"},
                                   std::string("hand_in_") + (c.stop_with_esc ? "stop" : "slow"));
        write_file(run.work() / "key.txt", key + "\n");
        ASSERT_EQ(shell::start(x, run), "");
        ASSERT_EQ(shell::give_nickname(x, run, "bob"), "");
        std::this_thread::sleep_for(300ms); // the INFO page up, ready for keys
        ASSERT_TRUE(x.keys({"Escape"}));
        // From here the client is waiting for an answer. The slow box holds it back for 3 s, which
        // leaves room for the screenshot and its 2 s bound.
        ASSERT_TRUE(x_session::wait_until([&] { return !box.requests().empty(); }, 10s)) << c.what << run.report();
        const auto shot = x_session::take_screenshot(x, run, 2s);
        ASSERT_TRUE(shot.has_value()) << c.what << ": the window did not answer while the box was asked";
        EXPECT_EQ(shell::page_shown(shot->raw_picture), shell::page::unknown) << c.what << ": still a page shown";
        EXPECT_NE(run.out().find("handing your ballot in to the box..."), std::string::npos) << c.what;
        if (c.stop_with_esc) {
            // The first Escape ended the vote, this one stops the hand-in. The slow box is left to
            // answer by itself.
            ASSERT_TRUE(x.keys({"Escape"}));
        }
        ASSERT_TRUE(
            x_session::wait_until([&] { return run.out().find("press a key to leave...") != std::string::npos; }, 10s))
            << c.what << run.report();
        EXPECT_NE(run.out().find(c.says), std::string::npos) << c.what << run.report();
        // Time for the window to close by itself, if it wrongly did not wait for the key.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(run.process().running()) << c.what << ": the window went before a key";
        EXPECT_EQ(run.out().find("Thanx for voting!"), std::string::npos) << c.what;
        ASSERT_TRUE(x.keys({"space"}));
        EXPECT_TRUE(x_session::exited_with(run.process().wait_exit(5s), 0)) << c.what << run.report();
        EXPECT_TRUE(run.out().ends_with("Thanx for voting!\n")) << c.what << run.report();
        EXPECT_EQ(read_file(run.work() / "bob.VOT"), box.requests()[0].body) << c.what;
        // The receipt is there exactly when the box was allowed to answer.
        EXPECT_EQ(std::filesystem::exists(run.work() / "bob.RCT"), !c.stop_with_esc) << c.what;
    }
}

} // namespace
