/*
 * Hands the command line to platform::run_main along with the program's name, summary, option
 * syntax, warning text and twinkle_main as the entry point, and returns run_main's result as the
 * process exit code.
 */
#include "platform/run.h"
#include "twinkle/twinkle.h"

int main(int argc, char** argv)
{
    return platform::run_main(
        argc, argv,
        {"twinkle", "a lattice of stars at 16 depths, then stars twinkling over a flashing background; any key ends it",
         "[--calm]",
         "Photosensitivity warning: once the lattice is drawn, the whole background\n"
         "flashes in a new random colour about 15 times a second until a key is\n"
         "pressed. Do not run it if flashing lights affect you. --calm changes the\n"
         "background at most 3 times a second (the usual limit for photosensitive\n"
         "safety); the stars twinkle as before."},
        twinkle::twinkle_main);
}
