#pragma once
// One HTTP exchange, apart from sockets: the limits a request is read under,
// what is refused before its body is read, and the answer to a whole
// request: a page file from memory, or the box's. The server and the fuzzer
// share it.

#include "ballotbox/box.h"
#include "ballotbox/page_files.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ballotbox {

namespace http = boost::beast::http;

inline constexpr std::size_t max_header_bytes = 16 * 1024;
inline constexpr std::string_view page_policy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

using request_parser = http::request_parser<http::string_body>;
using http_request = http::request<http::string_body>;

// A parser that takes at most max_header_bytes of header and max_body_bytes
// of body, chunked or not.
void limit_parser(request_parser& parser);

// An answer ready to go out: its fields, and a body that is its own or a
// page file's (which outlives every connection).
struct http_answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string owned;
    std::string_view borrowed; // a page file's bytes, when is_borrowed
    bool is_borrowed = false;
    bool close = false; // the connection ends after it
    bool head_only = false;
    std::string log_note;

    std::string_view body() const { return is_borrowed ? borrowed : std::string_view(owned); }
};

// The head of an answer as it goes on the wire.
std::string answer_head(const http_answer& answer, bool keep_alive);

// The box's answer as HTTP, with the headers every API answer carries.
http_answer answer_of(const box_response& from);

// What is refused once the header is in, before a byte of body is read:
// encoded bodies (nothing is ever decompressed), a body declared too large.
std::optional<http_answer> refuse_header(const request_parser& parser);

// The answer to a request the parser gave up on; nullopt when the client is
// gone or sent nothing at all.
std::optional<http_answer> refuse_unread(boost::system::error_code error, bool timed_out);

struct exchange_place {
    const page_files* page = nullptr; // null: no page served
    const std::vector<std::string>* trusted_proxies = nullptr;
};

// Whether the request is for a page file, answered without the box.
bool is_page_request(const exchange_place& place, const http_request& request);
http_answer page_answer(const exchange_place& place, const http_request& request);

// The request as the box takes it, from a peer at peer_address.
box_request box_request_of(const exchange_place& place, const http_request& request, std::string_view peer_address);

// The path of a request's target, without its query.
std::string_view path_of(std::string_view target);

// A log line's field: control bytes, non-ASCII bytes and the backslash as \xNN.
std::string escaped_for_log(std::string_view text, std::size_t max_bytes = 200);

} // namespace ballotbox
