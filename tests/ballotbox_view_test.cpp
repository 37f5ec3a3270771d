// The organisers' live view: GET /api/overview and /organiser on the real
// box over HTTP, on both stores; refusals and 503s counted in the store, each
// box's heartbeat, and `ballotbox status` telling the same figures.

#include "ballot/ballot_file.h"
#include "ballotbox/box.h"
#include "box_process.h"
#include "box_tests.h"
#include "postgres_cluster.h"
#include "test_support.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace {

using test_support::ballot_of;
using test_support::box_process;
using test_support::cluster;
using test_support::kind_name;
using test_support::lines_of;
using test_support::program;
using test_support::run_binary;
using test_support::store_kind;
using test_support::working_folder;
using test_support::write_file;
using json = nlohmann::json;

const std::string list = "One\r\none\r\nTwo\r\ntwo\r\nThree\r\nthree\r\n";
const std::string token = "organisers-token-of-the-view-test";

// A box with its store (a file here, or a new database of a cluster) and keys.
struct view_box {
    working_folder folder{"ballotbox_view"};
    std::string options; // naming the store on a command line
    std::vector<std::string> store_args;
    std::vector<std::string> keys;
    std::unique_ptr<box_process> box;
    std::string log = (folder.path() / "box.log").string();

    explicit view_box(store_kind kind, test_support::postgres_cluster* own = nullptr)
    {
        if (kind == store_kind::postgresql) {
            static int databases = 0;
            test_support::postgres_cluster& c = own ? *own : cluster();
            write_file("db.conf",
                       c.new_database("view_" + std::to_string(::getpid()) + "_" + std::to_string(++databases)) + "\n");
            ::chmod("db.conf", 0600);
            options = " --store postgresql --database-file db.conf";
            store_args = {"--store", "postgresql", "--database-file", "db.conf"};
        }
        write_file("nxv.dat", list);
        keys = lines_of(run(" keys --count 4 --sheet sheet.html 2>/dev/null").out);
        write_file("token", token + "\n");
        ::chmod("token", 0600);
        start();
    }
    void start()
    {
        std::vector<std::string> args = {"--token-file", "token", "--quiet"};
        args.insert(args.end(), store_args.begin(), store_args.end());
        box = std::make_unique<box_process>(program("ballotbox"), folder.path().string(), args, log);
    }
    test_support::process_result run(const std::string& words) const
    {
        const std::size_t redirect = words.find_first_of("<>");
        const std::string tail = redirect == std::string::npos ? "" : " " + words.substr(redirect - 1);
        const std::string head = redirect == std::string::npos ? words : words.substr(0, redirect - 1);
        return run_binary(program("ballotbox") + head + options + tail);
    }
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", box->port());
        c.set_read_timeout(10, 0);
        return c;
    }
};

httplib::Headers organisers()
{
    return {{"Authorization", "Bearer " + token}};
}

json overview_of(httplib::Client& c)
{
    const auto r = c.Get("/api/overview", organisers());
    if (!r || r->status != 200)
        return json();
    return json::parse(r->body, nullptr, false);
}

// The overview once `until` holds of it (reports come every second), or the last one after 10 s.
json overview_when(httplib::Client& c, const std::function<bool(const json&)>& until)
{
    json o;
    for (int i = 0; i < 100; ++i) {
        o = overview_of(c);
        if (o.is_object() && until(o))
            return o;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return o;
}

std::int64_t refusals(const json& o, const std::string& reason)
{
    return o.is_object() ? o["refusals"].value(reason, std::int64_t{0}) : -1;
}

std::int64_t taken(const json& o)
{
    std::int64_t n = 0;
    if (o.is_object())
        for (const json& m : o["taken_by_minute"])
            n += m["count"].get<std::int64_t>();
    return n;
}

const json* box_row(const json& o, int port)
{
    if (!o.is_object())
        return nullptr;
    for (const json& b : o["boxes"])
        if (b["box"] == "127.0.0.1:" + std::to_string(port))
            return &b;
    return nullptr;
}

int post(httplib::Client& c, const std::string& key, const std::string& id, const std::string& bytes,
         const std::string& based_on = "")
{
    httplib::Headers h = {{"X-Vote-Key", key}, {"X-Submission-Id", id}};
    if (!based_on.empty())
        h.emplace("X-Based-On", based_on);
    const auto r = c.Post("/api/ballot", h, bytes, "application/octet-stream");
    return r ? r->status : -1;
}

class view_on_each_store : public testing::TestWithParam<store_kind> {};
INSTANTIATE_TEST_SUITE_P(each_store, view_on_each_store, testing::Values(store_kind::sqlite, store_kind::postgresql),
                         kind_name);

TEST_P(view_on_each_store, the_overview_is_for_the_organisers_only)
{
    view_box b(GetParam());
    httplib::Client c = b.client();
    struct auth_case {
        httplib::Headers headers;
        int status;
        std::string error;
    };
    const std::vector<auth_case> cases = {
        {{}, 401, "no_token"},
        {{{"Authorization", "Bearer not-the-organisers-token"}}, 403, "wrong_token"},
        {{{"Authorization", token}}, 401, "no_token"}, // the scheme is needed
        {{{"X-Vote-Key", b.keys[0]}}, 401, "no_token"},
        {organisers(), 200, ""},
    };
    for (const auth_case& a : cases) {
        const auto r = c.Get("/api/overview", a.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, a.status) << r->body;
        EXPECT_EQ(test_support::answer_field(r->body, "error"), a.error) << r->body;
    }
    const auto wrong_method = c.Post("/api/overview", organisers(), "", "text/plain");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
    const json o = overview_of(c);
    ASSERT_TRUE(o.is_object());
    EXPECT_EQ(o["keys"], 4);
    EXPECT_EQ(o["keys_used"], 0);
    EXPECT_EQ(o["voting"]["state"], "open");
    EXPECT_GT(o["now_ns"].get<std::int64_t>(), 0);
    // Nothing of a key in it, nor of the token.
    for (const std::string& k : b.keys)
        EXPECT_EQ(o.dump().find(k), std::string::npos);
    EXPECT_EQ(o.dump().find(token), std::string::npos);
}

TEST_P(view_on_each_store, figures_move_as_ballots_and_refusals_come_in)
{
    view_box b(GetParam());
    httplib::Client c = b.client();
    ASSERT_EQ(post(c, b.keys[0], "first-of-ann", ballot_of("ann", {1, 2, 3})), 200);
    ASSERT_EQ(post(c, b.keys[1], "first-of-bob", ballot_of("bob", {3, 2, 1})), 200);
    // Each refusal by its word, some twice.
    struct refusal_case {
        std::string word;
        int times;
        std::function<int()> send;
    };
    const std::vector<refusal_case> cases = {
        {"unknown_key", 3,
         [&] {
             return post(c, "BCDF-GH23", "unknown-key-1", ballot_of("x", {1, 1, 1}));
         }},
        {"not_a_ballot", 2, [&] { return post(c, b.keys[2], "not-a-ballot", "hello"); }},
        {"newer_ballot", 1,
         [&] {
             return post(c, b.keys[0], "second-of-ann", ballot_of("ann", {3, 3, 3}));
         }},
        {"handle_taken", 1,
         [&] {
             return post(c, b.keys[2], "taken-handle", ballot_of("bob", {1, 1, 1}));
         }},
    };
    for (const refusal_case& r : cases)
        for (int i = 0; i < r.times; ++i)
            EXPECT_GE(r.send(), 400) << r.word;
    json o = overview_when(c, [&](const json& j) {
        for (const refusal_case& r : cases)
            if (refusals(j, r.word) != r.times)
                return false;
        return taken(j) == 2;
    });
    for (const refusal_case& r : cases)
        EXPECT_EQ(refusals(o, r.word), r.times) << r.word << ": " << o.dump();
    EXPECT_EQ(taken(o), 2) << o.dump();
    EXPECT_EQ(o["keys_used"], 2);
    EXPECT_EQ(o["unavailable"], 0);

    // Closed by the organisers: a hand-in is refused as closed, and counted.
    const auto closed = c.Post("/api/close", organisers(), "", "text/plain");
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->status, 200);
    EXPECT_EQ(post(c, b.keys[3], "after-close", ballot_of("cy", {1, 2, 3})), 403);
    o = overview_when(c, [](const json& j) { return refusals(j, "closed") == 1; });
    EXPECT_EQ(refusals(o, "closed"), 1) << o.dump();
    EXPECT_EQ(o["voting"]["state"], "closed");
    EXPECT_FALSE(o["voting"]["closes"].is_null());

    // The command tells the same figures, counts kept across the box's stop
    // (two hand-ins in the last 15 minutes, whichever minute they fell in).
    ASSERT_EQ(b.box->stop(), 0);
    const auto status = b.run(" status 2>&1");
    ASSERT_EQ(status.status, 0) << status.out;
    for (const std::string& line :
         {std::string("  unknown_key            3"), std::string("  not_a_ballot           2"),
          std::string("  closed                 1"), std::string("503s:         0"), std::string(", 0.1 over 15\n")})
        EXPECT_NE(status.out.find(line), std::string::npos) << line << " in\n" << status.out;
}

TEST_P(view_on_each_store, a_heartbeat_appears_for_each_box_and_ages_once_it_stops)
{
    view_box b(GetParam());
    httplib::Client c = b.client();
    const int first_port = b.box->port();
    const pid_t first_pid = b.box->pid();
    json o = overview_when(c, [&](const json& j) { return box_row(j, first_port) != nullptr; });
    const json* row = box_row(o, first_port);
    ASSERT_TRUE(row) << o.dump();
    EXPECT_EQ((*row)["pid"], first_pid);
    EXPECT_LT((*row)["seen_ago_s"].get<double>(), 3.0);
    EXPECT_FALSE((*row)["silent"].get<bool>());
    // Seen again and again while it runs.
    const std::int64_t seen = (*row)["seen_ns"];
    o = overview_when(c, [&](const json& j) {
        const json* r = box_row(j, first_port);
        return r && (*r)["seen_ns"].get<std::int64_t>() > seen;
    });
    ASSERT_TRUE(box_row(o, first_port));
    EXPECT_GT((*box_row(o, first_port))["seen_ns"].get<std::int64_t>(), seen);

    // Stopped, it is seen no more; a second box on the same store tells.
    ASSERT_EQ(b.box->stop(), 0);
    b.start();
    httplib::Client second = b.client();
    o = overview_when(second, [&](const json& j) { return box_row(j, b.box->port()) != nullptr; });
    const json* gone = box_row(o, first_port);
    ASSERT_TRUE(gone) << o.dump();
    const std::int64_t last_seen = (*gone)["seen_ns"];
    const double age = (*gone)["seen_ago_s"];
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    o = overview_of(second);
    gone = box_row(o, first_port);
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["seen_ns"].get<std::int64_t>(), last_seen);
    EXPECT_GT((*gone)["seen_ago_s"].get<double>(), age + 1.0);
    ASSERT_TRUE(box_row(o, b.box->port()));
    EXPECT_LT((*box_row(o, b.box->port()))["seen_ago_s"].get<double>(), 3.0);
    const auto status = b.run(" status 2>&1");
    EXPECT_NE(status.out.find("127.0.0.1:" + std::to_string(first_port)), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("pid " + std::to_string(b.box->pid())), std::string::npos) << status.out;
}

TEST(view_silence, a_box_not_seen_for_more_than_15_s_is_silent)
{
    ballotbox::box_overview o;
    o.now_ns = 1'000'000'000'000;
    struct age_case {
        std::int64_t ago_ns;
        bool silent;
    };
    const std::vector<age_case> ages = {
        {0, false}, {14'000'000'000, false}, {15'000'000'000, false}, {15'000'000'001, true}, {600'000'000'000, true}};
    for (std::size_t i = 0; i < ages.size(); ++i)
        o.boxes.push_back({"box" + std::to_string(i), 1, 0, o.now_ns - ages[i].ago_ns});
    const json j = json::parse(ballotbox::overview_json(o));
    for (std::size_t i = 0; i < ages.size(); ++i)
        EXPECT_EQ(j["boxes"][i]["silent"].get<bool>(), ages[i].silent) << ages[i].ago_ns;
}

TEST(view_unavailable, the_503s_of_a_database_gone_away_are_counted_once_it_is_back)
{
    test_support::postgres_cluster own;
    view_box b(store_kind::postgresql, &own);
    httplib::Client c = b.client();
    ASSERT_TRUE(overview_of(c).is_object());
    own.stop(true);
    int unavailable = 0;
    for (int i = 0; i < 4; ++i)
        unavailable += post(c, b.keys[0], "while-away-" + std::to_string(i), ballot_of("ann", {1, 2, 3})) == 503;
    EXPECT_EQ(unavailable, 4);
    own.start();
    const json o = overview_when(c, [&](const json& j) { return j["unavailable"] == unavailable; });
    EXPECT_EQ(o.is_object() ? o["unavailable"].get<int>() : -1, unavailable) << o.dump();
    EXPECT_EQ(o.is_object() ? o["refusals"].count("store_unavailable") : 1, 0u);
}

TEST(view_page, the_view_is_served_by_the_box_under_its_policy_with_exactly_its_files)
{
    view_box b(store_kind::sqlite);
    httplib::Client c = b.client();
    struct file_case {
        std::string path;
        int status;
        std::string type;
    };
    const std::vector<file_case> files = {
        {"/organiser", 200, "text/html"},
        {"/organiser/", 200, "text/html"},
        {"/organiser/view.js", 200, "text/javascript"},
        {"/organiser/view.css", 200, "text/css"},
        {"/organiser/index.html", 200, "text/html"},
        {"/organiser/../box.sqlite", 404, ""},
        {"/organiser/token", 404, ""},
        {"/organiserx", 404, ""},
    };
    for (const file_case& f : files) {
        const auto r = c.Get(f.path);
        ASSERT_TRUE(r) << f.path;
        EXPECT_EQ(r->status, f.status) << f.path;
        if (f.status != 200)
            continue;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(f.type, 0), 0u) << f.path;
        const std::string policy = r->get_header_value("Content-Security-Policy");
        for (const std::string_view part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                                            "frame-ancestors 'none'", "connect-src 'self'"})
            EXPECT_NE(policy.find(part), std::string::npos) << f.path << ": " << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // No inline script or style for the policy to refuse.
    const std::string html = c.Get("/organiser")->body;
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find("style="), std::string::npos);
    for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        EXPECT_EQ(html.substr(at, 13), "<script src=\"") << html.substr(at, 40);
    EXPECT_EQ(html.find("onclick"), std::string::npos);
}

} // namespace
