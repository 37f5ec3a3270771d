#pragma once
// The files a run is asked to write of what it shows: a recording or a
// capture while it runs, a screenshot of its last picture at the end.

#include "platform/hosts/run_setup.h"
#include "platform/writers/gif_recorder.h"
#include "platform/writers/video_capture.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct run_outputs {
    std::unique_ptr<gif_recorder> recording;
    std::unique_ptr<video_capture> capture;
    bool capture_failed = false; // said when it happened; the run then ends with capture_failed_status
    std::string screenshot_file;

    // "" or why the run cannot start.
    std::string open(const platform_options& options, const program_info& info, machine& pc);
    // Each file put in place; what could not be written.
    std::vector<std::string> finish(machine& pc, const pc_state& state);
};

} // namespace platform
