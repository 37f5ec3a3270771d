/*
 * Finds the organisers' view file that a path names among those built into the program, and makes
 * the answer that carries it.
 */
#include "ballotbox/organiser_view.h"

namespace ballotbox {

const view_file* organiser_view_file(std::string_view path)
{
    constexpr std::string_view home = "/organiser";
    if (path.substr(0, home.size()) != home)
        return nullptr;
    path.remove_prefix(home.size());
    std::string_view name = "index.html";
    if (!path.empty() && path != "/") {
        // "/organisers" shares the prefix but is another path: "s" is left, which does not begin
        // with a slash.
        if (path.front() != '/')
            return nullptr;
        name = path.substr(1);
    }
    // Names must match exactly, and no path ever reaches the disk.
    for (const view_file& f : organiser_view_files())
        if (f.name == name)
            return &f;
    return nullptr;
}

std::optional<http_answer> organiser_view_answer(const http_request& request)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return std::nullopt;
    const view_file* f =
        organiser_view_file(path_of(std::string_view(request.target().data(), request.target().size())));
    // nullopt says only that the request is not for the view, and leaves it to the caller.
    if (!f)
        return std::nullopt;
    http_answer a;
    a.head_only = request.method() == http::verb::head;
    a.fields.emplace_back("Content-Type", std::string(f->content_type));
    // Asked again each time: a new box's view is seen at once.
    a.fields.emplace_back("Cache-Control", "no-cache");
    a.fields.emplace_back("Content-Security-Policy", std::string(organiser_view_policy));
    a.borrowed = f->bytes;
    a.is_borrowed = true;
    return a;
}

} // namespace ballotbox
