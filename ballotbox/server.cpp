#include "ballotbox/server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

namespace ballotbox {

namespace {

box_request request_of(const httplib::Request& req, const serve_options& options)
{
    box_request r;
    r.method = req.method;
    r.path = req.path;
    r.vote_key = req.get_header_value("X-Vote-Key");
    r.submission_id = req.get_header_value("X-Submission-Id");
    r.authorization = req.get_header_value("Authorization");
    r.based_on = req.get_header_value("X-Based-On");
    r.body = req.body;
    r.remote_address = req.remote_addr;
    if (std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), req.remote_addr) !=
            options.trusted_proxies.end() &&
        req.has_header("X-Real-IP"))
        r.remote_address = req.get_header_value("X-Real-IP");
    return r;
}

void answer(const box_response& from, httplib::Response& res)
{
    res.status = from.status;
    if (from.retry_after_s > 0)
        res.set_header("Retry-After", std::to_string(from.retry_after_s));
    res.set_header("Cache-Control", "no-store");
    if (!from.allow.empty())
        res.set_header("Allow", from.allow);
    res.set_content(from.body, from.content_type.c_str());
}

} // namespace

sigset_t block_stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return stops;
}

int serve(box_service& box, const serve_options& options)
{
    httplib::Server server;
    const std::size_t threads = static_cast<std::size_t>(options.threads);
    server.new_task_queue = [threads] { return std::make_unique<httplib::ThreadPool>(threads).release(); };
    server.set_payload_max_length(max_body_bytes);
    server.set_read_timeout(options.read_timeout_s, 0);
    server.set_write_timeout(options.read_timeout_s, 0);
    // An idle connection holds a serving thread: it gets no longer than a slow one.
    server.set_keep_alive_timeout(options.read_timeout_s);
    if (!options.web.empty()) {
        if (!server.set_mount_point("/", options.web)) {
            std::fprintf(stderr, "ballotbox: the page's folder %s cannot be served; build it with make web\n",
                         options.web.c_str());
            return 2;
        }
        server.set_file_extension_and_mimetype_mapping("wasm", "application/wasm");
    }
    const auto handler = [&box, &options](const httplib::Request& req, httplib::Response& res) {
        answer(box.handle(request_of(req, options)), res);
    };
    server.Get("/api/.*", handler);
    server.Post("/api/.*", handler);
    server.Get("/(healthz|readyz)", handler);
    server.Post("/(healthz|readyz)", handler);
    server.Get("/", [&box, &options](const httplib::Request& req, httplib::Response& res) {
        if (options.web.empty())
            answer(refusal(404, "no_page", "This box serves no voting page; start it with --web and the page's folder."),
                   res);
        else
            answer(box.handle(request_of(req, options)), res);
    });
    // What the library answers by itself (too large, too slow, no such
    // file) gets a sentence too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413)
            answer(refusal(413, "too_large", "This is larger than 64 KiB, and no ballot is that large."), res);
        else if (res.status == 404)
            answer(refusal(404, "not_found", "There is nothing here; the voting page is at /."), res);
        else
            answer(refusal(res.status, "bad_request", "The box could not read this request."), res);
        return httplib::Server::HandlerResponse::Handled;
    }));
    if (!options.quiet)
        // The path and the status only: never a key, a header or a ballot.
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "ballotbox: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });

    // The library listens with a backlog of 5: a crowd connecting at once
    // would wait seconds for SYN retries. Linux lets a second listen() on
    // the same socket make the queue longer.
    int listening = -1;
    server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        // An answer goes out in two writes; without this the second waits
        // for the client's delayed acknowledgement, some 40 ms. Accepted
        // sockets inherit it.
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        listening = sock;
    });
    const int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                       : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port < 0) {
        std::fprintf(stderr, "ballotbox: cannot listen on %s:%d; is another box there?\n", options.host.c_str(),
                     options.port);
        return 2;
    }
    if (listening >= 0)
        ::listen(listening, SOMAXCONN);

    const sigset_t stops = block_stop_signals();
    std::thread stopper([&server, stops] {
        int signal = 0;
        sigwait(&stops, &signal);
        server.stop();
    });

    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::printf("listening on http://%s:%d/\n", host.c_str(), port);
    std::fflush(stdout);
    const bool served = server.listen_after_bind();
    // Stopped by itself (or failed): the stopper still waits for a signal.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
}

} // namespace ballotbox
