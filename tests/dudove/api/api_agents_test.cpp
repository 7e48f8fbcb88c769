// The agent record, owner key, memory, soul and message-log routes on a real home, through the
// route table.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/leftovers.hpp"

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "runner/workspace.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"
#include "store_fixture.hpp"
#include "telegram/profile.hpp"
#include "fixed_clock.hpp"
#include "small_disk.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

using test_support::NOW;
// Thirty-two characters is the shortest key the route takes:
// OwnerKeyIsSetOnceAndASecondKeyRevokesBoth sees 31 refused. Tests that need the owner's routes
// open hand this one in through set_key().
const std::string KEY(32, 'K');
const std::string OWNER_ONLY = "réservé au propriétaire (app)";

// Counts pieces, not bytes. repeat("é", 80) is 80 characters but 160 bytes of UTF-8, so a limit
// that counted bytes would show up in the cases that sit exactly on the bound.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Requests take the path a real one takes after the socket: call() builds an api::Req and
// api::guarded answers it for this daemon. Tests set up states the routes refuse by writing
// through the store, then check both the reply and what is on disk.
class ApiAgents : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true") /* no launch: messages stay held */;
        // The context keeps a plain pointer to the fixture's clock, so the clock must outlive the
        // daemon. Member order sees to that, as does the reset in TearDown.
        ctx->clock = &clock;
        // A ready answer stands in for the version check, so no claude binary has to exist at the
        // path given above.
        ctx->checker = [](const fs::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        // 3'600'000 ms is one hour, far longer than a test runs. The same value goes to all five
        // timings, so no period runs out between two steps of a test.
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, api::Timing{hour, hour, hour, hour, hour});
    }
    // The daemon is let go before the base fixture takes the home down, since its context was
    // created on that home.
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    // For bodies that are valid JSON: the value is serialised and handed to the overload below, so
    // both kinds of call go down the same path.
    api::Reply call(std::string method, std::string url, const Json& body) {
        return call(std::move(method), std::move(url), common::json::compact(body));
    }
    // Takes the body as raw text, empty by default as for a GET or DELETE. A std::string argument
    // picks this overload, which is how a test sends text that does not parse, such as "{not
    // json".
    api::Reply call(std::string method, std::string url, std::string body = "") {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(url), std::move(body)});
    }
    // Gives an empty string when the reply has no "error", so a case can tell a missing message
    // from a wrong one.
    std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }

    // A new agent through the route, its runner filed.
    std::string create(const std::string& name) {
        // EXPECT and not ASSERT, because gtest's ASSERT macros only compile in a function
        // returning void. After a failure the test goes on with whatever id came back, possibly an
        // empty one.
        auto r = call("POST", "/agents", Json{{"name", name}});
        EXPECT_EQ(r.status, 201) << r.body.dump();
        return r.body.value("id", std::string());
    }
    // A failed ASSERT here leaves set_key() only, not the test that called it; the failure is
    // still recorded.
    void set_key() { ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", KEY}}).status, 200); }
    // Writes through the store and so goes round the routes. It is how tests set chief, lead and
    // team, which PATCH refuses and which the owner's routes give only against a key.
    void edit(const std::string& id, const std::function<void(store::AgentConfig&)>& change) {
        ASSERT_TRUE(store::update(home_, id, [&](store::AgentConfig& c) { change(c); }));
    }
    // Needs a record that exists and reads: the result is dereferenced at once. Tests that break
    // agent.json look at the raw text with agent_json() instead.
    store::AgentConfig record(const std::string& id) { return *store::get(home_, id); }
    // The raw text of the file, so that a comparison before and after shows a rewrite even where
    // the parsed record would come out equal.
    std::string agent_json(const std::string& id) { return slurp(store::agent_json_path(home_, id)); }

    // Declared before the daemon, so it is destroyed after it: members go in reverse order, and
    // the context points at this clock.
    common::ManualClock clock{NOW};
    std::shared_ptr<api::Daemon> daemon;
};

// --- records ---

TEST_F(ApiAgents, SameNameTwiceGetsTheSlugThenDashTwoAndTheListShowsTheRunner) {
    // The id is a slug of the name: accent dropped, lower case, a dash for the space. "Élise Test"
    // gives elise-test, and the same name again gives elise-test-2.
    auto first = call("POST", "/agents", Json{{"name", "Élise Test"}, {"role", "aide"}});
    ASSERT_EQ(first.status, 201) << first.body.dump();
    EXPECT_EQ(first.body["id"], "elise-test");
    EXPECT_EQ(first.body["role"], "aide");
    // A role that is not a string does not fail the creation; it is stored as an empty one. A name
    // of the wrong type is refused, as CreationChecks shows.
    auto second = call("POST", "/agents", Json{{"name", "Élise Test"}, {"role", 3}});
    ASSERT_EQ(second.status, 201);
    EXPECT_EQ(second.body["id"], "elise-test-2");
    EXPECT_EQ(second.body["role"], "");
    EXPECT_NE(daemon->runners()->find("elise-test-2"), nullptr);

    auto list = call("GET", "/agents");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body.size(), 2u);
    // An agent that has not run yet shows no session, zero tokens and context_known false. The
    // lead, team and pass_hosts keys are left out altogether, not sent as false or null, so a
    // reader must treat a missing key as unset.
    for (const auto& view : list.body) {
        EXPECT_EQ(view["state"], "idle");
        EXPECT_TRUE(view["session_id"].is_null());
        EXPECT_EQ(view["context_known"], false);
        EXPECT_EQ(view["context_tokens"], 0);
        EXPECT_EQ(view["context_window"], 200000);
        EXPECT_EQ(view["renewing"], false);
        EXPECT_FALSE(view.contains("lead"));
        EXPECT_FALSE(view.contains("team"));
        EXPECT_FALSE(view.contains("pass_hosts"));
    }
    EXPECT_EQ(call("GET", "/agents/elise-test").body["name"], "Élise Test");
}

TEST_F(ApiAgents, AViewWithoutRunnerHasOnlyTheRecord) {
    // Made in the store and not through POST, so no runner is filed for it. That is the only
    // difference from an agent made by create().
    auto rec = store::create(home_, {"Solo", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(rec);
    auto view = call("GET", "/agents/solo");
    ASSERT_EQ(view.status, 200);
    // Equality with the whole record also shows that the runner's fields, such as state and
    // context_tokens, are absent.
    EXPECT_EQ(Json(view.body), store::to_value(*rec));
}

TEST_F(ApiAgents, CreationChecks) {
    struct Case {
        Json body;
        int status;
        std::string error; // exact, or a prefix when it ends with "*"
    };
    const std::string soul_cap = "âme : 20000 caractères au plus";
    // The bounds are tried from both sides. For the name, 81 letters are refused and 80 "é" taken;
    // for the soul, 20'001 are refused and 20'000 taken. Using "é" shows that characters are
    // counted, not bytes. A model that is a number passes, while the string "-x" does not.
    const Case cases[] = {
        {Json{{"name", "   "}}, 422, "name requis"},
        {Json{{"name", 5}}, 422, "name requis"},
        {Json::object(), 422, "name requis"},
        {Json{{"name", std::string(81, 'a')}}, 422, "name : 1 à 80 caractères"},
        {Json{{"name", "App"}}, 422, "*"},
        {Json{{"name", "Bob"}, {"model", "-x"}}, 422, "model invalide*"},
        {Json{{"name", "Bob"}, {"soul", repeat("é", 20'001)}}, 422, soul_cap},
        {Json{{"name", repeat("é", 80)}}, 201, ""},
        {Json{{"name", "Cinq"}, {"model", 5}}, 201, ""},
        {Json{{"name", "Ame"}, {"soul", repeat("é", 20'000)}}, 201, ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/agents", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (c.status == 201) continue;
        // The star is cut off and the rest must start the message: "model invalide*" asks for
        // "model invalide". A lone "*" leaves an empty prefix, which matches whatever text comes,
        // so for "App" only the status is checked.
        if (c.error.ends_with('*')) {
            EXPECT_THAT(error_of(r), ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.body.dump();
        }
    }
    // Only the three accepted ones exist.
    EXPECT_EQ(call("GET", "/agents").body.size(), 3u);
    // The number sent as the model was ignored, so the default stands.
    EXPECT_EQ(record("cinq").model, store::DEFAULT_MODEL);
    // The soul sent at creation lands whole in SOUL.md, at exactly the cap.
    EXPECT_EQ(slurp(home_.agent_dir("ame") / "SOUL.md"), repeat("é", 20'000));
}

TEST_F(ApiAgents, PatchRefusesKeysOtherRoutesOwnEvenWhenNull) {
    const std::string id = create("Pat");
    const std::string before = agent_json(id);
    test_support::LogCapture logs;
    struct Case {
        std::string key;
        std::string error;
        std::string log;
    };
    // Keys of one family share one answer: chief, chief_dirs and atelier all point to
    // /chief/setup. An empty log means that no log line is checked for that key.
    const Case cases[] = {
        {"browser_sites", "browser_sites : passe par la demande de site", ""},
        {"browser_enabled", "browser_enabled : passe par PATCH /agents/:id/browser", ""},
        {"chief", "chief : passe par POST /chief/setup", ""},
        {"chief_dirs", "chief : passe par POST /chief/setup", ""},
        {"atelier", "chief : passe par POST /chief/setup", ""},
        {"lead", "équipe : passe par l'app (lien du propriétaire)", "[team] champ d'équipe refusé par PATCH /agents/:id"},
        {"team", "équipe : passe par l'app (lien du propriétaire)", "[team] champ d'équipe refusé par PATCH /agents/:id"},
        {"work_dirs", "work_dirs / deploy_sites : passe par PUT /agents/:id/autonomy",
         "autonomie : champ refusé par PATCH /agents/:id"},
        {"deploy_sites_exclude", "work_dirs / deploy_sites : passe par PUT /agents/:id/autonomy",
         "autonomie : champ refusé par PATCH /agents/:id"},
    };
    for (const auto& c : cases) {
        // Needed because cases share a log line: without it "team" would count the line left by
        // "lead" too and find 2 instead of 1.
        logs.clear();
        // The refused key holds null and comes with a valid new name. Its presence alone must
        // refuse the request, and the name must not slip through: the byte comparison at the end
        // of the test would show it.
        auto r = call("PATCH", "/agents/" + id, Json{{c.key, nullptr}, {"name", "Autre"}});
        EXPECT_EQ(r.status, 422) << c.key;
        EXPECT_EQ(error_of(r), c.error) << c.key;
        if (!c.log.empty()) { EXPECT_EQ(logs.count(c.log), 1u) << c.key; }
    }
    // The first of two refused keys decides.
    EXPECT_EQ(error_of(call("PATCH", "/agents/" + id, Json{{"team", 1}, {"browser_sites", 1}})),
              "browser_sites : passe par la demande de site");
    EXPECT_EQ(agent_json(id), before);
}

TEST_F(ApiAgents, PatchValidatesTheMergedRecordAndWritesOnlyChanges) {
    const std::string id = create("Pat");
    const std::string before = agent_json(id);
    struct Case {
        Json body;
        std::string error; // empty: only the status is checked
    };
    // These keys belong to this route, but the record that would result does not validate. "pause"
    // is a special value for fallback_model only and its case matters: "Pause" is refused there,
    // and "pause" is refused for review_model.
    const Case refused[] = {
        {Json{{"review_every", 0}}, "review_every doit être ≥ 1"},
        {Json{{"name", 5}}, ""},
        {Json{{"name", nullptr}}, ""},
        {Json{{"name", "  "}}, "name : 1 à 80 caractères"},
        {Json{{"review_every", -1}}, ""},
        {Json{{"fallback_model", "Pause"}}, ""},
        {Json{{"review_model", "pause"}}, "review_model : « pause » n'est valable que pour fallback_model"},
    };
    for (const auto& c : refused) {
        auto r = call("PATCH", "/agents/" + id, c.body);
        EXPECT_EQ(r.status, 422) << c.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.body.dump();
        } else {
            // Where the wording is not fixed here, the refusal must still carry some message.
            EXPECT_FALSE(error_of(r).empty());
        }
    }
    // No refused patch left a trace in the file, not even a rewrite with the same content.
    EXPECT_EQ(agent_json(id), before);

    // Nothing changes: not even the bytes of agent.json, and nothing is pushed to Telegram.
    test_support::LogCapture logs;
    // Two ways to change nothing: a value equal to the stored one, and keys this route does not
    // write. The id, avatar and created_ms sent here are dropped without an error, so the reply
    // still has the old id.
    for (const Json& same : {Json{{"name", "Pat"}}, Json{{"id", "autre"}, {"avatar", "x"}, {"created_ms", 1}}}) {
        auto r = call("PATCH", "/agents/" + id, same);
        EXPECT_EQ(r.status, 200) << same.dump();
        EXPECT_EQ(r.body["id"], id);
    }
    EXPECT_EQ(agent_json(id), before);
    EXPECT_EQ(logs.count("profil non poussé"), 0u);

    auto r = call("PATCH", "/agents/" + id, Json{{"name", "Patrice"}, {"role", "  relit  "}, {"effort", "high"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["name"], "Patrice");
    EXPECT_EQ(r.body["effort"], "high");
    EXPECT_EQ(r.body["state"], "idle");
    // The role keeps its outer spaces: it is stored as sent.
    EXPECT_EQ(record(id).role, "  relit  ");
    EXPECT_EQ(logs.count("telegram: pas de bot — profil non poussé"), 2u); // the name and the role
}

// A full disk keeps the record as it was and answers as the other writes do.
TEST_F(ApiAgents, APatchOnAFullDiskAnswers507) {
    const std::string id = create("Pat");
    test_support::SmallDisk disk;
    // Mounting needs rights that a machine may not grant, so the test is skipped there, not
    // failed. 1 << 20 is 1 MiB, small enough to fill quickly.
    if (const std::string why = disk.mount(home_.root, 1 << 20); !why.empty())
        GTEST_SKIP() << "no filesystem of the test's own can be mounted here: " << why;
    // Read after the mount, so that both sides of the final comparison come from the small disk.
    const std::string before = agent_json(id);
    // Zero bytes written would mean that the disk never filled up, and the 507 below would then
    // prove nothing.
    ASSERT_GT(test_support::SmallDisk::fill(home_.root / "filler"), 0u);
    auto r = call("PATCH", "/agents/" + id, Json{{"name", "Patrice"}});
    EXPECT_EQ(r.status, 507) << r.body.dump();
    EXPECT_THAT(r.body.dump(), HasSubstr("No space left on device"));
    // The failed write must not have cut the old file short: the record is still there byte for
    // byte.
    EXPECT_EQ(agent_json(id), before);
}

TEST_F(ApiAgents, PatchPauseAndModelAskTheRunner) {
    const std::string id = create("Pat");
    test_support::LogCapture logs;
    // The agent is not paused, so there is nothing to resume and the runner is not asked.
    ASSERT_EQ(call("PATCH", "/agents/" + id, Json{{"paused", false}}).status, 200);
    EXPECT_EQ(logs.count("reprise demandée"), 0u);
    ASSERT_EQ(call("PATCH", "/agents/" + id, Json{{"paused", true}}).status, 200);
    // Asking for a pause twice is passed on twice, hence the count of 2 below. Resuming differs:
    // it is only passed on when the record was paused.
    ASSERT_EQ(call("PATCH", "/agents/" + id, Json{{"paused", true}}).status, 200);
    EXPECT_EQ(logs.count("pause demandée"), 2u);
    EXPECT_TRUE(record(id).paused);
    ASSERT_EQ(call("PATCH", "/agents/" + id, Json{{"paused", false}}).status, 200);
    EXPECT_EQ(logs.count("reprise demandée"), 1u);

    const std::string check = "modèle, secours ou compte modifié — vérification du modèle et de la pause quota";
    // The account sent is null, and the check of model and quota pause is asked for all the same.
    ASSERT_EQ(call("PATCH", "/agents/" + id, Json{{"account", nullptr}}).status, 200);
    EXPECT_EQ(logs.count(check), 1u);
    // Without a runner the record still changes; nothing is re-checked.
    ASSERT_TRUE(store::create(home_, {"Sans", "", std::nullopt, std::nullopt}));
    auto r = call("PATCH", "/agents/sans", Json{{"model", "claude-x"}, {"paused", true}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(record("sans").model, "claude-x");
    EXPECT_EQ(logs.count(check), 1u);
    // Two from Pat and one from "sans": the pause line is logged even without a runner, while the
    // count of the model check stays at 1.
    EXPECT_EQ(logs.count("pause demandée"), 3u);
}

TEST(BotProfile, NamesAreClippedInUtf16UnitsWithoutSplittingAPair) {
    namespace profile = telegram::profile;
    const std::string emoji = "😀"; // two UTF-16 units
    struct Case {
        std::string name;
        std::string want;
    };
    // The limit is 64 units. 63 letters and the emoji make 65, so the whole emoji goes and 63
    // remain; with 62 letters it ends exactly at 64 and stays. 64 "é" are one unit apiece and pass
    // whole, though they take 128 bytes.
    const Case cases[] = {
        {std::string(63, 'a') + emoji + "bbbbbb", std::string(63, 'a')},
        {std::string(62, 'a') + emoji + "bbbbbb", std::string(62, 'a') + emoji},
        {std::string(70, 'a'), std::string(64, 'a')},
        {repeat("é", 64), repeat("é", 64)},
    };
    for (const auto& c : cases) {
        const std::string clipped = profile::clip_utf16(c.name, profile::NAME_MAX_UNITS);
        EXPECT_EQ(clipped, c.want);
        EXPECT_LE(common::text::utf16_units(clipped), 64u);
    }
}

// The stage that failed decides as much as the kind of error does. not_found while reading means
// an unknown agent, 404; the same kind while writing is a failure of the server, 500. A rejection
// already is a reply and keeps its own status.
TEST(UpdateErr, EachFailureHasItsStatus) {
    using UE = store::UpdateError<api::Reply>;
    struct Case {
        UE error;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {UE::read(common::Error::not_found("agent x introuvable")), 404, "agent x introuvable"},
        {UE::read(common::Error::unreadable("agent.json de x illisible")), 500, "agent.json de x illisible"},
        {UE::rejected(api::err(409, "déjà sous-chef")), 409, "déjà sous-chef"},
        {UE::write(common::Error::io("rename: disque plein")), 500, "rename: disque plein"},
        {UE::write(common::Error::not_found("dossier absent")), 500, "dossier absent"},
    };
    for (const auto& c : cases) {
        api::Reply r = api::update_err(c.error);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.body["error"], c.text);
    }
}

TEST_F(ApiAgents, UnknownAndUnreadableRecords) {
    const std::string id = create("Casse");
    { std::ofstream(store::agent_json_path(home_, id), std::ios::trunc) << "{"; }
    struct Case {
        std::string method, url;
        int status;
    };
    // A record that exists but does not parse gives 500, on the memory route as well; an id with
    // no agent gives 404. An id in upper case is simply unknown.
    const Case cases[] = {
        {"GET", "/agents/" + id, 500},          {"PATCH", "/agents/" + id, 500},
        {"GET", "/agents/nope", 404},           {"PATCH", "/agents/nope", 404},
        {"GET", "/agents/NOPE", 404},           {"GET", "/agents/" + id + "/memory", 500},
        {"GET", "/agents/nope/messages", 404},
    };
    // The same body goes with the GETs too, which pay it no heed. For the PATCHes it is a valid
    // change, so the status comes from the record and not from the body.
    for (const auto& c : cases)
        EXPECT_EQ(call(c.method, c.url, Json{{"name", "x"}}).status, c.status) << c.method << " " << c.url;
}

// --- delete ---

TEST_F(ApiAgents, DeleteTrashesTheFolderStopsTheRunnerAndAnswers404Next) {
    const std::string id = create("Adieu");
    // What its claude left in its temporary folder goes with it, not to the trash.
    fs::create_directories(runner::tmp_dir(home_, id) / "claude-0" / "tasks");
    // A file inside the temporary folder, so that the delete has to remove a tree that is not
    // empty.
    test_support::spit(runner::tmp_dir(home_, id) / "claude-0" / "tasks" / "b1.output", "sortie");
    test_support::LogCapture logs;
    auto r = call("DELETE", "/agents/" + id);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const fs::path trashed = r.body["trashed"].get<std::string>();
    // The reply names the folder the agent was moved to, directly under the trash. The record
    // moves with it, which is what lets the deleted agent be looked at afterwards.
    EXPECT_EQ(trashed.parent_path(), home_.trash_dir());
    EXPECT_TRUE(fs::exists(trashed / "agent.json"));
    EXPECT_FALSE(fs::exists(trashed / "tmp"));
    EXPECT_FALSE(fs::exists(home_.agent_dir(id)));
    EXPECT_FALSE(r.body.contains("telegram_error"));
    // Folder and runner go together: a runner left behind would keep working for an agent that has
    // no record.
    EXPECT_EQ(daemon->runners()->find(id), nullptr);
    EXPECT_EQ(logs.count("planificateur : agent supprimé, place rendue"), 1u);

    auto again = call("DELETE", "/agents/" + id);
    EXPECT_EQ(again.status, 404);
    // The message names the agent by its id, adieu, not by the name it was created with.
    EXPECT_EQ(error_of(again), "agent adieu introuvable");
    EXPECT_EQ(call("GET", "/agents/" + id).status, 404);
}

TEST_F(ApiAgents, DeleteOfALeadUnlinksItsMembersFirst) {
    const std::string lead = create("Chef Equipe");
    const std::string member = create("Membre");
    edit(lead, [](store::AgentConfig& c) { c.lead = true; });
    edit(member, [&](store::AgentConfig& c) { c.team = lead; });
    test_support::LogCapture logs;
    ASSERT_EQ(call("DELETE", "/agents/" + lead).status, 200);
    // The link is cleared, not left pointing at an id that no longer exists. The member is then
    // asked to restart once at rest, which the last log line shows.
    EXPECT_EQ(record(member).team, std::nullopt);
    EXPECT_EQ(logs.count("[team] sous-chef supprimé : membres déliés"), 1u);
    EXPECT_EQ(logs.count("[team] équipe changée : relance au repos demandée agent=\"membre\""), 1u);
}

TEST_F(ApiAgents, DeleteThatCannotTrashLeavesTheAgentWhole) {
    const std::string lead = create("Garde");
    const std::string member = create("Lie");
    edit(lead, [](store::AgentConfig& c) { c.lead = true; });
    edit(member, [&](store::AgentConfig& c) { c.team = lead; });
    // The trash is no folder any more: nothing can be moved into it.
    fs::remove_all(home_.trash_dir());
    { std::ofstream(home_.trash_dir()) << "x"; }

    // With a plain file in place of the trash folder the move fails. What follows checks that the
    // failure costs nothing: the record, the lead flag, the member's link and the runner are all
    // as they were.
    auto r = call("DELETE", "/agents/" + lead);
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(error_of(r), HasSubstr("corbeille garde"));
    EXPECT_TRUE(fs::exists(store::agent_json_path(home_, lead)));
    EXPECT_TRUE(record(lead).lead);
    EXPECT_EQ(record(member).team, lead);
    EXPECT_NE(daemon->runners()->find(lead), nullptr);
}

TEST_F(ApiAgents, DeleteStopsBeforeTheRunnerWhenAMemberCannotBeUnlinked) {
    const std::string lead = create("Garde");
    const std::string member = create("Lie");
    edit(lead, [](store::AgentConfig& c) { c.lead = true; });
    edit(member, [&](store::AgentConfig& c) { c.team = lead; });
    // The member's record no longer validates: it cannot be written without its link.
    std::string bad = agent_json(member);
    // The 18 characters are the key with its quotes, the colon, one space and the 10. This relies
    // on how agent.json is laid out and on a default of 10: if either changes, find() returns npos
    // and replace() throws std::out_of_range. Zero is below the least value validation accepts,
    // which is 1.
    bad.replace(bad.find("\"review_every\": 10"), 18, "\"review_every\": 0");
    { std::ofstream(store::agent_json_path(home_, member), std::ios::trunc) << bad; }

    auto r = call("DELETE", "/agents/" + lead);
    EXPECT_EQ(r.status, 500);
    // The reply names the members still linked by id, here "lie".
    EXPECT_EQ(error_of(r), "membres non déliés, sous-chef gardé : membres non déliés : lie");
    EXPECT_FALSE(record(lead).lead); // the flag goes first
    EXPECT_TRUE(fs::exists(store::agent_json_path(home_, lead)));
    // Unlinking comes before the runner is stopped and the folder moved, so a failure there leaves
    // both in place.
    EXPECT_NE(daemon->runners()->find(lead), nullptr);
}

// --- owner key, lead and team ---

TEST_F(ApiAgents, OwnerKeyIsSetOnceAndASecondKeyRevokesBoth) {
    struct Case {
        Json key;
        int status;
        Json body;
    };
    const std::string other(32, 'Z');
    // The cases run in order on one daemon, and each leans on the state left by those before it.
    // The first valid key is set, the same key again changes nothing, another one revokes, and
    // from then on even the first key gets 409. The key ending in "é" has 32 characters, so it is
    // refused for its content and not for its length.
    const Case cases[] = {
        {Json(std::string(31, 'a')), 422, Json{{"error", "clé invalide"}}},
        {Json(std::string(129, 'a')), 422, Json{{"error", "clé invalide"}}},
        {Json(std::string(31, 'a') + "é"), 422, Json{{"error", "clé invalide"}}},
        {Json(32), 422, Json{{"error", "clé invalide"}}},
        {Json(std::string(128, '7')), 200, Json{{"set", true}}},
        {Json(std::string(128, '7')), 200, Json{{"set", false}}},
        {Json(other), 409,
         Json{{"error", "clés révoquées : validations depuis l'app coupées jusqu'au redémarrage du service"}}},
        {Json(std::string(128, '7')), 409,
         Json{{"error", "clés révoquées : validations depuis l'app coupées jusqu'au redémarrage du service"}}},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/chief/owner-key", Json{{"key", c.key}});
        EXPECT_EQ(r.status, c.status) << c.key.dump();
        EXPECT_EQ(Json(r.body), c.body) << c.key.dump();
    }
    // Revoked: not even the first key opens the owner's routes.
    const std::string id = create("Apres");
    // The key is the right one and the body is valid, so 403 can only come from the revocation.
    EXPECT_EQ(call("PUT", "/agents/" + id + "/lead", Json{{"owner_key", std::string(128, '7')}, {"lead", true}}).status,
              403);
}

// The app holds its launch key in memory alone: a later launch's key takes the place of one whose
// app no longer runs, never of one whose app still does.
TEST_F(ApiAgents, ANewLaunchsKeyReplacesOnlyAKeyWhoseAppEnded) {
    // The test process plays the app. A pid alone could have been reused by another process;
    // together with the start tick it points to one process.
    const auto self = common::process::proc_stat(::getpid());
    ASSERT_TRUE(self);
    // The pid is always this process. A start equal to its real one describes a holder that runs,
    // and any other start describes one that has ended.
    auto offer = [&](char key, std::uint64_t start) {
        return call("POST", "/chief/owner-key", Json{{"key", std::string(64, key)}, {"holder", {{"pid", ::getpid()}, {"start", start}}}});
    };
    ASSERT_EQ(offer('a', self->start + 1).status, 200);
    const std::string id = create("Promu");
    // 403 alone says the key was refused.
    auto lead = [&](char key) {
        // Sends lead false for an agent that is no lead: an accepted key gets the 409 of
        // LeadRefusals and nothing is changed. The call can therefore be repeated to probe a key.
        return call("PUT", "/agents/" + id + "/lead", Json{{"owner_key", std::string(64, key)}, {"lead", false}}).status;
    };
    EXPECT_NE(lead('a'), 403);
    // The process that set it started at another tick: it is gone, and this one takes its place.
    EXPECT_EQ(Json(offer('b', self->start).body), (Json{{"set", true}}));
    // Only one key holds at a time: once b has taken its place, a no longer opens anything.
    EXPECT_EQ(lead('a'), 403);
    EXPECT_NE(lead('b'), 403);
    // This one runs: a third key revokes both, as a key offered by anyone else always did.
    EXPECT_EQ(offer('c', self->start + 2).status, 409);
    EXPECT_EQ(lead('b'), 403);
    EXPECT_EQ(lead('c'), 403);
}

TEST_F(ApiAgents, LeadRefusals) {
    const std::string id = create("Promu");
    const std::string chief = create("Chef");
    const std::string lead = create("Sous Chef");
    const std::string member = create("Membre");
    // The roles are written through the store, as PATCH refuses these keys and no owner key is set
    // yet.
    edit(chief, [](store::AgentConfig& c) { c.chief = true; });
    edit(lead, [](store::AgentConfig& c) { c.lead = true; });
    edit(member, [&](store::AgentConfig& c) { c.team = lead; });

    // Refused before any key is set, then with a set key.
    EXPECT_EQ(call("PUT", "/agents/" + id + "/lead", Json{{"owner_key", KEY}, {"lead", true}}).status, 403);
    set_key();
    std::string wrong = KEY;
    // Same length as the real key and different only in the last character; the case with an "x"
    // added has the whole key as its prefix. A comparison that stopped early would let one of them
    // through.
    wrong.back() = 'L';
    struct Case {
        std::string agent;
        Json body;
        int status;
        std::string error;
    };
    // The cases fix the order of the checks: first the key, then the agent and the value, then the
    // agent's role. "nope" gets 403 without a key and 404 with one. The chief is refused for true
    // and for false alike, while a plain agent is refused only for false.
    const Case cases[] = {
        {id, Json{{"lead", true}}, 403, OWNER_ONLY},
        {id, Json{{"owner_key", wrong}, {"lead", true}}, 403, OWNER_ONLY},
        {id, Json{{"owner_key", KEY + "x"}, {"lead", true}}, 403, OWNER_ONLY},
        {id, Json{{"owner_key", 12}, {"lead", true}}, 403, OWNER_ONLY},
        {"nope", Json{{"lead", true}}, 403, OWNER_ONLY}, // the key comes before the agent
        {id, Json{{"owner_key", KEY}, {"lead", "true"}}, 422, "lead : true ou false"},
        {"nope", Json{{"owner_key", KEY}, {"lead", true}}, 404, ""},
        {chief, Json{{"owner_key", KEY}, {"lead", true}}, 409, "le Chef et l'Roduzad ne sont jamais sous-chefs"},
        {chief, Json{{"owner_key", KEY}, {"lead", false}}, 409, "le Chef et l'Roduzad ne sont jamais sous-chefs"},
        {member, Json{{"owner_key", KEY}, {"lead", true}}, 409, "membre d'une équipe : retire-le d'abord de son équipe"},
        {id, Json{{"owner_key", KEY}, {"lead", false}}, 409, "cet agent n'est pas un sous-chef"},
        {lead, Json{{"owner_key", KEY}, {"lead", true}}, 409, "déjà sous-chef"},
    };
    for (const auto& c : cases) {
        auto r = call("PUT", "/agents/" + c.agent + "/lead", c.body);
        EXPECT_EQ(r.status, c.status) << c.agent << " " << c.body.dump();
        if (!c.error.empty()) { EXPECT_EQ(error_of(r), c.error) << c.agent << " " << c.body.dump(); }
    }
    EXPECT_FALSE(record(id).lead);
}

TEST_F(ApiAgents, PromotionAndDemotionThroughTheOwnersKey) {
    const std::string lead = create("Sous Chef");
    const std::string member = create("Membre");
    set_key();
    // Subscribed before the promotion, so that its event is waiting when try_recv() is called
    // further down.
    auto events = daemon->ctx()->bus->subscribe();
    test_support::LogCapture logs;

    // The via must match exactly: "Session" with a capital is logged as "app", and only the
    // lower-case "session" sent later is logged as it is.
    auto promoted = call("PUT", "/agents/" + lead + "/lead", Json{{"owner_key", KEY}, {"via", "Session"}, {"lead", true}});
    ASSERT_EQ(promoted.status, 200) << promoted.body.dump();
    EXPECT_EQ(promoted.body["lead"], true);
    // The reply gives the id of the task that the promotion created. It must be the lead's only
    // task.
    const std::string brief = promoted.body.value("brief", std::string());
    auto tasks = tasks::list(home_, lead);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(tasks->front().id, brief);
    EXPECT_EQ(tasks->front().title, "Brief du matin");
    EXPECT_TRUE(record(lead).lead);
    EXPECT_EQ(call("GET", "/agents/" + lead).body["lead"], true);
    EXPECT_EQ(logs.count("requête du propriétaire acceptée (clé de lancement) via=\"app\""), 1u);
    // try_recv() does not wait, so the event must already have been published when the reply came
    // back.
    auto changed = events.try_recv();
    ASSERT_EQ(changed.status, events::Subscription::Status::text);
    EXPECT_EQ(changed.text, R"({"kind":"agent_changed","agent":"sous-chef"})");

    // The lead's id is sent with a space on either side and stored without them, as the reply and
    // the record show.
    auto linked = call("PUT", "/agents/" + member + "/team", Json{{"owner_key", KEY}, {"via", "session"}, {"lead", " " + lead + " "}});
    ASSERT_EQ(linked.status, 200) << linked.body.dump();
    EXPECT_EQ(Json(linked.body), (Json{{"team", lead}}));
    EXPECT_EQ(logs.count("requête du propriétaire acceptée (clé de lancement) via=\"session\""), 1u);
    EXPECT_EQ(record(member).team, lead);

    auto demoted = call("PUT", "/agents/" + lead + "/lead", Json{{"owner_key", KEY}, {"lead", false}});
    ASSERT_EQ(demoted.status, 200) << demoted.body.dump();
    EXPECT_EQ(Json(demoted.body), (Json{{"unlinked", 1}}));
    EXPECT_FALSE(record(lead).lead);
    EXPECT_EQ(record(member).team, std::nullopt);
    // Once when the member was linked and once when the demotion unlinked it. Demoting a lead
    // therefore also asks its members to restart.
    EXPECT_EQ(logs.count("[team] équipe changée : relance au repos demandée agent=\"membre\""), 2u);
    // Demotion removes the brief.
    EXPECT_EQ(tasks::list(home_, lead)->size(), 0u);
}

TEST_F(ApiAgents, TeamLinkRefusals) {
    const std::string lead = create("Sous Chef");
    const std::string member = create("Membre");
    const std::string plain = create("Simple");
    edit(lead, [](store::AgentConfig& c) { c.lead = true; });
    set_key();
    // A full team: 30 members other than the newcomer.
    for (int i = 0; i < 30; ++i) {
        // Made in the store: the team's size comes from the records, so these members need no
        // runner and no route.
        auto m = store::create(home_, {"Rempli " + std::to_string(i), "", std::nullopt, std::nullopt});
        ASSERT_TRUE(m);
        edit(m->id, [&](store::AgentConfig& c) { c.team = lead; });
    }
    const std::string far =
        "sous-chef introuvable sur cette machine : un agent et son sous-chef doivent être sur la même machine";
    struct Case {
        Json lead;
        int status;
        std::string error;
    };
    // A lead that is blank or of the wrong type, an unknown one, one with a machine in its id and
    // a plain agent all get 422: the value itself is wrong. Only the full team gets 409, since
    // there the value is right and the state forbids it.
    const Case cases[] = {
        {Json("   "), 422, "lead : identifiant du sous-chef ou null"},
        {Json(7), 422, "lead : identifiant du sous-chef ou null"},
        {Json("inconnu"), 422, far},
        {Json("machine/autre"), 422, far},
        {Json(plain), 422, "cet agent n'est pas un sous-chef"},
        {Json(lead), 409, "équipe complète : 30 membres au plus"},
    };
    test_support::LogCapture logs;
    for (const auto& c : cases) {
        auto r = call("PUT", "/agents/" + member + "/team", Json{{"owner_key", KEY}, {"lead", c.lead}});
        EXPECT_EQ(r.status, c.status) << c.lead.dump();
        EXPECT_EQ(error_of(r), c.error) << c.lead.dump();
    }
    EXPECT_EQ(logs.count("[team] lien refusé agent=\"membre\" lead=\"sous-chef\" code=409"), 1u);
    EXPECT_EQ(record(member).team, std::nullopt);

    // Leaving no team is no refusal, and the runner is still asked to restart.
    auto r = call("PUT", "/agents/" + member + "/team", Json{{"owner_key", KEY}, {"lead", nullptr}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json(r.body), Json::parse(R"({"team":null})"));
    // Exactly one, from the call just made: the refused links above asked for no restart.
    EXPECT_EQ(logs.count("[team] équipe changée : relance au repos demandée agent=\"membre\""), 1u);
    // Leaving a team needs the owner's key just as joining one does.
    EXPECT_EQ(call("PUT", "/agents/" + member + "/team", Json{{"lead", nullptr}}).status, 403);
}

// --- memory, soul, messages ---

TEST_F(ApiAgents, FreshMemoryIsTwoEmptyViews) {
    const std::string id = create("Memo");
    auto r = call("GET", "/agents/" + id + "/memory");
    ASSERT_EQ(r.status, 200);
    // Compared as one text, so an extra field in either view fails the test as well. The two
    // memories have limits of their own, 2200 and 1375.
    EXPECT_EQ(common::json::compact(r.body),
              R"({"memory":{"limit":2200,"text":"","used":0},"user":{"limit":1375,"text":"","used":0}})");
}

TEST_F(ApiAgents, MemoryRewriteChecks) {
    const std::string id = create("Memo");
    const std::string url = "/agents/" + id + "/memory";
    // A line holding only "§" separates two entries. No base is sent, so the text is written
    // without comparing it to what was there.
    ASSERT_EQ(call("PUT", url, Json{{"target", "memory"}, {"text", "un\n§\ndeux"}}).status, 200);
    const fs::path file = home_.agent_dir(id) / "MEMORY.md";
    const std::string written = slurp(file);

    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // A text of null is refused, whereas leaving the key out empties the memory, as shown further
    // down. 2201 letters are one more than the limit.
    const Case cases[] = {
        {Json{{"target", "MEMORY"}, {"text", "x"}}, 422, "target = memory | user"},
        {Json{{"text", "x"}}, 422, "target = memory | user"},
        {Json{{"target", "memory"}, {"base", 3}, {"text", "x"}}, 422, "base : texte attendu"},
        {Json{{"target", "memory"}, {"text", 5}}, 422, "text : texte attendu"},
        {Json{{"target", "memory"}, {"text", nullptr}}, 422, "text : texte attendu"},
        {Json{{"target", "memory"}, {"text", Json::array({"x"})}}, 422, "text : texte attendu"},
        {Json{{"target", "memory"}, {"text", std::string(2201, 'a')}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto r = call("PUT", url, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (!c.error.empty()) { EXPECT_EQ(error_of(r), c.error) << c.body.dump(); }
        // Checked after each case and not once at the end, so that a stray write is pinned to the
        // body that caused it.
        EXPECT_EQ(slurp(file), written) << c.body.dump();
    }

    // The base is what the writer last saw. "un" is not what is stored, so the write is refused
    // and the reply brings the current text, from which the writer can start again.
    auto stale = call("PUT", url, Json{{"target", "memory"}, {"base", "un"}, {"text", "trois"}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(Json(stale.body), Json::parse(R"({"error":"la mémoire a changé entre-temps","current":"un\n§\ndeux"})"));
    EXPECT_EQ(slurp(file), written);

    // The base is compared entry by entry without regard to outer spaces, so " un \n§\n deux"
    // still matches. The new text is one entry of 5 characters.
    auto fresh = call("PUT", url, Json{{"target", "memory"}, {"base", " un \n§\n deux"}, {"text", "trois"}});
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(common::json::compact(fresh.body), R"({"used":5,"limit":2200,"entries":1})");

    // No text at all means an empty memory: no entry is left and the view shows an empty string.
    auto emptied = call("PUT", url, Json{{"target", "memory"}});
    EXPECT_EQ(emptied.status, 200);
    EXPECT_EQ(emptied.body["entries"], 0);
    EXPECT_EQ(call("GET", url).body["memory"]["text"], "");

    // The agent is looked at before the body.
    EXPECT_EQ(call("PUT", "/agents/nope/memory", std::string("{not json")).status, 404);
}

TEST_F(ApiAgents, SoulIsCappedAndReplacedWhole) {
    const std::string id = create("Ame");
    const std::string url = "/agents/" + id + "/soul";
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // A text made only of spaces and line breaks counts as missing. The cap is the one used at
    // creation, 20'000 characters, tried on both sides.
    const Case cases[] = {
        {Json{{"text", " \n\t "}}, 422, "text requis"},
        {Json{{"text", 3}}, 422, "text requis"},
        {Json::object(), 422, "text requis"},
        {Json{{"text", repeat("é", 20'001)}}, 422, "âme : 20000 caractères au plus"},
        {Json{{"text", repeat("é", 20'000)}}, 200, ""},
    };
    test_support::LogCapture logs;
    for (const auto& c : cases) {
        auto r = call("PUT", url, c.body);
        // Cut to 40 bytes, as a failing case would otherwise print a body of some 40'000.
        EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 40);
        if (!c.error.empty()) { EXPECT_EQ(error_of(r), c.error); }
    }
    EXPECT_EQ(slurp(home_.agent_dir(id) / "SOUL.md"), repeat("é", 20'000));
    EXPECT_EQ(logs.count("âme de l'agent remplacée agent=\"ame\" chars=20000 fp="), 1u);
    // The spaces are looked through only to decide whether the text is blank; what is written is
    // the text exactly as sent, with its final line break.
    EXPECT_EQ(call("PUT", url, Json{{"text", "  nouvelle âme\n"}}).status, 200);
    EXPECT_EQ(slurp(home_.agent_dir(id) / "SOUL.md"), "  nouvelle âme\n");
}

TEST_F(ApiAgents, MessagePages) {
    const std::string id = create("Fil");
    const fs::path dir = home_.agent_dir(id);
    std::vector<std::uint64_t> ids;
    // Sixty messages are ten more than the default page, so a missing limit shows. Messages 10 and
    // 20 carry the same origin, id 77, for the session_msg cases.
    for (int i = 0; i < 60; ++i) {
        events::Msg msg{"user", "m" + std::to_string(i)};
        if (i == 10 || i == 20)
            msg.origin = events::MsgOrigin(events::SessionOrigin{events::SessionKind::session, "s", 77});
        ids.push_back(events::append(dir, msg, NOW + i));
    }
    auto ids_of = [](const api::Reply& r) {
        std::vector<std::uint64_t> out;
        for (const auto& m : r.body) out.push_back(m["id"].get<std::uint64_t>());
        return out;
    };
    // The newest n in the order they were written. n must not exceed the 60 ids, as the iterator
    // would otherwise start before the first.
    auto last = [&](std::size_t n) { return std::vector<std::uint64_t>(ids.end() - n, ids.end()); };
    const std::string url = "/agents/" + id + "/messages";
    struct Case {
        std::string query;
        int status;
        std::vector<std::uint64_t> want;
    };
    // A limit that is no number or is negative falls back to 50, while 0 is taken as it is. With
    // before, the page ends just under that id: ids[5] with a limit of 2 gives ids[3] and ids[4].
    // session_msg picks by origin, keeps the newest when limited to one, and then ignores a bad
    // before that would be a 422 alone.
    const Case cases[] = {
        {"", 200, last(50)},
        {"?limit=abc", 200, last(50)},
        {"?limit=-3", 200, last(50)},
        {"?limit=+3", 200, last(3)},
        {"?limit=0", 200, {}},
        {"?limit=100", 200, ids},
        {"?session_msg=77", 200, {ids[10], ids[20]}},
        {"?limit=1&session_msg=77&before=abc", 200, {ids[20]}},
        {"?session_msg=abc", 422, {}},
        {"?before=x", 422, {}},
        {"?before=" + std::to_string(ids[5]) + "&limit=2", 200, {ids[3], ids[4]}},
        {"?before=" + std::to_string(ids.back() + 1000) + "&limit=2", 200, last(2)},
    };
    for (const auto& c : cases) {
        auto r = call("GET", url + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.status == 200) { EXPECT_EQ(ids_of(r), c.want) << c.query; }
    }
    EXPECT_EQ(error_of(call("GET", url + "?session_msg=abc")), "session_msg : identifiant de message (entier) attendu");
    // %31 is the percent-encoded digit 1. It is refused, so the value is read as it stands in the
    // URL, without decoding.
    EXPECT_EQ(error_of(call("GET", url + "?before=%31")), "before : identifiant de message (entier) attendu");
}

} // namespace
