// Decoding the two embedded pictures, the palette, and the porthole stars.

#include "tumble/tumble.h"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tumble {

namespace {

// Palette index of the porthole's inside in the background picture. Stars replace pixels of this
// index only, so it must match the picture.
constexpr std::uint8_t porthole_colour = 247;

// direction * 256 / depth without a division: with m = ceil(2^32 / depth),
// (|n| * m) >> 32 is |n| / depth rounded down as long as |n| * depth < 2^32,
// which holds for every 16-bit direction and depth 1..255.
constexpr std::array<std::uint64_t, 256> make_depth_reciprocals()
{
    std::array<std::uint64_t, 256> r{};
    // Rounding up keeps exact quotients from falling one short. For z = 3 the entry is 1431655766,
    // and 12800 times that, shifted down by 32, gives 4266, as 12800 / 3 does. Entry 0 stays 0 and
    // is not looked up.
    for (std::uint64_t z = 1; z < 256; ++z)
        r[z] = ((std::uint64_t{1} << 32) + z - 1) / z;
    return r;
}
constexpr std::array<std::uint64_t, 256> depth_reciprocal = make_depth_reciprocals();

int star_offset(int direction, int depth)
{
    // The table has no entries for these depths, so they take the ordinary division.
    if (depth < 1 || depth > 255) [[unlikely]]
        return direction * 256 / depth;
    // The shift rounds down but integer division truncates towards zero, so the sign is put back
    // afterwards: direction -50 at depth 3 gives -4266, not -4267.
    const auto magnitude = static_cast<std::uint64_t>(std::abs(direction) * 256);
    const auto q = static_cast<int>((magnitude * depth_reciprocal[depth]) >> 32);
    return direction < 0 ? -q : q;
}

} // namespace

// The 128 header bytes are skipped unread, so the caller's pixel_count decides where the pixels
// end. The palette is then taken from wherever decoding stopped, which means pixel_count and
// target must cover the whole picture for the palette to be right. If the data runs out first, the
// remaining target pixels keep their old values.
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
        // From 192 up a byte is a count plus 192: 197 followed by 247 means five pixels of 247. A
        // single pixel of 192 or more therefore also needs a count byte, 193, before it.
        if (b >= 192) {
            run = b - 192u;
            if (in >= picture.size())
                break;
            value = picture[in++];
        }
        // A run longer than the room left is cut, so the fill cannot pass the end of target.
        run = std::min(run, pixel_count - out);
        std::fill_n(target.begin() + static_cast<std::ptrdiff_t>(out), run, value);
        out += run;
    }
    ++in; // the palette marker
    // Eight-bit components become six-bit ones, 252 turning into 63. Bytes past the picture's end
    // read as 0.
    for (std::size_t i = 0; i < pcx_palette.size(); ++i)
        pcx_palette[i] = in + i < picture.size() ? static_cast<std::uint8_t>(picture[in + i] >> 2) : 0;
}

// Later writes replace earlier ones, so the order counts: the picture's entries go in first, then
// ramps cover 1..191, leaving only 192..255 from the picture. Both pcx_palette and env_map[0] must
// be decoded before this.
void load_palette(tumble_state& s, platform::machine& pc)
{
    const auto& p = s.pcx_palette;
    for (int index = 128; index < 256; ++index)
        pc.set_dac_entry(static_cast<std::uint8_t>(index), p[3 * index], p[3 * index + 1], p[3 * index + 2]);
    // The second map holds the same levels moved up by 64, so levels 0..63 land on the blue ramp
    // at 64..127 and one picture serves both ring colours.
    for (int i = 0; i < map_bytes; ++i)
        s.env_map[1][i] = static_cast<std::uint8_t>(s.env_map[0][i] + 64);
    auto b = [](int value) { return static_cast<std::uint8_t>(value); };
    for (int i = 0; i < 64; ++i)
        pc.set_dac_entry(b(i), b(i), 0, 0);
    // The top eight reds are replaced by a highlight that fades towards white, ending at (63, 56,
    // 56) for entry 63.
    for (int k = 0; k < 8; ++k)
        pc.set_dac_entry(b(56 + k), b(56 + k), b(8 * k), b(8 * k));
    for (int i = 0; i < 64; ++i)
        pc.set_dac_entry(b(64 + i), 0, b(i >> 1), b(i));
    // The blue highlight starts at (0, 28, 56), just where the plain ramp stood at entry 120, and
    // ends at (56, 60, 63): 4.5 * 7 = 31.5 rounds to 32, plus 28.
    for (int k = 0; k < 8; ++k)
        pc.set_dac_entry(b(120 + k), b(8 * k), b(static_cast<int>(round_even(4.5 * k)) + 28), b(56 + k));
    for (int i = 0; i < 64; ++i)
        pc.set_dac_entry(b(128 + i), b(i), b(i), b(i));
    // This has to come last, because the red ramp has just set entry 0 to black.
    pc.set_dac_entry(0, 0, 0, 20);
}

// Directions run from -50 to 49 and depths from 1 to 255, so no star starts at depth 0. The calls
// share one random sequence; reordering them changes every later draw.
void place_stars(tumble_state& s)
{
    for (int i = 0; i < star_count; ++i) {
        s.star_x[i] = static_cast<std::int16_t>(random_below(s, 100) - 50);
        s.star_y[i] = static_cast<std::int16_t>(random_below(s, 100) - 50);
        s.star_z[i] = static_cast<std::int16_t>(random_below(s, 255) + 1);
    }
}

// The background must already be in work_frame, since a star shows only on pixels that still hold
// the porthole's colour. The depths, and so the stars' motion, advance once per call.
void draw_porthole_stars(tumble_state& s)
{
    // First every star's move and place (its pixel, or -1 off the test
    // rectangle), then the pixels in star order, so the lower-numbered star
    // still wins a pixel.
    std::array<std::int32_t, star_count> at{};
    int i = 0;
#if defined(__SSE2__)
    // Eight stars at a time. Float quotients are exact here: |n| < 2^24, so
    // the float quotient stays within (|n| / z) * 2^-24 < 1 / z of the true
    // one and truncates to the same integer.
    static_assert(star_count % 8 == 0);
    // Pairing a 16-bit lane with itself and shifting right by 16 extends the sign: 0xFFCE becomes
    // 0xFFCEFFCE, then -50.
    const auto widen_lo = [](__m128i x) { return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16); };
    const auto widen_hi = [](__m128i x) { return _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16); };
    const auto offset = [](__m128i direction, __m128i depth) {
        const __m128 n = _mm_cvtepi32_ps(_mm_slli_epi32(direction, 8));
        return _mm_cvttps_epi32(_mm_div_ps(n, _mm_cvtepi32_ps(depth)));
    };
    const auto between = [](__m128i v, int low, int high) { // low < v < high
        return _mm_and_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(low)), _mm_cmplt_epi32(v, _mm_set1_epi32(high)));
    };
    for (; i < star_count; i += 8) {
        __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.star_z[i]));
        z = _mm_sub_epi16(z, _mm_set1_epi16(1));
        // The mask selects lanes whose depth fell below 1 and puts 255 there, before any division
        // uses them.
        const __m128i wrapped = _mm_cmplt_epi16(z, _mm_set1_epi16(1));
        z = _mm_or_si128(_mm_andnot_si128(wrapped, z), _mm_and_si128(wrapped, _mm_set1_epi16(255)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.star_z[i]), z);
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.star_x[i]));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.star_y[i]));
        for (int half = 0; half < 2; ++half) {
            const __m128i zz = half == 0 ? widen_lo(z) : widen_hi(z);
            const __m128i sx = _mm_add_epi32(offset(half == 0 ? widen_lo(x) : widen_hi(x), zz), _mm_set1_epi32(280));
            const __m128i sy = _mm_add_epi32(offset(half == 0 ? widen_lo(y) : widen_hi(y), zz), _mm_set1_epi32(160));
            const __m128i inside = _mm_and_si128(between(sx, 180, 319), between(sy, 120, 199));
            // 320 * sy is built as 256 * sy + 64 * sy, as SSE2 has no instruction for the low half
            // of a 32-bit product.
            const __m128i pixel = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(sy, 8), _mm_slli_epi32(sy, 6)), sx);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&at[i + 4 * half]),
                             _mm_or_si128(_mm_and_si128(inside, pixel), _mm_andnot_si128(inside, _mm_set1_epi32(-1))));
        }
    }
#endif
    // After the SSE2 loop nothing is left for this one; without SSE2 it handles every star.
    for (; i < star_count; ++i) {
        s.star_z[i] = static_cast<std::int16_t>(s.star_z[i] - 1);
        if (s.star_z[i] < 1)
            s.star_z[i] = 255;
        // Direction (10, -10) at depth 100 gives offsets 25 and -25, so the star lands on (305,
        // 135), which is pixel 43505.
        const int sx = star_offset(s.star_x[i], s.star_z[i]) + 280;
        const int sy = star_offset(s.star_y[i], s.star_z[i]) + 160;
        at[i] = sx > 180 && sx < 319 && sy > 120 && sy < 199 ? 320 * sy + sx : -1;
    }
    for (int k = 0; k < star_count; ++k) {
        // Without branches: a star off the rectangle rewrites pixel 0 with
        // its own value.
        const bool inside = at[k] >= 0;
        std::uint8_t& pixel = s.work_frame[inside ? at[k] : 0];
        // Near stars are brighter: depth 255 gives colour 129 and depths 1..3 give 192. None of
        // these equals the porthole's colour, so a pixel that has taken a star refuses the next.
        const auto star = static_cast<std::uint8_t>(192 - (s.star_z[k] >> 2));
        pixel = inside && pixel == porthole_colour ? star : pixel;
    }
}

// The scalar counterpart of draw_porthole_stars, with ordinary divisions and branches. Both must
// leave the same depths and the same pixels, so a change to one belongs in the other.
void draw_porthole_stars_plain(tumble_state& s)
{
    std::array<std::int32_t, star_count> at{};
    for (int i = 0; i < star_count; ++i) {
        s.star_z[i] = static_cast<std::int16_t>(s.star_z[i] - 1);
        if (s.star_z[i] < 1)
            s.star_z[i] = 255;
        const int sx = s.star_x[i] * 256 / s.star_z[i] + 280;
        const int sy = s.star_y[i] * 256 / s.star_z[i] + 160;
        at[i] = sx > 180 && sx < 319 && sy > 120 && sy < 199 ? 320 * sy + sx : -1;
    }
    for (int k = 0; k < star_count; ++k)
        if (at[k] >= 0 && s.work_frame[at[k]] == porthole_colour)
            s.work_frame[at[k]] = static_cast<std::uint8_t>(192 - (s.star_z[k] >> 2));
}

} // namespace tumble
