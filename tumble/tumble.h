#pragma once
// Tumbling rings: six environment-mapped star-shaped rings fly towards the
// viewer over a background with a porthole full of stars, while a message
// scrolls along the bottom rows. Esc at the scan-code port ends it and it
// reports the frames per second it achieved.

#include "platform/pc/machine.h"
#include "tumble/pictures.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tumble {

inline constexpr int vertex_count = 128;
inline constexpr int face_count = 256;
inline constexpr int object_slots = 10;
inline constexpr int object_count = 6;
inline constexpr int star_count = 1000;
inline constexpr int frame_bytes = 64000;
inline constexpr int map_bytes = 65536;
inline constexpr int scroll_width = 341;
inline constexpr int scroll_text_length = 760;

using vec3 = std::array<std::int16_t, 3>;
using frame_span = std::span<std::uint8_t, frame_bytes>;
using map_span = std::span<const std::uint8_t, map_bytes>;

// One triangle corner: screen position and map coordinates.
struct Corner {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t u = 0;
    std::int16_t v = 0;
};

struct tumble_state {
    // Driver.
    std::uint32_t frame_count = 0;
    std::uint16_t start_seconds = 0; // minute * 60 + second
    std::uint16_t end_seconds = 0;
    // The hours too, so that a run across the hour or midnight is timed right.
    std::uint8_t start_hour = 0;
    std::uint8_t end_hour = 0;
    std::vector<std::uint8_t> work_frame;
    std::vector<std::uint8_t> background;
    std::array<std::vector<std::uint8_t>, 2> env_map;
    std::minstd_rand generator;

    // Rings.
    std::array<vec3, vertex_count> mesh_vertices{};
    std::array<vec3, face_count> mesh_faces{};
    std::array<vec3, vertex_count> vertex_normals{};
    std::array<std::int16_t, 360> cos_table{};
    std::array<std::int16_t, 360> sin_table{};
    std::array<std::int16_t, object_slots> obj_x{}, obj_y{}, obj_z{};
    std::array<std::int16_t, object_slots> obj_angle_a{}, obj_angle_b{}, obj_angle_c{};
    std::array<std::int16_t, object_slots> obj_spin_a{}, obj_spin_b{}, obj_spin_c{};
    std::array<std::int16_t, object_slots> obj_kind{};
    std::array<std::int16_t, object_slots> obj_screen_x{}, obj_screen_y{};
    std::array<std::int16_t, vertex_count> proj_x{}, proj_y{}, proj_z{};
    std::array<std::int16_t, vertex_count> rot_nx{}, rot_ny{}, rot_nz{};
    std::array<std::uint8_t, face_count> face_visible{};
    std::array<std::int16_t, face_count> face_key{};
    std::array<std::int16_t, face_count> face_order{};
    std::int16_t centre_x = 0, centre_y = 0, centre_z = 0;
    std::int16_t visibility_threshold = 0;

    // Pictures and porthole stars.
    std::array<std::uint8_t, 768> pcx_palette{};
    std::array<std::int16_t, star_count> star_x{}, star_y{}, star_z{};

    // Scroller.
    std::span<const std::uint8_t> font_table;
    std::array<std::array<std::uint8_t, scroll_width>, 8> scroll_rows{};
};

// The generator's R(n): an integer 0..n-1.
int random_below(tumble_state& s, int n);

// Rounding to the nearest integer, a half going to the even neighbour.
double round_even(double value);

// ---- rings ----
void fill_mesh(tumble_state& s); // the unscaled table with its symmetries, and the faces
void scale_mesh(tumble_state& s);
void build_trig_tables(tumble_state& s);
vec3 face_normal(const tumble_state& s, int f); // 100 times the unit normal, rounded
void compute_normals(tumble_state& s);
void place_objects(tumble_state& s);
void update_objects(tumble_state& s);
void transform_object(tumble_state& s, int a, int b, int c);
// The same transform one vertex at a time: what the lanes are measured
// against.
void transform_object_plain(tumble_state& s, int a, int b, int c);
void sort_faces(tumble_state& s);
// The same sort as written plainly: what the fast one is measured against.
void sort_faces_plain(tumble_state& s);
void draw_object(tumble_state& s, int j);
void draw_objects(tumble_state& s);

// ---- rasteriser ----
void draw_triangle(frame_span work_frame, Corner first, Corner second, Corner third, map_span map);

// ---- pictures, palette, porthole stars ----
// Decodes at most pixel_count pixels; short or overlong input stays within
// both buffers.
void decode_pcx(std::span<const std::uint8_t> picture, std::span<std::uint8_t> target, std::size_t pixel_count,
                std::array<std::uint8_t, 768>& pcx_palette);
void load_palette(tumble_state& s, platform::machine& pc);
void place_stars(tumble_state& s);
void draw_porthole_stars(tumble_state& s);
// The same step with plain divisions and branches: what the fast one is
// measured against.
void draw_porthole_stars_plain(tumble_state& s);

// ---- scroller ----
extern const std::array<std::uint8_t, scroll_text_length> scroll_text;
void get_font_table(tumble_state& s, platform::machine& pc);
void put_glyph(tumble_state& s, std::uint8_t ch);
void draw_scroller(tumble_state& s);
void shift_scroller(tumble_state& s);

// ---- driver ----
void init_scene(tumble_state& s, platform::machine& pc);
// Everything after the mode set up to the start time.
void start_up(tumble_state& s, platform::machine& pc);
void run_frame(tumble_state& s, platform::machine& pc);
// Frames until the scan-code port holds the make code of Esc after one.
void frame_loop(tumble_state& s, platform::machine& pc);
// Seconds between two readings, taken modulo a day.
int elapsed_seconds(int start_hour, int start_seconds, int end_hour, int end_seconds);
// "framerate    : N fps", or nothing when no time passed.
std::optional<std::string> framerate_line(std::uint32_t frames, int elapsed);
extern const char credit_line_1[];
extern const char credit_line_2[];
extern const char farewell_line[];

int tumble_main(platform::machine& pc, std::span<const std::string> args);

} // namespace tumble
