// Grok turns on the fake grok: the command line, one turn at a time with its queue, and the
// process watch's kills on an injected clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "base/machine_codes.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "engines/grok.hpp"
#include "engines/grok_watch.hpp"
#include "eventually.hpp"
#include "json_lines.hpp"
#include "log_capture.hpp"

namespace {

using namespace app::engines::grok;
using test_support::eventually;
namespace fs = std::filesystem;

// The chat state of one terminal, as far as a turn sees it.
class FakePort final : public TurnPort {
public:
    explicit FakePort(const common::Clock& clock) : clock_(clock) {}

    std::uint64_t turn_start() override {
        std::lock_guard lock(mu_);
        result_ = false;
        return ++starts_;
    }
    void lines_done(std::uint64_t) override {}
    void turn_abort(std::string_view reason) override {
        std::lock_guard lock(mu_);
        aborts_.emplace_back(reason);
    }
    void set_session_id(std::string_view id) override {
        std::lock_guard lock(mu_);
        sessions_.emplace_back(id);
    }
    bool result_seen() override {
        std::lock_guard lock(mu_);
        return result_;
    }
    std::expected<std::unique_ptr<Reader>, common::Error> read(common::UniqueFd pipe, bool is_stdout, int ends) override {
        common::UniqueFd gone(::fcntl(ends, F_DUPFD_CLOEXEC, 0));
        return std::make_unique<ThreadReader>(std::thread([this, fd = std::move(pipe), gone = std::move(gone), is_stdout]() mutable {
            std::string pending;
            char buf[4096];
            auto take = [&](ssize_t n) {
                pending.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                    line(pending.substr(0, nl), is_stdout);
            };
            for (;;) {
                pollfd fds[2] = {{fd.get(), POLLIN, 0}, {gone.get(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                if (fds[0].revents) {
                    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
                    if (n <= 0) return;
                    take(n);
                    continue;
                }
                // The writer is gone while something it started holds the pipe: what waits is read.
                ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
                for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) take(n);
                return;
            }
        }));
    }
    std::expected<void, common::Error> emit_line(std::string_view line) override {
        std::lock_guard lock(mu_);
        emitted_.emplace_back(line);
        return {};
    }
    std::atomic<std::int64_t>& last_output_ms() override { return last_output_; }
    std::atomic<std::int64_t>& last_input_ms() override { return last_input_; }
    std::atomic<bool>& in_flight() override { return in_flight_; }

    std::vector<std::string> aborts() {
        std::lock_guard lock(mu_);
        return aborts_;
    }
    std::vector<std::string> emitted() {
        std::lock_guard lock(mu_);
        return emitted_;
    }
    std::vector<std::string> sessions() {
        std::lock_guard lock(mu_);
        return sessions_;
    }
    int results() {
        std::lock_guard lock(mu_);
        return results_;
    }

private:
    struct ThreadReader final : Reader {
        explicit ThreadReader(std::thread t) : thread(std::move(t)) {}
        ~ThreadReader() override { thread.join(); }
        std::thread thread;
    };
    void line(const std::string& l, bool is_stdout) {
        last_output_ = clock_.now_ms();
        if (is_stdout && l.find("\"type\":\"result\"") != std::string::npos) {
            std::lock_guard lock(mu_);
            result_ = true;
            ++results_;
            last_input_ = clock_.now_ms();
            in_flight_ = false;
        }
    }
    const common::Clock& clock_;
    std::mutex mu_;
    bool result_ = false;
    int starts_ = 0, results_ = 0;
    std::vector<std::string> aborts_, emitted_, sessions_;
    std::atomic<std::int64_t> last_output_{0}, last_input_{0};
    std::atomic<bool> in_flight_{false};
};

std::vector<nlohmann::json> runs(const fs::path& home) {
    return test_support::json_lines(home / "fake-grok-runs.jsonl");
}

std::vector<nlohmann::json> starts(const fs::path& home) {
    auto all = runs(home);
    std::erase_if(all, [](const nlohmann::json& r) { return !r.contains("argv"); });
    return all;
}

std::string arg_after(const nlohmann::json& run, std::string_view flag) {
    const auto& argv = run["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == flag) return argv[i + 1];
    return {};
}

class GrokTurns : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        saved_path_ = std::getenv("PATH");
        ::setenv("PATH", (fs::path(FAKE_GROK_BIN).parent_path().native() + ":" + saved_path_).c_str(), 1);
        fs::create_directories(project());
        port = std::make_shared<FakePort>(clock);
    }
    void TearDown() override {
        registry.reset();
        ::setenv("PATH", saved_path_.c_str(), 1);
        HomeTest::TearDown();
    }
    fs::path project() const { return dir_ / "proj"; }
    std::shared_ptr<GrokSpec> make(bool resumed = false, std::string id = "5f0c1a2b-0000-4000-8000-000000000001") {
        auto spec = std::make_shared<GrokSpec>(SpecSettings{.cwd = project(), .model = "grok-4"}, std::move(id), resumed, port);
        registry->insert("t1", spec);
        return spec;
    }
    // Moves the injected clock on in steps, giving the watch time to poll at each.
    void advance(std::int64_t ms) {
        for (std::int64_t done = 0; done < ms; done += 500) {
            clock.advance_ms(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }

    common::ManualClock clock;
    std::unique_ptr<GrokRegistry> registry = std::make_unique<GrokRegistry>(Timing{.clock = &clock, .poll = std::chrono::milliseconds(5)});
    std::shared_ptr<FakePort> port;
    std::string saved_path_;
};

TEST(GrokArgs, FirstTurnThenResumeWithEveryFlag) {
    SpecSettings s{.cwd = "/work/D", .model = "grok-4", .rules = "r", .effort = " xhigh ", .skip_permissions = true, .trust = true};
    EXPECT_EQ(turn_args(s, "hi", false, "u1"),
              (std::vector<std::string>{"--no-auto-update", "--cwd", "/work/D", "-p", "hi", "--output-format", "streaming-messages-json",
                                        "--include-partial-messages", "--session-id", "u1", "--model", "grok-4", "--permission-mode",
                                        "bypassPermissions", "--rules", "r", "--reasoning-effort", "xhigh", "--trust"}));
    SpecSettings bare{.cwd = "/w"};
    EXPECT_EQ(turn_args(bare, "x", true, "u1"),
              (std::vector<std::string>{"--no-auto-update", "--cwd", "/w", "-p", "x", "--output-format", "streaming-messages-json",
                                        "--include-partial-messages", "--resume", "u1"}));
}

TEST(GrokArgs, EffortIsKeptOnlyWhenKnown) {
    test_support::LogCapture logs;
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
        {"high", "high"}, {" xhigh ", "xhigh"}, {"low", "low"}, {"medium", "medium"}, {"High", std::nullopt},
        {"max", std::nullopt}, {"minimal", std::nullopt}, {"  ", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& [in, out] : cases) EXPECT_EQ(effort_flag(in), out) << in.value_or("<none>");
    EXPECT_EQ(logs.count("unknown grok effort dropped"), 3u);
}

TEST(GrokWatch, DevServerPatterns) {
    for (std::string_view c : {"npm run dev", "/usr/bin/node /x/node_modules/.bin/vite --port 3", "NEXT DEV", "pnpm run dev", "remix dev"})
        EXPECT_TRUE(is_dev_server_command(c)) << c;
    for (std::string_view c : {"npm install", "vite build", "sleep 100", ""}) EXPECT_FALSE(is_dev_server_command(c)) << c;
}

TEST_F(GrokTurns, QuickMessagesRunInOrderOneAtATime) {
    ::setenv("FAKE_GROK_TURN_MS", "150", 1);
    auto spec = make();
    for (std::string m : {"one", "two", "three"}) ASSERT_TRUE(run_turn(*registry, spec, "t1", m));
    ASSERT_TRUE(eventually([&] { return port->results() == 3 && spec->pid == 0 && !port->in_flight(); }));
    ::unsetenv("FAKE_GROK_TURN_MS");
    auto all = runs(dir_);
    ASSERT_EQ(all.size(), 6u);
    std::vector<std::string> order;
    for (std::size_t i = 0; i < all.size(); i += 2) {
        order.push_back(arg_after(all[i], "-p"));
        EXPECT_EQ(all[i + 1]["pid"], all[i]["pid"]) << "a turn began before the previous one ended";
    }
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
    // A new session from its second turn on resumes.
    EXPECT_NE(std::find(all[0]["argv"].begin(), all[0]["argv"].end(), "--session-id"), all[0]["argv"].end());
    EXPECT_EQ(arg_after(all[2], "--resume"), "5f0c1a2b-0000-4000-8000-000000000001");
    EXPECT_TRUE(port->aborts().empty());
}

TEST_F(GrokTurns, NinthWaitingMessageIsRefusedAndTheQueueKeepsEight) {
    auto spec = make(true);
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:silent-resume"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(run_turn(*registry, spec, "t1", "m" + std::to_string(i)));
    auto ninth = run_turn(*registry, spec, "t1", "m8");
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(), app::codes::failure(common::ErrorKind::busy, app::codes::GROK_BUSY, "a turn is already running on this session"));
    EXPECT_EQ(spec->pending_size(), 8u);
}

TEST_F(GrokTurns, LingeringTurnIsDetachedTwoSecondsAfterItsResultAndItsServerLives) {
    const fs::path npm_pid = dir_ / "npm.pid";
    ::setenv("FAKE_GROK_NPM_PID", npm_pid.c_str(), 1);
    auto spec = make();
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:linger"));
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "after"));
    ASSERT_TRUE(eventually([&] { return port->results() == 1 && fs::exists(npm_pid); }));
    ::unsetenv("FAKE_GROK_NPM_PID");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(spec->pid.load(), 0u) << "killed before two seconds had passed";
    advance(2000);
    ASSERT_TRUE(eventually([&] { return port->results() == 2; })) << "the waiting message did not start";
    const pid_t server = std::stoi(test_support::slurp(npm_pid));
    EXPECT_EQ(::kill(server, 0), 0) << "the development server was killed too";
    ::kill(server, SIGKILL);
    EXPECT_TRUE(port->aborts().empty());
}

TEST_F(GrokTurns, SilentResumeIsAbandonedAtFifteenSecondsAndReplayedOnAFreshSession) {
    auto spec = make(true, "0a0a0a0a-0000-4000-8000-00000000dead");
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:silent-resume please"));
    ASSERT_TRUE(eventually([&] { return starts(dir_).size() == 1; }));
    advance(14000);
    EXPECT_NE(spec->pid.load(), 0u) << "abandoned before 15 s";
    advance(1500);
    ASSERT_TRUE(eventually([&] { return port->results() == 1; }));
    auto all = starts(dir_);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(arg_after(all[0], "--resume"), "0a0a0a0a-0000-4000-8000-00000000dead");
    const std::string fresh = arg_after(all[1], "--session-id");
    EXPECT_EQ(arg_after(all[1], "-p"), "mode:silent-resume please");
    EXPECT_EQ(port->sessions(), std::vector<std::string>{fresh});
    EXPECT_EQ(spec->session_id(), fresh);
    EXPECT_EQ(port->emitted(), std::vector<std::string>{std::string(RESUME_NOTICE)});
    EXPECT_TRUE(port->aborts().empty());
    // The waiter clears it just after it hands on the result.
    EXPECT_TRUE(eventually([&] { return !spec->fresh_retry.load(); })) << "cleared once a turn saw its result";
}

// The fresh session cannot start (the program is gone meanwhile): the abandoned turn is ended,
// so that nothing reads as running.
TEST_F(GrokTurns, AReplayThatCannotStartEndsTheAbandonedTurn) {
    auto spec = make(true, "0a0a0a0a-0000-4000-8000-00000000dead");
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:silent-resume please"));
    ASSERT_TRUE(eventually([&] { return starts(dir_).size() == 1; }));
    ::setenv("PATH", "/nowhere", 1);
    advance(15500);
    ASSERT_TRUE(eventually([&] { return !port->aborts().empty(); }));
    EXPECT_EQ(port->aborts(), std::vector<std::string>{"exit:signal"});
    EXPECT_EQ(starts(dir_).size(), 1u);
    EXPECT_FALSE(port->in_flight().load());
}

TEST_F(GrokTurns, SilentTurnHoldingATcpConnectionIsNotKilled) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::setenv("FAKE_GROK_TCP_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    auto spec = make(true);
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:tcp"));
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::unsetenv("FAKE_GROK_TCP_PORT");
    const pid_t p = static_cast<pid_t>(spec->pid.load());
    ASSERT_TRUE(has_established_tcp(p).value_or(false));
    advance(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(spec->pid.load(), static_cast<std::uint32_t>(p));
    EXPECT_FALSE(spec->dead_resume.load());
    ::close(accepted);
    ::close(listener);
}

TEST_F(GrokTurns, EarlyExitAbortsTheTurnWithItsCode) {
    auto spec = make();
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:exit2"));
    ASSERT_TRUE(eventually([&] { return !port->aborts().empty(); }));
    EXPECT_EQ(port->aborts(), std::vector<std::string>{"exit:2"});
    EXPECT_TRUE(eventually([&] { return !port->in_flight(); }));
}

TEST_F(GrokTurns, StoppedTurnIsNeitherAbortedNorReplayedAndTheQueueGoesOn) {
    auto spec = make(true);
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:silent-resume"));
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "next"));
    ASSERT_TRUE(eventually([&] { return spec->pid != 0; }));
    stop_turn(*registry, spec, "t1");
    ASSERT_TRUE(eventually([&] { return port->results() == 1; }));
    EXPECT_TRUE(port->aborts().empty());
    EXPECT_TRUE(port->emitted().empty());
}

TEST_F(GrokTurns, ATooLongMessageFailsToSpawnWithTheProgramNamed) {
    auto spec = make();
    auto r = run_turn(*registry, spec, "t1", std::string(3 << 20, 'x'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("spawn grok: ")) << r.error();
    EXPECT_NE(r.error().text.find("(bin: " + fs::path(FAKE_GROK_BIN).native() + ")"), std::string::npos) << r.error();
    EXPECT_FALSE(port->in_flight());
}

TEST_F(GrokTurns, ShutdownKillsEveryRunningTurn) {
    auto spec = make(true);
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:silent-resume"));
    ASSERT_TRUE(eventually([&] { return spec->pid != 0; }));
    const pid_t p = static_cast<pid_t>(spec->pid.load());
    registry->shutdown();
    EXPECT_EQ(spec->pid.load(), 0u);
    EXPECT_NE(::kill(p, 0), 0) << "the grok process outlived the exit";
}

TEST_F(GrokTurns, KillCurrentTurnTwiceKillsOnce) {
    test_support::LogCapture logs;
    auto spec = make(true);
    ASSERT_TRUE(run_turn(*registry, spec, "t1", "mode:silent-resume"));
    ASSERT_TRUE(eventually([&] { return spec->pid != 0; }));
    spec->kill_current_turn();
    spec->kill_current_turn();
    EXPECT_EQ(spec->pid.load(), 0u);
    EXPECT_TRUE(eventually([&] { return logs.count("grok turn ended") == 1; }));
}

TEST(GrokKillTree, GrandchildrenDieAndABarePidOfAnotherParentIsLeftAlone) {
    auto tree = common::process::spawn({.program = "/bin/sh", .args = {"-c", "sh -c 'sleep 300 & wait' & sleep 300 & wait"}});
    ASSERT_TRUE(tree);
    ASSERT_TRUE(eventually([&] {
        auto kids = children_of(tree->pid());
        return kids.size() == 2 && std::any_of(kids.begin(), kids.end(), [](pid_t k) { return !children_of(k).empty(); });
    }));
    std::vector<pid_t> all{tree->pid()};
    for (pid_t k : children_of(tree->pid())) {
        all.push_back(k);
        for (pid_t g : children_of(k)) all.push_back(g);
    }
    kill_tree(all.back(), tree->pid() + 100000);
    EXPECT_EQ(::kill(all.back(), 0), 0) << "signalled a pid whose parent is not the one named";
    kill_tree(tree->pid());
    (void)tree->wait();
    for (pid_t p : all) EXPECT_TRUE(eventually([&] { return ::kill(p, 0) != 0 || parent_of(p) == 0; })) << p;
    kill_tree(0);
}

} // namespace
