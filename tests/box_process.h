#pragma once
// A real `ballotbox serve` on a free loopback port, for the tests and the
// benchmark: started in a folder of its own, its port read from what it
// prints, stopped with SIGTERM or killed outright.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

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
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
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
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // SIGTERM and the status it ends with (-1: it had to be killed).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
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

} // namespace test_support
