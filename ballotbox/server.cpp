/*
 * Runs the box over HTTP with one event loop, whose thread alone touches the sockets and shared
 * counters, and a pool of threads for the box's slower work. accept_next turns a connection into a
 * session, which reads a header and perhaps a body, then sends a refusal, the organiser's view, a
 * page file or the box's answer. A request for the box goes to the pool, and its answer is posted
 * back to the loop to be written. The session then waits for another request or drains and closes.
 * After a signal, begin_stop lets the loop end once no session is left or the grace runs out.
 */
#include "ballotbox/server.h"

#include "ballotbox/http_exchange.h"
#include "ballotbox/organiser_view.h"
#include "ballotbox/page_files.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace ballotbox {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Requests handed to the box and not yet answered: past this many a new one
// is told to come back, rather than every one of them waiting longer.
constexpr int max_waiting_for_box = 4096;
// What is in flight at a stop gets this long to be answered.
constexpr auto stop_grace = std::chrono::seconds(5);
// An answer (the page's module is a few megabytes) gets this long to go out.
constexpr auto write_deadline = std::chrono::seconds(60);
constexpr std::size_t buffer_limit = 32 * 1024;

class session;

struct server_state {
    const serve_options& options;
    box_service& box;
    page_files page;
    exchange_place place;
    // Only the loop's thread touches these.
    std::unordered_map<std::string, int> per_address;
    // Bare pointers that keep nothing alive: a session adds itself when made and removes itself in
    // its destructor.
    std::unordered_set<session*> sessions;
    int waiting_for_box = 0;
    bool stopping = false;

    // Must stay declared after per_address and sessions: members are destroyed in reverse order,
    // and destroying the loop drops its unrun handlers and with them the last sessions, whose
    // destructors still use both. The 1 says that one thread runs the loop; other threads may
    // still post to it.
    asio::io_context loop{1};
    tcp::acceptor acceptor{loop};
    asio::steady_timer accept_retry{loop};
    asio::steady_timer stop_timer{loop};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;

    server_state(const serve_options& o, box_service& b) : options(o), box(b) {}
    bool trusted(const std::string& address) const
    {
        for (const std::string& proxy : options.trusted_proxies)
            if (proxy == address)
                return true;
        return false;
    }
    bool finished = false; // the loop has ended: nothing more to stop
    void stop_when_idle()
    {
        // Reached from begin_stop and from each session's destructor, so whichever comes last ends
        // the loop. Once run() has returned, finished keeps sessions destroyed along with the loop
        // from calling into it.
        if (stopping && !finished && sessions.empty())
            loop.stop();
    }
};

std::string now_iso()
{
    // Seconds and milliseconds come from one reading of the clock, so they belong together. A
    // count of 5042 ms leaves 42, printed as ".042Z".
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 40> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    std::array<char, 8> millis{};
    std::snprintf(millis.data(), millis.size(), ".%03dZ", static_cast<int>(ms));
    return std::string(text.data(), n) + millis.data();
}

// Each pending operation's handler carries a shared_ptr to its session; when the last one returns
// without starting another operation, the session is destroyed and its socket closed. It therefore
// has to be made with make_shared before any method that starts an operation is called.
class session : public std::enable_shared_from_this<session> {
public:
    session(server_state& s, tcp::socket socket, std::string address, bool counted)
        : s_(s), socket_(std::move(socket)), timer_(s.loop), buffer_(buffer_limit), address_(std::move(address)),
          counted_(counted)
    {
        s_.sessions.insert(this);
    }
    ~session()
    {
        s_.sessions.erase(this);
        if (counted_) {
            // address_ has to be the very key accept_next counted under. An entry that falls to 0
            // is erased, so the map does not keep every address that ever connected.
            const auto found = s_.per_address.find(address_);
            if (found != s_.per_address.end() && --found->second <= 0)
                s_.per_address.erase(found);
        }
        s_.stop_when_idle();
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // A new connection goes straight to its header, so the request deadline runs from the moment
    // it is accepted, not the idle timeout.
    void start() { read_header(); }

    // At a stop: what is not in the middle of a request ends now.
    void stop_if_idle()
    {
        if (!in_flight_)
            close();
    }

private:
    enum class phase { idle, header, body, box, writing };

    void close()
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
    }

    // Sets the session's single deadline; a new expiry cancels the wait before it. When time runs
    // out it only sets timed_out_ and breaks off the socket's operation, whose own handler then
    // decides what follows.
    void arm(std::chrono::steady_clock::duration limit)
    {
        timed_out_ = false;
        timer_.expires_after(limit);
        // A wait cancelled just after it fired must not end the next one.
        const std::uint64_t armed = ++armed_;
        timer_.async_wait([self = shared_from_this(), armed](boost::system::error_code ec) {
            // If wait 3 has fired and is queued when arm starts wait 4, its handler finds 3
            // against 4 and does nothing.
            if (ec || armed != self->armed_)
                return;
            self->timed_out_ = true;
            boost::system::error_code ignored;
            // A body too slow still hears why; anything else just ends.
            if (self->phase_ == phase::body)
                self->socket_.cancel(ignored);
            else
                self->socket_.close(ignored);
        });
    }

    void wait_idle()
    {
        phase_ = phase::idle;
        in_flight_ = false;
        buffer_.shrink_to_fit();
        if (buffer_.size() > 0) // the next request is already here
            return read_header();
        arm(std::chrono::seconds(s_.options.idle_timeout_s));
        // Waits until there is something to read without reading it, so a quiet connection holds
        // no buffer space for it. It would not wake for bytes already in buffer_, which is why
        // those are looked at first.
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            self->timer_.cancel();
            if (ec || self->timed_out_ || self->s_.stopping)
                return self->close();
            self->read_header();
        });
    }

    void read_header()
    {
        phase_ = phase::header;
        started_ = clock_type::now();
        // A Beast parser takes one message, so each request gets a new one, with its limits set
        // before any byte is parsed.
        parser_.emplace();
        limit_parser(*parser_);
        arm(std::chrono::seconds(s_.options.request_deadline_s));
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                    self->timer_.cancel();
                                    self->on_header(ec);
                                });
    }

    void note_request()
    {
        // Copied out now, because dispatch gives the parser's request away and log needs both
        // after the answer is sent.
        const http_request& r = parser_->get();
        method_ = std::string(r.method_string());
        path_ = std::string(path_of(std::string_view(r.target().data(), r.target().size())));
    }

    void on_header(boost::system::error_code ec)
    {
        // The timer may fire after the header is complete but before this handler runs; the socket
        // is closed by then, so it counts as a timeout.
        if (timed_out_ && !ec)
            ec = asio::error::timed_out;
        if (ec) {
            // Headers trickled past the deadline, or nothing came at all:
            // the connection just ends. (The parser has taken a header it
            // refused out of the buffer, so the buffer cannot tell.)
            if (timed_out_ || !parser_->got_some())
                return close();
            in_flight_ = true;
            note_request();
            if (std::optional<http_answer> refused = refuse_unread(ec, false))
                return write(std::move(*refused), false);
            return close();
        }
        in_flight_ = true;
        note_request();
        if (std::optional<http_answer> refused = refuse_header(*parser_))
            return write(std::move(*refused), false);
        if (parser_->is_done())
            return dispatch();
        const auto expect = parser_->get().find(http::field::expect);
        if (expect != parser_->get().end() && boost::beast::iequals(expect->value(), "100-continue")) {
            // A client that asks first waits for this before its body.
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            // In this phase a timeout closes the socket, and read_body never starts. go_on is
            // static because the write goes on after this method returns.
            phase_ = phase::writing;
            arm(std::chrono::seconds(s_.options.request_deadline_s));
            return asio::async_write(socket_, asio::buffer(go_on.data(), go_on.size()),
                                     [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                                         self->timer_.cancel();
                                         if (e || self->timed_out_)
                                             return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body()
    {
        phase_ = phase::body;
        arm(std::chrono::seconds(s_.options.request_deadline_s));
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             self->timer_.cancel();
                             if (ec || self->timed_out_) {
                                 // A cancelled read reports only that it was aborted; the flag
                                 // tells refuse_unread that the deadline was the cause. The socket
                                 // is still open then, so the refusal can be written.
                                 if (std::optional<http_answer> refused = refuse_unread(ec, self->timed_out_))
                                     return self->write(std::move(*refused), false);
                                 return self->close();
                             }
                             self->dispatch();
                         });
    }

    void dispatch()
    {
        http_request request = parser_->release();
        parser_.reset();
        const bool keep_alive = request.keep_alive();
        if (std::optional<http_answer> view = organiser_view_answer(request))
            return write(std::move(*view), keep_alive);
        if (is_page_request(s_.place, request))
            return write(page_answer(s_.place, request), keep_alive);
        if (s_.waiting_for_box >= max_waiting_for_box) {
            box_response busy = refusal(503, "busy", "The box is very busy; your request was not taken. Try again.");
            busy.retry_after_s = 2;
            busy.log_note = "too many requests waiting for the box";
            s_.box.count_answer(busy);
            return write(answer_of(busy), keep_alive);
        }
        phase_ = phase::box;
        // Raised and lowered on the loop's thread only, so it needs no lock. The job below has to
        // post back even when the box throws, or this place would stay taken.
        ++s_.waiting_for_box;
        asio::post(*workers_,
                   [self = shared_from_this(), r = box_request_of(s_.place, request, address_), keep_alive]() mutable {
                       box_response answer;
                       try {
                           answer = self->s_.box.handle(r);
                       } catch (const std::exception& e) {
                           answer = refusal(500, "box_failed", "The box failed to answer; try again in a moment.");
                           answer.log_note = e.what();
                       }
                       self->s_.box.count_answer(answer);
                       // Taken first, because self is moved in the very call that needs the loop
                       // and could be empty by the time it is read. The move also leaves the pool
                       // no share of the session, so the session's destructor runs on the loop's
                       // thread.
                       server_state& s = self->s_;
                       asio::post(s.loop, [self = std::move(self), answer = std::move(answer), keep_alive]() {
                           --self->s_.waiting_for_box;
                           self->write(answer_of(answer), keep_alive);
                       });
                   });
    }

    void write(http_answer answer, bool keep_alive)
    {
        phase_ = phase::writing;
        // The answer and its head are kept in members because the write reads from them after this
        // method has returned.
        answer_ = std::move(answer);
        // Settled before the head is built, since answer_head is told whether the connection stays
        // open.
        keep_alive_ = keep_alive && !answer_.close && !s_.stopping;
        head_ = answer_head(answer_, keep_alive_);
        const std::string_view body = answer_.head_only ? std::string_view() : answer_.body();
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::buffer(body.data(), body.size())};
        arm(write_deadline);
        asio::async_write(socket_, buffers, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->timer_.cancel();
            self->log();
            if (ec || self->timed_out_)
                return self->close();
            if (!self->keep_alive_)
                return self->drain();
            self->wait_idle();
        });
    }

    // The answer sent, what the client still sends is read and dropped for
    // a moment before closing: closing on unread bytes would reset the
    // connection, and the client might never see why it was refused. Our
    // side stays open meanwhile: a client that sees it end while it still
    // sends its body may give up before it reads the answer.
    void drain()
    {
        phase_ = phase::writing;
        // Set once for the whole drain, so a client that keeps sending is still cut off after 2 s.
        arm(std::chrono::seconds(2));
        buffer_.clear();
        read_and_drop();
    }
    void read_and_drop()
    {
        // What is read is never committed, so the buffer stays empty and each read can use the
        // same space again.
        socket_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                    if (ec || self->timed_out_)
                                        return self->close();
                                    self->read_and_drop();
                                });
    }

    void log()
    {
        if (s_.options.quiet)
            return;
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - started_).count();
        // Method and path come from the client, so both are escaped before they reach the log.
        std::string line = now_iso() + " " + escaped_for_log(method_.empty() ? "-" : method_, 16) + " " +
                           escaped_for_log(path_.empty() ? "-" : path_) + " " + std::to_string(answer_.status);
        std::array<char, 32> latency{};
        std::snprintf(latency.data(), latency.size(), " %.1f ms", ms);
        line += latency.data();
        if (answer_.status >= 500 && !answer_.log_note.empty())
            line += " (" + escaped_for_log(answer_.log_note, 300) + ")";
        line += "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        method_.clear();
        path_.clear();
    }

public:
    asio::thread_pool* workers_ = nullptr;

private:
    server_state& s_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<request_parser> parser_;
    std::string address_;
    bool counted_;
    phase phase_ = phase::header;
    bool timed_out_ = false;
    std::uint64_t armed_ = 0;
    // True from a header's arrival, accepted or refused, until wait_idle. A stop closes only
    // sessions where it is false, so one still sending its header is cut off.
    bool in_flight_ = false;
    bool keep_alive_ = false;
    clock_type::time_point started_;
    std::string method_, path_;
    http_answer answer_;
    std::string head_;
};

// A connection over its address's limit hears why, if it listens at once.
void refuse_connection(tcp::socket& socket)
{
    static const std::string refused = [] {
        box_response r = refusal(429, "too_many_connections",
                                 "There are too many connections from your address; close some and try again.");
        r.retry_after_s = 10;
        http_answer a = answer_of(r);
        a.close = true;
        return answer_head(a, false) + a.owned;
    }();
    boost::system::error_code ignored;
    // This runs on the loop, so the write must not block: a client that does not read cannot hold
    // up the others, and what does not fit is dropped.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(refused.data(), refused.size()), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void accept_next(server_state& s, asio::thread_pool& workers)
{
    // One accept is pending at a time, and its handler starts the next. Asio does not run a
    // handler inside the call that starts its operation, so the calls do not pile up on the stack.
    s.acceptor.async_accept([&s, &workers](boost::system::error_code ec, tcp::socket socket) {
        if (s.stopping || !s.acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors: wait for some connections to end rather
            // than spin on the one that cannot be taken.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                s.accept_retry.expires_after(std::chrono::milliseconds(100));
                s.accept_retry.async_wait([&s, &workers](boost::system::error_code e) {
                    if (!e)
                        accept_next(s, workers);
                });
                return;
            }
            return accept_next(s, workers);
        }
        boost::system::error_code e;
        const tcp::endpoint peer = socket.remote_endpoint(e);
        if (e)
            return accept_next(s, workers);
        std::string address = peer.address().to_string();
        // An IPv4 client on an IPv6 socket shows up with a ::ffff: prefix. It is brought back to
        // its plain form, so that trusted and per_address know it by one name.
        if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string();
        const bool counted = !s.trusted(address);
        if (counted) {
            int& open = s.per_address[address];
            // With a limit of 64, a connection that finds 63 open is taken and makes 64; the next
            // one finds 64 and is refused without being counted.
            if (open >= s.options.connections_per_address) {
                refuse_connection(socket);
                return accept_next(s, workers);
            }
            ++open;
        }
        socket.set_option(tcp::no_delay(true), e);
        auto c = std::make_shared<session>(s, std::move(socket), std::move(address), counted);
        c->workers_ = &workers;
        c->start();
        accept_next(s, workers);
    });
}

void begin_stop(server_state& s)
{
    if (s.stopping)
        return;
    s.stopping = true;
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
    // Closing a session may end it, and it leaves the set as it does.
    std::vector<std::weak_ptr<session>> open;
    for (session* c : s.sessions)
        open.push_back(c->weak_from_this());
    // A weak_ptr that no longer locks belongs to a session that has ended meanwhile; locking keeps
    // the others alive through the call.
    for (const std::weak_ptr<session>& w : open)
        if (const std::shared_ptr<session> c = w.lock())
            c->stop_if_idle();
    // From here only pending work keeps run() going. A session waiting for the pool has none on
    // the loop, so it is the stop timer set next that keeps the loop there for its answer.
    s.keep_running.reset();
    s.stop_timer.expires_after(stop_grace);
    s.stop_timer.async_wait([&s](boost::system::error_code ec) {
        if (!ec)
            s.loop.stop();
    });
    s.stop_when_idle();
}

// As many open files as the system lets this process have: each connection is one.
std::uint64_t raise_open_files()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // The limit is read back after raising it, because the system may refuse: the result is what
    // is in force, or 0 when it could not be read at first.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace

// New threads inherit the mask, and sigwait needs the signals blocked. Unblocked, either signal
// would by default end the process before anything in flight is answered. Blocking them a second
// time changes nothing.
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
    server_state s(options, box);
    s.place.trusted_proxies = &options.trusted_proxies;
    if (!options.web.empty()) {
        if (const std::string e = load_page_files(options.web, s.page); !e.empty()) {
            std::fprintf(stderr, "ballotbox: %s\n", e.c_str());
            return 2;
        }
        s.place.page = &s.page;
    }
    const std::uint64_t open_files = raise_open_files();

    boost::system::error_code ec;
    tcp::resolver resolver(s.loop);
    const auto found = resolver.resolve(options.host, std::to_string(options.port),
                                        tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        std::fprintf(stderr, "ballotbox: cannot listen on %s: %s\n", options.host.c_str(), ec.message().c_str());
        return 2;
    }
    // Only the first address found is used, so a name with several is served on just one of them.
    const tcp::endpoint where = found.begin()->endpoint();
    // SO_REUSEADDR only lets a restarted box take its port back from
    // connections still closing; it never shares a port the way
    // SO_REUSEPORT would, so a second box cannot take half the requests.
    s.acceptor.open(where.protocol(), ec);
    if (!ec)
        s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        s.acceptor.bind(where, ec);
    if (ec == asio::error::address_in_use) {
        std::fprintf(stderr,
                     "ballotbox: port %d on %s is taken, by another box or another program; stop that, "
                     "or give --listen another port\n",
                     options.port, options.host.c_str());
        return 2;
    }
    if (!ec)
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "ballotbox: cannot listen on %s:%d: %s\n", options.host.c_str(), options.port,
                     ec.message().c_str());
        return 2;
    }
    // With port 0 the system picks a port; this reads back which.
    const int port = s.acceptor.local_endpoint().port();

    // Comes before the pool and the stopper are made, so that both inherit the mask. Each return
    // of 2 lies above this point: leaving with the stopper unjoined would end the process through
    // std::terminate.
    const sigset_t stops = block_stop_signals();
    asio::thread_pool workers(static_cast<std::size_t>(options.threads));
    // An ordinary thread waits for the signal and posts begin_stop to the loop, so the stop runs
    // between other handlers and needs no lock. It takes one signal and ends.
    std::thread stopper([&s, stops] {
        int signal = 0;
        sigwait(&stops, &signal);
        asio::post(s.loop, [&s] { begin_stop(s); });
    });

    std::string proxies;
    for (const std::string& p : options.trusted_proxies)
        proxies += (proxies.empty() ? "" : ", ") + p;
    if (s.place.page)
        std::fprintf(stderr, "ballotbox: serving the page of %s (%zu files, from its manifest)\n", options.web.c_str(),
                     s.page.files.size());
    else
        std::fprintf(stderr, "ballotbox: serving no page (no --web), only the box's answers\n");
    std::fprintf(stderr,
                 "ballotbox: %d threads for the box; at most %d connections from one address%s%s; %d s for a "
                 "request's header and %d s for its body; idle connections closed after %d s; %llu open files "
                 "allowed\n",
                 options.threads, options.connections_per_address, proxies.empty() ? "" : ", none for ",
                 proxies.c_str(), options.request_deadline_s, options.request_deadline_s, options.idle_timeout_s,
                 static_cast<unsigned long long>(open_files));
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::printf("listening on http://%s:%d/\n", host.c_str(), port);
    // Output to a pipe is held in a buffer, so without the flush a program waiting for this line
    // to learn the port would not see it.
    std::fflush(stdout);

    // Its heartbeat names it by where it listens.
    box.start_reporting(host + ":" + std::to_string(port));
    s.keep_running.emplace(s.loop.get_executor());
    accept_next(s, workers);
    s.loop.run();
    s.finished = true;
    const bool clean = s.sessions.empty();
    if (!options.quiet && !clean)
        std::fprintf(stderr, "ballotbox: stopped with %zu connections still open\n", s.sessions.size());
    // The box's threads finish what they hold; their answers have nowhere to go.
    workers.join();
    // Stopped by itself: the stopper still waits for a signal.
    if (!s.stopping)
        pthread_kill(stopper.native_handle(), SIGTERM);
    // Joined while s still exists, because the stopper's last act is to post to its loop. When the
    // signal was sent just above to wake it, the begin_stop it posts is never run, as the loop has
    // ended.
    stopper.join();
    return 0;
}

} // namespace ballotbox
