#pragma once
// The native shell's way to a ballot box: HTTP through the box's API, one
// submission id for every try of one ballot.

#include "platform/hosts/box_client.h"

#include <functional>
#include <string>

namespace ballotbox {

class http_box_client final : public platform::box_client {
public:
    // Pauses between tries, in milliseconds: a test may make them short.
    explicit http_box_client(std::vector<int> pauses_ms = {500, 1000, 2000, 4000});
    platform::hand_in_answer hand_in(std::string_view box_url, std::string_view key, std::string_view bytes) override;

private:
    std::vector<int> pauses_ms_;
};

// A string field of a flat JSON object ("" when it has none).
std::string json_field(std::string_view json, std::string_view name);

} // namespace ballotbox
