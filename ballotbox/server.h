#pragma once
// The box on HTTP: the page's files at /, the box's answers under /api/.

#include "ballotbox/box.h"

#include <csignal>
#include <string>
#include <vector>

namespace ballotbox {

struct serve_options {
    std::string host = "127.0.0.1";
    int port = 8080;   // 0: any free port
    std::string web;   // the page's folder; "": none served
    int threads = 64;  // connections served at once
    int read_timeout_s = 5;
    bool quiet = false;
    // Reverse proxies whose X-Real-IP names the voter: behind one, every
    // voter would otherwise share the proxy's address, and one guesser's
    // wrong keys would stop them all.
    std::vector<std::string> trusted_proxies;
};

// SIGINT and SIGTERM held back in this thread and every thread it starts
// from now on, to be taken by serve's own: called before any thread starts.
sigset_t block_stop_signals();

// Serves until SIGINT or SIGTERM; prints "listening on http://HOST:PORT/"
// once it is. The status for the process.
int serve(box_service& box, const serve_options& options);

} // namespace ballotbox
