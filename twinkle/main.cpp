#include "platform/run.h"
#include "twinkle/twinkle.h"

int main(int argc, char** argv)
{
    return platform::run_main(
        argc, argv,
        {"twinkle",
         "a lattice of stars at 16 depths, then stars twinkling over a flashing background; any key ends it",
         {},
         "Photosensitivity warning: once the lattice is drawn, the whole background\n"
         "flashes in a new random colour about 15 times a second until a key is\n"
         "pressed. Do not run it if flashing lights affect you."},
        twinkle::twinkle_main);
}
