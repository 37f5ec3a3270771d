#pragma once
// Pictures as PNG files. The native build writes them with libpng; a host
// without it (the browser page) gives its own writer of the same name.

#include "platform/render.h"

#include <string>

namespace platform {

bool write_png(const std::string& path, const image& picture, std::string& error);

} // namespace platform
