// The browser's PNG writer: the picture goes through a canvas, which
// encodes it, and lands in the module's file system like any file.

#include "platform/writers/png_writer.h"

#include <emscripten.h>

#include <algorithm>

namespace platform {
namespace {

// Runs as JavaScript in the page. The catch turns an exception from the canvas or the file system
// into 0, so C++ sees a plain failure.
EM_JS(int, canvas_png, (const char* path, const std::uint32_t* pixels, int width, int height), {
    try {
        var canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        var context = canvas.getContext('2d');
        var picture = context.createImageData(width, height);
        // pixels is a byte address while HEAPU32 counts 32-bit words, hence the shift: address
        // 4096 is word 1024. The subarray is a view, not a copy.
        var from = HEAPU32.subarray(pixels >> 2, (pixels >> 2) + width * height);
        for (var i = 0; i < from.length; ++i) {
            var p = from[i];
            picture.data[i * 4] = (p >> 16) & 255;
            picture.data[i * 4 + 1] = (p >> 8) & 255;
            picture.data[i * 4 + 2] = p & 255;
            // The source's top byte is 0, which taken as alpha would make the picture transparent.
            picture.data[i * 4 + 3] = 255;
        }
        context.putImageData(picture, 0, 0);
        var base64 = canvas.toDataURL('image/png').split(',')[1];
        // atob gives one character per byte, so the character codes are the file's bytes.
        var text = atob(base64);
        var bytes = new Uint8Array(text.length);
        for (var k = 0; k < text.length; ++k)
            bytes[k] = text.charCodeAt(k);
        FS.writeFile(UTF8ToString(path), bytes);
        return 1;
    } catch (e) {
        return 0;
    }
});

} // namespace

bool write_png(const std::string& path, const image& picture, std::string& error, std::span<const file_id> keep)
{
    // Checked before the canvas runs, because FS.writeFile replaces an existing file's content at
    // once. A path that names nothing yet passes.
    if (const std::optional<file_id> id = identify_file(path);
        id && std::find(keep.begin(), keep.end(), *id) != keep.end()) {
        error = "will not write " + path + ": it is a file this run reads or keeps";
        return false;
    }
    if (canvas_png(path.c_str(), picture.pixels.data(), picture.width, picture.height))
        return true;
    error = "cannot write " + path;
    return false;
}

} // namespace platform
