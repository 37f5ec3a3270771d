// Build-time converter: turns Debian's PSF1 console fonts into the code page
// 437 glyph tables the virtual PC draws its text with.
//
// usage: psf_to_cpp OUT.cpp FONT8x16.psf FONT8x8.psf FALLBACK8x8.psf
// The 8x16 font is mapped through its Unicode table. The 8x8 font is taken in
// its own order (a code page 437 layout) except for the three places where
// code page 865 differs, which come from the fallback font's Unicode table.

#include "platform/pc/cp437.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

struct psf_font {
    int height = 0;
    int glyphs = 0;
    std::vector<std::uint8_t> bitmap;
    std::map<char32_t, int> glyph_of; // from the Unicode table, first glyph wins
};

bool load_psf1(const char* path, psf_font& font)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 4 || data[0] != 0x36 || data[1] != 0x04) {
        std::fprintf(stderr, "psf_to_cpp: %s is not a PSF1 font\n", path);
        return false;
    }
    const int mode = data[2];
    font.height = data[3];
    font.glyphs = (mode & 1) ? 512 : 256;
    const std::size_t size = static_cast<std::size_t>(font.glyphs) * static_cast<std::size_t>(font.height);
    if (data.size() < 4 + size) {
        std::fprintf(stderr, "psf_to_cpp: %s is cut short\n", path);
        return false;
    }
    font.bitmap.assign(data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(size));
    if (mode & 2) {
        std::size_t pos = 4 + size;
        int glyph = 0;
        bool in_sequence = false;
        while (pos + 1 < data.size() && glyph < font.glyphs) {
            const unsigned u = data[pos] | (data[pos + 1] << 8);
            pos += 2;
            if (u == 0xFFFF) {
                ++glyph;
                in_sequence = false;
            } else if (u == 0xFFFE) {
                in_sequence = true; // combining sequences are of no use here
            } else if (!in_sequence) {
                font.glyph_of.emplace(static_cast<char32_t>(u), glyph);
            }
        }
    }
    return true;
}

void emit(std::FILE* out, const char* name, const std::vector<std::uint8_t>& bytes)
{
    std::fprintf(out, "const std::array<std::uint8_t, %zu> %s = {\n", bytes.size(), name);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::fprintf(out, "%s0x%02X,%s", i % 16 ? " " : "    ", bytes[i], i % 16 == 15 ? "\n" : "");
    std::fprintf(out, "};\n\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: psf_to_cpp OUT.cpp FONT8x16.psf FONT8x8.psf FALLBACK8x8.psf\n");
        return 2;
    }
    psf_font tall, small, fallback;
    if (!load_psf1(argv[2], tall) || !load_psf1(argv[3], small) || !load_psf1(argv[4], fallback))
        return 1;
    if (tall.height != 16 || small.height != 8 || fallback.height != 8 || tall.glyph_of.empty() ||
        fallback.glyph_of.empty()) {
        std::fprintf(stderr, "psf_to_cpp: fonts are not 8x16 and 8x8 with Unicode tables as expected\n");
        return 1;
    }

    std::vector<std::uint8_t> font16(256 * 16, 0), font8(256 * 8, 0);
    for (int c = 1; c < 256; ++c) {
        const auto it = tall.glyph_of.find(platform::cp437_to_unicode[static_cast<std::size_t>(c)]);
        if (it == tall.glyph_of.end()) {
            std::fprintf(stderr, "psf_to_cpp: %s has no glyph for code 0x%02X\n", argv[2], c);
            return 1;
        }
        std::copy_n(tall.bitmap.begin() + it->second * 16, 16, font16.begin() + c * 16);
    }
    std::copy_n(small.bitmap.begin(), 256 * 8, font8.begin());
    std::fill_n(font8.begin(), 8, 0); // code 0 shows as a blank, as on the VGA
    for (int c : {0x9B, 0x9D, 0xAF}) {
        const auto it = fallback.glyph_of.find(platform::cp437_to_unicode[static_cast<std::size_t>(c)]);
        if (it == fallback.glyph_of.end()) {
            std::fprintf(stderr, "psf_to_cpp: %s has no glyph for code 0x%02X\n", argv[4], c);
            return 1;
        }
        std::copy_n(fallback.bitmap.begin() + it->second * 8, 8, font8.begin() + c * 8);
    }

    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated at build time from Debian's console-data fonts; do not edit.\n");
    std::fprintf(out, "#include \"platform/pc/font.h\"\n\nnamespace platform {\n\n");
    emit(out, "font_8x16", font16);
    emit(out, "font_8x8", font8);
    std::fprintf(out, "} // namespace platform\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
