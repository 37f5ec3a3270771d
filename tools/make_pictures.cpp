// Draws tumble's two pictures, the environment map and the background, and
// writes them as PCX files (version 5, RLE, 8 bits, one plane, 256-colour
// palette at the end) together with a C++ file that embeds their bytes.
//
//   make_pictures OUT_DIR
// writes OUT_DIR/envmap.pcx, OUT_DIR/background.pcx and
// OUT_DIR/tumble_pictures.cpp.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int map_size = 256;
constexpr int frame_width = 320;
constexpr int frame_height = 200;

constexpr int porthole_x = 283;
constexpr int porthole_y = 163;
constexpr std::uint8_t porthole_colour = 247;
constexpr std::uint8_t rim_colour = 254;

// Halves go to the even neighbour (the default rounding mode).
double round_even(double value)
{
    return std::nearbyint(value);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, int value)
{
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Half-width of the porthole's row dy away from its centre, or -1 outside.
int porthole_half_width(int dy)
{
    const double radius = 35.25;
    const double rest = radius * radius - dy * dy;
    if (rest < 0)
        return -1;
    return static_cast<int>(std::floor(std::sqrt(rest) + 0.5));
}

bool in_porthole(int x, int y)
{
    const int w = porthole_half_width(y - porthole_y);
    return w >= 0 && std::abs(x - porthole_x) <= w;
}

// The logo: a purple plate with a red-edged yellow eight-pointed star and an
// orange band, all inside columns 1..69, rows 1..46.
std::uint8_t logo_pixel(int x, int y)
{
    if (x < 1 || x > 69 || y < 1 || y > 46)
        return 0;
    const double cx = 23.0, cy = 23.5;
    const double dx = x - cx, dy = y - cy;
    const double angle = std::atan2(dy, dx);
    const double distance = std::sqrt(dx * dx + dy * dy);
    const double reach = 10.0 + 9.0 * std::pow(std::abs(std::cos(4.0 * angle)), 3.0);
    if (distance <= reach - 2.0)
        return 254;
    if (distance <= reach)
        return 253;
    if (x >= 46 && x <= 66 && ((y >= 8 && y <= 12) || (y >= 21 && y <= 25) || (y >= 34 && y <= 38)))
        return 252;
    const bool corner = (x < 4 || x > 66) && (y < 4 || y > 43);
    return corner ? 0 : 251;
}

std::vector<std::uint8_t> env_map_pixels()
{
    // A lit sphere: a broad diffuse term and a tight highlight, lit from a
    // little left of and below the viewer, so the brightest spot sits at
    // about (123, 131).
    std::vector<std::uint8_t> pixels(map_size * map_size);
    const double lx0 = -5.0 / 128.0, ly0 = 3.0 / 128.0;
    const double ll = std::sqrt(lx0 * lx0 + ly0 * ly0 + 1.0);
    const double lx = lx0 / ll, ly = ly0 / ll, lz = 1.0 / ll;
    for (int y = 0; y < map_size; ++y) {
        for (int x = 0; x < map_size; ++x) {
            const double nx = (x - 128) / 128.0, ny = (y - 128) / 128.0;
            const double t = nx * nx + ny * ny;
            int level = 0;
            if (t < 1.0) {
                const double nz = std::sqrt(1.0 - t);
                const double lambert = std::max(0.0, nx * lx + ny * ly + nz * lz);
                const double value = 1.0 + 50.0 * std::pow(lambert, 6.0) + 12.0 * std::pow(lambert, 60.0);
                level = std::clamp(static_cast<int>(round_even(value)), 1, 63);
            }
            pixels[map_size * y + x] = static_cast<std::uint8_t>(level);
        }
    }
    return pixels;
}

std::vector<std::uint8_t> background_pixels()
{
    std::vector<std::uint8_t> pixels(frame_width * frame_height, 0);
    for (int y = 0; y < frame_height; ++y) {
        for (int x = 0; x < frame_width; ++x) {
            std::uint8_t colour = logo_pixel(x, y);
            if (in_porthole(x, y)) {
                colour = porthole_colour;
            } else {
                for (int ny = y - 1; ny <= y + 1; ++ny)
                    for (int nx = x - 1; nx <= x + 1; ++nx)
                        if (in_porthole(nx, ny))
                            colour = rim_colour;
            }
            pixels[frame_width * y + x] = colour;
        }
    }
    return pixels;
}

// The map's own palette is never used by the program; a grey ramp makes the
// file look right in a viewer.
std::array<std::uint8_t, 768> env_map_palette()
{
    std::array<std::uint8_t, 768> grey{};
    for (int i = 0; i < 256; ++i)
        grey[3 * i] = grey[3 * i + 1] = grey[3 * i + 2] = static_cast<std::uint8_t>(std::min(255, i * 4));
    return grey;
}

std::array<std::uint8_t, 768> background_palette()
{
    std::array<std::uint8_t, 768> palette{};
    auto set = [&palette](int index, int r, int g, int b) {
        palette[3 * index] = static_cast<std::uint8_t>(r);
        palette[3 * index + 1] = static_cast<std::uint8_t>(g);
        palette[3 * index + 2] = static_cast<std::uint8_t>(b);
    };
    set(0, 0, 0, 80); // the field, dark blue as the program shows it
    for (int i = 193; i < 247; ++i)
        set(i, 4 * (i - 192), 4 * (i - 192), 4 * (i - 192));
    set(192, 252, 232, 220);
    set(247, 0, 0, 0);
    set(251, 196, 40, 172);
    set(252, 252, 204, 0);
    set(253, 252, 0, 0);
    set(254, 252, 252, 0);
    set(255, 252, 252, 252);
    return palette;
}

// Runs never cross a row, so every row decodes on its own as viewers expect.
std::vector<std::uint8_t> encode_pcx(std::span<const std::uint8_t> pixels, int width, int height,
                                     std::span<const std::uint8_t, 768> palette)
{
    std::vector<std::uint8_t> out(128, 0);
    out[0] = 10; // ZSoft
    out[1] = 5;  // version
    out[2] = 1;  // run-length encoded
    out[3] = 8;  // bits per pixel
    put16(out, 8, width - 1);
    put16(out, 10, height - 1);
    put16(out, 12, 72);
    put16(out, 14, 72);
    out[65] = 1; // planes
    put16(out, 66, width);
    put16(out, 68, 1); // colour palette
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * width;
        int x = 0;
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 63 && row[x + run] == row[x])
                ++run;
            if (run > 1 || row[x] >= 192)
                out.push_back(static_cast<std::uint8_t>(192 + run));
            out.push_back(row[x]);
            x += run;
        }
    }
    out.push_back(12);
    out.insert(out.end(), palette.begin(), palette.end());
    return out;
}

bool write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_pictures: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

std::string as_string(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// One array definition; the size constant comes from the header, and the
// assertion catches a header left behind by a changed picture.
void emit_array(std::ostringstream& code, const char* name, const std::vector<std::uint8_t>& bytes)
{
    code << "static_assert(tumble::" << name << "_size == " << bytes.size() << ", \"update tumble/pictures.h\");\n";
    code << "const std::array<std::uint8_t, tumble::" << name << "_size> tumble::" << name << " = {\n";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char item[8];
        std::snprintf(item, sizeof item, "0x%02x,", bytes[i]);
        code << (i % 16 == 0 ? "    " : " ") << item;
        if (i % 16 == 15 || i + 1 == bytes.size())
            code << '\n';
    }
    code << "};\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_pictures OUT_DIR\n");
        return 2;
    }
    const std::string folder = argv[1];
    const auto map_palette = env_map_palette();
    const auto back_palette = background_palette();
    const auto map_file = encode_pcx(env_map_pixels(), map_size, map_size, map_palette);
    const auto back_file = encode_pcx(background_pixels(), frame_width, frame_height, back_palette);

    std::ostringstream code;
    code << "// Generated by tools/make_pictures; do not edit.\n\n#include \"tumble/pictures.h\"\n\n";
    emit_array(code, "env_map_pcx", map_file);
    code << '\n';
    emit_array(code, "background_pcx", back_file);

    const bool ok = write_file(folder + "/envmap.pcx", as_string(map_file)) &&
                    write_file(folder + "/background.pcx", as_string(back_file)) &&
                    write_file(folder + "/tumble_pictures.cpp", code.str());
    return ok ? 0 : 1;
}
