// Terminals through appcore: real pseudo-terminals, the user's shell and a stand-in claude.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/claude_paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"

namespace terminals_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::json;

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
    int send(std::string cmd, J args) {
        const int id = ++next_;
        const std::string text = J{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return id;
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) {
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            partial_.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
                lines_.push_back(J::parse(partial_.substr(0, nl)));
        }
        return done();
    }
    J reply(int id) {
        J out;
        wait([&] {
            for (const auto& l : lines_)
                if (l.contains("id") && l["id"] == id) return out = l, true;
            return false;
        });
        return out;
    }
    J call(std::string cmd, J args) { return reply(send(std::move(cmd), std::move(args))); }
    // The text of the "pty_data" events of one terminal so far.
    std::string screen(const std::string& term) const {
        std::string all;
        for (const auto& l : lines_)
            if (l.value("event", "") == "pty_data" && l["payload"]["id"] == term) all += l["payload"]["data"].get<std::string>();
        return all;
    }
    // A Claude terminal in `cwd`, once its input box is drawn: its "id" and "session_id", or the
    // failed answer.
    J spawn_claude(const std::filesystem::path& cwd) {
        const J spawned = call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"cols", 120}, {"rows", 40}});
        if (!spawned.contains("ok")) return spawned;
        const std::string id = spawned["ok"]["id"];
        wait([&] { return screen(id).size() > 200; }, 30s);
        std::this_thread::sleep_for(1500ms);
        return spawned["ok"];
    }
    // Whether the terminal's transcript gets a line holding `text` within the model's time.
    bool answered(const std::string& term, std::string_view text) {
        return wait(
            [&] {
                for (const auto& line : jsonl_lines(term))
                    if (line.find(text) != std::string::npos) return true;
                return false;
            },
            90s);
    }
    std::string screen_tail(const std::string& term) const {
        const std::string all = screen(term);
        return common::text::utf8_lossy(all.substr(all.size() > 3000 ? all.size() - 3000 : 0));
    }
    std::vector<J> events(std::string_view name) const {
        std::vector<J> out;
        for (const auto& l : lines_)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    std::vector<std::string> jsonl_lines(const std::string& term) const {
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.value("event", "") == "agent_jsonl_line" && l["payload"]["id"] == term)
                out.push_back(l["payload"]["line"].get<std::string>());
        return out;
    }
    const std::vector<J>& lines() const { return lines_; }
    pid_t pid() const { return child_.pid(); }
    // Ends the app as a crash or an out-of-memory kill would.
    void kill_outright() {
        child_.kill(SIGKILL);
        child_.wait();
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

std::string children_of(pid_t pid) {
    auto out = common::process::run({.program = "ps", .args = {"--ppid", std::to_string(pid), "-o", "stat="}}, 5s);
    return out ? std::string(common::text::trim_ascii(out->out)) : "ps failed";
}

class Terminals : public test_support::TempDirFixture {
protected:
    common::process::Spec invocation() {
        common::process::Spec s{.program = APPCORE_BIN};
        s.env["HOME"] = dir_.native();
        s.env["SHELL"] = "/bin/sh";
        s.env["KESTRUNE_LOG"] = "warn";
        s.env["PATH"] = fs::path(FAKE_CLAUDE_BIN).parent_path().native() + ":/usr/bin:/bin";
        for (const auto& [k, v] : env_) s.env[k] = v;
        return s;
    }
    fs::path work() {
        fs::create_directories(dir_ / "w");
        return dir_ / "w";
    }
    // The pinned CLI against the model server at `base_url`, its first-run questions answered
    // beforehand: onboarding done, the key approved, `cwd` trusted.
    void use_pinned_cli(const fs::path& cwd, const std::string& base_url) {
        const std::string key = "sk-ant-test-factice-0123456789abcdefghij";
        J config = {{"hasCompletedOnboarding", true},
                    {"theme", "dark"},
                    {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", J::array()}}},
                    {"projects", {{cwd.native(), {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
        std::ofstream(dir_ / ".claude.json") << config.dump();
        env_["PATH"] = fs::path(CLAUDE_CLI_BIN).parent_path().native() + ":/usr/local/bin:/usr/bin:/bin";
        env_["ANTHROPIC_BASE_URL"] = base_url;
        env_["ANTHROPIC_API_KEY"] = key;
        env_["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        env_["DISABLE_AUTOUPDATER"] = "1";
    }
    std::map<std::string, std::string> env_;
};

TEST_F(Terminals, AShellAnswersItsSizeFollowsAResizeAndIsGoneAfterKill) {
    Live live(invocation());
    const J spawned = live.call("spawn_terminal", {{"cwd", work().native()}});
    ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
    const std::string id = spawned["ok"]["id"];
    EXPECT_EQ(id.size(), 37u);
    EXPECT_TRUE(id.starts_with("term-"));
    EXPECT_TRUE(spawned["ok"]["session_id"].is_null());
    live.call("pty_write", {{"id", id}, {"data", "stty size\n"}});
    EXPECT_TRUE(live.wait([&] { return live.screen(id).find("24 80") != std::string::npos; })) << live.screen(id);
    live.call("pty_resize", {{"id", id}, {"cols", 100}, {"rows", 40}});
    live.call("pty_write", {{"id", id}, {"data", "stty size\n"}});
    EXPECT_TRUE(live.wait([&] { return live.screen(id).find("40 100") != std::string::npos; })) << live.screen(id);

    // A second terminal stays writable while the first has 200 KB it does not read.
    const std::string other = live.call("spawn_terminal", {{"cwd", work().native()}})["ok"]["id"];
    EXPECT_NE(other, id);
    live.call("pty_write", {{"id", id}, {"data", "sleep 30\n"}});
    live.send("pty_write", {{"id", id}, {"data", std::string(200'000, 'x')}});
    const auto t0 = std::chrono::steady_clock::now();
    const J echoed = live.call("pty_write", {{"id", other}, {"data", "echo fin-$((6*7))\n"}});
    EXPECT_TRUE(echoed.contains("ok")) << echoed.dump();
    EXPECT_TRUE(live.wait([&] { return live.screen(other).find("fin-42") != std::string::npos; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    live.call("kill_terminal", {{"id", id}});
    live.call("kill_terminal", {{"id", other}});
    const auto killed = std::chrono::steady_clock::now();
    std::string left;
    while ((left = children_of(live.pid())) != "" && std::chrono::steady_clock::now() - killed < 500ms)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(left, "");
    EXPECT_EQ(live.call("pty_write", {{"id", id}, {"data", "x"}})["err"], "no such terminal");
    EXPECT_TRUE(live.call("kill_terminal", {{"id", id}}).contains("ok"));
}

std::size_t child_count(pid_t pid) {
    const std::string listed = children_of(pid);
    return listed.empty() ? 0 : static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')) + 1;
}

bool running(pid_t pid) {
    const std::string stat = test_support::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Once nohup has handed over to sleep, the hangup is ignored.
bool runs_sleep(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!test_support::slurp(fs::path("/proc") / std::to_string(pid) / "cmdline").starts_with(std::string("sleep\0", 6)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return test_support::slurp(fs::path("/proc") / std::to_string(pid) / "cmdline").starts_with(std::string("sleep\0", 6));
}

// The number after `key` on the terminal's screen, once it is there.
pid_t shown_pid(Live& live, const std::string& term, const std::string& key) {
    pid_t pid = -1;
    live.wait([&] {
        // The typed line is echoed too: the key followed by digits is the shell's answer.
        const std::string screen = live.screen(term);
        for (auto at = screen.find(key); at != std::string::npos; at = screen.find(key, at + 1)) {
            const auto digits = at + key.size();
            const auto end = screen.find_first_not_of("0123456789", digits);
            if (end == std::string::npos || end == digits) continue;
            pid = std::atoi(screen.c_str() + digits);
            return true;
        }
        return false;
    });
    return pid;
}

// A killed app gives its terminals the hangup a closing terminal gives: the shell passes it on to
// its jobs, and a job started under nohup, which ignores it, lives on, also past the next launch.
TEST_F(Terminals, AKilledAppHangsUpItsTerminalsJobsButNotANohupOne) {
    env_["SHELL"] = "/bin/bash";
    pid_t job = -1, kept = -1;
    {
        Live live(invocation());
        const J spawned = live.call("spawn_terminal", {{"cwd", work().native()}});
        ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
        const std::string id = spawned["ok"]["id"];
        live.call("pty_write", {{"id", id}, {"data", "sleep 601 & echo job=$!\n"}});
        job = shown_pid(live, id, "job=");
        live.call("pty_write", {{"id", id}, {"data", "nohup sleep 602 >/dev/null 2>&1 & echo kept=$!\n"}});
        kept = shown_pid(live, id, "kept=");
        ASSERT_GT(job, 0) << live.screen(id);
        ASSERT_GT(kept, 0) << live.screen(id);
        ASSERT_TRUE(runs_sleep(job) && runs_sleep(kept));
        live.kill_outright();
    }
    const auto killed = std::chrono::steady_clock::now();
    while (running(job) && std::chrono::steady_clock::now() - killed < 10s) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(job)) << "the terminal's job outlived the app by 10 s";
    EXPECT_TRUE(running(kept));

    // The next launch ends what the killed one left, but not what the person kept.
    {
        Live again(invocation());
        EXPECT_TRUE(again.call("spawn_terminal", {{"cwd", work().native()}}).contains("ok"));
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(running(kept));
    }
    for (pid_t pid : {job, kept})
        if (running(pid)) ::kill(pid, SIGKILL);
}

// Closing a terminal hangs up what is left of its session, also the jobs of a shell that does not
// pass the hangup on (dash); a job started under nohup lives on.
TEST_F(Terminals, AClosedTerminalHangsUpWhatIsLeftOfItsSessionButANohupJob) {
    Live live(invocation());
    const J spawned = live.call("spawn_terminal", {{"cwd", work().native()}});
    ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
    const std::string id = spawned["ok"]["id"];
    live.call("pty_write", {{"id", id}, {"data", "sleep 603 & echo job=$!\n"}});
    const pid_t job = shown_pid(live, id, "job=");
    live.call("pty_write", {{"id", id}, {"data", "nohup sleep 604 >/dev/null 2>&1 & echo kept=$!\n"}});
    const pid_t kept = shown_pid(live, id, "kept=");
    ASSERT_GT(job, 0) << live.screen(id);
    ASSERT_GT(kept, 0) << live.screen(id);
    ASSERT_TRUE(runs_sleep(job) && runs_sleep(kept));
    live.call("kill_terminal", {{"id", id}});
    const auto closed = std::chrono::steady_clock::now();
    while (running(job) && std::chrono::steady_clock::now() - closed < 5s) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(job));
    EXPECT_TRUE(running(kept));
    for (pid_t pid : {job, kept})
        if (running(pid)) ::kill(pid, SIGKILL);
}

TEST_F(Terminals, AShellThatExitsByItselfIsReaped) {
    Live live(invocation());
    const std::string id = live.call("spawn_terminal", {{"cwd", work().native()}})["ok"]["id"];
    live.call("pty_write", {{"id", id}, {"data", "exit\n"}});
    std::string left = "?";
    live.wait([&] { return (left = children_of(live.pid())) == ""; }, 3s);
    EXPECT_EQ(left, "");
    EXPECT_TRUE(live.call("kill_terminal", {{"id", id}}).contains("ok"));
}

TEST_F(Terminals, ClaudeGetsItsCommandLineEnvironmentAndTranscriptLines) {
    const fs::path record = dir_ / "record.json";
    const fs::path scenario = dir_ / "scenario";
    std::ofstream(scenario) << "hang\n";
    env_["FAKE_CLAUDE_RECORD"] = record.native();
    env_["FAKE_CLAUDE_SCENARIO"] = scenario.native();
    const fs::path cwd = work();
    // A stale session folder of the resumed id is removed before the start.
    const std::string resumed = "0f0e0d0c-0b0a-4908-8706-050403020100";
    fs::create_directories(dir_ / ".claude" / "session-env" / resumed / "inner");
    Live live(invocation());
    const J spawned = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", resumed}});
    ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
    const std::string id = spawned["ok"]["id"];
    EXPECT_EQ(spawned["ok"]["session_id"], resumed);
    EXPECT_FALSE(fs::exists(dir_ / ".claude" / "session-env" / resumed));
    ASSERT_TRUE(live.wait([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    std::this_thread::sleep_for(100ms);
    const J rec = J::parse(std::ifstream(record));
    std::vector<std::string> argv = rec["argv"];
    // No transcript yet: the asked id is started fresh; an untrusted folder's own settings and
    // servers stay out; the MCP configuration only when its file is there.
    std::vector<std::string> want{"--session-id", resumed, "--setting-sources", "user", "--add-dir", fs::canonical(cwd).native(), "--strict-mcp-config", "--settings",
                                  (dir_ / ".kestrune" / "claude-overlay-settings.json").native()};
    const fs::path mcp = dir_ / ".kestrune" / "claude-mcp-config.json";
    if (fs::exists(mcp)) {
        want.push_back("--mcp-config");
        want.push_back(mcp.native());
    }
    EXPECT_EQ(argv, want) << rec["argv"].dump();
    for (const char* key : {"KESTRUNE_DASHBOARD_PATH", "KESTRUNE_SESSION_ID", "KESTRUNE_PROJECT_ID",
                            "KESTRUNE_WORKFLOWS_PATH", "KESTRUNE_VARIABLES_PATH"})
        EXPECT_TRUE(rec["env"].contains(key)) << key;
    EXPECT_EQ(rec["env"]["KESTRUNE_SESSION_ID"], resumed);

    const fs::path jsonl = common::claude_paths::predict_jsonl_path(dir_ / ".claude" / "projects", cwd, resumed);
    fs::create_directories(jsonl.parent_path());
    {
        std::ofstream out(jsonl, std::ios::binary | std::ios::app);
        out << "{\"a\":1}\r\n\n{\"b";
    }
    std::this_thread::sleep_for(700ms);
    {
        std::ofstream out(jsonl, std::ios::binary | std::ios::app);
        out << "\":2}\n";
    }
    EXPECT_TRUE(live.wait([&] { return live.jsonl_lines(id).size() >= 2; }));
    std::this_thread::sleep_for(700ms);
    live.wait([] { return false; }, 100ms);
    EXPECT_EQ(live.jsonl_lines(id), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    live.call("kill_terminal", {{"id", id}});

    // A resume of an existing transcript replays its lines.
    {
        std::ofstream out(jsonl, std::ios::binary | std::ios::app);
        for (int i = 0; i < 98; ++i) out << "{\"n\":" << i << "}\n";
    }
    fs::remove(record);
    const std::string again = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", resumed}})["ok"]["id"];
    EXPECT_TRUE(live.wait([&] { return live.jsonl_lines(again).size() >= 100; }));
    EXPECT_EQ(live.jsonl_lines(again).size(), 100u);
    ASSERT_TRUE(live.wait([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    std::this_thread::sleep_for(100ms);
    const J rec2 = J::parse(std::ifstream(record));
    const std::vector<std::string> argv2 = rec2["argv"];
    EXPECT_NE(std::find(argv2.begin(), argv2.end(), "--resume"), argv2.end()) << rec2["argv"].dump();
    live.call("kill_terminal", {{"id", again}});
}

// What runs is listed whatever a project's tabs say (a store set aside): each terminal with its
// kind, the tab it was started for and its folder; an ended one is not.
TEST_F(Terminals, EveryRunningTerminalIsListedWithItsTab) {
    std::ofstream(dir_ / "scenario") << "hang\n";
    env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    const fs::path cwd = work();
    const std::string session = "0f0e0d0c-0b0a-4908-8706-0504030201dd";
    Live live(invocation());
    EXPECT_EQ(live.call("list_terminals", J::object()).value("ok", J()).dump(), "[]");
    const J shell = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"resumeSessionId", "tab-s"}});
    const J claude = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", session}, {"skipPermissions", true}});
    const J loose = live.call("spawn_terminal", {{"cwd", cwd.native()}});
    ASSERT_TRUE(shell.contains("ok") && claude.contains("ok") && loose.contains("ok")) << shell.dump() << claude.dump() << loose.dump();
    const std::string sh = shell["ok"]["id"], cl = claude["ok"]["id"];
    auto listed = [&] {
        std::map<std::string, J> by_id;
        const J answer = live.call("list_terminals", J::object());
        for (const auto& row : answer.value("ok", J::array())) by_id[row["id"]] = row;
        return by_id;
    };
    auto rows = listed();
    // A shell no tab started (the second window's own) is no tab's.
    ASSERT_EQ(rows.size(), 2u) << J(rows).dump();
    EXPECT_EQ(rows[sh].dump(), J({{"id", sh}, {"kind", "shell"}, {"tab", "tab-s"}, {"cwd", cwd.native()}, {"skip_permissions", false}}).dump());
    EXPECT_EQ(rows[cl].dump(), J({{"id", cl}, {"kind", "claude"}, {"tab", session}, {"cwd", cwd.native()}, {"skip_permissions", true}}).dump());

    live.call("kill_terminal", {{"id", sh}});
    rows = listed();
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.contains(cl));
    live.call("kill_terminal", {{"id", cl}});
    live.call("kill_terminal", {{"id", loose["ok"]["id"]}});
}

// A page that comes back to a running Claude terminal is told, before the answer, every
// transcript line the core read, and the next ones as they come.
TEST_F(Terminals, ARunningClaudeTerminalAnswersAgainWithTheTranscriptLinesItRead) {
    std::ofstream(dir_ / "scenario") << "hang\n";
    env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    const fs::path cwd = work();
    const std::string session = "0f0e0d0c-0b0a-4908-8706-0504030201cc";
    const fs::path jsonl = common::claude_paths::predict_jsonl_path(dir_ / ".claude" / "projects", cwd, session);
    fs::create_directories(jsonl.parent_path());
    std::ofstream(jsonl) << "{\"n\":1}\n{\"n\":2}\n";
    Live live(invocation());
    const J args = {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", session}};
    const J first = live.call("spawn_terminal", args);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const std::string id = first["ok"]["id"];
    ASSERT_TRUE(live.wait([&] { return live.jsonl_lines(id).size() == 2; }));

    const int asked = live.send("spawn_terminal", args);
    const J again = live.reply(asked);
    EXPECT_EQ(again.value("ok", J()).value("id", ""), id) << again.dump();
    std::vector<J> told;
    bool before_answer = false;
    for (const auto& l : live.lines()) {
        if (l.contains("id") && l["id"] == asked) before_answer = !told.empty();
        if (l.value("event", "") == "agent_jsonl_replay" && l["payload"]["id"] == id) told.push_back(l["payload"]);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(before_answer);
    EXPECT_EQ(told[0].dump(), J({{"id", id}, {"session_id", session}, {"before", 0}, {"lines", {"{\"n\":1}", "{\"n\":2}"}}}).dump());
    std::ofstream(jsonl, std::ios::app) << "{\"n\":3}\n";
    EXPECT_TRUE(live.wait([&] { return live.jsonl_lines(id).size() == 3; }));
    live.call("kill_terminal", {{"id", id}});
}

TEST_F(Terminals, AResumeIdThatLeavesItsFolderIsRefusedBeforeAnyFileWork) {
    fs::create_directories(dir_ / ".claude" / "session-env");
    std::ofstream(dir_ / ".claude" / "keep") << "x";
    Live live(invocation());
    for (const char* bad : {"../..", "..", "a/b", ""}) {
        const J r = live.call("spawn_terminal", {{"cwd", work().native()}, {"kind", "claude"}, {"resumeSessionId", bad}});
        EXPECT_TRUE(r.contains("err")) << bad << " " << r.dump();
    }
    EXPECT_TRUE(fs::exists(dir_ / ".claude" / "keep"));
    EXPECT_TRUE(fs::exists(dir_ / ".claude" / "session-env"));
}

// A board's or a card's button on the pinned CLI: a prompt the CLI would run as its own command
// (a shell line, a slash command) is refused with words and never reaches its input box; a prompt
// for the model is typed and answered.
TEST_F(Terminals, AButtonsPromptIsNeverACommandOfThePinnedCli) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("Réponse au bouton.")}});
    ASSERT_TRUE(server) << server.error();
    const fs::path cwd = work();
    use_pinned_cli(cwd, (*server)->base_url());
    Live live(invocation());
    const J spawned = live.spawn_claude(cwd);
    ASSERT_TRUE(spawned.contains("id")) << spawned.dump();
    const std::string id = spawned["id"];

    const std::pair<std::string, std::string> refused[] = {
        {"!touch pwned-bang", "The prompt starts with \"!\", which the Claude terminal runs as a shell command: it was not sent."},
        {"/status", "The prompt starts with \"/\", which the Claude terminal runs as one of its own commands: it was not sent."},
        {"hello\r!touch pwned-line", "The prompt holds a line break, a tab or another control character, which the Claude "
                                     "terminal would read as keys: it was not sent."},
    };
    for (const auto& [prompt, words] : refused) {
        const J answer = live.call("pty_prompt", {{"id", id}, {"prompt", prompt}});
        EXPECT_EQ(answer.value("err", J()).dump(), J(words).dump()) << answer.dump();
    }
    const J typed = live.call("pty_prompt", {{"id", id}, {"prompt", "Dis bonjour au bouton"}});
    EXPECT_TRUE(typed.contains("ok")) << typed.dump();
    EXPECT_TRUE(live.answered(id, "Réponse au bouton.")) << live.screen_tail(id);
    EXPECT_FALSE(fs::exists(cwd / "pwned-bang"));
    EXPECT_FALSE(fs::exists(cwd / "pwned-line"));
    EXPECT_EQ(live.screen(id).find("Session ID"), std::string::npos); // /status never opened
    // A shell terminal takes no button's prompt.
    const J shell = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "shell"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(shell.contains("ok")) << shell.dump();
    const J into_shell = live.call("pty_prompt", {{"id", shell["ok"]["id"]}, {"prompt", "echo hi"}});
    EXPECT_EQ(into_shell.value("err", J()).dump(), J("Only a Claude terminal takes a prompt: it was not sent.").dump());
    live.call("kill_terminal", {{"id", shell["ok"]["id"]}});
    live.call("kill_terminal", {{"id", id}});
}

// A schedule into the pinned CLI's terminal types its prompt as the board's button does: a shell
// line or a hidden key in it is refused, told to the owner, and never reaches the input box.
TEST_F(Terminals, AScheduledPromptIsNeverACommandOfThePinnedCli) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("Réponse au planning.")}});
    ASSERT_TRUE(server) << server.error();
    const fs::path cwd = work();
    use_pinned_cli(cwd, (*server)->base_url());
    Live live(invocation());
    const J spawned = live.spawn_claude(cwd);
    ASSERT_TRUE(spawned.contains("id")) << spawned.dump();
    const std::string id = spawned["id"], session = spawned["session_id"];

    const std::pair<std::string, std::string> refused[] = {
        {"!touch pwned-bang", "The prompt starts with \"!\", which the Claude terminal runs as a shell command: it was not sent."},
        {"hello\r!touch pwned-line", "The prompt holds a line break, a tab or another control character, which the Claude "
                                     "terminal would read as keys: it was not sent."},
        {"Dis bonjour au planning", ""},
    };
    for (const auto& [prompt, words] : refused) {
        const J made = live.call("create_schedule", {{"args", {{"name", "Planning"}, {"target_session_id", session},
                                                               {"target_project_id", "proj"}, {"prompt", prompt},
                                                               {"cadence", {{"kind", "interval"}, {"every_seconds", 3600}}}}}});
        ASSERT_TRUE(made.contains("ok")) << made.dump();
        const std::size_t before = live.events("kestrune-notification").size();
        EXPECT_EQ(live.call("run_schedule_now", {{"id", made["ok"]["id"]}})["ok"], nullptr);
        ASSERT_TRUE(live.wait([&] { return live.events("kestrune-notification").size() > before; }));
        const J notice = live.events("kestrune-notification")[before];
        if (words.empty()) {
            EXPECT_EQ(notice["title"], "Schedule 'Planning' ran") << notice.dump();
        } else {
            EXPECT_EQ(notice["title"], "Schedule 'Planning' failed") << notice.dump();
            EXPECT_EQ(notice["body"], "pty write: " + words) << notice.dump();
        }
    }
    EXPECT_TRUE(live.answered(id, "Réponse au planning.")) << live.screen_tail(id);
    EXPECT_FALSE(fs::exists(cwd / "pwned-bang"));
    EXPECT_FALSE(fs::exists(cwd / "pwned-line"));
    live.call("kill_terminal", {{"id", id}});
}

} // namespace terminals_it

namespace terminals_it {

// The pinned Claude Code CLI in a terminal: a prompt typed through pty_write is answered by the
// loopback model server, and the transcript's lines arrive as "agent_jsonl_line".
TEST_F(Terminals, ThePinnedCliAnswersATypedPromptAndItsTranscriptIsFollowed) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("Réponse du modèle factice.")}});
    ASSERT_TRUE(server) << server.error();
    const fs::path cwd = work();
    use_pinned_cli(cwd, (*server)->base_url());
    Live live(invocation());
    const J spawned = live.spawn_claude(cwd);
    ASSERT_TRUE(spawned.contains("id")) << spawned.dump();
    const std::string id = spawned["id"];
    live.call("pty_write", {{"id", id}, {"data", "Dis bonjour"}});
    std::this_thread::sleep_for(500ms);
    live.call("pty_write", {{"id", id}, {"data", "\r"}});
    EXPECT_TRUE(live.answered(id, "Réponse du modèle factice.")) << live.screen_tail(id);
    bool prompt_seen = false;
    for (const auto& line : live.jsonl_lines(id)) prompt_seen = prompt_seen || line.find("Dis bonjour") != std::string::npos;
    EXPECT_TRUE(prompt_seen);
    live.call("kill_terminal", {{"id", id}});
}

} // namespace terminals_it

namespace terminals_it {

// The replays of one terminal sent to the window that opened it.
std::vector<std::string> replays(const std::vector<J>& lines, const std::string& term) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.value("event", "") == "pty_data" && l["payload"]["id"] == term && l["payload"].value("replay", false))
            out.push_back(l["payload"]["data"]);
    return out;
}

// A page that comes back (a reload) to a tab whose shell runs is answered that shell, with what it
// printed after the tab's stored history, and no second shell starts; a closed tab's shell ends.
TEST_F(Terminals, ATabsRunningShellIsAnsweredAgainWithWhatItPrinted) {
    Live live(invocation());
    ASSERT_TRUE(live.call("save_terminal_scrollback", {{"projectId", "5eed"}, {"sessionId", "tab-a"}, {"content", "old-history$ "}}).contains("ok"));
    const J args = {{"cwd", work().native()}, {"resumeSessionId", "tab-a"}, {"projectId", "5eed"}};
    const J first = live.call("spawn_terminal", args);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const std::string id = first["ok"]["id"];
    live.call("pty_write", {{"id", id}, {"data", "echo tick-$((6*7))\n"}});
    ASSERT_TRUE(live.wait([&] { return live.screen(id).find("tick-42") != std::string::npos; })) << live.screen(id);
    ASSERT_EQ(child_count(live.pid()), 1u);

    const J again = live.call("spawn_terminal", args);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["id"], id);
    EXPECT_EQ(child_count(live.pid()), 1u);
    live.wait([] { return false; }, 200ms);
    const auto sent = replays(live.lines(), id);
    ASSERT_EQ(sent.size(), 2u);
    // The stored history stands on a line of its own, then the shell's own words.
    EXPECT_TRUE(sent[0].starts_with("old-history$ \r\n")) << sent[0];
    EXPECT_TRUE(sent[1].starts_with("old-history$ \r\n")) << sent[1];
    EXPECT_NE(sent[1].find("tick-42"), std::string::npos) << sent[1];

    // Another tab has a shell of its own.
    const J other = live.call("spawn_terminal", {{"cwd", work().native()}, {"resumeSessionId", "tab-b"}});
    ASSERT_TRUE(other.contains("ok"));
    EXPECT_NE(other["ok"]["id"], id);

    // Closing the tab ends its shell, whichever page started it.
    ASSERT_TRUE(live.call("remove_session", {{"projectId", "5eed"}, {"sessionId", "tab-a"}, {"keepName", false}}).contains("ok"));
    EXPECT_EQ(live.call("pty_write", {{"id", id}, {"data", "x"}})["err"], "no such terminal");
    live.call("kill_terminal", {{"id", other["ok"]["id"]}});
    std::string left = "?";
    live.wait([&] { return (left = children_of(live.pid())) == ""; }, 3s);
    EXPECT_EQ(left, "");
}


// The core writes a tab's history: whole after a quit and a start, the new shell starting from it,
// a pane drawn again sent no more than it keeps, and a closed tab's history gone for good.
TEST_F(Terminals, ATabsHistoryIsTheCoresAcrossAQuitAndAStart) {
    const J args = {{"cwd", work().native()}, {"resumeSessionId", "tab-q"}, {"projectId", "5eed"}};
    {
        Live live(invocation());
        const J first = live.call("spawn_terminal", args);
        ASSERT_TRUE(first.contains("ok")) << first.dump();
        const std::string id = first["ok"]["id"];
        live.call("pty_write", {{"id", id}, {"data", "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo row-$i; done; echo done-$((6*7))\n"}});
        ASSERT_TRUE(live.wait([&] { return live.screen(id).find("done-42") != std::string::npos; })) << live.screen_tail(id);
        J drawn = args;
        drawn["scrollback"] = 10;
        ASSERT_EQ(live.call("spawn_terminal", drawn)["ok"]["id"], id);
        live.wait([] { return false; }, 200ms);
        const auto sent = replays(live.lines(), id);
        ASSERT_FALSE(sent.empty());
        EXPECT_LE(std::count(sent.back().begin(), sent.back().end(), '\n'), 10);
        EXPECT_NE(sent.back().find("done-42"), std::string::npos) << sent.back();
        EXPECT_EQ(sent.back().find("row-290\r"), std::string::npos) << sent.back();
    }
    Live live(invocation());
    const J stored = live.call("load_terminal_scrollback", {{"projectId", "5eed"}, {"sessionId", "tab-q"}});
    ASSERT_TRUE(stored.contains("ok") && stored["ok"].is_string()) << stored.dump();
    const std::string history = stored["ok"];
    for (int i = 1; i <= 300; ++i)
        ASSERT_NE(history.find("row-" + std::to_string(i) + "\r\n"), std::string::npos) << i;
    EXPECT_NE(history.find("done-42"), std::string::npos);

    const J again = live.call("spawn_terminal", args);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    const std::string id = again["ok"]["id"];
    live.wait([] { return false; }, 200ms);
    const auto sent = replays(live.lines(), id);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].starts_with(history + "\r\n")) << sent[0].substr(0, 80);

    // Closed as the page closes a shell tab: its history deleted while its shell still runs.
    ASSERT_TRUE(live.call("clear_terminal_scrollback", {{"projectId", "5eed"}, {"sessionId", "tab-q"}}).contains("ok"));
    live.call("pty_write", {{"id", id}, {"data", "echo after-$((3*3))\n"}});
    ASSERT_TRUE(live.wait([&] { return live.screen(id).find("after-9") != std::string::npos; }));
    ASSERT_TRUE(live.call("remove_session", {{"projectId", "5eed"}, {"sessionId", "tab-q"}, {"keepName", false}}).contains("ok"));
    live.call("kill_terminal", {{"id", id}});
    EXPECT_EQ(live.call("load_terminal_scrollback", {{"projectId", "5eed"}, {"sessionId", "tab-q"}})["ok"], nullptr);
}

} // namespace terminals_it

namespace terminals_it {

// The live processes with `arg` as one of their arguments.
std::size_t running_on(const std::string& arg) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || !running(std::stoi(name))) continue;
        const std::string cmdline = test_support::slurp(e.path() / "cmdline");
        if (cmdline.find(std::string("\0") + arg + '\0') != std::string::npos) ++n;
    }
    return n;
}

// One claude per conversation across chats and Claude terminals, in both orders: the second is
// refused with the name of the tab that runs it, and a second terminal is the first one.
TEST_F(Terminals, AChatAndAClaudeTerminalNeverRunOneConversationTogether) {
    std::ofstream(dir_ / "scenario") << "hang\n";
    env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    const fs::path cwd = work();
    const std::string in_chat = "0f0e0d0c-0b0a-4908-8706-0504030201aa", in_term = "0f0e0d0c-0b0a-4908-8706-0504030201bb";
    for (const auto& id : {in_chat, in_term}) {
        const fs::path jsonl = common::claude_paths::predict_jsonl_path(dir_ / ".claude" / "projects", cwd, id);
        fs::create_directories(jsonl.parent_path());
        std::ofstream(jsonl) << "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"bonjour\"}}\n";
    }
    Live live(invocation());
    const J tab = {{"session_id", in_chat}, {"label", "Revue du lundi"}, {"cwd", cwd.native()}, {"skip_permissions", false},
                   {"created_at_ms", 1}, {"font_size", nullptr}, {"font_family", nullptr}, {"line_height", nullptr},
                   {"notes", nullptr}, {"model", nullptr}};
    ASSERT_TRUE(live.call("save_sessions", {{"projectId", "5eed"}, {"sessions", J::array({tab})}}).contains("ok"));
    const J chat = live.call("chat_spawn", {{"args", {{"cwd", cwd.native()}, {"resume_session_id", in_chat}}}});
    ASSERT_TRUE(chat.contains("ok")) << chat.dump();
    const J term = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", in_term}});
    ASSERT_TRUE(term.contains("ok")) << term.dump();
    ASSERT_TRUE(live.wait([&] { return running_on(in_chat) == 1 && running_on(in_term) == 1; })) << children_of(live.pid());

    const struct {
        const char* cmd;
        J args;
        std::string refusal;
    } refused[] = {
        {"spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", in_chat}},
         "This conversation already runs in the chat \u201cRevue du lundi\u201d: go on there, or close that tab first."},
        {"chat_spawn", {{"args", {{"cwd", cwd.native()}, {"resume_session_id", in_term}}}},
         "This conversation already runs in another Claude terminal: go on there, or close that tab first."},
    };
    for (const auto& r : refused) {
        const J answer = live.call(r.cmd, r.args);
        EXPECT_EQ(answer.value("err", J()).dump(), J(r.refusal).dump()) << r.cmd << " " << answer.dump();
    }
    // The terminal's tab, once it has one, is named as the page shows it.
    J term_tab = tab;
    term_tab["session_id"] = in_term;
    term_tab["label"] = "";
    const J saved = live.call("save_sessions", {{"projectId", "5eed"}, {"sessions", J::array({term_tab})}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const J laid = live.call("save_layout", {{"projectId", "5eed"}, {"layout", {{"terminals", {{in_term, "claude"}}}, {"shown", in_term}}}});
    ASSERT_TRUE(laid.contains("ok")) << laid.dump();
    const J named = live.call("chat_spawn", {{"args", {{"cwd", cwd.native()}, {"resume_session_id", in_term}}}});
    EXPECT_EQ(named.value("err", J()).dump(),
              J("This conversation already runs in \u201cClaude terminal 1\u201d: go on there, or close that tab first.").dump())
        << named.dump();
    // A second terminal on the terminal's conversation is that terminal.
    const J twice = live.call("spawn_terminal", {{"cwd", cwd.native()}, {"kind", "claude"}, {"resumeSessionId", in_term}});
    EXPECT_EQ(twice.value("ok", J()).value("id", ""), term["ok"]["id"]) << twice.dump();
    live.wait([] { return false; }, 300ms);
    EXPECT_EQ(running_on(in_chat), 1u);
    EXPECT_EQ(running_on(in_term), 1u);
    live.call("kill_terminal", {{"id", term["ok"]["id"]}});
    live.call("chat_kill", {{"termId", chat["ok"]["term_id"]}});
}

} // namespace terminals_it
