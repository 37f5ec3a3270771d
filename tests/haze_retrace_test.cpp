// The retrace-paced build of the blurred starfield: every frame waits for
// the display's retrace before its copy; all else is the free-running build.

#include "haze/haze.h"
#include "platform/hosts/run.h"
#include "platform/pc/machine_drive.h"

#include <gtest/gtest.h>

// Both tests below count one refresh per frame, which holds only with pacing on, so building
// against the wrong configuration stops here at compile time.
static_assert(haze::retrace_paced);

TEST(haze_retrace, every_frame_starts_at_a_retrace)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            const auto after_fade = platform::machine_drive(pc).refreshes();
            // The counter has to stand exactly 20 above after_fade once frame 20 is done. The exit
            // code is the first frame that drifted, or 0.
            for (int frame = 1; frame <= 20; ++frame) {
                haze::run_frame(s, pc);
                if (platform::machine_drive(pc).refreshes() != after_fade + static_cast<std::uint64_t>(frame))
                    return frame;
            }
            return 0;
        },
        "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(haze_retrace, a_key_pending_from_the_start_fades_in_255_refreshes)
{
    const auto r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            haze::haze_state s;
            haze::start_up(s, pc);
            const auto after_fade = platform::machine_drive(pc).refreshes();
            // No frame limit guards this loop: it ends because the scripted key starts the fade.
            // Its 255 frames at one refresh each make the exit code.
            while (!s.finished)
                haze::run_frame(s, pc);
            return static_cast<int>(platform::machine_drive(pc).refreshes() - after_fade);
        },
        "key a\n");
    EXPECT_EQ(r.exit_code, 255); // about 3.6 seconds
}
