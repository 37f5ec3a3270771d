// A ballot box's answer as the shell reads it, from fuzzed bytes: bytes 0
// and 1 pick the HTTP status (a few the box gives, or any from 0 to 999),
// the rest is the body. Through ballotbox::read_box_answer.

#include "ballotbox/client.h"
#include "fuzz/fuzz_check.h"
#include "platform/pc/cp437.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Valid UTF-8 without a control character: safe on a terminal and a screen.
bool safe_text(std::string_view text, std::size_t most_characters)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++characters) {
        char32_t code = 0;
        const std::size_t length = platform::decode_utf8(text, i, code);
        if (length == 0 || code < 0x20 || (code >= 0x7F && code < 0xA0))
            return false;
        i += length;
    }
    return characters <= most_characters;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    constexpr std::array<long, 8> usual = {200, 409, 403, 429, 503, 500, 413, 404};
    const long status = data[0] < 128 ? usual[data[0] % usual.size()] : (data[0] * 256L + data[1]) % 1000;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    const ballotbox::box_answer a = ballotbox::read_box_answer(status, body);

    // A generous bound: the box's sentence, or the shell's, with a time added.
    fuzz::check(safe_text(a.message, ballotbox::max_message_characters + 64), "a message unsafe to show");
    fuzz::check(safe_text(a.error, ballotbox::max_message_characters), "an error word unsafe to show");
    switch (a.kind) {
    case ballotbox::answer_kind::received:
        fuzz::check(status == 200, "received without a 200");
        fuzz::check(platform::is_receipt(a.receipt), "received without a receipt");
        break;
    case ballotbox::answer_kind::newer_ballot:
        fuzz::check(status == 409 && a.error == "newer_ballot", "a newer ballot the box did not name");
        fuzz::check(a.receipt.empty() || platform::is_receipt(a.receipt), "a newer ballot's receipt unsafe to send");
        fuzz::check(!a.message.empty(), "a newer ballot without a sentence");
        break;
    case ballotbox::answer_kind::busy:
        fuzz::check(status >= 500 || status == 429, "tried again after a final answer");
        fuzz::check(a.receipt.empty() && !a.message.empty(), "a busy box's answer without its sentence");
        break;
    case ballotbox::answer_kind::refused:
    case ballotbox::answer_kind::unreadable:
        fuzz::check(status == 200 || (status < 500 && status != 429), "a busy box's answer taken as final");
        fuzz::check(a.receipt.empty() && !a.message.empty(), "a refusal without its sentence");
        break;
    }
    return 0;
}
