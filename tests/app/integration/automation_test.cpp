// Schedules, skill sharing and project icons through appcore: real terminals, the stand-in claude
// as a chat child and as the one-shot runner, over a private HOME.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

namespace automation_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::json;
using test_support::slurp;
using test_support::spit;

class Live {
public:
    explicit Live(common::process::Spec invocation) {
        invocation.in = common::process::Stdio::Pipe;
        invocation.err = common::process::Stdio::Null;
        auto child = common::process::spawn(invocation);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) child_ = std::move(*child);
    }
    ~Live() { finish(); }
    int send(const std::string& cmd, const J& args) {
        const int id = ++next_;
        const std::string text = J{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return id;
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) {
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            partial_.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
                lines_.push_back(J::parse(partial_.substr(0, nl), nullptr, false));
        }
        return done();
    }
    J call(const std::string& cmd, const J& args) {
        const int id = send(cmd, args);
        J out;
        wait([&] {
            for (const auto& l : lines_)
                if (l.contains("id") && l["id"] == id) return out = l, true;
            return false;
        });
        return out;
    }
    std::vector<J> events(std::string_view name) const {
        std::vector<J> out;
        for (const auto& l : lines_)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    std::vector<J> shown() const {
        std::vector<J> out;
        for (const auto& l : lines_)
            if (l.contains("system_notification")) out.push_back(l["system_notification"]);
        return out;
    }
    std::string screen(const std::string& term) const {
        std::string all;
        for (const auto& l : lines_)
            if (l.value("event", "") == "pty_data" && l["payload"]["id"] == term) all += l["payload"]["data"].get<std::string>();
        return all;
    }
    void finish() {
        if (child_.pid() > 0 && !child_.exited()) {
            child_.stdin_pipe().reset();
            child_.wait_for(10s);
        }
    }

private:
    common::process::Child child_;
    std::string partial_;
    std::vector<J> lines_;
    int next_ = 0;
};

constexpr const char* SESSION = "0f0e0d0c-0b0a-4908-8706-050403020100";

class Automation : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        for (const auto& d : {bin(), work(), dir_ / "tmp"}) fs::create_directories(d);
        // The chat children get the stand-in claude, the terminals `cat`.
        spit(bin() / "claude", std::string("#!/bin/sh\ncase \" $* \" in *\" --print \"*) exec ") + FAKE_CLAUDE_BIN +
                                   " \"$@\";; esac\nexec cat\n");
        ::chmod((bin() / "claude").c_str(), 0755);
        env_["FAKE_CLAUDE_STDIN"] = (dir_ / "stdin.txt").native();
        env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path work() const { return dir_ / "w"; }
    common::process::Spec invocation() {
        common::process::Spec s{.program = APPCORE_BIN};
        s.clear_env = true;
        s.env["HOME"] = dir_.native();
        s.env["TMPDIR"] = (dir_ / "tmp").native();
        s.env["SHELL"] = "/bin/sh";
        s.env["KESTRUNE_LOG"] = "info";
        s.env["PATH"] = bin().native() + ":/usr/bin:/bin";
        for (const auto& [k, v] : env_) s.env[k] = v;
        return s;
    }
    std::string schedule(Live& live, const std::string& session, const std::string& name) {
        const J made = live.call("create_schedule", {{"args", {{"name", name}, {"target_session_id", session}, {"target_project_id", "proj-1"},
                                                               {"prompt", "do it"}, {"cadence", {{"kind", "interval"}, {"every_seconds", 3600}}}}}});
        EXPECT_TRUE(made.contains("ok")) << made.dump();
        return made.contains("ok") ? made["ok"]["id"].get<std::string>() : "";
    }
    std::string terminal(Live& live) {
        const J t = live.call("spawn_terminal", {{"cwd", work().native()}, {"kind", "claude"}, {"resumeSessionId", SESSION}});
        EXPECT_TRUE(t.contains("ok")) << t.dump();
        return t.contains("ok") ? t["ok"]["id"].get<std::string>() : "";
    }
    std::map<std::string, std::string> env_;
};

TEST_F(Automation, ARunTypesThePromptIntoTheSessionsTerminalAndTellsTheUser) {
    Live live(invocation());
    const std::string term = terminal(live);
    const std::string id = schedule(live, SESSION, "Typed");
    EXPECT_EQ(live.call("run_schedule_now", {{"id", id}})["ok"], nullptr);
    // cat gives back the line the terminal took: the prompt ended by its carriage return.
    EXPECT_TRUE(live.wait([&] { return live.screen(term).find("do it\r\ndo it") != std::string::npos; })) << live.screen(term);
    ASSERT_TRUE(live.wait([&] { return !live.events("kestrune-notification").empty() && !live.shown().empty(); }));
    const J notice = live.events("kestrune-notification")[0];
    EXPECT_EQ(notice["source"], "schedule:" + id);
    EXPECT_EQ(notice["title"], "Schedule 'Typed' ran");
    EXPECT_EQ(notice["body"], "Manual run");
    EXPECT_EQ(live.shown()[0], (J{{"title", "Schedule 'Typed' ran"}, {"body", "Manual run"}}));
    const J listed = live.call("list_schedules", J::object())["ok"];
    EXPECT_TRUE(listed[0]["last_run_ms"].is_number_unsigned());
    EXPECT_EQ(live.call("run_schedule_now", {{"id", "nope"}})["err"], "schedule not found: nope");
}

TEST_F(Automation, ASessionOpenAsAChatGetsOneSchedulerTurnAndNothingTyped) {
    spit(dir_ / "scenario", std::string("out {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"") + SESSION +
                                "\"}\nread\nhang\n");
    Live live(invocation());
    const std::string term = terminal(live);
    const J chat = live.call("chat_spawn", {{"args", {{"cwd", work().native()}}}});
    ASSERT_TRUE(chat.contains("ok")) << chat.dump();
    // The child names its session on its first line.
    ASSERT_TRUE(live.wait([&] {
        for (const auto& e : live.events("session_state"))
            if (e.dump().find(SESSION) != std::string::npos) return true;
        return false;
    }));
    const std::string id = schedule(live, SESSION, "Chat");
    EXPECT_EQ(live.call("run_schedule_now", {{"id", id}})["ok"], nullptr);
    EXPECT_TRUE(live.wait([&] { return !slurp(dir_ / "stdin.txt").empty(); }));
    EXPECT_EQ(slurp(dir_ / "stdin.txt"), R"({"message":{"content":"do it","role":"user"},"type":"user"})" "\n");
    EXPECT_TRUE(live.wait([&] {
        for (const auto& e : live.events("session_state"))
            // The page shows the words as the person's: the turn's start carries them.
            if (e["edge"]["kind"] == "turn_start" && e["edge"]["source"] == "scheduler" && e["edge"]["text"] == "do it") return true;
        return false;
    }));
    live.wait([] { return false; }, 300ms);
    EXPECT_EQ(live.screen(term).find("do it"), std::string::npos) << live.screen(term);
}

TEST_F(Automation, ASessionThatIsNotOpenIsSkippedWithItsProject) {
    Live live(invocation());
    const std::string id = schedule(live, "closed-session", "Later");
    EXPECT_EQ(live.call("run_schedule_now", {{"id", id}})["ok"], nullptr);
    ASSERT_TRUE(live.wait([&] { return !live.events("kestrune-notification").empty(); }));
    const J notice = live.events("kestrune-notification")[0];
    EXPECT_EQ(notice["title"], "Schedule 'Later' skipped");
    // The project has no name of its own here, and its id is no name to show.
    EXPECT_EQ(notice["body"], "Target session is not open. Open the session of this schedule to let it run. It is skipped at "
                              "each time until then, and said again only after it has run.");
    EXPECT_EQ(notice["kind"], "warn");
}

TEST_F(Automation, TheLaunchSharesSkillsAndLeavesTheUsersOwnEntries) {
    for (const char* skill : {".claude/skills/a", ".claude/skills/b", ".claude/plugins/cache/tool/1.0.0/skills/x"}) {
        fs::create_directories(dir_ / skill);
        spit(dir_ / skill / "SKILL.md", "---\nname: s\n---\n");
    }
    fs::create_directories(dir_ / ".agents/skills/a");
    {
        Live live(invocation());
        live.call("list_schedules", J::object());
        live.wait([&] { return fs::exists(dir_ / ".agents/skills/.kestrune-managed.json"); }, 5s);
    }
    EXPECT_EQ(fs::read_symlink(dir_ / ".agents/skills/tool__x"), dir_ / ".claude/plugins/cache/tool/1.0.0/skills/x");
    EXPECT_EQ(fs::read_symlink(dir_ / ".agents/skills/b"), dir_ / ".claude/skills/b");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / ".agents/skills/a")));
    EXPECT_EQ(slurp(dir_ / ".agents/skills/.kestrune-managed.json"), "[\n  \"b\",\n  \"tool__x\"\n]");
}

TEST_F(Automation, AProjectIconIsItsLargerImageOrTheEmojiTheAiChose) {
    const fs::path p1 = dir_ / "p1", p2 = dir_ / "p2";
    fs::create_directories(p1 / "public");
    fs::create_directories(p2);
    std::string ico("\0\0\1\0\1\0", 6);
    ico += std::string{16, 16} + std::string(14, '\0');
    spit(p1 / "public/favicon.ico", ico);
    const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0dIHDR\0\0\0\xc0\0\0\0\xc0", 24) + "rest";
    spit(p1 / "public/logo192.png", png);
    spit(dir_ / "scenario", "read\nout 🚀\n");
    Live live(invocation());
    const std::string id1 = live.call("add_project", {{"path", p1.native()}})["ok"]["id"];
    const std::string id2 = live.call("add_project", {{"path", p2.native()}})["ok"]["id"];
    EXPECT_EQ(live.call("project_icon", {{"projectId", id1}})["ok"],
              (J{{"kind", "image"}, {"data_uri", "data:image/png;base64," + common::crypto::base64(png)}}));
    EXPECT_EQ(live.call("project_icon", {{"projectId", id2}})["ok"], (J{{"kind", "none"}}));
    ASSERT_TRUE(live.wait([&] { return !live.events("project-icon-updated").empty(); })) << slurp(dir_ / "stdin.txt");
    EXPECT_EQ(live.events("project-icon-updated")[0], (J{{"project_id", id2}}));
    const J cache = J::parse(slurp(dir_ / ".kestrune/project-icons.json"));
    EXPECT_EQ(cache[id2]["emoji"], "🚀");
    EXPECT_TRUE(cache[id2]["ai_asked_ms"].is_number_unsigned());
    EXPECT_EQ(cache[id1]["source"], "file");
    EXPECT_EQ(live.call("project_icon", {{"projectId", id2}})["ok"], (J{{"kind", "emoji"}, {"emoji", "🚀"}}));
    EXPECT_EQ(live.call("project_icon", {{"projectId", "unknown"}})["ok"], (J{{"kind", "none"}}));
}

TEST_F(Automation, ASecretNeverReachesTheLogs) {
    {
        Live live(invocation());
        EXPECT_EQ(live.call("secrets_set", {{"name", "xai_api_key"}, {"value", "  sk-test-1  "}})["ok"], nullptr);
        EXPECT_EQ(live.call("secrets_status", J::object())["ok"], (J{{"xai_api_key", true}}));
        EXPECT_EQ(live.call("secrets_set", {{"name", "XAI_API_KEY"}, {"value", "sk-test-1"}})["err"], "unknown secret: XAI_API_KEY");
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / ".kestrune/secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string logs;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / ".kestrune/logs")) logs += slurp(e.path());
    EXPECT_NE(logs.find("secret updated"), std::string::npos);
    EXPECT_EQ(logs.find("sk-test-1"), std::string::npos);
}

} // namespace automation_it
