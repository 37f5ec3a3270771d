#pragma once
// A host's own recording, apart from the one the command line asks for.

#include "platform/writers/gif_recorder.h"

#include <memory>
#include <string>

namespace platform {

class machine;

// The recording a host's chord starts and stops: TITLE_NNN.gif, one at a
// time and never over one the command line asked for; told on standard error.
class recording_switch {
public:
    void toggle(machine& pc, const std::string& title);
    bool on() const { return recording_ != nullptr; }
    // The end of the run: the file put in place.
    void finish(machine& pc, const std::string& title)
    {
        if (on())
            toggle(pc, title);
    }
    ~recording_switch();

private:
    std::unique_ptr<gif_recorder> recording_;
    machine* machine_ = nullptr;
};

} // namespace platform
