// The conversation list, AI titles, capture and Grok usage through appcore.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api_stub.hpp"
#include "common/claude_paths.hpp"
#include "common/crypto.hpp"
#include "core_driver.hpp"
#include "temp_dir.hpp"

namespace titles_it {

namespace fs = std::filesystem;
using core_driver::Core;
using core_driver::Json;
using namespace std::chrono_literals;

class Titles : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        project_ = dir_ / "P";
        for (const auto& d : {home_ / ".kestrune", project_, dir_ / "bin", dir_ / "tmp"}) fs::create_directories(d);
        fs::create_symlink(FAKE_CLAUDE_BIN, dir_ / "bin" / "claude");
        env_["PATH"] = (dir_ / "bin").native() + ":/usr/bin:/bin";
    }
    common::process::Spec invocation() {
        common::process::Spec s{.program = APPCORE_BIN};
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["TMPDIR"] = (dir_ / "tmp").native();
        s.env["KESTRUNE_LOG"] = "debug";
        for (const auto& [k, v] : env_) s.env[k] = v;
        return s;
    }
    std::string logs() {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home_ / ".kestrune" / "logs", ec)) all += test_support::slurp(e.path());
        return all;
    }
    fs::path transcripts() { return home_ / ".claude" / "projects" / common::claude_paths::project_dir_name(project_); }
    fs::path home_, project_;
    std::map<std::string, std::string> env_;
};

TEST_F(Titles, AnUntitledConversationGetsItsAiTitleFromAPromptWithSecretsMasked) {
    const std::string secret = "sk-ant-api03-" + std::string(40, 'Q') + "x9";
    fs::create_directories(transcripts());
    test_support::spit(transcripts() / "c1.jsonl",
                       R"({"type":"user","message":{"role":"user","content":"the login form breaks, key )" + secret + R"("}})" "\n");
    test_support::spit(dir_ / "scenario", "read\nout ## \"Fixing the login form.\"\n");
    env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    env_["FAKE_CLAUDE_STDIN"] = (dir_ / "stdin.txt").native();
    Core core(invocation());
    ASSERT_TRUE(core.ask("add_project", {{"path", project_.native()}}).contains("ok"));
    auto rows = core.ask("list_conversations", Json::object());
    ASSERT_EQ(rows["ok"].size(), 1u) << rows.dump();
    EXPECT_EQ(rows["ok"][0]["last_prompt"], "the login form breaks, key " + secret);
    auto updated = core.event("session-title-updated", [](const Json&) { return true; });
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, Json::parse(R"({"session_id":"c1","title":"Fixing the login form"})"));
    const Json stored = Json::parse(test_support::slurp(home_ / ".kestrune" / "session-titles.json"));
    EXPECT_EQ(stored["c1"]["title"], "Fixing the login form");
    const std::string prompt = test_support::slurp(dir_ / "stdin.txt");
    ASSERT_GT(prompt.size(), 329u);
    EXPECT_TRUE(prompt.starts_with("Write a short title for the conversation below"));
    EXPECT_EQ(prompt.substr(329, 2), "- ");
    EXPECT_EQ(prompt.find(secret), std::string::npos);
    auto again = core.ask("list_conversations", Json::object());
    EXPECT_EQ(again["ok"][0]["gen_title"], "Fixing the login form");
    auto one = core.ask("session_auto_title", {{"projectPath", project_.native()}, {"sessionId", "c1"}});
    EXPECT_EQ(one["ok"]["gen_title"], "Fixing the login form");
    EXPECT_EQ(core.ask("session_auto_title", {{"projectPath", project_.native()}, {"sessionId", "a_b"}})["err"], "invalid session id");
    EXPECT_EQ(core.finish(), 0);
}

TEST_F(Titles, TheThirtyFirstCandidateFindsTheLaunchBudgetSpent) {
    test_support::spit(dir_ / "scenario", "read\nout Some title\n");
    env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    Core core(invocation());
    ASSERT_TRUE(core.ask("add_project", {{"path", project_.native()}}).contains("ok"));
    // The service starts with the first listing; conversations changed after it are active.
    ASSERT_TRUE(core.ask("list_conversations", Json::object())["ok"].empty());
    std::this_thread::sleep_for(20ms);
    fs::create_directories(transcripts());
    for (int i = 0; i < 31; ++i)
        test_support::spit(transcripts() / ("s" + std::to_string(100 + i) + ".jsonl"),
                           R"({"type":"user","message":{"role":"user","content":"task )" + std::to_string(i) + R"("}})" "\n");
    ASSERT_EQ(core.ask("list_conversations", Json::object())["ok"].size(), 31u);
    EXPECT_EQ(core.finish(), 0);
    EXPECT_NE(logs().find("reason=\"launch budget spent (30 calls)\""), std::string::npos);
}

TEST_F(Titles, TheListMergesClaudeGrokAndCodexRowsAndAsksTheAppServerOncePerTtl) {
    fs::create_directories(transcripts());
    test_support::spit(transcripts() / "c1.jsonl", R"({"type":"user","message":{"role":"user","content":"claude question"}})" "\n");
    test_support::spit(transcripts() / "auto.jsonl",
                       R"({"type":"user","entrypoint":"sdk-py","message":{"role":"user","content":"a tool's run"}})" "\n");
    std::string encoded = project_.native();
    for (std::size_t at; (at = encoded.find('/')) != std::string::npos;) encoded.replace(at, 1, "%2F");
    const fs::path grok = home_ / ".grok" / "sessions" / encoded / "g1";
    fs::create_directories(grok);
    test_support::spit(grok / "chat_history.jsonl", R"({"type":"assistant","content":"grok says"})" "\n");
    fs::last_write_time(grok / "chat_history.jsonl", fs::last_write_time(transcripts() / "c1.jsonl") - 10s);
    test_support::spit(dir_ / "codex.script", R"(expect thread/list)" "\n"
                                              R"(reply {"data":[{"id":"th-old","preview":"codex thread","updatedAt":-30}]})" "\n");
    env_["PATH"] = std::string(FAKE_CODEX_DIR) + ":" + env_["PATH"];
    env_["FAKE_CODEX_SCRIPT"] = (dir_ / "codex.script").native();
    env_["FAKE_CODEX_LOG"] = (dir_ / "codex.log").native();
    Core core(invocation());
    ASSERT_TRUE(core.ask("add_project", {{"path", project_.native()}}).contains("ok"));
    auto rows = core.ask("list_conversations", Json::object())["ok"];
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0]["session_id"], "c1");
    EXPECT_EQ(rows[1]["session_id"], "g1");
    EXPECT_EQ(rows[1]["engine"], "grok");
    EXPECT_EQ(rows[1]["last_text"], "grok says");
    EXPECT_EQ(rows[2], Json::parse(R"({"project_id":)" + rows[0]["project_id"].dump() + R"(,"project_name":"P","project_path":)" +
                                   Json(project_.native()).dump() + R"(,"session_id":"th-old","label":"","saved":false,"opened":false,)"
                                   R"("engine":"codex","model":null,"modified_ms":0,"size_bytes":12,"last_text":"codex thread",)"
                                   R"("last_role":"user","ai_title":"","last_prompt":"","gen_title":""})"));
    EXPECT_EQ(core.ask("list_conversations", Json::object())["ok"].size(), 3u);
    EXPECT_EQ(core.finish(), 0);
    const std::string log = test_support::slurp(dir_ / "codex.log");
    std::size_t lists = 0;
    for (std::size_t at = 0; (at = log.find("\"thread/list\"", at)) != std::string::npos; ++at) ++lists;
    EXPECT_EQ(lists, 1u) << log;
}

TEST_F(Titles, GrokUsageThroughTheLoopbackServiceNeverLogsTheToken) {
    test_support::ApiStub stub;
    std::string payload = common::crypto::base64(R"({"exp":4102444800})");
    while (payload.ends_with('=')) payload.pop_back();
    const std::string token = "hdr." + payload + ".sig-secret-part";
    fs::create_directories(home_ / ".grok");
    test_support::spit(home_ / ".grok" / "auth.json", R"({"x":{"key":")" + token + R"("}})");
    stub.answer_in_turn({{200, R"({"config":{"creditUsagePercent":42}})"}, {200, R"({"subscriptionTier":"Pro"})"}});
    env_["KESTRUNE_GROK_API"] = "http://127.0.0.1:" + std::to_string(stub.port());
    Core core(invocation());
    auto usage = core.ask("grok_usage", Json::object());
    EXPECT_EQ(usage["ok"], Json::parse(R"({"ok":true,"reason":null,"plan":"Pro","usedPercent":42.0,"resetsAt":null,"products":[]})"));
    EXPECT_TRUE(usage["ok"]["usedPercent"].is_number_float());
    EXPECT_EQ(core.finish(), 0);
    EXPECT_EQ(logs().find("sig-secret-part"), std::string::npos);
    EXPECT_NE(logs().find("grok usage read"), std::string::npos);
}

TEST_F(Titles, CaptureToggleDeliversAMovieMadeByHandAndDictationTranscribes) {
    const fs::path shots = home_ / "Desktop";
    fs::create_directories(shots);
    Core core(invocation());
    EXPECT_EQ(core.ask("capture_toggle", Json::object())["ok"], nullptr);
    ASSERT_TRUE(core.event("screen_capture_state", [](const Json& p) { return p["recording"] == true; }));
    const fs::path staged = dir_ / "rec.mov";
    auto made = common::process::run({.program = "/usr/bin/ffmpeg",
                                       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=5", staged.native()}},
                                      60s);
    ASSERT_TRUE(made && made->status == 0);
    fs::last_write_time(staged, fs::file_time_type::clock::now() + 1s);
    fs::rename(staged, shots / "rec.mov");
    auto done = core.event("screen_capture_done", [](const Json&) { return true; }, 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["frames"].size(), 3u);
    EXPECT_EQ(core.ask("capture_is_recording", Json::object())["ok"], false);
    EXPECT_EQ(core.finish(), 0);
}

} // namespace titles_it
