#include "ballot/ballot.h"
#include "platform/run.h"

int main(int argc, char** argv)
{
    return platform::run_main(argc, argv,
                              {"ballot", "the voting shell: rate, comment and run the entries listed in nxv.dat",
                               "[--resume BALLOT]",
                               "Reads nxv.dat (title and program path, one pair of lines an entry) from the\n"
                               "current directory and writes the ballot as NICKNAME.VOT there (first 8\n"
                               "characters of the nickname). Tab changes page, Esc saves and quits.\n"
                               "--resume BALLOT goes on with a ballot kept earlier (the page keeps one when\n"
                               "a voter leaves mid-vote): its nickname, ratings and comments."},
                              ballot::ballot_main);
}
