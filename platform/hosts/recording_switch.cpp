/*
 * Starts and stops a recording with one call. The switch owns the recorder and lends the machine a
 * plain pointer to it, so stopping also takes that pointer back.
 */
#include "platform/hosts/recording_switch.h"

#include "platform/hosts/host_keys.h"
#include "platform/pc/machine.h"
#include "platform/pc/machine_drive.h"

#include <cstdio>

namespace platform {

void recording_switch::toggle(machine& pc, const std::string& title)
{
    std::string error;
    machine_drive drive(pc);
    if (recording_) {
        if (!recording_->finish(drive.now_us(), error, drive.kept_files()))
            std::fprintf(stderr, "%s: %s\n", title.c_str(), error.c_str());
        else
            std::fprintf(stderr, "%s: recording stopped\n", title.c_str());
        recording_.reset();
        if (machine_)
            machine_drive(*machine_).set_recorder(nullptr);
        machine_ = nullptr;
        return;
    }
    // The switch holds no recorder at this point, so one found on the machine belongs to someone
    // else and is left running.
    if (drive.recorder()) {
        std::fprintf(stderr, "%s: already recording (--record)\n", title.c_str());
        return;
    }
    const std::string name = numbered_name(title, {".gif"}) + ".gif";
    recording_ = gif_recorder::open(name, error, drive.kept_files());
    if (!recording_) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), error.c_str());
        return;
    }
    drive.set_recorder(recording_.get());
    // Remembered so that stopping clears the pointer on the machine that got it, whichever machine
    // that call names.
    machine_ = &pc;
    const std::string_view chord = chord_of(host_action::recording);
    std::fprintf(stderr, "%s: recording to %s (%.*s stops it)\n", title.c_str(), name.c_str(),
                 static_cast<int>(chord.size()), chord.data());
}

recording_switch::~recording_switch()
{
    // Only when the run ended without finish: the last picture kept briefly.
    if (recording_) {
        // A failure to finish goes unreported here; the text is dropped.
        std::string error;
        recording_->finish(0, error);
    }
}

} // namespace platform
