// The driver: start-up, the frame loop that ends on Esc at the scan-code
// port, and the closing frame-rate report.

#include "tumble/tumble.h"

#include <cstring>
#include <memory>

namespace tumble {

// Sets up the scene, renders frames until Esc, then switches to text mode and prints the average
// frame rate and the closing lines. The working data lives in one tumble_state that the stages
// receive by reference. The clock is read at the end of set-up and again straight after the loop,
// so loading and clean-up do not count towards the rate.
const char credit_line_1[] = "tumble: rings and porthole stars by the tumble crew, for the starfield contest ";
const char credit_line_2[] = "written in the last days of the year, with the coffee machine always running   ";
const char farewell_line[] = "A happy newyear to everybody, I hope there will be more NX's to come!         ";
static_assert(sizeof(credit_line_1) - 1 == 79);
static_assert(sizeof(credit_line_2) - 1 == 79);
static_assert(sizeof(farewell_line) - 1 == 78);

void init_scene(tumble_state& s, platform::machine& pc)
{
    s.work_frame = pc.allocate<std::uint8_t>(frame_bytes);
    s.background = pc.allocate<std::uint8_t>(frame_bytes);
    s.env_map[0] = pc.allocate<std::uint8_t>(map_bytes);
    s.env_map[1] = pc.allocate<std::uint8_t>(map_bytes);
    decode_pcx(env_map_pcx, s.env_map[0], map_bytes, s.pcx_palette);
    decode_pcx(background_pcx, s.background, frame_bytes, s.pcx_palette);
    load_palette(s, pc);
    fill_mesh(s);
    scale_mesh(s);
    s.frame_count = 0;
    s.visibility_threshold = 0;
    const platform::time_of_day now = pc.time_now();
    // The seed is the time of day in hundredths of a second plus one, so midnight gives 1 and
    // 23:59:59.99 gives 8640000.
    s.generator.seed(
        static_cast<std::uint32_t>(((now.hour * 60 + now.minute) * 60 + now.second) * 100 + now.hundredths) + 1);
    place_objects(s);
    place_stars(s);
}

void start_up(tumble_state& s, platform::machine& pc)
{
    init_scene(s, pc);
    build_trig_tables(s);
    get_font_table(s, pc);
    compute_normals(s);
    const platform::time_of_day start = pc.time_now();
    s.start_seconds = static_cast<std::uint16_t>(start.minute * 60 + start.second);
    s.start_hour = static_cast<std::uint8_t>(start.hour);
}

// The order of calls sets the layers: background, stars, scroller, then rings on top. The frame is
// built off screen and copied out once complete.
void run_frame(tumble_state& s, platform::machine& pc)
{
    ++s.frame_count;
    std::memcpy(s.work_frame.data(), s.background.data(), frame_bytes);
    update_objects(s);
    draw_porthole_stars(s);
    // Frame 8 stamps character 0 and frame 6080 character 759; frame 6088 starts the text again.
    if (s.frame_count % 8 == 0)
        put_glyph(s, scroll_text[(s.frame_count / 8 - 1) % scroll_text_length]);
    draw_scroller(s);
    shift_scroller(s);
    draw_objects(s);
    pc.copy_frame(s.work_frame);
}

void frame_loop(tumble_state& s, platform::machine& pc)
{
    for (;;) {
        run_frame(s, pc);
        // The port is polled once per frame, after drawing, so at least one frame is counted.
        if (pc.read_port_60() == 1)
            return;
    }
}

int elapsed_seconds(int start_hour, int start_seconds, int end_hour, int end_seconds)
{
    // Counting the hours as well keeps a run across the hour or midnight
    // from turning into a huge unsigned difference.
    constexpr int day = 24 * 3600;
    const int start = start_hour * 3600 + start_seconds;
    const int end = end_hour * 3600 + end_seconds;
    // The remainder can be negative, hence the added day: 23:59:50 to 00:00:10 gives -86380, then
    // 20. A run of exactly a day gives 0.
    return ((end - start) % day + day) % day;
}

std::optional<std::string> framerate_line(std::uint32_t frames, int elapsed)
{
    // This also guards the division below.
    if (elapsed == 0)
        return std::nullopt;
    // 1000 frames in 16 seconds is 62.5, which rounds to 62.
    const double rate = round_even(static_cast<double>(frames) / elapsed);
    return "framerate    : " + std::to_string(static_cast<long long>(rate)) + " fps";
}

int tumble_main(platform::machine& pc, std::span<const std::string> /*args*/)
{
    pc.set_video_mode(platform::mode_graphics);
    auto state = std::make_unique<tumble_state>();
    tumble_state& s = *state;
    start_up(s, pc);

    frame_loop(s, pc);

    const platform::time_of_day end = pc.time_now();
    s.end_seconds = static_cast<std::uint16_t>(end.minute * 60 + end.second);
    s.end_hour = static_cast<std::uint8_t>(end.hour);
    for (auto* buffer : {&s.work_frame, &s.background, &s.env_map[0], &s.env_map[1]}) {
        // The size must be read before the vector is emptied, since it would be 0 afterwards.
        pc.free_memory(buffer->size());
        *buffer = {};
    }
    pc.set_video_mode(platform::mode_text);
    const int elapsed = elapsed_seconds(s.start_hour, s.start_seconds, s.end_hour, s.end_seconds);
    if (const auto line = framerate_line(s.frame_count, elapsed))
        pc.write_line(*line);
    pc.write_line();
    pc.write_line(credit_line_1);
    pc.write_line(credit_line_2);
    pc.write_line(std::string(79, ' '));
    pc.write_line(farewell_line);
    return 0;
}

} // namespace tumble
