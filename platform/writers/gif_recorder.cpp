/*
 * Turns screen states into an animated GIF through giflib, one picture behind the display: how
 * long a picture lasts is known only when a different one arrives, so the latest waits in held_
 * until then. open writes the header and hands out the recorder, add renders and compares, and
 * write_held encodes the waiting picture with its delay. A failed write sets failed_, which stops
 * later writes and makes finish report the error. finish comes last and only once, since it closes
 * the GIF before committing the output file.
 */
#include "platform/writers/gif_recorder.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <unistd.h>

namespace platform {
namespace {

constexpr int gif_width = 640;
constexpr int gif_height = 400;

// Mode 0x13 is recorded at twice its size, so that text and graphics share
// one 640 x 400 picture, as they share the monitor.
void double_size(indexed_screen& frame)
{
    if (frame.width == gif_width)
        return;
    std::vector<std::uint8_t> big(static_cast<std::size_t>(gif_width) * gif_height);
    // Each source pixel fills a 2 x 2 block: with a 320-wide frame, output (5, 3) reads index 1 *
    // 320 + 2 = 322.
    for (int y = 0; y < gif_height; ++y)
        for (int x = 0; x < gif_width; ++x)
            big[static_cast<std::size_t>(y * gif_width + x)] =
                frame.indices[static_cast<std::size_t>((y / 2) * frame.width + x / 2)];
    frame.indices.swap(big);
    frame.width = gif_width;
    frame.height = gif_height;
}

std::string gif_error(int code)
{
    return GifErrorString(code) ? GifErrorString(code) : "unknown error";
}

} // namespace

std::unique_ptr<gif_recorder> gif_recorder::open(const std::string& path, std::string& error,
                                                 std::span<const file_id> keep)
{
    std::unique_ptr<output_file> file = output_file::open(path, keep, error);
    if (!file)
        return nullptr;
    // giflib closes the handle it is given; the output file keeps its own.
    const int handle = ::dup(file->fd());
    int code = 0;
    GifFileType* gif = handle >= 0 ? EGifOpenFileHandle(handle, &code) : nullptr;
    if (!gif) {
        if (handle >= 0)
            ::close(handle);
        error = "cannot write " + printable_name(path) + ": " + gif_error(code);
        return nullptr;
    }
    // The extension blocks below need GIF89a, and the version must be set before the screen
    // descriptor, which writes the header.
    EGifSetGifVersion(gif, true);
    // There is no global colour map, because each picture brings its own palette.
    if (EGifPutScreenDesc(gif, gif_width, gif_height, 8, 0, nullptr) == GIF_ERROR) {
        error = "cannot write " + path + ": " + gif_error(gif->Error);
        EGifCloseFile(gif, &code);
        return nullptr;
    }
    // Loop the animation for ever.
    static const unsigned char netscape[] = "NETSCAPE2.0";
    static const unsigned char loop[] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, netscape);
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
    return std::unique_ptr<gif_recorder>(new gif_recorder(gif, std::move(file)));
}

gif_recorder::~gif_recorder()
{
    // finish leaves gif_ null; a recorder dropped without it still closes giflib's handle here,
    // but commits nothing.
    if (gif_) {
        int code = 0;
        EGifCloseFile(gif_, &code);
    }
}

bool gif_recorder::write_held(std::int64_t until_us)
{
    // Rounded from the start, not from the last picture, so errors never pile up: changes at
    // 14286, 28571 and 42857 us give 1, 3 and 4, hence delays of 1, 2 and 1.
    const std::int64_t until_cs = (until_us - start_us_ + 5000) / 10000;
    const std::int64_t delay = until_cs - written_cs_;
    // A picture shown for less than half a hundredth is left out; the
    // delays add up to the real times.
    if (delay <= 0 || failed_)
        return !failed_;
    written_cs_ = until_cs;

    // The delay field of a GIF has 16 bits, hence the cap.
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, static_cast<int>(std::min<std::int64_t>(delay, 65535)),
                                 NO_TRANSPARENT_COLOR};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    std::array<GifColorType, 256> colours{};
    for (std::size_t i = 0; i < 256; ++i)
        colours[i] = {static_cast<GifByteType>(held_.palette[i] >> 16), static_cast<GifByteType>(held_.palette[i] >> 8),
                      static_cast<GifByteType>(held_.palette[i])};
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    // The control extension applies to the image after it, so it must go first.
    bool ok = map && EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) != GIF_ERROR &&
              EGifPutImageDesc(gif_, 0, 0, gif_width, gif_height, false, map) != GIF_ERROR;
    for (int y = 0; ok && y < gif_height; ++y)
        ok = EGifPutLine(gif_, &held_.indices[static_cast<std::size_t>(y * gif_width)], gif_width) != GIF_ERROR;
    GifFreeMapObject(map);
    failed_ = !ok;
    return ok;
}

void gif_recorder::add(const pc_state& state, std::int64_t now_us)
{
    if (failed_)
        return;
    render_indexed_screen(state, now_us, frame_);
    double_size(frame_);
    if (start_us_ < 0)
        start_us_ = now_us;
    // The palette counts too: a fade changes colours while the indices stay the same.
    if (holding_ && frame_.indices == held_.indices && frame_.palette == held_.palette)
        return;
    if (holding_)
        write_held(now_us);
    // Swapping keeps both buffers for reuse; the next render overwrites the old picture.
    std::swap(frame_, held_);
    holding_ = true;
}

bool gif_recorder::finish(std::int64_t now_us, std::string& error, std::span<const file_id> keep)
{
    // The last picture gets at least one hundredth, or write_held would drop it: with written_cs_
    // 4 and 42000 us elapsed, the end moves to 50000 us.
    if (holding_)
        write_held(std::max(now_us, start_us_ + (written_cs_ + 1) * 10000));
    int code = 0;
    const bool closed = EGifCloseFile(gif_, &code) != GIF_ERROR;
    // EGifCloseFile has released the object, so the destructor must not close it again.
    gif_ = nullptr;
    if (failed_ || !closed) {
        error = "the recording could not be written: " + gif_error(code);
        return false;
    }
    if (std::string why = file_->commit(keep); !why.empty()) {
        error = "the recording could not be written: " + why;
        return false;
    }
    return true;
}

} // namespace platform
