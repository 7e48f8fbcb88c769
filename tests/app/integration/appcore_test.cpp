// The app's core as a shell drives it: appcore over a private HOME, one JSON line per call.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "model_server.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class Appcore : public test_support::TempDirFixture {
protected:
    common::process::Spec invocation(std::vector<std::string> args = {}) {
        common::process::Spec s{.program = APPCORE_BIN, .args = std::move(args)};
        s.env["HOME"] = dir_.native();
        s.env["TMPDIR"] = (dir_ / "tmp").native();
        s.env["KESTRUNE_LOG"] = "warn";
        for (const auto& [k, v] : extra_env_) s.env[k] = v;
        fs::create_directories(dir_ / "tmp");
        return s;
    }
    common::process::Output run(std::string input, std::vector<std::string> args = {}) {
        auto out = common::process::run(invocation(std::move(args)), 60s, input);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        return out ? *out : common::process::Output{};
    }
    // The lines of one kind: replies of `id`, or every event.
    static std::vector<Json> lines(const std::string& out) {
        std::vector<Json> all;
        for (std::string_view l : common::text::split(out, '\n'))
            if (!l.empty()) all.push_back(Json::parse(l));
        return all;
    }
    static Json reply(const std::string& out, int id) {
        for (const auto& l : lines(out))
            if (l.contains("id") && l["id"] == id) return l;
        return nullptr;
    }
    fs::path root() const { return dir_ / ".kestrune"; }

    std::map<std::string, std::string> extra_env_;
};

// appcore running: lines sent one at a time, its output read as it comes.
class Live {
public:
    explicit Live(common::process::Spec invocation) {
        invocation.in = common::process::Stdio::Pipe;
        auto child = common::process::spawn(invocation);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) child_ = std::move(*child);
    }
    void send(std::string_view line) {
        std::string text(line);
        text += "\n";
        EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until `want` has come (10 s at most).
    bool wait_for(std::string_view want) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (out_.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
        }
        return out_.find(want) != std::string::npos;
    }
    // Ends the input, reads the rest and answers the exit status.
    int finish() {
        child_.stdin_pipe().reset();
        char buf[4096];
        for (ssize_t n; (n = ::read(child_.stdout_pipe().get(), buf, sizeof buf)) > 0;) out_.append(buf, static_cast<std::size_t>(n));
        return child_.wait();
    }
    const std::string& out() const { return out_; }

private:
    common::process::Child child_;
    std::string out_;
};

TEST_F(Appcore, StartsWritesItsBriefOnceAndStopsOnABrokenProjectList) {
    extra_env_ = {{"KESTRUNE_LOG", "info"}};
    auto first = run("");
    EXPECT_EQ(first.status, 0) << first.err;
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(root() / "logs")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = slurp(logs[0]);
    EXPECT_NE(log.find("logging initialized"), std::string::npos);
    EXPECT_NE(log.find("reports watcher started"), std::string::npos) << log;
    // Linux throttles no hidden window: nothing is held, nothing said of it.
    EXPECT_EQ(log.find("App Nap"), std::string::npos) << log;
    const fs::path brief = dir_ / ".claude" / "CLAUDE.md";
    EXPECT_EQ(fs::file_size(brief), 1904u);
    const auto before = fs::last_write_time(brief);
    EXPECT_EQ(run("").status, 0);
    EXPECT_EQ(fs::last_write_time(brief), before);
    // A project whose folder is gone is skipped; the others get their block.
    fs::create_directories(dir_ / "p");
    spit(root() / "projects.json",
         R"({"projects":[{"id":"1","path":"/gone/away","name":"g","last_opened_unix_ms":1},)"
         R"({"id":"2","path":")" + (dir_ / "p").native() + R"(","name":"p","last_opened_unix_ms":1}],"active_project_id":null})");
    EXPECT_EQ(run("").status, 0);
    EXPECT_TRUE(slurp(dir_ / "p" / "CLAUDE.md").starts_with("<!-- KESTRUNE_DASHBOARD_BEGIN -->\n## Kestrune Dashboard"));
    // A list that cannot be read is set aside, said, and the app starts with none.
    spit(root() / "projects.json", "{");
    auto broken = run("");
    EXPECT_EQ(broken.status, 0) << broken.err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().native().starts_with("projects.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), "{");
}

TEST_F(Appcore, TheBridgeAnswersEveryCall) {
    auto out = run(R"({"id":1,"cmd":"LIST_DIR","args":{}})" "\n"
                   R"({"id":2,"cmd":"read_file","args":{}})" "\n"
                   R"({"id":3,"cmd":"file_size","args":{"path":5}})" "\n"
                   R"({"id":4,"cmd":"chief_session_opened","args":{"token":"0123","ok":true}})" "\n"
                   R"({"id":5,"cmd":"read_file","bytes":"x"})" "\n"
                   R"({"id":6,"cmd":"capture_is_recording"})" "\n"
                   R"({"id":7,"cmd":"agents_events_stop"})" "\n"
                   R"({"id":8,"cmd":"workflows_path"})" "\n");
    EXPECT_EQ(reply(out.out, 1), Json::parse(R"({"id":1,"err":"Command LIST_DIR not found"})"));
    EXPECT_EQ(reply(out.out, 2)["err"],
              "invalid args `path` for command `read_file`: command read_file missing required key path");
    EXPECT_TRUE(reply(out.out, 3)["err"].get<std::string>().starts_with("invalid args `path` for command `file_size`: "));
    EXPECT_EQ(reply(out.out, 4)["err"], "jeton inconnu ou expiré");
    EXPECT_TRUE(reply(out.out, 5)["err"].get<std::string>().ends_with("but the IPC call used a bytes payload"));
    EXPECT_EQ(reply(out.out, 6)["ok"], false);
    EXPECT_EQ(reply(out.out, 7)["ok"], false);
    EXPECT_EQ(reply(out.out, 8)["ok"], (root() / "workflows.json").native());
    EXPECT_FALSE(fs::exists(root() / "workflows.json"));
}

TEST_F(Appcore, TheAssistantKeepsAPrivateFolderAndOnlyAPlainSessionId) {
    const fs::path folder = root() / "agents-assistant";
    const fs::path file = folder / "session.json";
    auto saved = run(R"({"id":1,"cmd":"agents_assistant_save","args":{"sessionId":"-x"}})" "\n"
                     R"({"id":2,"cmd":"agents_assistant_save","args":{"sessionId":"Ab-12"}})" "\n");
    EXPECT_EQ(reply(saved.out, 1)["err"], "identifiant de session invalide (A-Z, a-z, 0-9, tiret ; 64 au plus)");
    EXPECT_EQ(reply(saved.out, 2), Json::parse(R"({"id":2,"ok":null})"));
    // Async commands of one batch run side by side: the reading comes in a run of its own.
    EXPECT_EQ(reply(run(R"({"id":1,"cmd":"agents_assistant_info"})" "\n").out, 1)["ok"],
              (Json{{"cwd", folder.native()}, {"session_id", "Ab-12"}}));

    // A folder loosened by hand is made private again.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(reply(run(R"({"id":1,"cmd":"agents_assistant_info"})" "\n").out, 1)["ok"]["session_id"], "Ab-12");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A session file swapped for a link is never read through it.
    spit(dir_ / "planted.json", R"({"session_id":"planted"})");
    fs::remove(file);
    fs::create_symlink(dir_ / "planted.json", file);
    auto linked = run(R"({"id":1,"cmd":"agents_assistant_info"})" "\n");
    EXPECT_EQ(reply(linked.out, 1)["ok"], (Json{{"cwd", folder.native()}, {"session_id", nullptr}}));
    EXPECT_NE(linked.err.find("assistant : session.json ignoré (pas un petit fichier ordinaire)"), std::string::npos) << linked.err;

    // Forgetting replaces the link with a file of its own.
    EXPECT_EQ(reply(run(R"({"id":1,"cmd":"agents_assistant_save","args":{"sessionId":null}})" "\n").out, 1)["ok"], nullptr);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(slurp(file), R"({"session_id":null})");
    EXPECT_EQ(slurp(dir_ / "planted.json"), R"({"session_id":"planted"})");
}

TEST_F(Appcore, AWriteChecksTheTextItReplaces) {
    const fs::path f = dir_ / "hello.txt";
    spit(f, "hello");
    const std::string write = R"({"id":1,"cmd":"write_file","args":{"path":")" + f.native() +
                              R"(","content":"v2","expectedHash":"a430d84680aabd0b"}})" "\n";
    EXPECT_EQ(reply(run(write).out, 1), Json::parse(R"({"id":1,"ok":{"status":"written"}})"));
    EXPECT_EQ(reply(run(write).out, 1), Json::parse(R"({"id":1,"ok":{"status":"conflict","deleted":false}})"));
    EXPECT_EQ(slurp(f), "v2");
    const fs::path missing = dir_ / "no" / "file.txt";
    EXPECT_EQ(reply(run(R"({"id":1,"cmd":"write_file","args":{"path":")" + missing.native() +
                        R"(","content":"x","expectedHash":"a430d84680aabd0b"}})" "\n").out, 1),
              Json::parse(R"({"id":1,"ok":{"status":"conflict","deleted":true}})"));
    EXPECT_FALSE(fs::exists(dir_ / "no"));
    auto layout = run(R"({"id":1,"cmd":"load_layout","args":{"projectId":"../x"}})" "\n");
    EXPECT_TRUE(reply(layout.out, 1).contains("err"));
    EXPECT_FALSE(fs::exists(root() / "x"));
    EXPECT_FALSE(fs::exists(root() / "projects"));
}

TEST_F(Appcore, OnlyNotificationsAppendedAfterTheStartAreShown) {
    fs::create_directories(root());
    spit(root() / "notifications.jsonl", R"({"title":"old"})" "\n");
    Live app(invocation());
    app.send(R"({"id":1,"cmd":"file_kind","args":{"path":"a.md"}})");
    ASSERT_TRUE(app.wait_for(R"({"id":1,"ok":"text"})"));
    {
        std::ofstream append(root() / "notifications.jsonl", std::ios::app);
        append << R"({"title":"Build done"})" << "\n";
    }
    ASSERT_TRUE(app.wait_for("system_notification"));
    EXPECT_EQ(app.finish(), 0);
    std::vector<Json> events, shown;
    for (const auto& l : lines(app.out())) {
        if (l.contains("event")) events.push_back(l);
        if (l.contains("system_notification")) shown.push_back(l);
    }
    ASSERT_EQ(events.size(), 1u) << app.out();
    EXPECT_EQ(events[0]["event"], "kestrune-notification");
    EXPECT_EQ(events[0]["to"], "*");
    EXPECT_GT(events[0]["payload"]["ts_ms"].get<std::uint64_t>(), 0u);
    // The payload as the core wrote it, keys in the record's order.
    EXPECT_NE(app.out().find(R"("payload":{"title":"Build done","body":"","kind":"info","source":"mcp","ts_ms":)"), std::string::npos);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["system_notification"], Json::parse(R"({"title":"Build done","body":""})"));
}

TEST_F(Appcore, TheOneShotCallGivesThePromptOnItsInputOnly) {
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(FAKE_CLAUDE_BIN, dir_ / "bin" / "claude");
    spit(dir_ / "scenario", "read\nout bonjour\n");
    extra_env_ = {{"PATH", (dir_ / "bin").native() + ":/usr/bin:/bin"},
                  {"FAKE_CLAUDE_RECORD", (dir_ / "record.json").native()},
                  {"FAKE_CLAUDE_STDIN", (dir_ / "stdin.txt").native()},
                  {"FAKE_CLAUDE_SCENARIO", (dir_ / "scenario").native()}};
    // One call, its answer waited for: at the end of the input the app would stop the call.
    const std::vector<std::string> call{"call", "dev.oneshot", R"({"prompt":"Un titre secret ?"})"};
    auto out = run("", call);
    EXPECT_EQ(reply(out.out, 1)["ok"], "bonjour\n") << out.out << out.err;
    const auto record = Json::parse(slurp(dir_ / "record.json"));
    EXPECT_EQ(record["argv"], Json::parse(R"(["--print","--model","haiku","--output-format","text","--no-session-persistence",)"
                                          R"("--strict-mcp-config","--disable-slash-commands","--settings",)"
                                          R"("{\"disableAllHooks\":true}","--tools",""])"));
    EXPECT_EQ(slurp(dir_ / "stdin.txt"), "Un titre secret ?");
    const fs::path cwd = dir_ / "tmp" / ("kestrune-oneshot-" + std::to_string(::getuid()));
    EXPECT_EQ(record["cwd"], cwd.native());
    EXPECT_EQ(record["env"]["CLAUDE_CODE_DISABLE_CLAUDE_MDS"], "1");
    EXPECT_EQ(mode_of(cwd), 0700u);
    // A folder anyone may write into is never used.
    ::chmod(cwd.c_str(), 0777);
    run("", call);
    const std::string fresh = Json::parse(slurp(dir_ / "record.json"))["cwd"];
    EXPECT_NE(fresh, cwd.native());
    EXPECT_TRUE(fresh.starts_with(cwd.native() + "-"));
    EXPECT_EQ(mode_of(fresh), 0700u);
}

TEST_F(Appcore, TheExitWaitsForNoOneShotCall) {
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(FAKE_CLAUDE_BIN, dir_ / "bin" / "claude");
    // The call lasts ten minutes: an exit that waited for it is told from a slow one on a busy machine.
    spit(dir_ / "scenario", "sleep 600000\n");
    extra_env_ = {{"PATH", (dir_ / "bin").native() + ":/usr/bin:/bin"},
                  {"FAKE_CLAUDE_RECORD", (dir_ / "record.json").native()},
                  {"FAKE_CLAUDE_SCENARIO", (dir_ / "scenario").native()}};
    Live app(invocation());
    app.send(R"({"id":1,"cmd":"dev.oneshot","args":{"prompt":"a","key":"a"}})");
    for (int i = 0; i < 200 && !fs::exists(dir_ / "record.json"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(dir_ / "record.json")) << "the call never started";
    app.send(R"({"id":2,"cmd":"dev.oneshot","args":{"prompt":"b","key":"b"}})");
    app.send(R"({"id":3,"cmd":"file_kind","args":{"path":"a.md"}})");
    ASSERT_TRUE(app.wait_for(R"({"id":3,"ok":"text"})"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(app.finish(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_EQ(reply(app.out(), 1), Json::parse(R"({"id":1,"err":"runner unavailable this launch"})")) << app.out();
    // Still on its way to the queue, or in it: answered either way.
    EXPECT_TRUE(reply(app.out(), 2).contains("err")) << app.out();
}

TEST_F(Appcore, TheRealCliAnswersAOneShotCall) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("Titre : essai")}});
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("Titre : essai");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(CLAUDE_CLI_BIN, dir_ / "bin" / "claude");
    extra_env_ = {{"PATH", (dir_ / "bin").native() + ":/usr/local/bin:/usr/bin:/bin"},
                  {"ANTHROPIC_BASE_URL", (*server)->base_url()},
                  {"ANTHROPIC_API_KEY", "sk-ant-test-factice"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                  {"CLAUDE_CONFIG_DIR", (dir_ / "claude-config").native()}};
    auto out = run("", {"call", "dev.oneshot", R"({"prompt":"Donne un titre."})"});
    EXPECT_EQ(common::text::trim_ascii(reply(out.out, 1).value("ok", "")), "Titre : essai") << out.out << out.err;
    bool prompt_seen = false;
    for (const auto& r : (*server)->requests()) prompt_seen |= r.body.dump().find("Donne un titre.") != std::string::npos;
    EXPECT_TRUE(prompt_seen);
}

TEST_F(Appcore, TheSecondaryWindowIsOneForOneTerminal) {
    auto open = [](int id, const char* term) {
        return std::string(R"({"id":)") + std::to_string(id) + R"(,"cmd":"open_secondary_window","args":{"termId":")" + term +
               R"(","entryJson":"{\"id\":\")" + term + R"(\"}"}})";
    };
    Live app(invocation());
    app.send(open(1, "A"));
    ASSERT_TRUE(app.wait_for(R"({"id":1,"ok":"opened"})"));
    app.send(open(2, "A"));
    ASSERT_TRUE(app.wait_for(R"({"id":2,"ok":"focused"})"));
    app.send(open(3, "B"));
    ASSERT_TRUE(app.wait_for(R"({"id":3,"ok":"occupied"})"));
    // Closed by the user: the main window hears of it.
    app.send(R"({"ctl":"window","destroy":"secondary"})");
    ASSERT_TRUE(app.wait_for(R"({"event":"secondary_window_closed","to":"main","payload":{"term_id":"A"}})"));
    app.send(R"({"ctl":"window","delay_ms":300})");
    app.send(open(4, "B"));
    std::this_thread::sleep_for(100ms); // the build is under way
    app.send(R"({"id":5,"cmd":"close_secondary_window","args":{}})");
    ASSERT_TRUE(app.wait_for(R"({"id":5,"ok":false})"));
    ASSERT_TRUE(app.wait_for(R"({"id":4,"ok":"cancelled"})"));
    EXPECT_EQ(app.finish(), 0);
}

} // namespace

// On Linux the zip is the app's own and Chrome's page opens through its launcher, a recording
// stand-in on PATH.
TEST_F(Appcore, TheExtensionExportWritesAZipAndChromesPageOpensThroughItsLauncher) {
    fs::create_directories(dir_ / "bin");
    spit(dir_ / "bin" / "google-chrome",
         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/google-chrome.args\"\nexit \"${STANDIN_STATUS:-0}\"\n");
    fs::permissions(dir_ / "bin" / "google-chrome", fs::perms::owner_all);
    const fs::path folder = root() / "kestrune-browser-extension";
    fs::create_directories(folder);
    spit(folder / "planted.js", "left by an older release");
    fs::create_directories(dir_ / "Downloads");
    spit(dir_ / "Downloads" / "kestrune-browser-extension.zip", "older zip");
    extra_env_ = {{"PATH", (dir_ / "bin").native() + ":/usr/bin:/bin"}};
    auto out = run(R"({"id":1,"cmd":"export_extension_zip","args":{}})" "\n"
                   R"({"id":2,"cmd":"open_chrome_extensions","args":{}})" "\n");
    const std::string zip = (dir_ / "Downloads" / "kestrune-browser-extension.zip").native();
    EXPECT_EQ(reply(out.out, 1)["ok"], zip) << out.out << out.err;
    EXPECT_EQ(reply(out.out, 2)["ok"], nullptr) << out.out;
    EXPECT_EQ(slurp(dir_ / "google-chrome.args"), "chrome://extensions/\n");
    EXPECT_FALSE(fs::exists(folder / "planted.js"));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(fs::path(EXTENSION_DIR))) {
        if (!e.is_regular_file()) continue; // the scripts' tests live beside the files
        ++files;
        EXPECT_EQ(slurp(folder / e.path().filename()), slurp(e.path())) << e.path();
    }
    EXPECT_EQ(files, 14u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 14);
    auto listed = common::process::run({.program = "unzip", .args = {"-Z1", zip}}, std::chrono::seconds(30));
    ASSERT_TRUE(listed && listed->status == 0) << (listed ? listed->err : listed.error());
    std::size_t entries = 0;
    for (std::string_view name : common::text::split(listed->out, '\n'))
        if (!name.empty()) {
            ++entries;
            EXPECT_TRUE(name.starts_with("kestrune-browser-extension/")) << name;
        }
    EXPECT_EQ(entries, 15u); // the folder and its fourteen files
    auto tested = common::process::run({.program = "unzip", .args = {"-tq", zip}}, std::chrono::seconds(30));
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->status, 0) << tested->out;

    extra_env_["STANDIN_STATUS"] = "1";
    out = run(R"({"id":3,"cmd":"open_chrome_extensions","args":{}})" "\n");
    EXPECT_EQ(reply(out.out, 3)["err"],
              "Impossible d'ouvrir chrome://extensions (statut Some(1)) — Google Chrome est-il installé ?") << out.out;
}
