#include "haze/blur.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace haze {
inline namespace HAZE_BUILD {
namespace {

constexpr std::size_t width = 320;
constexpr std::size_t height = 200;

#if defined(__SSE2__)
void clear_borders(std::span<std::uint8_t, 64000> frame)
{
    std::memset(frame.data(), 0, width);
    for (std::size_t y = 1; y + 1 < height; ++y) {
        frame[y * width] = 0;
        frame[y * width + width - 1] = 0;
    }
    std::memset(frame.data() + (height - 1) * width, 0, width);
}
#endif

} // namespace

void blur_reference(std::span<std::uint8_t, 64000> frame)
{
    std::memset(frame.data(), 0, width);
    for (std::size_t y = 1; y <= 198; ++y) {
        std::uint8_t* row = frame.data() + y * width;
        row[0] = 0;
        for (std::size_t x = 1; x <= 318; ++x) {
            const std::uint16_t sum =
                static_cast<std::uint16_t>(row[x - 1] + row[x + 1] + row[x - width] + row[x + width]);
            row[x] = static_cast<std::uint8_t>(sum / 4);
        }
        row[width - 1] = 0;
    }
    std::memset(frame.data() + (height - 1) * width, 0, width);
}

#if defined(__SSE2__)

namespace {

// Rows 1..198 go in blocks of 16, one row a byte lane. Within a block lane k
// runs k columns behind lane k - 1, so at each step every lane finds its left
// neighbour in its own previous result and its upper one in the lane above's
// previous result: the serial pass becomes one vector step per column.
constexpr std::size_t lanes = 16;
constexpr std::size_t tiles = 21; // 336 steps: 318 columns + 15 lanes of lag, rounded up
constexpr std::size_t steps = tiles * 16;
constexpr std::size_t pad = 16; // entries before step 0
constexpr std::size_t skew_entries = pad + steps + 16;
constexpr std::size_t first_row = 1;
constexpr std::size_t block_count = (198 + lanes - 1) / lanes; // 13

// Entry t of a block holds, in lane k, pixel (t - k, y0 + k), complemented:
// with complemented bytes the rounding-up average computes the floor of the
// true average, which the exact quarter sum needs.
struct skewed {
    alignas(16) std::array<std::uint8_t, skew_entries * lanes> bytes;
    std::uint8_t* at(std::ptrdiff_t t) { return bytes.data() + (static_cast<std::ptrdiff_t>(pad) + t) * 16; }
    __m128i load(std::ptrdiff_t t) { return _mm_load_si128(reinterpret_cast<const __m128i*>(at(t))); }
    void store(std::ptrdiff_t t, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(at(t)), v); }
    void clear(std::ptrdiff_t from, std::ptrdiff_t to)
    {
        std::memset(at(from), 0, static_cast<std::size_t>(to - from) * 16);
    }
};

// Sixteen registers of sixteen bytes (a plain array: std::array would drop
// the vector type's alignment attribute).
struct tile {
    __m128i r[16];
    __m128i& operator[](std::size_t i) { return r[i]; }
};

// 16 x 16 bytes: v[k] byte i becomes v[i] byte k. Two passes of four
// independent groups each, so that no more than a handful of registers are
// live at a time (x86-64 has sixteen).
[[gnu::always_inline]] inline void transpose(tile& v)
{
    tile mid;
#pragma GCC unroll 4
    for (std::size_t g = 0; g < 16; g += 4) {
        // Rows g..g+3 into four vectors of 4 x 4 bytes: columns 4c..4c+3.
        const __m128i a0 = _mm_unpacklo_epi8(v[g], v[g + 1]);
        const __m128i a1 = _mm_unpackhi_epi8(v[g], v[g + 1]);
        const __m128i a2 = _mm_unpacklo_epi8(v[g + 2], v[g + 3]);
        const __m128i a3 = _mm_unpackhi_epi8(v[g + 2], v[g + 3]);
        mid[g + 0] = _mm_unpacklo_epi16(a0, a2);
        mid[g + 1] = _mm_unpackhi_epi16(a0, a2);
        mid[g + 2] = _mm_unpacklo_epi16(a1, a3);
        mid[g + 3] = _mm_unpackhi_epi16(a1, a3);
    }
#pragma GCC unroll 4
    for (std::size_t c = 0; c < 4; ++c) {
        // Columns 4c..4c+3 of all four row groups.
        const __m128i e0 = _mm_unpacklo_epi32(mid[c], mid[4 + c]);
        const __m128i e1 = _mm_unpackhi_epi32(mid[c], mid[4 + c]);
        const __m128i e2 = _mm_unpacklo_epi32(mid[8 + c], mid[12 + c]);
        const __m128i e3 = _mm_unpackhi_epi32(mid[8 + c], mid[12 + c]);
        v[4 * c + 0] = _mm_unpacklo_epi64(e0, e2);
        v[4 * c + 1] = _mm_unpackhi_epi64(e0, e2);
        v[4 * c + 2] = _mm_unpacklo_epi64(e1, e3);
        v[4 * c + 3] = _mm_unpackhi_epi64(e1, e3);
    }
}

// Lane s of step s stands on column 0, which the pass sets to 0.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_column0_masks()
{
    std::array<std::array<std::uint8_t, 16>, 16> m{};
    for (std::size_t s = 0; s < 16; ++s)
        m[s][s] = 0xFF;
    return m;
}
alignas(16) constexpr std::array<std::array<std::uint8_t, 16>, 16> column0_masks = make_column0_masks();

struct blur_context {
    std::uint8_t* frame;
    // Row 199 with room for the columns a skewed load reads past its end;
    // it also stands in for the rows below it, whose lanes are never kept.
    alignas(16) std::array<std::uint8_t, 32 + 320 + 64> tail;
    std::array<skewed, 4> input;
    std::array<skewed, 2> output;

    const std::uint8_t* row(std::size_t y) const { return y < height - 1 ? frame + y * width : tail.data() + 32; }
};

// Tile t0 / 16 of the block from row y0: sixteen skewed rows, transposed.
[[gnu::always_inline]] inline void load_tile(const blur_context& c, std::size_t y0, std::size_t t0, skewed& out)
{
    const __m128i ones = _mm_set1_epi8(-1);
    tile v;
    if (y0 + lanes < height - 1) {
        // Rows 319 bytes apart once skewed, all inside the frame.
        const std::uint8_t* first = c.frame + y0 * width + t0;
#pragma GCC unroll 16
        for (std::size_t k = 0; k < lanes; ++k)
            v[k] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + k * (width - 1))), ones);
    } else {
#pragma GCC unroll 16
        for (std::size_t k = 0; k < lanes; ++k)
            v[k] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.row(y0 + k) - k + t0)), ones);
    }
    transpose(v);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i)
        out.store(static_cast<std::ptrdiff_t>(t0 + i), v[i]);
}

// The quarter sum without widening: with h1, h2 the floored halves of the
// two pair sums, floor((a + b + c + d) / 4) = floor((h1 + h2 + m) / 2), m 1
// when both pair sums are odd.
// One step of a block at skewed entry t: `cur` its input, `next` the block
// below (its lane 0 is the lower neighbour of this block's last lane),
// `above_last` the upper neighbour of lane 0 in lane 0. Neighbour lanes come
// from loads one byte off rather than from lane shifts, which compete with
// the transposes for the shuffle unit.
[[gnu::always_inline]] inline __m128i blur_step(skewed& cur, skewed& next, std::ptrdiff_t t, __m128i prev,
                                                __m128i above_last)
{
    const __m128i one = _mm_set1_epi8(1);
    const __m128i last_lane = _mm_slli_si128(_mm_set1_epi8(-1), 15);
    const auto loadu = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i right = cur.load(t + 1);
    const __m128i down = _mm_or_si128(_mm_andnot_si128(last_lane, loadu(cur.at(t + 1) + 1)),
                                      _mm_and_si128(last_lane, loadu(next.at(t - 15) - 15)));
    const __m128i half_rd = _mm_avg_epu8(right, down);
    const __m128i odd_rd = _mm_and_si128(_mm_xor_si128(right, down), one);
    const __m128i up = _mm_or_si128(_mm_slli_si128(prev, 1), above_last);
    // Both pair sums odd: the halves lost a whole unit between them.
    const __m128i carry = _mm_and_si128(_mm_xor_si128(prev, up), odd_rd);
    return _mm_avg_epu8(_mm_avg_epu8(prev, up), _mm_sub_epi8(half_rd, carry));
}

// Lane 0 of a result buffer's last lane at entry t + 15: the row above.
[[gnu::always_inline]] inline __m128i last_lane_of(skewed& above, std::ptrdiff_t t)
{
    const __m128i first_lane = _mm_srli_si128(_mm_set1_epi8(-1), 15);
    return _mm_and_si128(first_lane, _mm_loadu_si128(reinterpret_cast<const __m128i*>(above.at(t + 15) + 15)));
}

// Row 0 above the first block is 0, complemented 0xFF.
inline __m128i row_0_lane()
{
    return _mm_srli_si128(_mm_set1_epi8(-1), 15);
}

[[gnu::always_inline]] inline __m128i at_column_0(__m128i res, std::size_t i)
{
    return _mm_or_si128(res, _mm_load_si128(reinterpret_cast<const __m128i*>(column0_masks[i].data())));
}

void store_row(std::uint8_t* at, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
}

// Bytes k.. of the one before and ..k - 1 of the last. A function of its
// own: some compilers' shift macros cannot take a pack's element.
template <std::size_t k> __m128i joined_end(__m128i before, __m128i last)
{
    return _mm_or_si128(_mm_srli_si128(before, k), _mm_slli_si128(last, (16 - k) & 15));
}

// The last 16 columns of row k from the last two tiles.
template <std::size_t... k>
void store_row_ends(std::uint8_t* rows, std::size_t count, tile& before, tile& last, std::index_sequence<k...>)
{
    ((k < count ? store_row(rows + k * width + 304, k == 0 ? before[k] : joined_end<k>(before[k], last[k])) : void()),
     ...);
}

// Tile n of a block's results back into its rows. Row k gets columns
// 16 n - k .. 16 n - k + 15; a first tile's bytes left of column 0 land on
// the end of the row above, rewritten later; the last tile is merged with
// the one before so that nothing lands past column 319.
[[gnu::always_inline]] inline void store_tile(std::uint8_t* rows, std::size_t count, std::size_t n,
                                              std::array<tile, 2>& outs)
{
    const __m128i ones = _mm_set1_epi8(-1);
    tile& out = outs[n % 2];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = _mm_xor_si128(out[i], ones);
    transpose(out);
    if (n + 1 < tiles) {
        for (std::size_t k = 0; k < count; ++k)
            store_row(rows + k * width + n * 16 - k, out[k]);
    } else {
        store_row_ends(rows, count, outs[(n + 1) % 2], out, std::make_index_sequence<lanes>());
    }
}

std::size_t rows_in_block(std::size_t y0)
{
    return std::min(lanes, 199 - y0);
}

// Two blocks at once, the second a tile behind the first: its lane 0 takes
// the first block's last lane of the step just done, straight from the
// register, and the two dependency chains overlap. Both blocks' inputs are
// complete beforehand; the next two blocks' inputs are read meanwhile.
template <bool first_pair> void blur_pair(blur_context& c, std::size_t j)
{
    const std::size_t y0 = first_row + j * lanes;
    skewed& in_a = c.input[j % 4];
    skewed& in_b = c.input[(j + 1) % 4];
    skewed& in_c = c.input[(j + 2) % 4];
    skewed& in_d = c.input[(j + 3) % 4];
    skewed& above = c.output[(j / 2 + 1) % 2]; // block j - 1
    skewed& result = c.output[(j / 2) % 2];    // block j + 1
    const bool stream_c = j + 2 < block_count;
    const bool stream_d = j + 3 < block_count;
    std::uint8_t* rows_a = c.frame + y0 * width;
    std::uint8_t* rows_b = rows_a + lanes * width;
    const std::size_t count_a = rows_in_block(y0);
    const std::size_t count_b = rows_in_block(y0 + lanes);

    __m128i prev_a = _mm_set1_epi8(-1);
    __m128i prev_b = prev_a;
    std::array<tile, 2> outs_a;
    std::array<tile, 2> outs_b;
    const auto step_a = [&](std::size_t n, std::size_t i) {
        const auto t = static_cast<std::ptrdiff_t>(n * 16 + i);
        __m128i res = blur_step(in_a, in_b, t, prev_a, first_pair ? row_0_lane() : last_lane_of(above, t));
        if (n == 0)
            res = at_column_0(res, i);
        outs_a[n % 2][i] = res;
        prev_a = res;
    };
    const auto step_b = [&](std::size_t n, std::size_t i) {
        const auto t = static_cast<std::ptrdiff_t>(n * 16 + i);
        __m128i res = blur_step(in_b, in_c, t, prev_b, _mm_srli_si128(prev_a, 15));
        if (n == 0)
            res = at_column_0(res, i);
        result.store(t, res);
        outs_b[n % 2][i] = res;
        prev_b = res;
    };
    const auto stream = [&](std::size_t n) {
        if (stream_c)
            load_tile(c, y0 + 2 * lanes, n * 16, in_c);
        if (stream_d)
            load_tile(c, y0 + 3 * lanes, n * 16, in_d);
    };

    // The transposes are spread between the steps, each result tile stored
    // one tile late, so that they fill the gaps the two chains leave.
    stream(0);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i)
        step_a(0, i);
    for (std::size_t n = 1; n < tiles; ++n) {
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) {
            step_b(n - 1, i); // first, while prev_a still holds the step before
            step_a(n, i);
        }
        if (stream_c)
            load_tile(c, y0 + 2 * lanes, n * 16, in_c);
#pragma GCC unroll 4
        for (std::size_t i = 4; i < 8; ++i) {
            step_b(n - 1, i);
            step_a(n, i);
        }
        if (stream_d)
            load_tile(c, y0 + 3 * lanes, n * 16, in_d);
#pragma GCC unroll 4
        for (std::size_t i = 8; i < 12; ++i) {
            step_b(n - 1, i);
            step_a(n, i);
        }
        store_tile(rows_a, count_a, n - 1, outs_a);
#pragma GCC unroll 4
        for (std::size_t i = 12; i < 16; ++i) {
            step_b(n - 1, i);
            step_a(n, i);
        }
        if (n >= 2)
            store_tile(rows_b, count_b, n - 2, outs_b);
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i)
        step_b(tiles - 1, i); // the lanes it takes from the first block are past column 319
    store_tile(rows_a, count_a, tiles - 1, outs_a);
    store_tile(rows_b, count_b, tiles - 2, outs_b);
    store_tile(rows_b, count_b, tiles - 1, outs_b);
}

// The odd block left at the end, on its own; its input is complete.
void blur_last_block(blur_context& c, std::size_t j)
{
    const std::size_t y0 = first_row + j * lanes;
    skewed& cur = c.input[j % 4];
    skewed& next = c.input[(j + 1) % 4]; // stale: feeds only rows past 199
    skewed& above = c.output[(j / 2 + 1) % 2];
    std::uint8_t* rows = c.frame + y0 * width;
    const std::size_t count = rows_in_block(y0);
    __m128i prev = _mm_set1_epi8(-1);
    std::array<tile, 2> outs;
    for (std::size_t n = 0; n < tiles; ++n) {
#pragma GCC unroll 16
        for (std::size_t i = 0; i < 16; ++i) {
            const auto t = static_cast<std::ptrdiff_t>(n * 16 + i);
            __m128i res = blur_step(cur, next, t, prev, last_lane_of(above, t));
            if (n == 0)
                res = at_column_0(res, i);
            outs[n % 2][i] = res;
            prev = res;
        }
        store_tile(rows, count, n, outs);
    }
}

} // namespace

void blur(std::span<std::uint8_t, 64000> frame)
{
    blur_context c;
    c.frame = frame.data();
    std::memset(c.tail.data(), 0, c.tail.size());
    std::memcpy(c.tail.data() + 32, frame.data() + (height - 1) * width, width);
    // Entries read before anything is written there: the pads either side.
    for (auto& b : c.input) {
        b.clear(-static_cast<std::ptrdiff_t>(pad), 0);
        b.clear(steps, steps + 16);
    }
    for (auto& b : c.output)
        b.clear(steps, steps + 16);

    for (std::size_t t0 = 0; t0 < steps; t0 += 16) {
        load_tile(c, first_row, t0, c.input[0]);
        load_tile(c, first_row + lanes, t0, c.input[1]);
    }
    blur_pair<true>(c, 0);
    std::size_t j = 2;
    for (; j + 1 < block_count; j += 2)
        blur_pair<false>(c, j);
    if (j < block_count)
        blur_last_block(c, j);
    clear_borders(frame);
}

#else

void blur(std::span<std::uint8_t, 64000> frame)
{
    blur_reference(frame);
}

#endif

} // namespace HAZE_BUILD
} // namespace haze
