// Scheduled tasks and owner points in the real daemon, its agents' claude being the scripted
// stand-in: a run by hand with its events, record and log line, silent passes, the passes a stop
// cut, and the owner-update route for a lead, a member and an agent in no team.
#include <fstream>

#include "base/home.hpp"
#include "daemon_fixture.hpp"
#include "eventually.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace {

using namespace daemon_test;
using namespace dudove;
using Json = nlohmann::json;

class DaemonTasks : public ServedDaemon {
protected:
    void SetUp() override {
        ServedDaemon::SetUp();
        if (HasFatalFailure()) return;
        env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario.txt").string();
        scenario("ok");
        h_.root = home_;
        ASSERT_TRUE(h_.ensure_layout());
        for (const char* name : {"Alpha", "Lead", "Membre", "Solo"})
            ASSERT_TRUE(store::create(h_, {name, "veille", std::nullopt, std::nullopt}));
        ASSERT_TRUE(store::update(h_, "lead", [](store::AgentConfig& c) { c.lead = true; return true; }));
        ASSERT_TRUE(store::update(h_, "membre", [](store::AgentConfig& c) { c.team = "lead"; return true; }));
    }
    // The stand-in reads the prompt, waits `sleep_ms`, then answers `answer`.
    void scenario(const std::string& answer, int sleep_ms = 0) {
        std::ofstream out(dir_ / "scenario.txt");
        out << "read\n";
        if (sleep_ms) out << "sleep " << sleep_ms << "\n";
        out << "out " << Json{{"type", "result"}, {"is_error", false}, {"result", answer}}.dump() << "\n";
    }
    std::pair<int, Json> api(const std::string& method, const std::string& path, const Json& body = nullptr) {
        return http_json(port_, token_, method, path, body.is_null() ? "" : body.dump());
    }
    std::string new_task(const std::string& agent, const std::string& title) {
        auto [status, body] = api("POST", "/agents/" + agent + "/tasks",
                                  {{"title", title},
                                   {"prompt", "fais la veille"},
                                   {"cadence", {{"kind", "interval"}, {"every_seconds", 3600}}}});
        EXPECT_EQ(status, 201) << body;
        return body.value("id", "");
    }
    Json task_of(const std::string& agent, const std::string& id) {
        for (const auto& t : api("GET", "/agents/" + agent + "/tasks").second)
            if (t["id"] == id) return t;
        return nullptr;
    }
    // The next task event of `agent` with that status, parsed.
    Json next_task_event(const std::string& agent, const std::string& status) {
        const std::string e = events_->next(R"("kind":"background","agent":")" + agent +
                                            R"(","work":"task","status":")" + status + "\"");
        return e.empty() ? Json(nullptr) : Json::parse(e);
    }
    std::string file(const std::string& agent, const std::string& name) {
        return slurp(home_ / "agents" / agent / name);
    }
    // A zone in which it is now `hour` o'clock, give or take the minutes.
    static std::string zone_at(int hour) {
        const int utc = static_cast<int>((home::now_ms() / 3'600'000) % 24);
        int offset = ((hour - utc) % 24 + 24) % 24;
        if (offset > 14) offset -= 24;
        if (offset == 0) return "Etc/GMT";
        return offset > 0 ? "Etc/GMT-" + std::to_string(offset) : "Etc/GMT+" + std::to_string(-offset);
    }

    home::Home h_;
};

TEST_F(DaemonTasks, ARunByHandIsRecordedLoggedAndDelivered) {
    serve();
    const std::string id = new_task("alpha", "Veille");
    scenario("ok", 1500);
    auto [status, body] = api("POST", "/tasks/" + id + "/run");
    ASSERT_EQ(status, 202) << body;
    EXPECT_EQ(body, Json({{"started", true}}));
    auto [busy, refusal] = api("POST", "/tasks/" + id + "/run");
    EXPECT_EQ(busy, 409);
    EXPECT_EQ(refusal, Json({{"error", "une tâche de alpha est déjà en cours"}}));
    EXPECT_EQ(api("POST", "/tasks/t-000000000000/run").first, 404);

    const Json started = next_task_event("alpha", "started");
    ASSERT_FALSE(started.is_null()) << logs();
    EXPECT_EQ(started["text"], "Veille");
    const Json done = next_task_event("alpha", "done");
    ASSERT_FALSE(done.is_null()) << logs();
    EXPECT_EQ(done["text"], "🗓 **Veille**\n\nok");
    EXPECT_EQ(task_of("alpha", id)["last_status"], "ok");
    const std::string runs = file("alpha", "task-runs.jsonl");
    EXPECT_EQ(count_of(runs, "\n"), 1u) << runs;
    EXPECT_NE(runs.find(R"("silent":false,"status":"ok","task":")" + id + "\"}"), std::string::npos) << runs;
    EXPECT_EQ(mode_of(home_ / "agents" / "alpha" / "task-runs.jsonl"), 0600u);
    // Without a bot the result stays in the agent's conversation, delivered just after the event.
    const std::string line = Json("🗓 **Veille**\n\nok").dump();
    EXPECT_TRUE(test_support::eventually([&] { return file("alpha", "messages.jsonl").find(line) != std::string::npos; }))
        << file("alpha", "messages.jsonl");
}

// "[rien]", however written, is silent: an empty "done", nothing in the conversation; other words
// after it make a result.
TEST_F(DaemonTasks, NothingToReportIsSilent) {
    serve();
    const std::string id = new_task("alpha", "Veille");
    scenario("  [RIEN]..!!");
    ASSERT_EQ(api("POST", "/tasks/" + id + "/run").first, 202);
    const Json silent = next_task_event("alpha", "done");
    ASSERT_FALSE(silent.is_null()) << logs();
    EXPECT_EQ(silent["text"], "");
    ASSERT_TRUE(wait_log("tâche terminée sans rien à dire — rien livré"));
    EXPECT_EQ(file("alpha", "messages.jsonl"), "");
    EXPECT_NE(file("alpha", "task-runs.jsonl").find(R"("silent":true)"), std::string::npos);

    scenario("[rien] de neuf");
    for (int i = 0; i < 200 && api("POST", "/tasks/" + id + "/run").first == 409; ++i) std::this_thread::sleep_for(10ms);
    const Json said = next_task_event("alpha", "done");
    ASSERT_FALSE(said.is_null()) << logs();
    EXPECT_EQ(said["text"], "🗓 **Veille**\n\n[rien] de neuf");
}

// A pass that a stop cut is told at the next start and marked "interrompue".
TEST_F(DaemonTasks, APassCutByAStopIsMarkedInterruptedAtStart) {
    const std::int64_t seven_hours_ago = home::now_ms() - 7 * 3'600'000;
    tasks::NewTask t{"Veille", "p", {cadence::Interval{3600}}, {}, {}, tasks::Deliver::None};
    auto created = tasks::create_with(h_, "alpha", t, "app", seven_hours_ago - 3'600'000, clock::Local{}, false);
    ASSERT_TRUE(created);
    ASSERT_TRUE(tasks::record(h_, "alpha", created->id, seven_hours_ago, tasks::RunStatus::running));
    serve();
    EXPECT_TRUE(wait_log("tâches interrompues par un arrêt")) << logs();
    EXPECT_EQ(task_of("alpha", created->id)["last_status"], "interrompue");
}

TEST_F(DaemonTasks, OwnerPointsFollowTheTeams) {
    serve();
    const auto settings = home_ / "settings.json";
    spit(settings, Json{{"owner_tz", zone_at(12)}}.dump());
    auto [sent, sent_body] = api("POST", "/agents/lead/owner-update", {{"text", "  le point du jour  "}});
    EXPECT_EQ(sent, 200) << sent_body;
    EXPECT_EQ(sent_body, Json({{"sent", true}}));
    EXPECT_NE(file("lead", "messages.jsonl").find("le point du jour"), std::string::npos);

    spit(settings, Json{{"owner_tz", zone_at(2)}}.dump());
    auto [quiet, quiet_body] = api("POST", "/agents/lead/owner-update", {{"text", "un autre point"}});
    EXPECT_EQ(quiet, 200);
    EXPECT_EQ(quiet_body, Json({{"deferred", "quiet"},
                                {"note", "heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé"}}));

    auto [solo, solo_body] = api("POST", "/agents/solo/owner-update", {{"text", "coucou"}});
    EXPECT_EQ(solo, 409);
    EXPECT_EQ(solo_body, Json({{"error", "mode proactif non activé pour cet agent"}}));
    EXPECT_FALSE(fs::exists(home_ / "agents" / "solo" / "proactive.json"));

    auto [member, member_body] =
        api("POST", "/agents/membre/owner-update", {{"text", "écris à jean.dupont@exemple.fr"}, {"priority", " URGENTE "}});
    EXPECT_EQ(member, 200) << member_body;
    EXPECT_EQ(member_body, Json({{"to_lead", "lead"}}));
    const Json inbox = Json::parse(file("lead", "team/inbox.json"));
    ASSERT_EQ(inbox["items"].size(), 1u) << inbox;
    EXPECT_EQ(inbox["items"][0]["text"], "écris à «e-mail masqué»");
    EXPECT_EQ(inbox["items"][0]["from"], "membre");
    EXPECT_EQ(inbox["items"][0]["urgent"], true);

    struct Refused {
        Json body;
        std::string error;
    };
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += "é";
    for (const Refused& r : {Refused{{{"text", "x"}, {"priority", "haute"}}, "priorite : normale ou urgente"},
                             Refused{{{"text", "x"}, {"priority", 1}}, "priorite : normale ou urgente"},
                             Refused{{{"text", 5}}, "text : texte attendu"},
                             Refused{{{"text", "   "}}, "text requis"},
                             Refused{{{"text", accents + "e"}}, "text : 3000 caractères au plus"}}) {
        SCOPED_TRACE(r.body.dump());
        auto [status, body] = api("POST", "/agents/lead/owner-update", r.body);
        EXPECT_EQ(status, 422);
        EXPECT_EQ(body, Json({{"error", r.error}}));
    }
    EXPECT_EQ(api("POST", "/agents/lead/owner-update", {{"text", accents}}).first, 200);
    EXPECT_EQ(api("POST", "/agents/inconnu/owner-update", {{"text", "x"}}).first, 404);
}

} // namespace
