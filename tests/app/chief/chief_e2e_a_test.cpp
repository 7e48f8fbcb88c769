// The Chief watcher's tick against real daemons: this Mac's and a registered machine's. Without a
// Chief nothing is carried; a request whose claim is refused steps aside for ten minutes while
// another machine's request is served.
#include <gtest/gtest.h>

#include <fstream>

#include "../integration/appcore_driver.hpp"
#include "chief_support.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "earlier_launch.hpp"
#include "chief/chief_watch.hpp"
#include "link/link_state.hpp"
#include "link/machines.hpp"
#include "relay/proxy.hpp"
#include "link/remote.hpp"
#include "relay/timing.hpp"
#include "stub_daemon.hpp"

namespace chief_e2e_a_test {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::chief;
using namespace app::relay;
using namespace std::chrono_literals;
using chief_watch::Json;
using link_test::Daemon;

// Every call of the tick recorded on its way to the real daemons; calls under a refused prefix
// fail as if the daemon were unreachable.
class Recording final : public chief_watch::Link {
public:
    // The inner link is kept by reference, so it has to outlive this object; the tests declare
    // their CtxLink just before the Recording for that reason.
    explicit Recording(chief_watch::Link& inner) : inner_(inner) {}

    // Each entry reads "machine METHOD path", for instance "local GET /chief", where "local" is
    // this Mac and another machine appears under its registered id. Entries pile up over
    // successive ticks and are not cleared, so counts taken after a second tick include the first.
    std::vector<std::string> lines;
    // Compared with the path alone, so a prefix is refused on this Mac and on registered machines
    // alike.
    std::vector<std::string> refused_prefixes;
    std::vector<std::uint16_t> statuses; // one per line, 0 when no reply came

    // Listing the machines is not a daemon call of the tick and leaves no entry in lines.
    std::expected<std::vector<std::string>, common::Error> machines() override { return inner_.machines(); }
    std::expected<chief_watch::Reply, common::Error> call(const std::string& machine, std::string_view method, std::string_view path,
                                                        const std::optional<Json>& body) override {
        // Written down before the refusal check, so an attempt that is refused still counts as
        // made.
        lines.push_back(machine + " " + std::string(method) + " " + std::string(path));
        for (const auto& prefix : refused_prefixes)
            if (path.starts_with(prefix)) {
                // A status is pushed on this early return too: without it statuses would fall one
                // behind lines, and later lookups by index would read another call's status.
                statuses.push_back(0);
                return std::unexpected(common::Error::io("coupé par le test"));
            }
        auto answered = inner_.call(machine, method, path, body);
        statuses.push_back(answered ? answered->status : 0);
        return answered;
    }
    void pause() override { inner_.pause(); }
    chief_watch::MailState mail_state() override { return inner_.mail_state(); }
    void save_mail_state(const chief_watch::MailState& state) override { inner_.save_mail_state(state); }

    // The whole entry has to match, so a path with a query string is not counted under its bare
    // form.
    std::size_t count(std::string_view line) const { return std::count(lines.begin(), lines.end(), line); }

private:
    chief_watch::Link& inner_;
};

// An HTTP refusal such as 409 comes back as an ordinary reply for the caller to judge. Only a
// failed exchange marks the test as failed, and the caller then gets an empty reply to carry on
// with.
ApiReply api(const Daemon& d, const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    auto r = request(LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}, method, path, body, 10s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ApiReply{};
}

// The owner's request as this test's app sends it: with its launch key for this Mac.
ApiReply owner(const Daemon& d, const std::string& method, const std::string& path, const Json& body) {
    // owner_request decides what is sent and calls this lambda to send it, so the lambda passes on
    // the method, path and body it is handed, not those given to owner().
    auto r = proxy::owner_request([&](std::string_view m, std::string_view p, const std::optional<Json>& b) {
        return request(LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}, m, p, b, 10s);
    }, std::string("local"), method, path, body);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ApiReply{};
}

// Returns the new agent's id, which the Chief's setup takes; requests filed later name their agent
// by name, such as "ana". The id is empty if the reply holds none.
std::string add_agent(const Daemon& d, const std::string& name) {
    const auto added = api(d, "POST", "/agents", Json{{"name", name}});
    EXPECT_LT(added.status, 300) << added.body.dump();
    return added.body.value("id", std::string());
}

// --- no Chief on this Mac ---

class NoChief : public ::testing::Test {
protected:
    // Started before any fixture object is built, which the initialiser of ctx relies on when it
    // reads mac->home.
    static inline std::unique_ptr<Daemon> mac;
    static void SetUpTestSuite() { mac = Daemon::real(); }
    static void TearDownTestSuite() { mac.reset(); }
    void SetUp() override { ::setenv("HOME", (dir.path() / "user").c_str(), 1); }

    // Has to stay declared above ctx: members are initialised in declaration order and ctx builds
    // its paths from this directory.
    test_support::TempDir dir;
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", mac->home, app::link::LinkState::make()->tunnels,
                    std::make_shared<remote::Seen>(), {}};
};

TEST_F(NoChief, TheTickPresentsTheKeyAsksForTheChiefAndStops) {
    chief_watch::CtxLink link(ctx);
    Recording recorded(link);
    chief_test::FakeSessions sessions;
    auto ticked = chief_watch::tick_with(recorded, sessions);
    ASSERT_TRUE(ticked) << ticked.error();
    // Comparing the whole list checks the order, key before question, and also that no call
    // follows once the daemon has answered that there is no Chief.
    EXPECT_EQ(recorded.lines, (std::vector<std::string>{"local POST /chief/owner-key", "local GET /chief"}));
    // The daemon took the key: the same key again is accepted silently.
    EXPECT_TRUE(chief_watch::register_owner_key(link));
    EXPECT_FALSE(fs::exists(link.mail_state_path()));
}

// appcore's dev.chief_tick runs one tick at once, through the watcher's own link.
TEST_F(NoChief, DevChiefTickCarriesNothing) {
    const fs::path user = dir.path() / "user";
    fs::create_directories(user / ".kestrune");
    // appcore holds a launch key of its own, in its memory: a daemon no other process gave one.
    auto own = Daemon::real();
    ASSERT_TRUE(own && own->port);
    common::process::Spec invocation{.program = APPCORE_BIN};
    invocation.args = {"call", "dev.chief_tick", "{}"};
    // HOME sends the app's logs under the temporary directory, where they are read back below.
    // Leak detection is off because a leak report would change the exit code, which is expected to
    // be 0.
    invocation.env = {{"HOME", user.string()}, {"KESTRUNE_AGENTS_HOME", own->home.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    invocation.err = common::process::Stdio::Null;
    auto started = common::process::spawn(invocation);
    ASSERT_TRUE(started) << started.error();
    // The output is read before waiting for the exit: a child blocked on a full pipe would never
    // finish.
    auto out = common::file::read_fd(started->stdout_pipe().get());
    ASSERT_EQ(started->wait_for(60s), 0);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("\"ok\":null"), std::string::npos) << *out;

    // Every daemon call the app made is in its log: of the Chief's routes, only the key and the question.
    std::set<std::string> chief_calls;
    // The iterator throws if the directory does not exist, so an app that logged nothing fails the
    // test instead of passing with an empty set.
    for (const auto& entry : fs::directory_iterator(user / ".kestrune" / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("agents_api method=\"");
            if (at == std::string::npos || line.find("path=\"/chief") == std::string::npos) continue;
            // 19 is the length of the text searched for, up to and including its opening quote.
            // The value runs from there to the next quote, so method="GET" gives GET.
            const auto method = line.substr(at + 19, line.find('"', at + 19) - at - 19);
            const auto p = line.find("path=\"") + 6;
            // A set drops repeats and order: the check is about which routes were called, not how
            // often or in what sequence.
            chief_calls.insert(method + " " + line.substr(p, line.find('"', p) - p));
        }
    }
    EXPECT_EQ(chief_calls, (std::set<std::string>{"POST /chief/owner-key", "GET /chief"}));
    EXPECT_FALSE(fs::exists(user / ".kestrune" / "chief-pending-replies.json"));
}

// --- a refused claim and another machine's request ---

class Served : public ::testing::Test {
protected:
    // Both daemons are shared by the tests of this suite, while the directory, the machine list
    // and the runner are made anew for each one.
    static inline std::unique_ptr<Daemon> mac, m2;
    static void SetUpTestSuite() {
        mac = Daemon::real();
        m2 = Daemon::real();
        const std::string chief = add_agent(*mac, "chef");
        // Setting up the Chief is an owner's act, so it goes through owner() with the launch key,
        // unlike the plain api() calls that add the agents.
        ASSERT_EQ(owner(*mac, "POST", "/chief/setup", Json{{"agent", chief}}).status, 200);
        add_agent(*mac, "ana");
        add_agent(*m2, "bob");
    }
    static void TearDownTestSuite() {
        mac.reset();
        m2.reset();
    }
    void SetUp() override {
        ::setenv("HOME", (dir.path() / "user").c_str(), 1);
        runner->info["m2"] = [] { return m2->info_json(); };
        auto added = machines::add(ctx.machines_path, "m2", "M2", std::nullopt, 1);
        ASSERT_TRUE(added) << added.error();
        // The id given at registration, not the name "m2", is what the watcher puts in its calls
        // and what the expected lines are built from.
        machine = added->id;
    }
    void TearDown() override { ctx.tunnels->close_all(); }

    static std::string file(const Daemon& d, const Json& request) {
        const auto filed = api(d, "POST", "/chief/tasks", request);
        EXPECT_EQ(filed.status, 200) << filed.body.dump();
        return filed.body.value("id", std::string());
    }
    static Json task(const Daemon& d, const std::string& id) { return api(d, "GET", "/chief/tasks/" + id).body; }

    test_support::TempDir dir;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    // Built from dir, runner and mac, so it stays declared after the first two. The runner is
    // shared, which lets SetUp add the entry for m2 afterwards.
    remote::Ctx ctx = link_test::loop_ctx(dir.path(), "sync.json", mac->home, runner);
    std::string machine;
};

TEST_F(Served, ARefusedClaimStepsAsideForTenMinutes) {
    // A request the rule no longer lets the Chief take alone, left waiting: its claim answers 409.
    const std::string stuck = file(*mac, {{"agent", "ana"}, {"type", "autre"}, {"besoin", "trier les photos"}, {"raison", "album"}});
    // The type decides the starting state: "autre" waits for validation, while "calcul", used
    // further down, goes straight to "attente".
    ASSERT_EQ(task(*mac, stuck).value("etat", ""), "validation");
    const fs::path queue = mac->home / "chief-queue.json";
    auto tasks = Json::parse(test_support::slurp(queue));
    for (auto& t : tasks)
        if (t["id"] == stuck) t["etat"] = "attente";
    test_support::spit(queue, tasks.dump());
    // This direct claim proves the refusal before any tick. It bypasses the Recording, so the
    // counts below still start from zero.
    ASSERT_EQ(api(*mac, "POST", "/chief/tasks/" + stuck + "/claim", Json::object()).status, 409);

    const std::string other = file(*m2, {{"agent", "bob"}, {"type", "calcul"}, {"besoin", "additionner"}, {"raison", "bilan"}});
    ASSERT_EQ(task(*m2, other).value("etat", ""), "attente");

    chief_watch::CtxLink link(ctx);
    Recording recorded(link);
    recorded.refused_prefixes = {"/chief/jobs"}; // the pass itself is not what is looked at here
    chief_test::FakeSessions sessions;
    const std::string stuck_claim = "local POST /chief/tasks/" + stuck + "/claim";
    const std::string other_claim = machine + " POST /chief/tasks/" + other + "/claim";
    const auto tick = [&] {
        auto ticked = chief_watch::tick_with(recorded, sessions);
        EXPECT_TRUE(ticked) << ticked.error();
    };

    // The local request is tried first and refused, and the tick ends there: the other machine's
    // request is not claimed in the same tick.
    tick();
    EXPECT_EQ(recorded.count(stuck_claim), 1u);
    EXPECT_EQ(recorded.count(other_claim), 0u);
    EXPECT_EQ(task(*m2, other).value("etat", ""), "attente");

    // The refused request is now set aside, which leaves room for the one on m2. The local count
    // stays at 1 because it is a running total.
    tick();
    EXPECT_EQ(recorded.count(stuck_claim), 1u);
    EXPECT_EQ(recorded.count(other_claim), 1u);
    EXPECT_NE(task(*m2, other).value("etat", ""), "attente");

    // 599 000 ms is one second short of ten minutes, so the request must still be set aside. The
    // next step of 1 000 ms brings the total to 600 000 ms, and the claim is tried again.
    timing::advance(599'000ms);
    tick();
    EXPECT_EQ(recorded.count(stuck_claim), 1u);

    timing::advance(1'000ms);
    tick();
    EXPECT_EQ(recorded.count(stuck_claim), 2u);
}

TEST_F(Served, ARequestAwaitingValidationElsewhereIsNoticedAndCardedOnTheChiefsMachine) {
    const std::string id = file(*m2, {{"agent", "bob"}, {"type", "autre"}, {"besoin", "ranger"}, {"raison", "place"}});
    ASSERT_EQ(task(*m2, id).value("etat", ""), "validation");
    chief_watch::CtxLink link(ctx);
    Recording recorded(link);
    chief_test::FakeSessions sessions;
    auto ticked = chief_watch::tick_with(recorded, sessions);
    ASSERT_TRUE(ticked) << ticked.error();
    for (std::size_t i = 0; i < recorded.lines.size(); ++i) {
        if (recorded.lines[i].ends_with("/chief/notices") || recorded.lines[i].ends_with("/chief/cards")) {
            // Relies on Recording pushing one status per line; a call that got no reply shows up
            // here as 0.
            EXPECT_EQ(recorded.statuses.at(i), 200) << recorded.lines[i];
        }
    }

    // The daemon may hold notices from other tests, so machine, id and state must all match within
    // one notice.
    bool noticed = false;
    for (const auto& n : api(*mac, "GET", "/chief/notices").body)
        noticed = noticed || (n.value("machine", "") == machine && n.value("id", "") == id && n.value("etat", "") == "validation");
    EXPECT_TRUE(noticed) << api(*mac, "GET", "/chief/notices").body.dump();
    EXPECT_NE(test_support::slurp(mac->home / "chief-cards.json").find(id), std::string::npos);
}

// The owner accepts on the Chief's machine; the next tick carries the decision to the request's
// machine and closes the card.
TEST_F(Served, TheOwnersDecisionIsCarriedToTheRequestsMachine) {
    const std::string id = file(*m2, {{"agent", "bob"}, {"type", "autre"}, {"besoin", "classer"}, {"raison", "ordre"}});
    chief_watch::CtxLink link(ctx);
    Recording recorded(link);
    recorded.refused_prefixes = {"/chief/jobs"};
    chief_test::FakeSessions sessions;
    // This first tick has to come before the approval: it registers the launch key and puts up the
    // card that the owner answers.
    ASSERT_TRUE(chief_watch::tick_with(recorded, sessions));
    // The tick presented this process's launch key, which the owner's decision carries.
    const auto approved = api(*mac, "POST", "/chief/approve",
                              Json{{"machine", machine}, {"id", id}, {"type", "autre"}, {"besoin", "classer"}, {"accept", true},
                                   {"owner_key", proxy::owner_key_for(std::string("local"))}});
    ASSERT_EQ(approved.status, 200) << approved.body.dump();
    const std::string card = approved.body.value("card", "");
    ASSERT_EQ(api(*mac, "GET", "/chief/cards").body.size(), 1u);

    // The counts below cover both ticks, so 1 means that the decision was sent, and the card
    // closed, once in total.
    ASSERT_TRUE(chief_watch::tick_with(recorded, sessions));
    EXPECT_EQ(recorded.count(machine + " POST /chief/tasks/" + id + "/decide"), 1u);
    EXPECT_EQ(recorded.count("local POST /chief/cards/" + card + "/done"), 1u);
    EXPECT_EQ(task(*m2, id).value("accord", false), true) << task(*m2, id).dump();
    EXPECT_EQ(api(*mac, "GET", "/chief/cards").body, Json::array());
}

// The Chief asks on its machine for a blocked request of another machine to be relaunched.
TEST_F(Served, TheChiefsRetryRequestRelaunchesTheBlockedRequestAndIsWithdrawn) {
    const std::string id = file(*m2, {{"agent", "bob"}, {"type", "calcul"}, {"besoin", "compter"}, {"raison", "stock"}});
    // A request has to be claimed before it is finished; finishing with ok false and bloquee true
    // leaves it blocked, the state a relaunch starts from.
    ASSERT_EQ(api(*m2, "POST", "/chief/tasks/" + id + "/claim", Json::object()).status, 200);
    ASSERT_EQ(api(*m2, "POST", "/chief/tasks/" + id + "/finish", Json{{"ok", false}, {"bloquee", true}, {"note", "réseau"}}).status, 200);
    const auto asked = api(*mac, "POST", "/chief/retry-requests", Json{{"agent", "chef"}, {"machine", machine}, {"id", id}});
    ASSERT_EQ(asked.status, 200) << asked.body.dump();

    chief_watch::CtxLink link(ctx);
    Recording recorded(link);
    recorded.refused_prefixes = {"/chief/jobs"};
    chief_test::FakeSessions sessions;
    ASSERT_TRUE(chief_watch::tick_with(recorded, sessions));
    const Json relaunched = task(*m2, id);
    EXPECT_EQ(relaunched.value("etat", ""), "attente") << relaunched.dump();
    EXPECT_GE(relaunched.value("relances", 0), 1);
    // The retry request must be gone after being served, or a later tick would find it again.
    EXPECT_EQ(api(*mac, "GET", "/chief/retry-requests").body, Json::array());
    bool noticed = false;
    for (const auto& n : api(*mac, "GET", "/chief/notices").body)
        noticed = noticed || (n.value("id", "") == id && n.value("etat", "") == "attente" && n.value("raison", "") == "relance demandée par le Chef");
    EXPECT_TRUE(noticed) << api(*mac, "GET", "/chief/notices").body.dump();
}

// --- the same through appcore, as the owner's checks drive it: dev.chief_tick and dev.advance_clock ---

// appcore on a temporary home, driven by JSON lines.
appcore_test::Driver core_at(const fs::path& home, const fs::path& agents_home) {
    common::process::Spec invocation{.program = APPCORE_BIN};
    invocation.env = {{"HOME", home.string()}, {"KESTRUNE_AGENTS_HOME", agents_home.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    invocation.err = common::process::Stdio::Null;
    return appcore_test::Driver(invocation);
}

TEST(ChiefThroughAppcore, ARefusedClaimStepsAsideUntilTheClockHasMovedTenMinutes) {
    auto mac = Daemon::real();
    const std::string chief = add_agent(*mac, "chef");
    const auto setup =
        test_support::as_earlier_launch([&](auto&&... a) { return api(*mac, a...); }, "POST", "/chief/setup", Json{{"agent", chief}});
    ASSERT_EQ(setup.status, 200) << setup.body.dump();
    add_agent(*mac, "ana");
    const auto filed = [&](const Json& request) {
        const auto r = api(*mac, "POST", "/chief/tasks", request);
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body.value("id", std::string());
    };
    // Filed first, so listed last: the first candidate of every tick.
    const std::string stuck = filed({{"agent", "ana"}, {"type", "autre"}, {"besoin", "trier"}, {"raison", "album"}});
    const fs::path queue = mac->home / "chief-queue.json";
    auto tasks = Json::parse(test_support::slurp(queue));
    for (auto& t : tasks)
        if (t["id"] == stuck) t["etat"] = "attente";
    // The whole queue file is replaced, so the second request is filed after this write; filed
    // between the read and the write, it would be lost.
    test_support::spit(queue, tasks.dump());
    const std::string other = filed({{"agent", "ana"}, {"type", "calcul"}, {"besoin", "additionner"}, {"raison", "bilan"}});
    const auto etat = [&](const std::string& id) { return api(*mac, "GET", "/chief/tasks/" + id).body.value("etat", std::string()); };

    test_support::TempDir dir;
    auto core = core_at(dir.path(), mac->home);
    // A missing reply becomes a null Json, in which contains("ok") is false, so tick() reports a
    // failure instead of reading an absent value.
    const auto call = [&](const std::string& cmd, const Json& args) { return core.reply(core.call(cmd, args)).value_or(Json()); };
    const auto tick = [&] {
        const Json reply = call("dev.chief_tick", Json::object());
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    };
    tick();
    EXPECT_EQ(etat(other), "attente");
    tick();
    EXPECT_NE(etat(other), "attente");
    call("dev.advance_clock", {{"ms", 599'000}});
    tick();
    call("dev.advance_clock", {{"ms", 1'000}});
    tick();
    // The process has to end before its logs are read, so that the last tick's lines are there.
    EXPECT_EQ(core.finish(), 0);

    // Claimed at the first tick and again only once the ten minutes had passed.
    std::size_t refused = 0;
    // The calls are made inside another process, where no Recording can sit, so refusals are
    // counted from its log. The expected 2 come from the first and fourth ticks.
    for (const auto& entry : fs::directory_iterator(dir.path() / ".kestrune" / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line.find("tâche non prise") != std::string::npos && line.find("id=\"" + stuck + "\"") != std::string::npos) ++refused;
    }
    EXPECT_EQ(refused, 2u);
}

} // namespace chief_e2e_a_test
