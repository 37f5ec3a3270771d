/*
 * Encodes a picture to PNG in memory with libpng, then hands the finished bytes to an output_file.
 * Encoding comes first, so a libpng failure leaves the target unopened. The kept files are checked
 * at opening and again at commit, since the name may come to mean another file in between.
 */
#include "platform/writers/png_writer.h"

#include <memory>
#include <png.h>
#include <vector>

namespace platform {
namespace {

// The io pointer is the string that encode_png gave to png_set_write_fn; libpng calls this many
// times, so it appends.
extern "C" void append_png_bytes(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A null flush callback would make libpng use its default, which takes the io pointer for a FILE.
extern "C" void flush_nothing(png_structp) {}

// The picture as PNG bytes; false when libpng fails.
bool encode_png(const image& picture, std::string& bytes)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers a failure of either allocation; png_destroy_write_struct accepts a null png.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Built before setjmp, so a jump back from libpng lands where the vector is still alive and
    // the return frees it.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width) * 3);
    // libpng reports an error in the calls below by jumping here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &bytes, append_png_bytes, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint32_t p = picture.pixels[static_cast<std::size_t>(y * picture.width + x)];
            // Red, green, blue in file order: 0x00FF8000 becomes FF, 80, 00.
            row[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(p >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool write_png(const std::string& path, const image& picture, std::string& error, std::span<const file_id> keep)
{
    std::string bytes;
    if (!encode_png(picture, bytes)) {
        error = "cannot write " + printable_name(path) + ": PNG encoding failed";
        return false;
    }
    std::unique_ptr<output_file> out = output_file::open(path, keep, error);
    if (!out)
        return false;
    out->skip_sync(); // a picture, not a ballot
    error = out->write(bytes);
    if (error.empty())
        error = out->commit(keep);
    return error.empty();
}

} // namespace platform
