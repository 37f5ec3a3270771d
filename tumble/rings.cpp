// The ring mesh, its start-up preparation, the six objects and their drawing.
// Run-time geometry is 16-bit integer arithmetic; only start-up uses doubles.

#include "tumble/tumble.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tumble {

namespace {

// 16-bit wrap-around helpers: the picture depends on these widths.
constexpr std::int16_t w16(int value)
{
    return static_cast<std::int16_t>(value);
}
constexpr std::int16_t mul16(std::int16_t a, std::int16_t b)
{
    return w16(a * b);
}

// (x, z) of rings 0..2 for k = 0..7; y depends on k only.
constexpr std::array<std::array<std::array<std::int16_t, 2>, 8>, 3> ring_xz{{
    {{{200, 0}, {188, 0}, {160, 0}, {132, 0}, {120, 0}, {132, 0}, {160, 0}, {188, 0}}},
    {{{184, 76}, {174, 72}, {148, 61}, {122, 50}, {111, 46}, {122, 50}, {148, 61}, {174, 72}}},
    {{{141, 141}, {133, 133}, {113, 113}, {93, 93}, {85, 85}, {93, 93}, {113, 113}, {133, 133}}},
}};
constexpr std::array<std::int16_t, 8> ring_y{0, -28, -39, -28, 0, 28, 39, 28};

std::int16_t vertex_index(int r, int k)
{
    return w16(8 * (r % 16) + (k % 8));
}

// Hoare's partition sort, kept exactly: which of two equal-key faces ends up
// last decides which one is drawn on top. The plain form sorts the leaves'
// tables at compile time; the run-time form below leaves every range in the
// same order, only with fewer branches.
constexpr void plain_sort(std::int16_t* key, std::int16_t* order, int lo, int hi)
{
    int i = lo;
    int j = hi;
    const std::int16_t pivot = key[(lo + hi) / 2];
    do {
        while (key[i] < pivot)
            ++i;
        while (pivot < key[j])
            --j;
        if (i <= j) {
            std::swap(key[i], key[j]);
            std::swap(order[i], order[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (lo < j)
        plain_sort(key, order, lo, j);
    if (i < hi)
        plain_sort(key, order, i, hi);
}

// The sort of a range depends only on how its keys compare, and that is
// told by each key's rank (how many of the others are below it). Ranges of
// up to leaf_max keys look their result up by the ranks.
constexpr int leaf_max = 5;
constexpr int leaf_codes() // m to the power m for m = 0..leaf_max
{
    int total = 0;
    for (int m = 0; m <= leaf_max; ++m) {
        int codes = 1;
        for (int a = 0; a < m; ++a)
            codes *= m;
        total += codes;
    }
    return total;
}
struct leaf_tables {
    std::array<int, leaf_max + 1> offset{};
    std::array<std::array<int, leaf_max>, leaf_max + 1> weight{};        // m to the power a
    std::array<std::array<std::int16_t, 8>, leaf_max + 1> lane_weight{}; // the same, as eight lanes
    std::array<std::uint16_t, leaf_codes()> from{}; // where each place's key comes from, 3 bits a place
};

constexpr leaf_tables make_leaf_tables()
{
    leaf_tables t{};
    int at = 0;
    for (int m = 0; m <= leaf_max; ++m) {
        t.offset[m] = at;
        int codes = 1;
        for (int a = 0; a < m; ++a) {
            t.weight[m][a] = codes;
            t.lane_weight[m][a] = static_cast<std::int16_t>(codes);
            codes *= m;
        }
        for (int code = 0; code < codes; ++code) {
            std::array<std::int16_t, leaf_max> key{}, order{};
            for (int a = 0, c = code; a < leaf_max; ++a) {
                order[a] = w16(a);
                if (a < m) {
                    key[a] = w16(c % m);
                    c /= m;
                }
            }
            if (m >= 2)
                plain_sort(key.data(), order.data(), 0, m - 1);
            int packed = 0;
            for (int a = 0; a < leaf_max; ++a)
                packed |= order[a] << (3 * a);
            t.from[at + code] = static_cast<std::uint16_t>(packed);
        }
        at += codes;
    }
    return t;
}
constexpr leaf_tables leaves = make_leaf_tables();

// Sorts key[0..m-1] (m = 2..leaf_max); places m..leaf_max-1, which the
// padding guarantees, are read and written back unchanged.
void sort_leaf(std::int16_t* key, std::int16_t* order, int m)
{
    std::array<std::int16_t, leaf_max> k{}, o{};
    for (int a = 0; a < leaf_max; ++a) {
        k[a] = key[a];
        o[a] = order[a];
    }
    int code = leaves.offset[m];
#if defined(__SSE2__)
    // All ranks at once, one lane a key; the margins make the read of eight
    // keys safe, and lanes past leaf_max weigh nothing.
    const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i rank = _mm_setzero_si128();
    for (int b = 0; b < leaf_max; ++b) {
        const __m128i above = _mm_cmplt_epi16(_mm_set1_epi16(k[b]), all);
        rank = _mm_sub_epi16(rank, _mm_and_si128(above, _mm_set1_epi16(static_cast<std::int16_t>(-(b < m)))));
    }
    __m128i sum = _mm_madd_epi16(rank, _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaves.lane_weight[m].data())));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    code += _mm_cvtsi128_si32(sum);
#else
    for (int a = 0; a < leaf_max; ++a) {
        int rank = 0;
        for (int b = 0; b < leaf_max; ++b)
            rank += (b < m) & (k[b] < k[a]);
        code += rank * leaves.weight[m][a];
    }
#endif
    const unsigned packed = leaves.from[code];
    for (int a = 0; a < leaf_max; ++a) {
        const unsigned from = (packed >> (3 * a)) & 7u;
        key[a] = k[from];
        order[a] = o[from];
    }
}

// Keys and orders with room on either side: the leaves and the mask scans
// may look a little past the ends of a range.
constexpr int sort_margin = 64;
using padded_faces = std::array<std::int16_t, face_count + 2 * sort_margin>;

void sort_range(std::int16_t* key, std::int16_t* order, int lo, int hi);

void sort_part(std::int16_t* key, std::int16_t* order, int lo, int hi)
{
    const int m = hi - lo + 1;
    if (m <= 1)
        return; // the plain sort would not have been called
    if (m <= leaf_max)
        sort_leaf(key + lo, order + lo, m);
    else
        sort_range(key, order, lo, hi);
}

void sort_range(std::int16_t* key, std::int16_t* order, int lo, int hi)
{
#if defined(__SSE2__)
    const std::int16_t pivot = key[(lo + hi) / 2];
    int i = lo;
    int j = hi;
    {
        // The scans' stops, found all at once: the left scan stops at keys
        // not below the pivot, the right one at keys not above it. The k-th
        // stops of the two pair up for as long as they have not crossed.
        const int m = hi - lo + 1;
        const __m128i p = _mm_set1_epi16(pivot);
        const auto bits = [](__m128i a, __m128i b) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b))));
        };
        // 1 << 20 and -1 stand for "no stop left"; an empty word gives a
        // past the range's end and b before its start just the same.
        int a = 0, b = 0;
        int last_a = -1, last_b = 1 << 20;
        if (m <= 64) {
            // Most ranges: one word each, kept in registers. The right
            // scan's word counts down from hi, so both scans take their
            // next stop from the lowest bit. Whole groups of sixteen: the
            // margins hold the keys read past the range, and their bits
            // are masked off.
            static_assert(sort_margin >= 64 - leaf_max);
            const auto reversed = [](__m128i x) {
                return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x1B), 0x1B), 0x4E);
            };
            std::uint64_t l = 0, r = 0;
            for (int g = 0; g < (m + 15) / 16; ++g) {
                const std::int16_t* up = key + lo + 16 * g;
                const std::int16_t* down = key + hi - 16 * g - 15;
                const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up));
                const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + 8));
                const __m128i d0 = reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(down + 8)));
                const __m128i d1 = reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(down)));
                l |= bits(_mm_cmplt_epi16(k0, p), _mm_cmplt_epi16(k1, p)) << (16 * g);
                r |= bits(_mm_cmpgt_epi16(d0, p), _mm_cmpgt_epi16(d1, p)) << (16 * g);
            }
            const std::uint64_t in_range = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
            l = ~l & in_range;
            r = ~r & in_range;
            a = std::countr_zero(l);
            b = m - 1 - std::countr_zero(r);
            while (a < b) {
                std::swap(key[lo + a], key[lo + b]);
                std::swap(order[lo + a], order[lo + b]);
                last_a = a;
                last_b = b;
                l &= l - 1;
                r &= r - 1;
                a = std::countr_zero(l);
                b = m - 1 - std::countr_zero(r);
            }
        } else {
            const int words = (m + 63) / 64;
            std::array<std::uint64_t, face_count / 64> left{}, right{};
            for (int t = 0; t < m; t += 16) {
                const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + lo + t));
                const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + lo + t + 8));
                left[t / 64] |= bits(_mm_cmplt_epi16(k0, p), _mm_cmplt_epi16(k1, p)) << (t % 64);
                right[t / 64] |= bits(_mm_cmpgt_epi16(k0, p), _mm_cmpgt_epi16(k1, p)) << (t % 64);
            }
            for (int w = 0; w < words; ++w) {
                const int past = m - 64 * w; // places of this word inside the range
                const std::uint64_t in_range = past >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << past) - 1;
                left[w] = ~left[w] & in_range;
                right[w] = ~right[w] & in_range;
            }
            int wa = 0, wb = words - 1;
            const auto next_a = [&] {
                while (wa < words && left[wa] == 0)
                    ++wa;
                return wa < words ? 64 * wa + std::countr_zero(left[wa]) : 1 << 20;
            };
            const auto next_b = [&] {
                while (wb >= 0 && right[wb] == 0)
                    --wb;
                return wb >= 0 ? 64 * wb + 63 - std::countl_zero(right[wb]) : -1;
            };
            a = next_a();
            b = next_b();
            while (a < b) {
                std::swap(key[lo + a], key[lo + b]);
                std::swap(order[lo + a], order[lo + b]);
                last_a = a;
                last_b = b;
                left[wa] &= left[wa] - 1;
                right[wb] &= ~(std::uint64_t{1} << (b % 64));
                a = next_a();
                b = next_b();
            }
        }
        if (a == b) {
            // Both stop on one key equal to the pivot: it swaps with itself.
            i = lo + a + 1;
            j = lo + b - 1;
        } else {
            // A scan also stops at the key the last swap put there.
            i = lo + std::min(a, last_b);
            j = lo + std::max(b, last_a);
        }
    }
    sort_part(key, order, lo, j);
    sort_part(key, order, i, hi);
#else
    // Without SIMD the plain form is the run-time form too.
    plain_sort(key, order, lo, hi);
#endif
}

} // namespace

double round_even(double value)
{
    return std::nearbyint(value);
}

int random_below(tumble_state& s, int n)
{
    return static_cast<int>((s.generator() - 1) % static_cast<std::uint32_t>(n));
}

void fill_mesh(tumble_state& s)
{
    for (int r = 0; r < 16; ++r) {
        for (int k = 0; k < 8; ++k) {
            // Rings 0..3 from the table, the rest by quarter and half turns.
            const int base = r % 4;
            std::int16_t x = 0;
            std::int16_t z = 0;
            if (base < 3) {
                x = ring_xz[base][k][0];
                z = ring_xz[base][k][1];
            } else {
                x = ring_xz[1][k][1];
                z = ring_xz[1][k][0];
            }
            if ((r / 4) % 2 == 1) { // rings 4..7 and 12..15: (x, z) -> (-z, x)
                const std::int16_t t = x;
                x = w16(-z);
                z = t;
            }
            if (r >= 8) {
                x = w16(-x);
                z = w16(-z);
            }
            s.mesh_vertices[8 * r + k] = {x, ring_y[k], z};
        }
    }
    for (int r = 0; r < 16; ++r) {
        for (int k = 0; k < 8; ++k) {
            const int f = 2 * (8 * r + k);
            s.mesh_faces[f] = {vertex_index(r, k), vertex_index(r + 1, k + 1), vertex_index(r, k + 1)};
            s.mesh_faces[f + 1] = {vertex_index(r, k), vertex_index(r + 1, k), vertex_index(r + 1, k + 1)};
        }
    }
}

void scale_mesh(tumble_state& s)
{
    for (int i = 0; i < vertex_count; ++i) {
        const double f = (i / 8) % 2 == 0 ? 2.2 : 2.6;
        vec3& p = s.mesh_vertices[i];
        p[0] = w16(static_cast<int>(round_even(p[0] / f)));
        p[1] = w16(static_cast<int>(round_even(p[1] / 2.2)));
        p[2] = w16(static_cast<int>(round_even(p[2] / f)));
    }
}

void build_trig_tables(tumble_state& s)
{
    for (int d = 0; d < 360; ++d) {
        const double a = d * std::numbers::pi / 180.0;
        s.cos_table[d] = w16(static_cast<int>(round_even(std::cos(a) * 128.0)));
        s.sin_table[d] = w16(static_cast<int>(round_even(std::sin(a) * 128.0)));
    }
}

vec3 face_normal(const tumble_state& s, int f)
{
    const vec3& a = s.mesh_vertices[s.mesh_faces[f][0]];
    const vec3& b = s.mesh_vertices[s.mesh_faces[f][1]];
    const vec3& c = s.mesh_vertices[s.mesh_faces[f][2]];
    const double e1x = b[0] - a[0], e1y = b[1] - a[1], e1z = b[2] - a[2];
    const double e2x = c[0] - a[0], e2y = c[1] - a[1], e2z = c[2] - a[2];
    std::array<double, 3> n{e1y * e2z - e1z * e2y, e1z * e2x - e1x * e2z, e1x * e2y - e1y * e2x};
    // A zero component would make a degenerate face's length 0.
    for (double& component : n)
        if (component == 0.0)
            component = 1e-12;
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    vec3 result{};
    for (int m = 0; m < 3; ++m)
        result[m] = w16(static_cast<int>(round_even(100.0 * (n[m] / length))));
    return result;
}

void compute_normals(tumble_state& s)
{
    std::array<vec3, face_count> face_normals{};
    for (int f = 0; f < face_count; ++f)
        face_normals[f] = face_normal(s, f);
    for (int v = 0; v < vertex_count; ++v) {
        std::array<int, 3> sum{};
        int count = 0;
        for (int f = 0; f < face_count; ++f) {
            const vec3& face = s.mesh_faces[f];
            if (face[0] == v || face[1] == v || face[2] == v) {
                for (int m = 0; m < 3; ++m)
                    sum[m] += face_normals[f][m];
                ++count;
            }
        }
        if (count == 0)
            count = 1;
        for (int m = 0; m < 3; ++m)
            s.vertex_normals[v][m] = w16(static_cast<int>(round_even(static_cast<double>(sum[m]) / count)));
    }
}

void place_objects(tumble_state& s)
{
    auto spin = [&s] {
        int value = 0;
        do
            value = (random_below(s, 6) + 357) % 360;
        while (value == 0);
        return w16(value);
    };
    for (int j = 0; j < object_count; ++j) {
        s.obj_x[j] = w16(random_below(s, 400) - 200);
        s.obj_y[j] = w16(random_below(s, 200) - 100);
        s.obj_z[j] = w16(random_below(s, 1700) - 2000);
        s.obj_kind[j] = w16(random_below(s, 2));
        s.obj_spin_a[j] = spin();
        s.obj_spin_b[j] = spin();
        s.obj_spin_c[j] = spin();
        s.obj_angle_a[j] = s.obj_angle_b[j] = s.obj_angle_c[j] = 0;
    }
}

void update_objects(tumble_state& s)
{
    for (int j = 0; j < object_count; ++j) {
        s.obj_angle_a[j] = w16((s.obj_angle_a[j] + s.obj_spin_a[j]) % 360);
        s.obj_angle_b[j] = w16((s.obj_angle_b[j] + s.obj_spin_b[j]) % 360);
        s.obj_angle_c[j] = w16((s.obj_angle_c[j] + s.obj_spin_c[j]) % 360);
        s.obj_z[j] = w16(s.obj_z[j] + 5);
        if (s.obj_z[j] > -400) {
            s.obj_kind[j] = w16(random_below(s, 2));
            s.obj_x[j] = w16(random_below(s, 400) - 200);
            s.obj_y[j] = w16(random_below(s, 300) - 150);
            s.obj_z[j] = -2000;
        }
        const std::int32_t depth = s.obj_z[j] + 300;
        s.obj_screen_x[j] = w16(static_cast<std::int32_t>(s.obj_x[j]) * 256 / depth + 160);
        s.obj_screen_y[j] = w16(static_cast<std::int32_t>(s.obj_y[j]) * 256 / depth + 100);
    }
}

#if defined(__SSE2__)
namespace {

// Eight 16-bit lanes with the scalar code's wrap-around: products keep their
// low 16 bits, shifts are arithmetic.
struct lanes {
    __m128i v;
};
inline lanes operator*(lanes a, lanes b)
{
    return {_mm_mullo_epi16(a.v, b.v)};
}
inline lanes operator+(lanes a, lanes b)
{
    return {_mm_add_epi16(a.v, b.v)};
}
inline lanes operator-(lanes a, lanes b)
{
    return {_mm_sub_epi16(a.v, b.v)};
}
inline lanes operator>>(lanes a, int bits)
{
    return {_mm_srai_epi16(a.v, bits)};
}
inline lanes operator<<(lanes a, int bits)
{
    return {_mm_slli_epi16(a.v, bits)};
}
inline lanes splat(std::int16_t value)
{
    return {_mm_set1_epi16(value)};
}
inline lanes load(const std::int16_t* from)
{
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))};
}
inline void store(std::int16_t* to, lanes a)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a.v);
}

// Four quotients truncated towards zero. With |n|, |d| <= 32768 the float
// quotient is within (|n| / |d|) * 2^-24 < 1 / |d| of the true one, so it
// never crosses the integer that the truncation picks.
inline __m128i quotients(__m128i n, __m128i d)
{
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), _mm_cvtepi32_ps(d)));
}

// The eight quotients n / d, kept to 16 bits as the scalar division is.
inline lanes divide(lanes n, lanes d)
{
    const auto widen_lo = [](__m128i x) { return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16); };
    const auto widen_hi = [](__m128i x) { return _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16); };
    const auto wrap = [](__m128i x) { return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16); };
    const __m128i lo = wrap(quotients(widen_lo(n.v), widen_lo(d.v)));
    const __m128i hi = wrap(quotients(widen_hi(n.v), widen_hi(d.v)));
    return {_mm_packs_epi32(lo, hi)};
}

} // namespace
#endif

namespace {

// A face is drawn when its corners' turned normals point towards the viewer.
void mark_visible_faces(tumble_state& s)
{
    for (int f = 0; f < face_count; ++f) {
        const vec3& face = s.mesh_faces[f];
        const std::int16_t sum = w16(s.rot_nz[face[0]] + s.rot_nz[face[1]] + s.rot_nz[face[2]]);
        s.face_visible[f] = sum < s.visibility_threshold ? 1 : 0;
    }
}

} // namespace

void transform_object_plain(tumble_state& s, int a, int b, int c)
{
    const std::int16_t ca = s.cos_table[a], sa = s.sin_table[a];
    const std::int16_t cb = s.cos_table[b], sb = s.sin_table[b];
    const std::int16_t cc = s.cos_table[c], sc = s.sin_table[c];
    for (int i = 0; i < vertex_count; ++i) {
        const std::int16_t x = s.mesh_vertices[i][0], y = s.mesh_vertices[i][1], z = s.mesh_vertices[i][2];
        const std::int16_t t1 = w16(w16(mul16(cb, x) - mul16(sb, z)) >> 7);
        const std::int16_t t2 = w16(w16(mul16(cc, y) - mul16(sc, t1)) >> 7);
        const std::int16_t t3 = w16(w16(mul16(cb, z) + mul16(sb, x)) >> 7);
        const std::int16_t big_x = w16(w16(mul16(sc, y) + mul16(cc, t1)) << 1);
        const std::int16_t big_y = w16(w16(mul16(ca, t2) + mul16(sa, t3)) << 1);
        std::int16_t big_z = w16(w16(w16(mul16(ca, t3) - mul16(sa, t2)) >> 7) - s.centre_z);
        if (big_z == 0)
            big_z = 1;
        s.proj_x[i] = w16(w16(big_x / big_z) + s.centre_x);
        s.proj_y[i] = w16(w16(big_y / big_z) + s.centre_y);
        s.proj_z[i] = big_z;
    }
    for (int i = 0; i < vertex_count; ++i) {
        const std::int16_t nx = s.vertex_normals[i][0], ny = s.vertex_normals[i][1], nz = s.vertex_normals[i][2];
        const std::int16_t t1 = w16(w16(mul16(cb, nx) - mul16(sb, nz)) >> 7);
        const std::int16_t t3 = w16(w16(mul16(cb, nz) + mul16(sb, nx)) >> 7);
        const std::int16_t t2 = w16(w16(mul16(cc, ny) - mul16(sc, t1)) >> 7);
        s.rot_nx[i] = w16(w16(mul16(sc, ny) + mul16(cc, t1)) >> 7);
        s.rot_ny[i] = w16(w16(mul16(ca, t2) + mul16(sa, t3)) >> 7);
        s.rot_nz[i] = w16(w16(mul16(ca, t3) - mul16(sa, t2)) >> 7);
    }
    mark_visible_faces(s);
}

void transform_object(tumble_state& s, int a, int b, int c)
{
#if defined(__SSE2__)
    const std::int16_t ca = s.cos_table[a], sa = s.sin_table[a];
    const std::int16_t cb = s.cos_table[b], sb = s.sin_table[b];
    const std::int16_t cc = s.cos_table[c], sc = s.sin_table[c];
    std::array<std::array<std::int16_t, vertex_count>, 6> columns; // every place written below
    for (int i = 0; i < vertex_count; ++i)
        for (int m = 0; m < 3; ++m) {
            columns[m][i] = s.mesh_vertices[i][m];
            columns[3 + m][i] = s.vertex_normals[i][m];
        }
    const lanes vca = splat(ca), vsa = splat(sa), vcb = splat(cb), vsb = splat(sb), vcc = splat(cc), vsc = splat(sc);
    const lanes zero = splat(0), one = splat(1);
    for (int i = 0; i < vertex_count; i += 8) {
        const lanes x = load(&columns[0][i]), y = load(&columns[1][i]), z = load(&columns[2][i]);
        const lanes t1 = (vcb * x - vsb * z) >> 7;
        const lanes t2 = (vcc * y - vsc * t1) >> 7;
        const lanes t3 = (vcb * z + vsb * x) >> 7;
        const lanes big_x = (vsc * y + vcc * t1) << 1;
        const lanes big_y = (vca * t2 + vsa * t3) << 1;
        lanes big_z = ((vca * t3 - vsa * t2) >> 7) - splat(s.centre_z);
        big_z = {_mm_or_si128(big_z.v, _mm_and_si128(_mm_cmpeq_epi16(big_z.v, zero.v), one.v))};
        store(&s.proj_x[i], divide(big_x, big_z) + splat(s.centre_x));
        store(&s.proj_y[i], divide(big_y, big_z) + splat(s.centre_y));
        store(&s.proj_z[i], big_z);

        const lanes nx = load(&columns[3][i]), ny = load(&columns[4][i]), nz = load(&columns[5][i]);
        const lanes n1 = (vcb * nx - vsb * nz) >> 7;
        const lanes n3 = (vcb * nz + vsb * nx) >> 7;
        const lanes n2 = (vcc * ny - vsc * n1) >> 7;
        store(&s.rot_nx[i], (vsc * ny + vcc * n1) >> 7);
        store(&s.rot_ny[i], (vca * n2 + vsa * n3) >> 7);
        store(&s.rot_nz[i], (vca * n3 - vsa * n2) >> 7);
    }
    mark_visible_faces(s);
#else
    transform_object_plain(s, a, b, c);
#endif
}

void sort_faces(tumble_state& s)
{
    // The keys go straight into the padded arrays; only the margins need
    // clearing, the rest is written here.
    padded_faces key, order;
    std::fill_n(key.begin(), sort_margin, std::int16_t{0});
    std::fill_n(order.begin(), sort_margin, std::int16_t{0});
    std::fill_n(key.end() - sort_margin, sort_margin, std::int16_t{0});
    std::fill_n(order.end() - sort_margin, sort_margin, std::int16_t{0});
    for (int f = 0; f < face_count; ++f) {
        const vec3& face = s.mesh_faces[f];
        key[sort_margin + f] = w16(s.proj_z[face[0]] + s.proj_z[face[1]] + s.proj_z[face[2]]);
        order[sort_margin + f] = w16(f);
    }
    sort_part(key.data() + sort_margin, order.data() + sort_margin, 0, face_count - 1);
    std::copy_n(key.begin() + sort_margin, face_count, s.face_key.begin());
    std::copy_n(order.begin() + sort_margin, face_count, s.face_order.begin());
}

void sort_faces_plain(tumble_state& s)
{
    for (int f = 0; f < face_count; ++f) {
        const vec3& face = s.mesh_faces[f];
        s.face_key[f] = w16(s.proj_z[face[0]] + s.proj_z[face[1]] + s.proj_z[face[2]]);
        s.face_order[f] = w16(f);
    }
    plain_sort(s.face_key.data(), s.face_order.data(), 0, face_count - 1);
}

void draw_object(tumble_state& s, int j)
{
    s.centre_x = s.obj_screen_x[j];
    s.centre_y = s.obj_screen_y[j];
    s.centre_z = s.obj_z[j];
    transform_object(s, s.obj_angle_a[j], s.obj_angle_b[j], s.obj_angle_c[j]);
    sort_faces(s);
    const map_span map{s.env_map[s.obj_kind[j] == 0 ? 0 : 1].data(), map_bytes};
    const frame_span frame{s.work_frame.data(), frame_bytes};
    std::array<Corner, vertex_count> corner{};
    for (int i = 0; i < vertex_count; ++i)
        corner[i] = Corner{s.proj_x[i], s.proj_y[i], w16(s.rot_nx[i] + 128), w16(s.rot_ny[i] + 128)};
    // The visible faces, nearest last, gathered without a branch per face.
    std::array<std::int16_t, face_count> drawn; // only the first count are read
    int count = 0;
    for (int n = face_count - 1; n >= 0; --n) {
        const int f = s.face_order[n];
        drawn[count] = w16(f);
        count += s.face_visible[f] == 1 ? 1 : 0;
    }
    for (int k = 0; k < count; ++k) {
        const vec3& face = s.mesh_faces[drawn[k]];
        draw_triangle(frame, corner[face[0]], corner[face[1]], corner[face[2]], map);
    }
}

void draw_objects(tumble_state& s)
{
    // Far to near over depths -2000..-300, equal depths in index order: a
    // stable insertion sort of the six gives the same order as a depth scan.
    std::array<int, object_count> order{};
    int n = 0;
    for (int j = 0; j < object_count; ++j) {
        const std::int16_t z = s.obj_z[j];
        if (z < -2000 || z > -300)
            continue;
        int at = n++;
        for (; at > 0 && s.obj_z[order[at - 1]] > z; --at)
            order[at] = order[at - 1];
        order[at] = j;
    }
    for (int k = 0; k < n; ++k)
        draw_object(s, order[k]);
}

} // namespace tumble
