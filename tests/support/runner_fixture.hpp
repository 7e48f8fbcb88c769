#pragma once
// A home with one agent ("alpha"), a runner context on a manual clock, and the ways a test sees
// what the runner did: the notices of the agent's log, the events of the bus.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "runner/ctx.hpp"
#include "runner/queue_journal.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace runner_test {

using namespace dudove;
using common::json::Json;

class RunnerFixture : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        auto made = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        ASSERT_TRUE(made);
        agent_ = made->id;
        ctx_ = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true") /* no launch: messages stay held */;
        ctx_->clock = &clock_;
    }
    void TearDown() override {
        runner_.reset();
        ctx_.reset();
        HomeFixture::TearDown();
    }

    void edit(const std::function<void(store::AgentConfig&)>& change) {
        ASSERT_TRUE(store::update(home_, agent_, [&](store::AgentConfig& c) { change(c); }));
    }

    runner::Runner& start() {
        auto started = runner::Runner::start(ctx_, agent_);
        EXPECT_TRUE(started) << (started ? "" : started.error().text);
        runner_ = started ? *started : nullptr;
        return *runner_;
    }

    // The held queue as the disk holds it, journal included (before a fold into queue.json).
    std::optional<runner::HeldQueue> held_on_disk() const {
        auto held = runner::read_held(home_, agent_);
        EXPECT_TRUE(held) << (held ? "" : held.error().text);
        return held ? *held : std::nullopt;
    }

    // Every command sent so far has run (and the held queue is saved and folded into queue.json):
    // the worker is gone.
    void settle() { ASSERT_TRUE(runner_->shutdown_and_wait(std::chrono::seconds(5))); }

    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& m : events::read_all(home_.agent_dir(agent_)))
            if (m.value("notice", false)) out.push_back(m.value("text", ""));
        return out;
    }

    // Waits for a "message" event whose text starts with `prefix`.
    static bool wait_message(events::Subscription& sub, std::string_view prefix,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto next = sub.recv_for(std::chrono::milliseconds(100));
            if (next.status != events::Subscription::Status::text) continue;
            auto event = common::json::parse(next.text);
            if (event && (*event)["kind"] == "message" && (*event)["text"].get<std::string>().starts_with(prefix))
                return true;
        }
        return false;
    }

    // Waits for an event whose text holds `part`. The limit only bounds a failure: a loaded
    // machine can take seconds to start the stand-in claude under the sanitizers.
    static bool wait_event(events::Subscription& sub, std::string_view part,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto next = sub.recv_for(std::chrono::milliseconds(100));
            if (next.status == events::Subscription::Status::text && next.text.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    common::ManualClock clock_;
    std::shared_ptr<runner::Ctx> ctx_;
    std::shared_ptr<runner::Runner> runner_;
    std::string agent_;
};

// A runner whose `claude` is the scripted stand-in, serving turns ("serve") unless told otherwise.
class LiveClaudeFixture : public RunnerFixture {
protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        if (HasFatalFailure()) return;
        // The stand-in as other tests may have left it scripted.
        for (auto name : {"FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_HANG", "FAKE_CLAUDE_SILENT", "FAKE_CLAUDE_STDIN",
                          "FAKE_CLAUDE_CONTEXT_USE", "FAKE_CLAUDE_SESSION", "FAKE_CLAUDE_TURN_MS", "FAKE_CLAUDE_TRACE"})
            ::unsetenv(name);
        ctx_ = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        ctx_->clock = &clock_;
        ctx_->runner_timing.kill_after = std::chrono::milliseconds(300);
        ctx_->runner_timing.kill_wait = std::chrono::milliseconds(200);
        config_ = home_.root.parent_path() / "claude-config";
        std::filesystem::create_directories(config_);
        ::setenv("CLAUDE_CONFIG_DIR", config_.c_str(), 1);
        ::setenv("FAKE_CLAUDE_RECORD", (home_.root.parent_path() / "record.json").c_str(), 1);
        scenario({"serve"});
    }
    void TearDown() override {
        if (runner_) runner_->shutdown_and_wait(std::chrono::seconds(5));
        RunnerFixture::TearDown();
        for (auto name : {"CLAUDE_CONFIG_DIR", "FAKE_CLAUDE_RECORD", "FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_TURN_MS"})
            ::unsetenv(name);
    }
    void scenario(const std::vector<std::string>& steps) {
        std::filesystem::path file = home_.root.parent_path() / "scenario";
        std::ofstream out(file, std::ios::trunc);
        for (const auto& s : steps) out << s << "\n";
        ::setenv("FAKE_CLAUDE_SCENARIO", file.c_str(), 1);
    }
    Json recorded() const {
        std::ifstream in(home_.root.parent_path() / "record.json");
        return Json::parse(in);
    }
    std::filesystem::path config_;
};

} // namespace runner_test
