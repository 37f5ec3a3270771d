#pragma once
// A real `ballotbox serve` on a free loopback port, for the tests and the
// benchmark: started in a folder of its own, its port read from what it
// prints, stopped with SIGTERM or killed outright.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

// A member of a box's JSON answer as text: a string's characters, anything
// else as JSON writes it ("" when there is no such member).
inline std::string answer_field(const std::string& json, const std::string& name)
{
    const nlohmann::json answer = nlohmann::json::parse(json, nullptr, false);
    if (!answer.is_object() || !answer.contains(name))
        return {};
    const nlohmann::json& value = answer[name];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

class box_process {
public:
    // Runs `ballotbox serve ARGS --listen 127.0.0.1:PORT` in folder (port 0:
    // any free one), its standard error to stderr_file; throws when it does
    // not say it listens within wait_s seconds.
    box_process(const std::string& binary, const std::string& folder, std::vector<std::string> args,
                const std::string& stderr_file, int port = 0, int wait_s = 10)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the box");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0)
                ::dup2(err, 2);
            if (::chdir(folder.c_str()) != 0)
                ::_exit(127);
            std::vector<std::string> all = {binary, "serve"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back("--listen");
            all.push_back("127.0.0.1:" + std::to_string(port));
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
        while (line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char c[256];
            const ssize_t n = ::read(out_, c, sizeof c);
            if (n <= 0)
                break;
            line.append(c, static_cast<std::size_t>(n));
        }
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on http://", 0) != 0 || colon == std::string::npos) {
            kill_now();
            throw std::runtime_error("the box did not start: \"" + line + "\"");
        }
        port_ = std::stoi(line.substr(colon + 1));
    }
    ~box_process()
    {
        if (pid_ > 0)
            stop();
        if (out_ >= 0)
            ::close(out_);
    }
    box_process(const box_process&) = delete;
    box_process& operator=(const box_process&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The most memory the box has held so far (VmHWM), in KiB; 0 when unknown.
    long peak_kib() const
    {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
        if (!f)
            return 0;
        char line[256];
        long kib = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
                break;
        std::fclose(f);
        return kib;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // SIGTERM and the status it ends with (-1: it had to be killed).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        return wait_for_exit(10);
    }
    // The status it ends with by itself within wait_s seconds (-1: it had to be killed).
    int wait_for_exit(int wait_s)
    {
        for (int i = 0; i < wait_s * 20; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill_now();
        return -1;
    }
    void kill_now()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// One answer as it came over the wire: status -1 when none came.
struct http_reply {
    int status = -1;
    std::string head, body;
    // A header's value ("" when absent), the name in any case.
    std::string header(const std::string& name) const
    {
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (head.size() - at > name.size() && head[at + name.size()] == ':' &&
                std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                std::size_t start = at + name.size() + 1;
                while (start < head.size() && head[start] == ' ')
                    ++start;
                return head.substr(start, head.find("\r\n", start) - start);
            }
        }
        return {};
    }
};

// A TCP connection to the box from a loopback address of our choosing
// (127.x.y.z: each is its own peer to the box), bytes in and out as given.
class raw_connection {
public:
    raw_connection(int port, const std::string& from = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~raw_connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    raw_connection(raw_connection&& o) noexcept : fd_(o.fd_), left_(std::move(o.left_)) { o.fd_ = -1; }
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;
    raw_connection& operator=(raw_connection&& o) noexcept
    {
        if (this != &o) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = o.fd_;
            left_ = std::move(o.left_);
            o.fd_ = -1;
        }
        return *this;
    }

    bool is_open() const { return fd_ >= 0; }
    bool send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }
    // One answer (its body by Content-Length, or up to the close), within wait_ms.
    http_reply read_reply(int wait_ms = 10000, bool head_only = false)
    {
        http_reply r;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        std::string& in = left_;
        std::size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!more(deadline))
                return r;
        r.head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        if (r.head.rfind("HTTP/1.", 0) == 0 && r.head.size() > 12)
            r.status = std::atoi(r.head.c_str() + 9);
        const std::string length = r.header("Content-Length");
        if (head_only || r.status == 304 || r.status == 100)
            return r;
        if (length.empty()) {
            while (more(deadline)) {
            }
            r.body = std::move(in);
            in.clear();
            return r;
        }
        const std::size_t want = std::stoul(length);
        while (in.size() < want)
            if (!more(deadline))
                break;
        r.body = in.substr(0, want);
        in.erase(0, std::min(want, in.size()));
        return r;
    }
    // Whether the box ends the connection within wait_ms (what it sends
    // meanwhile is dropped).
    bool closed_within(int wait_ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (true) {
            left_.clear();
            if (!more(deadline))
                return std::chrono::steady_clock::now() < deadline;
        }
    }

private:
    bool more(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char c[16384];
        const ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0)
            return false;
        left_.append(c, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string left_;
};

// As many open files as this process may have: a load test's connections.
inline void raise_open_files()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace test_support
