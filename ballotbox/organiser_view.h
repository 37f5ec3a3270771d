#pragma once
// The organisers' live view at /organiser: its own few files, built into
// the program (it ships with the box, not with the voting page), under a
// policy that lets in nothing but them and the box's own answers.

#include "ballotbox/http_exchange.h"

#include <optional>
#include <span>
#include <string_view>

namespace ballotbox {

struct view_file {
    std::string_view name; // "index.html", "view.js"
    std::string_view content_type;
    std::string_view bytes;
};

// Every file of the view, as the build embedded them.
std::span<const view_file> organiser_view_files();

inline constexpr std::string_view organiser_view_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The view's file for a path: /organiser (and /organiser/) is its
// index.html, /organiser/NAME the others; null for anything else.
const view_file* organiser_view_file(std::string_view path);

// The answer to a GET or HEAD of one of the view's files; nullopt when the
// request is not for one.
std::optional<http_answer> organiser_view_answer(const http_request& request);

} // namespace ballotbox
