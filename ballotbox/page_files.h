#pragma once
// The voting page's files, exactly those the build's manifest lists, held in
// memory with their compressed copies: nothing else in the folder is served.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ballotbox {

// Written by the page's build beside its files: one line a file,
// PATH TAB CONTENT-TYPE TAB "ETAG" TAB ENCODINGS ("br gzip", "gzip" or "-").
inline constexpr std::string_view page_manifest_name = "page-manifest.txt";

struct page_file {
    std::string content_type;
    std::string etag;                // quoted, of the file's bytes
    std::string bytes, brotli, gzip; // a copy is empty when the build made none
};

// One file's answer: which bytes, under which encoding and ETag.
struct page_choice {
    const page_file* file = nullptr;
    std::string_view bytes;
    std::string_view encoding; // "" for none, "br" or "gzip"
    std::string etag;
};

struct page_files {
    std::map<std::string, page_file, std::less<>> files; // by path, without the leading /
};

// Reads folder's manifest and every file it lists: "" when all is well, else
// a sentence for the organiser.
std::string load_page_files(const std::string& folder, page_files& out);

// How much Accept-Encoding lets through, by its q-values.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

// The file for a request's path (without the query; "/" is index.html), in
// the best encoding the client takes; file is null for anything unlisted.
page_choice choose_page_file(const page_files& page, std::string_view path, std::string_view accept_encoding);

// Whether If-None-Match names this ETag (or is "*").
bool etag_matches(std::string_view if_none_match, std::string_view etag);

} // namespace ballotbox
