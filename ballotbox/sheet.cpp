/*
 * Makes the printable sheets that hand out voting keys. key_sheet puts all the keys it is given
 * into one HTML document, a card for each: voting_link builds the link, qr_svg draws it and
 * html_text escapes what is shown as text. sheet_files only works out file names for when the keys
 * need several sheets. No state is kept between calls.
 */
#include "ballotbox/sheet.h"

#include <charconv>
#include <memory>
#include <qrencode.h>

namespace ballotbox {

namespace {

// The library allocates the code, so it has to be freed by QRcode_free, not by delete.
struct free_qr {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// Single quotes are left as they are, so the result fits element text and double-quoted attributes
// only.
std::string html_text(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

// A fragment already in base is cut off: "/vote#old" with key "AB" gives "/vote#key=AB". The key
// is added without any encoding.
std::string voting_link(const std::string& base, const std::string& key)
{
    // In the fragment: a browser never sends it, so no server's log holds the key.
    return base.substr(0, base.find('#')) + "#key=" + key;
}

std::string qr_svg(const std::string& text)
{
    // Version 0 lets the library choose the smallest size that fits. Text it cannot encode gives
    // an empty string, and the card then shows only the code and the link.
    const std::unique_ptr<QRcode, free_qr> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code)
        return {};
    const int width = code->width;
    const int quiet = 4; // the blank margin readers need
    // Each row's dark runs as strokes of one module's width along the
    // row's middle: "M4 4.5h3m2 0h1" (a square per module is six times longer).
    std::string path;
    path.reserve(static_cast<std::size_t>(width) * 40);
    char number[16];
    const auto put = [&](int n) {
        const auto [end, ec] = std::to_chars(number, number + sizeof number, n);
        path.append(number, end);
    };
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * width;
        int pen = -1; // where the last run ended in this row; -1 before the first
        for (int x = 0; x < width;) {
            // The lowest bit of a module's byte says whether it is dark; the other bits describe
            // its role and are ignored.
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            int end = x;
            while (end < width && (row[end] & 1))
                ++end;
            // In the top row, dark modules 0 to 2 give "M4 4.5h3" and leave pen at 3; a run of one
            // at 5 then moves 5 - 3 and gives "m2 0h1".
            if (pen < 0) {
                path += 'M';
                put(x + quiet);
                path += ' ';
                put(y + quiet);
                path += ".5h";
            } else {
                path += 'm';
                put(x - pen);
                path += " 0h";
            }
            put(end - x);
            pen = end;
            x = end;
        }
    }
    // The margin counts on both sides: a code 21 modules wide makes a view box of 29.
    const std::string size = std::to_string(width + 2 * quiet);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code of the voting link\">"
           "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"none\" stroke=\"#000\" d=\"" +
           path + "\"/></svg>";
}

std::vector<std::string> sheet_files(const std::string& sheet, std::size_t keys)
{
    if (keys <= keys_per_sheet)
        return {sheet};
    const std::size_t dot = sheet.rfind('.');
    const std::size_t slash = sheet.rfind('/');
    // A dot counts only inside the file's name and not as its first character: "a.b/keys" has no
    // extension and becomes "a.b/keys-001.html".
    const bool has_extension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = has_extension ? sheet.substr(0, dot) : sheet;
    const std::string extension = has_extension ? sheet.substr(dot) : ".html";
    // Rounded up, so one key more than a full sheet makes a second file. Numbers are padded to
    // three digits: 7 gives "007", while 1000 stays whole.
    const std::size_t files = (keys + keys_per_sheet - 1) / keys_per_sheet;
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= files; ++i) {
        std::string n = std::to_string(i);
        out.push_back(stem + "-" + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n + extension);
    }
    return out;
}

std::string key_sheet(std::span<const std::string> keys, const std::string& base, bool remote)
{
    std::string out = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Vote keys</title>
<style>
body { font-family: sans-serif; margin: 1cm; }
.sheet { display: grid; grid-template-columns: repeat(4, 1fr); gap: 0.5cm; }
.key { border: 1px dashed #888; padding: 0.3cm; text-align: center; break-inside: avoid; }
.key svg { width: 3.2cm; height: 3.2cm; }
.code { font: bold 14pt monospace; letter-spacing: 0.1em; }
.link { font-size: 7pt; word-break: break-all; }
@media print { h1, p.note { display: none; } body { margin: 0.5cm; } }
</style></head><body>
<h1>Vote keys</h1>
<p class="note">Print this page, cut the keys apart and give one to each voter; then delete this file: the box keeps no copy of the keys.</p>
<div class="sheet">
)";
    out.reserve(out.size() + keys.size() * 1600);
    for (const std::string& key : keys) {
        const std::string link = voting_link(base, key);
        out += "<div class=\"key\">";
        out += qr_svg(link);
        out += "<div class=\"code\">";
        out += html_text(key);
        out += "</div><div class=\"link\">";
        out += html_text(link);
        out += "</div>";
        if (remote)
            out += "<div class=\"link\">for voting from afar</div>";
        out += "</div>\n";
    }
    return out + "</div>\n</body></html>\n";
}

} // namespace ballotbox
