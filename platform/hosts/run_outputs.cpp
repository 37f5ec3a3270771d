/*
 * Opens the files a run records into, hooks the recorder up to the machine, and closes the files
 * once the program has ended. open must succeed before the program runs; finish must follow while
 * the machine still exists, since it reads the clock and the last picture from there. This object
 * owns the recorder, and the machine is handed a bare pointer to it in between.
 */
#include "platform/hosts/run_outputs.h"

#include "platform/pc/machine_drive.h"
#include "platform/writers/png_writer.h"
#include "platform/writers/render.h"

#include <unistd.h>

namespace platform {

std::string run_outputs::open(const platform_options& options, const program_info& info, machine& pc)
{
    if (!options.record_file.empty() && !options.capture_file.empty())
        return "--record and --capture go one at a time";
    machine_drive drive(pc);
    std::string error;
    if (!options.record_file.empty()) {
        recording = gif_recorder::open(options.record_file, error, drive.kept_files());
        if (!recording)
            return error;
        drive.set_recorder(recording.get());
    }
    if (!options.capture_file.empty()) {
        capture = video_capture::open(options.capture_file, error, drive.kept_files(),
                                      {options.capture_rate, ::isatty(STDERR_FILENO) != 0, std::string(info.name)});
        if (!capture)
            return error;
        drive.set_recorder(capture.get());
    }
    screenshot_file = options.screenshot_file;
    drive.keep_last_shown(!screenshot_file.empty());
    return {};
}

std::vector<std::string> run_outputs::finish(machine& pc, const pc_state& state)
{
    machine_drive drive(pc);
    std::vector<std::string> errors;
    std::string error;
    if (recording && !recording->finish(drive.now_us(), error, drive.kept_files()))
        errors.push_back(error);
    if (capture && !capture->finish(drive.now_us(), drive.kept_files()))
        capture_failed = true;
    // Unhooked here because the recorder dies with this object, which run_main destroys before the
    // machine.
    drive.set_recorder(nullptr);
    // Without a kept picture, the final state is drawn instead.
    const pc_state& shown = drive.last_shown() ? *drive.last_shown() : state;
    if (!screenshot_file.empty() &&
        !write_png(screenshot_file, render_screen(shown, drive.now_us()), error, drive.kept_files()))
        errors.push_back(error);
    return errors;
}

} // namespace platform
