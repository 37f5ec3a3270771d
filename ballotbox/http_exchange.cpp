/*
 * Translates between HTTP messages and the box's own requests and answers, without touching a
 * socket. A request can be refused on its header alone by refuse_header, or by refuse_unread when
 * the parser stopped with an error. A whole one is either a page request, which page_answer serves
 * from memory, or is turned by box_request_of into what the box takes, whose response answer_of
 * converts back. These answers share the http_answer type, and answer_head writes its status line
 * and fields for the wire.
 */
#include "ballotbox/http_exchange.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

namespace ballotbox {

namespace {

// The view points into the request and is good only while that lives. A missing field and an empty
// one both come back empty.
std::string_view field_of(const http_request& request, std::string_view name)
{
    const auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return {};
    const auto value = found->value();
    return {value.data(), value.size()};
}

// Only ASCII letters change and blanks at both ends go: " GZIP " becomes "gzip".
std::string lowered(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    while (!out.empty() && (out.front() == ' ' || out.front() == '\t'))
        out.erase(out.begin());
    return out;
}

// The rest of a request refused early may still be unread, and on a kept connection its bytes
// would be taken for the next request, so the connection ends.
http_answer closing(box_response refused)
{
    http_answer a = answer_of(refused);
    a.close = true;
    return a;
}

} // namespace

void limit_parser(request_parser& parser)
{
    parser.header_limit(static_cast<std::uint32_t>(max_header_bytes));
    parser.body_limit(max_body_bytes);
}

std::string answer_head(const http_answer& answer, bool keep_alive)
{
    const boost::beast::string_view reason =
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status)));
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
    for (const auto& [name, value] : answer.fields)
        head += name + ": " + value + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
    // A HEAD answer still states the length a GET would have, as its body() stays filled. A 304
    // sends no body, and a length of 0 would misstate the file's.
    if (answer.status != 304)
        head += "Content-Length: " + std::to_string(answer.body().size()) + "\r\n";
    if (!keep_alive || answer.close)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

http_answer answer_of(const box_response& from)
{
    http_answer a;
    a.status = from.status;
    a.fields.emplace_back("Content-Type", from.content_type);
    a.fields.emplace_back("Cache-Control", "no-store");
    if (from.retry_after_s > 0)
        a.fields.emplace_back("Retry-After", std::to_string(from.retry_after_s));
    if (!from.allow.empty())
        a.fields.emplace_back("Allow", from.allow);
    a.owned = from.body;
    a.log_note = from.log_note;
    return a;
}

std::optional<http_answer> refuse_header(const request_parser& parser)
{
    const http_request& request = parser.get();
    const std::string_view encoding = field_of(request, "Content-Encoding");
    const std::string_view transfer = field_of(request, "Transfer-Encoding");
    // "chunked" passes because it is only framing, which the parser takes off itself. The whole
    // value is compared, so "gzip, chunked" is refused.
    if ((!encoding.empty() && lowered(encoding) != "identity") || (!transfer.empty() && lowered(transfer) != "chunked"))
        return closing(refusal(415, "encoded_body",
                               "The box takes a ballot's bytes as they are; send it without compressing it."));
    return std::nullopt;
}

std::optional<http_answer> refuse_unread(boost::system::error_code error, bool timed_out)
{
    // Asked first, because a read cut short by a timer can end in operation_aborted, which below
    // means that no answer is sent.
    if (timed_out)
        return closing(refusal(408, "too_slow", "The box waited too long for this request; send it again."));
    if (error == http::error::body_limit)
        return closing(refusal(413, "too_large", "This is larger than 64 KiB, and no ballot is that large."));
    if (error == http::error::header_limit)
        return closing(refusal(431, "headers_too_large", "The request's headers are larger than 16 KiB."));
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
        error == boost::asio::error::operation_aborted || error == boost::asio::error::broken_pipe ||
        error == boost::asio::error::bad_descriptor)
        return std::nullopt;
    return closing(refusal(400, "bad_request", "The box could not read this request."));
}

std::string_view path_of(std::string_view target)
{
    // Without a '?' find gives npos and substr keeps everything: "/a?b=1" and "/a" both give "/a".
    return target.substr(0, target.find('?'));
}

bool is_page_request(const exchange_place& place, const http_request& request)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return false;
    const std::string_view target(request.target().data(), request.target().size());
    // Even with no page loaded, "/" counts as a page request, so that page_answer can say how to
    // start the box with one.
    if (!place.page)
        return path_of(target) == "/";
    // Only whether the file exists matters here, so no encoding is offered.
    return choose_page_file(*place.page, path_of(target), {}).file != nullptr;
}

http_answer page_answer(const exchange_place& place, const http_request& request)
{
    const std::string_view target(request.target().data(), request.target().size());
    if (!place.page)
        return answer_of(
            refusal(404, "no_page", "This box serves no voting page; start it with --web and the page's folder."));
    const page_choice c = choose_page_file(*place.page, path_of(target), field_of(request, "Accept-Encoding"));
    if (!c.file)
        return answer_of(refusal(404, "not_found", "There is nothing here; the voting page is at /."));
    http_answer a;
    a.head_only = request.method() == http::verb::head;
    // rfind from position 0 tests the beginning only, so "text/html; charset=utf-8" counts too.
    const bool html = c.file->content_type.rfind("text/html", 0) == 0;
    a.fields.emplace_back("Content-Type", c.file->content_type);
    if (!c.encoding.empty())
        a.fields.emplace_back("Content-Encoding", std::string(c.encoding));
    // Depends on the forms the file has, not on the one chosen: a cache holding the plain form
    // must also know that others exist.
    if (!c.file->brotli.empty() || !c.file->gzip.empty())
        a.fields.emplace_back("Vary", "Accept-Encoding");
    a.fields.emplace_back("ETag", c.etag);
    // The page itself is asked again each time, so that a new build is seen
    // at once; what it loads is named by the same build.
    a.fields.emplace_back("Cache-Control", html ? "no-cache" : "public, max-age=3600");
    if (html)
        a.fields.emplace_back("Content-Security-Policy", std::string(page_policy));
    // Comes after the fields so that a 304 carries them too. c.etag belongs to the encoding
    // chosen, so a client holding the gzip form is not told that the brotli form is unchanged.
    if (etag_matches(field_of(request, "If-None-Match"), c.etag)) {
        a.status = 304;
        a.head_only = true;
        return a;
    }
    // The bytes are lent, not copied, so the page's files must outlive the answer.
    a.borrowed = c.bytes;
    a.is_borrowed = true;
    return a;
}

box_request box_request_of(const exchange_place& place, const http_request& request, std::string_view peer_address)
{
    box_request r;
    r.method = std::string(request.method_string());
    r.path = std::string(path_of(std::string_view(request.target().data(), request.target().size())));
    r.vote_key = field_of(request, "X-Vote-Key");
    r.submission_id = field_of(request, "X-Submission-Id");
    r.authorization = field_of(request, "Authorization");
    r.based_on = field_of(request, "X-Based-On");
    r.body = request.body();
    r.remote_address = peer_address;
    const std::string_view real_ip = field_of(request, "X-Real-IP");
    // Any client can write X-Real-IP, so it counts only when the peer itself is a listed proxy;
    // otherwise, or when it is empty or over 64 bytes, the peer's address stays.
    if (place.trusted_proxies && !real_ip.empty() && real_ip.size() <= 64 &&
        std::find(place.trusted_proxies->begin(), place.trusted_proxies->end(), peer_address) !=
            place.trusted_proxies->end())
        r.remote_address = real_ip;
    return r;
}

std::string escaped_for_log(std::string_view text, std::size_t max_bytes)
{
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    // max_bytes counts bytes of the input: each can become four characters, so 200 can give 800
    // and the dots.
    for (const char c : text.substr(0, max_bytes)) {
        const auto b = static_cast<unsigned char>(c);
        // Blanks and quotes are escaped as well, so a field stays one word in its line: "a b"
        // becomes a\x20b.
        if (b <= 0x20 || b >= 0x7f || c == '\\' || c == '"') {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    if (text.size() > max_bytes)
        out += "...";
    return out;
}

} // namespace ballotbox
