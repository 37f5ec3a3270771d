// The face rasteriser: affine environment mapping with edges in 10.6 and
// map coordinates along a span in 8.8, all in 16-bit wrap-around arithmetic.

#include "tumble/tumble.h"

namespace tumble {

namespace {

// Wraps modulo 65536, so 40000 becomes -25536.
constexpr std::int16_t w16(int value)
{
    return static_cast<std::int16_t>(value);
}
// With six fraction bits only whole values -512..511 survive: 600 becomes 38400, which wraps to
// -27136.
constexpr std::int16_t shl(std::int16_t value, int bits)
{
    return w16(value * (1 << bits));
}
// Truncates towards zero. Callers must rule out a zero divisor first.
constexpr std::int16_t div16(std::int16_t a, std::int16_t b)
{
    return w16(a / b);
}

// What stays the same for all spans of one triangle: the two buffers and the 8.8 map steps per
// pixel.
struct span_target {
    frame_span frame;
    map_span map;
    std::int16_t du = 0;
    std::int16_t dv = 0;
};

// With clip false every corner is on the screen, so every span lies on it
// too: edges step from corner to corner and never overshoot them.
template <bool clip> inline void draw_span(const span_target& t, int y, std::int16_t left, std::int16_t right,
                                           std::int16_t u, std::int16_t v)
{
    if constexpr (clip) {
        if (y < 0 || y > 199)
            return;
        if (left > 319)
            left = 319;
        if (right > 319)
            right = 319;
        // The map coordinates move on by the columns skipped, so the texture stays in place: left
        // = -5 adds five steps.
        if (left < 0) {
            u = w16(u + w16(-left * t.du));
            v = w16(v + w16(-left * t.dv));
            left = 0;
        }
        if (right < 0)
            right = 0;
    }
    // Both ends are drawn, so left == right is still one pixel.
    if (right - left + 1 <= 0)
        return;
    // Only bits 8..15 of u and v are read, so sums wider than 16 bits pick
    // the same texels and the loop needs no masking of its own.
    std::uint8_t* out = t.frame.data() + 320 * y;
    const std::uint8_t* map = t.map.data();
    unsigned uu = static_cast<std::uint16_t>(u);
    unsigned vv = static_cast<std::uint16_t>(v);
    const unsigned du = static_cast<std::uint16_t>(t.du);
    const unsigned dv = static_cast<std::uint16_t>(t.dv);
    for (int x = left; x <= right; ++x) {
        // The high byte of v picks the map row and that of u the column: u = 0x8040 and v = 0x8300
        // read texel 0x8380. The index cannot exceed 65535.
        out[x] = map[(vv & 0xFF00u) | ((uu >> 8) & 0xFFu)];
        uu += du;
        vv += dv;
    }
}

// Corners are sorted into p (top), r (middle) and q (bottom). The l values follow the long edge
// p-q; the s values follow p-r, then r-q. Rows p.y to r.y are filled first, then the rows below r.
template <bool clip> void fill_triangle(frame_span work_frame, Corner first, Corner second, Corner third, map_span map)
{
    Corner p, q, r;
    if (first.y < second.y) {
        p = first;
        q = second;
    } else {
        p = second;
        q = first;
    }
    if (third.y <= p.y) {
        r = p;
        p = third;
    } else if (third.y >= q.y) {
        r = q;
        q = third;
    } else {
        r = third;
    }

    std::int16_t lx = shl(p.x, 6), lu = shl(p.u, 6), lv = shl(p.v, 6);
    std::int16_t dlx = 0, dlu = 0, dlv = 0;
    // When all corners share a row the steps stay 0, which avoids dividing by zero. From (10, 0)
    // to (40, 60), dlx is -1920 / -60 = 32, half a pixel a row.
    if (q.y != p.y) {
        const std::int16_t dy = w16(p.y - q.y);
        dlx = div16(shl(w16(p.x - q.x), 6), dy);
        dlu = div16(shl(w16(p.u - q.u), 6), dy);
        dlv = div16(shl(w16(p.v - q.v), 6), dy);
    }
    std::int16_t sx = shl(p.x, 6);
    std::int16_t dsx = 0;
    if (r.y != p.y)
        dsx = div16(shl(w16(p.x - r.x), 6), w16(p.y - r.y));
    // Finds the long edge's place on r's row, where the triangle is widest. With the edge above
    // and h = 20, xm is (640 >> 6) + 10 = 20.
    const std::int16_t h = w16(r.y - p.y);
    const std::int16_t xm = w16((w16(dlx * h) >> 6) + p.x);
    const std::int16_t um = w16((w16(dlu * h) >> 6) + p.u);
    const std::int16_t vm = w16((w16(dlv * h) >> 6) + p.v);
    span_target t{work_frame, map};
    // The map steps are constant across the triangle, so this one row supplies them. If r.x is 50
    // and u grows by 15 over those 30 pixels, du is 3840 / 30 = 128, half a texel. With no width
    // they stay 0.
    if (r.x != xm) {
        const std::int16_t dx = w16(r.x - xm);
        t.du = div16(shl(w16(r.u - um), 8), dx);
        t.dv = div16(shl(w16(r.v - vm), 8), dx);
    }

    if (xm <= r.x) {
        // Case L: the long edge is the left side and carries the map coordinates.
        for (int y = p.y; y <= r.y; ++y) {
            // Two more bits turn the edge's six fraction bits into the span's eight.
            draw_span<clip>(t, y, w16(lx >> 6), w16(sx >> 6), shl(lu, 2), shl(lv, 2));
            sx = w16(sx + dsx);
            lx = w16(lx + dlx);
            lu = w16(lu + dlu);
            lv = w16(lv + dlv);
        }
        // The short edge restarts exactly at r, dropping the rounding error gathered on the way.
        // Row r.y is already drawn, so it takes one step before the next loop.
        sx = shl(r.x, 6);
        if (q.y != r.y) {
            dsx = div16(shl(w16(q.x - r.x), 6), w16(q.y - r.y));
            sx = w16(sx + dsx);
        }
        for (int y = r.y + 1; y <= q.y; ++y) {
            draw_span<clip>(t, y, w16(lx >> 6), w16(sx >> 6), shl(lu, 2), shl(lv, 2));
            sx = w16(sx + dsx);
            lx = w16(lx + dlx);
            lu = w16(lu + dlu);
            lv = w16(lv + dlv);
        }
        return;
    }

    // Case R: the short edges are the left side and carry the map coordinates.
    std::int16_t su = shl(p.u, 6), sv = shl(p.v, 6);
    std::int16_t dsu = 0, dsv = 0;
    if (r.y != p.y) {
        const std::int16_t dy = w16(p.y - r.y);
        dsu = div16(shl(w16(p.u - r.u), 6), dy);
        dsv = div16(shl(w16(p.v - r.v), 6), dy);
    }
    for (int y = p.y; y <= r.y; ++y) {
        draw_span<clip>(t, y, w16(sx >> 6), w16(lx >> 6), shl(su, 2), shl(sv, 2));
        sx = w16(sx + dsx);
        lx = w16(lx + dlx);
        su = w16(su + dsu);
        sv = w16(sv + dsv);
    }
    // Here the map coordinates ride on the short edges, so they restart at r together with x.
    sx = shl(r.x, 6);
    su = shl(r.u, 6);
    sv = shl(r.v, 6);
    if (q.y != r.y) {
        const std::int16_t dy = w16(q.y - r.y);
        dsx = div16(shl(w16(q.x - r.x), 6), dy);
        dsu = div16(shl(w16(q.u - r.u), 6), dy);
        dsv = div16(shl(w16(q.v - r.v), 6), dy);
        sx = w16(sx + dsx);
        su = w16(su + dsu);
        sv = w16(sv + dsv);
    }
    for (int y = r.y + 1; y <= q.y; ++y) {
        draw_span<clip>(t, y, w16(sx >> 6), w16(lx >> 6), shl(su, 2), shl(sv, 2));
        sx = w16(sx + dsx);
        lx = w16(lx + dlx);
        su = w16(su + dsu);
        sv = w16(sv + dsv);
    }
}

} // namespace

// Triangles wholly beyond one side of the screen are dropped at once. The rest may still miss it,
// and the clipping form copes with those.
void draw_triangle(frame_span work_frame, Corner first, Corner second, Corner third, map_span map)
{
    if ((first.x < 0 && second.x < 0 && third.x < 0) || (first.x > 319 && second.x > 319 && third.x > 319) ||
        (first.y < 0 && second.y < 0 && third.y < 0) || (first.y > 199 && second.y > 199 && third.y > 199))
        return;
    // As unsigned, a negative coordinate becomes huge, so one comparison checks both ends.
    const auto on_screen = [](Corner c) {
        return static_cast<unsigned>(c.x) <= 319u && static_cast<unsigned>(c.y) <= 199u;
    };
    // The form without clipping writes with no bounds checks, so it needs all three corners on the
    // screen.
    if (on_screen(first) && on_screen(second) && on_screen(third))
        fill_triangle<false>(work_frame, first, second, third, map);
    else
        fill_triangle<true>(work_frame, first, second, third, map);
}

} // namespace tumble
