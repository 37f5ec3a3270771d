#pragma once
// Handing a finished ballot to a ballot box: what a host may offer the
// shell. The wire belongs to the host; the shell only gives the bytes and
// the receipt it kept, and keeps its window alive while the box is asked.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A receipt as a box writes it, with room to spare: 1 to 64 of
// [A-Za-z0-9_-], what can go into a header and a file's line as it is.
inline constexpr std::size_t max_receipt_bytes = 64;
inline bool is_receipt(std::string_view text)
{
    return !text.empty() && text.size() <= max_receipt_bytes && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

struct hand_in_request {
    std::string box_url;
    std::string key;
    std::string bytes;
    // The receipt of the ballot in the box this one was made from; "" when
    // none was kept, which the box takes as "none" too.
    std::string based_on;
    // A newer ballot in the box is replaced on purpose: its receipt, as the
    // box names it, becomes the ballot this one is based on.
    bool replace = false;
};

enum class hand_in_result {
    received,     // the box answered with a receipt
    newer_ballot, // the box holds a newer ballot of this key
    refused,      // the box answered, and no (or an unreadable answer)
    unreachable,  // no answer within the time allowed
    stopped,      // ended before the box answered
};

struct hand_in_answer {
    hand_in_result result = hand_in_result::unreachable;
    // Received: the ballot's receipt. Newer ballot: the receipt of the one
    // the box holds ("" when it named none).
    std::string receipt;
    std::string message;   // one sentence for the voter either way, UTF-8
    bool replaced = false; // received in place of an earlier ballot
    bool received() const { return result == hand_in_result::received; }
};

// One hand-in under way, on a thread of its own; ending it stops it.
class hand_in_job {
public:
    virtual ~hand_in_job() = default;
    // Waits at most timeout_ms for the answer; none while the box is asked.
    virtual std::optional<hand_in_answer> wait(int timeout_ms) = 0;
    // Ends the hand-in at once; the answer then says it was stopped.
    virtual void stop() = 0;
};

class box_client {
public:
    virtual ~box_client() = default;
    // Starts one submission of these bytes, tried again (under the same
    // submission id) while the box cannot answer; returns at once.
    virtual std::unique_ptr<hand_in_job> start(hand_in_request request) = 0;
};

} // namespace platform
