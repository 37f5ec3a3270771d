// The two pictures (built once as complete PCX files and decoded like any
// embedded file), the palette, and the porthole stars.

#include "tumble/tumble.h"

#include <algorithm>
#include <cmath>

namespace tumble {

namespace {

constexpr int porthole_x = 283;
constexpr int porthole_y = 163;
constexpr std::uint8_t porthole_colour = 247;
constexpr std::uint8_t rim_colour = 254;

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

} // namespace

std::vector<std::uint8_t> env_map_pixels()
{
    // A lit sphere: a broad diffuse term and a tight highlight, lit from a
    // little left of and below the viewer, so the brightest spot sits at
    // about (123, 131).
    std::vector<std::uint8_t> pixels(map_bytes);
    const double lx0 = -5.0 / 128.0, ly0 = 3.0 / 128.0;
    const double ll = std::sqrt(lx0 * lx0 + ly0 * ly0 + 1.0);
    const double lx = lx0 / ll, ly = ly0 / ll, lz = 1.0 / ll;
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            const double nx = (x - 128) / 128.0, ny = (y - 128) / 128.0;
            const double t = nx * nx + ny * ny;
            int level = 0;
            if (t < 1.0) {
                const double nz = std::sqrt(1.0 - t);
                const double lambert = std::max(0.0, nx * lx + ny * ly + nz * lz);
                const double value = 1.0 + 50.0 * std::pow(lambert, 6.0) + 12.0 * std::pow(lambert, 60.0);
                level = std::clamp(static_cast<int>(round_even(value)), 1, 63);
            }
            pixels[256 * y + x] = static_cast<std::uint8_t>(level);
        }
    }
    return pixels;
}

std::vector<std::uint8_t> background_pixels()
{
    std::vector<std::uint8_t> pixels(frame_bytes, 0);
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 320; ++x) {
            std::uint8_t colour = logo_pixel(x, y);
            if (in_porthole(x, y)) {
                colour = porthole_colour;
            } else {
                for (int ny = y - 1; ny <= y + 1; ++ny)
                    for (int nx = x - 1; nx <= x + 1; ++nx)
                        if (in_porthole(nx, ny))
                            colour = rim_colour;
            }
            pixels[320 * y + x] = colour;
        }
    }
    return pixels;
}

std::array<std::uint8_t, 768> background_picture_palette()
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

const std::vector<std::uint8_t>& env_map_picture()
{
    static const std::vector<std::uint8_t> file = [] {
        std::array<std::uint8_t, 768> grey{};
        for (int i = 0; i < 256; ++i)
            grey[3 * i] = grey[3 * i + 1] = grey[3 * i + 2] = static_cast<std::uint8_t>(std::min(255, i * 4));
        return encode_pcx(env_map_pixels(), 256, 256, grey);
    }();
    return file;
}

const std::vector<std::uint8_t>& background_picture()
{
    static const std::vector<std::uint8_t> file = [] {
        return encode_pcx(background_pixels(), 320, 200, background_picture_palette());
    }();
    return file;
}

void decode_pcx(std::span<const std::uint8_t> picture, std::span<std::uint8_t> target, std::size_t pixel_count,
                std::array<std::uint8_t, 768>& pcx_palette)
{
    pixel_count = std::min(pixel_count, target.size());
    std::size_t in = 128;
    std::size_t out = 0;
    while (out < pixel_count && in < picture.size()) {
        const std::uint8_t b = picture[in++];
        std::size_t run = 1;
        std::uint8_t value = b;
        if (b >= 192) {
            run = b - 192u;
            if (in >= picture.size())
                break;
            value = picture[in++];
        }
        run = std::min(run, pixel_count - out);
        std::fill_n(target.begin() + static_cast<std::ptrdiff_t>(out), run, value);
        out += run;
    }
    ++in; // the palette marker
    for (std::size_t i = 0; i < pcx_palette.size(); ++i)
        pcx_palette[i] = in + i < picture.size() ? static_cast<std::uint8_t>(picture[in + i] >> 2) : 0;
}

void load_palette(tumble_state& s, platform::machine& pc)
{
    const auto& p = s.pcx_palette;
    for (int index = 128; index < 256; ++index)
        pc.set_dac_entry(static_cast<std::uint8_t>(index), p[3 * index], p[3 * index + 1], p[3 * index + 2]);
    for (int i = 0; i < map_bytes; ++i)
        s.env_map[1][i] = static_cast<std::uint8_t>(s.env_map[0][i] + 64);
    auto b = [](int value) { return static_cast<std::uint8_t>(value); };
    for (int i = 0; i < 64; ++i)
        pc.set_dac_entry(b(i), b(i), 0, 0);
    for (int k = 0; k < 8; ++k)
        pc.set_dac_entry(b(56 + k), b(56 + k), b(8 * k), b(8 * k));
    for (int i = 0; i < 64; ++i)
        pc.set_dac_entry(b(64 + i), 0, b(i >> 1), b(i));
    for (int k = 0; k < 8; ++k)
        pc.set_dac_entry(b(120 + k), b(8 * k), b(static_cast<int>(round_even(4.5 * k)) + 28), b(56 + k));
    for (int i = 0; i < 64; ++i)
        pc.set_dac_entry(b(128 + i), b(i), b(i), b(i));
    pc.set_dac_entry(0, 0, 0, 20);
}

void place_stars(tumble_state& s)
{
    for (int i = 0; i < star_count; ++i) {
        s.star_x[i] = static_cast<std::int16_t>(random_below(s, 100) - 50);
        s.star_y[i] = static_cast<std::int16_t>(random_below(s, 100) - 50);
        s.star_z[i] = static_cast<std::int16_t>(random_below(s, 255) + 1);
    }
}

void draw_porthole_stars(tumble_state& s)
{
    for (int i = 0; i < star_count; ++i) {
        s.star_z[i] = static_cast<std::int16_t>(s.star_z[i] - 1);
        if (s.star_z[i] < 1)
            s.star_z[i] = 255;
        const int sx = s.star_x[i] * 256 / s.star_z[i] + 280;
        const int sy = s.star_y[i] * 256 / s.star_z[i] + 160;
        if (sx > 180 && sx < 319 && sy > 120 && sy < 199) {
            std::uint8_t& pixel = s.work_frame[320 * sy + sx];
            if (pixel == porthole_colour)
                pixel = static_cast<std::uint8_t>(192 - (s.star_z[i] >> 2));
        }
    }
}

} // namespace tumble
