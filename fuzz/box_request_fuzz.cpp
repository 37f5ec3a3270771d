// A hand-in as the box reads it, from fuzzed bytes: byte 0 picks the entry
// list's length (1 to 20); the rest, split at NUL bytes, is the vote key,
// the submission id and the body. Through ballotbox::read_submission and the
// key parser.

#include "ballot/ballot_file.h"
#include "ballotbox/box.h"
#include "ballotbox/vote_key.h"
#include "fuzz/fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int entries = data[0] % 20 + 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    ballotbox::box_request request;
    std::string* fields[] = {&request.vote_key, &request.submission_id, &request.body};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? rest.find('\0') : std::string_view::npos;
        *fields[i] = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    // The key parser: a key read has 8 symbols of the alphabet, and reads
    // back the same from its printed form.
    std::string symbols;
    if (ballotbox::parse_key(request.vote_key, symbols)) {
        fuzz::check(symbols.size() == ballotbox::key_symbols, "a key of the wrong length");
        fuzz::check(std::all_of(symbols.begin(), symbols.end(),
                                [](char c) { return ballotbox::key_alphabet.find(c) != std::string_view::npos; }),
                    "a key outside the alphabet");
        std::string again;
        fuzz::check(ballotbox::parse_key(ballotbox::format_key(symbols), again) && again == symbols,
                    "a printed key reads back differently");
    }

    ballotbox::submission_fields fields_read;
    ballotbox::box_response refused;
    if (ballotbox::read_submission(request, entries, fields_read, refused)) {
        fuzz::check(!symbols.empty() && fields_read.key_symbols == symbols, "a hand-in without its key");
        const std::string& id = fields_read.id;
        fuzz::check(id.size() >= ballotbox::min_submission_id && id.size() <= ballotbox::max_submission_id &&
                        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                            std::string::npos,
                    "an id that could name anything");
        fuzz::check(request.body.size() <= ballotbox::max_body_bytes, "an oversized body taken");
        ballot::ballot_contents ballot;
        fuzz::check(ballot::parse_ballot(request.body, entries, ballot).empty(), "a hand-in that is no ballot");
        fuzz::check(fields_read.handle == ballot.handle && fields_read.handle_key == ballot::handle_key(ballot.handle),
                    "a hand-in under another handle");
    } else {
        const int s = refused.status;
        fuzz::check(s == 400 || s == 401 || s == 403 || s == 413 || s == 422, "a refusal with an odd status");
        // The answer is JSON a page can read: no raw control character in it.
        const std::string& body = refused.body;
        fuzz::check(body.rfind("{\"error\": \"", 0) == 0 && body.find("\"message\": \"") != std::string::npos,
                    "a refusal without its word and sentence");
        fuzz::check(std::none_of(body.begin(), body.end() - 1,
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                    "a raw control character in an answer");
    }
    return 0;
}
