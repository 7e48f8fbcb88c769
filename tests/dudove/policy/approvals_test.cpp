/*
 * Exercises the registry that holds approval requests from the moment they are asked until they
 * are answered, dropped or expired. A request sits in a pending list, and one made by a one-shot
 * pass is also tied to its run and to a stdin handle. Alongside, a shared ask is noted under an
 * id, becomes a grant when approved, and is spent by the write or browser action that matches it.
 * Times are passed in or come from a manual clock, so the tests can stand exactly on each limit.
 */
#include "policy/approvals.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

using namespace dudove::permissions;
using common::json::Json;

namespace {

// A fixed start in milliseconds; every limit below is tested as an offset from it.
constexpr std::int64_t T0 = 1'700'000'000'000;

// Only the id, agent, time and request id vary, as these are what the registry is tested on.
Pending pending(std::string id, std::string agent, std::int64_t asked_ms, std::string request_id = "r") {
    Pending p;
    p.id = std::move(id);
    p.agent = std::move(agent);
    p.request_id = std::move(request_id);
    p.tool = "Bash";
    p.summary = "s";
    p.asked_ms = asked_ms;
    p.detail = "d";
    p.digest = "dig";
    return p;
}

// Always made for agent a1, so lookups in the tests must use that agent to find it.
Grant grant(std::string target, std::string base, std::string sha, std::int64_t at = T0) {
    return Grant{"a1", std::move(target), std::move(base), std::move(sha), at};
}

std::vector<std::string> ids(const std::vector<Pending>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
}

} // namespace

// The digest is set by the helper but must not show up in the output. The text is compared as a
// whole, so the order of the members counts as well.
TEST(Approvals, PendingJsonHasSevenMembersInOrderAndNoDigest) {
    auto p = pending("id1", "a1", 42, "req");
    EXPECT_EQ(common::json::compact(p.to_json()),
              R"({"id":"id1","agent":"a1","request_id":"req","tool":"Bash","summary":"s","asked_ms":42,"detail":"d"})");
}

// A decision is either a plain string or a map with one name and a null value. Names are
// case-sensitive, and {"allow":1} is refused because its value is not null.
TEST(Approvals, DecisionReadsStringsAndUnitMaps) {
    struct Case {
        const char* json;
        std::optional<Decision> want;
        const char* error_part;
    } cases[] = {
        {R"("allow")", Decision::Allow, nullptr},
        {R"("deny")", Decision::Deny, nullptr},
        {R"({"always":null})", Decision::Always, nullptr},
        {R"("Allow")", std::nullopt, "unknown variant `Allow`, expected one of `allow`, `deny`, `always`"},
        {R"({"nope":null})", std::nullopt, "unknown variant `nope`"},
        {R"(5)", std::nullopt, "expected string or map"},
        {R"([])", std::nullopt, "expected string or map"},
        {R"({"allow":1})", std::nullopt, "invalid type"},
    };
    for (const auto& c : cases) {
        auto got = decision_from_json(Json::parse(c.json));
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.json;
            EXPECT_EQ(*got, *c.want) << c.json;
        } else {
            ASSERT_FALSE(got.has_value()) << c.json;
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
        }
    }
}

TEST(Approvals, ExpiryKeepsExactlyThirtyMinutesAndTakesOlder) {
    Approvals reg;
    reg.add(pending("edge", "a1", T0));
    reg.add(pending("older", "a1", T0 - 1));
    // The limit is 1 800 000 ms. "edge" is exactly that old and stays, while "older" is 1 ms past
    // it and goes. `expired` also removes what it returns, so the list shrinks with each call.
    auto gone = reg.expired(T0 + 1'800'000);
    EXPECT_EQ(ids(gone), std::vector<std::string>{"older"});
    EXPECT_EQ(ids(reg.list()), std::vector<std::string>{"edge"});
    EXPECT_EQ(ids(reg.expired(T0 + 1'800'001)), std::vector<std::string>{"edge"});
    EXPECT_TRUE(reg.list().empty());
}

TEST(Approvals, ListIsOldestFirstAndAddReplaces) {
    Approvals reg;
    EXPECT_TRUE(reg.list().empty());
    reg.add(pending("b", "a1", 30));
    reg.add(pending("a", "a1", 20));
    reg.add(pending("c", "a1", 10));
    // Same id, new agent and later time. The entry is replaced, not doubled, and its place follows
    // the new time: from 20 to 40 it moves behind "b".
    auto replaced = pending("a", "a2", 40);
    reg.add(replaced);
    auto l = reg.list();
    EXPECT_EQ(ids(l), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(l.back().agent, "a2");
    EXPECT_EQ(reg.take("a")->agent, "a2");
    // Taking a request removes it, so a second take of the same id finds nothing.
    EXPECT_FALSE(reg.take("a"));
}

// All three requests share the request id "r1", so only the agent and the link to a run can tell
// them apart.
TEST(Approvals, DropAgentLeavesOneShotRequestsOfThatAgent) {
    Approvals reg;
    reg.add(pending("own", "a1", 1, "r1"));
    reg.add(pending("other", "a2", 2, "r1"));
    auto handle = std::make_shared<PassStdin>();
    reg.add_oneshot(pending("pass", "a1", 3, "r1"), "run1", handle);
    reg.note_shared_ask("own", grant("task", "", "x"));

    EXPECT_EQ(ids(reg.drop_agent("a1")), std::vector<std::string>{"own"});
    // Dropping the agent's request also forgets the shared ask noted under the same id.
    EXPECT_FALSE(reg.shared_sha("own"));
    EXPECT_EQ(ids(reg.list()), (std::vector<std::string>{"other", "pass"}));
    EXPECT_FALSE(reg.drop_agent_request("a1", "r1")); // the pass's request is not the agent's
    EXPECT_EQ(reg.drop_agent_request("a2", "r1")->id, "other");
    EXPECT_TRUE(reg.is_oneshot("pass"));
    // Returns the same handle that was given to `add_oneshot` and ends the link to the run.
    EXPECT_EQ(reg.take_oneshot("pass"), handle);
    EXPECT_FALSE(reg.is_oneshot("pass"));
}

TEST(Approvals, DropRunAndDropRunRequest) {
    Approvals reg;
    auto h = std::make_shared<PassStdin>();
    reg.add_oneshot(pending("p1", "a1", 1, "q1"), "run1", h);
    reg.add_oneshot(pending("p2", "a1", 2, "q2"), "run1", h);
    // Same request id as "p1" but in another run, so dropping by run and request must leave it
    // alone.
    reg.add_oneshot(pending("p3", "a1", 3, "q1"), "run2", h);
    reg.note_shared_ask("p1", grant("task", "", "x"));

    EXPECT_FALSE(reg.drop_run_request("run1", "zz"));
    EXPECT_EQ(reg.oneshot_ids().size(), 3u);
    auto one = reg.drop_run_request("run1", "q1");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->id, "p1");
    EXPECT_FALSE(reg.is_oneshot("p1"));
    EXPECT_FALSE(reg.shared_sha("p1"));

    reg.take("p2"); // answered already: its request remains until the run ends
    // "p2" is no longer pending, so nothing is returned for it, yet its link to the run is
    // cleared: only "p3" remains below.
    EXPECT_TRUE(reg.drop_run("run1").empty());
    EXPECT_EQ(reg.oneshot_ids(), std::set<std::string>{"p3"});
    EXPECT_EQ(ids(reg.drop_run("run2")), std::vector<std::string>{"p3"});
    EXPECT_TRUE(reg.list().empty());
}

TEST(Approvals, GrantLifetimeBoundary) {
    common::ManualClock clock(T0);
    Approvals reg(clock);
    // This ask is dated 5 ms before T0 but is granted at T0 on the clock. It still serves at T0 +
    // 899 999, when it would be 900 004 ms old counted from the ask, so the lifetime runs from the
    // grant.
    reg.note_shared_ask("g", grant("skill:x", "b", "s", T0 - 5));
    EXPECT_EQ(reg.shared_sha("g"), "s");
    // Approval turns the noted ask into a grant, so its sha can no longer be read under that id.
    reg.grant_shared("g");
    EXPECT_FALSE(reg.shared_sha("g"));

    // 899 999 ms old still serves, once.
    reg.note_shared_ask("h", grant("skill:x", "b", "s"));
    reg.grant_shared("h");
    EXPECT_TRUE(reg.consume_grant("a1", "skill:x", "b", "s", T0 + 899'999).has_value());
    // Two calls succeed because two grants match, "g" and "h". Each serves one write, so the third
    // call is refused.
    EXPECT_TRUE(reg.consume_grant("a1", "skill:x", "b", "s", T0 + 899'999).has_value());
    EXPECT_FALSE(reg.consume_grant("a1", "skill:x", "b", "s", T0 + 899'999).has_value());

    // exactly 900 000 ms old is discarded.
    reg.note_shared_ask("i", grant("skill:x", "b", "s"));
    reg.grant_shared("i");
    auto r = reg.consume_grant("a1", "skill:x", "b", "s", T0 + 900'000);
    ASSERT_FALSE(r);
    // A grant that is too old gives the same message as no grant at all.
    EXPECT_EQ(r.error(), "aucune validation humaine pour cette écriture — refusée");
}

TEST(Approvals, BrowserActionGrantLifetimeBoundary) {
    struct Case {
        std::int64_t age_ms;
        bool serves;
    } cases[] = {{899'999, true}, {900'000, false}};
    for (const auto& c : cases) {
        common::ManualClock clock(T0);
        Approvals reg(clock);
        reg.note_shared_ask("b", grant("browser:ex.com", "act", "page"));
        reg.grant_shared("b");
        EXPECT_EQ(reg.take_grant(T0 + c.age_ms, "a1", "act").has_value(), c.serves) << c.age_ms;
        // At T0 the grant would be within its lifetime again, so this shows that a grant found too
        // old is removed, not just skipped.
        EXPECT_FALSE(reg.take_grant(T0, "a1", "act")) << "spent or discarded: " << c.age_ms;
    }
}

TEST(Approvals, ConsumeRefusalsAndOrder) {
    common::ManualClock clock(T0);
    Approvals reg(clock);
    reg.grant_shared("none"); // no noted ask: no grant
    EXPECT_FALSE(reg.consume_grant("a1", "task", "", "x", T0));

    reg.note_shared_ask("first", grant("task", "", "x"));
    reg.note_shared_ask("second", grant("task", "", "x"));
    reg.grant_shared("first");
    reg.grant_shared("second");
    // The target matches but the content does not, which gives its own message. Neither grant is
    // spent by this refusal: both still serve below.
    auto changed = reg.consume_grant("a1", "task", "", "other", T0);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(),
              "le contenu ou le fichier de base a changé depuis la validation humaine — écriture refusée (redemande)");
    EXPECT_TRUE(reg.consume_grant("a1", "task", "", "x", T0));
    // Revoking "first" changes nothing only because it was the one spent. Had "second" been used,
    // this call would remove the last grant and the next line would fail.
    reg.revoke_shared("first"); // already spent: nothing left under that id
    EXPECT_TRUE(reg.consume_grant("a1", "task", "", "x", T0));       // "second" is still there
    EXPECT_FALSE(reg.consume_grant("a1", "task", "", "x", T0));
}

// Noting a new ask is what triggers the purge, and age is measured against the time of that new
// ask. "old" is exactly 3 600 000 ms behind and goes; "young" is 1 ms younger and stays.
TEST(Approvals, NotedAsksArePurgedAfterAnHour) {
    Approvals reg;
    reg.note_shared_ask("old", grant("task", "", "1", T0));
    reg.note_shared_ask("young", grant("task", "", "2", T0 + 1));
    reg.note_shared_ask("new", grant("task", "", "3", T0 + 3'600'000));
    EXPECT_FALSE(reg.shared_sha("old"));
    EXPECT_EQ(reg.shared_sha("young"), "2");
}

TEST(Approvals, BrowserGrantsAndVoiding) {
    common::ManualClock clock(T0);
    Approvals reg(clock);
    reg.note_shared_ask("b1", grant("browser:ex.com", "act", "page"));
    reg.note_shared_ask("b2", grant("browser-site:ex.com", "", "site"));
    reg.note_shared_ask("t", grant("task", "", "x"));
    reg.grant_shared("b1");
    // A browser action is looked up by agent and action only, without a target. The result carries
    // the id of the ask it came from, and the grant is spent.
    auto got = reg.take_grant(T0, "a1", "act");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "b1");
    EXPECT_FALSE(reg.take_grant(T0, "a1", "act"));

    reg.note_shared_ask("b3", grant("browser:ex.com", "act", "page"));
    reg.grant_shared("b3");
    // One argument absent voids every browser target, never the task.
    EXPECT_EQ(reg.void_targets(std::string("browser:other"), std::nullopt), 2u);
    EXPECT_EQ(reg.shared_sha("t"), "x");
    // Nothing is left to void, so a repeated call does no harm and reports 0.
    EXPECT_EQ(reg.void_targets(std::nullopt, std::nullopt), 0u);
}
