#include "ballot/ballot.h"
#include "ballotbox/client.h"
#include "platform/run.h"

#include <array>
#include <string_view>

int main(int argc, char** argv)
{
    static constexpr std::array<std::string_view, 3> value_options = {"--resume", "--box", "--key-file"};
    ballotbox::http_box_client box;
    return platform::run_main(argc, argv,
                              {"ballot", "the voting shell: rate, comment and run the entries listed in nxv.dat",
                               "[--resume BALLOT] [--box URL --key-file FILE]",
                               "Reads nxv.dat (title and program path, one pair of lines an entry) from the\n"
                               "current directory and writes the ballot as NICKNAME.VOT there (first 8\n"
                               "characters of the nickname). Tab changes page, Esc saves and quits.\n"
                               "--resume BALLOT goes on with a ballot kept earlier (the page keeps one when\n"
                               "a voter leaves mid-vote): its nickname, ratings and comments.\n"
                               "--box URL hands the ballot just written in to the party's ballot box as well,\n"
                               "under the vote key held in --key-file FILE, and says whether it was received\n"
                               "(with its receipt) or why not; the file stays either way.",
                               value_options, &box},
                              ballot::ballot_main);
}
