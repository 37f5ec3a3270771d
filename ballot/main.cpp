// The shell natively: its row of the registry, and the way to a ballot box.
#include "ballotbox/client.h"
#include "pack/programs.h"
#include "platform/hosts/run.h"

int main(int argc, char** argv)
{
    ballotbox::http_box_client box;
    platform::program_info info = pack::find_program("ballot")->info;
    info.ballot_box = &box;
    info.programs = pack::programs();
    return platform::run_main(argc, argv, info, pack::find_program("ballot")->main);
}
