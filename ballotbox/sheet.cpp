#include "ballotbox/sheet.h"

#include <memory>
#include <qrencode.h>

namespace ballotbox {

namespace {

struct free_qr {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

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

std::string voting_link(const std::string& base, const std::string& key)
{
    // In the fragment: a browser never sends it, so no server's log holds the key.
    return base.substr(0, base.find('#')) + "#key=" + key;
}

std::string qr_svg(const std::string& text)
{
    const std::unique_ptr<QRcode, free_qr> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code)
        return {};
    const int width = code->width;
    const int quiet = 4; // the blank margin readers need
    std::string path;
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            if (code->data[y * width + x] & 1)
                path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
    const std::string size = std::to_string(width + 2 * quiet);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code of the voting link\">"
           "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"" +
           path + "\"/></svg>";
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
    for (const std::string& key : keys) {
        const std::string link = voting_link(base, key);
        out += "<div class=\"key\">" + qr_svg(link) + "<div class=\"code\">" + html_text(key) + "</div>";
        out += "<div class=\"link\">" + html_text(link) + "</div>";
        if (remote)
            out += "<div class=\"link\">for voting from afar</div>";
        out += "</div>\n";
    }
    return out + "</div>\n</body></html>\n";
}

} // namespace ballotbox
