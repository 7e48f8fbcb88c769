// The permission round trip on a live `claude` (the scripted stand-in): automatic answers, the
// owner's answers, "always" rules, and answers that find the asking `claude` gone.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/settings_files.hpp"
#include "browser/sites.hpp"
#include "log_capture.hpp"
#include "index/index.hpp"
#include "policy/approvals.hpp"
#include "runner/ask.hpp"
#include "eventually.hpp"
#include "runner_fixture.hpp"
#include "tasks/task.hpp"
#include "skills/library.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using permissions::Decision;

std::string request(std::string_view id, std::string_view tool, const Json& input) {
    Json line = {{"type", "control_request"},
                 {"request_id", std::string(id)},
                 {"request", {{"subtype", "can_use_tool"}, {"tool_name", std::string(tool)}, {"input", input}}}};
    return "out " + line.dump();
}

// The line that closes a turn; tests wait for "turn_end" after it. A scenario that ends in "hang"
// leaves it out and keeps the turn open.
const std::string RESULT = R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok"})";

// Written as text and not built through Json, so that the comparison covers the exact bytes: keys
// in alphabetical order at each level, no spaces, and the newline that ends the line.
std::string allow_line(std::string_view id) {
    return R"({"response":{"request_id":")" + std::string(id) +
           R"(","response":{"behavior":"allow"},"subtype":"success"},"type":"control_response"})" + "\n";
}
std::string deny_line(std::string_view id, std::string_view message) {
    return R"({"response":{"request_id":")" + std::string(id) + R"(","response":{"behavior":"deny","message":")" +
           std::string(message) + R"("},"subtype":"success"},"type":"control_response"})" + "\n";
}

class RunnerPermission : public LiveClaudeFixture {
protected:
    void SetUp() override {
        LiveClaudeFixture::SetUp();
        if (HasFatalFailure()) return;
        stdin_ = home_.root.parent_path() / "stdin.txt";
        ::setenv("FAKE_CLAUDE_STDIN", stdin_.c_str(), 1);
    }
    // Unset after the base teardown; left set, the variable would reach later tests in the same
    // process.
    void TearDown() override {
        LiveClaudeFixture::TearDown();
        ::unsetenv("FAKE_CLAUDE_STDIN");
    }

    // The control responses `claude` read on its standard input, in order.
    std::vector<std::string> responses() const {
        // A file that was never made reads as no lines, so the result is empty both when `claude`
        // got no answer and when it recorded nothing.
        std::vector<std::string> out;
        std::ifstream in(stdin_);
        // User messages arrive on the same input and are filtered out. getline drops the newline,
        // which is put back so that lines compare equal to allow_line and deny_line.
        for (std::string line; std::getline(in, line);)
            if (line.find("\"control_response\"") != std::string::npos) out.push_back(line + "\n");
        return out;
    }

    // The pending approval once "approval_asked" is out.
    permissions::Pending asked(events::Subscription& sub) {
        // The event is awaited before the registry is read, since the runner registers the request
        // on its own thread. If nothing is pending, an empty Pending is returned and the test
        // fails on the checks and not on a bad access.
        EXPECT_TRUE(wait_event(sub, R"("kind":"approval_asked")"));
        auto list = ctx_->approvals->list();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? permissions::Pending{} : list.front();
    }

    // At most 100 rows, far more than these tests write. A failed read is reported, then looks
    // like an empty journal.
    std::vector<index::ApprovalRecord> journal() {
        auto rows = ctx_->index->approvals_journal(std::nullopt, 100);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<index::ApprovalRecord>{};
    }

    fs::path stdin_;
};

// Two requests are settled without the owner and two wait for an answer; in the four cases
// `claude` must receive exactly one line. The refusal texts are compared too, because they are
// what `claude` reads as the reason.
TEST_F(RunnerPermission, ImmediateAndOwnerAnswersReachClaudeAsExactLines) {
    const std::string refusal = "Accès réseau refusé : hôte local, privé ou invalide (jamais accordé).";
    struct Case {
        const char* name;
        std::string tool;
        Json input;
        // Set, it also says that a pending approval must appear; empty, the test waits for no card
        // and goes straight to the end of the turn.
        std::optional<Decision> owner; // none: decided at once
        std::string want;
    };
    const std::vector<Case> cases = {
        {"free read", "Read", {{"file_path", "notes.txt"}}, std::nullopt, allow_line("r1")},
        {"private host", "SandboxNetworkAccess", {{"host", "127.0.0.1"}}, std::nullopt, deny_line("r1", refusal)},
        {"owner allows", "Bash", {{"command", "sudo reboot"}}, Decision::Allow, allow_line("r1")},
        {"owner refuses", "Bash", {{"command", "sudo reboot"}}, Decision::Deny,
         deny_line("r1", "Refusé par l'humain. Non exécuté.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so that responses() holds this case's answer alone.
        fs::remove(stdin_);
        scenario({"read", request("r1", c.tool, c.input), "await r1", RESULT});
        auto sub = ctx_->bus->subscribe();
        auto& r = start();
        r.send_from_app_with("go", std::nullopt, {}, {});
        if (c.owner) {
            auto p = asked(sub);
            // The pending leaves the registry before it is answered, and the answer then works
            // from the copy held in p.
            ASSERT_TRUE(ctx_->approvals->take(p.id));
            ASSERT_TRUE(r.resolve_by(p, *c.owner, "test"));
            EXPECT_TRUE(wait_event(sub, *c.owner == Decision::Deny ? R"("outcome":"refused")" : R"("outcome":"allowed")"));
        }
        ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
        settle();
        EXPECT_EQ(responses(), std::vector<std::string>{c.want});
        // Each case gets a new runner and a new `claude`, which is why they can all use the id r1.
        runner_.reset();
    }
    // Only the owner's answers are journaled.
    auto rows = journal();
    // Four cases, two rows: the free read and the refused host left none. The set makes the order
    // of the rows irrelevant.
    ASSERT_EQ(rows.size(), 2u);
    std::set<std::string> seen;
    for (const auto& row : rows) seen.insert(row.decision + "/" + row.outcome + "/" + row.by);
    EXPECT_EQ(seen, (std::set<std::string>{"allow/allowed/test", "deny/refused/test"}));
}

// The same command is asked twice by one `claude`. The first answer is "always", so the second
// request must be answered without the owner.
TEST_F(RunnerPermission, AlwaysRecordsARuleThatFreesTheSameRequestNextTime) {
    const Json push = {{"command", "git push origin main"}};
    // Two turns in one scenario: the second "read" waits for the second message, which the test
    // sends only after it has checked the new rule.
    scenario({"read", request("r1", "Bash", push), "await r1", RESULT, "read", request("r2", "Bash", push),
              "await r2", RESULT});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("un", std::nullopt, {}, {});
    auto p = asked(sub);
    ASSERT_TRUE(ctx_->approvals->take(p.id));
    // The agent may already have patterns, so the test compares with the count before and not with
    // a fixed number.
    const auto before = store::get(home_, agent_)->free_patterns.size();
    ASSERT_TRUE(r.resolve_by(p, Decision::Always, "test"));
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    EXPECT_EQ(store::get(home_, agent_)->free_patterns.size(), before + 1);

    r.send_from_app_with("deux", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    settle();
    // Both answers are plain allows: "always" changes the agent's record and the journal, not the
    // line `claude` reads.
    EXPECT_EQ(responses(), (std::vector<std::string>{allow_line("r1"), allow_line("r2")}));
    EXPECT_TRUE(ctx_->approvals->list().empty());
    auto rows = journal();
    // The second request was freed by the rule, so it has no row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].decision, "always");
}

class OneShotAnswer : public RunnerFixture {};

// "Always" on a write to the shared skills must not become a standing rule: it is carried out and
// journaled as "allow". The git push beside it shows the ordinary outcome, one rule added and
// "always" in the journal.
TEST_F(OneShotAnswer, AlwaysOnASharedWriteIsAPlainAllowThatRecordsNoRule) {
    struct Case {
        const char* tool;
        Json input;
        const char* journaled;
        std::size_t rules_added;
    };
    const Case cases[] = {
        {"mcp__kestrune-agent__skill_write", {{"name", "x"}, {"content", "y"}}, "allow", 0},
        {"Bash", {{"command", "git push origin main"}}, "always", 1},
    };
    auto& r = start();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // A pipe stands in for the standard input of a one-shot `claude`: the approval holds the
        // write end and the test reads the other. O_CLOEXEC keeps both ends out of any program
        // started meanwhile.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        common::UniqueFd out(fds[0]);
        // Shared ownership: the registry gets its own reference below, and the descriptor closes
        // when the last holder lets go.
        auto in = std::make_shared<permissions::PassStdin>();
        in->fd = common::UniqueFd(fds[1]);
        // Only the details of the card are wanted from this decision. It may carry no pending at
        // all, so the fields the answer depends on are filled in by hand below.
        auto decided = runner::decide_ask_with(*ctx_, agent_, "r1", c.tool, c.input, false);
        permissions::Pending p;
        if (decided.pending) p = *decided.pending;
        // The prefix has eleven digits in its last group and n adds the twelfth, which keeps the
        // shape of a UUID for up to nine cases. Each id is distinct, so the journal row can be
        // found by it.
        p.id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
        p.agent = agent_;
        p.request_id = "r1";
        p.tool = c.tool;
        p.asked_ms = home::now_ms();
        ctx_->approvals->add_oneshot(p, "pass", in);
        ASSERT_TRUE(ctx_->approvals->take(p.id));
        const auto before = store::get(home_, agent_)->free_patterns.size();
        ASSERT_TRUE(r.resolve_by(p, Decision::Always, "test"));
        char buf[512];
        // The answer must already be in the pipe when resolve_by returns. The line is far shorter
        // than the buffer, so one read takes it whole.
        auto got = ::read(out.get(), buf, sizeof buf);
        ASSERT_GT(got, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), allow_line("r1"));
        EXPECT_EQ(store::get(home_, agent_)->free_patterns.size(), before + c.rules_added);
        auto rows = ctx_->index->approvals_journal(std::nullopt, 100);
        ASSERT_TRUE(rows);
        // The journal is shared by both cases, so the row is looked up by id and not by position.
        auto row = std::ranges::find(*rows, p.id, &index::ApprovalRecord::id);
        ASSERT_NE(row, rows->end());
        EXPECT_EQ(row->decision, c.journaled);
        EXPECT_EQ(row->outcome, "allowed");
    }
}

// The owner answers a card whose `claude` was stopped. The answer must fail, leave its trace in
// the journal, and not be written to the `claude` that has taken over, which never asked the
// question.
TEST_F(RunnerPermission, AnAnswerAfterARestartNeverReachesTheNewClaude) {
    scenario({"read", request("r1", "Bash", {{"command", "sudo reboot"}}), "hang"});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("un", std::nullopt, {}, {});
    auto p = asked(sub);

    // The stop withdraws the pending: "gone", and it leaves the registry.
    (void)r.stop_detailed();
    ASSERT_TRUE(wait_event(sub, R"("outcome":"gone")"));
    EXPECT_TRUE(ctx_->approvals->list().empty());

    // Changed before the next message, which starts a new `claude` on this scenario.
    scenario({"serve"});
    r.send_from_app_with("deux", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, "reçu : deux"));
    // p is the test's own copy, so it can still be answered after the registry has dropped it.
    auto late = r.resolve_by(p, Decision::Allow, "test");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "gone: le claude qui posait la question n'est plus là");
    EXPECT_TRUE(wait_event(sub, R"("outcome":"gone")"));
    settle();
    // The new `claude` is alive and has served a turn, so an empty list means that the answer was
    // held back, not that nobody was there to read it.
    EXPECT_TRUE(responses().empty());
    auto rows = journal();
    // The withdrawal at the stop added no row. This one comes from the late answer: the owner's
    // decision is kept as given, with "gone" as its outcome.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].decision, "allow");
    EXPECT_EQ(rows[0].outcome, "gone");
}

TEST_F(RunnerPermission, ASecondAnswerToTheSamePendingWritesNothing) {
    scenario({"read", request("r1", "Bash", {{"command", "sudo reboot"}}), "await r1", "hang"});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("go", std::nullopt, {}, {});
    auto p = asked(sub);
    ASSERT_TRUE(r.resolve_by(p, Decision::Deny, "test"));
    auto again = r.resolve_by(p, Decision::Allow, "test");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "gone: le claude qui posait la question n'est plus là");
    // The stand-in keeps the answer once it has read it: stopping it before would lose the line.
    ASSERT_TRUE(test_support::eventually([&] { return !responses().empty(); }));
    (void)r.stop_detailed();
    settle();
    EXPECT_EQ(responses(), std::vector<std::string>{deny_line("r1", "Refusé par l'humain. Non exécuté.")});
}

// `claude` takes its own request back. The pending must go without an answer from anyone: nothing
// is written to `claude`, and nothing is journaled because the owner decided nothing.
TEST_F(RunnerPermission, ACancelledRequestLeavesTheRegistryAsGone) {
    scenario({"read", request("r1", "Bash", {{"command", "sudo reboot"}}),
              R"(out {"type":"control_cancel_request","request_id":"r1"})", RESULT});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("go", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"approval_asked")"));
    ASSERT_TRUE(wait_event(sub, R"("outcome":"gone")"));
    EXPECT_TRUE(ctx_->approvals->list().empty());
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    settle();
    EXPECT_TRUE(responses().empty());
    EXPECT_TRUE(journal().empty());
}

// The same file request is made under two settings. With a group set, a card must name the group
// as the destination; without one, the file goes to the owner and is allowed at once. Both
// messages come from the app, so no Telegram conversation can serve as the destination.
TEST_F(RunnerPermission, TelegramFilesGoToTheOwnerAtOnceAndElsewhereNameTheDestination) {
    const std::string tool = "mcp__kestrune-agent__telegram_send_file";
    const Json input = {{"path", "rapport.pdf"}};
    // No Telegram origin: the file would go to the group.
    std::ofstream(home_.root / "settings.json")
        << R"({"telegram":{"group_chat_id":-100,"allowed_users":[{"id":5}],"owner_user_id":5}})";
    // "hang" keeps the request open while the card is examined; the test stops the turn without
    // answering.
    scenario({"read", request("r1", tool, input), "hang"});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("go", std::nullopt, {}, {});
    auto p = asked(sub);
    EXPECT_TRUE(p.detail.ends_with("\nDestination : le groupe Telegram")) << p.detail;
    (void)r.stop_detailed();
    settle();
    runner_.reset();

    // Without a group, the owner's own conversation: allowed without a card.
    std::ofstream(home_.root / "settings.json") << R"({"telegram":{"allowed_users":[{"id":5}],"owner_user_id":5}})";
    scenario({"read", request("r2", tool, input), "await r2", RESULT});
    // Cleared so that only the second `claude` can account for the line expected below.
    fs::remove(stdin_);
    // A new subscription: the first claude's stopped turn must not stand for this one's end.
    auto second = ctx_->bus->subscribe();
    auto& again = start();
    again.send_from_app_with("go", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(second, R"("kind":"turn_end")"));
    settle();
    EXPECT_EQ(responses(), std::vector<std::string>{allow_line("r2")});
}

// The destination is the conversation the message came from, else the group, else the owner's
// private chat. file_goes_to_owner decides whether the file may leave without a card, and
// file_destination_words names the same destination for the card, so each row checks both
// together.
TEST(TelegramFileDestination, FollowsTheOriginThenTheGroupThenTheOwner) {
    using telegram::config::TgSettings;
    using telegram::config::TgUser;
    TgSettings owner_and_group;
    owner_and_group.group_chat_id = -100;
    owner_and_group.allowed_users = {{5, "ana"}, {6, std::nullopt}};
    owner_and_group.owner_user_id = 5;
    TgSettings owner_only;
    owner_only.allowed_users = {{5, "ana"}};
    owner_only.owner_user_id = 5;
    // An owner id that is not among the allowed users gives no private chat: user 5 is then an
    // ordinary conversation, and with no origin there is nowhere to send.
    TgSettings owner_not_allowed;
    owner_not_allowed.allowed_users = {{6, std::nullopt}};
    owner_not_allowed.owner_user_id = 5;
    // Without an owner, an allowed user's private chat counts as the owner's. So 6 passes, 9 is
    // not on the list, and -7 has the negative id of a group.
    TgSettings no_owner;
    no_owner.allowed_users = {{6, std::nullopt}};
    struct Case {
        const char* name;
        std::optional<std::int64_t> origin;
        // A reference to one of the settings above, which must therefore be declared before the
        // table and outlive it.
        const TgSettings& settings;
        bool owner;
        const char* words;
    };
    const Case cases[] = {
        {"owner's chat", 5, owner_and_group, true, "la conversation privée de @ana"},
        {"another allowed user", 6, owner_and_group, false, "la conversation 6"},
        {"no origin: the group", std::nullopt, owner_and_group, false, "le groupe Telegram"},
        {"no origin, no group: the owner", std::nullopt, owner_only, true, "la conversation privée de @ana"},
        {"owner not among the allowed", 5, owner_not_allowed, false, "la conversation 5"},
        {"owner not allowed, no origin", std::nullopt, owner_not_allowed, false, "aucune conversation connue"},
        {"no owner: an allowed private chat", 6, no_owner, true, "la conversation 6"},
        {"no owner: a stranger's chat", 9, no_owner, false, "la conversation 9"},
        {"no owner: a group chat", -7, no_owner, false, "la conversation -7"},
        {"no owner, nowhere", std::nullopt, no_owner, false, "aucune conversation connue"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(telegram::config::file_goes_to_owner(c.origin, c.settings), c.owner) << c.name;
        EXPECT_EQ(telegram::config::file_destination_words(c.origin, c.settings), c.words) << c.name;
    }
}

class ChiefDecision : public RunnerFixture {};

// An agent marked as chief that is about to read content from outside first gets a mark on its
// session, and without the mark the read is refused. The steps build on each other through one
// file, chief-taint.json, so their order matters.
TEST_F(ChiefDecision, OutsideContentMarksTheSessionOrIsRefused) {
    edit([](store::AgentConfig& c) { c.chief = true; });
    const Json fetch = {{"url", "https://example.com/"}, {"prompt", "lis"}};
    const fs::path mark = home_.root / "chief-taint.json";

    // Inside its own folder: no mark.
    auto own = runner::decide_ask_turn(*ctx_, agent_, "r0", "Read", {{"file_path", "notes.md"}});
    EXPECT_EQ(own.kind, runner::AskDecision::Kind::Allow);
    EXPECT_FALSE(fs::exists(mark));

    auto marked = runner::decide_ask_turn(*ctx_, agent_, "r1", "WebFetch", fetch);
    // Allowed or put to the owner, either will do here; what counts is that the read is not
    // refused once the mark is written.
    EXPECT_NE(marked.kind, runner::AskDecision::Kind::Deny);
    EXPECT_TRUE(fs::is_regular_file(mark));

    // A mark that cannot be written refuses the read.
    fs::remove(mark);
    // A folder in the place of the file makes the write fail without touching permissions, which
    // would not stop a test run as root.
    fs::create_directory(mark);
    fs::create_directory(mark / "x"); // not empty: nothing can be moved over it
    auto refused = runner::decide_ask_turn(*ctx_, agent_, "r2", "WebFetch", fetch);
    EXPECT_EQ(refused.kind, runner::AskDecision::Kind::Deny);
    EXPECT_EQ(refused.message, "Session non marquée : lecture refusée par prudence.");

    // Not the Chief: the same read is decided as usual, and no mark is attempted.
    edit([](store::AgentConfig& c) { c.chief = false; });
    // The folder that blocked the mark is still there, so a decision that tried to write it would
    // be refused again.
    EXPECT_NE(runner::decide_ask_turn(*ctx_, agent_, "r3", "WebFetch", fetch).kind, runner::AskDecision::Kind::Deny);
}

} // namespace
} // namespace runner_test

namespace runner_test {
namespace {

// Calls the decision directly, with no `claude` and no runner, and then looks at what it leaves
// behind: a pending approval, a grant, or nothing.
class OwnToolDecision : public RunnerFixture {};

// What the daemon does not keep yet (sites, tasks, the browser's pages) is
// refused at once, never turned into a card.
TEST_F(OwnToolDecision, RequestsForServicesThisDaemonLacksAreRefusedWithTheirReason) {
    // The reason is compared in full, since it is the text the agent gets in place of a card.
    struct Case {
        const char* tool;
        Json input;
        const char* reason;
    };
    const Case cases[] = {
        {"mcp__kestrune-agent__browser_request_site", {{"site", "example.com"}},
         "Navigateur désactivé pour toi par le propriétaire : demande refusée."},
        // A task input that does not read is refused with the reason the owner would be shown.
        {"mcp__kestrune-agent__task_create", {{"title", "t"}},
         "tâche planifiée — ⚠️ sera refusée : missing field `prompt`"},
        // The gate refuses an action of an agent without a browser before any page is read.
        {"mcp__kestrune-agent__browser_click", {{"selector", "#go"}},
         "navigateur non accordé à cet agent — demande au propriétaire"},
    };
    for (const auto& c : cases) {
        auto d = runner::decide_ask_with(*ctx_, agent_, "r", c.tool, c.input, false);
        EXPECT_EQ(d.kind, runner::AskDecision::Kind::Deny) << c.tool;
        EXPECT_EQ(d.message, c.reason) << c.tool;
    }
    // Checked once after the three requests: a refusal must leave nothing for the owner to answer.
    EXPECT_TRUE(ctx_->approvals->list().empty());
}

// A site request goes to the owner: registered for the card, its grant noted but valid only once
// the owner allows it; a site already granted passes, a refused one is denied with its text.
TEST_F(OwnToolDecision, SiteRequestsWaitForTheOwnersValidation) {
    // The browser must be on, or the request would be refused before it reached the owner.
    // "have.test" is the site already granted.
    edit([](store::AgentConfig& c) {
        c.browser_enabled = true;
        c.browser_sites = {"have.test"};
    });
    // The browser takes the test's clock, so that asked_ms can be compared exactly.
    ctx_->browser->set_clock(clock_);
    const std::string tool = "mcp__kestrune-agent__browser_request_site";
    test_support::LogCapture logs;
    auto d = runner::decide_ask_with(*ctx_, agent_, "r9", tool, {{"site", "https://Site.test/a"}, {"raison", "lire"}},
                                     false);
    ASSERT_EQ(d.kind, runner::AskDecision::Kind::Ask) << d.message;
    const auto& p = *d.pending;
    EXPECT_EQ(p.summary, "site.test");
    EXPECT_EQ(p.detail, "lire");
    EXPECT_EQ(p.request_id, "r9");
    EXPECT_EQ(p.tool, tool);
    EXPECT_EQ(p.asked_ms, clock_.now_ms());
    EXPECT_EQ(logs.count("demande de site → validation humaine"), 1u);
    auto request = ctx_->browser->request_for(p.id);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requested, "https://Site.test/a");
    // Noted, not granted: nothing to spend until the owner allows.
    const std::string sha = browser::sites::site_grant(agent_, "site.test", 0).sha;
    // The grant exists but is not yet valid. This failed attempt must not use it up, since the
    // same call succeeds once grant_shared has run.
    EXPECT_FALSE(ctx_->approvals->consume_grant(agent_, "browser-site:site.test", "", sha, clock_.now_ms()));
    ctx_->approvals->grant_shared(p.id);
    EXPECT_TRUE(ctx_->approvals->consume_grant(agent_, "browser-site:site.test", "", sha, clock_.now_ms()));

    // A site on the agent's list passes with no card and no new request.
    EXPECT_EQ(runner::decide_ask_with(*ctx_, agent_, "r", tool, {{"site", "have.test"}}, false).kind,
              runner::AskDecision::Kind::Allow);
    // Reports the owner's refusal to the browser, which remembers it: the next request for the
    // same host is denied at once and not asked again.
    ctx_->browser->on_request_resolved(p.id, false, "refused");
    auto again = runner::decide_ask_with(*ctx_, agent_, "r", tool, {{"site", "site.test"}}, false);
    EXPECT_EQ(again.kind, runner::AskDecision::Kind::Deny);
    EXPECT_TRUE(again.message.starts_with("Le propriétaire a refusé (ou laissé sans réponse) ta demande pour site.test"));
}

// A task the agent plans leaves a one-time grant on exactly that task's canonical digest.
TEST_F(OwnToolDecision, PlannedTaskLeavesAGrantForItsExactDigest) {
    // A complete input, unlike the one with only a title that the earlier test sees refused.
    const Json input{{"title", "Veille"}, {"prompt", "p"}, {"cadence", {{"kind", "daily_at"}, {"hour", 8}, {"minute", 30}}}};
    auto d = runner::decide_ask_with(*ctx_, agent_, "r", "mcp__kestrune-agent__task_create", input, false);
    EXPECT_EQ(d.kind, runner::AskDecision::Kind::Allow);
    // The digest is worked out from the parsed task and not from the raw input, so that the grant
    // and the later creation agree on the same canonical form.
    const std::string sha = tasks::NewTask::from_json(input)->canonical_sha();
    const std::int64_t now = home::now_ms();
    // A digest other than the task's gets nothing, and the attempt leaves the real grant in place
    // for the next line. That one spends it, so the third call fails.
    EXPECT_FALSE(ctx_->approvals->consume_grant(agent_, "task", "", std::string(64, '0'), now));
    EXPECT_TRUE(ctx_->approvals->consume_grant(agent_, "task", "", sha, now));
    EXPECT_FALSE(ctx_->approvals->consume_grant(agent_, "task", "", sha, now));
}

// A shared skill write is allowed at once with a grant for exactly the canonical file it shows;
// one that the library would refuse is denied with the owner's text of the refusal.
TEST_F(OwnToolDecision, SharedSkillWritesAreGrantedExactlyOrRefusedWithTheirReason) {
    // The description is quoted here but not in the canonical form below, so the digest of this
    // text would not match the grant.
    const std::string content = "---\nname: pdf\ndescription: \"Lire\"\n---\nCorps\n";
    auto allowed = runner::decide_ask_with(*ctx_, agent_, "r", "mcp__kestrune-agent__skill_write",
                                           {{"name", "pdf"}, {"content", content}}, false);
    EXPECT_EQ(allowed.kind, runner::AskDecision::Kind::Allow) << allowed.message;
    const std::string stored = "---\nname: pdf\ndescription: Lire\n---\nCorps\n";
    // The grant is tied to the skill's name, to its present state, here "absent", and to the
    // digest of the new content. It fits this one write and no other.
    EXPECT_TRUE(ctx_->approvals->consume_grant(agent_, "skill:pdf", "absent", skills::sha256_hex(stored),
                                               home::now_ms()));
    // The decision only gives leave to write; the file is not created by it.
    EXPECT_FALSE(fs::exists(home_.root / "skills" / "pdf"));

    struct Case {
        const char* tool;
        Json input;
        const char* reason;
    };
    // Both are refused before the owner is asked: "y" has no front matter, and the patch names a
    // skill without saying what to change.
    const Case cases[] = {
        {"mcp__kestrune-agent__skill_write", {{"name", "x"}, {"content", "y"}},
         "skill commun « x » — ⚠️ sera refusé : frontmatter YAML manquant (le fichier doit commencer par « --- »)"},
        {"mcp__kestrune-agent__skill_patch", {{"name", "x"}},
         "skill commun « x » — ⚠️ sera refusé : skill_patch : arguments incomplets"},
    };
    for (const auto& c : cases) {
        auto d = runner::decide_ask_with(*ctx_, agent_, "r", c.tool, c.input, false);
        EXPECT_EQ(d.kind, runner::AskDecision::Kind::Deny) << c.tool;
        EXPECT_EQ(d.message, c.reason) << c.tool;
    }
    EXPECT_TRUE(ctx_->approvals->list().empty());
}

} // namespace
} // namespace runner_test
