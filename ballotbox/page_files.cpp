/*
 * Loads the voting page into memory and picks the form of a file that suits a request.
 * load_page_files goes through the manifest, checks each path and reads the file with its listed
 * compressed forms, stopping with a message at the first error. choose_page_file then works from
 * that memory alone, asking accepts_encoding which forms the client takes, and etag_matches tells
 * whether the client already has the chosen one. A choice points into the page_files it came from,
 * which must outlive it unchanged.
 */
#include "ballotbox/page_files.h"

#include "platform/dos/host_files.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace ballotbox {

namespace {

// A page file is a few megabytes at most; the manifest a few lines.
constexpr std::size_t max_page_file_bytes = 64u << 20;
constexpr std::size_t max_manifest_bytes = 1u << 20;

// The carriage return goes only at the end, which lets a manifest with CRLF line ends through.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool same_word(std::string_view a, std::string_view b)
{
    // tolower is undefined for negative values, hence the casts to unsigned char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece. The pieces
// are views into s.
std::vector<std::string_view> split(std::string_view s, char at)
{
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t end = s.find(at);
        out.push_back(s.substr(0, end));
        if (end == std::string_view::npos)
            return out;
        s.remove_prefix(end + 1);
    }
}

// A listed path names a file inside the folder and nothing else.
bool safe_path(std::string_view path)
{
    if (path.empty() || path.size() > 200 || path.front() == '/')
        return false;
    // An empty part stands for a leading, doubled or trailing slash, so "a//b" and "a/" fail just
    // as "../a" does.
    for (const std::string_view part : split(path, '/'))
        if (part.empty() || part == "." || part == "..")
            return false;
    return std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == '/';
    });
}

// The q-value of one element of Accept-Encoding; nullopt for a bad one.
std::optional<double> quality(std::string_view parameters)
{
    for (std::string_view p : split(parameters, ';')) {
        p = trimmed(p);
        // Parameters other than q are passed over; an element without any q weighs 1.
        if (p.size() < 2 || std::tolower(static_cast<unsigned char>(p[0])) != 'q' || p[1] != '=')
            continue;
        p.remove_prefix(2);
        // Five characters are the longest form, as in "0.125". "1.5" gets through and is cut to 1
        // by the min below.
        if (p.empty() || p.size() > 5 || (p[0] != '0' && p[0] != '1'))
            return std::nullopt;
        double q = p[0] - '0';
        if (p.size() > 1) {
            if (p[1] != '.')
                return std::nullopt;
            double scale = 0.1;
            // Each digit adds a tenth of the weight of the one before: "0.25" is 0 + 2 * 0.1 + 5 *
            // 0.01.
            for (const char c : p.substr(2)) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                q += (c - '0') * scale;
                scale /= 10;
            }
        }
        return std::min(q, 1.0);
    }
    return 1.0;
}

} // namespace

bool accepts_encoding(std::string_view accept_encoding, std::string_view coding)
{
    std::optional<double> named, any;
    for (const std::string_view element : split(accept_encoding, ',')) {
        const std::size_t semicolon = element.find(';');
        const std::string_view name = trimmed(element.substr(0, semicolon));
        const std::optional<double> q =
            quality(semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
        // A malformed element is ignored as if it were not there; the others still count.
        if (!q)
            continue;
        if (same_word(name, coding))
            named = std::max(named.value_or(0.0), *q);
        else if (name == "*")
            any = std::max(any.value_or(0.0), *q);
    }
    // A coding's own entry beats the star: with "gzip;q=0, *" gzip is refused and br accepted. An
    // empty header accepts neither.
    return named ? *named > 0 : any.value_or(0.0) > 0;
}

std::string load_page_files(const std::string& folder, page_files& out)
{
    // After an error out can hold the files read so far, so only an empty return means a whole
    // page.
    out.files.clear();
    const std::string manifest_path = folder + "/" + std::string(page_manifest_name);
    platform::host_file manifest;
    if (const std::string e = platform::read_host_file(manifest_path, max_manifest_bytes, manifest); !e.empty())
        return "the page's folder " + folder + " has no readable " + std::string(page_manifest_name) + " (" + e +
               "); build it with make web";
    int line_number = 0;
    for (const std::string_view raw : split(manifest.bytes, '\n')) {
        ++line_number;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const std::vector<std::string_view> fields = split(line, '\t');
        const std::string where = manifest_path + " line " + std::to_string(line_number);
        // The line was trimmed, so an empty last field would lose its tab and leave three fields;
        // a file without compressed forms has "-" there.
        if (fields.size() != 4)
            return where + " is not PATH, TYPE, ETAG and ENCODINGS apart by tabs";
        const std::string path(fields[0]);
        if (!safe_path(path))
            return where + " names a path outside the page's folder";
        page_file f;
        f.content_type = fields[1];
        f.etag = fields[2];
        // At least one character must stand between the quotes. choose_page_file relies on the
        // closing quote, which it cuts off to add a suffix.
        if (f.content_type.empty() || f.etag.size() < 3 || f.etag.front() != '"' || f.etag.back() != '"')
            return where + " has no content type or no quoted ETag";
        // Returns "" once bytes is filled, else the whole message, which the callers below pass on
        // unchanged.
        const auto read = [&](const std::string& name, std::string& bytes) {
            platform::host_file file;
            if (const std::string e = platform::read_host_file(folder + "/" + name, max_page_file_bytes, file);
                !e.empty())
                return folder + "/" + name + ", which the manifest lists, cannot be read: " + e +
                       "; build it again with make web";
            bytes = std::move(file.bytes);
            return std::string();
        };
        if (std::string e = read(path, f.bytes); !e.empty())
            return e;
        // "br gzip" on index.html reads index.html.br and index.html.gz too. Each listed form must
        // be readable, or the load fails.
        for (const std::string_view encoding : split(fields[3], ' ')) {
            if (encoding == "br") {
                if (std::string e = read(path + ".br", f.brotli); !e.empty())
                    return e;
            } else if (encoding == "gzip") {
                if (std::string e = read(path + ".gz", f.gzip); !e.empty())
                    return e;
            } else if (encoding != "-" && !encoding.empty()) {
                return where + " names an encoding other than br and gzip";
            }
        }
        // A path listed twice keeps its later entry.
        out.files[path] = std::move(f);
    }
    if (out.files.find("index.html") == out.files.end())
        return manifest_path + " lists no index.html; build the page again with make web";
    return {};
}

page_choice choose_page_file(const page_files& page, std::string_view path, std::string_view accept_encoding)
{
    page_choice c;
    if (path.empty() || path.front() != '/')
        return c;
    path.remove_prefix(1);
    if (path.empty())
        path = "index.html";
    // Only names from the manifest can match, so a request never reaches the disk.
    const auto found = page.files.find(path);
    if (found == page.files.end())
        return c;
    const page_file& f = found->second;
    c.file = &f;
    c.bytes = f.bytes;
    c.etag = f.etag;
    // Each encoding is its own representation, with an ETag of its own.
    const auto with = [&](std::string_view encoding, const std::string& bytes, std::string_view tag) {
        c.encoding = encoding;
        c.bytes = bytes;
        // The suffix goes inside the quotes: "abc" becomes "abc-br" or "abc-gz".
        c.etag = f.etag.substr(0, f.etag.size() - 1) + std::string(tag) + "\"";
    };
    // Brotli wins whenever it is accepted at all; weights are not compared, so "gzip;q=1,
    // br;q=0.1" still gets brotli.
    if (!f.brotli.empty() && accepts_encoding(accept_encoding, "br"))
        with("br", f.brotli, "-br");
    else if (!f.gzip.empty() && accepts_encoding(accept_encoding, "gzip"))
        with("gzip", f.gzip, "-gz");
    return c;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag)
{
    for (std::string_view tag : split(if_none_match, ',')) {
        tag = trimmed(tag);
        if (tag == "*")
            return true;
        // The weak mark is dropped before comparing, so W/"abc" matches "abc".
        if (tag.substr(0, 2) == "W/")
            tag.remove_prefix(2);
        if (tag == etag)
            return true;
    }
    return false;
}

} // namespace ballotbox
