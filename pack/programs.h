#pragma once
// Every program of the pack by the name an entry list gives it, for a host
// that runs them all in one process (a browser page, and the tests that
// check it runs them as their own processes do).

#include "platform/launcher.h"

#include <span>

namespace pack {

std::span<const platform::program_entry> programs();

} // namespace pack
