#pragma once
// The box's answers to the page and the shell, apart from any HTTP library:
// a request goes in as its few fields, an answer comes out as a status, a
// plain sentence and a little JSON. Submissions are written in groups by one
// writer, each answered once its group's commit is durable.

#include "ballotbox/store.h"
#include "ballotbox/vote_key.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ballotbox {

inline constexpr std::size_t max_body_bytes = 64 * 1024;
inline constexpr int wrong_keys_a_minute = 10;
inline constexpr std::size_t min_submission_id = 8, max_submission_id = 64;

struct box_request {
    std::string method;        // "GET", "POST"
    std::string path;          // without the query
    std::string vote_key;      // X-Vote-Key
    std::string submission_id; // X-Submission-Id
    std::string authorization; // Authorization
    std::string based_on;      // X-Based-On: the receipt this ballot was made from, "" for none
    std::string body;
    std::string remote_address; // the voter's: the peer's, or a trusted proxy's X-Real-IP
};

struct box_response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    int retry_after_s = 0; // a Retry-After header when not 0
    std::string allow;     // an Allow header, for a 405
    std::string log_note;  // why, for the request log (a 5xx's reason); never a key or a ballot
};

// An answer with a plain sentence for the person, and a word for the program.
box_response refusal(int status, std::string_view error, std::string_view message);

// A submission's own fields checked, the ballot read strictly against a list
// of entry_count entries: true with `out` filled but for the key's hash and
// the time, else false with the refusal.
struct submission_fields {
    std::string key_symbols;
    std::string id;
    std::string handle; // code page 437, as the ballot gives it
    std::string handle_key;
};
bool read_submission(const box_request& request, int entry_count, submission_fields& out, box_response& refused);

struct box_config {
    std::string list_bytes; // the entry list, as the box was given it
    int entry_count = 0;
    box_secret secret{};
    std::optional<std::string> organiser_token;
    std::size_t batch_limit = 256;
    // The box's own clock. It decides nothing of voting (the store's clock
    // does); it only paces the box's sweep of old guesses. A test may set its own.
    std::function<std::int64_t()> now_ns;
    // A line for the box's log: the store going away and coming back
    // (standard error when not set).
    std::function<void(const std::string&)> log;
};

// The group an address is limited as: an IPv4 address itself, an IPv6
// address its /64 (what one household or one host is given).
std::string address_group(std::string_view address);

// "21:04", the box's local time.
std::string clock_time(std::int64_t ns);

class box_service {
public:
    box_service(box_config config, store& store);
    ~box_service();
    box_service(const box_service&) = delete;
    box_service& operator=(const box_service&) = delete;

    box_response handle(const box_request& request);

    // The live view's figures: an answer's refusal counted by its word
    // (in memory, reported to the store every second with this box's
    // heartbeat, once reporting has started at where it listens).
    void count_answer(const box_response& answer);
    void start_reporting(const std::string& where);

private:
    struct pending;
    struct caller;
    struct route;
    static const std::vector<route>& routes();
    // Who may call: a valid vote key (or why not), the organisers' token (or why not).
    std::optional<box_response> identify_voter(const box_request& request, caller& who);
    std::optional<box_response> identify_organisers(const box_request& request);
    // A wrong key or token from this request's address: the refusal for it.
    box_response wrong_guess(const box_request& request, box_response refusal);

    box_response list(const box_request& request, const caller& who);
    box_response check_key(const box_request& request, const caller& who);
    box_response hand_in(const box_request& request, const caller& who);
    box_response organiser_status(const box_request& request, const caller& who);
    box_response open_voting(const box_request& request, const caller& who);
    box_response close_voting(const box_request& request, const caller& who);
    box_response overview(const box_request& request, const caller& who);
    box_response healthz(const box_request& request, const caller& who);
    box_response readyz(const box_request& request, const caller& who);

    submit_result submit(const submission& s);
    void write_loop();
    void store_answered();
    void store_failed(const std::string& reason);
    void sweep_guesses();
    void report_loop(const std::string& where);
    void report_now(const std::string& where);

    box_config config_;
    store& store_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<pending*> queue_;
    bool stopping_ = false;
    std::mutex health_mutex_;
    bool store_down_ = false;
    std::atomic<std::int64_t> last_sweep_ns_{0};
    std::vector<std::thread> writers_;
    // Refusals not yet in the store, by minute and word; and the reporter.
    std::mutex tallies_mutex_;
    std::condition_variable reporter_wakes_;
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> tallies_;
    bool reporter_stopping_ = false;
    std::int64_t started_s_ = 0;
    std::thread reporter_;
};

// The organisers' overview as JSON: figures, series, heartbeats, times.
std::string overview_json(const box_overview& o);
// Whether a refusal's word is a 503's: the box could not take the request.
bool unavailable_word(std::string_view word);
// How long a box may be silent before the view calls it so.
inline constexpr std::int64_t silent_after_ns = 15'000'000'000;
// The overview's series reach back this far.
inline constexpr std::int64_t overview_minutes = 24 * 60;

std::string status_json(const box_status& s);

} // namespace ballotbox
