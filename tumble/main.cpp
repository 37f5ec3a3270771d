/*
 * Passes the command line, the program's name and help texts, and tumble_main to
 * platform::run_main, whose result becomes the exit status.
 */
#include "platform/run.h"
#include "tumble/tumble.h"

int main(int argc, char** argv)
{
    return platform::run_main(argc, argv,
                              {"tumble",
                               "tumbling environment-mapped rings over a porthole starfield; hold Esc to end",
                               {},
                               "Prints the frames per second it drew when it ends."},
                              tumble::tumble_main);
}
