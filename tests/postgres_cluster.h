#pragma once
// A throwaway PostgreSQL cluster of Debian's postgresql package for the
// tests: initdb into a temporary folder as an unprivileged user (the
// `postgres` account when the tests run as root), the server on a Unix
// socket in that folder and a free port, removed when this goes. It throws
// when the cluster cannot be made or started, so a test fails, never passes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

class postgres_cluster {
public:
    postgres_cluster()
    {
        const char* bin = std::getenv("STARFIELD_POSTGRES_BIN");
        bin_ = bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
        if (!std::filesystem::exists(bin_ + "/initdb"))
            throw std::runtime_error(bin_ + "/initdb is missing: install Debian's postgresql package (make deps)");
        std::string dir = (std::filesystem::temp_directory_path() / "starfield_pg_XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            throw std::runtime_error("no folder for the cluster");
        dir_ = dir;
        if (::geteuid() == 0) {
            // The server refuses to run as root.
            const passwd* user = ::getpwnam("postgres");
            if (!user)
                throw std::runtime_error("running as root, and there is no postgres user to run the cluster as");
            if (::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0)
                throw std::runtime_error("the cluster's folder cannot be given to postgres");
            as_user_ = "runuser -u postgres -- ";
            user_ = "postgres";
        } else {
            const passwd* me = ::getpwuid(::geteuid());
            user_ = me ? me->pw_name : "postgres";
        }
        port_ = free_port();
        run(as_user_ + bin_ + "/initdb -D " + dir_ + "/data -U " + user_ + " --auth=trust -E UTF8 --no-instructions >" + dir_ +
                "/initdb.log 2>&1",
            "initdb");
        start();
    }
    ~postgres_cluster()
    {
        if (running_)
            std::system((as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1").c_str());
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    postgres_cluster(const postgres_cluster&) = delete;
    postgres_cluster& operator=(const postgres_cluster&) = delete;

    void start()
    {
        run(as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -w -t 30 -l " + dir_ + "/server.log -o \"-k " + dir_ +
                " -p " + std::to_string(port_) + " -c listen_addresses='' -c max_connections=300\" start >/dev/null",
            "pg_ctl start");
        running_ = true;
    }
    // Stopped at once, as by a crash (immediate), or cleanly.
    void stop(bool immediate = true)
    {
        run(as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -w -m " + (immediate ? "immediate" : "fast") +
                " stop >/dev/null",
            "pg_ctl stop");
        running_ = false;
    }

    // A new, empty database, and the libpq string that reaches it.
    std::string new_database(const std::string& name)
    {
        run(as_user_ + bin_ + "/createdb -h " + dir_ + " -p " + std::to_string(port_) + " -U " + user_ + " " + name,
            "createdb " + name);
        return connection(name);
    }
    std::string connection(const std::string& database) const
    {
        return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + user_ + " dbname=" + database;
    }
    const std::string& folder() const { return dir_; }

private:
    void run(const std::string& command, const std::string& what)
    {
        const std::string in_folder = as_user_.empty() ? command : "cd / && " + command;
        if (std::system(in_folder.c_str()) != 0)
            throw std::runtime_error(what + " failed; see " + dir_ + " (" + command + ")");
    }
    static int free_port()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    std::string bin_, dir_, as_user_, user_;
    int port_ = 0;
    bool running_ = false;
};

} // namespace test_support
