// The skills and skills-sync routes on a real home, through the route table.
#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "owner_key.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/routes.hpp"
#include "common/json.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "runner/ctx.hpp"
#include "skills/library.hpp"
#include "skills/preview.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "fixed_clock.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

using test_support::NOW;

// Builds a skill in its stored form, with LF line endings. Its length matters to the history
// checks: skill("pdf", "v1") is 4 + 10 + 16 + 4 bytes of frontmatter plus 6 of body, 40 in all.
std::string skill(std::string_view name, std::string_view description, std::string_view body = "Corps\n") {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
           std::string(body);
}

class ApiSkills : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // Time moves only when a test sets it, which is what lets the expected replies contain
        // exact millisecond values.
        ctx->clock = &clock;
        ctx->checker = [](const fs::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, api::Timing{hour, hour, hour, hour, hour});
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        // Requests are sent as the app, and a write that names no author is recorded in the
        // history under "app". A test acts for an agent by putting its id in the body's author
        // field.
        return api::guarded(*daemon, test_support::as_app(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)}));
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    // Returns the file as it is on disk, so a comparison also covers line endings.
    std::string file(std::string_view name) { return test_support::slurp(home_.root / "skills" / name / "SKILL.md"); }

    // The grant the runner leaves once the owner allowed the agent's tool use.
    void grant(const std::string& agent, const std::string& tool, const Json& input) {
        // The preview works out the target and the fingerprints of the current file and of the
        // resulting text. These are what the later write is held to, so the grant must be prepared
        // while the file is still in the state that the write will find.
        auto p = skills::shared_preview(home_, tool, input);
        ASSERT_TRUE(p) << p.error();
        // A counter keeps ids distinct when one test asks twice.
        const std::string id = "ask-" + std::to_string(++asks);
        // The ask is recorded first because the grant refers to it by id alone.
        daemon->ctx()->approvals->note_shared_ask(id, {agent, p->target, p->base_sha, p->sha, clock.now_ms()});
        daemon->ctx()->approvals->grant_shared(id);
    }

    // Declared before the daemon, so it is destroyed after it: the context keeps a pointer to this
    // clock.
    common::ManualClock clock{NOW};
    std::shared_ptr<api::Daemon> daemon;
    int asks = 0;
};

const std::string CONFLICT = "le skill a changé depuis sa lecture : relis-le avant de réécrire";
const std::string NO_GRANT = "aucune validation humaine pour cette écriture — refusée";

TEST_F(ApiSkills, TheAppWritesCanonicalTextAndGuardsItsBase) {
    // Subscribed before the write, since the event is published while the request is being served.
    auto events = daemon->ctx()->bus->subscribe();
    const std::string crlf = "---\r\nname: pdf\r\ndescription: Lire\r\n---\r\nUn\r\nDeux\r\n";
    // A base of "absent" means that the writer expects no such skill to exist, which makes this a
    // creation or a conflict, never a silent replacement.
    auto created = call("PUT", "/skills/pdf", Json{{"content", crlf}, {"base_sha", "absent"}});
    ASSERT_EQ(created.status, 201) << created.body.dump();
    const std::string stored = skill("pdf", "Lire", "Un\nDeux\n");
    // Comparing the compact text fixes the order of the keys as well as their values. The size is
    // that of the stored LF text, not of the longer CRLF text that was sent.
    EXPECT_EQ(common::json::compact(created.body),
              R"({"name":"pdf","action":"created","archived_ms":null,"bytes":)" + std::to_string(stored.size()) + "}");
    EXPECT_EQ(file("pdf"), stored);
    EXPECT_EQ(events.try_recv().text, R"({"kind":"skill_written","name":"pdf","author":null,"action":"created"})");

    // The very same request now conflicts: the file exists, and having identical content does not
    // excuse a base that says it should not.
    auto again = call("PUT", "/skills/pdf", Json{{"content", crlf}, {"base_sha", "absent"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), CONFLICT);

    // Taken from the stored text. Hashing the CRLF text that was sent would give another value, so
    // a client must start from what it reads back.
    const std::string sha = skills::sha256_hex(stored);
    auto read = call("GET", "/skills/pdf");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.body["content"], stored);
    EXPECT_EQ(read.body["history"].size(), 1u);
    EXPECT_EQ(common::json::compact(read.body["history"][0]),
              R"({"ms":1700000000000,"author":"app","action":"created","bytes":)" + std::to_string(stored.size()) +
                  R"(,"previous":false})");
    EXPECT_EQ(read.body.begin().key(), "content");

    clock.set_ms(NOW + 5);
    auto updated = call("PUT", "/skills/pdf", Json{{"content", skill("pdf", "Lire v2")}, {"base_sha", sha}});
    ASSERT_EQ(updated.status, 200) << updated.body.dump();
    EXPECT_EQ(updated.body["action"], "updated");
    // The archive time is that of the write that replaced the text, and it is the number under
    // which the old version is later fetched.
    EXPECT_EQ(updated.body["archived_ms"], NOW + 5);
    // No base: whatever is there is replaced.
    EXPECT_EQ(call("PUT", "/skills/pdf", Json{{"content", skill("pdf", "v3")}}).status, 200);

    const std::string bad_base = "base_sha : empreinte SHA-256 hexadécimale (64 caractères minuscules) ou \"absent\" attendue";
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // An uppercase fingerprint, one of 63 characters and a number are all refused with 422, not
    // 409: the form of the base is checked before it is compared with the file.
    for (const Json& base : {Json(upper), Json(sha.substr(1)), Json(5)}) {
        auto r = call("PUT", "/skills/pdf", Json{{"content", skill("pdf", "x")}, {"base_sha", base}});
        EXPECT_EQ(r.status, 422) << base.dump();
        EXPECT_EQ(error_of(r), bad_base);
    }
    // Still the last accepted text: none of the malformed requests wrote anything.
    EXPECT_EQ(file("pdf"), skill("pdf", "v3"));
}

TEST_F(ApiSkills, RefusalsAndTheirStatuses) {
    // The body holds "zq" twice on purpose, for the patch below whose old text is ambiguous.
    ASSERT_EQ(call("PUT", "/skills/pdf", Json{{"content", skill("pdf", "d", "zq zq\n")}}).status, 201);
    // An author whose record cannot be read is the API's agent error, as on every route naming one.
    fs::create_directories(home_.agent_dir("abime"));
    // A lone brace is truncated JSON: the agent's directory exists but its record cannot be
    // parsed, unlike the unknown agent "zzz", which has no record at all.
    test_support::spit(store::agent_json_path(home_, "abime"), "{");
    // The parser supplies the end of the expected message, so the check does not depend on its
    // exact wording.
    const std::string unreadable = store::parse_agent_json("{").error().text;
    struct Case {
        const char* method;
        std::string url;
        Json body;
        int status;
        std::string error;
    };
    // The author is checked before the content: those rows send no text and still get the agent's
    // error. A patch is validated on its result: replacing "d\n" by "\n" empties the description,
    // so it is refused. The status depends on the route too: the badly formed name "Pdf" gives 404
    // when reading the skill but 422 when asking for its history.
    const Case cases[] = {
        {"PUT", "/skills/pdf", Json{{"author", "zz\"z"}}, 404, "identifiant d'agent invalide: \"zz\\\"z\""},
        {"PATCH", "/skills/pdf", Json{{"author", "zzz"}}, 404, "agent zzz introuvable: No such file or directory"},
        {"PUT", "/skills/pdf", Json{{"author", "abime"}}, 500, "agent.json de abime illisible: " + unreadable},
        {"PUT", "/skills/pdf", Json{{"content", 3}}, 422, "content requis"},
        {"PATCH", "/skills/pdf", Json{{"new", "b"}}, 422, "old requis"},
        {"PATCH", "/skills/pdf", Json{{"old", "a"}}, 422, "new requis"},
        {"PATCH", "/skills/pdf", Json{{"old", "zq"}, {"new", "b"}}, 422, "`old` apparaît 2 fois — précise"},
        {"PATCH", "/skills/csv", Json{{"old", "a"}, {"new", "b"}}, 422, "skill csv introuvable"},
        {"PATCH", "/skills/pdf", Json{{"old", "d\n"}, {"new", "\n"}}, 422, "frontmatter : « description » manquante"},
        {"PUT", "/skills/..", Json{{"content", "x"}}, 422,
         "nom de skill invalide : \"..\" (minuscules, chiffres, tirets ; 64 au plus)"},
        {"GET", "/skills/Pdf", {}, 404, "nom de skill invalide : \"Pdf\" (minuscules, chiffres, tirets ; 64 au plus)"},
        {"GET", "/skills/csv", {}, 404, "skill csv introuvable"},
        {"GET", "/skills/Pdf/history", {}, 422,
         "nom de skill invalide : \"Pdf\" (minuscules, chiffres, tirets ; 64 au plus)"},
        {"GET", "/skills/pdf/history/abc", {}, 404, "version inconnue"},
        {"GET", "/skills/pdf/history/" + std::to_string(NOW), {}, 404, "version 1700000000000 de pdf introuvable"},
    };
    // Each row runs against the same single skill, so a row that wrote something would disturb
    // those after it as well as the checks below.
    for (const auto& c : cases) {
        auto r = call(c.method, c.url, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.url << " " << c.body.dump();
        EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.url;
    }
    EXPECT_EQ(file("pdf"), skill("pdf", "d", "zq zq\n"));
    // Patching a skill that does not exist must not leave an empty directory behind.
    EXPECT_FALSE(fs::exists(home_.root / "skills" / "csv"));
}

TEST_F(ApiSkills, HistoryRoutesShowEveryVersionNewestFirst) {
    ASSERT_EQ(call("PUT", "/skills/pdf", Json{{"content", skill("pdf", "v1")}}).status, 201);
    clock.set_ms(NOW + 1);
    ASSERT_EQ(call("PATCH", "/skills/pdf", Json{{"old", "v1"}, {"new", "v2"}}).status, 200);
    auto history = call("GET", "/skills/pdf/history");
    ASSERT_EQ(history.status, 200);
    // Both entries show 40 bytes because "v1" and "v2" have the same length. The creation has no
    // previous version, as it replaced nothing, while the patch does.
    EXPECT_EQ(common::json::compact(history.body),
              R"([{"ms":1700000000001,"author":"app","action":"patched","bytes":40,"previous":true},)"
              R"({"ms":1700000000000,"author":"app","action":"created","bytes":40,"previous":false}])");
    // A version is named by the write that replaced it: the number ending in 001 returns the "v1"
    // text archived at that moment, not the "v2" written then. The creation's own number leads to
    // nothing, since no earlier text existed.
    auto version = call("GET", "/skills/pdf/history/1700000000001");
    ASSERT_EQ(version.status, 200);
    EXPECT_EQ(Json(version.body), (Json{{"name", "pdf"}, {"ms", NOW + 1}, {"content", skill("pdf", "v1")}}));

    auto listed = call("GET", "/skills");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body.size(), 1u);
    EXPECT_EQ(listed.body[0]["name"], "pdf");
    // The listing reads the description from the current file, so it follows the patch.
    EXPECT_EQ(listed.body[0]["description"], "v2");
    EXPECT_EQ(listed.body[0]["conforming"], true);
    EXPECT_TRUE(listed.body[0]["reason"].is_null());
}

TEST_F(ApiSkills, AnAgentWritesOnlyWithTheOwnersGrantOfThatExactChange) {
    auto ana = store::create(home_, {"Ana", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(ana);
    const std::string id = ana->id;
    const std::string crlf = "---\r\nname: pdf\r\ndescription: Lire\r\n---\r\nUn\r\n";
    // Sent with CRLF line endings and the agent as author, which is what makes the write subject
    // to the owner's grant.
    const Json put{{"content", crlf}, {"author", id}};

    // Without a grant the request is refused before the skill's directory is created.
    auto none = call("PUT", "/skills/pdf", put);
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(error_of(none), NO_GRANT);
    EXPECT_FALSE(fs::exists(home_.root / "skills/pdf"));

    // The tool is named here with its server prefix, and by its bare name for the patch further
    // down; the preview accepts both.
    grant(id, "mcp__kestrune-agent__skill_write", Json{{"name", "pdf"}, {"content", crlf}});
    // A stale base keeps the grant for a retry with the right one.
    auto stale = call("PUT", "/skills/pdf", Json{{"content", crlf}, {"author", id}, {"base_sha", std::string(64, 'a')}});
    EXPECT_EQ(stale.status, 409);
    // Subscribed after the two refusals, so the events read below come from the accepted write
    // onwards.
    auto events = daemon->ctx()->bus->subscribe();
    auto written = call("PUT", "/skills/pdf", put);
    ASSERT_EQ(written.status, 201) << written.body.dump();
    // The first write used up the grant, so repeating the same request is refused as if the owner
    // had never been asked.
    auto second = call("PUT", "/skills/pdf", put);
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(error_of(second), NO_GRANT);

    const std::string stored = skill("pdf", "Lire", "Un\n");
    EXPECT_EQ(file("pdf"), stored);
    // One entry, under the agent's id: the refused attempts left no trace in the history.
    EXPECT_EQ(skills::history(home_, "pdf")->size(), 1u);
    EXPECT_EQ(skills::history(home_, "pdf")->front().author, id);
    // The owner's notice stays in the agent's conversation while no bot runs.
    bool noticed = false, announced = false;
    for (const auto& m : events::read_all(home_.agent_dir(id)))
        noticed |= m.value("text", "") == "ℹ️ Ana a créé la compétence partagée pdf (SHA-256 " +
                                               skills::sha256_hex(stored) + ")";
    // Drains the events already queued and stops at the first result that is not text, so the
    // check does not depend on where the announcement falls among them.
    for (auto e = events.try_recv(); e.status == events::Subscription::Status::text; e = events.try_recv())
        announced |= e.text == R"({"kind":"skill_written","name":"pdf","author":")" + id + R"(","action":"created"})";
    EXPECT_TRUE(noticed);
    EXPECT_TRUE(announced);

    // A patch is granted on the current file's fingerprint and the patched text's.
    const Json patch{{"name", "pdf"}, {"old", "Un"}, {"new", "Deux"}};
    // Prepared after the creation, because the preview needs the file with "Un" in it to find the
    // old text and to take the base fingerprint. The skill's name is part of the tool input here
    // but comes from the URL in the request.
    grant(id, "skill_patch", patch);
    auto patched = call("PATCH", "/skills/pdf", Json{{"old", "Un"}, {"new", "Deux"}, {"author", id}});
    ASSERT_EQ(patched.status, 200) << patched.body.dump();
    EXPECT_EQ(file("pdf"), skill("pdf", "Lire", "Deux\n"));
}

TEST_F(ApiSkills, ASyncRequestIsReplacedByANewerOneAndClearedOnlyByItsOwnId) {
    auto ana = store::create(home_, {"Ana", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(ana);
    // Before any request both fields are present and null, so a reader need not handle a missing
    // file or key.
    EXPECT_EQ(common::json::compact(call("GET", "/skills-sync/request").body), R"({"request":null,"last_done_ms":null})");
    struct Case {
        const char* url;
        Json body;
        std::string error;
    };
    // A reason of the wrong type is refused, whereas a null one is accepted below as an empty
    // text.
    const Case refusals[] = {
        {"/skills-sync/request", Json::object(), "agent requis"},
        {"/skills-sync/request", Json{{"agent", "zz"}}, "agent \"zz\" inconnu"},
        {"/skills-sync/request", Json{{"agent", ana->id}, {"reason", 5}}, "reason : texte attendu"},
        {"/skills-sync/done", Json{{"id", ""}}, "id requis"},
    };
    for (const auto& c : refusals) {
        auto r = call("POST", c.url, c.body);
        EXPECT_EQ(r.status, 422) << c.body.dump();
        EXPECT_EQ(error_of(r), c.error);
    }
    // A refused request must not create the state file, not even an empty one.
    EXPECT_FALSE(fs::exists(home_.root / "skills-sync.json"));

    auto events = daemon->ctx()->bus->subscribe();
    auto first = call("POST", "/skills-sync/request", Json{{"agent", ana->id}, {"reason", nullptr}});
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(first.body["request"]["reason"], "");
    EXPECT_EQ(events.try_recv().text, R"({"kind":"skills_sync_requested","agent":")" + ana->id + R"("})");
    clock.set_ms(NOW + 7);
    // Runs of white space, line breaks included, fold into one space, and the zero-width space at
    // the end is dropped: what is stored is "besoin du pdf".
    auto second = call("POST", "/skills-sync/request", Json{{"agent", ana->id}, {"reason", "  besoin\n du pdf \u200B "}});
    ASSERT_EQ(second.status, 200);
    const std::string first_id = first.body["request"]["id"], second_id = second.body["request"]["id"];
    EXPECT_EQ(second_id.size(), 16u);
    // The ids have to differ, or finishing the replaced request would clear the newer one.
    EXPECT_NE(first_id, second_id);
    EXPECT_EQ(second.body["request"]["reason"], "besoin du pdf");
    EXPECT_EQ(second.body["request"]["at_ms"], NOW + 7);

    // Finishing the replaced request is not an error: it answers false, and the pending one stays
    // in place, as the next line confirms.
    EXPECT_EQ(Json(call("POST", "/skills-sync/done", Json{{"id", first_id}}).body), (Json{{"cleared", false}}));
    EXPECT_EQ(call("GET", "/skills-sync/request").body["request"]["id"], second_id);
    clock.set_ms(NOW + 9);
    EXPECT_EQ(Json(call("POST", "/skills-sync/done", Json{{"id", second_id}}).body), (Json{{"cleared", true}}));
    // The clock moves on before the repeat, so that a wrongly recorded second completion would
    // show up in the file.
    clock.set_ms(NOW + 11);
    EXPECT_EQ(Json(call("POST", "/skills-sync/done", Json{{"id", second_id}}).body), (Json{{"cleared", false}}));
    // The time kept is NOW + 9, from the call that really cleared the request, and not NOW + 11
    // from the repeat.
    EXPECT_EQ(test_support::slurp(home_.root / "skills-sync.json"),
              "{\n  \"request\": null,\n  \"last_done_ms\": 1700000000009\n}");
}

} // namespace
