/*
 * Hands a ballot to the box over HTTP on a thread of its own, and turns what comes back into a
 * result and a sentence that can be shown. http_box_client::start makes a curl_job, whose worker
 * runs hand_in; that loops over one_try, passes each complete answer to read_box_answer, and then
 * returns, tries again or replaces a newer ballot. The caller meets the worker only through the
 * mutex, in wait and stop. libcurl's global state lives as long as the client, so jobs must be
 * gone before the client is.
 */
#include "ballotbox/client.h"

#include "ballotbox/vote_key.h"
#include "platform/pc/cp437.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <curl/curl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <thread>

namespace ballotbox {
namespace {

using clock_type = std::chrono::steady_clock;
using platform::hand_in_answer;
using platform::hand_in_result;
using platform::is_receipt;

// How deep a box's answer may nest: it is one flat object.
constexpr int max_answer_depth = 4;
// A try with less time than this left is not worth starting.
constexpr int least_try_ms = 200;
// The worker's longest sleep on its connection before it looks at a stop.
constexpr int poll_ms = 100;

// The box's sentence made safe to show: valid UTF-8 without control
// characters, on one line, cut short.
std::string safe_sentence(std::string_view text)
{
    // The limit counts characters, not bytes, and counts them before the ends are trimmed, so
    // leading blanks use some of it up. A control character becomes a space rather than vanishing,
    // which keeps words apart: "\tToo late\r\n" comes out as "Too late".
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < max_message_characters;) {
        char32_t code = 0;
        const std::size_t length = platform::decode_utf8(text, i, code);
        if (length == 0) {
            // A byte that does not decode gives one '?' and the reading goes on at the next byte,
            // so a broken sequence can't stall the loop or swallow the text after it.
            out += '?';
            ++i;
        } else {
            // Controls, and the marks that turn a terminal's text around.
            if (code < 0x20 || (code >= 0x7F && code < 0xA0) || (code >= 0x202A && code <= 0x202E) ||
                (code >= 0x2066 && code <= 0x2069))
                out += ' ';
            else
                out.append(text.substr(i, length));
            i += length;
        }
        ++characters;
    }
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    // Something other than a space is known to be there, so find_last_not_of finds a place and the
    // erase after it cuts only trailing spaces.
    out.erase(0, first);
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

// A member that is absent or not a string reads as "", so callers treat both cases alike and
// get<std::string> cannot throw.
std::string string_member(const nlohmann::json& object, const char* name)
{
    const auto at = object.find(name);
    return at != object.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Local time of a nanosecond stamp. The division drops the part below a second; "" when the time
// cannot be converted, which lets the caller leave the time out of its sentence.
std::string hh_mm(std::int64_t ns)
{
    const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return {};
    std::array<char, 8> text{};
    std::strftime(text.data(), text.size(), "%H:%M", &local);
    return text.data();
}

} // namespace

// Sorts an answer by status first and content second: 200 must prove itself with a receipt, 409
// counts as a newer ballot only with the word "newer_ballot", and the rest is busy or refused.
// Malformed JSON does not throw; it only leaves the fields empty.
box_answer read_box_answer(long status, std::string_view body)
{
    box_answer a;
    if (body.size() > max_answer_bytes) {
        a.message = "the box's answer is too long to be a ballot box's.";
        return a;
    }
    // Deeper than a box ever nests: discarded as it is read, so nothing
    // deep is ever built.
    const nlohmann::json::parser_callback_t shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Returning false makes the parser drop that value and go on, so the outer members can
        // still be read.
        return depth <= max_answer_depth;
    };
    // The last argument turns exceptions off: bad JSON gives a discarded value, which the next
    // line tests for.
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), shallow, false);
    const bool object = !json.is_discarded() && json.is_object();
    if (object) {
        a.error = safe_sentence(string_member(json, "error"));
        a.message = safe_sentence(string_member(json, "message"));
    }
    const std::string receipt = object ? string_member(json, "receipt") : std::string();
    // A 200 alone is not taken as proof, since any web server may send one. The body must be an
    // object with "received" true and a well-formed receipt before the ballot is reported as in
    // the box.
    if (status == 200) {
        const auto received = object ? json.find("received") : json.end();
        if (!object) {
            a.message = "the box's answer could not be read; it is not what a ballot box sends.";
        } else if (received == json.end() || !received->is_boolean() || !received->get<bool>() ||
                   !is_receipt(receipt)) {
            a.message = "the box answered without a receipt, so there is no telling that it has your ballot.";
        } else {
            a.kind = answer_kind::received;
            a.receipt = receipt;
            const auto replaced = json.find("replaced");
            a.replaced = replaced != json.end() && replaced->is_boolean() && replaced->get<bool>();
        }
        return a;
    }
    if (status == 409 && a.error == "newer_ballot") {
        a.kind = answer_kind::newer_ballot;
        // hand_in sends this receipt back in the X-Based-On header when it replaces a ballot, so
        // anything not shaped like a receipt is dropped here; "" then means the box did not say.
        a.receipt = is_receipt(receipt) ? receipt : std::string();
        const auto at = json.find("received_ns");
        if (at != json.end() && at->is_number_integer() && at->get<std::int64_t>() > 0)
            a.received_ns = at->get<std::int64_t>();
        if (a.message.empty()) {
            const std::string when = a.received_ns > 0 ? hh_mm(a.received_ns) : std::string();
            a.message = "A newer ballot of yours is in the box" + (when.empty() ? "" : ", handed in at " + when) + ".";
        }
        return a;
    }
    // Busy is what hand_in tries again, refused is final. So 503 and 429 are busy, while 400, a
    // 409 with another word, or a 302 (redirects are not followed) are refused.
    a.kind = status >= 500 || status == 429 ? answer_kind::busy : answer_kind::refused;
    if (a.message.empty())
        a.message = "the box answered " + std::to_string(status) + ".";
    return a;
}

namespace {

// These deleters let the early returns further down free what libcurl allocated.
struct curl_easy_deleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct curl_list_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct curl_url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using easy_handle = std::unique_ptr<CURL, curl_easy_deleter>;
using header_list = std::unique_ptr<curl_slist, curl_list_deleter>;

// The answer as it comes in, cut off where it grows too long.
struct answer_sink {
    std::string body;
    // Counted apart from the body, so headers and body each have the whole limit to themselves.
    std::size_t header_bytes = 0;
    // Set just before a callback breaks off the transfer, so that hand_in can tell an overlong
    // answer from other write errors.
    bool too_long = false;
};

// libcurl may call this many times for one answer. The std::min keeps the unsigned subtraction
// from wrapping. With a limit of 100 and 90 bytes held, a piece of 10 is kept and a piece of 11
// ends the transfer.
extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<answer_sink*>(user);
    const std::size_t n = size * count;
    if (n > max_answer_bytes - std::min(sink.body.size(), max_answer_bytes)) {
        sink.too_long = true;
        return 0; // ends the transfer with a write error
    }
    sink.body.append(data, n);
    return n;
}

// Header lines are only counted, not kept; the count stops a box that sends headers without end.
extern "C" std::size_t on_header(char*, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<answer_sink*>(user);
    const std::size_t n = size * count;
    sink.header_bytes += n;
    if (sink.header_bytes > max_answer_bytes) {
        sink.too_long = true;
        return 0;
    }
    return n;
}

// The box's API address from the address the organisers give, which may
// lack the scheme and may end in a folder: "" when it is none.
std::string ballot_address(std::string_view box_url)
{
    // With no scheme given, CURLU_DEFAULT_SCHEME supplies https. CURLU_NON_SUPPORT_SCHEME lets
    // unknown schemes through the parser, so the scheme test below is what turns them away.
    const std::unique_ptr<CURLU, curl_url_deleter> url(curl_url());
    const std::string given(box_url);
    if (!url || given.empty() ||
        curl_url_set(url.get(), CURLUPART_URL, given.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK)
        return {};
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
        return {};
    const std::string scheme = part;
    // The parts curl_url_get hands out belong to the caller, so each is copied into a string and
    // freed at once.
    curl_free(part);
    if (scheme != "http" && scheme != "https")
        return {};
    std::string path = "/";
    if (curl_url_get(url.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) {
        path = part;
        curl_free(part);
    }
    // The slash is added first so that a last folder is kept: "/party" and "/party/" both lead to
    // "/party/api/ballot". A query or fragment in the given address is removed below.
    if (path.empty() || path.back() != '/')
        path += '/';
    path += "api/ballot";
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &part, 0) != CURLUE_OK)
        return {};
    std::string out = part;
    curl_free(part);
    return out;
}

// A key goes into a header as it is: printable, no blank, no line end.
bool fits_a_header(std::string_view text)
{
    // A line end in the key would start a header of its own. Bytes from 0x80 up fail whether char
    // is signed or not: they are either negative or above 0x7E.
    return !text.empty() && text.size() <= 256 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string new_submission_id()
{
    // Sixteen random bytes, so two hand-ins do not in practice share an id. libsodium has to be
    // started first; hand_in calls start_crypto() before it comes here.
    std::array<std::uint8_t, 16> id{};
    randombytes_buf(id.data(), id.size());
    return hex(id);
}

// What one try came to.
struct try_outcome {
    CURLcode code = CURLE_OK;
    // Stays 0 when no response line came in.
    long status = 0;
    answer_sink sink;
    // -1 when the box sent no Retry-After. Otherwise in seconds, from 1 to a day.
    long retry_after_s = -1;
};

// One hand-in on a worker thread; curl_multi lets a stop wake it at once.
class curl_job final : public platform::hand_in_job {
public:
    curl_job(platform::hand_in_request request, const box_client_limits& limits)
        : request_(std::move(request)), limits_(limits), multi_(curl_multi_init())
    {
        // Started in the constructor's body, when the other members already exist, because the
        // worker uses them at once. The answer is stored under the lock and the waiters are then
        // woken.
        worker_ = std::thread([this] {
            hand_in_answer a = hand_in();
            const std::lock_guard lock(mutex_);
            answer_ = std::move(a);
            changed_.notify_all();
        });
    }
    ~curl_job() override
    {
        // The order matters: stop makes the worker finish early, join waits until it no longer
        // uses multi_ or the key, and only then are the one cleaned up and the other wiped.
        stop();
        worker_.join();
        if (multi_)
            curl_multi_cleanup(multi_);
        sodium_memzero(request_.key.data(), request_.key.size());
    }
    curl_job(const curl_job&) = delete;
    curl_job& operator=(const curl_job&) = delete;

    // Gives the answer once there is one, or nothing when the time runs out first. The answer is
    // copied, not taken, so later calls get it again. A negative timeout counts as 0, a mere look.
    std::optional<hand_in_answer> wait(int timeout_ms) override
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                          [this] { return answer_.has_value(); });
        return answer_;
    }

    void stop() override
    {
        {
            // The worker may be sleeping in either of two places: the notify ends a pause between
            // tries, and the wakeup below ends a curl_multi_poll. curl_multi_wakeup is the libcurl
            // call meant for use from another thread.
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (multi_)
            curl_multi_wakeup(multi_);
    }

private:
    bool stopping()
    {
        const std::lock_guard lock(mutex_);
        return stopping_;
    }

    hand_in_answer stopped() const
    {
        hand_in_answer a;
        a.result = hand_in_result::stopped;
        a.message = "the hand-in was stopped before the box answered.";
        return a;
    }

    // A pause between tries that a stop cuts short: false when stopped.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    // Makes one POST with the shared easy handle and waits for its end, a timeout or a stop. What
    // differs between tries (headers, timeouts, sink) is set here; the rest hand_in sets once.
    // multi_ keeps its connections between tries, so a retry may reuse one.
    try_outcome one_try(CURL* easy, const std::string& id, const std::string& based_on, int timeout_ms)
    {
        try_outcome t;
        curl_slist* raw = nullptr;
        const auto add = [&raw](const std::string& line) {
            // curl_slist_append returns null on failure and leaves the old list alone, so raw is
            // overwritten only on success and the list stays owned.
            if (curl_slist* longer = curl_slist_append(raw, line.c_str()))
                raw = longer;
        };
        add("X-Vote-Key: " + request_.key);
        add("X-Submission-Id: " + id);
        if (!based_on.empty())
            add("X-Based-On: " + based_on);
        add("Content-Type: application/octet-stream");
        add("Expect:"); // no wait for a "100 Continue" the box never sends
        const header_list headers(raw);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
        // Connecting may not take longer than the whole try: with connect_ms 3000 and 1200 ms
        // left, both limits are 1200.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limits_.connect_ms, timeout_ms)));
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t.sink);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t.sink);
        // Stands unless libcurl reports a result of its own, as when the handle cannot be added or
        // the loop breaks off early.
        t.code = CURLE_COULDNT_CONNECT;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
            return t;
        for (int running = 1; running != 0 && !stopping();) {
            if (curl_multi_perform(multi_, &running) != CURLM_OK || running == 0)
                break;
            curl_multi_poll(multi_, nullptr, 0, poll_ms, nullptr);
        }
        int queued = 0;
        // The transfer's result comes only through this message, and it has to be read before the
        // handle is removed, since removal drops messages still queued.
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
            if (message->msg == CURLMSG_DONE)
                t.code = message->data.result;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
        curl_off_t retry_after = -1;
        // libcurl gives 0 when there was no such header, so only a positive value counts. The cap
        // of 86,400 s keeps the later conversion to milliseconds, at most 86,400,000, within an
        // int.
        if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
            t.retry_after_s = static_cast<long>(std::min<curl_off_t>(retry_after, 24 * 3600));
        curl_multi_remove_handle(multi_, easy);
        // The header list is freed when this function returns, so the handle must not go on
        // pointing to it.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        return t;
    }

    // Checks address, key and machine before anything is sent, then tries until there is a final
    // answer, a stop, or no pause or time left. On giving up it returns what the last try came to.
    hand_in_answer hand_in()
    {
        hand_in_answer a;
        a.result = hand_in_result::refused;
        const std::string url = ballot_address(request_.box_url);
        if (url.empty()) {
            a.message = "the box's address " + safe_sentence(request_.box_url) + " is not one this shell can reach.";
            return a;
        }
        if (!fits_a_header(request_.key)) {
            a.message = "the vote key holds characters no vote key has.";
            return a;
        }
        if (!multi_ || !start_crypto()) {
            a.message = "this machine cannot make the connection (no memory or no random source).";
            return a;
        }
        const easy_handle easy(curl_easy_init());
        if (!easy) {
            a.message = "this machine cannot make the connection (no memory).";
            return a;
        }
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L); // the key goes to the box named, nowhere else
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes. They belong to request_, which stays unchanged until
        // the worker has been joined, so the same body serves every try.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.bytes.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.bytes.size()));
        // Ends the transfer early when the declared length is too great; on_body catches an answer
        // that declares none.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "ballot");

        // One deadline covers tries and pauses together. With try_ms 5000 and 3200 ms left, the
        // next try gets 3200.
        const auto deadline = clock_type::now() + std::chrono::milliseconds(limits_.total_ms);
        const auto left_ms = [&deadline] {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
        };
        const std::string shown_url = safe_sentence(request_.box_url);
        // The id stays the same through retries: a lost answer does not show whether the box took
        // the ballot, so a repeat has to be recognisable as the same submission.
        std::string id = new_submission_id();
        std::string based_on = is_receipt(request_.based_on) ? request_.based_on : std::string();
        bool replacing = false;
        for (std::size_t pauses = 0;;) {
            const int timeout_ms = std::min(limits_.try_ms, left_ms());
            const try_outcome t = one_try(e, id, based_on, timeout_ms);
            // Asked before the outcome is looked at: a try cut off by a stop still holds its
            // preset CURLE_COULDNT_CONNECT and would otherwise pass for an unreachable box.
            if (stopping())
                return stopped();
            bool again = false;
            long wait_s = -1;
            if (t.sink.too_long) {
                a.result = hand_in_result::refused;
                a.message = "the box's answer is too long to be a ballot box's.";
            } else if (t.code == CURLE_OK) {
                const box_answer answer = read_box_answer(t.status, t.sink.body);
                a.message = answer.message;
                a.receipt.clear();
                switch (answer.kind) {
                case answer_kind::received:
                    a.result = hand_in_result::received;
                    a.receipt = answer.receipt;
                    // The box's own word, or the fact that this job went on to replace a newer
                    // ballot it had been told of.
                    a.replaced = answer.replaced || replacing;
                    return a;
                case answer_kind::newer_ballot:
                    a.result = hand_in_result::newer_ballot;
                    a.receipt = answer.receipt;
                    // Replacing on purpose: once, as a new submission based
                    // on the ballot the box holds now.
                    if (request_.replace && !replacing && !answer.receipt.empty() && left_ms() > least_try_ms) {
                        // The flag allows this once. If yet another ballot arrives meanwhile, the
                        // second 409 is returned to the caller instead of chasing it. This extra
                        // try uses up none of the pauses.
                        replacing = true;
                        based_on = answer.receipt;
                        id = new_submission_id();
                        continue;
                    }
                    if (request_.replace && answer.receipt.empty())
                        a.message += " The box did not say which ballot it holds, so it cannot be replaced.";
                    return a;
                case answer_kind::busy:
                    a.result = hand_in_result::unreachable;
                    again = true;
                    // Replaces the scheduled pause below; -1 leaves the schedule in force.
                    wait_s = t.retry_after_s;
                    break;
                case answer_kind::refused:
                case answer_kind::unreadable: a.result = hand_in_result::refused; return a;
                }
            } else if (t.code == CURLE_OPERATION_TIMEDOUT) {
                a.result = hand_in_result::unreachable;
                a.message = "the box at " + shown_url + " did not answer in time.";
                again = true;
            } else if (t.code == CURLE_COULDNT_RESOLVE_HOST || t.code == CURLE_COULDNT_RESOLVE_PROXY ||
                       t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_SEND_ERROR || t.code == CURLE_RECV_ERROR ||
                       t.code == CURLE_GOT_NOTHING || t.code == CURLE_PARTIAL_FILE) {
                // Connection troubles like these may pass, so they are tried again. The cases
                // after them, such as a bad address or a failed certificate check, would only
                // repeat themselves, so again stays false there.
                a.result = hand_in_result::unreachable;
                a.message = "the box at " + shown_url + " cannot be reached just now.";
                again = true;
            } else if (t.code == CURLE_FILESIZE_EXCEEDED) {
                a.result = hand_in_result::refused;
                a.message = "the box's answer is too long to be a ballot box's.";
            } else if (t.code == CURLE_URL_MALFORMAT) {
                a.result = hand_in_result::refused;
                a.message = "the box's address " + shown_url + " is not one this shell can reach.";
            } else if (t.code == CURLE_PEER_FAILED_VERIFICATION || t.code == CURLE_SSL_CONNECT_ERROR ||
                       t.code == CURLE_SSL_CERTPROBLEM || t.code == CURLE_SSL_CACERT_BADFILE) {
                a.result = hand_in_result::refused;
                a.message = "no safe connection to the box at " + shown_url + " could be made (" +
                            curl_easy_strerror(t.code) + ").";
            } else {
                a.result = hand_in_result::refused;
                a.message = std::string("the box's answer could not be read (") + curl_easy_strerror(t.code) + ").";
            }
            // Each retry takes one entry of pauses_ms, so two entries allow three tries at most,
            // not counting the one that replaces a ballot.
            if (!again || pauses >= limits_.pauses_ms.size())
                return a;
            // The box's Retry-After in place of the pause, as long as a try
            // still fits after it.
            const long scheduled_ms = limits_.pauses_ms[pauses++];
            // A Retry-After of 3 gives 3000 ms whatever the schedule says, but the schedule's
            // entry is used up all the same.
            const long pause_ms = wait_s >= 0 ? wait_s * 1000 : scheduled_ms;
            // With a pause of 1000 ms and 1100 ms left, 1200 is more than 1100: the job gives up
            // now rather than sleep and have no time for a try.
            if (pause_ms + least_try_ms > left_ms()) {
                if (wait_s >= 0)
                    a.message += " It asks to be tried again in " + std::to_string(wait_s) + " s.";
                return a;
            }
            if (!pause(static_cast<int>(pause_ms)))
                return stopped();
        }
    }

    platform::hand_in_request request_;
    box_client_limits limits_;
    CURLM* multi_ = nullptr;
    // Guards stopping_ and answer_, which both threads use; request_ and limits_ are left to the
    // worker while it runs.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Goes from false to true once and is never set back, so a stopped job stays stopped.
    bool stopping_ = false;
    // Empty until the worker has finished, which is what wait looks for.
    std::optional<hand_in_answer> answer_;
    std::thread worker_;
};

} // namespace

// curl_global_init has to come before other libcurl use, so it is done here, ahead of the jobs'
// threads. Whether it succeeded is kept so that the destructor undoes only an init that worked.
http_box_client::http_box_client(box_client_limits limits)
    : limits_(std::move(limits)), curl_ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
{
}

http_box_client::~http_box_client()
{
    if (curl_ready_)
        curl_global_cleanup();
}

// Returns at once with the job already running. The job has its own copy of the limits and owns
// the request; destroying it stops the hand-in and waits for its thread.
std::unique_ptr<platform::hand_in_job> http_box_client::start(platform::hand_in_request request)
{
    return std::make_unique<curl_job>(std::move(request), limits_);
}

} // namespace ballotbox
