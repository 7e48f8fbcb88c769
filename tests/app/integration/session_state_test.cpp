// The session state and its support files through appcore: the replay of a stream the real CLI
// printed, rate limits and accounts, and the files every launch loads.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

// Named: the unity build joins this file to the others of the executable.
namespace session_state_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::slurp;
using test_support::spit;

const fs::path DATA = APP_DATA_DIR;

// Every call is a new appcore process over the same private home, so what one call leaves to the
// next is only what it wrote to disk.
class SessionState : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        fs::create_directories(home_);
    }
    // One `appcore call`: its event lines and its reply.
    struct Out {
        // In the order they were printed, which the golden comparison depends on.
        std::vector<Json> events;
        // Stays null when no reply line was printed.
        Json reply;
        // The standard error of the run, shown as the message of a failed check.
        std::string err;
    };
    // The program can be replaced because the install test runs a copy of appcore from another
    // folder. A run that could not be made is recorded as a failure and gives an empty Out.
    Out call(const std::string& cmd, const std::string& args, std::string program = APPCORE_BIN) {
        common::process::Spec s{.program = std::move(program), .args = {"call", cmd, args}};
        s.env["HOME"] = home_.native();
        s.env["KESTRUNE_LOG"] = "warn";
        // Applied last, so a test can override HOME or the log level as well as add variables.
        for (const auto& [k, v] : env_) s.env[k] = v;
        auto out = common::process::run(s, 60s);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        Out r;
        if (!out) return r;
        r.err = out->err;
        for (std::string_view l : common::text::split(out->out, '\n')) {
            if (l.empty()) continue;
            // Throws on a line that is not JSON, so stray output on stdout fails the test.
            auto j = Json::parse(l);
            // The event key alone tells the two kinds of line apart; whatever lacks it is taken as
            // the reply.
            if (j.contains("event")) r.events.push_back(std::move(j));
            else r.reply = std::move(j);
        }
        return r;
    }
    static std::vector<Json> named(const Out& out, std::string_view name) {
        std::vector<Json> r;
        for (const auto& e : out.events)
            if (e["event"] == name) r.push_back(e["payload"]);
        return r;
    }
    // Builds the argument by joining text: extra must begin with its own comma, as in
    // ,"generation":0, and the path is inserted without escaping, so it may hold no quote or
    // backslash.
    std::string replay(const fs::path& file, std::string extra = "") {
        return R"({"term":"t1","file":")" + file.native() + "\"" + extra + "}";
    }
    fs::path home_;
    std::map<std::string, std::string> env_;
};

TEST_F(SessionState, TheRecordedRealCliTurnReplaysAsItsGolden) {
    auto out = call("dev.replay", replay(DATA / "real_cli_turn.jsonl"));
    EXPECT_EQ(out.reply["ok"], 21) << out.err;
    std::vector<Json> got;
    // Copied, not moved, because named() reads the same events again further down with at_ms still
    // in them.
    for (auto e : out.events) {
        // Only session_state events are bound to carry at_ms. This is checked before the field is
        // erased, since the golden comparison can no longer see it.
        ASSERT_TRUE(e["payload"].contains("at_ms") || e["event"] != "session_state");
        // A clock value that differs from run to run and so cannot be part of a golden file.
        e["payload"].erase("at_ms");
        got.push_back(std::move(e));
    }
    std::vector<Json> want;
    std::ifstream golden(DATA / "real_cli_turn.events.jsonl");
    for (std::string line; std::getline(golden, line);) want.push_back(Json::parse(line));
    ASSERT_EQ(got.size(), want.size());
    // Compared as text: ordered_json keeps the order of the keys, so a field that moved fails as
    // well.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << "line " << i + 1;
    const auto states = named(out, "session_state");
    ASSERT_FALSE(states.empty());
    // Both counters start at 1, not 0.
    EXPECT_EQ(states[0]["seq"], 1);
    EXPECT_EQ(states[0]["term_seq"], 1);
    // The first edge comes before the stream has named a model or an effort, so both are present
    // but null.
    EXPECT_EQ(states[0]["edge"]["model"], nullptr);
    EXPECT_EQ(states[0]["edge"]["effort"], nullptr);
}

TEST_F(SessionState, LinesOfAnOlderChildChangeNothing) {
    // The same recording as above, marked as generation 0: none of its lines leaves a trace, and
    // the spawned edge is the only state.
    auto out = call("dev.replay", replay(DATA / "real_cli_turn.jsonl", R"(,"generation":0)"));
    const auto states = named(out, "session_state");
    ASSERT_EQ(states.size(), 1u) << out.err;
    EXPECT_EQ(states[0]["edge"]["kind"], "spawned");
}

TEST_F(SessionState, TwoIdenticalRejectionsGiveOneQuotaUpdateAndMarkTheAccount) {
    // The reset times are in seconds here and come out in milliseconds: 4102444800 becomes
    // 4102444800000.
    const std::string limit =
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":4102444800,"rateLimitType":"five_hour",)"
        R"("overageStatus":"rejected","unifiedWindows":{"five_hour":{"utilization":0.97,"resetsAt":4102444800},)"
        R"("seven_day":{"utilization":0.41,"resetsAt":4103049600}}},"session_id":"s"})";
    spit(dir_ / "limits.jsonl", limit + "\n" + limit + "\n");
    auto out = call("dev.replay", replay(dir_ / "limits.jsonl"));
    const auto quotas = named(out, "quota_update");
    // The second line repeats the same figures and gives no second update.
    ASSERT_EQ(quotas.size(), 1u) << out.err;
    Json q = quotas[0];
    // The time of the sighting changes with each run; the rest is compared exactly.
    q.erase("seen_ms");
    EXPECT_EQ(q.dump(), R"({"five_hour_utilization":0.97,"five_hour_resets_at_ms":4102444800000,"seven_day_utilization":0.41,)"
                        R"("seven_day_resets_at_ms":4103049600000,"overage_status":"rejected"})");
    // Unlike the quota, the exhausted mark is sent for each rejection, repeated or not.
    const auto exhausted = named(out, "account_exhausted");
    ASSERT_EQ(exhausted.size(), 2u);
    EXPECT_EQ(exhausted[0]["until_ms"], 4102444800000);
    // The replay names no account, and the mark falls on machine.
    EXPECT_EQ(exhausted[0]["account"], "machine");
    EXPECT_EQ(named(out, "session_state").size(), 3u); // spawned and two rate_limit edges
}

TEST_F(SessionState, TheSettingsAndTheViewReadTheDaemonTheLinkReads) {
    const fs::path daemon = dir_ / "agents-home";
    fs::create_directories(daemon);
    // Listed as a then b, the reverse of the order set below, so a view that ignored the rotation
    // would show.
    spit(daemon / "accounts.json", R"([{"id":"a","label":"Compte A","kind":"token"},{"id":"b","label":"Compte B","kind":"login"}])");
    spit(daemon / "secrets.json", R"({"accounts":{"a":"tok-a","b":"tok-b"}})");
    env_["KESTRUNE_AGENTS_HOME"] = daemon.native();
    // The unknown zz and the second b are dropped and machine is added at the end: b, zz, b, a
    // becomes b, a, machine.
    auto set = call("accounts_rotation_set", R"({"args":{"enabled":true,"order":["b","zz","b","a"],"chosen":"zz"}})");
    EXPECT_EQ(set.reply["ok"]["order"].dump(), R"(["b","a","machine"])") << set.err;
    const auto stored = Json::parse(slurp(home_ / ".kestrune" / "accounts-rotation.json"));
    // machine is part of the reply but not of the stored order.
    EXPECT_EQ(stored["order"].dump(), R"(["b","a"])");
    // The choice named an unknown account, so it is stored as null instead of being kept.
    EXPECT_EQ(stored["chosen"], nullptr);
    // A new process, so this view is built from the files and not from anything the set call still
    // held.
    auto view = call("accounts_rotation_get", "{}");
    std::vector<std::string> labels;
    for (const auto& row : view.reply["ok"]["accounts"]) labels.push_back(row["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Compte B", "Compte A", "Connexion de l'app (trousseau)"}));
    EXPECT_EQ(view.reply["ok"].dump().find("tok-"), std::string::npos); // tokens never leave
}

TEST_F(SessionState, TheSupportFilesAreInstalledOnceBesideAKestruneMcp) {
    // A copy of appcore with a session MCP server beside it; npx on PATH, which no chat may run.
    const fs::path bin = dir_ / "bin", tools = dir_ / "tools";
    fs::create_directories(bin);
    fs::create_directories(tools);
    fs::copy_file(APPCORE_BIN, bin / "appcore");
    spit(bin / "kestrune-mcp", "#!/bin/sh\n");
    spit(tools / "npx", "#!/bin/sh\n");
    env_["PATH"] = tools.native();
    // The space, the quote and the dollar sign would break a script or a settings command that
    // wrote the path unquoted. call() reads home_ each time, so the change holds from here on.
    home_ = dir_ / "it's $HOME";
    fs::create_directories(home_);
    const fs::path root = home_ / ".kestrune";
    auto first = call("dev.ensure_installed", "{}", (bin / "appcore").native());
    EXPECT_EQ(first.reply["ok"], nullptr) << first.err;
    // Fills the golden file's placeholders with this run's paths. For @QROOT@ the folder it's
    // $HOME turns into it'\''s $HOME, while @ROOT@ takes the path as it is.
    auto golden = [&](std::string_view name) {
        // Inside single quotes a quote is written '\''.
        auto text = common::text::replace_all(slurp(fs::path(APP_GOLDEN_DIR) / name), "@QROOT@",
                                              common::text::replace_all(root.native(), "'", R"('\'')"));
        text = common::text::replace_all(text, "@ROOT@", root.native());
        return common::text::replace_all(text, "@BIN@", bin.native());
    };
    EXPECT_EQ(slurp(root / "statusline-dumper.sh"), golden("statusline-dumper.sh"));
    // Readable, writable and executable by the owner, closed to everyone else.
    EXPECT_EQ(test_support::mode_of(root / "statusline-dumper.sh"), 0700u);
    EXPECT_EQ(slurp(root / "claude-overlay-settings.json"), golden("claude-overlay-settings.json"));
    EXPECT_EQ(slurp(root / "claude-mcp-config.json"), golden("claude-mcp-config.json"));
    struct stat before{};
    ASSERT_EQ(::stat((root / "claude-mcp-config.json").c_str(), &before), 0);
    call("dev.ensure_installed", "{}", (bin / "appcore").native());
    struct stat after{};
    ASSERT_EQ(::stat((root / "claude-mcp-config.json").c_str(), &after), 0);
    // A file swapped in by rename would have a new inode, so an equal one shows that the second
    // launch left the installed file in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    // claude pipes its status-line JSON in: one space back, the body saved.
    common::process::Spec bash{.program = "/bin/bash", .args = {(root / "statusline-dumper.sh").native()}};
    auto ran = common::process::run(bash, 10s, "{\"a\":1}\n");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, " ") << ran->err;
    auto snap = call("read_claude_usage_snapshot", "{}");
    // The script and appcore meet only through the saved file, and the body comes back with its
    // final line break.
    EXPECT_EQ(snap.reply["ok"]["body"], "{\"a\":1}\n");
    EXPECT_GT(snap.reply["ok"]["mtime_ms"].get<std::uint64_t>(), 0u);
}

} // namespace session_state_it
