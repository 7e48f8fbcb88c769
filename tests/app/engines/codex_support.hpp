/*
 * Runs Codex engine tests against a scripted child process and lets a test read back what each
 * side saw. SetUp points the environment at that child and TearDown puts it back. A test adds
 * sessions to the registry, which make_server hands to the server. What the engine tells a
 * session's tracker is kept in memory, while what the child read is parsed from its log file on
 * every query.
 */
#pragma once
// The Codex engine's test ground: a private HOME, the scripted app-server first on PATH with its
// record of every line it read, and a tracker that remembers what it was told.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "engines/app_server.hpp"
#include "engines/codex_sessions.hpp"
#include "eventually.hpp"

namespace codex_test {

class RecordingTracker : public app::engines::TermTracker {
public:
    // Constant, so lines kept by on_line carry the suffix 3.
    std::uint64_t generation() override { return 3; }
    // Joins stream, generation and text into one string: stream "out" with generation 3 and text
    // "hi" is kept as "out@3 hi". The first argument is dropped, so use one tracker for each
    // session you need to tell apart.
    void on_line(std::string_view, std::string_view stream, std::string_view line, std::uint64_t generation) override {
        std::lock_guard lock(mu);
        lines.push_back(std::string(stream) + "@" + std::to_string(generation) + " " + std::string(line));
    }
    // This and the other one-line callbacks append to the same list, so a test can check the order
    // between different kinds of event.
    void turn_start(std::string_view) override { edge("turn_start"); }
    void exit(std::string_view) override { edge("exit"); }
    void withdrawn(std::string_view, const Ask& ask) override { edge("withdrawn " + ask.request_id); }
    void api_error(std::string_view, std::string_view message) override { edge("api_error " + std::string(message)); }
    // Removes the first ask with this id, so a second call for it gives nullopt. No method here
    // fills asks; a test puts them in itself.
    std::optional<Ask> take_permission(std::string_view request_id) override {
        std::lock_guard lock(mu);
        for (auto it = asks.begin(); it != asks.end(); ++it)
            if (it->request_id == request_id) {
                // Copied before the erase, which invalidates the iterator.
                Ask a = *it;
                asks.erase(it);
                return a;
            }
        return std::nullopt;
    }
    std::vector<std::string> pending_permission_request_ids() override {
        std::lock_guard lock(mu);
        std::vector<std::string> ids;
        for (const auto& a : asks) ids.push_back(a.request_id);
        return ids;
    }
    void request_exit() override { edge("request_exit"); }
    void resolved(std::string_view, const Ask& ask, std::string_view outcome) override { edge(std::string(outcome) + " " + ask.request_id); }
    // Only notes the call; an ask already taken is not put back in asks.
    void restore_permission(std::string_view request_id) override { edge("restored " + std::string(request_id)); }

    void edge(std::string e) {
        std::lock_guard lock(mu);
        edges.push_back(std::move(e));
    }
    // Returns a copy so that the lock is released before the caller compares anything.
    std::vector<std::string> edges_copy() {
        std::lock_guard lock(mu);
        return edges;
    }
    std::vector<std::string> lines_copy() {
        std::lock_guard lock(mu);
        return lines;
    }
    // Guards the three vectors below, as callbacks may arrive on another thread while the test
    // reads.
    std::mutex mu;
    std::vector<std::string> edges, lines;
    std::vector<Ask> asks;
};

class CodexTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        for (const char* name : {"PATH", "FAKE_CODEX_LOG", "FAKE_CODEX_SCRIPT", "FAKE_CODEX_DIALECT", "FAKE_CODEX_OVERLOAD", "FAKE_CODEX_STEER",
                                 "FAKE_CODEX_TURN", "FAKE_CODEX_RESUME", "CODEX_HOME"}) {
            // The value is copied before the environment changes, since getenv's pointer may not
            // survive a later setenv or unsetenv. A variable that was unset is kept as nullopt,
            // which TearDown turns back into unset rather than empty.
            if (const char* v = std::getenv(name)) saved_[name] = v;
            else saved_[name] = std::nullopt;
            // Settings left over in the developer's shell must not steer the child; PATH is spared
            // because it is replaced outright below.
            if (std::string_view(name) != "PATH") ::unsetenv(name);
        }
        ::setenv("PATH", (std::string(FAKE_CODEX_DIR) + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_CODEX_LOG", log_path().c_str(), 1);
    }
    void TearDown() override {
        // The server goes first, while the environment and the test directory it was started with
        // are still in place.
        server.reset();
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        HomeTest::TearDown();
    }
    std::filesystem::path log_path() const { return dir_ / "codex.log"; }
    // With a run number the text goes to a suffixed file, so run 2 writes codex.script.2, yet the
    // variable still names plain codex.script. Scripts for several runs can therefore lie side by
    // side.
    void script(std::string_view text, std::optional<int> run = std::nullopt) {
        const auto path = dir_ / "codex.script";
        test_support::spit(run ? std::filesystem::path(path.native() + "." + std::to_string(*run)) : path, text);
        ::setenv("FAKE_CODEX_SCRIPT", path.c_str(), 1);
    }
    // The lines each run of the fake read, and its pid.
    struct Run {
        pid_t pid = 0;
        std::vector<std::string> lines;
    };
    // Splits the log at its start marks: "#start 41" opens a run with pid 41 and the lines after
    // it belong to that run. Lines before the first mark are dropped, and a log that does not
    // exist yet gives no runs.
    std::vector<Run> runs() const {
        std::vector<Run> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("#start ", 0) == 0) out.push_back({static_cast<pid_t>(std::stol(line.substr(7))), {}});
            else if (!out.empty()) out.back().lines.push_back(line);
        }
        return out;
    }
    // Needs the whole line to match, in any run.
    bool recorded(const std::string& line) const {
        for (const auto& r : runs())
            for (const auto& l : r.lines)
                if (l == line) return true;
        return false;
    }
    std::size_t count_method(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : runs())
            for (const auto& l : r.lines)
                if (l.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) ++n;
        // Looks for the exact compact spelling, without a space after the colon. The closing quote
        // keeps "turn/start" from also counting "turn/started". A line counts once at most.
        return n;
    }
    // Overwrites any registry in the options with the fixture's own, so sessions from add_session
    // are visible to the server. The reference holds until the next make_server call or TearDown.
    app::engines::AppServerProcess& make_server(app::engines::AppServerProcess::Options options = {}) {
        options.registry = registry;
        server = std::make_unique<app::engines::AppServerProcess>(std::move(options));
        return *server;
    }
    // The session and the caller share the tracker, so the test can inspect it after the session
    // is gone.
    std::shared_ptr<RecordingTracker> add_session(const std::string& term, const std::string& thread, std::string cwd = {}) {
        auto tracker = std::make_shared<RecordingTracker>();
        registry->insert(term, std::make_shared<app::engines::CodexSession>(thread, tracker, std::optional<std::string>("gpt-test"),
                                                                            std::nullopt, app::engines::CodexOrigin{.cwd = std::move(cwd)}));
        return tracker;
    }

    app_test::FakeShell shell;
    std::shared_ptr<app::engines::CodexRegistry> registry = std::make_shared<app::engines::CodexRegistry>();
    std::unique_ptr<app::engines::AppServerProcess> server;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Signal 0 delivers nothing and only checks that the pid exists. A child that has exited but was
// not yet reaped still counts as alive.
inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace codex_test
