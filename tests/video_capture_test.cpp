// --capture: the master decoded is, refresh for refresh, the picture the
// platform showed, and both files say what a player needs (codec, size,
// rate, aspect). Checked with Debian's ffprobe and ffmpeg, which must be
// there: without them these tests fail.

#include "pack/programs.h"
#include "platform/hosts/run.h"
#include "platform/launchers/in_process_launcher.h"
#include "platform/pc/machine_drive.h"
#include "platform/pc/pc_state.h"
#include "platform/pc/ports/screen_recorder.h"
#include "platform/writers/render.h"
#include "platform/writers/video_capture.h"
#include "registry_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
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
    std::string list;       // nxv.dat for the shell, else ""
    std::string before;     // script lines before the dumps
    std::string ending;     // script lines that end it
    std::int64_t start_ms;  // when the lines before end, or -1 when the script does not say
    std::string args = {};  // its own, before the platform's
    bool text_only = false; // its pictures are checked by the in-process test alone
};

// The milliseconds a script's lines take when they are waits alone, else -1
// (typing and keys take the time the program takes to read them).
std::int64_t waits_alone(const std::string& lines)
{
    std::int64_t total = 0;
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        if (!line.starts_with("wait "))
            return -1;
        total += std::stoll(line.substr(5));
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return total;
}

// A row of the registry as this test runs it: its start before the dumps,
// then its ending; the shell and the prizegiving get a one-entry list.
program_case case_of(const registry_file::program& p)
{
    program_case c{p.name, p.list ? "Drunk starfield\r\nstagger\r\n" : "", p.start, p.ending,
                   p.text_only ? -1 : waits_alone(p.start)};
    c.args = registry_file::joined(p.native_args) + registry_file::joined(p.args);
    c.text_only = p.text_only;
    return c;
}

class every_program : public testing::TestWithParam<registry_file::program> {};
INSTANTIATE_TEST_SUITE_P(capture, every_program, testing::ValuesIn(registry_file::programs()),
                         registry_file::name_of{});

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
// exactly the master's frame for its refresh (counted from t = 0).
TEST_P(every_program, its_master_equals_its_dumps_and_both_files_say_what_they_are)
{
    ASSERT_TRUE(have_tools());
    const program_case c = case_of(GetParam());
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
    // What an archivist uploads is never more than what they keep.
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
    setup.before = [&](platform::machine& pc) { platform::machine_drive(pc).set_recorder(&recorder); };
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
    // An empty name is no name.
    const auto empty = test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("stagger") +
                                                "' --headless --capture '' 2>&1; echo status $?");
    EXPECT_EQ(empty.out, "stagger: --capture needs a file name: FILE.mkv or FILE.mp4 (try --help)\nstatus 2\n");
}

namespace {

// A file's frames as ffmpeg decodes them, one hash a frame, in order.
std::vector<std::string> frame_hashes(const fs::path& file)
{
    const auto r = test_support::run_binary("ffmpeg -v error -i '" + file.string() +
                                            "' -fps_mode passthrough -f framemd5 - 2>/dev/null | grep -v '^#'");
    std::vector<std::string> hashes;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        if (const std::size_t comma = line.rfind(','); comma != std::string::npos)
            hashes.push_back(line.substr(comma + 1));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return hashes;
}

std::set<std::string> distinct(const std::vector<std::string>& hashes)
{
    return {hashes.begin(), hashes.end()};
}

struct wait_case {
    std::string program;
    std::string args; // its own, before the platform's
    std::string script;
    std::string dump_after; // the script line after which an unrelated dump goes
    std::int64_t end_ms;    // the run's end: its last scripted event
    int least_pictures;     // distinct pictures at least (a blinking cursor, the keys typed)
};

const std::vector<wait_case>& wait_cases()
{
    static const std::vector<wait_case> cases = {
        // The shell at its nickname prompt: the cursor blinks through each wait.
        {"ballot", "", "wait 2000\ntype ab\nwait 2000\nclose\n", "type ab\n", 4000, 4},
        // Shown once and never changed but for the cursor: still a whole file.
        {"ballot", "", "wait 3000\nclose\n", "wait 3000\n", 3000, 2},
        {"tally", "--show --list nxv.dat . ", "wait 1500\nkey space\nwait 1500\nkey space\nwait 1500\nclose\n",
         "key space\n", 4500, 2},
        // An effect waiting in its title.
        {"twinkle", "", "wait 3000\nclose\n", "wait 3000\n", 3000, 1},
    };
    return cases;
}

std::string with_dump(const wait_case& c, const fs::path& dump)
{
    std::string script = c.script;
    const std::size_t at = script.find(c.dump_after) + c.dump_after.size();
    return script.substr(0, at) + "wait 700\ndump " + dump.string() + "\n" + script.substr(at);
}

} // namespace

// Headless, a wait for a key shows the refreshes it waits through: each
// video lasts its run (from t = 0 to its last event, which ends it), in
// both kinds, whatever dumps the script takes on the way.
TEST(capture, a_video_lasts_its_run_however_long_the_program_waits_for_a_key)
{
    ASSERT_TRUE(have_tools());
    for (const wait_case& c : wait_cases()) {
        SCOPED_TRACE(c.program + ": " + c.script);
        const fs::path dir = test_support::fresh_dir("capture_wait_" + c.program);
        write_file(dir / "nxv.dat", "Drunk starfield\r\nstagger\r\n");
        write_file(dir / "plain.txt", c.script);
        const std::string run =
            "cd '" + dir.string() + "' && '" + test_support::program(c.program) + "' " + c.args + "--headless ";
        ASSERT_EQ(test_support::run_binary(run + "--script plain.txt --capture plain.mkv >/dev/null 2>&1").status, 0);
        ASSERT_EQ(test_support::run_binary(run + "--script plain.txt --capture plain.mp4 >/dev/null 2>&1").status, 0);
        // The video shows the run's whole length: to its last event, and
        // the time its keys take (up to 0.15 s here).
        const auto master = frame_hashes(dir / "plain.mkv");
        const auto expected = static_cast<std::size_t>(c.end_ms * 70 / 1000);
        EXPECT_GE(master.size(), expected);
        EXPECT_LE(master.size(), expected + 11);
        EXPECT_EQ(probe(dir / "plain.mp4")["nb_read_frames"], std::to_string(master.size()));
        EXPECT_GE(distinct(master).size(), static_cast<std::size_t>(c.least_pictures));

        // A dump in the script changes nothing of what the video holds.
        write_file(dir / "dumped.txt", with_dump(c, dir / "d"));
        ASSERT_EQ(test_support::run_binary(run + "--script dumped.txt --capture dumped.mkv >/dev/null 2>&1").status, 0);
        ASSERT_TRUE(fs::exists(dir / "d"));
        auto dumped = frame_hashes(dir / "dumped.mkv");
        auto plain = master;
        ASSERT_FALSE(dumped.empty());
        // The waits after the dump end a few refreshes later, all else alike.
        EXPECT_LE(plain.size(), dumped.size());
        dumped.resize(plain.size());
        EXPECT_EQ(dumped, plain);
    }
}

namespace {

// A folder of `bytes` whose disk then is full: a tmpfs in a mount namespace
// of its own, or (where mounts cannot be made) a limit on file sizes.
struct full_disk {
    static bool can_mount()
    {
        static const bool ok = test_support::run_binary("unshare -m true 2>/dev/null && echo yes").out == "yes\n";
        return ok;
    }
    // The command run with its capture folder `folder` limited to `bytes`;
    // what the folder holds afterwards is copied to `kept`.
    static std::string wrap(const std::string& command, const fs::path& folder, const fs::path& kept,
                            std::int64_t bytes)
    {
        const std::string copy = "cp -a '" + folder.string() + "/.' '" + kept.string() + "/' 2>/dev/null";
        if (can_mount())
            return "unshare -m sh -c \"mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs '" + folder.string() +
                   "' && { " + command + "; status=\\$?; " + copy + "; exit \\$status; }\"";
        // A write past the limit fails with EFBIG; its signal is ignored.
        return "sh -c \"trap '' XFSZ; prlimit --fsize=" + std::to_string(bytes) + " sh -c '" + command +
               "'; status=\\$?; " + copy + "; exit \\$status\"";
    }
};

struct failure_case {
    std::string program;
    std::string script;
    std::string file;    // the capture's name in the folder
    bool device = false; // the name is a link to /dev/full; else the folder fills up
    std::int64_t room = 0;
};

} // namespace

// A capture that cannot be written says so at once, in one line; the
// program ends as it would (the shell writes its ballot) and the run's
// status is 74; what reached the disk is kept, named in the message, and
// plays.
TEST(capture, a_capture_that_cannot_be_written_is_a_failure_and_keeps_what_it_wrote)
{
    ASSERT_TRUE(have_tools());
    const std::string vote = "type voter\nkey enter\nkey tab\nkey ctrl+right\nkey alt+r\nwait 2500\nkey a\nwait "
                             "300\nkey space\nwait 300\nkey esc\n";
    const std::vector<failure_case> cases = {
        {"smear", "wait 4000\nkey esc\n", "x.mkv", false, 1 << 20},
        {"smear", "wait 4000\nkey esc\n", "x.mp4", false, 1 << 20},
        {"ballot", vote, "x.mkv", false, 128 << 10},
        {"ballot", vote, "x.mp4", true},
        {"ballot", vote, "x.mkv", true},
    };
    std::printf("full disk by %s\n", full_disk::can_mount() ? "a small tmpfs" : "a file-size limit (prlimit)");
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.program + " into " + c.file + (c.device ? " (/dev/full)" : " (a full disk)"));
        const fs::path dir = test_support::fresh_dir("capture_full_" + c.program);
        for (const char* sub : {"plain", "failed", "capture", "kept"})
            fs::create_directories(dir / sub);
        for (const char* sub : {"plain", "failed"}) {
            write_file(dir / sub / "nxv.dat", "Drunk starfield\r\nstagger\r\n");
            write_file(dir / sub / "s.txt", c.script);
        }
        const std::string program = test_support::program(c.program);
        // The same run into a file that takes it (the shell then starts its
        // entries in its own process, as under any capture).
        const auto plain = test_support::run_binary("cd '" + (dir / "plain").string() + "' && '" + program +
                                                    "' --headless --script s.txt --capture ../plain" +
                                                    fs::path(c.file).extension().string() + " 2>/dev/null");
        ASSERT_GE(plain.status, 0);
        const fs::path target = dir / "capture" / c.file;
        std::string command = "cd " + (dir / "failed").string() + " && " + program +
                              " --headless --script s.txt --capture " + target.string() + " 2>" +
                              (dir / "err").string();
        if (c.device) {
            fs::create_symlink("/dev/full", target);
        } else {
            command = full_disk::wrap(command, dir / "capture", dir / "kept", c.room);
        }
        const auto failed = test_support::run_binary(command);
        EXPECT_EQ(failed.status, platform::capture_failed_status);
        // The program's own ending, and the ballot it writes.
        EXPECT_EQ(failed.out, plain.out);
        for (const auto& entry : fs::directory_iterator(dir / "plain"))
            EXPECT_EQ(read_file(dir / "failed" / entry.path().filename()), read_file(entry.path()))
                << entry.path().filename();
        const std::string err = read_file(dir / "err");
        const std::string said = c.program + ": the capture " + target.string() + " could not be written: ";
        EXPECT_EQ(err.find(said), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        if (c.device) {
            EXPECT_NE(err.find("nothing of it could be kept"), std::string::npos) << err;
            continue;
        }
        EXPECT_NE(err.find("is kept in " + target.string()), std::string::npos) << err;
        const fs::path kept = dir / "kept" / c.file;
        ASSERT_TRUE(fs::exists(kept)) << err;
        EXPECT_GT(frame_hashes(kept).size(), 10u) << "the part written plays";
        // Nothing but the kept file: no temporary left.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kept"), fs::directory_iterator{}), 1);
    }
}

// A capture killed outright leaves its temporary file; the next capture
// into that folder removes it, and only temporaries of dead captures.
TEST(capture, the_next_capture_removes_a_killed_capture_s_temporary_file)
{
    const fs::path dir = test_support::fresh_dir("capture_stale");
    write_file(dir / "long.txt", "wait 60000\nclose\n");
    write_file(dir / "short.txt", "wait 300\nclose\n");
    const std::string smear = test_support::program("smear");
    // Killed once its temporary file is there (within 10 s).
    const auto killed = test_support::run_binary(
        "cd '" + dir.string() + "' && { '" + smear +
        "' --headless --script long.txt --capture killed.mkv >/dev/null 2>&1 & pid=$!; i=0; "
        "while [ $i -lt 200 ] && ! ls killed.mkv.tmp.* >/dev/null 2>&1; do sleep 0.05; i=$((i+1)); done; "
        "kill -9 $pid; wait $pid; ls; }");
    ASSERT_NE(killed.out.find("killed.mkv.tmp."), std::string::npos) << killed.out;
    // Not ours, and a live capture's (it holds its lock): these stay.
    write_file(dir / "notes.txt.tmp.abcdef", "x");
    write_file(dir / "live.mp4.tmp.ghijkl", "x");
    const int live = ::open((dir / "live.mp4.tmp.ghijkl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    const auto next = test_support::run_binary("cd '" + dir.string() + "' && '" + smear +
                                               "' --headless --script short.txt --capture next.mp4 >/dev/null "
                                               "2>&1; ls");
    ::close(live);
    EXPECT_EQ(next.out, "live.mp4.tmp.ghijkl\nlong.txt\nnext.mp4\nnotes.txt.tmp.abcdef\nshort.txt\n");
}

namespace {

// The top-level boxes of an MP4, in order.
std::vector<std::string> mp4_boxes(const fs::path& file)
{
    const std::string bytes = read_file(file);
    std::vector<std::string> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i)
            size = (size << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        }
        boxes.push_back(bytes.substr(at + 4, 4));
        if (size < 8)
            break;
        at += size;
    }
    return boxes;
}

// The most bytes in any one second of the stream, in bits.
double peak_bits_a_second(const fs::path& file)
{
    const auto r = test_support::run_binary("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                            "-of csv=p=0 '" +
                                            file.string() + "'");
    std::vector<std::pair<double, double>> packets;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (const std::size_t comma = line.find(','); comma != std::string::npos)
            packets.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    std::sort(packets.begin(), packets.end());
    double peak = 0, window = 0;
    std::size_t first = 0;
    for (const auto& [t, size] : packets) {
        window += size;
        while (packets[first].first <= t - 1.0)
            window -= packets[first++].second;
        peak = std::max(peak, window);
    }
    return peak * 8;
}

} // namespace

// The upload copy as a site or a browser takes it: its index before its
// data (in fragments, so that a cut copy plays), the profile it uses, and
// a level whose bit rate its busiest second keeps to, at both rates.
TEST(capture, the_upload_copy_has_its_index_first_and_keeps_to_its_level)
{
    ASSERT_TRUE(have_tools());
    const fs::path dir = test_support::fresh_dir("capture_upload");
    write_file(dir / "s.txt", "wait 3000\nkey esc\n");
    for (const int rate : {70, 60}) {
        SCOPED_TRACE(rate);
        const fs::path file = dir / ("smear" + std::to_string(rate) + ".mp4");
        test_support::run_binary("cd '" + dir.string() + "' && '" + test_support::program("smear") +
                                 "' --headless --script s.txt --capture-rate " + std::to_string(rate) + " --capture " +
                                 file.string() + " >/dev/null 2>&1");
        const auto boxes = mp4_boxes(file);
        ASSERT_GE(boxes.size(), 3u);
        EXPECT_EQ(boxes[0], "ftyp");
        EXPECT_EQ(boxes[1], "moov");
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), "mdat"), boxes.end());
        const auto r = test_support::run_binary("ffprobe -v error -select_streams v:0 -show_entries "
                                                "stream=profile,level -of csv=p=0 '" +
                                                file.string() + "'");
        // Level 5.0: 1600 x 1200 at 60 or 70 frames a second, 135 Mbit/s at most.
        EXPECT_EQ(r.out, "High,50\n");
        const double peak = peak_bits_a_second(file);
        EXPECT_GT(peak, 10e6) << "smear is the busiest program";
        EXPECT_LE(peak, 135e6);
        EXPECT_LE(peak, 88e6) << "the encoder's cap, 80 Mbit/s, and its buffer's give";
        EXPECT_EQ(probe(file)["nb_read_frames"], std::to_string(3 * rate + 1)) << "to 3 s and its refresh";
    }
}
