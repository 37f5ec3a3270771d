#pragma once
// Handing a finished ballot to a ballot box: what a host may offer the
// shell. The wire belongs to the host; the shell only gives the bytes.

#include <string>
#include <string_view>

namespace platform {

struct hand_in_answer {
    bool received = false;
    std::string receipt; // when received
    std::string message; // one sentence for the voter either way
};

class box_client {
public:
    virtual ~box_client() = default;
    // One submission of these bytes under this key, tried again a few times
    // with growing pauses while the box cannot be reached.
    virtual hand_in_answer hand_in(std::string_view box_url, std::string_view key, std::string_view bytes) = 0;
};

} // namespace platform
