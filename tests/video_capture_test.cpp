// --capture: the master decoded is, refresh for refresh, the picture the
// platform showed, and both files say what a player needs (codec, size,
// rate, aspect). Checked with Debian's ffprobe and ffmpeg, which must be
// there: without them these tests fail.

#include "pack/programs.h"
#include "platform/hosts/run.h"
#include "platform/launchers/launcher.h"
#include "platform/pc/pc_state.h"
#include "platform/writers/render.h"
#include "platform/writers/screen_recorder.h"
#include "platform/writers/video_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr std::size_t frame_size = 640 * 400 * 3; // the master decoded as rgb24

bool have_tools()
{
    return test_support::run_binary("command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null && echo yes").out ==
           "yes\n";
}

// ffprobe's view of the first video stream: key=value lines.
std::map<std::string, std::string> probe(const fs::path& file)
{
    const auto r = test_support::run_binary(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,r_frame_rate,sample_aspect_ratio,display_aspect_ratio,pix_fmt,nb_read_frames "
        "-of default=noprint_wrappers=1 '" +
        file.string() + "'");
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        if (const std::size_t eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return values;
}

// The master's frames one at a time, as ffmpeg decodes them to raw RGB
// (every frame as stored: no frame rate conversion).
class decoded_frames {
public:
    explicit decoded_frames(const fs::path& file)
        : pipe_(::popen(
              ("ffmpeg -v error -i '" + file.string() + "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -").c_str(),
              "r"))
    {
    }
    ~decoded_frames()
    {
        if (pipe_)
            ::pclose(pipe_);
    }
    decoded_frames(const decoded_frames&) = delete;
    decoded_frames& operator=(const decoded_frames&) = delete;
    bool next(std::string& frame)
    {
        frame.resize(frame_size);
        return pipe_ && std::fread(frame.data(), 1, frame_size, pipe_) == frame_size;
    }

private:
    std::FILE* pipe_;
};

void put_pixel(std::string& out, std::size_t at, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    out[at] = static_cast<char>(r);
    out[at + 1] = static_cast<char>(g);
    out[at + 2] = static_cast<char>(b);
}

// A mode 0x13 dump (frame memory and 6-bit DAC) as the master's picture:
// through the palette as (v << 2) | (v >> 4), each pixel doubled both ways.
std::string dump_as_master(const std::string& dump)
{
    std::string out(frame_size, '\0');
    const auto level = [&](std::size_t i) {
        const auto v = static_cast<std::uint8_t>(dump[64000 + i]);
        return static_cast<std::uint8_t>((v << 2) | (v >> 4));
    };
    for (std::size_t y = 0; y < 400; ++y)
        for (std::size_t x = 0; x < 640; ++x) {
            const auto index = static_cast<std::uint8_t>(dump[(y / 2) * 320 + x / 2]);
            put_pixel(out, (y * 640 + x) * 3, level(index * 3u), level(index * 3u + 1), level(index * 3u + 2));
        }
    return out;
}

// A picture the platform rendered (320 x 200 or 640 x 400) as the master's.
std::string image_as_master(const platform::image& picture)
{
    std::string out(frame_size, '\0');
    const int factor = 640 / picture.width;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 640; ++x) {
            const std::uint32_t p = picture.pixels[static_cast<std::size_t>((y / factor) * picture.width + x / factor)];
            put_pixel(out, static_cast<std::size_t>(y * 640 + x) * 3, static_cast<std::uint8_t>(p >> 16),
                      static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p));
        }
    return out;
}

// The first refresh at or after t: the one that shows what a dump at t saw.
std::int64_t refresh_at_or_after(std::int64_t t_us)
{
    return (t_us * 70 + 999999) / 1000000;
}

struct program_case {
    std::string name;
    std::string list;   // nxv.dat for the shell, else ""
    std::string before; // script lines before the dumps
    std::string ending; // script lines that end it
    std::int64_t start_ms;
    std::string args = {};  // its own, before the platform's
    bool text_only = false; // its pictures are checked by the in-process test alone
};

const std::vector<program_case>& program_cases()
{
    static const std::vector<program_case> cases = {
        {"stagger", "", "", "key space\n", 0},
        {"smear", "", "", "key esc\n", 0},
        {"haze", "", "", "key space\nwait 4000\n", 0},
        {"haze_retrace", "", "", "key space\nwait 4000\n", 0},
        {"twinkle", "", "wait 1500\n", "key space\n", 1500},
        {"tumble", "", "", "key esc\n", 0},
        // The shell starts stagger: text, then graphics, then text again.
        {"ballot", "Drunk starfield\r\nstagger\r\n", "type voter\nkey enter\nkey tab\nkey ctrl+right\nkey alt+r\n",
         "key a\nwait 300\nkey space\nwait 300\nkey esc\n", -1},
        // The prizegiving over no ballots: its text screens.
        {"tally", "Drunk starfield\r\nstagger\r\n", "", "key space\nkey esc\n", -1, "--show --list nxv.dat . ", true},
    };
    return cases;
}

// The cases in the registry's order; a program without one fails the test.
std::vector<program_case> registry_cases()
{
    std::vector<program_case> cases;
    for (const pack::program_row& row : pack::registry()) {
        const auto& known = program_cases();
        const auto c =
            std::find_if(known.begin(), known.end(), [&](const program_case& k) { return k.name == row.info.name; });
        if (c == known.end())
            ADD_FAILURE() << row.info.name << " is in the registry but has no capture case here";
        else
            cases.push_back(*c);
    }
    return cases;
}

// Dumps at 1200, 1207 and 1500 ms after the lines before them.
std::string script_for(const program_case& c, const fs::path& dumps)
{
    return c.before + "wait 1200\ndump " + (dumps / "d0").string() + "\nwait 7\ndump " + (dumps / "d1").string() +
           "\nwait 293\ndump " + (dumps / "d2").string() + "\n" + c.ending;
}

} // namespace

TEST(capture, the_tools_the_checks_need_are_installed)
{
    ASSERT_TRUE(have_tools()) << "ffprobe and ffmpeg (Debian's ffmpeg package) are needed";
}

// Each program run from its binary with --capture and dumps in its script:
// the dumps are those of a run without capture, each mode 0x13 dump is
// exactly the master's frame for its refresh (counted from t = 0), and the
// upload copy is no larger than the master.
TEST(capture, every_program_s_master_equals_its_dumps_and_both_files_say_what_they_are)
{
    ASSERT_TRUE(have_tools());
    for (const program_case& c : registry_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path dir = test_support::fresh_dir("capture_" + c.name);
        fs::create_directories(dir / "with");
        fs::create_directories(dir / "without");
        if (!c.list.empty())
            write_file(dir / "nxv.dat", c.list);
        write_file(dir / "with.txt", script_for(c, dir / "with"));
        write_file(dir / "without.txt", script_for(c, dir / "without"));
        const std::string run =
            "cd '" + dir.string() + "' && '" + test_support::program(c.name) + "' " + c.args + "--headless ";
        // Capturing changes nothing of the run, its exit status included.
        const int status = test_support::run_binary(run + "--script without.txt > /dev/null").status;
        ASSERT_GE(status, 0);
        ASSERT_EQ(test_support::run_binary(run + "--script with.txt --capture x.mkv > /dev/null").status, status);
        ASSERT_EQ(test_support::run_binary(run + "--script without.txt --capture x.mp4 > /dev/null").status, status);

        auto master = probe(dir / "x.mkv");
        EXPECT_EQ(master["codec_name"], "ffv1");
        EXPECT_EQ(master["width"] + "x" + master["height"], "640x400");
        EXPECT_EQ(master["pix_fmt"], "bgr0");
        EXPECT_EQ(master["r_frame_rate"], "70/1");
        EXPECT_EQ(master["display_aspect_ratio"], "4:3");
        auto upload = probe(dir / "x.mp4");
        EXPECT_EQ(upload["codec_name"], "h264");
        EXPECT_EQ(upload["width"] + "x" + upload["height"], "1600x1200");
        EXPECT_EQ(upload["pix_fmt"], "yuv420p");
        EXPECT_EQ(upload["r_frame_rate"], "70/1");
        EXPECT_EQ(upload["sample_aspect_ratio"], "1:1");
        EXPECT_EQ(upload["display_aspect_ratio"], "4:3");
        EXPECT_EQ(upload["nb_read_frames"], master["nb_read_frames"]);
        EXPECT_LE(fs::file_size(dir / "x.mp4"), fs::file_size(dir / "x.mkv"));

        // The master's frames at the refreshes the dumps saw, and a few before.
        const std::int64_t base_ms = c.start_ms >= 0 ? c.start_ms : 0;
        const std::vector<std::int64_t> times = {base_ms + 1200, base_ms + 1207, base_ms + 1500};
        std::vector<std::string> dumps;
        for (int i = 0; i < 3; ++i) {
            dumps.push_back(read_file(dir / "with" / ("d" + std::to_string(i))));
            EXPECT_EQ(dumps.back(), read_file(dir / "without" / ("d" + std::to_string(i)))) << i;
        }
        std::map<std::int64_t, std::string> kept;
        std::int64_t frames = 0;
        {
            decoded_frames decoded(dir / "x.mkv");
            std::string frame;
            // The frames a dump can be (the first refresh shown is 0 to 3),
            // or every frame of the shell's short run.
            std::set<std::int64_t> wanted;
            for (const std::int64_t t : times)
                for (std::int64_t d = 0; d <= 3; ++d)
                    wanted.insert(refresh_at_or_after(t * 1000) - d);
            for (; decoded.next(frame); ++frames)
                if (c.start_ms < 0 || wanted.count(frames))
                    kept[frames] = frame;
        }
        EXPECT_EQ(std::to_string(frames), master["nb_read_frames"]);
        // The offsets (first refresh shown) that explain each graphics dump:
        // one must explain them all. The shell's dumps come after typing, at
        // times the script does not spell out: there each must be a frame,
        // in their order.
        std::set<std::int64_t> offsets;
        std::int64_t last_match = -1;
        int compared = 0;
        for (std::size_t i = 0; i < dumps.size(); ++i) {
            if (dumps[i].size() != 64768)
                continue; // a text screen: the in-process test below covers those
            const std::string picture = dump_as_master(dumps[i]);
            std::set<std::int64_t> fits;
            std::int64_t match = -1;
            for (const auto& [k, frame] : kept)
                if (frame == picture) {
                    fits.insert(refresh_at_or_after(times[i] * 1000) - k);
                    if (match < 0 && k >= last_match)
                        match = k;
                }
            if (c.start_ms < 0) {
                EXPECT_GE(match, 0) << "dump " << i << " is no frame after the one before";
                last_match = match;
            } else if (compared == 0) {
                offsets = fits;
            } else {
                std::erase_if(offsets, [&](std::int64_t o) { return !fits.count(o); });
            }
            ++compared;
        }
        EXPECT_GE(compared, c.text_only ? 0 : c.start_ms >= 0 ? 2 : 1);
        if (c.start_ms >= 0) {
            // The capture starts at t = 0: each dump is the frame of its own refresh.
            EXPECT_TRUE(offsets.count(0)) << "a dump that is not the frame of its refresh";
        }
    }
}

namespace {

// What the platform shows, refresh by refresh: the picture it renders for
// the screen at each refresh (a later one in the same refresh wins).
class reference_recorder final : public platform::screen_recorder {
public:
    void add(const platform::pc_state& state, std::int64_t now_us) override
    {
        const std::int64_t refresh = now_us * 70 / 1000000;
        if (!shown.empty() && shown.back().first == refresh)
            shown.pop_back();
        shown.emplace_back(refresh, platform::render_screen(state, now_us));
    }
    std::vector<std::pair<std::int64_t, platform::image>> shown;
};

struct exact_case {
    std::string program;
    std::string list;
    std::string script;
    int rate;
};

platform::headless_result run_in_process(const exact_case& c, platform::screen_recorder& recorder)
{
    platform::in_process_launcher programs(pack::programs());
    platform::headless_setup setup;
    setup.programs = &programs;
    setup.before = [&](platform::machine& pc) { pc.recorder = &recorder; };
    return platform::run_headless(pack::find_program(c.program)->main, c.script, setup);
}

} // namespace

// In this process, against a recorder that renders every refresh the
// machine shows: every frame of the master, the frame count (one a refresh
// from t = 0 to the run's end), the mode changes of the shell
// starting an entry, and at 60 frames a second the picture on the screen
// at each frame's instant.
TEST(capture, the_master_is_every_refresh_the_machine_showed_byte_for_byte)
{
    ASSERT_TRUE(have_tools());
    const std::string shell_script =
        "type voter\nkey enter\nkey tab\nkey ctrl+right\nkey alt+r\nwait 1300\nkey a\nwait 300\nkey space\nwait "
        "200\nkey esc\n";
    const std::vector<exact_case> cases = {
        {"stagger", "", "wait 1300\nkey space\n", 70},
        {"twinkle", "", "wait 1800\nkey space\n", 70},
        {"ballot", "Drunk starfield\r\nstagger\r\n", shell_script, 70},
        {"ballot", "Drunk starfield\r\nstagger\r\n", shell_script, 60},
    };
    for (const exact_case& c : cases) {
        SCOPED_TRACE(c.program + " at " + std::to_string(c.rate));
        test_support::working_folder here("capture_exact");
        if (!c.list.empty())
            write_file("nxv.dat", c.list);
        reference_recorder reference;
        run_in_process(c, reference);
        ASSERT_FALSE(reference.shown.empty());

        std::string error;
        auto capture = platform::video_capture::open("x.mkv", error, {}, {c.rate, false, "", 0});
        ASSERT_TRUE(capture) << error;
        const auto run = run_in_process(c, *capture);
        ASSERT_TRUE(capture->finish(run.state->clock_us)) << capture->failure();

        // From t = 0 to the run's end (and the last refresh shown in it).
        const std::int64_t end_us = run.state->clock_us;
        const std::int64_t last = reference.shown.back().first;
        std::int64_t expected_frames = 0;
        while (expected_frames == 0 || expected_frames * 1000000 < end_us * c.rate ||
               expected_frames * 70 / c.rate <= last)
            ++expected_frames;
        EXPECT_EQ(capture->frames_written(), expected_frames);
        EXPECT_EQ(probe("x.mkv")["nb_read_frames"], std::to_string(expected_frames));
        EXPECT_EQ(probe("x.mkv")["r_frame_rate"], std::to_string(c.rate) + "/1");

        std::set<int> sizes;
        decoded_frames decoded("x.mkv");
        std::string frame;
        std::size_t at = 0; // the last shown picture at or before the frame's refresh
        std::int64_t k = 0;
        for (; decoded.next(frame); ++k) {
            const std::int64_t refresh = k * 70 / c.rate; // before the first picture: the first
            while (at + 1 < reference.shown.size() && reference.shown[at + 1].first <= refresh)
                ++at;
            sizes.insert(reference.shown[at].second.width);
            if (frame != image_as_master(reference.shown[at].second)) {
                ADD_FAILURE() << "frame " << k << " (refresh " << refresh << ") differs";
                break;
            }
        }
        EXPECT_EQ(k, expected_frames);
        if (c.program == "ballot") {
            EXPECT_EQ(sizes, (std::set<int>{320, 640})) << "the entry's graphics between the shell's text";
        }
    }
}

// The ending names the file's kind; anything else is a one-line usage error.
TEST(capture, a_name_that_is_neither_mkv_nor_mp4_is_refused_with_what_to_use)
{
    const fs::path dir = test_support::fresh_dir("capture_name");
    const auto r = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("stagger") +
                                            "' --headless --capture x.avi 2>&1; echo status $?");
    EXPECT_EQ(r.out, "stagger: --capture needs FILE.mkv (the lossless master) or FILE.mp4 (the upload copy), not "
                     "x.avi (try --help)\nstatus 2\n");
    EXPECT_FALSE(fs::exists(dir / "x.avi"));
    std::string error;
    EXPECT_FALSE(platform::video_capture::open((dir / "y.mkv").string(), error, {}, {50, false, "", 0}));
    EXPECT_EQ(error, "--capture-rate is 70 (every refresh) or 60, not 50");
    EXPECT_FALSE(fs::exists(dir / "y.mkv"));
}
