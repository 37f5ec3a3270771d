#pragma once
// Handing a written ballot to the party's ballot box: on the shell's own
// text screen after the vote, or later from a terminal with --hand-in. The
// receipt of the last ballot the box received is kept beside the ballot
// file (NICKNAME.VOT, NICKNAME.RCT), so that the next hand-in names the
// ballot it replaces and never, unasked, one handed in since elsewhere.

#include "platform/hosts/box_client.h"
#include "platform/pc/machine.h"

#include <cstdio>
#include <span>
#include <string>

namespace ballot {

// A box takes ballots of up to 64 KiB.
inline constexpr std::size_t max_handed_bytes = std::size_t{64} * 1024;

// Where the shell hands in: the box's address and the file of the key.
struct box_setup {
    std::string box;
    std::string key_file;
    std::string key;
};

// NICKNAME.VOT gives NICKNAME.RCT (.vot gives .rct; any other name gets
// .RCT added).
std::string receipt_file_of(const std::string& ballot_file);
// The receipt kept beside a ballot file; "" when there is none to be had.
std::string read_kept_receipt(const std::string& ballot_file);
// Keeps a receipt beside the ballot file, in one step: "" or why not.
std::string keep_receipt(const std::string& ballot_file, const std::string& receipt);
// Removes what a writer of receipt files killed mid-write left in a folder.
void remove_stale_receipt_temporaries(const std::string& folder);

// The vote key from its file, blanks around it left out: "" or why not.
std::string read_vote_key(const std::string& path, std::string& key);

// What a voter types to hand the ballot in later, quoted for a POSIX shell.
std::string hand_in_command(const std::string& ballot_file, const box_setup& setup, bool replace);

// After the vote, on the shell's 80 x 25 text screen: hands the ballot in
// while the window stays alive (Esc, closing it or a signal stop it), says
// how it went, and waits for a key where someone can press one.
void hand_in_on_screen(platform::machine& pc, platform::box_client& box, const box_setup& setup,
                       const std::string& bytes, const std::string& written);

// Whether the arguments ask for the terminal command rather than the shell.
bool wants_hand_in(std::span<const std::string> args);
// ballot --hand-in FILE --box URL --key-file FILE [--replace]: 0 received,
// 1 not received, 2 bad arguments, 3 a newer ballot is in the box, 128 + n
// when signal n (SIGINT, SIGTERM, SIGHUP) stopped it.
int hand_in_main(platform::box_client& box, std::span<const std::string> args, std::FILE* out, std::FILE* err);

} // namespace ballot
