#pragma once
// The native shell's way to a ballot box: HTTP through the box's API (on
// libcurl), one submission id for every try of one ballot, every try and
// the whole hand-in bounded in time, and the answer bounded in size.

#include "platform/hosts/box_client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ballotbox {

// A box's answer is a line of JSON; anything longer is no answer of one.
inline constexpr std::size_t max_answer_bytes = std::size_t{64} * 1024;
// The box's sentences are shown as they are, cut at this many characters.
inline constexpr std::size_t max_message_characters = 240;

struct box_client_limits {
    int try_ms = 10000;    // one try, from the connect to the answer's last byte
    int total_ms = 30000;  // every try and every pause of one hand-in
    int connect_ms = 3000; // the connection of one try
    // The pauses between tries (so one more try than pauses at most); a
    // Retry-After of the box takes a pause's place.
    std::vector<int> pauses_ms = {500, 1000, 2000, 4000};
};

class http_box_client final : public platform::box_client {
public:
    explicit http_box_client(box_client_limits limits = {});
    ~http_box_client() override;
    http_box_client(const http_box_client&) = delete;
    http_box_client& operator=(const http_box_client&) = delete;
    std::unique_ptr<platform::hand_in_job> start(platform::hand_in_request request) override;

private:
    box_client_limits limits_;
    bool curl_ready_ = false;
};

// What one answer of the box says, from its status and body alone.
enum class answer_kind {
    received,     // 200 with a receipt
    newer_ballot, // 409 newer_ballot
    busy,         // 5xx or 429: worth another try
    refused,      // any other answer
    unreadable,   // not an answer a box gives (no receipt, not JSON, ...)
};

struct box_answer {
    answer_kind kind = answer_kind::unreadable;
    std::string receipt; // received: the new one; newer_ballot: the box's current one
    std::string error;   // the box's error code, when it gave one
    std::string message; // a sentence for the voter, UTF-8 without control characters
    bool replaced = false;
    std::int64_t received_ns = -1; // newer_ballot: when the box's one came in, if said
};

// Reads an answer; never throws, whatever the bytes.
box_answer read_box_answer(long status, std::string_view body);

} // namespace ballotbox
