#pragma once
// A throwaway PostgreSQL cluster of Debian's postgresql package for the
// tests: initdb into a temporary folder as an unprivileged user (the
// `postgres` account when the tests run as root), the server on a Unix
// socket in that folder and a free port, removed when this goes, or when
// making it fails. It throws when the cluster cannot be made or started, so
// a test fails, never passes.

#include "loopback.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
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
        const passwd* user = nullptr;
        if (::geteuid() == 0) {
            // The server refuses to run as root.
            user = ::getpwnam("postgres");
            if (!user)
                throw std::runtime_error("running as root, and there is no postgres user to run the cluster as");
        }
        std::string dir = (folder_for(user) / "starfield_pg_XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            throw std::runtime_error("no folder for the cluster in " + dir);
        dir_ = dir;
        try {
            if (user) {
                if (::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0)
                    throw std::runtime_error("the cluster's folder cannot be given to postgres");
                as_user_ = "runuser -u postgres -- ";
                user_ = "postgres";
            } else {
                const passwd* me = ::getpwuid(::geteuid());
                user_ = me ? me->pw_name : "postgres";
            }
            port_ = free_loopback_port();
            run(as_user_ + bin_ + "/initdb -D " + dir_ + "/data -U " + user_ +
                    " --auth=trust -E UTF8 --no-instructions >" + dir_ + "/initdb.log 2>&1",
                "initdb", "/initdb.log");
            start();
        } catch (...) {
            remove();
            throw;
        }
    }
    ~postgres_cluster() { remove(); }
    postgres_cluster(const postgres_cluster&) = delete;
    postgres_cluster& operator=(const postgres_cluster&) = delete;

    void start()
    {
        run(as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -w -t 30 -l " + dir_ + "/server.log -o \"-k " + dir_ +
                " -p " + std::to_string(port_) + " -c listen_addresses='' -c max_connections=300\" start >/dev/null",
            "pg_ctl start", "/server.log");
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
    // The folder goes with the cluster, so a failure says what its log said.
    void run(const std::string& command, const std::string& what, const std::string& log = "")
    {
        const std::string in_folder = as_user_.empty() ? command : "cd / && " + command;
        if (std::system(in_folder.c_str()) == 0)
            return;
        std::string said;
        if (!log.empty()) {
            std::ifstream in(dir_ + log);
            said = std::string(std::istreambuf_iterator<char>(in), {});
        }
        throw std::runtime_error(what + " failed (" + command + ")" + (said.empty() ? "" : ":\n" + said));
    }
    void remove()
    {
        if (running_)
            std::system((as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1").c_str());
        running_ = false;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // TMPDIR, unless the server's user cannot reach into it (a private 0700
    // folder of root's) or its socket's path would be too long for a Unix
    // socket: then /tmp.
    static std::filesystem::path folder_for(const passwd* user)
    {
        std::error_code failed;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(failed);
        if (failed)
            return "/tmp";
        constexpr std::size_t socket_path_room = 107 - sizeof "/starfield_pg_XXXXXX/.s.PGSQL.65535";
        if (tmp.string().size() > socket_path_room)
            return "/tmp";
        if (!user)
            return tmp;
        for (std::filesystem::path p = std::filesystem::absolute(tmp);; p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0)
                return "/tmp";
            const bool passes = st.st_uid == user->pw_uid   ? (st.st_mode & S_IXUSR) != 0
                                : st.st_gid == user->pw_gid ? (st.st_mode & S_IXGRP) != 0
                                                            : (st.st_mode & S_IXOTH) != 0;
            if (!passes)
                return "/tmp";
            if (p == p.root_path())
                return tmp;
        }
    }

    std::string bin_, dir_, as_user_, user_;
    int port_ = 0;
    bool running_ = false;
};

} // namespace test_support
