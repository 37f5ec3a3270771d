#pragma once
// Programs started as processes of their own, sharing this machine through
// the descriptor and variables the machine hands them (see shared_pc).

#include "platform/launcher.h"

namespace platform {

class native_launcher final : public launcher {
public:
    launch_result run_program(machine& pc, std::string_view dos_path) override;
};

} // namespace platform
