#include "ballotbox/box.h"

#include "ballot/ballot_file.h"
#include "platform/pc/cp437.h"

#include <algorithm>
#include <chrono>
#include <future>

namespace ballotbox {

namespace {

std::int64_t system_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool id_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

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

std::string optional_time(const std::optional<std::int64_t>& t)
{
    return t ? std::to_string(*t) : "null";
}

} // namespace

box_response refusal(int status, std::string_view error, std::string_view message)
{
    return answer_of(status, "application/json",
                     "{\"error\": " + platform::json_quoted(error) + ", \"message\": " + platform::json_quoted(message) +
                         "}\n");
}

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
    if (request.body.size() > max_body_bytes) {
        refused = refusal(413, "too_large", "This is larger than 64 KiB, and no ballot is that large.");
        return false;
    }
    ballot::ballot_contents contents;
    const std::string reason = ballot::parse_ballot(request.body, entry_count, contents);
    if (!reason.empty()) {
        refused = refusal(422, "not_a_ballot", "This is not a ballot for the box's entry list: " + reason + ".");
        return false;
    }
    out.handle = contents.handle;
    out.handle_key = ballot::handle_key(contents.handle);
    return true;
}

namespace {

constexpr std::int64_t minute_ns = 60'000'000'000;

} // namespace

bool box_service::allowed(const std::string& address)
{
    return store_.wrong_keys_since(address, config_.now_ns() - minute_ns) < wrong_keys_a_minute;
}

void box_service::count_wrong(const std::string& address)
{
    const std::int64_t now = config_.now_ns();
    store_.note_wrong_key(address, now, now - minute_ns);
}

struct box_service::pending {
    submission s;
    std::promise<submit_result> done;
};

box_service::box_service(box_config config, store& store) : config_(std::move(config)), store_(store)
{
    if (!config_.now_ns)
        config_.now_ns = system_now_ns;
    writer_ = std::thread([this] { write_loop(); });
}

box_service::~box_service()
{
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    writer_.join();
}

void box_service::write_loop()
{
    std::vector<pending*> group;
    std::vector<submission> batch;
    for (;;) {
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            group.clear();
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
        try {
            const std::vector<submit_result> results = store_.submit(batch, config_.now_ns() / 1'000'000'000);
            for (std::size_t i = 0; i < group.size(); ++i)
                group[i]->done.set_value(results[i]);
        } catch (...) {
            for (pending* p : group)
                p->done.set_exception(std::current_exception());
        }
    }
}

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

box_response box_service::handle(const box_request& request)
{
    try {
        if (request.path == "/api/list" && request.method == "GET")
            return answer_of(200, "application/octet-stream", config_.list_bytes);
        if (request.path == "/api/key" && request.method == "POST")
            return check_key(request);
        if (request.path == "/api/ballot" && request.method == "POST")
            return hand_in(request);
        if (request.path == "/api/status" || request.path == "/api/open" || request.path == "/api/close")
            return organiser(request);
        if (request.path.rfind("/api/", 0) == 0)
            return refusal(404, "no_such_request", "The box answers no such request.");
        return refusal(404, "not_found", "There is nothing here; the voting page is at /.");
    } catch (const store_error&) {
        box_response r =
            refusal(503, "store_unavailable",
                    "The ballot box cannot store ballots just now; your ballot is kept, and it is handed in "
                    "again in a moment.");
        r.retry_after_s = 5;
        return r;
    }
}

std::optional<box_response> box_service::known_key(const box_request& request, std::string_view symbols,
                                                   key_lookup& key, key_hash& hash)
{
    hash = hash_key(config_.secret, symbols);
    key = store_.find_key(hash);
    if (key.standing == key_standing::unknown) {
        count_wrong(request.remote_address);
        return refusal(403, "unknown_key", "This vote key is not known here; check it against your sheet.");
    }
    if (key.standing == key_standing::revoked)
        return refusal(403, "revoked_key", "This vote key was withdrawn by the organisers; ask them for a new one.");
    return std::nullopt;
}

namespace {

box_response too_many_wrong_keys()
{
    box_response r = refusal(429, "too_many_wrong_keys",
                             "Too many wrong vote keys came from your address; wait a minute and try again.");
    r.retry_after_s = 60;
    return r;
}

box_response voting_refusal(const voting_times& v, std::int64_t now_s)
{
    if (v.opens && now_s < *v.opens)
        return refusal(403, "not_open", "Voting has not opened yet; try again once the organisers open it.");
    return refusal(403, "closed", "Voting has closed; the box takes no more ballots.");
}

} // namespace

box_response box_service::check_key(const box_request& request)
{
    if (!allowed(request.remote_address))
        return too_many_wrong_keys();
    std::string symbols;
    if (request.vote_key.empty())
        return refusal(401, "no_key", "A vote key is needed: give the one on your sheet.");
    if (!parse_key(request.vote_key, symbols)) {
        count_wrong(request.remote_address);
        return refusal(403, "not_a_key", "This is not a vote key: a key is 8 letters and digits, like BCDF-GH23.");
    }
    key_lookup key;
    key_hash hash{};
    if (std::optional<box_response> refused = known_key(request, symbols, key, hash))
        return *refused;
    const std::int64_t now_s = config_.now_ns() / 1'000'000'000;
    const voting_times v = store_.voting();
    if (!v.open_at(now_s))
        return voting_refusal(v, now_s);
    return ok(std::string("{\"key\": \"valid\", \"remote\": ") + (key.remote ? "true" : "false") +
              ", \"voted\": " + (key.voted ? "true" : "false") + "}\n");
}

box_response box_service::hand_in(const box_request& request)
{
    if (!allowed(request.remote_address))
        return too_many_wrong_keys();
    submission_fields fields;
    box_response refused;
    if (!read_submission(request, config_.entry_count, fields, refused)) {
        if (refused.status == 403)
            count_wrong(request.remote_address);
        return refused;
    }
    key_lookup key;
    submission s;
    if (std::optional<box_response> refused_key = known_key(request, fields.key_symbols, key, s.key))
        return *refused_key;
    s.id = fields.id;
    s.bytes = request.body;
    s.handle_key = fields.handle_key;
    s.received_ns = config_.now_ns();
    const submit_result result = submit(s);
    const std::string handle = platform::cp437_pictures_to_utf8(fields.handle);
    switch (result.outcome) {
    case submit_outcome::stored:
    case submit_outcome::replaced:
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
    case submit_outcome::unknown_key:
        return refusal(403, "unknown_key", "This vote key is not known here; check it against your sheet.");
    case submit_outcome::revoked_key:
        return refusal(403, "revoked_key", "This vote key was withdrawn by the organisers; ask them for a new one.");
    case submit_outcome::closed: {
        const std::int64_t now_s = config_.now_ns() / 1'000'000'000;
        return voting_refusal(store_.voting(), now_s);
    }
    case submit_outcome::handle_taken:
        return refusal(409, "handle_taken",
                       "Another voter already hands in ballots as \"" + handle + "\"; choose another nickname.");
    }
    return refusal(500, "internal", "The box could not decide on this ballot.");
}

bool box_service::organiser_allowed(const box_request& request, box_response& refused)
{
    if (!config_.organiser_token) {
        refused = refusal(403, "organiser_requests_off",
                          "Organiser requests are off: start the box with a token (--token-file or BALLOTBOX_TOKEN).");
        return false;
    }
    if (!allowed(request.remote_address)) {
        refused = too_many_wrong_keys();
        return false;
    }
    const std::string_view token = bearer_token(request.authorization);
    if (token.empty()) {
        refused = refusal(401, "no_token", "This request needs the organisers' token.");
        return false;
    }
    if (!same_text(token, *config_.organiser_token)) {
        count_wrong(request.remote_address);
        refused = refusal(403, "wrong_token", "This is not the organisers' token.");
        return false;
    }
    return true;
}

std::string status_json(const box_status& s)
{
    return "{\"keys\": " + std::to_string(s.keys) + ", \"remote_keys\": " + std::to_string(s.remote_keys) +
           ", \"revoked_keys\": " + std::to_string(s.revoked_keys) + ", \"keys_used\": " + std::to_string(s.keys_used) +
           ", \"ballots\": " + std::to_string(s.ballots) + ", \"remote_ballots\": " + std::to_string(s.remote_ballots) +
           ", \"submissions\": " + std::to_string(s.submissions) +
           ", \"submissions_last_hour\": " + std::to_string(s.submissions_last_hour) +
           ", \"opens\": " + optional_time(s.voting.opens) + ", \"closes\": " + optional_time(s.voting.closes) + "}\n";
}

box_response box_service::organiser(const box_request& request)
{
    box_response refused;
    if (!organiser_allowed(request, refused))
        return refused;
    const std::int64_t now_s = config_.now_ns() / 1'000'000'000;
    if (request.path == "/api/status" && request.method == "GET") {
        box_status s = store_.status(now_s);
        std::string body = status_json(s);
        body.insert(body.size() - 2, std::string(", \"open\": ") + (s.voting.open_at(now_s) ? "true" : "false"));
        return ok(body);
    }
    if (request.method != "POST")
        return refusal(405, "post_only", "Open and close are POST requests.");
    voting_times v = store_.voting();
    if (request.path == "/api/open")
        v.open_now(now_s);
    else
        v.close_now(now_s);
    store_.set_voting(v);
    return ok(std::string("{\"open\": ") + (request.path == "/api/open" ? "true" : "false") + "}\n");
}

} // namespace ballotbox
