// The ring mesh, its start-up preparation, the six objects and their drawing.
// Run-time geometry is 16-bit integer arithmetic; only start-up uses doubles.

#include "tumble/tumble.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace tumble {

namespace {

// 16-bit wrap-around helpers: the picture depends on these widths.
constexpr std::int16_t w16(int value) { return static_cast<std::int16_t>(value); }
constexpr std::int16_t mul16(std::int16_t a, std::int16_t b) { return w16(a * b); }

// (x, z) of rings 0..2 for k = 0..7; y depends on k only.
constexpr std::array<std::array<std::array<std::int16_t, 2>, 8>, 3> ring_xz{{
    {{{200, 0}, {188, 0}, {160, 0}, {132, 0}, {120, 0}, {132, 0}, {160, 0}, {188, 0}}},
    {{{184, 76}, {174, 72}, {148, 61}, {122, 50}, {111, 46}, {122, 50}, {148, 61}, {174, 72}}},
    {{{141, 141}, {133, 133}, {113, 113}, {93, 93}, {85, 85}, {93, 93}, {113, 113}, {133, 133}}},
}};
constexpr std::array<std::int16_t, 8> ring_y{0, -28, -39, -28, 0, 28, 39, 28};

std::int16_t vertex_index(int r, int k) { return w16(8 * (r % 16) + (k % 8)); }

// Hoare's partition sort, kept exactly: which of two equal-key faces ends up
// last decides which one is drawn on top.
void sort_range(std::int16_t* key, std::int16_t* order, int lo, int hi)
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
        sort_range(key, order, lo, j);
    if (i < hi)
        sort_range(key, order, i, hi);
}

} // namespace

double round_even(double value) { return std::nearbyint(value); }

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

void transform_object(tumble_state& s, int a, int b, int c)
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
    for (int f = 0; f < face_count; ++f) {
        const vec3& face = s.mesh_faces[f];
        const std::int16_t sum = w16(s.rot_nz[face[0]] + s.rot_nz[face[1]] + s.rot_nz[face[2]]);
        s.face_visible[f] = sum < s.visibility_threshold ? 1 : 0;
    }
}

void sort_faces(tumble_state& s)
{
    for (int f = 0; f < face_count; ++f) {
        const vec3& face = s.mesh_faces[f];
        s.face_key[f] = w16(s.proj_z[face[0]] + s.proj_z[face[1]] + s.proj_z[face[2]]);
        s.face_order[f] = w16(f);
    }
    std::array<std::int16_t, face_count> key = s.face_key;
    std::array<std::int16_t, face_count> order = s.face_order;
    sort_range(key.data(), order.data(), 0, face_count - 1);
    s.face_key = key;
    s.face_order = order;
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
    auto corner = [&s](int i) {
        return Corner{s.proj_x[i], s.proj_y[i], w16(s.rot_nx[i] + 128), w16(s.rot_ny[i] + 128)};
    };
    for (int n = face_count - 1; n >= 0; --n) {
        const int f = s.face_order[n];
        if (s.face_visible[f] == 1) {
            const vec3& face = s.mesh_faces[f];
            draw_triangle(frame, corner(face[0]), corner(face[1]), corner(face[2]), map);
        }
    }
}

void draw_objects(tumble_state& s)
{
    for (int d = -2000; d <= -300; ++d)
        for (int j = 0; j < object_count; ++j)
            if (s.obj_z[j] == d)
                draw_object(s, j);
}

} // namespace tumble
