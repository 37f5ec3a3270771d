/*
 * Answers the ballot box's HTTP requests. handle finds the route for a path and method, identifies
 * the caller by vote key or organisers' token where the route asks for it, and calls the route's
 * method, which works on the store. Hand-ins wait in a queue that writer threads commit in groups,
 * while each request blocks until its own result is there. A separate reporter thread sends the
 * counted refusals and a heartbeat to the store. Queue, tallies and store health each have their
 * own mutex, and a store_error met while answering becomes a 503 in handle.
 */
#include "ballotbox/box.h"

#include "ballot/ballot_file.h"
#include "platform/pc/cp437.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace ballotbox {

namespace {

// Wall clock, used when the configuration brings no clock of its own. The cast is needed because
// the tick of system_clock differs between platforms.
std::int64_t system_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The ranges are written out so that the locale has no say and a negative char is simply refused.
bool id_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The scheme must match exactly, capital letter and single space included; anything else gives an
// empty token, which identify_organisers answers with 401. The result is a view into the argument
// and lives no longer than that text.
std::string_view bearer_token(std::string_view authorization)
{
    constexpr std::string_view scheme = "Bearer ";
    return authorization.substr(0, scheme.size()) == scheme ? authorization.substr(scheme.size()) : std::string_view();
}

box_response answer_of(int status, std::string content_type, std::string body)
{
    box_response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

box_response ok(std::string body)
{
    return answer_of(200, "application/json", std::move(body));
}

// Gives a bare JSON value, a number or null, for splicing into an answer without quotes.
std::string optional_time(const std::optional<std::int64_t>& t)
{
    return t ? std::to_string(*t) : "null";
}

} // namespace

// The error word is read back by count_answer, so it must be at most 40 characters of a..z and
// underscore; any other word would be tallied as "other".
box_response refusal(int status, std::string_view error, std::string_view message)
{
    return answer_of(status, "application/json",
                     "{\"error\": " + platform::json_quoted(error) +
                         ", \"message\": " + platform::json_quoted(message) + "}\n");
}

// On false, refused holds the answer to send and out may be filled in part, so it must not be
// used. The checks run from the cheap ones to the parsing of the ballot, and the first that fails
// decides the answer.
bool read_submission(const box_request& request, int entry_count, submission_fields& out, box_response& refused)
{
    if (request.vote_key.empty()) {
        refused = refusal(401, "no_key", "A vote key is needed: give the one on your sheet.");
        return false;
    }
    if (!parse_key(request.vote_key, out.key_symbols)) {
        refused = refusal(403, "not_a_key", "This is not a vote key: a key is 8 letters and digits, like BCDF-GH23.");
        return false;
    }
    const std::string& id = request.submission_id;
    if (id.size() < min_submission_id || id.size() > max_submission_id ||
        !std::all_of(id.begin(), id.end(), id_character)) {
        refused =
            refusal(400, "no_submission_id",
                    "The hand-in carries no id of its own: X-Submission-Id needs 8 to 64 letters, digits, - or _.");
        return false;
    }
    out.id = id;
    // Stands before the parsing, so that the parser is not given a body over the limit.
    if (request.body.size() > max_body_bytes) {
        refused = refusal(413, "too_large", "This is larger than 64 KiB, and no ballot is that large.");
        return false;
    }
    ballot::ballot_contents contents;
    // An empty reason means the ballot was read; otherwise the reason becomes part of the sentence
    // the voter sees.
    const std::string reason = ballot::parse_ballot(request.body, entry_count, contents);
    if (!reason.empty()) {
        refused = refusal(422, "not_a_ballot", "This is not a ballot for the box's entry list: " + reason + ".");
        return false;
    }
    out.handle = contents.handle;
    out.handle_key = ballot::handle_key(contents.handle);
    return true;
}

// Works on its own copy and returns the new times. An open at 100 drops a close at 90 or at 100
// but keeps one at 200, unless the change asks for it to be cleared.
voting_times changed(voting_times v, voting_change change, std::int64_t now_s)
{
    switch (change) {
    case voting_change::open:
        v.opens = now_s;
        // A close still ahead stays; one already past is over.
        if (v.closes && *v.closes <= now_s)
            v.closes.reset();
        break;
    case voting_change::open_clearing_close:
        v.opens = now_s;
        v.closes.reset();
        break;
    case voting_change::close:
        v.closes = now_s;
        // A close ahead of the planned opening pulls the opening back, so that it does not stand
        // after the close: opens 200 closed at 100 gives 100 for both. An opening that was not set
        // stays unset.
        if (v.opens && *v.opens > now_s)
            v.opens = now_s;
        break;
    }
    return v;
}

// Names the group under which wrong guesses are counted. One IPv6 host can use many addresses of
// its /64 network, so they all share one count; text that does not parse as IPv6, a plain IPv4
// address among it, is returned as it came.
std::string address_group(std::string_view address)
{
    const std::string text(address);
    in6_addr six{};
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &six) != 1)
        return text;
    // An IPv4 address as IPv6 sees it is that IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        // The IPv4 address is the last 4 of the 16 bytes. Giving it back in IPv4 form puts a
        // caller in the same group whichever kind of socket the request came through.
        char four[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, six.s6_addr + 12, four, sizeof four);
        return four;
    }
    // Clears the lower 64 bits, the host's half of the address, so that only the network is left
    // in the text.
    std::fill(six.s6_addr + 8, six.s6_addr + 16, std::uint8_t{0});
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &six, out, sizeof out);
    return std::string(out) + "/64";
}

// Hours and minutes in the time zone of the box, not of the voter. localtime_r fills a local
// struct, where localtime would share one between threads.
std::string clock_time(std::int64_t ns)
{
    const std::time_t t = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &tm);
    return text;
}

enum class who_calls { anyone, vote_key, organisers };

// Filled by identify_voter alone; on the routes for organisers or for anyone it keeps its initial
// values and must not be relied on.
struct box_service::caller {
    key_hash hash{};
    key_lookup key;
};

struct box_service::route {
    std::string_view method;
    std::string_view path;
    who_calls who;
    bool uses_store;
    box_response (box_service::*answer)(const box_request&, const caller&);
};

// Every request the box answers; nothing else changes anything.
const std::vector<box_service::route>& box_service::routes()
{
    // Built once, at the first call, and unchanged after that, so handle can keep a pointer to an
    // entry. The two arguments of a route's method are the same for all, which lets one table hold
    // them.
    static const std::vector<route> all = {
        {"GET", "/api/list", who_calls::anyone, false, &box_service::list},
        {"POST", "/api/key", who_calls::vote_key, true, &box_service::check_key},
        {"POST", "/api/ballot", who_calls::vote_key, true, &box_service::hand_in},
        {"GET", "/api/status", who_calls::organisers, true, &box_service::organiser_status},
        {"GET", "/api/overview", who_calls::organisers, true, &box_service::overview},
        {"POST", "/api/open", who_calls::organisers, true, &box_service::open_voting},
        {"POST", "/api/close", who_calls::organisers, true, &box_service::close_voting},
        {"GET", "/healthz", who_calls::anyone, false, &box_service::healthz},
        {"GET", "/readyz", who_calls::anyone, true, &box_service::readyz},
    };
    return all;
}

// Lives on the stack of submit, and the queue holds only its address. That works because submit
// waits for the promise; once it is answered, submit may return, and a writer must no longer touch
// the entry.
struct box_service::pending {
    submission s;
    std::promise<submit_result> done;
};

// The defaults are filled in before the threads start, because the writers read config_ without a
// lock. A store that asks for 0 writers still gets one, as otherwise every hand-in would wait
// forever.
box_service::box_service(box_config config, store& store) : config_(std::move(config)), store_(store)
{
    if (!config_.now_ns)
        config_.now_ns = system_now_ns;
    if (!config_.log)
        config_.log = [](const std::string& line) { std::fprintf(stderr, "ballotbox: %s\n", line.c_str()); };
    for (std::size_t i = 0; i < std::max<std::size_t>(1, store_.hand_in_writers()); ++i)
        writers_.emplace_back([this] { write_loop(); });
    started_s_ = config_.now_ns() / 1'000'000'000;
}

// The flags are set under their mutexes so that a thread between its check and its sleep cannot
// miss the wake-up. Both joins are needed while the members still exist, since the threads use
// them until their last step.
box_service::~box_service()
{
    {
        std::lock_guard lock(tallies_mutex_);
        reporter_stopping_ = true;
    }
    reporter_wakes_.notify_all();
    if (reporter_.joinable())
        reporter_.join();
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    for (std::thread& w : writers_)
        w.join();
}

// Runs in each writer thread. The lock is held only while a group is taken, so requests can queue
// up during a commit and form the next group.
void box_service::write_loop()
{
    std::vector<pending*> group;
    std::vector<submission> batch;
    for (;;) {
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // An empty queue after the wait means the box is stopping. With entries left the loop
            // goes on, so those already queued are still written before the thread ends.
            if (queue_.empty())
                return;
            group.clear();
            // batch_limit must be at least 1; with 0 the group would stay empty and the queue
            // would not shrink.
            while (!queue_.empty() && group.size() < config_.batch_limit) {
                group.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        // One commit, one sync, for everyone who waits: past the disk's
        // rate of syncs, the groups grow instead of the queue.
        batch.clear();
        for (pending* p : group)
            batch.push_back(p->s);
        // Result i belongs to batch entry i and so to group[i]. When the store throws, no one in
        // the group has an answer yet, and all get the same exception, which get() throws again in
        // each waiting request.
        try {
            const std::vector<submit_result> results = store_.submit(batch);
            for (std::size_t i = 0; i < group.size(); ++i)
                group[i]->done.set_value(results[i]);
        } catch (...) {
            for (pending* p : group)
                p->done.set_exception(std::current_exception());
        }
    }
}

// Blocks the request until a writer has answered. One notification is enough, since any writer can
// take the entry; a store_error comes out of get() and travels on to handle.
submit_result box_service::submit(const submission& s)
{
    pending p{s, {}};
    std::future<submit_result> result = p.done.get_future();
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(&p);
    }
    queue_changed_.notify_one();
    return result.get();
}

// Logs only the change from down to up. The log function is called with health_mutex_ held, so it
// must not come back into this method or store_failed.
void box_service::store_answered()
{
    std::lock_guard lock(health_mutex_);
    if (store_down_)
        config_.log("the store answers again: " + store_.name());
    store_down_ = false;
}

// The counterpart of store_answered: an outage under many requests gives one line in the log, not
// one for each failure.
void box_service::store_failed(const std::string& reason)
{
    std::lock_guard lock(health_mutex_);
    if (!store_down_)
        config_.log("the store stopped answering (" + reason + "); requests get 503 until it is back");
    store_down_ = true;
}

void box_service::sweep_guesses()
{
    // At most once a minute, by whichever request comes first.
    const std::int64_t now = config_.now_ns();
    // Several threads can pass the age test together, but the exchange succeeds for only one of
    // them, and the others return. The time is set before the sweep, so a sweep that throws is
    // tried again after the next window.
    std::int64_t last = last_sweep_ns_.load();
    if (now - last < guess_window_ns || !last_sweep_ns_.compare_exchange_strong(last, now))
        return;
    store_.forget_old_guesses();
}

// Looks at every route with the path and collects their methods. An empty list therefore means an
// unknown path and 404, a filled one without a match the wrong method and 405, with the list as
// the Allow value.
box_response box_service::handle(const box_request& request)
{
    const route* chosen = nullptr;
    std::string allow;
    for (const route& r : routes()) {
        if (r.path != request.path)
            continue;
        if (r.method == request.method)
            chosen = &r;
        allow += (allow.empty() ? "" : ", ") + std::string(r.method);
    }
    if (!chosen) {
        if (allow.empty())
            return refusal(404, "not_found", "There is nothing here; the voting page is at /.");
        box_response r = refusal(405, "wrong_method", "This request is made with " + allow + " only.");
        r.allow = allow;
        return r;
    }
    try {
        caller who;
        std::optional<box_response> refused;
        if (chosen->who == who_calls::vote_key)
            refused = identify_voter(request, who);
        else if (chosen->who == who_calls::organisers)
            refused = identify_organisers(request);
        // A refusal from the identification ends the request here, so a route's method runs only
        // for a caller that passed the check its route asks for.
        box_response answer = refused ? *refused : (this->*chosen->answer)(request, who);
        if (chosen->uses_store)
            store_answered();
        return answer;
    } catch (const store_error& e) {
        // Only store_error is turned into an answer; other exceptions go on to the caller. The
        // store's own words go into the log note and not into the text the voter reads.
        store_failed(e.what());
        box_response r =
            refusal(503, "store_unavailable",
                    "The ballot box cannot store ballots just now; your ballot is kept, and it is handed in "
                    "again in a moment.");
        r.retry_after_s = 5;
        r.log_note = e.what();
        return r;
    }
}

namespace {

// Needed in two places: when the key is looked up, and when the store gives the same verdict
// later, at the hand-in itself.
box_response unknown_key()
{
    return refusal(403, "unknown_key", "This vote key is not known here; check it against your sheet.");
}

box_response not_a_key()
{
    return refusal(403, "not_a_key", "This is not a vote key: a key is 8 letters and digits, like BCDF-GH23.");
}

box_response voting_refusal(bool not_yet)
{
    if (not_yet)
        return refusal(403, "not_open", "Voting has not opened yet; try again once the organisers open it.");
    return refusal(403, "closed", "Voting has closed; the box takes no more ballots.");
}

std::string optional_receipt(const std::string& receipt)
{
    return receipt.empty() ? "null" : platform::json_quoted(receipt);
}

} // namespace

// Wrong vote keys and wrong organiser tokens from one address group add to the same count. Up to
// the limit the caller gets the refusal passed in, and from the next guess on a 429 with the
// store's waiting time.
box_response box_service::wrong_guess(const box_request& request, box_response refused)
{
    sweep_guesses();
    const wrong_guesses seen = store_.note_wrong_guess(address_group(request.remote_address));
    if (seen.count <= wrong_keys_a_minute)
        return refused;
    box_response r = refusal(429, "too_many_wrong_keys",
                             "Too many wrong vote keys came from your address; wait a minute and try again.");
    r.retry_after_s = seen.retry_after_s;
    return r;
}

// Returns nothing when the key may be used, with who filled in. A missing key and a revoked one do
// not count as guesses; a malformed or unknown one does.
std::optional<box_response> box_service::identify_voter(const box_request& request, caller& who)
{
    if (request.vote_key.empty())
        return refusal(401, "no_key", "A vote key is needed: give the one on your sheet.");
    std::string symbols;
    if (!parse_key(request.vote_key, symbols))
        return wrong_guess(request, not_a_key());
    // The key is looked up first: a valid key is never held back by
    // the wrong guesses of others who share its address.
    who.hash = hash_key(config_.secret, symbols);
    who.key = store_.find_key(who.hash);
    if (who.key.standing == key_standing::unknown)
        return wrong_guess(request, unknown_key());
    if (who.key.standing == key_standing::revoked)
        return refusal(403, "revoked_key", "This vote key was withdrawn by the organisers; ask them for a new one.");
    return std::nullopt;
}

// With no token configured these routes are closed to everybody. A request without a token is told
// so and not counted, while a wrong token counts as a guess.
std::optional<box_response> box_service::identify_organisers(const box_request& request)
{
    if (!config_.organiser_token)
        return refusal(403, "organiser_requests_off",
                       "Organiser requests are off: start the box with a token (--token-file or BALLOTBOX_TOKEN).");
    const std::string_view token = bearer_token(request.authorization);
    if (token.empty())
        return refusal(401, "no_token", "This request needs the organisers' token.");
    if (!same_text(token, *config_.organiser_token))
        return wrong_guess(request, refusal(403, "wrong_token", "This is not the organisers' token."));
    return std::nullopt;
}

// Served from the configuration without touching the store, so the list can be had during an
// outage too.
box_response box_service::list(const box_request&, const caller&)
{
    return answer_of(200, "application/octet-stream", config_.list_bytes);
}

box_response box_service::healthz(const box_request&, const caller&)
{
    return ok("{\"alive\": true}\n");
}

box_response box_service::readyz(const box_request&, const caller&)
{
    // The result is not looked at: a store that fails is expected to throw, which handle turns
    // into a 503. Closed voting does not make the box unready; it is only reported.
    store_.ping();
    const voting_state v = store_.voting();
    const std::string state = v.open() ? "open" : v.times.not_yet_at(v.now_s) ? "not_open" : "closed";
    return ok("{\"ready\": true, \"voting\": \"" + state + "\", \"opens\": " + optional_time(v.times.opens) +
              ", \"closes\": " + optional_time(v.times.closes) + "}\n");
}

// Uses what identify_voter already looked up, so only the voting times are read here. Outside the
// voting time even a valid key gets the refusal.
box_response box_service::check_key(const box_request&, const caller& who)
{
    const voting_state v = store_.voting();
    if (!v.open())
        return voting_refusal(v.times.not_yet_at(v.now_s));
    return ok(std::string("{\"key\": \"valid\", \"remote\": ") + (who.key.remote ? "true" : "false") + ", \"voted\": " +
              (who.key.voted() ? "true" : "false") + ", \"receipt\": " + optional_receipt(who.key.receipt) + "}\n");
}

// Does not look at the voting times itself: the store decides at the commit and reports it as an
// outcome, so a close that comes while the ballot waits in the queue can still be respected.
box_response box_service::hand_in(const box_request& request, const caller& who)
{
    submission_fields fields;
    box_response refused;
    if (!read_submission(request, config_.entry_count, fields, refused))
        return refused;
    submission s;
    s.key = who.hash;
    s.id = fields.id;
    s.bytes = request.body;
    s.handle_key = fields.handle_key;
    s.based_on = request.based_on;
    const submit_result result = submit(s);
    // The handle comes from the ballot in the CP437 character set, and the JSON answer needs
    // UTF-8.
    const std::string handle = platform::cp437_pictures_to_utf8(fields.handle);
    switch (result.outcome) {
    case submit_outcome::stored:
    case submit_outcome::replaced:
    // A repeated hand-in is a success like the first, with its receipt, so a client that lost the
    // answer can be told that the ballot is in.
    case submit_outcome::repeated: {
        const bool replaced = result.outcome == submit_outcome::replaced;
        const std::string message = "Your ballot was received" +
                                    std::string(replaced ? "; it replaces your earlier one" : "") +
                                    ". Your receipt is " + result.receipt + ".";
        return ok("{\"received\": true, \"receipt\": " + platform::json_quoted(result.receipt) +
                  ", \"replaced\": " + (replaced ? "true" : "false") +
                  ", \"repeated\": " + (result.outcome == submit_outcome::repeated ? "true" : "false") +
                  ", \"message\": " + platform::json_quoted(message) + "}\n");
    }
    case submit_outcome::newer_ballot: {
        const std::string message =
            "A newer ballot of yours is in the box, handed in at " + clock_time(result.received_ns) + ".";
        // Built without refusal because it carries two more fields, the receipt and the time of
        // the newer ballot. The error word is still there for count_answer.
        box_response r = answer_of(409, "application/json",
                                   "{\"error\": \"newer_ballot\", \"message\": " + platform::json_quoted(message) +
                                       ", \"receipt\": " + platform::json_quoted(result.receipt) +
                                       ", \"received_ns\": " + std::to_string(result.received_ns) + "}\n");
        return r;
    }
    case submit_outcome::too_many_ballots: {
        box_response r = refusal(429, "too_many_ballots",
                                 "This key hands in ballots faster than any voter does; wait a moment and try again.");
        // At least one second, so that the client is not told to come back at once.
        r.retry_after_s = std::max(1, result.retry_after_s);
        return r;
    }
    case submit_outcome::unknown_key: return unknown_key();
    case submit_outcome::revoked_key:
        return refusal(403, "revoked_key", "This vote key was withdrawn by the organisers; ask them for a new one.");
    case submit_outcome::not_open:
    case submit_outcome::closed: return voting_refusal(result.outcome == submit_outcome::not_open);
    case submit_outcome::handle_taken:
        return refusal(409, "handle_taken",
                       "Another voter already hands in ballots as \"" + handle + "\"; choose another nickname.");
    }
    // Reached only by an outcome without a case above. The switch has no default label, so
    // compilers can warn when a new outcome is added and not handled.
    box_response r = refusal(500, "internal", "The box could not decide on this ballot.");
    r.log_note = "a submission outcome the box does not know";
    return r;
}

// Put together by hand: all values are numbers, null, true or false, so nothing needs quoting.
std::string status_json(const box_status& s)
{
    return "{\"keys\": " + std::to_string(s.keys) + ", \"remote_keys\": " + std::to_string(s.remote_keys) +
           ", \"revoked_keys\": " + std::to_string(s.revoked_keys) + ", \"keys_used\": " + std::to_string(s.keys_used) +
           ", \"ballots\": " + std::to_string(s.ballots) + ", \"remote_ballots\": " + std::to_string(s.remote_ballots) +
           ", \"submissions\": " + std::to_string(s.submissions) +
           ", \"submissions_last_hour\": " + std::to_string(s.submissions_last_hour) +
           ", \"opens\": " + optional_time(s.voting.times.opens) +
           ", \"closes\": " + optional_time(s.voting.times.closes) +
           ", \"open\": " + (s.voting.open() ? "true" : "false") + "}\n";
}

box_response box_service::organiser_status(const box_request&, const caller&)
{
    return ok(status_json(store_.status()));
}

namespace {

// {"clear_close": true} asks an open to drop a close still ahead.
bool asks_to_clear_close(std::string_view body)
{
    // A text search over the first 256 bytes with the blanks taken out, not a JSON parse, so
    // spacing does not matter: "clear_close" : true is found as well. An empty body, or one
    // without these words, means a plain open.
    std::string compact;
    for (const char c : body.substr(0, 256))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            compact += c;
    return compact.find("\"clear_close\":true") != std::string::npos;
}

std::string voting_json(const voting_state& v)
{
    return std::string("{\"open\": ") + (v.open() ? "true" : "false") + ", \"opens\": " + optional_time(v.times.opens) +
           ", \"closes\": " + optional_time(v.times.closes) + "}\n";
}

} // namespace

box_response box_service::open_voting(const box_request& request, const caller&)
{
    return ok(voting_json(store_.change_voting(asks_to_clear_close(request.body) ? voting_change::open_clearing_close
                                                                                 : voting_change::open)));
}

box_response box_service::close_voting(const box_request&, const caller&)
{
    return ok(voting_json(store_.change_voting(voting_change::close)));
}

// The organisers' live view: refusals counted in memory and reported with
// a heartbeat every second, so that a crowd's refusals cost the store one
// small write a second per box, not one a request.

bool unavailable_word(std::string_view word)
{
    return word == "store_unavailable" || word == "busy";
}

// Takes the reason back out of the finished answer, so one place can count refusals from every
// route. Answers below 400 are not counted.
void box_service::count_answer(const box_response& answer)
{
    if (answer.status < 400)
        return;
    // The box's own answers carry their word; anything else is "other".
    std::string word = "other";
    if (answer.body.size() <= 4096) {
        // The last argument turns exceptions off: a body that is not JSON gives a discarded value,
        // which is no object, and the word stays "other".
        const nlohmann::json j = nlohmann::json::parse(answer.body, nullptr, false);
        if (j.is_object() && j.contains("error") && j["error"].is_string()) {
            const std::string e = j["error"].get<std::string>();
            // The limits on length and letters keep arbitrary text from becoming a key in the
            // tallies.
            if (!e.empty() && e.size() <= 40 &&
                std::all_of(e.begin(), e.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
                word = e;
        }
    }
    // Whole minutes since the epoch, so 150 seconds falls in minute 2. The lock is taken only
    // after the parsing, to keep it short.
    const std::int64_t minute = config_.now_ns() / 60'000'000'000;
    std::lock_guard lock(tallies_mutex_);
    ++tallies_[{minute, word}];
}

void box_service::start_reporting(const std::string& where)
{
    std::lock_guard lock(tallies_mutex_);
    // A second call, or one after the stop has begun, does nothing; assigning over a running
    // thread would end the program.
    if (reporter_.joinable() || reporter_stopping_)
        return;
    reporter_ = std::thread([this, where] { report_loop(where); });
}

// Moves the counts out under the lock and calls the store without it, so count_answer does not
// wait for the store. The heartbeat goes out even when there is nothing to count.
void box_service::report_now(const std::string& where)
{
    std::vector<answer_tally> batch;
    {
        std::lock_guard lock(tallies_mutex_);
        for (const auto& [at, count] : tallies_)
            batch.push_back({at.first, at.second, count});
        tallies_.clear();
    }
    const box_heartbeat beat{where, static_cast<std::int64_t>(::getpid()), started_s_, 0};
    try {
        store_.report(batch, beat);
        store_answered();
    } catch (const store_error& e) {
        // Kept for the next report: the store is back sooner or later.
        std::lock_guard lock(tallies_mutex_);
        // Added and not assigned, because new refusals of the same minute may have come in
        // meanwhile: 3 taken out and 2 new ones make 5.
        for (const answer_tally& a : batch)
            tallies_[{a.minute, a.reason}] += a.count;
        store_failed(e.what());
    }
}

void box_service::report_loop(const std::string& where)
{
    std::unique_lock lock(tallies_mutex_);
    while (!reporter_stopping_) {
        // report_now locks the same mutex, which is not recursive, so it has to be released first.
        // The first report goes out at once, before any wait.
        lock.unlock();
        report_now(where);
        lock.lock();
        // Ends after a second or as soon as the destructor sets the flag; the condition also
        // covers a stop that came during the report, when no one was waiting.
        reporter_wakes_.wait_for(lock, std::chrono::seconds(1), [this] { return reporter_stopping_; });
    }
    lock.unlock();
    report_now(where); // what came in since, before the box goes
}

std::string overview_json(const box_overview& o)
{
    using nlohmann::json;
    const box_status& s = o.status;
    const voting_state& v = s.voting;
    json out = {
        {"now_ns", o.now_ns},
        {"keys", s.keys},
        {"remote_keys", s.remote_keys},
        {"revoked_keys", s.revoked_keys},
        {"keys_used", s.keys_used},
        {"ballots", s.ballots},
        {"remote_ballots", s.remote_ballots},
        {"submissions", s.submissions},
        {"submissions_last_hour", s.submissions_last_hour},
        {"silent_after_s", silent_after_ns / 1'000'000'000},
    };
    out["voting"] = {{"open", v.open()},
                     {"state", v.open()                      ? "open"
                               : v.times.not_yet_at(v.now_s) ? "not_open"
                                                             : "closed"},
                     {"opens", v.times.opens ? json(*v.times.opens) : json(nullptr)},
                     {"closes", v.times.closes ? json(*v.times.closes) : json(nullptr)}};
    // Made as an explicit array so that an empty one is written as [] and not as null.
    json taken = json::array();
    for (const minute_count& m : o.taken_by_minute)
        taken.push_back({{"minute", m.minute}, {"count", m.count}});
    out["taken_by_minute"] = std::move(taken);
    json refusals = json::object(), unavailable = json::array(), by_minute = json::array();
    std::int64_t unavailable_total = 0;
    // Adds up both unavailable words of a minute and keeps the minutes in order: 2 of one and 1 of
    // the other in the same minute become a single entry of 3.
    std::map<std::int64_t, std::int64_t> unavailable_by_minute;
    for (const answer_tally& a : o.answers) {
        if (unavailable_word(a.reason)) {
            unavailable_total += a.count;
            unavailable_by_minute[a.minute] += a.count;
            continue;
        }
        // The first count of a reason starts from the default 0, as the key is not there yet. This
        // sums over all minutes, while the rows below keep each minute apart.
        refusals[a.reason] = refusals.value(a.reason, std::int64_t{0}) + a.count;
        by_minute.push_back({{"minute", a.minute}, {"reason", a.reason}, {"count", a.count}});
    }
    for (const auto& [minute, count] : unavailable_by_minute)
        unavailable.push_back({{"minute", minute}, {"count", count}});
    out["refusals"] = std::move(refusals);
    out["refusals_by_minute"] = std::move(by_minute);
    out["unavailable"] = unavailable_total;
    out["unavailable_by_minute"] = std::move(unavailable);
    json boxes = json::array();
    for (const box_heartbeat& b : o.boxes) {
        // A heartbeat stamped later than now_ns counts as age 0, not as a negative age.
        const std::int64_t age_ns = std::max<std::int64_t>(0, o.now_ns - b.seen_ns);
        boxes.push_back({{"box", b.box},
                         {"pid", b.pid},
                         {"started", b.started_s},
                         {"seen_ns", b.seen_ns},
                         {"seen_ago_s", static_cast<double>(age_ns) / 1e9},
                         {"silent", age_ns > silent_after_ns}});
    }
    out["boxes"] = std::move(boxes);
    return out.dump() + "\n";
}

box_response box_service::overview(const box_request&, const caller&)
{
    // The argument is a minute number on the scale count_answer uses, overview_minutes before the
    // current one.
    const box_overview o = store_.overview(config_.now_ns() / 60'000'000'000 - overview_minutes);
    return ok(overview_json(o));
}

} // namespace ballotbox
