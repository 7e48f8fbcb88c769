// The skills-sync request watcher's cycle against scripted machines and a hand-driven clock.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "relay/sync_watch.hpp"

namespace {

namespace sw = app::relay::sync_watch;
using json = nlohmann::json;

// Without an id the request is an explicit null and the agent is ignored.
json status_with(std::optional<std::string> id, std::string agent = "a1") {
    if (!id) return {{"skills_sync", {{"request", nullptr}}}};
    return {{"skills_sync", {{"request", {{"id", *id}, {"agent", agent}}}}}};
}

// Plays back fixed answers and records every call, so a test can change what a machine says
// between two cycles.
class Scripted final : public sw::Machines {
public:
    // machine → its /status, or an error text
    std::vector<std::pair<std::string, std::expected<json, app::link::LinkError>>> answers;
    std::expected<sw::Results, common::Error> sync_result = sw::Results{};
    std::expected<bool, common::Error> cleared = true;
    std::vector<std::set<std::string>> skipped;
    int syncs = 0;
    std::vector<std::pair<std::string, std::string>> dones;

    std::expected<sw::StatusList, common::Error> statuses(const std::set<std::string>& skip) override {
        skipped.push_back(skip);
        sw::StatusList out;
        // A skipped machine stays in the list with a "down" error instead of its scripted answer,
        // so the watcher still sees that it exists.
        for (const auto& [machine, answer] : answers)
            out.emplace_back(machine, skip.contains(machine) ? std::unexpected(app::link::LinkError::down("en pause")) : answer);
        return out;
    }
    std::expected<sw::Results, common::Error> sync() override {
        ++syncs;
        return sync_result;
    }
    std::expected<bool, common::Error> done(const std::string& machine, const std::string& id) override {
        // Recorded whatever the answer, so dones counts attempts, including those that cleared
        // nothing.
        dones.emplace_back(machine, id);
        return cleared;
    }
};

// The watch keeps its pauses and held requests from one tick to the next, and time moves only
// through advance_ms. The emit callback captures this, so a Fixture must stay where it was built.
struct Fixture {
    common::ManualClock clock;
    Scripted machines;
    sw::Watch watch;
    std::vector<json> events;
    sw::Emit emit = [this](std::string_view, const json& payload) -> std::expected<void, common::Error> {
        events.push_back(payload);
        return {};
    };
    sw::Outcome tick() { return watch.tick(machines, emit, clock); }
};

TEST(SyncWatch, WithoutAnyVpsTheMacsRequestIsAcknowledgedWithoutASync) {
    Fixture f;
    // Only the Mac itself is listed, so there is nothing to sync with and the request is closed
    // with an empty result.
    f.machines.answers = {{"local", status_with("ab12")}};
    const auto outcome = f.tick();
    EXPECT_EQ(f.machines.syncs, 0);
    ASSERT_EQ(outcome.acknowledged.size(), 1u);
    EXPECT_EQ(f.machines.dones.front(), (std::pair<std::string, std::string>{"local", "ab12"}));
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].dump(), R"({"requests":[{"agent":"a1","machine":"local"}],"result":{}})");
}

TEST(SyncWatch, AMacRequestWaitsWhileNoVpsAnswers) {
    Fixture f;
    // Here a VPS is listed but doesn't answer. Unlike the case with none at all, the request stays
    // open: no sync, no acknowledgement, no event.
    f.machines.answers = {{"local", status_with("ab12")}, {"kt", std::unexpected(app::link::LinkError::down("injoignable"))}};
    f.tick();
    EXPECT_EQ(f.machines.syncs, 0);
    EXPECT_TRUE(f.machines.dones.empty());
    EXPECT_TRUE(f.events.empty());
}

TEST(SyncWatch, AnUnansweringVpsIsPausedFromTheSecondCycleWithDoublingPauses) {
    Fixture f;
    f.machines.answers = {{"local", status_with(std::nullopt)}, {"kt", std::unexpected(app::link::LinkError::down("injoignable"))}};
    f.tick();
    EXPECT_TRUE(f.watch.backoff.empty()) << "the first cycle pauses nothing";
    std::vector<long> pauses;
    for (int i = 0; i < 5; ++i) {
        f.tick();
        ASSERT_TRUE(f.watch.backoff.contains("kt"));
        pauses.push_back(f.watch.backoff["kt"].pause.count() / 1000);
        // Advances by exactly the pause, which must already count as over, or the next tick would
        // skip kt and the pause wouldn't grow. In seconds the series is 300, 600, 1200, then 1800,
        // where doubling would give 2400 but the cap holds.
        f.clock.advance_ms(f.watch.backoff["kt"].pause.count());
    }
    EXPECT_EQ(pauses, (std::vector<long>{300, 600, 1200, 1800, 1800}));
    // The last pause has run out in the loop, so kt is asked again, and one good answer drops its
    // entry entirely.
    f.machines.answers[1].second = status_with(std::nullopt);
    f.tick();
    EXPECT_FALSE(f.watch.backoff.contains("kt"));
}

TEST(SyncWatch, AFailedRequestIsHeldBackUntilItsPauseOrANewId) {
    Fixture f;
    f.machines.answers = {{"local", status_with(std::nullopt)}, {"kt", status_with("aa")}};
    // The sync call itself succeeds but kt's own result is an error, which is enough to leave its
    // request unacknowledged.
    f.machines.sync_result = sw::Results{{"kt", std::unexpected(app::link::LinkError::down("liaison perdue"))}};
    f.tick();
    EXPECT_EQ(f.machines.syncs, 1);
    EXPECT_TRUE(f.machines.dones.empty());
    // 599 seconds after the failure "aa" is still held. The new id "bb" goes through at once,
    // fails as well because the scripted result hasn't changed, and is free again 601 seconds
    // later.
    f.clock.advance_ms(599'000);
    f.tick();
    EXPECT_EQ(f.machines.syncs, 1) << "held back";
    f.machines.answers[1].second = status_with("bb");
    f.tick();
    EXPECT_EQ(f.machines.syncs, 2) << "a new request is served at once";
    f.machines.sync_result = sw::Results{{"kt", json{{"to_remote", json::array()}}}};
    f.clock.advance_ms(601'000);
    f.tick();
    EXPECT_EQ(f.machines.syncs, 3);
    EXPECT_EQ(f.machines.dones.back(), (std::pair<std::string, std::string>{"kt", "bb"}));
    // A machine's report is wrapped under "ok" in the event.
    EXPECT_EQ(f.events.back()["result"], json({{"kt", {{"ok", {{"to_remote", json::array()}}}}}}));
}

TEST(SyncWatch, ANewerRequestLeavesTheOldAcknowledgementUncleared) {
    Fixture f;
    f.machines.answers = {{"local", status_with("cc")}, {"kt", status_with(std::nullopt)}};
    f.machines.sync_result = sw::Results{{"kt", json::object()}};
    // The sync works and the acknowledgement is sent once, but a false answer means nothing was
    // cleared, so the outcome must not list it.
    f.machines.cleared = false;
    const auto outcome = f.tick();
    EXPECT_EQ(f.machines.dones.size(), 1u);
    EXPECT_TRUE(outcome.acknowledged.empty());
}

TEST(SyncWatch, RequestIdsAndAgentsAreFiltered) {
    // Only "b" passes. The 65 a's are valid hex but too long, "xyz" isn't hex, "c" has no status
    // and the id 12 is a number, not a string. Uppercase hex is accepted. From the agent name the
    // space, the control character and the accented letter are removed, leaving "agent".
    const sw::StatusList list{
        {"local", status_with(std::string(65, 'a'))},
        {"a", status_with("xyz")},
        {"b", status_with("ABCdef0", "ag ent\x01é")},
        {"c", std::unexpected(app::link::LinkError::down("down"))},
        {"d", json{{"skills_sync", {{"request", {{"id", 12}}}}}}},
    };
    const auto found = sw::pending(list);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].machine, "b");
    EXPECT_EQ(found[0].agent, "agent");
}

} // namespace
