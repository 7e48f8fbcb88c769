// The agent runner in the real daemon, with the real Claude Code CLI against the loopback model
// server: the owner's answers to a permission request, a stop while one waits, the requests the
// daemon decides alone, renewals, subscription limits (on the stand-in claude) and the questions
// left for the owner after a learning review.
#include <algorithm>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "daemon_claude_fixture.hpp"
#include "runner/queue_journal.hpp"
#include "store/accounts.hpp"

namespace {

using namespace daemon_test;
using Json = nlohmann::json;

class DaemonClaudeRunner : public DaemonClaude {
protected:
    // The id of the next approval the agent asks for, once it is listed.
    std::string next_approval() {
        const std::string asked = events_->next(R"("kind":"approval_asked")", 60s);
        if (asked.empty()) return {};
        return Json::parse(asked)["pending"]["id"];
    }
    Json journal() { return api("GET", "/approvals/journal?agent=alpha").second; }
    // Every line the daemon writes to its agents' claude from now on, kept in `stdin_log()`.
    void record_claude_stdin() {
        const fs::path wrapper = dir_ / "claude-tee";
        spit(wrapper, "#!/bin/sh\ntee -a '" + stdin_log().string() + "' | '" + CLAUDE_CLI_BIN + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        env_["KESTRUNE_CLAUDE_BIN"] = wrapper.string();
    }
    fs::path stdin_log() const { return dir_ / "claude-stdin"; }
    Json agent_record() const { return Json::parse(slurp(home_ / "agents" / "alpha" / "agent.json")); }
};

// The owner's three answers to a command that waits for them. A bare `rm -rf` offers no "always"
// rule (no sensitive pattern names it), so the "always" case adds a unit that one does.
TEST_F(DaemonClaudeRunner, TheOwnersAnswerDecidesABashCommand) {
    serve();
    struct Case {
        std::string decision;
        std::string tail; // after the rm
        bool runs;
        std::string outcome;
    };
    for (const Case& c : {Case{"deny", "", false, "refused"}, Case{"allow", "", true, "allowed"},
                          Case{"always", " && echo DROP TABLE fini", true, "allowed"}}) {
        SCOPED_TRACE(c.decision);
        // Outside the workspace, in the one other folder the sandbox lets commands write: the
        // agent's own temporary folder.
        const fs::path doomed = home_ / "agents" / "alpha" / "tmp" / ("claude-" + std::to_string(::getuid())) /
                                ("a-effacer-" + c.decision);
        fs::create_directories(doomed / "sous");
        const std::string command = "rm -rf " + doomed.string() + c.tail;
        server_->add_turn({ModelStep::use("Bash", {{"command", command}}), ModelStep::say("Fini.")});
        const std::size_t before = server_->conversation().size();
        say("fais le ménage");
        const std::string id = next_approval();
        ASSERT_FALSE(id.empty()) << daemon_->stderr_text() << logs();
        auto [status, list] = api("GET", "/approvals");
        ASSERT_EQ(status, 200);
        ASSERT_EQ(list.size(), 1u) << list;
        EXPECT_EQ(list[0]["id"], id);
        EXPECT_EQ(list[0]["tool"], "Bash");
        auto [answered, body] = decide(id, c.decision);
        EXPECT_EQ(answered, 200) << body;
        const std::string resolved = events_->next(R"("kind":"approval_resolved","id":")" + id + "\"");
        ASSERT_FALSE(resolved.empty());
        EXPECT_EQ(Json::parse(resolved)["outcome"], c.outcome);
        ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();
        EXPECT_EQ(api("GET", "/approvals").second, Json::array());

        const auto requests = server_->conversation();
        ASSERT_EQ(requests.size(), before + 2);
        const std::string result = tool_result_of(requests.back());
        EXPECT_EQ(fs::exists(doomed), !c.runs) << result;
        EXPECT_EQ(result == "Refusé par l'humain. Non exécuté.", !c.runs) << result;
        const Json rows = journal();
        ASSERT_FALSE(rows.empty()) << rows;
        EXPECT_EQ(rows[0]["id"], id);
        EXPECT_EQ(rows[0]["decision"], c.decision);
        EXPECT_EQ(rows[0]["outcome"], c.outcome);
        EXPECT_EQ(rows[0]["by"], "app");
        const Json free = agent_record()["free_patterns"];
        if (c.decision == "always") EXPECT_EQ(free, Json::array({"Bash(echo DROP TABLE fini)"}));
        else EXPECT_EQ(free, Json::array());
    }
    stop_daemon();
}

// A command the daemon lets run on its own, because the sandbox confines it, writes in the workspace
// and nowhere else, and none of the daemon's secrets reach it.
TEST_F(DaemonClaudeRunner, AFreeCommandWritesOnlyInTheWorkspaceAndSeesNoSecret) {
    env_["KESTRUNE_SONDE_TOKEN"] = "jeton-sonde-7f3a";
    serve();
    const fs::path ws = home_ / "agents" / "alpha" / "workspace";
    // Beside the home, in the owner's home folder and in /tmp: the test folder is all three. The
    // owner's home is hidden from commands (what they write there goes nowhere); beside it, /tmp
    // stands read-only.
    const fs::path outside = dir_ / "hors.txt";
    const fs::path beside = dir_.string() + "-hors.txt";
    const std::string command =
        "echo y > dedans.txt; echo x > " + outside.string() + "; echo x > " + beside.string() + "; env; true";
    server_->add_turn({ModelStep::use("Bash", {{"command", command}}), ModelStep::say("Fini.")});
    say("écris");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();

    const std::string result = tool_result_of(server_->conversation().back());
    EXPECT_EQ(slurp(ws / "dedans.txt"), "y\n") << result;
    EXPECT_FALSE(fs::exists(outside)) << result;
    EXPECT_FALSE(fs::exists(beside)) << result;
    std::error_code ec;
    fs::remove(beside, ec);
    EXPECT_NE(result.find("Read-only file system"), std::string::npos) << result;
    EXPECT_NE(result.find("HOME="), std::string::npos) << result;
    EXPECT_EQ(result.find("jeton-sonde-7f3a"), std::string::npos) << result;
    stop_daemon();
}

// A read of the workspace is answered at once; the sandbox's request for a private or local host is
// refused by the daemon itself, with its own line, and never reaches the owner.
TEST_F(DaemonClaudeRunner, TheDaemonAloneAnswersAWorkspaceReadAndAPrivateHost) {
    record_claude_stdin();
    serve();
    const fs::path ws = home_ / "agents" / "alpha" / "workspace";
    spit(ws / "notes.txt", "carnet");
    // Bypassing the CLI's own no_proxy list sends both hosts to the sandbox's proxy, which asks.
    server_->add_turn({ModelStep::use("Read", {{"file_path", (ws / "notes.txt").string()}}),
                       ModelStep::use("Bash", {{"command", "curl -sS -m 5 --noproxy '' http://10.1.2.3/; echo; "
                                                           "curl -sS -m 5 --noproxy '' http://localhost:9/"}}),
                       ModelStep::say("Fini.")});
    say("lis tes notes");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text() << logs();
    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(tool_result_of(requests[1]).find("carnet"), std::string::npos);
    // What the CLI makes of the refusal; the daemon's own words are in its answer below.
    EXPECT_NE(tool_result_of(requests[2]).find("Connection blocked by network allowlist"), std::string::npos)
        << tool_result_of(requests[2]);
    for (const auto& e : events_->all()) EXPECT_EQ(e.find("approval_asked"), std::string::npos) << e;

    const std::string written = slurp(stdin_log());
    // The CLI reads its own working folder without asking: only the Bash line was allowed.
    EXPECT_EQ(count_of(written, R"({"behavior":"allow"},"subtype":"success"},"type":"control_response"})"), 1u)
        << written;
    EXPECT_EQ(count_of(written, R"({"behavior":"deny","message":"Accès réseau refusé : hôte local, privé ou invalide )"
                                R"((jamais accordé)."},"subtype":"success"},"type":"control_response"})" "\n"),
              2u)
        << written;
    const std::string log = logs();
    EXPECT_EQ(count_of(log, "accès réseau refusé sans carte (hôte local, privé ou invalide) agent=\"alpha\" host_len=8"), 1u);
    EXPECT_EQ(count_of(log, "accès réseau refusé sans carte (hôte local, privé ou invalide) agent=\"alpha\" host_len=9"), 1u);
    stop_daemon();
}

// A stop withdraws what the stopped claude asked; an answer that comes later reaches no claude.
TEST_F(DaemonClaudeRunner, AStopWhileAnApprovalWaitsLeavesItGone) {
    record_claude_stdin();
    serve();
    const fs::path kept = dir_ / "tmp" / "garde";
    fs::create_directories(kept);
    server_->add_turn({ModelStep::use("Bash", {{"command", "rm -rf " + kept.string()}})});
    server_->add_turn({ModelStep::say("De retour.")});
    say("fais le ménage");
    const std::string asked = events_->next(R"("kind":"approval_asked")", 60s);
    ASSERT_FALSE(asked.empty()) << daemon_->stderr_text() << logs();
    const Json pending = Json::parse(asked)["pending"];
    const std::string id = pending["id"];
    ASSERT_EQ(api("POST", "/agents/alpha/stop").first, 200);
    const std::string gone = events_->next(R"("kind":"approval_resolved","id":")" + id + "\"");
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(Json::parse(gone)["outcome"], "gone");
    EXPECT_EQ(api("GET", "/approvals").second, Json::array());

    say("reviens");
    ASSERT_FALSE(events_->next(R"("text":"De retour.")", 60s).empty()) << daemon_->stderr_text();
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")").empty());
    ASSERT_TRUE(wait_log("gen=2"));
    // The registry no longer holds it: the late answer is told "gone" and delivers nothing.
    auto [late, body] = decide(id, "allow");
    EXPECT_EQ(late, 404);
    EXPECT_EQ(body, Json({{"error", "gone"}}));
    const std::size_t requests = server_->conversation().size();
    stop_daemon();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(server_->conversation().size(), requests);
    const std::string written = slurp(stdin_log());
    EXPECT_NE(written.find("reviens"), std::string::npos) << "the second claude's stdin is recorded";
    EXPECT_EQ(written.find(pending["request_id"].get<std::string>()), std::string::npos) << written;
    EXPECT_EQ(logs().find("validation résolue"), std::string::npos);
}

TEST_F(DaemonClaudeRunner, TheOwnersRenewalCarriesTheSummaryIntoAFreshSession) {
    const std::string summary = "Résumé : le mot à retenir est tournesol.";
    server_->add_turn({ModelStep::say("Noté.")});
    server_->add_turn({ModelStep::say("Nouvelle session.")});
    // The summary pass runs without tools: the model's plain answer.
    server_->set_plain_text(summary);
    serve();
    say("retiens le mot tournesol");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();
    const fs::path agent_dir = home_ / "agents" / "alpha";
    const std::string first = Json::parse(slurp(agent_dir / "sessions.json"))["current"];

    auto [status, body] = api("POST", "/agents/alpha/renew");
    ASSERT_EQ(status, 200) << body;
    EXPECT_FALSE(events_->next(R"("kind":"background","agent":"alpha","work":"summary","status":"started")").empty());
    const std::string done = events_->next(R"("kind":"background","agent":"alpha","work":"summary","status":"done")", 120s);
    ASSERT_FALSE(done.empty()) << logs();
    EXPECT_EQ(Json::parse(done)["text"], summary);

    const Json sessions = Json::parse(slurp(agent_dir / "sessions.json"));
    EXPECT_EQ(sessions["current"], nullptr);
    EXPECT_EQ(sessions["lineage"], Json::array({first}));
    EXPECT_EQ(sessions["carry_summary"], summary);
    ASSERT_EQ(sessions["renewals"].size(), 1u);
    const Json& renewal = sessions["renewals"][0];
    EXPECT_EQ(renewal["from_session"], first);
    EXPECT_EQ(renewal["context_tokens"], ModelUsage{}.input_tokens);
    const std::string file = "summaries/" + std::to_string(renewal["at_ms"].get<std::int64_t>()) + ".md";
    EXPECT_EQ(renewal["summary_file"], file);
    EXPECT_EQ(slurp(agent_dir / file), summary);
    EXPECT_EQ(mode_of(agent_dir / file), 0600u);

    say("on continue");
    ASSERT_FALSE(events_->next(R"("text":"Nouvelle session.")", 60s).empty()) << daemon_->stderr_text();
    auto child = claude_child();
    ASSERT_TRUE(child);
    EXPECT_EQ(std::find(child->second.begin(), child->second.end(), "--resume"), child->second.end());
    EXPECT_NE(slurp(home_ / "run" / "alpha-system.md").find(summary), std::string::npos);
    EXPECT_NE(system_of(server_->conversation().back()).find(summary), std::string::npos);
    const Json after = Json::parse(slurp(agent_dir / "sessions.json"));
    EXPECT_NE(after["current"], first);
    EXPECT_EQ(after["lineage"], Json::array({first, after["current"]}));
    stop_daemon();
}

TEST_F(DaemonClaudeRunner, TheContextRenewsItselfAtSixtyPercentOfTheWindow) {
    for (std::int64_t tokens : {119'999, 120'000}) {
        ModelStep step = ModelStep::say("Contexte à " + std::to_string(tokens) + ".");
        step.usage = ModelUsage{.input_tokens = tokens, .output_tokens = 5};
        server_->add_turn({step});
    }
    server_->set_plain_text("Résumé automatique.");
    serve();
    // A model whose window the CLI reports as 200 000 tokens.
    auto [patched, record] = api("PATCH", "/agents/alpha", R"({"model":"claude-sonnet-4-5"})");
    ASSERT_EQ(patched, 200) << record;
    say("un");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();
    say("deux");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();
    ASSERT_FALSE(events_->next(R"("work":"summary","status":"done")", 120s).empty()) << logs();
    // Only the turn that reached the threshold started the summary.
    const auto all = events_->all();
    std::vector<std::size_t> ends, starts;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].find(R"("kind":"turn_end")") != std::string::npos) ends.push_back(i);
        if (all[i].find(R"("work":"summary","status":"started")") != std::string::npos) starts.push_back(i);
    }
    ASSERT_EQ(ends.size(), 2u);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GT(starts[0], ends[1]);
    const Json sessions = Json::parse(slurp(home_ / "agents" / "alpha" / "sessions.json"));
    ASSERT_EQ(sessions["renewals"].size(), 1u);
    EXPECT_EQ(sessions["renewals"][0]["context_tokens"], 120'000);
    EXPECT_EQ(sessions["renewals"][0]["window"], 200'000);
    stop_daemon();
}

TEST_F(DaemonClaudeRunner, AReviewAfterEachTurnAndTheQuestionLeftForTheOwner) {
    server_->add_turn({ModelStep::say("Tu préfères :\n- A\n- **B**")});
    server_->add_turn({ModelStep::say("Rien à retenir.")});
    server_->add_turn({ModelStep::say("Entendu, B.")});
    serve();
    auto [patched, record] = api("PATCH", "/agents/alpha", R"({"review_every":1})");
    ASSERT_EQ(patched, 200) << record;
    say("que faire ?");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();
    EXPECT_FALSE(events_->next(R"("kind":"background","agent":"alpha","work":"review","status":"started")").empty());
    const std::string done = events_->next(R"("kind":"background","agent":"alpha","work":"review","status":"done")", 120s);
    ASSERT_FALSE(done.empty()) << logs();
    EXPECT_EQ(Json::parse(done)["text"], "Rien à retenir.");

    auto [status, waiting] = api("GET", "/waiting");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(waiting.size(), 1u) << waiting;
    EXPECT_EQ(waiting[0]["kind"], "question");
    EXPECT_EQ(waiting[0]["agent"], "alpha");
    EXPECT_EQ(waiting[0]["options"], Json::array({"A", "B"}));
    EXPECT_EQ(waiting[0]["text"], "Tu préfères :\n- A\n- **B**");

    say("B");
    ASSERT_FALSE(events_->next(R"("role":"user","text":"B")").empty());
    EXPECT_EQ(api("GET", "/waiting").second, Json::array()) << "answered once the owner's message is in the log";
    ASSERT_FALSE(events_->next(R"("text":"Entendu, B.")", 60s).empty()) << daemon_->stderr_text();
    EXPECT_EQ(api("GET", "/waiting").second, Json::array());
    stop_daemon();
}

// The stand-in claude plays the subscription limit: the machine's login is limited, the reset an
// hour away.
class DaemonLimits : public ServedDaemon {
protected:
    void SetUp() override {
        ServedDaemon::SetUp();
        if (HasFatalFailure()) return;
        until_ = (std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() / 1000 + 3600) * 1000;
        spit(dir_ / "scenario", "serve\n");
        spit(dir_ / "limited", "machine\n");
        fs::create_directories(dir_ / "claude-config");
        env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").string();
        env_["FAKE_CLAUDE_LIMITED"] = (dir_ / "limited").string();
        env_["FAKE_CLAUDE_RESETS_AT"] = std::to_string(until_ / 1000);
        env_["CLAUDE_CONFIG_DIR"] = (dir_ / "claude-config").string();
        // Usage readings go nowhere: a closed loopback port.
        env_["KESTRUNE_USAGE_API"] = "http://127.0.0.1:9";
        ASSERT_TRUE(dudove::home::Home{home_}.ensure_layout());
    }
    void serve() {
        ServedDaemon::serve();
        if (HasFatalFailure()) return;
        ASSERT_EQ(http_json(port_, token_, "POST", "/agents", R"({"name":"Alpha"})").first, 201);
    }
    void say(const std::string& text) {
        auto [status, body] =
            http_json(port_, token_, "POST", "/agents/alpha/message", Json{{"text", text}}.dump());
        ASSERT_EQ(status, 202) << body;
    }
    // A login subscription whose credentials the daemon can read.
    std::string connected_account(std::string_view label) {
        auto made = dudove::accounts::create(dudove::home::Home{home_}, label, dudove::accounts::Kind::Login);
        EXPECT_TRUE(made);
        if (!made) return {};
        spit(dudove::accounts::accounts_dir(dudove::home::Home{home_}) / made->id / ".credentials.json",
             R"({"claudeAiOauth":{"accessToken":"jeton-factice","expiresAt":4102444800000}})");
        return made->id;
    }
    std::size_t owner_lines() const {
        std::size_t n = 0;
        std::istringstream in(slurp(home_ / "agents" / "alpha" / "messages.jsonl"));
        for (std::string line; std::getline(in, line);)
            n += Json::parse(line, nullptr, false).value("role", "") == "user";
        return n;
    }
    // The queue on disk, journal included.
    Json queue() const {
        auto held = dudove::runner::read_held(dudove::home::Home{home_}, "alpha");
        return held && *held ? Json::parse(dudove::runner::serialize(**held)) : Json();
    }
    // queue.json once it shows `hold_until` (the state event comes before the file is saved).
    Json queue_holding(const Json& hold_until) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Json q = queue();
        while (!(q.is_object() && q["hold_until"] == hold_until) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            q = queue();
        }
        return q;
    }

    std::int64_t until_ = 0;
};

TEST_F(DaemonLimits, ALimitMovesTheAgentToAFreeConnectedSubscriptionAndReplaysOnce) {
    const std::string pro = connected_account("Pro");
    serve();
    say("bonjour");
    EXPECT_FALSE(events_->next("🔁 limite atteinte sur « compte de la machine » — je passe sur « Pro » et je reprends.")
                     .empty())
        << logs();
    EXPECT_FALSE(events_->next(R"("text":"reçu : bonjour")").empty()) << logs();
    EXPECT_EQ(Json::parse(slurp(home_ / "agents" / "alpha" / "agent.json"))["account"], pro);
    EXPECT_EQ(owner_lines(), 1u);
    ::kill(daemon_->pid, SIGTERM);
    EXPECT_EQ(daemon_->wait_for(15s), std::optional<int>(0));
}

TEST_F(DaemonLimits, WithNoOtherSubscriptionTheConversationWaitsUntilAStop) {
    serve();
    say("bonjour");
    const std::string hhmm = dudove::clock::hhmm(until_, dudove::clock::Local{});
    EXPECT_FALSE(events_->next("⏳ limite d'abonnement atteinte — je reprends à " + hhmm + ".").empty()) << logs();
    EXPECT_FALSE(events_->next(R"("state":"waiting")").empty());
    EXPECT_EQ(http_json(port_, token_, "GET", "/agents/alpha").second["state"], "waiting");
    Json held = queue_holding(until_);
    EXPECT_EQ(held["hold_until"], until_) << held;
    ASSERT_EQ(held["items"].size(), 1u) << held;
    EXPECT_EQ(held["items"][0]["text"], "bonjour");

    ASSERT_EQ(http_json(port_, token_, "POST", "/agents/alpha/stop").first, 200);
    EXPECT_FALSE(events_->next("⏹ attente annulée — message non envoyé : bonjour").empty()) << logs();
    EXPECT_FALSE(events_->next(R"("state":"idle")").empty());
    held = queue_holding(nullptr);
    EXPECT_EQ(held["hold_until"], nullptr) << held;
    EXPECT_EQ(held["items"], Json::array());
    ::kill(daemon_->pid, SIGTERM);
    EXPECT_EQ(daemon_->wait_for(15s), std::optional<int>(0));
}

} // namespace
