#pragma once
// The hosts a program can run on, in one table that the native entry, a
// program its shell started and the page all choose from. A host is its two
// files (NAME_backend.h and .cpp) and its row in host_table.cpp; the row's
// option chooses it on the command line and its name is what the programs
// it starts inherit.

#include "platform/hosts/script.h"
#include "platform/pc/ports/host.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct pc_state;
struct platform_options;
class shared_pc;

// What a host is made from for one run.
struct host_request {
    std::string_view title; // the program's name: a window's title
    const platform_options& options;
    std::optional<script_player> player; // the script it plays, if any
    pc_state& state;                     // the machine's state, which may be shared
    shared_pc* shared = nullptr;         // the block that state lives in, where it can be shared
    bool started_by_shell = false;       // on the machine of the shell that started this program
    std::string_view icon = {};          // the program's icon, as program_info gives it
};

struct host_row {
    std::string_view name;   // "window", "headless": what a started program inherits
    std::string_view option; // the option that chooses it; "" for the build's default
    std::string_view help;   // that option's line in --help
    bool needs_window;       // it opens a window: only a build with one takes the window's options
    bool virtual_clock;      // its time is its own: it starts at noon and plays its script itself
    // The host for a run: nullptr, with error set, when it cannot be made.
    std::unique_ptr<backend> (*make)(host_request& request, std::string& error);
};

// This build's rows (the page has its own, the window is native only).
std::span<const host_row> hosts();
// The row of a name, or null.
const host_row* find_host(std::span<const host_row> table, std::string_view name);

// What a program the shell starts inherits of the shell's options, as the
// variable that hands it the machine carries them: "NAME" or
// "NAME unthrottled", NAME a row of the table.
struct inherited_options {
    std::string host = "window";
    bool unthrottled = false;
    bool operator==(const inherited_options&) const = default;
};
std::string write_inherited_options(const inherited_options& options);
// Exactly those words: "" or what is wrong (out untouched then).
std::string read_inherited_options(std::string_view text, std::span<const host_row> table, inherited_options& out);

} // namespace platform
