// The machine audit over a small home: the sections of its agents (messages, approvals in the
// owner's days, tasks and their runs, deploys), the Chief left out, the quota keys and the teams.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "optimizer/audit.hpp"
#include "optimizer/task_runs.hpp"
#include "runner/ctx.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "tasks/store.hpp"

namespace {

using namespace dudove;
using common::json::Json;
namespace fs = std::filesystem;
namespace audit = optimizer::audit;

constexpr std::int64_t DAY = 86'400'000;

// A zone without offset, to work out the expected day keys independently of the owner's zone set
// in the fixture.
struct Utc final : clock::Tz {
    std::int64_t offset_s(std::int64_t) const override { return 0; }
};

class Audit : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the code below would go on with a home that may not exist.
        if (HasFatalFailure()) return;
        // The spool lives in the test's own directory and is announced through an environment
        // variable. That variable belongs to the whole process, so TearDown has to remove it or
        // later tests would see a stale path.
        spool_ = dir_ / "spool";
        fs::create_directories(spool_ / "status");
        ::setenv("KESTRUNE_DEPLOY_SPOOL", spool_.c_str(), 1);
        // Paris rather than UTC, so that the days of the audit differ from UTC days late in the
        // evening.
        test_support::spit(prefs::settings_path(home_), R"({"owner_tz":"Europe/Paris"})");
        ctx_ = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
    }
    void TearDown() override {
        ::unsetenv("KESTRUNE_DEPLOY_SPOOL");
        HomeFixture::TearDown();
    }
    // Returns the id derived from the name, such as "alpha" for "Alpha", which other agents can
    // use as their team. The checks are EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    std::string make(const std::string& name, std::function<void(store::AgentConfig&)> edit = {}) {
        auto made = store::create(home_, {name, "rôle de " + name, std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        if (edit) {
            EXPECT_TRUE(store::update(home_, made->id, edit));
        }
        return made->id;
    }
    // Opens the log in append mode, so calls add up and a test can mix in lines of its own.
    void messages(const std::string& agent, const std::vector<Json>& lines) {
        std::ofstream out(home_.agent_dir(agent) / "messages.jsonl", std::ios::app);
        for (const auto& line : lines) out << line.dump() << "\n";
    }
    void status_file(const std::string& name, const Json& body) { test_support::spit(spool_ / "status" / name, body.dump()); }

    fs::path spool_;
    std::unique_ptr<runner::Ctx> ctx_;
};

TEST_F(Audit, SectionsCountWhatEachAgentDidInTheOwnersDays) {
    const std::string alpha = make("Alpha", [](store::AgentConfig& c) {
        c.lead = true;
        // Two patterns, one of them an mcp__kestrune-agent tool: the audit counts both but lists
        // only that one by name.
        c.free_patterns = {"Bash(ls)", "mcp__kestrune-agent__team_send"};
    });
    fs::create_directories(home_.root / "accounts" / "zzz-abo");
    const std::string silent = make("Bravo", [](store::AgentConfig& c) {
        c.team = "alpha";
        c.account = "zzz-abo";
    });
    // Left out of the agents, and out of the quota counts too: the machine account shows one
    // agent, Alpha.
    make("Chef", [](store::AgentConfig& c) { c.chief = true; });
    const std::int64_t created = store::get(home_, alpha)->created_ms;
    // 23:30 UTC on the day after the agents were made: 00:30 the next day in Paris.
    const std::int64_t late = (created / DAY + 1) * DAY + 23 * 3'600'000 + 1'800'000;
    const std::int64_t now = late + 3'600'000;

    // Three replies count: the reports, which differ only in digits, case, spacing and origin and
    // so pass for duplicates of each other. The notice is counted apart, the peer message is no
    // reply, the user's line is ignored and the last one is older than the seven days. Files add
    // up to three because the one sent to a peer is included.
    messages(alpha, {
        {{"ms", now - 60'000}, {"role", "agent"}, {"text", "Rapport 12 prêt"}},
        {{"ms", now - 50'000}, {"role", "agent"}, {"text", "rapport  3 PRÊT"}, {"origin", {{"kind", "telegram"}}}},
        {{"ms", now - 40'000}, {"role", "agent"}, {"text", "Rapport 7 prêt "}, {"files", {"a.png", "b.png"}}},
        {{"ms", now - 30'000}, {"role", "agent"}, {"text", "⏳ navigateur injoignable"}, {"notice", true}},
        {{"ms", now - 20'000}, {"role", "agent"}, {"text", "à un pair"}, {"origin", {{"kind", "peer"}}}, {"files", {"c"}}},
        {{"ms", now - 10'000}, {"role", "user"}, {"text", "merci"}},
        {{"ms", now - 8 * DAY}, {"role", "agent"}, {"text", "trop vieux"}},
    });
    // A line that is not JSON is skipped and does not spoil the counts of the others.
    std::ofstream(home_.agent_dir(alpha) / "messages.jsonl", std::ios::app) << "pas du json\n";

    // The last two fields are when the approval was asked and when it was settled. p0 was asked
    // one millisecond before the agent was created, so it is left out of the audit.
    for (const auto& r : std::vector<index::ApprovalRecord>{
             {"p1", alpha, "Bash", "ls le dossier", "allow", "allowed", "app", std::nullopt, late, late + 30'000},
             {"p2", alpha, "Bash", "ls le dossier", "deny", "refused", "app", std::nullopt, late + 1000, late + 11'000},
             {"p3", alpha, "Bash", "auto", "allow", "auto", "auto", std::nullopt, late + 2000, late + 2000},
             {"p4", alpha, "Write", "écrire", "deny", "expired", "sweep", std::nullopt, late - 3 * 3'600'000, late},
             {"p0", alpha, "Bash", "avant l'agent", "allow", "allowed", "app", std::nullopt, created - 1, created}})
        ASSERT_TRUE(ctx_->index->record_approval(r));

    auto task = tasks::create_with(home_, alpha, {"Veille", "Cherche les nouveautés", {cadence::Interval{3600}}, std::nullopt, std::nullopt, tasks::Deliver::Group},
                                   "owner", now - DAY, clock::Local{}, false);
    ASSERT_TRUE(task);
    optimizer::task_runs::append(home_, alpha, {now - 5000, task->id, "ok", 40, true});
    optimizer::task_runs::append(home_, alpha, {now - 4000, task->id, "délai", 21, false});
    // Nine days old, outside the window, so the task shows two runs and not three.
    optimizer::task_runs::append(home_, alpha, {now - 9 * DAY, task->id, "ok", 1, false});

    // Of the six files, three count. The second has no ms and is dated by started_ms; its refusal
    // is a failure. The third is neither a success nor a failure, but its site is still listed.
    // The others are dropped for a negative ms, a site name starting with a dash and a file name
    // not ending in .json.
    status_file("1.json", {{"agent", alpha}, {"site", "blog"}, {"state", "ok"}, {"ms", now - 1000}});
    status_file("2.json", {{"agent", alpha}, {"site", "blog"}, {"state", "refused"}, {"started_ms", now - 1000}});
    status_file("3.json", {{"agent", alpha}, {"site", "shop"}, {"state", "running"}, {"ms", now - 1000}});
    status_file("4.json", {{"agent", alpha}, {"site", "old"}, {"state", "ok"}, {"ms", -5}, {"started_ms", now}});
    status_file("5.json", {{"agent", alpha}, {"site", "-bad"}, {"state", "ok"}, {"ms", now}});
    status_file("6.txt", {{"agent", alpha}, {"site", "txt"}, {"state", "ok"}, {"ms", now}});

    // Open questions are passed in by the caller. This one, 90 seconds old, gives waiting = 1 for
    // the machine and question_age_s = 90 for Bravo.
    const Json doc = audit::build(*ctx_, 7, now, {Json{{"agent", silent}, {"ms", now - 90'000}}});
    EXPECT_EQ(doc["days"], 7);
    // The version is pinned as text, so this line has to change whenever the program's version
    // does.
    EXPECT_EQ(doc["version"], "2.8.117");
    EXPECT_EQ(doc["generated_ms"], now);
    EXPECT_EQ(doc["waiting"], 1);
    // Fatal, because the checks below index both agents.
    ASSERT_EQ(doc["agents"].size(), 2u);
    EXPECT_EQ(common::json::compact(doc["teams"]), R"([{"lead":"alpha","members":["bravo"]}])");
    EXPECT_EQ(common::json::compact(doc["quota"]),
              R"([{"account":"machine","agents":1,"fetched_ms":null,"five_hour_pct":null,"guard_active":false,"week_pct":null},)"
              R"({"account":"zzz-abo","agents":1,"fetched_ms":null,"five_hour_pct":null,"guard_active":false,"week_pct":null}])");
    EXPECT_TRUE(doc["disk"].is_object());

    const Json& a = doc["agents"][0];
    EXPECT_EQ(a["id"], alpha);
    const std::string text = common::json::compact(a);
    // 0.75 is three duplicates out of four texts.
    EXPECT_TRUE(text.contains(R"("duplicate_share":0.75)")) << text;
    EXPECT_EQ(a["messages"]["by_day"].size(), 1u);
    EXPECT_EQ(a["messages"]["by_day"][0]["replies"], 3);
    EXPECT_EQ(a["messages"]["by_day"][0]["notices"], 1);
    EXPECT_EQ(a["production"]["files_sent"], 3);
    EXPECT_EQ(common::json::compact(a["production"]["deploys"]),
              R"([{"failed":1,"ok":1,"site":"blog"},{"failed":0,"ok":0,"site":"shop"}])");
    // The expired approval, the unreachable browser notice and the run that did not end in "ok"
    // come from three different sources and meet here.
    EXPECT_EQ(common::json::compact(a["errors"]), R"({"approval_expired":1,"browser_disconnected":1,"task_failed":1})");
    EXPECT_EQ(common::json::compact(a["free_patterns"]), R"({"count":2,"dudove":["mcp__kestrune-agent__team_send"]})");

    // The approvals of 23:30 UTC fall on the next day in Paris; the expired one, at 20:30 UTC, does not.
    const Json& by_day = a["approvals"]["by_day"];
    ASSERT_EQ(by_day.size(), 2u) << by_day.dump();
    // Twelve hours after 23:30 UTC is 11:30 the next day, which gives the expected Paris day
    // without using the owner's zone.
    const std::string next_day = audit::day_key(late + 12 * 3'600'000, Utc{});
    EXPECT_NE(next_day, audit::day_key(late, Utc{}));
    // The automatic approval is counted apart and not among those asked. The delays are 30 s and
    // 10 s, and with an even number the higher middle value is taken; had the automatic one
    // counted with its 0 s, the median would be 10.
    EXPECT_EQ(common::json::compact(by_day[0]),
              R"({"allowed":1,"asked":2,"auto":1,"day":")" + next_day +
                  R"(","expired":0,"median_delay_s":30,"refused":1,"tool":"Bash"})");
    EXPECT_EQ(by_day[1]["tool"], "Write");
    EXPECT_NE(by_day[1]["day"], by_day[0]["day"]);
    // The approval expired without an answer, so there is no delay to measure and the value is
    // null rather than 0.
    EXPECT_EQ(by_day[1]["median_delay_s"], nullptr);
    // The automatic approval's summary is missing: only requests put to the owner are ranked.
    EXPECT_EQ(common::json::compact(a["approvals"]["top_summaries"]),
              R"([{"count":2,"summary":"ls le dossier"},{"count":1,"summary":"écrire"}])");

    ASSERT_EQ(a["tasks"].size(), 1u);
    const Json& t = a["tasks"][0];
    EXPECT_EQ(t["runs"], 2);
    EXPECT_EQ(t["failures"], 1);
    EXPECT_EQ(t["silent"], 1);
    // (40 + 21) / 2 is 30.5, and the half is dropped.
    EXPECT_EQ(t["avg_secs"], 30);
    EXPECT_EQ(t["cadence"], Json::parse(R"({"every_seconds":3600,"kind":"interval"})"));
    EXPECT_EQ(t["prompt_start"], "Cherche les nouveautés");

    const Json& b = doc["agents"][1];
    // Without any message the share is 0.0, not null and not the result of a division by zero.
    EXPECT_TRUE(common::json::compact(b["messages"]).contains(R"({"by_day":[],"duplicate_share":0.0})"));
    EXPECT_EQ(b["errors"], Json::object());
    EXPECT_EQ(b["team"], "alpha");
    EXPECT_EQ(b["waiting"]["question_age_s"], 90);
    EXPECT_EQ(b["tasks"], Json::array());
}

TEST_F(Audit, TheWindowIsBroughtIntoRangeAndAnEmptyHomeStillHasTheMachineQuota) {
    const std::int64_t now = 1'800'000'000'000;
    // The bounds are 1 and 30 days: 0 is raised to 1 and 45 is lowered to 30.
    EXPECT_EQ(audit::build(*ctx_, 0, now, {})["days"], 1);
    const Json doc = audit::build(*ctx_, 45, now, {});
    EXPECT_EQ(doc["days"], 30);
    EXPECT_EQ(doc["agents"], Json::array());
    EXPECT_EQ(doc["quota"].size(), 1u);
    EXPECT_EQ(doc["quota"][0]["account"], "machine");
    EXPECT_EQ(doc["quota"][0]["agents"], 0);
}

TEST_F(Audit, OnlyTheLast32MiBOfALogAreRead) {
    const std::string alpha = make("Alpha");
    // One day after creation, so the messages below fall inside the window and after the agent was
    // made.
    const std::int64_t now = store::get(home_, alpha)->created_ms + DAY;
    {
        std::ofstream out(home_.agent_dir(alpha) / "messages.jsonl");
        const std::string head = Json{{"ms", now - 1000}, {"role", "agent"}, {"text", "tête"}}.dump() + "\n";
        const std::string filler = Json{{"ms", now - 1000}, {"role", "user"}, {"text", std::string(1000, 'f')}}.dump() + "\n";
        // A thousand replies at the head of the log. If the whole file were read, the count at the
        // end would be 1001.
        for (int i = 0; i < 1000; ++i) out << head;
        // User lines are not replies, so they add bulk without touching the count. Together they
        // fill at least the whole tail, which pushes every head line out of reach.
        for (std::uint64_t written = 0; written < audit::LOG_TAIL_BYTES; written += filler.size()) out << filler;
        // The single reply that lies inside the tail. The block around the stream then closes it,
        // so all the text is on disk before build reads the file.
        out << Json{{"ms", now - 1000}, {"role", "agent"}, {"text", "queue"}}.dump() << "\n";
    }
    const Json doc = audit::build(*ctx_, 7, now, {});
    EXPECT_EQ(doc["agents"][0]["messages"]["by_day"][0]["replies"], 1);
}

} // namespace
