// Turns a program's screenshot into a square menu icon: the middle of the
// screen as a VGA monitor shows it (4:3, so pixels are not square), averaged
// down to SIZE × SIZE.
//
//   make_icon SCREEN.png ICON.png SIZE
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct picture {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

bool read_png(const char* path, picture& out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path))
        return false;
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

bool write_png(const char* path, const picture& in)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = in.width;
    image.height = in.height;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path, 0, in.rgba.data(), 0, nullptr) != 0;
}

// The square that looks square on a 4:3 monitor is 3/4 of the width, all of
// the height; each icon pixel is the mean of the screen pixels it covers.
picture square_icon(const picture& screen, unsigned size)
{
    const unsigned crop_width = screen.width * 3 / 4;
    const unsigned left = (screen.width - crop_width) / 2;
    picture icon{size, size, std::vector<unsigned char>(std::size_t{size} * size * 4)};
    for (unsigned y = 0; y < size; ++y) {
        const unsigned y0 = y * screen.height / size, y1 = std::max((y + 1) * screen.height / size, y0 + 1);
        for (unsigned x = 0; x < size; ++x) {
            const unsigned x0 = left + x * crop_width / size;
            const unsigned x1 = std::max(left + (x + 1) * crop_width / size, x0 + 1);
            unsigned sum[4] = {0, 0, 0, 0};
            for (unsigned sy = y0; sy < y1; ++sy)
                for (unsigned sx = x0; sx < x1; ++sx)
                    for (unsigned c = 0; c < 4; ++c)
                        sum[c] += screen.rgba[(std::size_t{sy} * screen.width + sx) * 4 + c];
            const unsigned count = (y1 - y0) * (x1 - x0);
            for (unsigned c = 0; c < 4; ++c)
                icon.rgba[(std::size_t{y} * size + x) * 4 + c] =
                    static_cast<unsigned char>((sum[c] + count / 2) / count);
        }
    }
    return icon;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_icon SCREEN.png ICON.png SIZE\n");
        return 2;
    }
    const long size = std::strtol(argv[3], nullptr, 10);
    picture screen;
    if (!read_png(argv[1], screen) || screen.width < 4 || screen.height < 1) {
        std::fprintf(stderr, "make_icon: cannot read %s\n", argv[1]);
        return 1;
    }
    if (size < 16 || size > static_cast<long>(screen.height)) {
        std::fprintf(stderr, "make_icon: SIZE must be 16 to %u\n", screen.height);
        return 2;
    }
    if (!write_png(argv[2], square_icon(screen, static_cast<unsigned>(size)))) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
