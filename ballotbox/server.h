#pragma once
// The box on HTTP: the page's files at /, the box's answers under /api/.
// One event loop holds every connection; the box's answers, which wait for
// a durable commit, are worked out on a pool of threads beside it.

#include "ballotbox/box.h"

#include <csignal>
#include <string>
#include <vector>

namespace ballotbox {

struct serve_options {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    std::string web;  // the page's folder, with its manifest; "": none served
    int threads = 64; // requests the box works on at once
    // One deadline for a request's whole header, and another for its body.
    int request_deadline_s = 10;
    // A kept-alive connection that sends nothing for this long is closed.
    int idle_timeout_s = 15;
    int connections_per_address = 64;
    bool quiet = false;
    // Reverse proxies whose X-Real-IP names the voter: behind one, every
    // voter would otherwise share the proxy's address, and one guesser's
    // wrong keys would stop them all. They have no limit of connections.
    std::vector<std::string> trusted_proxies;
};

// SIGINT and SIGTERM held back in this thread and every thread it starts
// from now on, to be taken by serve's own: called before any thread starts.
sigset_t block_stop_signals();

// Serves until SIGINT or SIGTERM, then answers what is in flight (for up to
// 5 s) and returns 0; prints "listening on http://HOST:PORT/" once it
// listens. 2 when it cannot start (the port taken, the page not built).
int serve(box_service& box, const serve_options& options);

} // namespace ballotbox
