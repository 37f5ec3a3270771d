// The native entry point of a program of the registry: built once a row,
// with STARFIELD_PROGRAM naming it.
#include "pack/programs.h"
#include "platform/hosts/run.h"

int main(int argc, char** argv)
{
    const pack::program_row* row = pack::find_program(STARFIELD_PROGRAM);
    platform::program_info info = row->info;
    info.programs = pack::programs();
    info.icon = STARFIELD_ICON;
    return platform::run_main(argc, argv, info, row->main);
}
