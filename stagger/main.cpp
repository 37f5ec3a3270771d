/*
 * Hands stagger_main to platform::run_main with its name and summary; returns the status.
 */
#include "platform/run.h"
#include "stagger/stagger.h"

int main(int argc, char** argv)
{
    return platform::run_main(argc, argv, {"stagger", "the drunk starfield: 100 swaying stars; any key ends it"},
                              stagger::stagger_main);
}
