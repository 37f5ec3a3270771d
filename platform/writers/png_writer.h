#pragma once
// Pictures as PNG files. The native build writes them with libpng; a host
// without it (the browser page) gives its own writer of the same name.

#include "platform/writers/output_file.h"
#include "platform/writers/render.h"

#include <span>

#include <string>

namespace platform {

// Written by the rules of output files: never over one of `keep`, a
// device in place, a regular file replaced whole.
bool write_png(const std::string& path, const image& picture, std::string& error, std::span<const file_id> keep = {});

} // namespace platform
