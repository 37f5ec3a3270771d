#pragma once
// Finding and starting another program of the pack, as DOS's EXEC does.

#include "platform/pc/ports/launcher.h"

#include <string>
#include <string_view>

namespace platform {

// A program's file name without DOS's ".EXE" or ".COM" (any case), which a
// program built here has not got; the name itself when it has neither.
std::string_view without_program_extension(std::string_view name);

// A DOS-style path on this host: "\" is a separator; a component that does
// not exist as written is matched without regard to case; a final ".EXE" or
// ".COM" may be dropped. Gives 0 and the host path, or DOS error 2 or 3.
int resolve_dos_path(std::string_view dos_path, std::string& host_path);

// DOS's error code for a host errno from starting a program.
int dos_error_for_errno(int error, bool directory_exists);

} // namespace platform
