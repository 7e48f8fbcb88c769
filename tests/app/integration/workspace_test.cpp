// The workspace commands through appcore over a private HOME, as the front end reaches them.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../workspace/ping_server.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

namespace workspace_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WJson = nlohmann::json;

// Each call() starts a fresh appcore with dir_ as its HOME, so what one call leaves for the next
// has to pass through files under that directory. A test that needs one process to stay up gives
// invocation() to a WsLive instead.
class Workspace : public test_support::TempDirFixture {
protected:
    common::process::Spec invocation(std::vector<std::string> args = {}) {
        common::process::Spec s{.program = APPCORE_BIN, .args = std::move(args)};
        s.env["HOME"] = dir_.native();
        s.env["KESTRUNE_LOG"] = "warn";
        // Copied last, so that a test's own variables win over HOME and the log level set above.
        for (const auto& [k, v] : env_) s.env[k] = v;
        return s;
    }
    // One call through `appcore call`: its reply and the events of the next 500 ms.
    std::vector<WJson> call(std::string_view cmd, const WJson& args) {
        auto out = common::process::run(invocation({"call", std::string(cmd), args.dump()}), 60s);
        // A failed run is noted as a test failure and gives an empty list, so the caller's next
        // checks still run.
        EXPECT_TRUE(out) << (out ? "" : out.error());
        std::vector<WJson> lines;
        if (!out) return lines;
        // The pieces are views into out->out, which has to outlive the loop. Each non-empty line
        // must be JSON: parse throws on anything else, and the test fails.
        for (std::string_view l : common::text::split(out->out, '\n'))
            if (!l.empty()) lines.push_back(WJson::parse(l));
        return lines;
    }
    // Takes the first line that has an id, passing over lines without one, such as events. Null
    // means that no such line came.
    WJson reply(std::string_view cmd, const WJson& args) {
        for (auto& l : call(cmd, args))
            if (l.contains("id")) return l;
        return nullptr;
    }
    fs::path root() const { return dir_ / ".kestrune"; }
    // Read at each invocation(), so a test must fill it before the call or the WsLive it is meant
    // for.
    std::map<std::string, std::string> env_;
};

// appcore reading calls line by line, its output read as it comes.
class WsLive {
public:
    // Taken by value, so turning stdin into a pipe does not touch the caller's spec. The pipe is
    // needed by send(), and by finish(), which closes it to end the process.
    explicit WsLive(common::process::Spec invocation) {
        invocation.in = common::process::Stdio::Pipe;
        auto child = common::process::spawn(invocation);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) child_ = std::move(*child);
    }
    void send(const WJson& line) {
        // The newline ends the call for the reader on the other side. One write has to take the
        // whole text, as nothing here sends a remainder.
        const std::string text = line.dump() + "\n";
        EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The lines read until `done` holds of them, or `limit` passes.
    bool wait(const std::function<bool(const std::vector<WJson>&)>& done, std::chrono::milliseconds limit = 10s) {
        // The end time is fixed once, so a steady flow of lines cannot stretch the limit.
        const auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tried before the first read, over the lines kept since the start: if
        // earlier lines already meet it, nothing is read.
        while (!done(lines_) && std::chrono::steady_clock::now() < until) {
            pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
            // The 20 ms wait bounds how far the loop can overrun its limit. A timeout and an
            // interrupted poll both go back to the loop's own test.
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            // End of output or a read error stops the wait early; the last check below still
            // decides the result.
            if (n <= 0) break;
            partial_.append(buf, static_cast<std::size_t>(n));
            // A read can end in the middle of a line. After `{"id":1}` with its newline and then
            // `{"ev`, one line is parsed and `{"ev` stays in partial_ until the rest arrives.
            for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
                lines_.push_back(WJson::parse(partial_.substr(0, nl)));
        }
        return done(lines_);
    }
    // Looks only at lines that wait() has already read, so a wait has to come first.
    std::vector<WJson> events(std::string_view name) const {
        std::vector<WJson> out;
        for (const auto& l : lines_)
            if (l.contains("event") && l["event"] == name) out.push_back(l);
        return out;
    }
    // Gives null until the answer has been read, which is what the waiting conditions test for.
    // Ids must differ within one WsLive, since the first match is returned.
    WJson reply(int id) const {
        for (const auto& l : lines_)
            if (l.contains("id") && l["id"] == id) return l;
        return nullptr;
    }
    std::vector<std::string> thread_names() const {
        std::vector<std::string> names;
        // Linux lists each thread of a process under /proc/<pid>/task, with its name and a newline
        // in comm; the newline is trimmed so names compare exactly.
        for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(child_.pid()) / "task"))
            names.push_back(std::string(common::text::trim_ascii(test_support::slurp(t.path() / "comm"))));
        return names;
    }
    int finish() {
        // Closing stdin comes before the wait: end of input is what tells appcore to leave, and
        // without it both sides could wait for each other.
        child_.stdin_pipe().reset();
        return child_.wait();
    }

private:
    common::process::Child child_;
    // The text after the last newline read, empty when the output stopped at the end of a line.
    std::string partial_;
    std::vector<WJson> lines_;
};

TEST_F(Workspace, ATaskListIsWrittenOnlyOverTheTextItWasLoadedFrom) {
    const std::string body = R"({"tasks":[1]})";
    // Both writes carry the same hash. It is accepted while the project has no file yet; once the
    // file holds `body` it no longer matches, and the second write gets the current text back
    // instead of replacing it.
    EXPECT_EQ(reply("write_project_tasks", {{"projectId", "p1"}, {"body", body}, {"expectedHash", "d4a7f1b3312c6299"}}),
              WJson::parse(R"({"id":1,"ok":{"status":"written"}})"));
    EXPECT_EQ(reply("write_project_tasks", {{"projectId", "p1"}, {"body", "{}"}, {"expectedHash", "d4a7f1b3312c6299"}})["ok"],
              WJson::parse(R"({"status":"conflict","current":"{\"tasks\":[1]}"})"));
    EXPECT_EQ(slurp(root() / "projects/p1/tasks.json"), body);
    // The id becomes a folder name under projects, so one with a slash is refused.
    EXPECT_EQ(reply("write_project_tasks", {{"projectId", "a/b"}, {"body", "{}"}})["err"], R"(invalid project id: "a/b")");
    // When several projects are read, a bad id does not fail the call: it is left out of both
    // maps, and p1 still comes back.
    EXPECT_EQ(reply("read_all_project_tasks", {{"projectIds", {"p1", "a/b"}}})["ok"],
              WJson::parse(R"({"bodies":{"p1":"{\"tasks\":[1]}"},"unreadable":{}})"));
}

TEST_F(Workspace, TheProjectListResolvesLinksAndAnnouncesEachSwitch) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "via");
    const WJson added = reply("add_project", {{"path", (dir_ / "via").native()}})["ok"];
    // The project is kept under the folder the link points to, not under the name it was added by.
    EXPECT_EQ(added["path"], (dir_ / "real").native());
    EXPECT_EQ(reply("add_project", {{"path", (dir_ / "none").native()}})["err"],
              "cannot canonicalize " + (dir_ / "none").native() + ": No such file or directory");
    // This is a new process, so it knows the project added above only from what was stored under
    // HOME.
    WsLive live(invocation());
    live.send({{"id", 1}, {"cmd", "switch_project"}, {"args", {{"id", added["id"]}}}});
    live.send({{"id", 2}, {"cmd", "switch_project"}, {"args", {{"id", added["id"]}}}});
    // The second switch names the project that is already current and must still be announced.
    // Events and replies are waited for together, so their order does not matter.
    live.wait([&](const auto&) { return live.events("project_switched").size() >= 2 && !live.reply(2).is_null(); });
    EXPECT_EQ(live.events("project_switched").size(), 2u);
    EXPECT_EQ(live.reply(2)["ok"], WJson::parse(R"({"ok":true})"));
    EXPECT_EQ(live.finish(), 0);
}

TEST_F(Workspace, ThreeCardsStoredByTheSessionServerGiveThreeEventsWithinASecond) {
    WsLive live(invocation());
    live.send({{"id", 1}, {"cmd", "list_reports"}});
    // The first reply shows that appcore is up and answering before any card is stored.
    ASSERT_TRUE(live.wait([&](const auto&) { return !live.reply(1).is_null(); }));
    EXPECT_EQ(live.reply(1)["ok"], WJson::object());
    // Stored by the session MCP server, one session each.
    auto store = [&](const std::string& term) {
        common::process::Spec mcp{.program = KESTRUNE_MCP_BIN};
        // HOME is the directory appcore uses too: the two processes meet only through the files in
        // it.
        mcp.env = {{"HOME", dir_.native()}, {"KESTRUNE_TERM_ID", term}, {"KESTRUNE_SESSION_ID", std::nullopt},
                   {"KESTRUNE_PROJECT_ID", std::nullopt}};
        const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"report",)"
                                 R"("arguments":{"headline":"h","status":"done"}}})" "\n";
        auto ran = common::process::run(mcp, 30s, call);
        // An ASSERT leaves the lambda only, not the test. A card that was not stored is then
        // caught by the file count below.
        ASSERT_TRUE(ran);
        ASSERT_EQ(ran->status, 0) << ran->err;
    };
    for (std::string term : {"term-1", "term-2", "term_3"}) store(term);
    // Started after the three stores, so the time taken to launch the servers does not count.
    const auto start = std::chrono::steady_clock::now();
    spit(root() / "reports/x.JSON", "{}");
    // Three cards and x.JSON make four, so the server may leave no temporary file behind.
    ASSERT_EQ(std::distance(fs::directory_iterator(root() / "reports"), fs::directory_iterator()), 4);
    // The wait allows 2 s, longer than the second checked next, so a late event fails on its time
    // and not as a missing one.
    ASSERT_TRUE(live.wait([&](const auto&) { return live.events("session-report-updated").size() >= 3; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A set, because the order of the events is not fixed. Three events for only two terms would
    // leave it one short.
    std::set<std::string> terms;
    for (const auto& e : live.events("session-report-updated")) terms.insert(e["payload"]["term_id"]);
    EXPECT_EQ(terms, (std::set<std::string>{"term-1", "term-2", "term_3"}));
    live.send({{"id", 2}, {"cmd", "list_reports"}});
    ASSERT_TRUE(live.wait([&](const auto&) { return !live.reply(2).is_null(); }));
    EXPECT_EQ(live.reply(2)["ok"].size(), 3u);
    // The upper-case extension keeps x.JSON from counting as a card.
    EXPECT_FALSE(live.reply(2)["ok"].contains("x"));
    EXPECT_EQ(live.finish(), 0);
}

TEST_F(Workspace, ASubagentWatchSendsTheTailOfABigTranscriptAndItsThreadEndsOnUnwatch) {
    const fs::path project = dir_ / "proj";
    fs::create_directories(project);
    const std::string session = "0b6f2c1e-9d7a-4c55-8e21-3f0d5a6b7c8d";
    // The path is asked of appcore, so the test does not repeat the rule that turns a project
    // folder into a transcript folder.
    const fs::path transcript = reply("dev.jsonl_path", {{"cwd", project.native()}, {"session", session}})["ok"].get<std::string>();
    const fs::path agents = transcript.parent_path() / session / "subagents";
    fs::create_directories(agents);
    std::string all;
    // Each line is about 576 bytes, so the loop writes some 3,460 of them, far more than the first
    // event may carry. The doubled braces around content make it an array holding one object, as
    // the transcript reader expects.
    for (int i = 0; all.size() < 2'000'000; ++i)
        all += WJson{{"type", "assistant"},
                     {"message", {{"content", {{{"type", "text"}, {"text", std::string(500, 'p') + " #" + std::to_string(i)}}}}}}}
                   .dump() + "\n";
    // The last line has a command of 250 characters, to show that long tool input is shortened to
    // 200 and an ellipsis.
    all += WJson{{"type", "assistant"},
                 {"message", {{"content", {{{"type", "tool_use"}, {"id", "tu"}, {"name", "Bash"}, {"input", {{"command", std::string(250, 'c')}}}}}}}}}
               .dump() + "\n";
    spit(agents / "agent-a1.jsonl", all);
    WsLive live(invocation());
    live.send({{"id", 1}, {"cmd", "subagents_watch"}, {"args", {{"watchId", "w"}, {"projectCwd", project.native()}, {"sessionId", session}}}});
    ASSERT_TRUE(live.wait([&](const auto&) { return !live.events("subagents_update").empty(); }));
    const WJson first = live.events("subagents_update")[0]["payload"];
    EXPECT_EQ(first["initial"], true);
    const WJson& lines = first["agents"][0]["lines"];
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.dump().size();
    EXPECT_LE(bytes, 512u * 1024);
    // 512 KiB holds about 900 of these lines, so more than 500 shows that the tail uses a good
    // part of its allowance.
    EXPECT_GT(lines.size(), 500u);
    // Every line is whole: each text ends with its number.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_EQ(lines[i]["message"]["content"][0]["text"].get<std::string>().find(" #"), 500u) << i;
    EXPECT_EQ(lines.back()["message"]["content"][0]["input"]["command"], std::string(200, 'c') + "…");
    auto names = live.thread_names();
    // The name is exactly 15 characters, the most Linux keeps for a thread; a longer one would be
    // cut and never match.
    EXPECT_EQ(std::count(names.begin(), names.end(), "subagents-watch"), 1);
    live.send({{"id", 2}, {"cmd", "subagents_unwatch"}, {"args", {{"watchId", "w"}}}});
    ASSERT_TRUE(live.wait([&](const auto&) { return !live.reply(2).is_null(); }));
    // Read straight after the reply with no grace time: the thread must have ended before unwatch
    // answers.
    names = live.thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "subagents-watch"), 0);
    // The session id becomes part of a path, so one that climbs out of the folder is refused.
    live.send({{"id", 3}, {"cmd", "subagents_watch"}, {"args", {{"watchId", "w"}, {"projectCwd", "/p"}, {"sessionId", "../x"}}}});
    ASSERT_TRUE(live.wait([&](const auto&) { return !live.reply(3).is_null(); }));
    EXPECT_EQ(live.reply(3)["err"], R"(invalid session id: "../x")");
    EXPECT_EQ(live.finish(), 0);
}

TEST_F(Workspace, TheEnvironmentCheckFindsNodeUnderNvmAndTheCredentialsFile) {
    const fs::path bin = dir_ / "bin";
    auto script = [](const fs::path& p, std::string_view body) {
        fs::create_directories(p.parent_path());
        test_support::spit(p, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(p.c_str(), 0755);
    };
    script(dir_ / ".nvm/versions/node/v20/bin/node", "echo v20.0.0-nvm");
    script(bin / "claude", "echo 2.1.328");
    // A login shell that fails can tell nothing about the user's PATH, so node has to be found
    // without it.
    script(bin / "login-shell", "exit 1");
    fs::create_directories(dir_ / ".claude");
    spit(dir_ / ".claude/.credentials.json", "{}");
    // With bin as the whole PATH, the node under .nvm can be reached only by looking in its
    // folder. The scripts still run, as they name /bin/sh in full and use shell builtins.
    env_ = {{"PATH", bin.native()}, {"SHELL", (bin / "login-shell").native()}};
    const WJson out = reply("check_environment", WJson::object())["ok"];
    EXPECT_EQ(out["claude_cli"], true);
    EXPECT_EQ(out["claude_version"], "2.1.328");
    EXPECT_EQ(out["claude_authed"], true);
    EXPECT_EQ(out["node"], true);
    // /usr/bin/node, a fixed place, comes before the version folders when it is there.
    EXPECT_EQ(out["node_version"].is_string(), true);
    // With a node in a fixed place the version depends on the machine, so the exact text is
    // checked only without one.
    if (!fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node")) {
        EXPECT_EQ(out["node_version"], "v20.0.0-nvm");
    }
}

TEST_F(Workspace, AProjectsProcessIsListedAndStoppedButGroupsAreNot) {
    const fs::path project = dir_ / "projX";
    // `exec -a` puts a path inside the project in argv[0], which ties a plain sleep to the project
    // by its command line. As exec keeps the pid, child->pid() is the sleep itself.
    common::process::Spec srv{.program = "bash", .args = {"-c", "exec -a " + (project / "srv").native() + " sleep 300"}};
    auto child = common::process::spawn(srv);
    ASSERT_TRUE(child);
    WJson listed;
    // The process may not be listed at once, so the question is put up to 50 times.
    for (int i = 0; i < 50 && (listed.is_null() || listed.empty()); ++i) {
        listed = reply("list_processes", {{"projectPath", project.native()}})["ok"];
        if (listed.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0], WJson({{"pid", child->pid()}, {"command", (project / "srv").native() + " 300"}, {"cwd", nullptr}}));
    EXPECT_EQ(reply("kill_process", {{"pid", child->pid()}})["ok"], nullptr);
    // 128 plus signal 15: the process was ended by SIGTERM, not by a kill it could not handle.
    EXPECT_EQ(child->wait(), 128 + 15);
    // To kill(2), pid 0 means the caller's whole process group and -1 every process it may signal,
    // so neither may get through.
    for (int pid : {0, -1}) EXPECT_EQ(reply("kill_process", {{"pid", pid}})["err"], "kill " + std::to_string(pid) + " refused: not a process the app may stop");
    EXPECT_EQ(reply("open_external_url", {{"url", "mailto:a@b"}})["err"], "refusing to open non-http(s) url: mailto:a@b");
}

// The desktop's openers, recording stand-ins first on PATH: each appends its name and arguments.
TEST_F(Workspace, OpenersReachTheDesktopsProgramsWithTheirArgumentsAsArgv) {
    const fs::path bin = dir_ / "bin", record = dir_ / "opened.txt";
    fs::create_directories(bin);
    // Each run adds one line such as `xdg-open [arg]`; the brackets show where an argument starts
    // and ends. Calling it again for the same name replaces the script, which is how its exit
    // status changes midway.
    auto standin = [&](const char* name, int status) {
        spit(bin / name, std::string("#!/bin/sh\n{ printf '%s' ") + name + "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                             record.native() + "\nexit " + std::to_string(status) + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    standin("xdg-open", 0);
    standin("dbus-send", 0);
    env_ = {{"PATH", bin.native()}}; // the stand-ins alone: nothing real is opened
    // The leading space is trimmed, while the inner space and `$(id)` arrive untouched in one
    // argument, which they would not through a shell.
    EXPECT_EQ(reply("open_external_url", {{"url", " https://example.com/a b?c=$(id)"}})["ok"], nullptr);
    EXPECT_EQ(reply("open_external_url", {{"url", "file:///etc/passwd"}})["err"], "refusing to open non-http(s) url: file:///etc/passwd");
    // No google-chrome here: the default browser takes the page.
    EXPECT_EQ(reply("open_chrome", {{"url", "http://localhost:3000/"}, {"width", 800}, {"height", 600}})["ok"], nullptr);
    EXPECT_EQ(reply("open_chrome", {{"url", "javascript:alert(1)"}, {"width", 800}, {"height", 600}})["err"],
              "refusing to open non-http(s) url: javascript:alert(1)");
    // The space, quote and semicolon must be percent-encoded in the file URI given to the file
    // manager.
    EXPECT_EQ(reply("reveal_in_finder", {{"path", "/tmp/x y/it's;here"}})["ok"], nullptr);
    standin("dbus-send", 1); // no file manager on the bus: its folder is opened
    EXPECT_EQ(reply("reveal_in_finder", {{"path", "/tmp/x y/it's;here"}})["ok"], nullptr);
    // One line per program run, in order. The refused file: and javascript: addresses leave none,
    // and the fallback passes the parent folder as a plain path, not as a URI.
    EXPECT_EQ(slurp(record),
              "xdg-open [https://example.com/a b?c=$(id)]\n"
              "xdg-open [http://localhost:3000/]\n"
              "dbus-send [--session] [--print-reply] [--dest=org.freedesktop.FileManager1] [--type=method_call] "
              "[/org/freedesktop/FileManager1] [org.freedesktop.FileManager1.ShowItems] [array:string:file:///tmp/x%20y/it%27s%3Bhere] "
              "[string:]\n"
              "dbus-send [--session] [--print-reply] [--dest=org.freedesktop.FileManager1] [--type=method_call] "
              "[/org/freedesktop/FileManager1] [org.freedesktop.FileManager1.ShowItems] [array:string:file:///tmp/x%20y/it%27s%3Bhere] "
              "[string:]\n"
              "xdg-open [/tmp/x y]\n");
    // Replaced only after the record was compared, since this run adds a line too.
    standin("xdg-open", 3);
    EXPECT_EQ(reply("open_external_url", {{"url", "https://example.com"}})["err"], "`xdg-open` exited with status Some(3)");
}

TEST_F(Workspace, TheInstallIdIsKeptAcrossLaunchesAndEachLaunchPingsOnce) {
    app_test::PingServer server;
    env_ = {{"KESTRUNE_PING_URL", server.url()}};
    const WJson name = reply("user_first_name", WJson::object());
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Only an account whose full name is exactly "root" has an answer known in advance; on other
    // machines the name is not checked.
    if (std::string(pw->pw_gecos ? pw->pw_gecos : "") == "root") {
        EXPECT_EQ(name["ok"], "Root");
    }
    const std::string id = slurp(root() / "install-id");
    EXPECT_EQ(id.size(), 36u);
    (void)reply("list_projects", WJson::object());
    EXPECT_EQ(slurp(root() / "install-id"), id);
    // Two calls were made, each a launch of its own, so two pings are due, both with the id stored
    // by the first.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_NE(r.find(R"({"install_id":")" + id + "\""), std::string::npos);
}

} // namespace workspace_it
