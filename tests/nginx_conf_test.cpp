// The shipped nginx.conf in front of a real box: the same file, with only
// its addresses, certificates and log paths changed for a loopback run.
// An old link's key is answered by nginx itself and logged nowhere; a
// database restart reaches the voter as the box's own 503.

#include "ballot/ballot_file.h"
#include "box_process.h"
#include "loopback.h"
#include "postgres_cluster.h"
#include "test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using test_support::box_process;
using test_support::program;
using test_support::read_file;
using test_support::run_binary;
using test_support::working_folder;
using test_support::write_file;

// The list has two entries, each a title line followed by a program line, which is why ballot_of
// makes two blocks. The first test also compares these exact bytes with what comes back through
// nginx.
const std::string list = "One\r\none\r\nTwo\r\ntwo\r\n";
std::string ballot_of(const std::string& handle)
{
    ballot::ballot_contents c;
    c.handle = handle;
    c.blocks.resize(2);
    return ballot::format_ballot(c);
}
const std::string ballot_bytes = ballot_of("wendy");

// nginx in the foreground on the shipped server blocks, its four boxes all
// pointing at the test's one.
class nginx_process {
public:
    // Rewrites the shipped file for loopback, lets nginx check it, starts nginx as a child and
    // returns once it answers. A missing binary, a file that does not load and a server that stays
    // silent each end in an exception that says which it was.
    nginx_process(const std::filesystem::path& folder, int box_port) : folder_(folder)
    {
        if (!std::filesystem::exists("/usr/sbin/nginx"))
            throw std::runtime_error("/usr/sbin/nginx is missing: install Debian's nginx package (make deps)");
        std::string conf = read_file(std::string(STARFIELD_SOURCE_DIR) + "/ballotbox/deploy/nginx.conf");
        https_port_ = test_support::free_loopback_port();
        http_port_ = test_support::free_loopback_port();
        conf =
            std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:808[1-4]"), "127.0.0.1:" + std::to_string(box_port));
        // The new listen line drops ssl, so the tests can speak plain HTTP to the site that
        // normally needs TLS. The pattern is the exact text of the shipped line: regex_replace
        // leaves the file unchanged without an error when nothing matches, so a reworded listen
        // line has to be reworded here too.
        conf = std::regex_replace(conf, std::regex("listen 443 ssl http2;"),
                                  "listen 127.0.0.1:" + std::to_string(https_port_) + ";");
        conf =
            std::regex_replace(conf, std::regex("listen 80;"), "listen 127.0.0.1:" + std::to_string(http_port_) + ";");
        // Takes out whole ssl_ directive lines, with the newline in front of each. The
        // certificates they name belong to the deployed machine, and nginx would refuse to load
        // without them.
        conf = std::regex_replace(conf, std::regex("\n *ssl_[a-z_]+ [^\n]*;"), "");
        // Joining an empty name gives the folder a trailing slash, so /var/log/nginx/ballotbox.log
        // becomes ballotbox.log inside the test's folder, where logs() reads it.
        conf = std::regex_replace(conf, std::regex("/var/log/nginx/"), (folder / "").string());
        write_file(folder / "ballotbox.conf", conf);
        const std::string dir = folder.string();
        // The wrapper supplies what surrounds the server blocks. "daemon off" keeps nginx as the
        // direct child, so pid_ is the process to signal and wait for. Started as root, nginx
        // would otherwise switch its workers to another user, who may have no rights in this
        // folder. The pid file, logs and temporary paths all stay in the folder.
        write_file(folder / "nginx.conf", std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\npid " +
                                              dir + "/nginx.pid;\nerror_log " + dir +
                                              "/error.log info;\nevents {}\nhttp {\n  client_body_temp_path " + dir +
                                              "/body;\n  proxy_temp_path " + dir + "/proxy;\n  include " + dir +
                                              "/ballotbox.conf;\n}\n");
        // The check runs before the fork so that a mistake in the file shows up with nginx's own
        // explanation, which 2>&1 puts into the exception's text.
        const auto test = run_binary("/usr/sbin/nginx -t -c " + dir + "/nginx.conf 2>&1");
        if (test.status != 0)
            throw std::runtime_error("the shipped nginx.conf does not load: " + test.out);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-c", (dir + "/nginx.conf").c_str(), nullptr);
            ::_exit(127);
        }
        // Tries up to 100 times with 50 ms between, about five seconds. Any HTTP answer counts,
        // whatever its status, so nginx is taken as ready even when no box stands behind it; the
        // last test depends on that.
        for (int i = 0; i < 100; ++i) {
            httplib::Client c("127.0.0.1", https_port_);
            if (c.Get("/healthz"))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("nginx did not start: " + read_file(folder / "error.log"));
    }
    // SIGQUIT lets nginx finish its open requests. Waiting for it then reaps the child, so nginx
    // is gone before the box and the folder, which each test declares earlier and which are
    // therefore destroyed later.
    ~nginx_process()
    {
        ::kill(pid_, SIGQUIT);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same child a second time.
    nginx_process(const nginx_process&) = delete;
    nginx_process& operator=(const nginx_process&) = delete;

    int port() const { return https_port_; }
    int plain_port() const { return http_port_; }
    std::string logs() const { return read_file(folder_ / "ballotbox.log") + read_file(folder_ / "error.log"); }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int https_port_ = 0, http_port_ = 0;
};

// The key a sheet printed before the fragment carried it.
const std::string printed_key = "BCDF-GH23";

// Follows a key in the query through both listeners, then looks for it in the logs of nginx and of
// the box. The folder comes first because the box and nginx both work inside it.
TEST(nginx_conf, an_old_link_s_key_is_moved_into_the_fragment_and_reaches_no_box_and_no_log)
{
    working_folder folder("nginx_old_link");
    write_file("nxv.dat", list);
    const std::string box_log = (folder.path() / "box.log").string();
    box_process box(program("ballotbox"), folder.path().string(), {}, box_log);
    nginx_process nginx(folder.path(), box.port());

    struct visit {
        int port;
        // Just the end of Location is compared, since the scheme and host in front of it come from
        // the shipped file.
        std::string target, location_ends;
    };
    const std::vector<visit> visits = {
        {nginx.port(), "/?key=" + printed_key, "/#key=" + printed_key},
        {nginx.port(), "/?program=stagger&key=" + printed_key, "/#key=" + printed_key},
        // Not a key's symbols: the query goes, nothing is carried over.
        {nginx.port(), "/?key=%0d%0aSet-Cookie:%20x", "/"},
        {nginx.plain_port(), "/?key=" + printed_key, "/#key=" + printed_key},
    };
    for (const visit& v : visits) {
        // The client does not follow redirects unless told to, so the redirect itself is what gets
        // checked.
        httplib::Client c("127.0.0.1", v.port);
        const auto r = c.Get(v.target);
        ASSERT_TRUE(r) << v.target;
        EXPECT_TRUE(r->status == 301 || r->status == 302) << v.target << " " << r->status;
        const std::string location = r->get_header_value("Location");
        // The length is checked first: with a Location shorter than the expected end, the
        // subtraction would wrap round and compare would throw. An end of 15 characters in a
        // Location of 26 is compared from position 11.
        EXPECT_TRUE(location.size() >= v.location_ends.size() &&
                    location.compare(location.size() - v.location_ends.size(), std::string::npos, v.location_ends) == 0)
            << v.target << " -> " << location;
        // The decoded %0d%0a in the third target must not break out of Location into a header line
        // of its own.
        EXPECT_FALSE(r->has_header("Set-Cookie"));
    }
    // A page request with another query goes through, without it.
    httplib::Client c("127.0.0.1", nginx.port());
    const auto page = c.Get("/api/list?secret=" + printed_key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, list);

    // The logs are written by other processes. Without the pause, a key that was about to be
    // logged could be missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(nginx.logs().find(printed_key), std::string::npos) << nginx.logs();
    EXPECT_EQ(read_file(box_log).find(printed_key), std::string::npos) << read_file(box_log);
}

// The keys are made and the box is started while the database is up, so it is a running box that
// loses its store and gets it back.
TEST(nginx_conf, a_database_restart_reaches_the_voter_as_the_box_s_503_and_no_box_is_given_up)
{
    working_folder folder("nginx_database_restart");
    test_support::postgres_cluster cluster;
    write_file("db.conf", cluster.new_database("nginx_box") + "\n");
    ::chmod("db.conf", 0600);
    write_file("nxv.dat", list);
    const std::vector<std::string> store = {"--store", "postgresql", "--database-file", "db.conf"};
    const auto keys = run_binary(program("ballotbox") + " keys --count 2 --sheet sheet.html --store postgresql "
                                                        "--database-file db.conf 2>/dev/null");
    ASSERT_EQ(keys.status, 0);
    const std::string key1 = keys.out.substr(0, keys.out.find('\n'));
    // The output has one key a line. With "AAAA\nBBBB\n" key1 has 4 characters, the second newline
    // is at 9, and key2 is the 9 - 4 - 1 = 4 characters from position 5.
    const std::string key2 = keys.out.substr(key1.size() + 1, keys.out.find('\n', key1.size() + 1) - key1.size() - 1);
    std::vector<std::string> args = store;
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1", "--quiet"});
    box_process box(program("ballotbox"), folder.path().string(), args, (folder.path() / "box.log").string());
    nginx_process nginx(folder.path(), box.port());

    // Each try uses a new client. The 40-second read timeout leaves room for a box that is slow to
    // give up on its database, so that its answer is seen and not a timeout of the client.
    const auto hand_in = [&](const std::string& key, const std::string& id) {
        httplib::Client c("127.0.0.1", nginx.port());
        c.set_read_timeout(40, 0);
        return c.Post("/api/ballot", {{"X-Vote-Key", key}, {"X-Submission-Id", id}}, ballot_bytes,
                      "application/octet-stream");
    };
    cluster.stop(true);
    int refused = 0;
    // Twenty refusals in a row, each under a submission id of its own, give nginx ample reason to
    // stop using the box if it counted a 503 as a failure.
    for (int i = 0; i < 20; ++i) {
        const auto r = hand_in(key1, "restart-" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503) << r->body;
        EXPECT_NE(r->body.find("cannot store ballots just now"), std::string::npos) << r->body;
        EXPECT_TRUE(r->has_header("Retry-After"));
        refused += r->status == 503;
    }
    EXPECT_EQ(refused, 20);
    cluster.start();
    // The box comes back at once: nginx never marked it down for its 503s.
    bool received = false;
    // Allows about five seconds for the box to find its database again. A 503 is tolerated
    // meanwhile, a 502 is not. The id stays the same over the tries, so they are repeats of one
    // submission.
    for (int i = 0; i < 50 && !received; ++i) {
        const auto r = hand_in(key2, "after-restart");
        ASSERT_TRUE(r);
        ASSERT_NE(r->status, 502) << r->body;
        received = r->status == 200;
        if (!received)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(received);
}

// Nothing listens on the port given as the box's, so the body and the Retry-After of 5 must come
// from nginx's own configuration.
TEST(nginx_conf, no_box_at_all_is_a_503_with_a_sentence_and_retry_after)
{
    working_folder folder("nginx_no_box");
    nginx_process nginx(folder.path(), test_support::free_loopback_port());
    httplib::Client c("127.0.0.1", nginx.port());
    const auto r = c.Post("/api/ballot", ballot_bytes, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->body.find("\"store_unavailable\""), std::string::npos) << r->body;
    EXPECT_EQ(r->get_header_value("Retry-After"), "5");
}

} // namespace
