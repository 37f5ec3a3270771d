#pragma once
// The organisers' commands: keys, serve, open, close, status, results,
// show and export, each given its arguments after the command's name.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ballotbox {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// The whole program but for the prizegiving's window: argv without the
// program's name. The status for the process.
int run_command(std::span<const std::string> args);

// Times as organisers write them: "2026-12-27 18:00" (local time, seconds
// optional, a T instead of the blank also), or "@" and seconds since 1970.
// Every counted ballot into folder as RECEIPT.VOT, dated when handed in: ""
// or why not. store_options: --store, --secret, --database-file as given.
std::string export_ballots(std::vector<std::string> store_options, const std::string& folder);

bool parse_time(const std::string& text, std::int64_t& seconds);

} // namespace ballotbox
