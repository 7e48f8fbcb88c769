// The chat child registry: deliveries to children that ended, the session id and identity reads,
// and the idle reaper (children without user input past the window end, unless a turn runs or,
// for six hours, background tasks do).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "../shell/fake_shell.hpp"
#include "base/machine_codes.hpp"
#include "chat/chat.hpp"
#include "common/clock.hpp"

#include <thread>

namespace {

namespace ss = app::session_state;
using namespace std::chrono_literals;

class Registry : public ::testing::Test {
protected:
    void SetUp() override { emitter_ = std::make_shared<ss::Emitter>(shell_); }
    void TearDown() override {
        manager_.kill_all_blocking();
        emitter_->close();
    }
    // A live child whose last user input was `idle_ms` ago.
    std::shared_ptr<app::chat::ChildIo> add(const std::string& term, std::int64_t idle_ms, std::string script = "exec sleep 600") {
        common::process::Spec sleeper{.program = "sh", .args = {"-c", script}};
        sleeper.new_process_group = true;
        auto child = common::process::spawn(sleeper);
        EXPECT_TRUE(child);
        auto io = std::make_shared<app::chat::ChildIo>();
        io->last_user_input_ms = clock_.now_ms() - idle_ms;
        auto tracker = std::make_shared<ss::Tracker>(emitter_, ss::Tracker::Options{.clock = &clock_});
        trackers_[term] = tracker;
        std::lock_guard lock(manager_.mu);
        manager_.children[term] = app::chat::ChatChild{.cwd = "/", .process = std::make_shared<common::process::Child>(std::move(*child)),
                                                       .io = io, .tracker = tracker};
        return io;
    }
    std::vector<std::string> exits() {
        std::lock_guard lock(shell_.mu);
        std::vector<std::string> out;
        for (const auto& e : shell_.emitted)
            if (e.event == "chat_exit") out.push_back(e.payload);
        return out;
    }

    app_test::FakeShell shell_;
    common::ManualClock clock_;
    std::shared_ptr<ss::Emitter> emitter_;
    app::chat::ChatManager manager_{clock_};
    std::map<std::string, std::shared_ptr<ss::Tracker>> trackers_;
};

TEST_F(Registry, TheIdleReaperEndsOnlyChildrenIdlePastTheWindowAndNotInATurn) {
    manager_.attach(shell_);
    constexpr std::int64_t window = 1'800'000;
    add("fresh", window);
    add("idle", window + 1);
    add("busy", window + 1)->in_flight = true;
    add("tasks", 21'600'000);
    trackers_["tasks"]->on_line("tasks", "stdout", R"({"type":"system","subtype":"task_started","task_id":"k1","description":"build"})",
                                trackers_["tasks"]->generation());
    add("stale-tasks", 21'600'001);
    trackers_["stale-tasks"]->on_line("stale-tasks", "stdout",
                                      R"({"type":"system","subtype":"task_started","task_id":"k2","description":"build"})",
                                      trackers_["stale-tasks"]->generation());
    std::shared_ptr<common::process::Child> idle;
    {
        std::lock_guard lock(manager_.mu);
        idle = manager_.children["idle"].process;
    }
    EXPECT_EQ(manager_.reap_idle(window), 2u);
    for (const char* kept : {"fresh", "busy", "tasks"}) EXPECT_TRUE(manager_.is_in_flight(kept).has_value()) << kept;
    EXPECT_FALSE(manager_.is_in_flight("idle").has_value());
    EXPECT_FALSE(manager_.is_in_flight("stale-tasks").has_value());
    EXPECT_TRUE(idle->wait_for(2s).has_value());
    EXPECT_TRUE(trackers_["idle"]->exit_requested());
    const auto sent = exits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"code":null,"idle_ms":1800001,"subtype":"idle","term_id":"idle","type":"exit"})");
    emitter_->flush();
    std::lock_guard lock(shell_.mu);
    std::size_t paused = 0;
    for (const auto& e : shell_.emitted) paused += e.payload.find(R"("kind":"paused","idle_ms":1800001)") != std::string::npos;
    EXPECT_EQ(paused, 1u);
}

TEST_F(Registry, ADeliveryToAnEndedChildSaysHowItEndedAndStartsNoTurn) {
    add("exited", 0, "exit 1");
    add("killed", 0, "kill -9 $$");
    for (const char* term : {"exited", "killed"}) {
        pid_t pid;
        {
            std::lock_guard lock(manager_.mu);
            pid = manager_.children[term].process->pid();
        }
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0); // ended, left for deliver to reap
    }
    EXPECT_EQ(manager_.deliver("exited", "{}", ss::TurnSource::user).error(),
              app::codes::failure(common::ErrorKind::gone, app::codes::SESSION_DEAD, "claude exited (code Some(1))"));
    EXPECT_EQ(manager_.deliver("killed", "{}", ss::TurnSource::user).error(),
              app::codes::failure(common::ErrorKind::gone, app::codes::SESSION_DEAD, "claude exited (code None)"));
    EXPECT_EQ(manager_.is_in_flight("exited"), false);
    emitter_->flush();
    std::lock_guard lock(shell_.mu);
    for (const auto& e : shell_.emitted) EXPECT_EQ(e.payload.find("turn_start"), std::string::npos);
}

TEST_F(Registry, TheSessionIdIsStoredOnceAndTheAssistantIsLocked) {
    add("t", 0);
    EXPECT_FALSE(manager_.set_session_id_once("none", "s1"));
    EXPECT_TRUE(manager_.set_session_id_once("t", "s1"));
    EXPECT_FALSE(manager_.set_session_id_once("t", "s1"));
    EXPECT_TRUE(manager_.set_session_id_once("t", "s2"));
    EXPECT_EQ(manager_.find_term_by_session("s2"), "t");
    EXPECT_FALSE(manager_.term_identity("t")->locked);
    {
        std::lock_guard lock(manager_.mu);
        manager_.children["t"].profile = "agents-assistant";
    }
    auto id = manager_.term_identity("t");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->locked);
    EXPECT_EQ(id->session_id, "s2");
    EXPECT_FALSE(app::chat::term_is_locked("t"));
}

// An interrupt that resumes, or a refused resume, starts the successor on the same tracker while
// the old child's exit may still be on its way: that exit is the old child's, never the chat's end.
TEST_F(Registry, AChildsExitIsToldOnlyWhileNoSuccessorWasSpawned) {
    manager_.attach(shell_);
    for (const bool replaced : {false, true}) {
        const std::string term = replaced ? "replaced" : "alone";
        add(term, 0);
        std::shared_ptr<common::process::Child> process;
        {
            std::lock_guard lock(manager_.mu);
            process = manager_.children[term].process;
        }
        if (replaced) trackers_[term]->emit_for(term, ss::edge::Spawned{.resume = true, .reuse = true});
        manager_.watch(term, process, common::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process->pid(), 0))));
        ASSERT_EQ(process->kill_group(SIGKILL), 0);
        for (int i = 0; i < 500 && manager_.has_child(term); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(manager_.has_child(term)) << term;
    }
    // The watcher tells its exit after dropping the record: let it finish.
    std::this_thread::sleep_for(100ms);
    emitter_->flush();
    std::vector<std::string> kinds;
    {
        std::lock_guard lock(shell_.mu);
        for (const auto& e : shell_.emitted)
            if (e.event == "session_state") {
                const auto j = nlohmann::json::parse(e.payload);
                kinds.push_back(j["term_id"].get<std::string>() + ":" + j["edge"]["kind"].get<std::string>());
            }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"alone:exit", "replaced:spawned"}));
    EXPECT_EQ(exits(), (std::vector<std::string>{R"({"code":null,"requested":false,"term_id":"alone","type":"exit"})"}));
}

} // namespace
