/*
 * Hands haze_main to the platform's runner with a name and summary chosen at compile time, so the
 * two builds differ here only in those strings; the runner's result becomes the exit code.
 */
#include "haze/haze.h"
#include "platform/run.h"

int main(int argc, char** argv)
{
#if RETRACE_PACED
    constexpr std::string_view name = "haze_retrace";
    constexpr std::string_view summary = "the blurred starfield, one frame per display refresh; any key ends it";
#else
    constexpr std::string_view name = "haze";
    constexpr std::string_view summary = "the blurred starfield, as fast as the machine allows; any key ends it";
#endif
    return platform::run_main(
        argc, argv,
        {name, summary, {}, "A key fades the palette out over 255 frames; two credit lines then fade in and out."},
        haze::haze_main);
}
