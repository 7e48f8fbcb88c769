// The Chief's actions end to end: two real daemons, this Mac's with its Chief "chef" and a
// registered machine "m2", the Chief's board and inbox on this Mac, the shared skill on m2.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../integration/appcore_driver.hpp"
#include "chief_support.hpp"
#include "earlier_launch.hpp"
#include "chief/chief_actions.hpp"
#include "chief/chief_watch.hpp"
#include "link/machines.hpp"
#include "link/remote.hpp"
#include "relay/proxy.hpp"
#include "stub_daemon.hpp"

namespace chief_e2e_d_test {

using namespace app::link;
using namespace app::chief;
using namespace std::chrono_literals;
using chief_test::FakeSessions;
using link_test::Daemon;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The watcher's link over the shared daemon handle, every call recorded.
class Recorded final : public chief_watch::Link {
public:
    // The context is taken by value and moved into the real link, so the fixture's own `ctx` stays
    // usable for `machines::add` and for closing the tunnels.
    explicit Recorded(remote::Ctx ctx) : link_(std::move(ctx)) {}
    // One entry for each call, as "m2 PUT /skills/revue-code": machine, method and path with a
    // space between them. Tests match on prefixes such as "m2 PUT" or "m2 ", so this format must
    // not change alone.
    std::vector<std::string> paths;

    // Listing the machines leaves no trace in `paths`; it is not a call to a daemon's route made
    // through `call`.
    std::expected<std::vector<std::string>, common::Error> machines() override { return link_.machines(); }
    std::expected<chief_watch::Reply, common::Error> call(const std::string& machine, std::string_view method, std::string_view path,
                                                        const std::optional<Json>& body) override {
        // Noted before forwarding, so a call that fails is recorded too. A test that finds no
        // entry knows the call was not even tried.
        paths.push_back(machine + " " + std::string(method) + " " + std::string(path));
        return link_.call(machine, method, path, body);
    }
    void pause() override { link_.pause(); }
    chief_watch::MailState mail_state() override { return link_.mail_state(); }
    void save_mail_state(const chief_watch::MailState& state) override { link_.save_mail_state(state); }

private:
    chief_watch::CtxLink link_;
};

// A whole SKILL.md whose front matter stays the same while the body varies: skill("v1") and
// skill("v2 retouché") name the same skill but hash differently, which is what the accord test
// needs.
std::string skill(std::string_view body) { return "---\nname: revue-code\ndescription: relire du code\n---\n" + std::string(body); }

// The daemons live as long as the suite, while the directory, context, link and fake sessions are
// new for each test. Agents, skills, board entries and mails therefore carry over from one test to
// the next, so a new test should use its own skill and agent names and read mail through `inbox`.
class ChiefActionsE2e : public ::testing::Test {
protected:
    // Also used by the derived ChiefOpensASession suite, which fills `mac` and leaves `m2` null.
    // That works because this suite's teardown resets both.
    static inline std::unique_ptr<Daemon> mac, m2;
    static void SetUpTestSuite() {
        mac = Daemon::real();
        m2 = Daemon::real();
        // The three requests go in this order: the agent "Chef" exists before the setup names it
        // by its id "chef", and the key is posted before the setup presents it.
        ASSERT_EQ(api(*mac, "POST", "/agents", Json{{"name", "Chef"}}).status, 201);
        ASSERT_EQ(api(*mac, "POST", "/chief/owner-key", Json{{"key", OWNER_KEY}}).status, 200);
        ASSERT_EQ(api(*mac, "POST", "/chief/setup", Json{{"agent", "chef"}, {"owner_key", OWNER_KEY}}).status, 200);
    }
    static void TearDownTestSuite() {
        mac.reset();
        m2.reset();
    }
    void SetUp() override {
        // Null in the derived suite, which has no second machine and so registers none.
        if (m2) {
            // Nothing is captured: `m2` is static, so the lambda reads the daemon that is there
            // when the runner asks for its info.
            runner->info["m2"] = [] { return m2->info_json(); };
            auto added = machines::add(ctx.machines_path, "m2", "m2", std::nullopt, 1);
            ASSERT_TRUE(added) << added.error();
            // The tests pass "m2" as the machine of their actions and look for it in `paths`, so
            // the id given at registration must be exactly this one.
            ASSERT_EQ(added->id, "m2");
        }
        seen_mails = all_mails().size(); // each test reads only its own mail
    }
    // The tunnels are closed while the context and its directory still exist; members are
    // destroyed after TearDown.
    void TearDown() override { ctx.tunnels->close_all(); }

    // The suite posts this key once, then presents the same one at the setup and with each
    // decision it sends straight to the daemon.
    static inline const std::string OWNER_KEY = std::string(40, 'K');

    // A transport failure is recorded without stopping the test and gives a default reply. An HTTP
    // error status is no failure here: it comes back in the reply, and the caller has to check it.
    static ApiReply api(const Daemon& d, std::string_view method, std::string_view path, const std::optional<Json>& body) {
        auto r = request(LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}, method, path, body, 5s);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : ApiReply{};
    }
    // The Chief posts an action; its entry as the board holds it.
    static Json post(const Json& action) {
        // The copy lets a test post the same action twice, as the skill test does, and leave the
        // Chief's id out of it.
        Json body = action;
        body["agent"] = "chef";
        auto posted = api(*mac, "POST", "/chief/outbox", body);
        EXPECT_EQ(posted.status, 200) << posted.body.dump();
        const std::string id = posted.body.value("id", "");
        // The entry is read back from the board because `run` works on a board entry, not on the
        // reply to the post.
        for (const auto& e : board())
            if (e.value("id", "") == id) return e;
        ADD_FAILURE() << "action " << id << " not on the board";
        // The caller gets a null value and goes on; the failure is already recorded.
        return Json();
    }
    // Parsed anew at each call, so the result shows the board as it is now. An entry kept from an
    // earlier call does not gain the gate or the decision added since.
    static Json board() { return Json::parse(test_support::slurp(mac->home / "chief-outbox.json")); }
    // An empty result means the entry has left the board, which the tests take as the action being
    // over, delivered or bounced.
    static std::optional<Json> on_board(const std::string& id) {
        for (const auto& e : board())
            if (e.value("id", "") == id) return e;
        return std::nullopt;
    }
    // Read from the file: the inbox route would mark the Chief's session, and every later action
    // would then wait for the owner.
    static Json all_mails() {
        const fs::path file = mac->home / "chief-inbox.json";
        // No file counts as no mail, so the first test can take its starting count before anything
        // was written.
        return fs::exists(file) ? Json::parse(test_support::slurp(file)) : Json::array();
    }
    // Reading consumes. With 3 mails at SetUp and 4 now, this returns the mail at index 3 and
    // moves the mark to 4; a second call returns an empty array. Keep the result in a variable to
    // check it more than once. The index holds as long as the daemon appends and keeps the earlier
    // mails.
    Json inbox() {
        Json all = all_mails(), fresh = Json::array();
        for (std::size_t i = seen_mails; i < all.size(); ++i) fresh.push_back(all[i]);
        seen_mails = all.size();
        return fresh;
    }
    // The owner's own write on m2, with the launch key this process's watcher also carries there.
    static void put_skill(const std::string& content, const std::string& base) {
        // `base` says what the write expects to replace: "absent" when there is no such skill yet,
        // otherwise the SHA-256 of the present content. The request goes through `api` and not
        // through `link`, so it does not show in `paths`.
        auto r = app::relay::proxy::owner_request(
            [](std::string_view m, std::string_view p, const std::optional<Json>& b) { return api(*m2, m, p, b); },
            std::string("m2"), "PUT", "/skills/revue-code", Json{{"content", content}, {"base_sha", base}});
        // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
        ASSERT_TRUE(r) << r.error();
        ASSERT_LT(r->status, 300) << r->body.dump();
    }
    static std::string skill_file() { return test_support::slurp(m2->home / "skills" / "revue-code" / "SKILL.md"); }

    // Runs one board entry as the watcher would, without a whole tick. `agents` gives the list of
    // agents of a machine; when a test passes none, the lookup answers "unknown" for every
    // machine.
    std::expected<void, common::Error> run(const Json& entry, const std::function<std::optional<Json>(const std::string&)>& agents = {}) {
        const auto ids = link.machines();
        EXPECT_TRUE(ids);
        return chief_actions::run(link, sessions, entry, *ids, agents ? agents : [](const std::string&) { return std::optional<Json>(); });
    }

    test_support::TempDir dir;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    // Declaration order matters from `dir` to `link`: the context is built from the directory and
    // the runner, and the link from the context. It also reads `mac->home`, so the suite's daemon
    // must be running before a fixture is constructed.
    remote::Ctx ctx = link_test::loop_ctx(dir.path(), "agents-skills-sync.json", mac->home, runner);
    Recorded link{ctx};
    FakeSessions sessions;
    std::size_t seen_mails = 0;
};

// The accord is bound to a hash of the content. It is given on v1, but v2 is there when the action
// comes back, so the action bounces. The second round is accepted on v2 and finds v2, so the write
// goes through.
TEST_F(ChiefActionsE2e, AnExistingSkillAsksTheOwnerThenOnlyTheAccordedContentIsReplaced) {
    put_skill(skill("v1"), "absent");
    const Json action{{"kind", "agent_edit"},
                      {"machine", "m2"},
                      {"args", {{"agent", "Bob"}, {"champ", "skills"}, {"skill", "revue-code"}, {"valeur", skill("du Chef")}}}};

    // First pass: the owner is asked to accept replacing this very SKILL.md.
    const Json first = post(action);
    const std::string id = first["id"];
    ASSERT_TRUE(run(first));
    auto gated = on_board(id);
    ASSERT_TRUE(gated);
    EXPECT_EQ((*gated)["gate"]["codes"], Json::array({"skill_existant"}));
    // This hash is what the owner accepts to replace; the later pass compares the skill with it.
    EXPECT_EQ((*gated)["gate"]["base_sha"], chief_actions::sha256_hex(skill_file()));
    // Still not taken, so the entry stays available for the pass that follows the decision.
    EXPECT_NE((*gated).value("taken", false), true);
    EXPECT_EQ(skill_file(), skill("v1"));
    // Reading this mail also moves the mark past it, so the next `inbox` holds the bounce alone.
    const Json waiting = inbox(); // the daemon tells the Chief the action waits for the owner
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
    EXPECT_NE(waiting[0]["text"].get<std::string>().find("en attente du tap du propriétaire"), std::string::npos);

    // Accepted, then changed on m2 before the watcher comes back: nothing is written.
    const std::string card = (*gated)["gate"]["card"];
    // The decision names the card found in the gate, not the id of the action.
    ASSERT_EQ(api(*mac, "POST", "/chief/actions/" + card + "/decide", Json{{"accept", true}, {"owner_key", OWNER_KEY}}).status, 200);
    // The base is the hash of v1, the content now on m2; the write makes the accord just given out
    // of date.
    put_skill(skill("v2 retouché"), chief_actions::sha256_hex(skill("v1")));
    // The entry is fetched again because `first` dates from before the gate and the decision.
    ASSERT_TRUE(run(*on_board(id)));
    EXPECT_EQ(skill_file(), skill("v2 retouché"));
    // A bounced action is gone for good, so asking again means posting again, under a new id and
    // with a new card.
    EXPECT_FALSE(on_board(id));
    const Json mails = inbox();
    ASSERT_EQ(mails.size(), 1u) << mails.dump();
    EXPECT_EQ(mails[0]["from"], "veilleur");
    EXPECT_EQ(mails[0]["machine"], "m2");
    EXPECT_EQ(mails[0]["text"], "action " + id +
                                    " (agent_edit) non faite : le skill a changé depuis l'accord : rien n'a été écrit, redemande");
    // `paths` covers both passes so far. The check has to come before the second round, which does
    // write to m2. The owner's own two writes are not in the list.
    for (const auto& p : link.paths) EXPECT_FALSE(p.starts_with("m2 PUT")) << p;

    // Asked again and accepted on the content as it is now: written, delivered and removed.
    const Json again = post(action);
    ASSERT_TRUE(run(again));
    // This consumes the notice that the action waits, so the empty inbox at the end proves that
    // the delivery sent no mail.
    EXPECT_EQ(inbox().size(), 1u);
    const std::string card2 = (*on_board(again["id"]))["gate"]["card"];
    ASSERT_EQ(api(*mac, "POST", "/chief/actions/" + card2 + "/decide", Json{{"accept", true}, {"owner_key", OWNER_KEY}}).status, 200);
    ASSERT_TRUE(run(*on_board(again["id"])));
    EXPECT_EQ(skill_file(), skill("du Chef"));
    EXPECT_FALSE(on_board(again["id"]));
    EXPECT_EQ(inbox(), Json::array());
}

// With no SKILL.md to replace there is nothing to accept: a single pass writes the file and clears
// the entry. The skill has a name of its own because m2 keeps what the other tests wrote.
TEST_F(ChiefActionsE2e, ANewSkillIsWrittenWithoutAskingTheOwner) {
    const Json entry = post(Json{{"kind", "agent_edit"},
                                 {"machine", "m2"},
                                 {"args", {{"agent", "Bob"}, {"champ", "skills"}, {"skill", "nouveau-skill"},
                                           {"valeur", "---\nname: nouveau-skill\ndescription: neuf\n---\ncorps"}}}});
    ASSERT_TRUE(run(entry));
    EXPECT_EQ(test_support::slurp(m2->home / "skills" / "nouveau-skill" / "SKILL.md"),
              "---\nname: nouveau-skill\ndescription: neuf\n---\ncorps");
    EXPECT_FALSE(on_board(entry["id"]));
}

TEST_F(ChiefActionsE2e, AnAgentNamedAsTheChiefKnowsItIsChangedOnItsMachine) {
    ASSERT_EQ(api(*m2, "POST", "/agents", Json{{"name", "Bob"}}).status, 201);
    const Json entry =
        post(Json{{"kind", "agent_edit"}, {"machine", "m2"}, {"args", {{"agent", "bob "}, {"champ", "consignes"}, {"valeur", "Relis tout deux fois"}}}});
    // The list comes from m2 itself through the same link. "bob " then finds the agent created as
    // "Bob", whatever the case and the trailing space.
    ASSERT_TRUE(run(entry, [this](const std::string& machine) { return chief_watch::agents_of(link, machine); }));
    // What the action calls "consignes" is stored in the agent's "role".
    EXPECT_EQ(api(*m2, "GET", "/agents/bob", std::nullopt).body.value("role", ""), "Relis tout deux fois");
    EXPECT_FALSE(on_board(entry["id"]));
    EXPECT_EQ(inbox(), Json::array());
}

TEST_F(ChiefActionsE2e, AnAgentIdThatCouldLeaveItsRouteIsBouncedAndNeverSent) {
    const Json entry = post(Json{{"kind", "agent_edit"}, {"machine", "m2"}, {"args", {{"agent", "x"}, {"champ", "consignes"}, {"valeur", "court"}}}});
    // The name matches the action, so the lookup succeeds and yields an id that, put into a path,
    // would give "/agents/../x". The list is made up here; m2 has no such agent.
    const Json planted = Json::array({Json{{"id", "../x"}, {"name", "x"}}});
    ASSERT_TRUE(run(entry, [&](const std::string& machine) { return machine == "m2" ? std::optional<Json>(planted) : std::nullopt; }));
    EXPECT_FALSE(on_board(entry["id"]));
    const Json mails = inbox();
    ASSERT_EQ(mails.size(), 1u) << mails.dump();
    EXPECT_EQ(mails[0]["from"], "veilleur");
    // The check stops at the prefix, so the wording of the reason is free to change.
    EXPECT_TRUE(mails[0]["text"].get<std::string>().starts_with("action " + entry["id"].get<std::string>() + " (agent_edit) non faite : "));
    // Calls to this Mac's own daemon may be in the list, since the bounce goes through it. Nothing
    // may have gone to m2, not even a read, and no path on any machine may contain "..".
    for (const auto& p : link.paths) {
        EXPECT_FALSE(p.starts_with("m2 ")) << p;
        EXPECT_EQ(p.find(".."), std::string::npos) << p;
    }
}

// The app's core with a front end of the test: the Chief asks for a session in the project Demo,
// the owner accepts through the app, one tick carries the action, and the front end answers.
class ChiefOpensASession : public ChiefActionsE2e {
protected:
    // A daemon of its own: the owner key it trusts is the one the app presents.
    static void SetUpTestSuite() {
        // These suite functions hide those of the base class, so `m2` is not started and the base
        // SetUp skips the registration.
        mac = Daemon::real();
        ASSERT_EQ(api(*mac, "POST", "/agents", Json{{"name", "Chef"}}).status, 201);
        const auto setup =
            test_support::as_earlier_launch([](auto&&... a) { return api(*mac, a...); }, "POST", "/chief/setup", Json{{"agent", "chef"}});
        ASSERT_EQ(setup.status, 200) << setup.body.dump();
        app_home = std::make_unique<test_support::TempDir>();
    }
    static void TearDownTestSuite() {
        mac.reset();
        app_home.reset();
    }
    void SetUp() override {
        // With `m2` null, this just sets the mail mark for the test.
        ChiefActionsE2e::SetUp();
        fs::create_directories(app_home->path() / ".kestrune");
        fs::create_directories(app_home->path() / "demo");
        // The action names the project "Demo" and the front end is asked to open "p-demo"; this
        // file makes the link between the two. It is written before the core starts, so the core
        // cannot miss it.
        test_support::spit(app_home->path() / ".kestrune" / "projects.json",
                           Json{{"projects", {{{"id", "p-demo"}, {"path", (app_home->path() / "demo").native()}, {"name", "Demo"},
                                               {"last_opened_unix_ms", 1}}}},
                                {"active_project_id", nullptr}}
                               .dump());
        common::process::Spec invocation{.program = APPCORE_BIN};
        // HOME gives the core the suite's data root, and KESTRUNE_AGENTS_HOME makes it work with
        // the daemon the tests post to.
        invocation.env = {{"HOME", app_home->path().string()}, {"KESTRUNE_AGENTS_HOME", mac->home.string()},
                          {"ASAN_OPTIONS", "detect_leaks=0"}, {"KESTRUNE_LOG", "info"}};
        invocation.err = common::process::Stdio::Null;
        core = std::make_unique<appcore_test::Driver>(invocation);
    }
    void TearDown() override {
        // Null when SetUp stopped before starting the core. Otherwise the core has to end with
        // status 0 for the test to pass.
        if (core) {
            EXPECT_EQ(core->finish(), 0);
        }
        ChiefActionsE2e::TearDown();
    }
    // Posted by the Chief and accepted by the owner through the app's Chief page.
    std::string accepted_opening(const std::string& text) {
        Json body{{"agent", "chef"}, {"kind", "session_open"}, {"args", {{"projet", "Demo"}, {"text", text}}}};
        auto posted = api(*mac, "POST", "/chief/outbox", body);
        // Opening a session waits for the owner from the moment it is posted, so the card is
        // already in the reply and no tick is needed to get it.
        EXPECT_EQ(posted.body.value("attente_accord", false), true) << posted.body.dump();
        const std::string card = posted.body.value("card", "");
        // The body carries no owner key, unlike the decisions sent straight to the daemon: the app
        // presents its own.
        auto decided = core->reply(core->call("agents_api", {{"method", "POST"}, {"path", "/chief/actions/" + card + "/decide"},
                                                             {"body", {{"accept", true}}}}));
        EXPECT_TRUE(decided && decided->contains("ok")) << (decided ? decided->dump() : "no reply");
        if (!decided || !decided->contains("ok")) return posted.body.value("id", "");
        return posted.body.value("id", "");
    }
    // One tick; the front end answers the opening it is asked for with `answer`.
    Json tick_answering(const Json& answer) {
        // `call` returns an id at once and the tick stays open while the front end is asked. Its
        // reply is therefore read last; waiting for it here would leave the opening unanswered.
        const int tick = core->call("dev.chief_tick", Json::object());
        auto asked = core->event("chief_session_open", [](const Json&) { return true; }, 20s);
        EXPECT_TRUE(asked);
        if (asked) {
            Json opened = answer;
            // The token ties the answer to this very opening, so it has to come from the event.
            opened["token"] = (*asked)["token"];
            auto answered = core->reply(core->call("chief_session_opened", opened));
            EXPECT_TRUE(answered && answered->contains("ok")) << (answered ? answered->dump() : "no reply");
        }
        auto done = core->reply(tick);
        EXPECT_TRUE(done);
        return asked ? *asked : Json();
    }

    // One data root for the suite: its owner key is the one the daemon has seen.
    static inline std::unique_ptr<test_support::TempDir> app_home;
    std::unique_ptr<appcore_test::Driver> core;
};

TEST_F(ChiefOpensASession, TheFrontEndsConfirmationDeliversTheAction) {
    const std::string id = accepted_opening("Relis le README");
    const Json asked = tick_answering(Json{{"ok", true}});
    EXPECT_EQ(asked["project_id"], "p-demo");
    EXPECT_EQ(asked["text"], chief_actions::frame("Relis le README"));
    EXPECT_FALSE(on_board(id));
    EXPECT_EQ(inbox(), Json::array()); // a confirmed opening is no news for the Chief
}

TEST_F(ChiefOpensASession, TheFrontEndsRefusalIsToldToTheChief) {
    const std::string id = accepted_opening("Lance les tests");
    // The front end's error text ends up word for word as the reason in the Chief's mail.
    tick_answering(Json{{"ok", false}, {"error", "projet fermé dans l'app"}});
    EXPECT_FALSE(on_board(id));
    bool told = false;
    for (const auto& m : inbox()) told = told || m["text"] == "action " + id + " (session_open) non faite : projet fermé dans l'app";
    EXPECT_TRUE(told);
}

TEST_F(ChiefOpensASession, AnOpeningNeverConfirmedIsReportedAfter150Seconds) {
    const std::string id = accepted_opening("Fais le point");
    const int tick = core->call("dev.chief_tick", Json::object());
    // The event shows that the wait for a confirmation has begun; the clock is moved after that.
    auto asked = core->event("chief_session_open", [](const Json&) { return true; }, 20s);
    ASSERT_TRUE(asked);
    // 150'000 ms are the 150 s of the test's name, passed on the core's clock without waiting for
    // them.
    auto moved = core->reply(core->call("dev.advance_clock", {{"ms", 150'000}}));
    ASSERT_TRUE(moved && moved->contains("ok")) << (moved ? moved->dump() : "no reply");
    ASSERT_TRUE(core->reply(tick));
    EXPECT_FALSE(on_board(id));
    const Json mails = inbox();
    ASSERT_EQ(mails.size(), 1u) << mails.dump();
    EXPECT_EQ(mails[0]["from"], "veilleur");
    // The text does not say "non faite", unlike a refusal: without an answer, nobody knows whether
    // the session opened.
    EXPECT_EQ(mails[0]["text"], "action " + id + " (session_open) : " + std::string(chief_actions::OPEN_UNCONFIRMED));
    // The token expires with the wait, so a confirmation that comes too late gets an error instead
    // of changing an action already reported.
    auto late = core->reply(core->call("chief_session_opened", {{"token", (*asked)["token"]}, {"ok", true}}));
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["err"], "jeton inconnu ou expiré");
}

} // namespace chief_e2e_d_test
