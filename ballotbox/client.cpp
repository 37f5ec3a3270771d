/*
 * Hands a ballot to the box over HTTP and brings back a receipt or a sentence for the voter.
 * hand_in splits the address, draws an id and posts the same bytes until the box accepts them,
 * refuses them for good or the pauses run out. json_field picks the texts out of each answer.
 */
#include "ballotbox/client.h"

#include "ballotbox/vote_key.h"

#include <chrono>
#include <httplib.h>
#include <sodium.h>
#include <thread>
#include <unistd.h>

namespace ballotbox {

// A scan, not a JSON parser: it takes the string after the first quoted occurrence of name. A
// missing name, a value that is no string, such as true, and a string without its closing quote
// all give an empty result.
std::string json_field(std::string_view json, std::string_view name)
{
    const std::string quoted = "\"" + std::string(name) + "\"";
    std::size_t at = json.find(quoted);
    if (at == std::string_view::npos)
        return {};
    at = json.find_first_not_of(" \t\r\n:", at + quoted.size());
    if (at == std::string_view::npos || json[at] != '"')
        return {};
    std::string out;
    for (std::size_t i = at + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"')
            return out;
        if (c == '\\' && i + 1 < json.size()) {
            const char e = json[++i];
            if (e == 'u' && i + 4 < json.size()) {
                const unsigned value = static_cast<unsigned>(std::stoul(std::string(json.substr(i + 1, 4)), nullptr, 16));
                i += 4;
                // The box escapes only control characters this way.
                out += value < 0x80 ? static_cast<char>(value) : '?';
            } else {
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
        } else {
            out += c;
        }
    }
    return {};
}

http_box_client::http_box_client(std::vector<int> pauses_ms) : pauses_ms_(std::move(pauses_ms)) {}

platform::hand_in_answer http_box_client::hand_in(std::string_view box_url, std::string_view key,
                                                  std::string_view bytes)
{
    // "http://host:port/prefix/": the library takes the first part, the
    // requests carry the rest.
    std::string url(box_url);
    const std::size_t scheme_end = url.find("://");
    // The search starts behind "://", or its slashes would pass for the start of the path: with
    // "http" the scheme ends at 4 and the search begins at 7.
    const std::size_t path_at = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    std::string origin = path_at == std::string::npos ? url : url.substr(0, path_at);
    std::string prefix = path_at == std::string::npos ? "/" : url.substr(path_at);
    if (prefix.back() != '/')
        prefix += '/';
    if (scheme_end == std::string::npos)
        origin = "http://" + origin;

    platform::hand_in_answer answer;
    if (!start_crypto()) {
        answer.message = "this machine's random source cannot be used.";
        return answer;
    }
    std::array<std::uint8_t, 16> id{};
    // Drawn once, outside the loop, so every attempt carries the same id and the box can tell a
    // repeat from a new hand-in. Sixteen bytes make 32 hex digits, within the box's 8 to 64.
    randombytes_buf(id.data(), id.size());
    const httplib::Headers headers = {{"X-Vote-Key", std::string(key)}, {"X-Submission-Id", hex(id)}};

    httplib::Client client(origin);
    if (!client.is_valid()) {
        answer.message = "the box's address " + std::string(box_url) + " is not one this shell can reach.";
        return answer;
    }
    client.set_connection_timeout(3, 0);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(15, 0);
    // Names the system's certificate bundle for https where it can be read; elsewhere the
    // library's own setting stays.
    if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0)
        client.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");

    // One attempt more than there are pauses: two pauses make three attempts, and an empty list
    // makes one.
    for (std::size_t attempt = 0;; ++attempt) {
        const httplib::Result result =
            client.Post((prefix + "api/ballot").c_str(), headers, bytes.data(), bytes.size(), "application/octet-stream");
        bool again = false;
        if (!result) {
            answer.message = "the box at " + std::string(box_url) + " cannot be reached just now.";
            again = true;
        } else if (result->status == 200) {
            answer.received = true;
            answer.receipt = json_field(result->body, "receipt");
            answer.message = json_field(result->body, "message");
            return answer;
        } else {
            answer.message = json_field(result->body, "message");
            if (answer.message.empty())
                answer.message = "the box answered " + std::to_string(result->status) + ".";
            // Server errors and the limit on wrong keys may pass with time; other refusals would
            // come back the same, so they end the loop.
            again = result->status >= 500 || result->status == 429;
        }
        if (!again || attempt >= pauses_ms_.size())
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms_[attempt]));
    }
}

} // namespace ballotbox
