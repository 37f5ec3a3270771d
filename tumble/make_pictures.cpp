// Writes the two pictures the program carries as ordinary PCX files, so
// that they can be looked at (and checked) with any image tool.

#include "tumble/tumble.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : ".";
    const std::pair<const char*, const std::vector<std::uint8_t>*> files[] = {
        {"/envmap.pcx", &tumble::env_map_picture()},
        {"/background.pcx", &tumble::background_picture()},
    };
    for (const auto& [name, bytes] : files) {
        std::ofstream out(folder + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s%s\n", folder.c_str(), name);
            return 1;
        }
    }
    return 0;
}
