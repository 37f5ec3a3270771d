// Tumbling rings: the arithmetic the picture depends on, the pictures and
// palette, the porthole stars, the scroller, the report and a whole run.

#include "platform/hosts/run.h"
#include "test_support.h"
#include "tumble/tumble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using tumble::Corner;

// The rings' state without a machine: mesh, tables and normals ready.
std::unique_ptr<tumble::tumble_state> prepared_rings()
{
    // The order matters: scale_mesh works on the vertices fill_mesh wrote, and compute_normals
    // comes after both so that it sees the scaled mesh.
    auto s = std::make_unique<tumble::tumble_state>();
    s->work_frame.assign(tumble::frame_bytes, 0);
    s->background.assign(tumble::frame_bytes, 0);
    // Each map is one flat value, so a drawn pixel tells which map its object used: 10 for kind 0,
    // 200 for kind 1.
    s->env_map[0].assign(tumble::map_bytes, 10);
    s->env_map[1].assign(tumble::map_bytes, 200);
    tumble::fill_mesh(*s);
    tumble::scale_mesh(*s);
    tumble::build_trig_tables(*s);
    tumble::compute_normals(*s);
    return s;
}

// A map whose texel tells its column and row apart.
std::vector<std::uint8_t> coded_map()
{
    // A step of one column changes the texel by 1 and a step of one row by 3, modulo 256. The
    // values are not unique: (3, 0) and (0, 1) both give 4, so a test should pick its texels with
    // that in mind.
    std::vector<std::uint8_t> map(tumble::map_bytes);
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u)
            map[256 * v + u] = static_cast<std::uint8_t>(u + 3 * v + 1);
    return map;
}
std::uint8_t texel(int u, int v)
{
    // This must stay the same formula as in coded_map, since tests compare drawn pixels with it.
    return static_cast<std::uint8_t>(u + 3 * v + 1);
}

// An embedded picture's pixels.
std::vector<std::uint8_t> decoded(std::span<const std::uint8_t> picture, std::size_t pixel_count)
{
    // The palette goes to a local array and is dropped; callers get the colour indexes alone.
    std::vector<std::uint8_t> pixels(pixel_count);
    std::array<std::uint8_t, 768> palette{};
    tumble::decode_pcx(picture, pixels, pixel_count, palette);
    return pixels;
}

// What a viewer reads from the header, and whether the runs, decoded row by
// row, fill exactly width x height and stop at the palette marker.
struct pcx_layout {
    int width = 0, height = 0, bytes_per_line = 0;
    // True when no run crosses the end of a row and the pixel data ends exactly where the palette
    // marker stands.
    bool rows_whole = false;
};
pcx_layout read_layout(std::span<const std::uint8_t> file)
{
    // Words are stored low byte first; the shift binds tighter than the or, so no brackets are
    // needed.
    auto u16 = [&file](std::size_t at) { return file[at] | file[at + 1] << 8; };
    // The header holds the first and last column and row, both inclusive, hence the + 1: columns 0
    // to 319 make a width of 320.
    pcx_layout l{u16(8) - u16(4) + 1, u16(10) - u16(6) + 1, u16(66)};
    // The pixel runs begin right after the 128-byte header.
    std::size_t in = 128;
    l.rows_whole = true;
    for (int y = 0; y < l.height; ++y) {
        int x = 0;
        while (x < l.bytes_per_line && in < file.size()) {
            const std::uint8_t b = file[in++];
            // A byte from 192 up is a run: its count is b - 192 and the value byte after it is
            // skipped. 0xC3 thus moves x by 3 and the input by 2. A smaller byte is a single
            // pixel.
            x += b >= 192 ? (++in, b - 192) : 1;
        }
        // A run that crosses the row's end leaves x beyond bytes_per_line, and input that ends
        // early leaves it short. Either makes the flag false, and the && keeps it false for the
        // rows that follow.
        l.rows_whole = l.rows_whole && x == l.bytes_per_line;
    }
    // The tail is one marker byte and 768 palette bytes, 769 together. The size is tested first,
    // so file[in] is read only when it exists.
    l.rows_whole = l.rows_whole && in + 769 == file.size() && file[in] == 12;
    return l;
}

// The value that marks a pixel as not drawn. coded_map also yields it, wherever u + 3v + 1 is 238
// modulo 256, and a pixel drawn with such a texel looks untouched to the helpers below. Tests that
// count pixels use other texels, such as (60, 60), which gives 241.
constexpr std::uint8_t untouched = 0xEE;

// A frame filled with the marker and a coded map. Nothing clears the frame between draws, so a
// test that needs a clean one makes a new fixture.
struct raster_fixture {
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(tumble::frame_bytes, untouched);
    std::vector<std::uint8_t> map = coded_map();
    void draw(Corner a, Corner b, Corner c)
    {
        tumble::draw_triangle(tumble::frame_span{frame.data(), tumble::frame_bytes}, a, b, c,
                              tumble::map_span{map.data(), tumble::map_bytes});
    }
    std::uint8_t at(int x, int y) const { return frame[320 * y + x]; }
    std::vector<int> written_in_row(int y) const
    {
        // Columns are gathered from left to right, so front() is the leftmost drawn pixel and the
        // list compares directly with an ascending one.
        std::vector<int> xs;
        for (int x = 0; x < 320; ++x)
            if (at(x, y) != untouched)
                xs.push_back(x);
        return xs;
    }
    int written() const
    {
        return static_cast<int>(std::count_if(frame.begin(), frame.end(), [](auto b) { return b != untouched; }));
    }
};

} // namespace

TEST(tumble_rings, scaling_rounds_halves_to_even_and_the_mesh_has_its_symmetries)
{
    // A half goes to the even neighbour, so 1.5 and 2.5 both give 2, where the usual rounding away
    // from zero would give 3 for the latter.
    EXPECT_EQ(tumble::round_even(0.5), 0);
    EXPECT_EQ(tumble::round_even(1.5), 2);
    EXPECT_EQ(tumble::round_even(2.5), 2);
    EXPECT_EQ(tumble::round_even(-2.5), -2);
    auto s = prepared_rings();
    // The two rings shrink by different factors: raw x 160 of ring 0 becomes 73, about 0.46, while
    // raw x 184 of ring 1 becomes 71, about 0.39.
    const std::vector<tumble::vec3> ring0 = {{91, 0, 0}, {85, -13, 0}, {73, -18, 0}, {60, -13, 0},
                                             {55, 0, 0}, {60, 13, 0},  {73, 18, 0},  {85, 13, 0}};
    const std::vector<tumble::vec3> ring1 = {{71, 0, 29}, {67, -13, 28}, {57, -18, 23}, {47, -13, 19},
                                             {43, 0, 18}, {47, 13, 19},  {57, 18, 23},  {67, 13, 28}};
    // A ring has eight vertices in a row, so vertex k of ring n is at 8n + k; ring 4 starts at 32
    // and ring 8 at 64.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(s->mesh_vertices[k], ring0[k]) << k;
        EXPECT_EQ(s->mesh_vertices[8 + k], ring1[k]) << k;
        // Ring 4 is ring 0 turned a quarter: (x, z) -> (-z, x); ring 8 a half turn.
        EXPECT_EQ(s->mesh_vertices[32 + k], (tumble::vec3{ring0[k][2], ring0[k][1], ring0[k][0]}));
        EXPECT_EQ(s->mesh_vertices[64 + k], (tumble::vec3{static_cast<std::int16_t>(-ring0[k][0]), ring0[k][1], 0}));
    }
    // Ring 3 is ring 1 with x and z exchanged, before the odd-ring scaling.
    tumble::tumble_state raw;
    tumble::fill_mesh(raw);
    EXPECT_EQ(raw.mesh_vertices[24], (tumble::vec3{76, 0, 184}));
    EXPECT_EQ(raw.mesh_vertices[2], (tumble::vec3{160, -39, 0}));
    // Faces 0 and 1 split the four-sided patch between vertices 0, 1, 8 and 9 into two triangles
    // along the diagonal from 0 to 9.
    EXPECT_EQ(s->mesh_faces[0], (tumble::vec3{0, 9, 1}));
    EXPECT_EQ(s->mesh_faces[1], (tumble::vec3{0, 8, 9}));
    // Here the index wraps within a ring: after vertex 7 comes 0, and after 15 comes 8.
    EXPECT_EQ(s->mesh_faces[14], (tumble::vec3{7, 8, 0}));
    // The last face wraps both ways, from ring 15 back to ring 0 and from vertex 7 back to 0,
    // which closes the mesh.
    EXPECT_EQ(s->mesh_faces[255], (tumble::vec3{127, 7, 0}));
}

TEST(tumble_rings, trig_tables_and_normals)
{
    auto s = prepared_rings();
    // The tables hold the sine and cosine times 128, rounded: cos 60 is 64, and cos 89 is 128 x
    // 0.01745 = 2.2, so 2. The shifts by 7 in the transform take this factor out again.
    EXPECT_EQ(s->cos_table[0], 128);
    EXPECT_EQ(s->sin_table[0], 0);
    EXPECT_EQ(s->cos_table[60], 64);
    EXPECT_EQ(s->cos_table[89], 2);
    EXPECT_EQ(s->sin_table[90], 128);
    EXPECT_EQ(s->cos_table[180], -128);
    EXPECT_EQ(s->sin_table[270], -128);
    // This normal is about 99.4 long: 78 x 78 + 36 x 36 + 50 x 50 = 9880. The vertex normals below
    // are somewhat shorter, between 77.5 and 95.5.
    EXPECT_EQ(tumble::face_normal(*s, 0), (tumble::vec3{78, -36, 50}));
    for (const auto& n : s->vertex_normals) {
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        EXPECT_GE(length, 77.5);
        EXPECT_LE(length, 95.5);
    }
    // A degenerate face comes out as (58, 58, 58) rather than failing.
    s->mesh_vertices[0] = s->mesh_vertices[9] = s->mesh_vertices[1];
    EXPECT_EQ(tumble::face_normal(*s, 0), (tumble::vec3{58, 58, 58}));
}

TEST(tumble_rings, update_projects_the_centre_and_resets_at_minus_395)
{
    auto s = prepared_rings();
    // Angles are kept modulo 360, so a spin of 359 turns one degree backwards: 0 + 359 stays 359
    // for object 3, and an angle of 1 would become 0.
    s->obj_spin_a.fill(1);
    s->obj_spin_b.fill(1);
    s->obj_spin_c.fill(359);
    for (int j = 0; j < 6; ++j) {
        s->obj_x[j] = 199;
        s->obj_y[j] = -50;
    }
    // One update adds 5 to z. At -400 the object is still kept, while the one that would reach
    // -395 goes back to -2000.
    s->obj_z[0] = -405;  // reaches -400
    s->obj_z[1] = -2005; // reaches -2000
    s->obj_z[2] = -400;  // would reach -395: reset
    s->obj_angle_c[3] = 0;
    tumble::update_objects(*s);
    // The centre follows 256 x / (z + 300): 256 x 199 / -100 = -509, and 160 - 509 = -349. The
    // product 50944 is beyond 16 bits and must not wrap here, unlike those in transform_object.
    EXPECT_EQ(s->obj_screen_x[0], -349);
    EXPECT_EQ(s->obj_screen_y[0], 100 + 128);
    // Farther away the same x gives 50944 / -1700 = -29 after truncation, so 160 - 29 = 131.
    EXPECT_EQ(s->obj_screen_x[1], 131);
    EXPECT_EQ(s->obj_z[2], -2000);
    // A reset draws a new x and y, so just their ranges can be checked. The y range, -150 to 149,
    // is wider than the -100 to 99 of the first placement.
    EXPECT_GE(s->obj_x[2], -200);
    EXPECT_LE(s->obj_x[2], 199);
    EXPECT_GE(s->obj_y[2], -150);
    EXPECT_LE(s->obj_y[2], 149);
    // An object that was reset still turns in the same update, from angle 0 by its spin of 1.
    EXPECT_EQ(s->obj_angle_a[2], 1);
    EXPECT_EQ(s->obj_angle_c[3], 359);
}

TEST(tumble_rings, placement_keeps_its_ranges)
{
    tumble::tumble_state s;
    // A fixed seed gives the same placement on each run, so a failure can be repeated. Neither the
    // mesh nor the tables are needed for it.
    s.generator.seed(7);
    tumble::place_objects(s);
    for (int j = 0; j < 6; ++j) {
        EXPECT_TRUE(s.obj_x[j] >= -200 && s.obj_x[j] <= 199);
        EXPECT_TRUE(s.obj_y[j] >= -100 && s.obj_y[j] <= 99);
        EXPECT_TRUE(s.obj_z[j] >= -2000 && s.obj_z[j] <= -301);
        for (auto spin : {s.obj_spin_a[j], s.obj_spin_b[j], s.obj_spin_c[j]})
            EXPECT_TRUE(spin == 357 || spin == 358 || spin == 359 || spin == 1 || spin == 2) << spin;
    }
}

TEST(tumble_rings, transform_uses_16_bit_products_and_arithmetic_shifts)
{
    auto s = prepared_rings();
    s->centre_x = 160;
    s->centre_y = 100;
    s->centre_z = -1000;
    // Angles of 0 make each cosine 128 and each sine 0, which leaves the vertices unturned and the
    // expected values easy to state.
    tumble::transform_object(*s, 0, 0, 0);
    for (int i = 0; i < 128; ++i) {
        const auto& p = s->mesh_vertices[i];
        // 128 times x, doubled, is 256 x, and Z is z + 1000. The largest coordinate is 91, and 256
        // x 91 = 23296 still fits in 16 bits, so plain int arithmetic gives the same quotient.
        EXPECT_EQ(s->proj_x[i], 256 * p[0] / (p[2] + 1000) + 160) << i;
        EXPECT_EQ(s->proj_y[i], 256 * p[1] / (p[2] + 1000) + 100) << i;
        // Normals are turned but neither doubled nor divided: 128 n >> 7 is n again.
        EXPECT_EQ(s->rot_nz[i], s->vertex_normals[i][2]) << i;
    }
    // 128 x 300 = 38400 keeps its low 16 bits: -27136, so t1 = -212, and
    // X = -27136 << 1 wraps to 11264.
    s->mesh_vertices[0] = {300, 0, 0};
    tumble::transform_object(*s, 0, 0, 0);
    // t1 is multiplied by the cosine 128 once more, which gives -27136 again before the doubling.
    // Z is 0 + 1000, so the quotient is 11 and the column 171.
    EXPECT_EQ(s->proj_x[0], 11264 / 1000 + 160);
    // At b = 60: 64 x -1 >> 7 is -1 (towards minus infinity), not 0.
    s->mesh_vertices[0] = {-1, 0, 0};
    s->centre_z = -10;
    tumble::transform_object(*s, 0, 60, 0);
    // The sine term is also a small negative number shifted by 7, so it becomes -1 and Z = -1 + 10
    // = 9; rounding towards zero would give 10.
    EXPECT_EQ(s->proj_z[0], 9);
    // X is 128 x -1 doubled, -256. Division truncates towards zero, unlike the shifts: -256 / 9 =
    // -28, so the column is 132.
    EXPECT_EQ(s->proj_x[0], -256 / 9 + 160);
}

TEST(tumble_rings, a_face_whose_normals_sum_to_zero_is_not_drawn)
{
    auto s = prepared_rings();
    s->centre_z = -1000;
    // Face 0 is (0, 9, 1); unrotated, rot_nz is the normal's z.
    s->vertex_normals[0][2] = 1;
    s->vertex_normals[9][2] = -2;
    s->vertex_normals[1][2] = 1;
    tumble::transform_object(*s, 0, 0, 0);
    // The sum is 1 - 2 + 1 = 0, the border case, and it counts as hidden.
    EXPECT_EQ(s->face_visible[0], 0);
    // Now the sum is -1 and the face is drawn. face_visible is filled in by the transform, so it
    // must run again after the normals change.
    s->vertex_normals[1][2] = 0;
    tumble::transform_object(*s, 0, 0, 0);
    EXPECT_EQ(s->face_visible[0], 1);
}

TEST(tumble_rings, sort_is_the_partition_sort_with_its_own_order_for_equal_keys)
{
    auto s = prepared_rings();
    // All keys equal: every partition reverses its range, which leaves
    // position p holding face p XOR 0xAA (a stable sort would leave p).
    s->proj_z.fill(100);
    tumble::sort_faces(*s);
    for (int p = 0; p < 256; ++p) {
        // Reversing ranges of 256, 128 and so on down to 2 flips the low 8, 7, ... 1 bits of a
        // position. 0xFF ^ 0x7F ^ 0x3F ^ 0x1F ^ 0x0F ^ 0x07 ^ 0x03 ^ 0x01 = 0xAA, so position 0
        // holds face 170.
        EXPECT_EQ(s->face_order[p], p ^ 0xAA) << p;
        // A face's key is the plain sum of its three corner depths, 3 x 100, not their mean.
        EXPECT_EQ(s->face_key[p], 300);
    }
    // Mixed keys come out ascending, with the order a permutation.
    for (int i = 0; i < 128; ++i)
        s->proj_z[i] = static_cast<std::int16_t>(400 + (i * 37) % 50);
    tumble::sort_faces(*s);
    std::vector<int> seen(256, 0);
    for (int p = 0; p < 256; ++p) {
        if (p > 0) {
            EXPECT_LE(s->face_key[p - 1], s->face_key[p]);
        }
        const auto& f = s->mesh_faces[s->face_order[p]];
        // Keys and faces must move together: the key at position p has to belong to the face at
        // position p, or the ascending keys would say nothing about the drawing order.
        EXPECT_EQ(s->face_key[p], s->proj_z[f[0]] + s->proj_z[f[1]] + s->proj_z[f[2]]);
        ++seen[s->face_order[p]];
    }
    // Ascending keys alone would pass even with a face lost and another doubled; here each of the
    // 256 faces must occur exactly once.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256);
}

// The partition sort in its plainest form, to hold the program's to.
void plain_partition_sort(std::vector<std::int16_t>& key, std::vector<std::int16_t>& order, int lo, int hi)
{
    int i = lo, j = hi;
    // The pivot is copied, since a swap may move the middle element while the scans still compare
    // with it.
    const std::int16_t pivot = key[(lo + hi) / 2];
    do {
        // Both scans stop at a key equal to the pivot. That keeps them inside the range without a
        // bounds test, and it makes equal keys change places, which is what fixes the order of
        // ties. With <= in place of < both would be lost.
        while (key[i] < pivot)
            ++i;
        while (pivot < key[j])
            --j;
        // The case i == j must go in too: it swaps an element with itself, but the step after it
        // lets i and j cross, and without that the outer loop would never end.
        if (i <= j) {
            std::swap(key[i], key[j]);
            std::swap(order[i], order[j]);
            ++i;
            --j;
        }
    } while (i <= j);
    // The scans have crossed, so lo to j and i to hi are apart; an element left between them
    // equals the pivot and is already in place.
    if (lo < j)
        plain_partition_sort(key, order, lo, j);
    if (i < hi)
        plain_partition_sort(key, order, i, hi);
}

TEST(tumble_rings, sort_matches_the_plain_partition_sort_on_many_ties)
{
    auto s = prepared_rings();
    std::minstd_rand random(7);
    // A spread of 1 makes all depths 0, the small ones give many ties, and 65536 covers the full
    // 16-bit range.
    for (int spread : {1, 2, 3, 5, 8, 20, 60, 200, 3000, 65536}) {
        for (int round = 0; round < 40; ++round) {
            for (auto& z : s->proj_z)
                z = static_cast<std::int16_t>(static_cast<int>(random() % static_cast<unsigned>(spread)) - spread / 2);
            std::vector<std::int16_t> key(256), order(256);
            for (int f = 0; f < 256; ++f) {
                const auto& face = s->mesh_faces[f];
                // The sum is cut to 16 bits, as the keys are: three depths of 20000 make 60000,
                // which wraps to -5536 and sorts as a near face. Comparing full sums would give
                // another order for the wide spreads.
                key[f] = static_cast<std::int16_t>(s->proj_z[face[0]] + s->proj_z[face[1]] + s->proj_z[face[2]]);
                order[f] = static_cast<std::int16_t>(f);
            }
            plain_partition_sort(key, order, 0, 255);
            tumble::sort_faces(*s);
            // The order is what the picture depends on, and it is compared exactly, ties included;
            // ascending keys would not be enough.
            ASSERT_TRUE(std::equal(order.begin(), order.end(), s->face_order.begin())) << spread << " " << round;
            ASSERT_TRUE(std::equal(key.begin(), key.end(), s->face_key.begin())) << spread << " " << round;
        }
    }
}

TEST(tumble_rings, transform_keeps_16_bit_wrap_around_for_any_input)
{
    // Any vertices, normals, angles and centre, against the plain 16-bit
    // arithmetic: wrapped products, arithmetic shifts, truncating division.
    auto w = [](int v) { return static_cast<std::int16_t>(v); };
    auto s = prepared_rings();
    std::minstd_rand random(11);
    // The remainder 0 to 65535 less 32768 covers each 16-bit value, both extremes included.
    auto any16 = [&random, &w] { return w(static_cast<int>(random() % 65536u) - 32768); };
    for (int round = 0; round < 400; ++round) {
        // Even pairs of rounds take the lanes, odd pairs the plain loop.
        const auto transform = round % 4 < 2 ? tumble::transform_object : tumble::transform_object_plain;
        // Odd rounds are wild and the path changes every two rounds, so in each four rounds both
        // paths meet small inputs and arbitrary ones.
        const bool wild = round % 2 == 1;
        for (int i = 0; i < 128; ++i)
            for (int m = 0; m < 3; ++m) {
                s->mesh_vertices[i][m] = wild ? any16() : w(static_cast<int>(random() % 200u) - 100);
                s->vertex_normals[i][m] = wild ? any16() : w(static_cast<int>(random() % 200u) - 100);
            }
        // With centre_z set to 0 as well, this vertex gives Z = 0 in rounds 3, 13, 23 and so on.
        // Round 3 takes the plain loop and round 13 the lanes, so both have to handle the zero.
        if (round % 10 == 3)
            s->mesh_vertices[5] = {0, 0, 0}; // Z = -centre_z
        s->centre_x = wild ? any16() : w(static_cast<int>(random() % 320u));
        s->centre_y = wild ? any16() : w(static_cast<int>(random() % 200u));
        // The tame depths run from -400 to -1999, so Z is well above zero and the quotients stay
        // small.
        s->centre_z = round % 10 == 3 ? w(0) : wild ? any16() : w(-400 - static_cast<int>(random() % 1600u));
        const int a = static_cast<int>(random() % 360u), b = static_cast<int>(random() % 360u),
                  c = static_cast<int>(random() % 360u);
        transform(*s, a, b, c);
        const auto ca = s->cos_table[a], sa = s->sin_table[a], cb = s->cos_table[b], sb = s->sin_table[b],
                   cc = s->cos_table[c], sc = s->sin_table[c];
        // The factors are widened to int before the multiplication, so the product cannot
        // overflow; only the result is cut to 16 bits.
        auto mul = [&w](std::int16_t x, std::int16_t y) { return w(x * y); };
        for (int i = 0; i < 128; ++i) {
            const auto x = s->mesh_vertices[i][0], y = s->mesh_vertices[i][1], z = s->mesh_vertices[i][2];
            // The difference is cut to 16 bits before the shift. Shifting first would keep high
            // bits that the 16-bit arithmetic has already lost, and the results would part as soon
            // as a sum wraps.
            const auto t1 = w(w(mul(cb, x) - mul(sb, z)) >> 7);
            const auto t2 = w(w(mul(cc, y) - mul(sc, t1)) >> 7);
            const auto t3 = w(w(mul(cb, z) + mul(sb, x)) >> 7);
            // X and Y are doubled instead of shifted down by 7, which leaves them 256 times the
            // coordinate for the division that follows.
            const auto big_x = w(w(mul(sc, y) + mul(cc, t1)) * 2);
            const auto big_y = w(w(mul(ca, t2) + mul(sa, t3)) * 2);
            auto big_z = w(w(w(mul(ca, t3) - mul(sa, t2)) >> 7) - s->centre_z);
            // A vertex exactly at the viewer's depth would divide by zero, so Z becomes 1. The
            // stored proj_z is this 1 as well, and the sort keys are made from it.
            if (big_z == 0)
                big_z = 1;
            // The quotient is cut to 16 bits first and the sum with the centre once more.
            ASSERT_EQ(s->proj_x[i], w(w(big_x / big_z) + s->centre_x)) << round << " " << i;
            ASSERT_EQ(s->proj_y[i], w(w(big_y / big_z) + s->centre_y)) << round << " " << i;
            ASSERT_EQ(s->proj_z[i], big_z) << round << " " << i;
            const auto nx = s->vertex_normals[i][0], ny = s->vertex_normals[i][1], nz = s->vertex_normals[i][2];
            // Normals take the same three turns as the vertices, but all results are shifted back
            // by 7. n2 needs n1, and the last two lines need both n2 and n3.
            const auto n1 = w(w(mul(cb, nx) - mul(sb, nz)) >> 7);
            const auto n3 = w(w(mul(cb, nz) + mul(sb, nx)) >> 7);
            const auto n2 = w(w(mul(cc, ny) - mul(sc, n1)) >> 7);
            ASSERT_EQ(s->rot_nx[i], w(w(mul(sc, ny) + mul(cc, n1)) >> 7)) << round << " " << i;
            ASSERT_EQ(s->rot_ny[i], w(w(mul(ca, n2) + mul(sa, n3)) >> 7)) << round << " " << i;
            ASSERT_EQ(s->rot_nz[i], w(w(mul(ca, n3) - mul(sa, n2)) >> 7)) << round << " " << i;
        }
    }
    // The one quotient that leaves 16 bits: at c = 90, vertex (0, -128, 0)
    // gives X = 128 x -128 << 1 = -32768 and Z = -1, and X / Z wraps back.
    s->mesh_vertices.fill({0, 0, 0});
    s->mesh_vertices[0] = {0, -128, 0};
    // With the centre at 0 the wrapped quotient shows up unchanged in proj_x.
    s->centre_x = 0;
    s->centre_z = 1;
    tumble::transform_object(*s, 0, 0, 90);
    EXPECT_EQ(s->proj_z[0], -1);
    EXPECT_EQ(s->proj_x[0], -32768);
}

TEST(tumble_rings, objects_at_equal_depth_draw_in_index_order)
{
    auto s = prepared_rings();
    for (int j = 0; j < 6; ++j) {
        s->obj_x[j] = 0;
        s->obj_y[j] = 0;
        s->obj_z[j] = -1000;
        // The mesh lies flat in x and z; a quarter turn about this axis stands it up towards the
        // viewer.
        s->obj_angle_a[j] = 90;
        s->obj_kind[j] = 0;
        s->obj_screen_x[j] = 160;
        s->obj_screen_y[j] = 100;
    }
    s->obj_kind[5] = 1; // the blue map, drawn last
    tumble::draw_objects(*s);
    // The ring faces the viewer; a point on its tube shows the last object.
    const int tube = 320 * 100 + 160 + 256 * 73 / 1000;
    EXPECT_EQ(s->work_frame[tube], 200);
    s->obj_kind[5] = 0;
    s->obj_kind[0] = 1;
    // The frame is not cleared, so the 200 from the first call has to be covered by an object of
    // kind 0 drawn after object 0.
    tumble::draw_objects(*s);
    EXPECT_EQ(s->work_frame[tube], 10);
    // The farther object is drawn first whatever its index.
    s->obj_z[0] = -1001;
    s->obj_kind[0] = 0;
    s->obj_kind[3] = 1;
    for (int j = 1; j < 6; ++j)
        s->obj_z[j] = -2000;
    // Object 3 is nearer than object 0 by just 1 and must still come last, although objects 4 and
    // 5 have higher indexes.
    s->obj_z[3] = -1000;
    tumble::draw_objects(*s);
    EXPECT_EQ(s->work_frame[tube], 200);
}

TEST(tumble_raster, triangles_off_the_screen_write_nothing)
{
    raster_fixture f;
    // One triangle lies beyond each side, with its nearest corner just outside: x = -1, x = 320, y
    // = -1 and y = 200. They must be turned away as a whole, because a single span off the side
    // still writes a border pixel, as the next test shows.
    f.draw({-5, 10, 100, 100}, {-1, 50, 100, 100}, {-30, 90, 100, 100});
    f.draw({320, 10, 100, 100}, {400, 50, 100, 100}, {330, 90, 100, 100});
    f.draw({10, -5, 100, 100}, {50, -1, 100, 100}, {90, -30, 100, 100});
    f.draw({10, 200, 100, 100}, {50, 230, 100, 100}, {90, 205, 100, 100});
    EXPECT_EQ(f.written(), 0);
}

TEST(tumble_raster, spans_wholly_off_one_side_trace_the_border_column)
{
    // Right: rows 0..7 lie wholly past column 319 and write only x = 319,
    // with the span's first texel.
    raster_fixture r;
    r.draw({330, 0, 100, 50}, {300, 20, 100, 50}, {330, 20, 100, 50});
    for (int y = 0; y <= 7; ++y) {
        EXPECT_EQ(r.written_in_row(y), std::vector<int>{319}) << y;
        EXPECT_EQ(r.at(319, y), texel(100, 50)) << y;
    }
    // The left edge runs 30 columns in 20 rows, 1.5 a row, so at row 8 it stands at 330 - 12 = 318
    // and the span has its first two visible pixels.
    EXPECT_EQ(r.written_in_row(8), (std::vector<int>{318, 319}));
    // Left: x = 0 with u advanced by ten steps of one texel to the edge.
    raster_fixture l;
    l.draw({-10, 0, 100, 50}, {20, 20, 130, 50}, {-10, 20, 100, 50});
    for (int y = 0; y <= 7; ++y) {
        EXPECT_EQ(l.written_in_row(y), std::vector<int>{0}) << y;
        EXPECT_EQ(l.at(0, y), texel(110, 50)) << y;
    }
    // The right edge moves 1.5 columns a row and reaches -10 + 12 = 2 at row 8.
    EXPECT_EQ(l.written_in_row(8), (std::vector<int>{0, 1, 2}));
}

TEST(tumble_raster, flat_edges_single_rows_and_wrapping)
{
    // Horizontal top edge: only P.x on the top row.
    raster_fixture top;
    // The first two corners share a row, and the tie makes the second one P, so P.x is 30.
    // Swapping these two arguments would move the single pixel to column 10.
    top.draw({10, 10, 60, 60}, {30, 10, 60, 60}, {20, 30, 60, 60});
    EXPECT_EQ(top.written_in_row(10), std::vector<int>{30});
    // From the next row on the short edge starts at the other top corner, x = 10, plus one step of
    // half a column, which still falls in column 10.
    EXPECT_EQ(top.written_in_row(11).front(), 10);
    // Horizontal bottom edge: drawn in full.
    raster_fixture bottom;
    bottom.draw({20, 10, 60, 60}, {10, 30, 60, 60}, {30, 30, 60, 60});
    std::vector<int> full(21);
    std::iota(full.begin(), full.end(), 10);
    // Here the flat edge is the last row of the upper part, where the long edge has reached 30 and
    // the short one 10, so all 21 columns are filled.
    EXPECT_EQ(bottom.written_in_row(30), full);
    EXPECT_TRUE(bottom.written_in_row(31).empty());
    // A lower part of a single row is drawn.
    raster_fixture lower;
    // The middle corner is at row 10 and the lowest at row 11, so the part below the middle is one
    // row high, and its edge step is divided by 1.
    lower.draw({10, 0, 60, 60}, {30, 10, 60, 60}, {12, 11, 60, 60});
    EXPECT_FALSE(lower.written_in_row(11).empty());
    EXPECT_TRUE(lower.written_in_row(12).empty());
    // Three corners on one row: the single pixel at P.x; u = 256 reads column 0.
    raster_fixture flat;
    flat.draw({5, 5, 256, 10}, {9, 5, 256, 10}, {7, 5, 256, 10});
    // All heights are zero, so the edge steps stay 0 and both edges stand at P. P is the third
    // corner here, because a third corner no lower than P takes its place.
    EXPECT_EQ(flat.written(), 1);
    // In the plain rasteriser below, u = 256 becomes 256 x 64 x 4 = 65536, which is 0 in 16 bits,
    // so the texel comes from column 0.
    EXPECT_EQ(flat.at(7, 5), texel(0, 10));
}

TEST(tumble_raster, texels_follow_the_affine_steps_in_both_cases)
{
    // Case L (long edge on the left): u grows one texel a column.
    raster_fixture l;
    l.draw({10, 10, 100, 40}, {10, 30, 100, 40}, {30, 20, 120, 40});
    for (int x = 10; x <= 30; ++x)
        if (l.at(x, 20) != untouched) {
            EXPECT_EQ(l.at(x, 20), texel(100 + (x - 10), 40)) << x;
        }
    // Case R (long edge on the right): the short edges carry v down the rows.
    raster_fixture r;
    r.draw({30, 10, 100, 40}, {30, 30, 100, 80}, {10, 20, 100, 60});
    // The span starts on the short edge here. Ten rows below P that edge has gone from v = 40 to
    // 60 and stands exactly on the third corner.
    EXPECT_EQ(r.at(10, 20), texel(100, 60));
    EXPECT_EQ(r.at(30, 10), texel(100, 40));
}

// The rasteriser in its plainest form: every span clipped, in 16-bit
// wrap-around arithmetic, to hold the program's faster paths to.
void plain_triangle(std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& map, Corner first, Corner second,
                    Corner third)
{
    using i16 = std::int16_t;
    auto w = [](int v) { return static_cast<i16>(v); };
    // Multiplying gives the same bits as a shift and then wraps: 600 in 1/64 steps is 38400, which
    // becomes -27136. Edge positions are therefore right only for x from -512 to 511.
    auto shl = [&w](i16 v, int bits) { return w(v * (1 << bits)); };
    // Truncates towards zero. The divisor must not be 0, so each use below stands behind a test
    // for it.
    auto div = [&w](i16 a, i16 b) { return w(a / b); };
    // All three corners must lie beyond the same side. A triangle that passes a screen corner
    // diagonally is not caught and goes on to the span clipping.
    if ((first.x < 0 && second.x < 0 && third.x < 0) || (first.x > 319 && second.x > 319 && third.x > 319) ||
        (first.y < 0 && second.y < 0 && third.y < 0) || (first.y > 199 && second.y > 199 && third.y > 199))
        return;
    // The texture steps per column, in 1/256 texel. They hold for the whole triangle and are set
    // further down, before the first call of span, which sees them by reference.
    i16 du = 0, dv = 0;
    auto span = [&](int y, i16 left, i16 right, i16 u, i16 v) {
        // A row off the screen is dropped here, while the caller still moves both edges, so the
        // first visible row starts at the right place.
        if (y < 0 || y > 199)
            return;
        // A span wholly past the right side ends up with both ends at 319 and writes one pixel
        // there, with u and v left at the span's start.
        left = std::min<i16>(left, 319);
        right = std::min<i16>(right, 319);
        if (left < 0) {
            // The texture is moved on by the columns cut off: with left = -10 and du = 256, u
            // grows by 2560, ten texels.
            u = w(u + w(-left * du));
            v = w(v + w(-left * dv));
            left = 0;
        }
        // A span wholly past the left side has a negative right end; raising it to 0 makes it
        // write one pixel in column 0.
        right = std::max<i16>(right, 0);
        for (int x = left; x <= right; ++x) {
            // The high bytes pick the texel. Masking them to 0..255 makes the texture repeat and
            // keeps the index inside the map, even when u or v has become negative.
            frame[320 * y + x] = map[256 * ((v >> 8) & 0xFF) + ((u >> 8) & 0xFF)];
            u = w(u + du);
            v = w(v + dv);
        }
    };
    // Sorts the corners by row: P on top, Q at the bottom, R between them. The exact comparisons
    // decide ties, and with flat edges that changes which pixels are drawn.
    Corner p = first.y < second.y ? first : second, q = first.y < second.y ? second : first, r = third;
    if (third.y <= p.y)
        std::swap(p, r);
    else if (third.y >= q.y)
        std::swap(q, r);
    // The long edge, P to Q, in 1/64 of a pixel and of a texel. If P and Q share a row its steps
    // stay 0.
    i16 lx = shl(p.x, 6), lu = shl(p.u, 6), lv = shl(p.v, 6), dlx = 0, dlu = 0, dlv = 0;
    if (q.y != p.y) {
        // Numerator and divisor both have the sign of P minus Q, so the quotient is the step
        // downwards: from (330, 0) to (300, 20) it is 1920 / -20 = -96, or -1.5 columns a row.
        dlx = div(shl(w(p.x - q.x), 6), w(p.y - q.y));
        dlu = div(shl(w(p.u - q.u), 6), w(p.y - q.y));
        dlv = div(shl(w(p.v - q.v), 6), w(p.y - q.y));
    }
    i16 sx = shl(p.x, 6), su = shl(p.u, 6), sv = shl(p.v, 6), dsx = 0, dsu = 0, dsv = 0;
    if (r.y != p.y) {
        dsx = div(shl(w(p.x - r.x), 6), w(p.y - r.y));
        dsu = div(shl(w(p.u - r.u), 6), w(p.y - r.y));
        dsv = div(shl(w(p.v - r.v), 6), w(p.y - r.y));
    }
    const i16 h = w(r.y - p.y);
    // The point of the long edge in R's row. The product of step and height is cut to 16 bits
    // before the shift, so a long steep run can wrap here too.
    const i16 xm = w((w(dlx * h) >> 6) + p.x), um = w((w(dlu * h) >> 6) + p.u), vm = w((w(dlv * h) >> 6) + p.v);
    // If R lies on the long edge the triangle has no width in this row; the steps stay 0 and there
    // is no division by zero.
    if (r.x != xm) {
        // In 1/256 texel per column: 20 texels over 20 columns give 5120 / 20 = 256, one texel a
        // column. A difference of 128 or more wraps in the shift, so the step then has the wrong
        // sign, and the drawn texels with it.
        du = div(shl(w(r.u - um), 8), w(r.x - xm));
        dv = div(shl(w(r.v - vm), 8), w(r.x - xm));
    }
    // The edge that is on the left supplies the start of a span and its texels, so this choice
    // decides which of the two sets of u and v is used.
    const bool long_left = xm <= r.x;
    for (int y = p.y; y <= q.y; ++y) {
        // Row R.y itself still belongs to the upper part. One row later the short edge starts
        // again from R, which drops the rounding error gathered on the way down, and takes one
        // step at once because this row is already one below R.
        if (y == r.y + 1) {
            sx = shl(r.x, 6);
            su = shl(r.u, 6);
            sv = shl(r.v, 6);
            if (q.y != r.y) {
                dsx = div(shl(w(q.x - r.x), 6), w(q.y - r.y));
                dsu = div(shl(w(q.u - r.u), 6), w(q.y - r.y));
                dsv = div(shl(w(q.v - r.v), 6), w(q.y - r.y));
                sx = w(sx + dsx);
                su = w(su + dsu);
                sv = w(sv + dsv);
            }
        }
        // u and v are kept in 1/64 and the span works in 1/256, hence the further shift by 2.
        if (long_left)
            span(y, w(lx >> 6), w(sx >> 6), shl(lu, 2), shl(lv, 2));
        else
            span(y, w(sx >> 6), w(lx >> 6), shl(su, 2), shl(sv, 2));
        sx = w(sx + dsx);
        su = w(su + dsu);
        sv = w(sv + dsv);
        lx = w(lx + dlx);
        lu = w(lu + dlu);
        lv = w(lv + dlv);
    }
}

TEST(tumble_raster, matches_the_plain_rasteriser_on_and_off_the_screen)
{
    // Small faces like the rings' all over the screen, some reaching past
    // its edges, and a few large ones, each drawn over the last.
    std::minstd_rand random(3);
    auto any = [&random](int low, int high) {
        // Both ends of the range are included, so u and v can be 256, which wraps to texel column
        // or row 0.
        return static_cast<std::int16_t>(low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1)));
    };
    raster_fixture f;
    std::vector<std::uint8_t> plain(tumble::frame_bytes, untouched);
    for (int n = 0; n < 4000; ++n) {
        // One triangle in 50 is large, 80 in all. With corners up to 300 from the centre, x can
        // reach 629, past the 511 that 1/64 steps can hold, so wrapped edges are compared as well.
        const int size = n % 50 == 0 ? 300 : 8;
        const std::int16_t cx = any(-10, 329), cy = any(-10, 209);
        std::array<Corner, 3> c{};
        // The four values inside the braces are drawn from left to right, an order C++ fixes for
        // braces but not for function arguments, so the seed gives the same triangles with any
        // compiler.
        for (auto& corner : c)
            corner = {static_cast<std::int16_t>(cx + any(-size, size)),
                      static_cast<std::int16_t>(cy + any(-size, size)), any(0, 256), any(0, 256)};
        f.draw(c[0], c[1], c[2]);
        plain_triangle(plain, f.map, c[0], c[1], c[2]);
        // The whole frame is compared after each triangle, so a stray write anywhere is found at
        // once, and n names the triangle that made it.
        ASSERT_TRUE(std::equal(plain.begin(), plain.end(), f.frame.begin())) << n;
    }
}

TEST(tumble_pictures, decode_pcx_runs_and_bad_input_stay_in_bounds)
{
    std::array<std::uint8_t, 768> palette{};
    std::vector<std::uint8_t> file(128, 0);
    // A run byte of 192 writes nothing and eats its value byte.
    for (int b : {0xC0, 7, 0xC3, 9, 5, 12})
        file.push_back(static_cast<std::uint8_t>(b));
    for (int i = 0; i < 768; ++i)
        file.push_back(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> target(6, untouched);
    tumble::decode_pcx(file, target, 4, palette);
    // 0xC3 with 9 gives three pixels and the plain 5 the fourth. The count of 4 is then reached,
    // and the two pixels beyond it stay as they were, although the target has room for them.
    EXPECT_EQ(target, (std::vector<std::uint8_t>{9, 9, 9, 5, untouched, untouched}));
    EXPECT_EQ(palette[0], 0);
    // The file holds 8-bit levels and the palette 6-bit ones, so each byte is shifted right by 2:
    // 7 becomes 1, and the last byte, 255, becomes 63.
    EXPECT_EQ(palette[7], 1);
    EXPECT_EQ(palette[767], 255 >> 2);
    // A run past the pixel count is cut there.
    std::vector<std::uint8_t> overlong(128, 0);
    // A run of 63, the longest possible, for a picture of four pixels.
    overlong.push_back(0xFF);
    overlong.push_back(3);
    std::vector<std::uint8_t> small(8, untouched);
    tumble::decode_pcx(overlong, small, 4, palette);
    EXPECT_EQ(small, (std::vector<std::uint8_t>{3, 3, 3, 3, untouched, untouched, untouched, untouched}));
    // Input ending early, even inside the header, leaves the rest alone.
    for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{129}}) {
        std::vector<std::uint8_t> shortened(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<std::uint8_t> out(4, untouched);
        tumble::decode_pcx(shortened, out, 4, palette);
        EXPECT_EQ(out[3], untouched);
    }
    // A pixel count beyond the target is held to the target.
    std::vector<std::uint8_t> tiny(2, untouched);
    // The count of 100 is more than the two bytes of the target, so the size of the span is the
    // limit that holds.
    tumble::decode_pcx(overlong, tiny, 100, palette);
    EXPECT_EQ(tiny, (std::vector<std::uint8_t>{3, 3}));
}

TEST(tumble_pictures, embedded_pictures_decode_to_the_stated_shapes)
{
    const std::span<const std::uint8_t> map_file = tumble::env_map_pcx;
    const std::span<const std::uint8_t> back_file = tumble::background_pcx;
    for (const auto file : {map_file, back_file}) {
        // The header bytes a PCX reader goes by: the file mark, the format version, run-length
        // coding, 8 bits a pixel and, at 65, one colour plane.
        EXPECT_EQ(file[0], 10);
        EXPECT_EQ(file[1], 5);
        EXPECT_EQ(file[2], 1);
        EXPECT_EQ(file[3], 8);
        EXPECT_EQ(file[65], 1);
    }
    const pcx_layout map_layout = read_layout(map_file), back_layout = read_layout(back_file);
    EXPECT_EQ((std::array{map_layout.width, map_layout.height, map_layout.bytes_per_line}),
              (std::array{256, 256, 256}));
    EXPECT_TRUE(map_layout.rows_whole);
    EXPECT_EQ((std::array{back_layout.width, back_layout.height, back_layout.bytes_per_line}),
              (std::array{320, 200, 320}));
    EXPECT_TRUE(back_layout.rows_whole);
    std::array<std::uint8_t, 768> palette{};
    std::vector<std::uint8_t> map(tumble::map_bytes);
    tumble::decode_pcx(map_file, map, map.size(), palette);
    // The highlight (levels 56..63) is centred near (123, 131).
    double hx = 0, hy = 0, highlight = 0, centre_sum = 0, centre_count = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // The map holds light levels from 0 to 63, not final colours; the blue map is made
            // from it by adding 64, which works only while no level is above 63.
            const int level = map[256 * y + x];
            // Squared distances from (128, 128) spare the square root. Inside radius 100 no texel
            // may be black, and inside radius 10 the mean level is taken.
            const int d2 = (x - 128) * (x - 128) + (y - 128) * (y - 128);
            EXPECT_LE(level, 63);
            if (d2 <= 100 * 100) {
                EXPECT_GT(level, 0) << x << "," << y;
            }
            if (d2 <= 10 * 10) {
                centre_sum += level;
                ++centre_count;
            }
            if (level >= 56) {
                hx += x;
                hy += y;
                ++highlight;
            }
        }
    // Stops the test when no bright texel was found, since the means below would divide by zero.
    ASSERT_GT(highlight, 0);
    EXPECT_NEAR(hx / highlight, 123, 1.5);
    EXPECT_NEAR(hy / highlight, 131, 1.5);
    EXPECT_NEAR(centre_sum / centre_count, 60, 3);

    std::vector<std::uint8_t> back(tumble::frame_bytes);
    tumble::decode_pcx(back_file, back, back.size(), palette);
    int porthole = 0;
    // The minima start past the last column and row and the maxima at 0, so the first matching
    // pixel sets all four.
    int min_x = 320, max_x = 0, min_y = 200, max_y = 0;
    int rim_min_x = 320, rim_max_x = 0, rim_min_y = 200, rim_max_y = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            const int c = back[320 * y + x];
            EXPECT_TRUE(c == 0 || c == 247 || (c >= 251 && c <= 254)) << c;
            // A pixel is sorted into one of three groups: 247 is the inside of the porthole,
            // another colour right of column 100 must be the rim, and one further left must be
            // part of the logo.
            if (c == 247) {
                ++porthole;
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            } else if (c != 0 && x > 100) {
                EXPECT_EQ(c, 254);
                rim_min_x = std::min(rim_min_x, x), rim_max_x = std::max(rim_max_x, x);
                rim_min_y = std::min(rim_min_y, y), rim_max_y = std::max(rim_max_y, y);
            } else if (c != 0) {
                EXPECT_TRUE(x >= 1 && x <= 69 && y >= 1 && y <= 46) << x << "," << y;
            }
        }
    EXPECT_EQ(porthole, 3977);
    // The porthole spans 71 columns and 71 rows around (283, 163), and the rim's bounds lie one
    // pixel further out on each side. The scroller's gap is centred on the same column 283.
    EXPECT_EQ((std::array{min_x, max_x, min_y, max_y}), (std::array{248, 318, 128, 198}));
    EXPECT_EQ((std::array{rim_min_x, rim_max_x, rim_min_y, rim_max_y}), (std::array{247, 319, 127, 199}));
    auto entry = [&palette](int i) { return std::array{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]}; };
    using rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(entry(247), (rgb{0, 0, 0}));
    EXPECT_EQ(entry(251), (rgb{49, 10, 43}));
    EXPECT_EQ(entry(252), (rgb{63, 51, 0}));
    EXPECT_EQ(entry(253), (rgb{63, 0, 0}));
    EXPECT_EQ(entry(254), (rgb{63, 63, 0}));
    EXPECT_EQ(entry(192), (rgb{63, 58, 55}));
}

TEST(tumble_pictures, palette_and_blue_map_after_start_up)
{
    std::array<std::uint8_t, 768> dac{};
    std::uint8_t map0 = 0, map1 = 0;
    const auto result = platform::run_headless(
        [&](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            auto s = std::make_unique<tumble::tumble_state>();
            tumble::init_scene(*s, pc);
            // The palette is copied out here because the machine belongs to the run and the checks
            // come after it.
            dac = pc.state().dac;
            map0 = s->env_map[0][256 * 128 + 128];
            map1 = s->env_map[1][256 * 128 + 128];
            return 0;
        },
        "");
    EXPECT_EQ(result.exit_code, 0);
    auto entry = [&dac](int i) { return std::array{dac[3 * i], dac[3 * i + 1], dac[3 * i + 2]}; };
    using rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(entry(0), (rgb{0, 0, 20}));
    EXPECT_EQ(entry(1), (rgb{1, 0, 0}));
    EXPECT_EQ(entry(55), (rgb{55, 0, 0}));
    const std::array<int, 8> green = {28, 32, 37, 42, 46, 50, 55, 60};
    for (int k = 0; k < 8; ++k) {
        // The last eight levels of the red ramp climb towards white: at k = 7 the entry is (63,
        // 56, 56).
        EXPECT_EQ(entry(56 + k), (rgb{static_cast<std::uint8_t>(56 + k), static_cast<std::uint8_t>(8 * k),
                                      static_cast<std::uint8_t>(8 * k)}));
        // The blue ramp has its bright end 64 entries higher, and its green follows a list of its
        // own instead of steps of 8: at k = 7 the entry is (56, 60, 63).
        EXPECT_EQ(entry(120 + k), (rgb{static_cast<std::uint8_t>(8 * k), static_cast<std::uint8_t>(green[k]),
                                       static_cast<std::uint8_t>(56 + k)}));
    }
    // Below the bright end green is about half of blue, rounded down: 9 gives 4.
    EXPECT_EQ(entry(64 + 9), (rgb{0, 4, 9}));
    EXPECT_EQ(entry(128 + 40), (rgb{40, 40, 40}));
    EXPECT_EQ(entry(192), (rgb{63, 58, 55}));
    EXPECT_EQ(entry(252), (rgb{63, 51, 0}));
    // Both maps show the same light, and the offset of 64 moves it from the red ramp to the blue
    // one.
    EXPECT_EQ(map1, static_cast<std::uint8_t>(map0 + 64));
}

TEST(tumble_pictures, porthole_stars_equal_the_plain_step_for_any_directions_and_depths)
{
    // The program's own directions, then any 16-bit ones with any depth,
    // over the background, frame after frame.
    const auto background = decoded(tumble::background_pcx, tumble::frame_bytes);
    std::minstd_rand random(5);
    for (int field = 0; field < 4; ++field) {
        auto fast = std::make_unique<tumble::tumble_state>();
        for (int i = 0; i < tumble::star_count; ++i) {
            const bool wild = field >= 2;
            // The remainder is unsigned, so subtracting 50 wraps below zero; the cast to 16 bits
            // brings back the values -50 to 49.
            fast->star_x[i] = static_cast<std::int16_t>(wild ? random() : random() % 100 - 50);
            fast->star_y[i] = static_cast<std::int16_t>(wild ? random() : random() % 100 - 50);
            fast->star_z[i] = static_cast<std::int16_t>(field == 3 ? random() : random() % 255 + 1);
        }
        // The copy is made after the stars are filled in, so both versions start from the same
        // field.
        auto plain = std::make_unique<tumble::tumble_state>(*fast);
        // Depth falls by one a frame, so 300 frames take a star with a depth from 1 to 255 through
        // its restart at least once.
        for (int frame = 0; frame < 300; ++frame) {
            // The picture is restored for each frame, because stars already drawn would keep later
            // ones off their pixels.
            fast->work_frame = background;
            plain->work_frame = background;
            tumble::draw_porthole_stars(*fast);
            tumble::draw_porthole_stars_plain(*plain);
            ASSERT_EQ(fast->work_frame, plain->work_frame) << "field " << field << " frame " << frame;
            // Depths are compared too: a star off the screen leaves no pixel, and a wrong depth
            // would otherwise show up many frames later or not at all.
            ASSERT_EQ(fast->star_z, plain->star_z) << "field " << field << " frame " << frame;
        }
    }
}

TEST(tumble_pictures, porthole_stars_first_come_first_drawn_and_never_on_the_rim)
{
    tumble::tumble_state s;
    s.background = decoded(tumble::background_pcx, tumble::frame_bytes);
    s.work_frame = s.background;
    // Every star far out of the test rectangle, but two on one pixel.
    s.star_x.fill(-50);
    s.star_y.fill(-50);
    s.star_z.fill(3);
    // With direction 0 a star sits at (280, 160) at any depth, so stars 4 and 9 meet on one pixel
    // and differ in colour alone.
    s.star_x[4] = s.star_x[9] = 0;
    s.star_y[4] = s.star_y[9] = 0;
    s.star_z[4] = 101;
    s.star_z[9] = 51;
    // Star 5 lands on the rim: search a direction and depth that reaches one.
    bool found = false;
    for (int z = 2; z <= 255 && !found; ++z)
        for (int x = -50; x < 50 && !found; ++x)
            for (int y = -50; y < 50 && !found; ++y) {
                // The depth falls before the star is drawn, so the search projects with z - 1.
                const int sx = x * 256 / (z - 1) + 280, sy = y * 256 / (z - 1) + 160;
                if (sx > 180 && sx < 319 && sy > 120 && sy < 199 && s.background[320 * sy + sx] == 254) {
                    s.star_x[5] = static_cast<std::int16_t>(x);
                    s.star_y[5] = static_cast<std::int16_t>(y);
                    s.star_z[5] = static_cast<std::int16_t>(z);
                    found = true;
                }
            }
    ASSERT_TRUE(found);
    tumble::draw_porthole_stars(s);
    // Star 4 is drawn at depth 100 with colour 192 - 25 = 167. Star 9 is nearer, with 192 - 12 =
    // 180, but finds the pixel taken.
    EXPECT_EQ(s.work_frame[320 * 160 + 280], 192 - (100 >> 2));
    int changed = 0;
    for (int i = 0; i < tumble::frame_bytes; ++i)
        changed += s.work_frame[i] != s.background[i];
    // One change in the whole frame shows that star 9 did not draw over star 4 and that star 5
    // left the rim alone.
    EXPECT_EQ(changed, 1);
    // A star at depth 1 comes back at 255 and is drawn there.
    s.work_frame = s.background;
    s.star_z.fill(3);
    s.star_z[4] = 1;
    tumble::draw_porthole_stars(s);
    EXPECT_EQ(s.star_z[4], 255);
    // Star 4 is now the farthest, with colour 192 - 63 = 129, and still keeps the pixel from star
    // 9, since the index decides.
    EXPECT_EQ(s.work_frame[320 * 160 + 280], 192 - (255 >> 2));
}

TEST(tumble_scroller, gap_narrows_around_the_porthole)
{
    tumble::tumble_state s;
    s.work_frame.assign(tumble::frame_bytes, 0x11);
    // Frame and scroller rows get different values, so a pixel still at 0x11 is one the scroller
    // left out.
    for (auto& row : s.scroll_rows)
        row.fill(0x22);
    tumble::draw_scroller(s);
    for (int r = 0; r < 8; ++r) {
        std::vector<int> gap;
        for (int x = 0; x < 320; ++x)
            if (s.work_frame[320 * (192 + r) + x] == 0x11)
                gap.push_back(x);
        // The gap is 47 pixels wide in row 192, columns 260 to 306, and loses two on each side a
        // row, down to 19 pixels, columns 274 to 292, in row 199.
        ASSERT_EQ(static_cast<int>(gap.size()), 47 - 4 * r) << r;
        EXPECT_EQ(gap.front() + gap.back(), 2 * 283) << r;
        // First and last column are as far apart as the count says, so the gap has no holes.
        EXPECT_EQ(gap.back() - gap.front() + 1, static_cast<int>(gap.size()));
    }
    EXPECT_EQ(s.work_frame[320 * 191 + 10], 0x11);
}

TEST(tumble_scroller, text_and_glyph_timeline)
{
    EXPECT_EQ(tumble::scroll_text.size(), 760u);
    EXPECT_EQ(std::count(tumble::scroll_text.begin(), tumble::scroll_text.begin() + 684, 0), 1);
    // The last 76 characters are spaces, and they count towards the length of the text like any
    // others.
    EXPECT_TRUE(
        std::all_of(tumble::scroll_text.begin() + 684, tumble::scroll_text.end(), [](auto c) { return c == ' '; }));
    EXPECT_NE(tumble::scroll_text[683], 0);

    const auto result = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            auto s = std::make_unique<tumble::tumble_state>();
            tumble::start_up(*s, pc);
            const auto font = pc.font_8x8();
            for (int frame = 1; frame <= 7; ++frame) {
                tumble::run_frame(*s, pc);
                for (const auto& row : s->scroll_rows)
                    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](auto b) { return b == 0; }));
            }
            tumble::run_frame(*s, pc); // frame 8: the first glyph, moved one column already
            EXPECT_EQ(s->frame_count, 8u);
            const std::uint8_t ch = tumble::scroll_text[0];
            // A font character is eight bytes, one a row, with the highest bit on the left, hence
            // 7 - c. put_glyph fills columns 323 to 330, and the one move already made puts the
            // glyph at 322.
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    EXPECT_EQ(s->scroll_rows[r][322 + c], (font[8 * ch + r] >> (7 - c)) & 1 ? 252 : 0);
            // The rows move one column left a frame: the glyph's left edge is at 322 after frame 8
            // and at 319, the last visible column, after frame 11.
            for (int frame = 9; frame <= 11; ++frame)
                tumble::run_frame(*s, pc);
            // Frame 12 shows the glyph's leftmost column at screen column 319.
            for (int r = 0; r < 8; ++r)
                EXPECT_EQ(s->scroll_rows[r][319], (font[8 * ch + r] >> 7) & 1 ? 252 : 0);
            // put_glyph writes the font's lowest bit into column 330, and column 340 stays 0.
            tumble::put_glyph(*s, 0xDB); // the full block in the usual font
            for (int r = 0; r < 8; ++r)
                EXPECT_EQ(s->scroll_rows[r][330], font[8 * 0xDB + r] & 1 ? 252 : 0);
            EXPECT_EQ(s->scroll_rows[0][340], 0);
            return 0;
        },
        "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(tumble_driver, framerate_rounds_halves_to_even_and_times_across_the_hour)
{
    struct rate_case {
        std::uint32_t frames;
        int elapsed;
        const char* line;
    };
    // 20 / 3 = 6.67 goes up to 7. The halves go to the even side: 7.5 becomes 8, but 6.5 becomes
    // 6. A slow run may round to 0 and still gets its line.
    for (const auto& c : std::vector<rate_case>{{20, 3, "framerate    : 7 fps"},
                                                {15, 2, "framerate    : 8 fps"},
                                                {13, 2, "framerate    : 6 fps"},
                                                {700, 10, "framerate    : 70 fps"},
                                                {1, 3, "framerate    : 0 fps"}})
        EXPECT_EQ(tumble::framerate_line(c.frames, c.elapsed).value_or("none"), c.line) << c.frames;
    // With no whole second elapsed there is nothing to divide by, so no line is made.
    EXPECT_FALSE(tumble::framerate_line(100, 0).has_value());
    // The arguments are an hour and the seconds within it, for start and end: 3600 + 1 - 3598 = 3.
    EXPECT_EQ(tumble::elapsed_seconds(10, 59 * 60 + 58, 11, 1), 3); // across the hour
    EXPECT_EQ(tumble::elapsed_seconds(23, 59 * 60 + 58, 0, 1), 3);  // across midnight
    EXPECT_EQ(tumble::elapsed_seconds(9, 100, 10, 100), 3600);      // a whole hour is not 0
    EXPECT_EQ(tumble::elapsed_seconds(9, 100, 9, 100), 0);
    EXPECT_EQ(std::string(tumble::credit_line_1).size(), 79u);
    EXPECT_EQ(std::string(tumble::credit_line_2).size(), 79u);
}

TEST(tumble_driver, esc_already_held_draws_one_frame_and_stays_queued)
{
    std::uint32_t frames = 0;
    bool queued = false;
    std::uint8_t key = 0;
    const auto result = platform::run_headless(
        [&](platform::machine& pc, std::span<const std::string> args) {
            pc.set_video_mode(platform::mode_graphics);
            auto s = std::make_unique<tumble::tumble_state>();
            tumble::start_up(*s, pc);
            // The key is down before the loop starts, and still one frame is drawn, so the loop
            // tests for a key after the frame, not before it.
            tumble::frame_loop(*s, pc);
            frames = s->frame_count;
            const int code = tumble::tumble_main(pc, args); // Esc still held: one frame again
            // Neither run takes the key from the queue; it has to be tested here before read_key
            // removes it.
            queued = pc.key_pressed();
            key = pc.read_key();
            return code;
        },
        "down esc\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(frames, 1u);
    EXPECT_TRUE(queued);
    EXPECT_EQ(key, 27);
    // Both runs lasted well under a second: no framerate line, the report starts empty.
    const std::string expected_tail = std::string("\n") + tumble::credit_line_1 + "\n" + tumble::credit_line_2 + "\n" +
                                      std::string(79, ' ') + "\n" + tumble::farewell_line + "\n";
    EXPECT_EQ(result.console, expected_tail);
}

TEST(tumble_driver, a_run_across_midnight_reports_its_rate)
{
    // The run starts two seconds before midnight and lasts about three, so the end time is smaller
    // than the start time.
    const auto result = platform::run_headless(tumble::tumble_main, "wait 3000\nkey esc\n", {{}, "23:59:58", {}});
    EXPECT_EQ(result.exit_code, 0);
    const std::string prefix = "framerate    : ";
    // Searching backwards from position 0 can match just there, so this tests that the report
    // begins with the prefix.
    ASSERT_EQ(result.console.rfind(prefix, 0), 0u) << result.console;
    const int rate = std::stoi(result.console.substr(prefix.size()));
    // About 3 s of 70 Hz frames over 3 elapsed seconds.
    EXPECT_GE(rate, 65);
    EXPECT_LE(rate, 75);
    EXPECT_NE(result.console.find(" fps\n\n"), std::string::npos);
}

TEST(tumble_end_to_end, headless_binary_dumps_frames_and_reports)
{
    const auto dir = test_support::fresh_dir("tumble");
    const auto script = dir / "run.txt";
    const auto dump_early = dir / "early.bin";
    const auto dump_late = dir / "late.bin";
    // At 70 frames a second, 50 ms is before frame 8, so the first dump has no text yet; the
    // second comes two seconds later. Starting at 10:59:59 also takes the run across the hour.
    test_support::write_file(script, "wait 50\ndump " + dump_early.string() + "\nwait 2000\ndump " +
                                         dump_late.string() + "\nkey esc\n");
    const auto r = test_support::run_binary(test_support::program("tumble") + " --headless --clock 10:59:59 --script " +
                                            script.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("framerate    : ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(tumble::farewell_line), std::string::npos);
    const std::string early = test_support::read_file(dump_early);
    const std::string late = test_support::read_file(dump_late);
    // A dump is the 320 x 200 frame followed by the 768 palette bytes.
    ASSERT_EQ(early.size(), 64000u + 768u);
    ASSERT_EQ(late.size(), 64000u + 768u);
    // The DAC holds the field colour, and the frame shows background colours
    // (the logo's corner) and the scroller's blank rows before frame 8.
    EXPECT_EQ(early[64000 + 2], 20);
    const auto background = decoded(tumble::background_pcx, tumble::frame_bytes);
    EXPECT_EQ(static_cast<std::uint8_t>(early[320 * 20 + 5]), background[320 * 20 + 5]);
    EXPECT_EQ(static_cast<std::uint8_t>(early[320 * 199 + 0]), 0);
    // Two seconds on, the scroller shows text in colour 252 on the bottom rows.
    int text_pixels = 0;
    // The bytes go through an unsigned type first, since 252 in a signed char would be negative
    // and never match.
    for (int i = 320 * 192; i < 64000; ++i)
        text_pixels += static_cast<std::uint8_t>(late[i]) == 252;
    EXPECT_GT(text_pixels, 100);
    EXPECT_NE(early.substr(0, 64000), late.substr(0, 64000));
}

TEST(tumble_driver, frames_of_a_fixed_seed_run_stay_the_same)
{
    // Checksums of every frame of two 400-frame runs, from the clock's seed:
    // any change to the picture, however small, shows up here.
    struct expected_run {
        const char* clock;
        std::uint64_t sum, first, last;
    };
    // These sums belong to the pictures as drawn now. They are to be replaced only after a change
    // to the picture that was wanted.
    for (const auto& run : {expected_run{"10:59:59", 0x62710b5bd10affe7, 0xfe4964247a6eb33a, 0xdff005064bec851a},
                            expected_run{"23:17:42", 0xd67ef5c19a8eab58, 0xbe49ec0d3df40aed, 0x501583f2b8d86bfe}}) {
        std::uint64_t sum = 0, first = 0, last = 0;
        const auto result = platform::run_headless(
            [&](platform::machine& pc, std::span<const std::string>) {
                pc.set_video_mode(platform::mode_graphics);
                auto s = std::make_unique<tumble::tumble_state>();
                tumble::start_up(*s, pc);
                for (int n = 1; n <= 400; ++n) {
                    tumble::run_frame(*s, pc);
                    // The checksum starts afresh for each frame, so first and last stand for
                    // single pictures and can be compared on their own.
                    std::uint64_t h = 1469598103934665603u; // FNV-1a
                    for (const std::uint8_t b : s->work_frame)
                        h = (h ^ b) * 1099511628211u;
                    // The total wraps in 64 bits, which is defined for unsigned numbers. It covers
                    // the frames between the first and the last: if it alone differs, the change
                    // lies in between.
                    sum += h;
                    first = n == 1 ? h : first;
                    last = h;
                }
                return 0;
            },
            "", {{}, run.clock, {}});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(first, run.first) << run.clock;
        EXPECT_EQ(last, run.last) << run.clock;
        EXPECT_EQ(sum, run.sum) << run.clock;
    }
}
