// POST /agents/{id}/repos/{site}/{action} on a daemon whose GitHub is a file:// bare origin and a
// loopback REST stand-in.
#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "passes/login.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "api/routes.hpp"
#include "base/settings_files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "github.hpp"
#include "log_capture.hpp"
#include "policy/autonomy.hpp"
#include "repos/repos.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "git_origin.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using test_support::run_git;

class ApiRepos : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its failure is
        // checked here before dir_ and home_ are used.
        if (HasFatalFailure()) return;
        auto gh = fakes::FakeGithub::start();
        ASSERT_TRUE(gh) << gh.error();
        github = std::move(*gh);
        origin = test_support::seed_origin(dir_ / "gh", dir_ / "seed");
        // The token, the defaults and the agent are all stored before the daemon is built, so it
        // finds them whether it reads them at start or on a request.
        ASSERT_TRUE(telegram::config::write_obj(home_.root / "secrets.json",
                                                Json{{"github", {{"token", "ghp_TestTokenOfTheOwner42"}}}}));
        autonomy::Defaults defaults;
        // "web" is the name used in the URL, acme/site the repository that appears in the REST
        // paths, and main the base that pushed commits are counted against.
        defaults.repos = {{"web", "acme/site", "main"}};
        ASSERT_TRUE(autonomy::save_defaults(home_, defaults));
        agent = *store::create(home_, {"Alice", "aide", std::nullopt, std::nullopt});

        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // The context is given a Claude path that does not exist, so the check is replaced by one
        // that answers a fixed version without running anything.
        ctx->checker = [](const fs::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        // An hour is far longer than a test lasts, so whatever these timings pace does not come
        // due during one.
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, api::Timing{hour, hour, hour, hour, hour}, {},
                                            repos::Endpoints{"file://" + (dir_ / "gh").string(), github->base()});
    }
    void TearDown() override {
        // Released before the base class tears down, so the fixture no longer holds a daemon on
        // that home at that point.
        daemon.reset();
        HomeFixture::TearDown();
    }

    // Goes through the route table in process, without a socket. The body is always serialised
    // from Json, so a malformed body has to be sent with a hand-built Req.
    api::Reply call(const std::string& action, const Json& body = Json::object(), const std::string& site = "web") {
        return api::guarded(*daemon, api::Req{"POST", "/agents/" + agent.id + "/repos/" + site + "/" + action,
                                              common::json::compact(body)});
    }
    // A reply without an error reads as an empty string, which makes a comparison fail with a
    // readable message instead of throwing.
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    // The agent's working clone, in which the tests commit as the agent would. It is distinct from
    // the mirror directory looked up by site alone.
    fs::path clone_dir() const { return repos::repo_dir(home_, agent.id, "web"); }

    store::AgentConfig agent;
    // Declared before the daemon and so destroyed after it: the REST base URL handed to the daemon
    // stays served for as long as the fixture holds the daemon.
    std::unique_ptr<fakes::FakeGithub> github;
    fs::path origin;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiRepos, CloneTwicePushNothingThenPushTheBranch) {
    auto cloned = call("clone");
    ASSERT_EQ(cloned.status, 200) << cloned.body.dump();
    EXPECT_EQ(cloned.body["state"], "cloned");
    // Cloning again is not an error: the reply says "present" and gives the same base_head, since
    // the origin has not moved in between.
    auto present = call("clone");
    ASSERT_EQ(present.status, 200) << present.body.dump();
    EXPECT_EQ(present.body["state"], "present");
    EXPECT_EQ(present.body["base_head"], cloned.body["base_head"]);

    const std::string branch = agent.id + "/fix";
    run_git(clone_dir(), {"checkout", "--quiet", "-b", branch});
    // The branch exists but still points at main's commit, so it is zero commits ahead and is
    // refused before anything reaches the origin.
    auto nothing = call("push", Json{{"branch", branch}});
    EXPECT_EQ(nothing.status, 422);
    EXPECT_EQ(error_of(nothing), "branche " + branch + " sans commit d'avance sur main : rien à pousser");

    std::ofstream(clone_dir() / "fix.txt") << "fix\n";
    run_git(clone_dir(), {"add", "fix.txt"});
    run_git(clone_dir(), {"commit", "--quiet", "-m", "fix"});
    auto pushed = call("push", Json{{"branch", branch}});
    ASSERT_EQ(pushed.status, 200) << pushed.body.dump();
    // The count is sent as text: the single commit made above gives "1", not the number 1.
    EXPECT_EQ(pushed.body["ahead"], "1");
    // Compares the hash held by the origin itself with the clone's HEAD, so the push is proved by
    // its effect and not just by the reply.
    EXPECT_EQ(run_git(origin, {"rev-parse", "refs/heads/" + branch}), run_git(clone_dir(), {"rev-parse", "HEAD"}));

    // Never forced: a rewritten branch stays as GitHub had it.
    run_git(clone_dir(), {"commit", "--quiet", "--amend", "-m", "again"});
    // Amending replaces the pushed commit with a sibling on the same parent, so the push is no
    // longer a fast-forward. Git's refusal comes back as 502, and the origin keeps the earlier
    // hash.
    EXPECT_EQ(call("push", Json{{"branch", branch}}).status, 502);
    EXPECT_NE(run_git(origin, {"rev-parse", "refs/heads/" + branch}), run_git(clone_dir(), {"rev-parse", "HEAD"}));
}

TEST_F(ApiRepos, RefusalsBeforeAnyOperation) {
    // The second row fixes the order of checks: with both site and action unknown, the site is
    // reported. A merge number must be a positive JSON integer, so 12.0 fails just as 12.5 and
    // "12" do. A branch must begin with the agent's id, so "-" followed by that id is refused too.
    const struct {
        std::string site, action;
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {"other", "clone", Json::object(), 404, "dépôt inconnu pour cet agent : other"},
        {"other", "rebase", Json::object(), 404, "dépôt inconnu pour cet agent : other"},
        {"web", "rebase", Json::object(), 404, "action : clone, push, pr ou merge"},
        {"web", "merge", Json{{"number", 12.5}}, 422, "number requis (numéro de la PR)"},
        {"web", "merge", Json{{"number", 12.0}}, 422, "number requis (numéro de la PR)"},
        {"web", "merge", Json{{"number", "12"}}, 422, "number requis (numéro de la PR)"},
        {"web", "merge", Json{{"number", -3}}, 422, "number requis (numéro de la PR)"},
        {"web", "merge", Json::object(), 422, "number requis (numéro de la PR)"},
        {"web", "push", Json{{"branch", "--force"}}, 422,
         "branche refusée : elle doit s'appeler " + agent.id + "/<sujet> (100 caractères au plus)"},
        {"web", "pr", Json{{"branch", "-" + agent.id + "/x"}, {"title", "T"}}, 422,
         "branche refusée : elle doit s'appeler " + agent.id + "/<sujet> (100 caractères au plus)"},
    };
    for (const auto& c : cases) {
        auto r = call(c.action, c.body, c.site);
        EXPECT_EQ(r.status, c.status) << c.site << "/" << c.action << " " << c.body.dump();
        EXPECT_EQ(error_of(r), c.error) << c.site << "/" << c.action << " " << c.body.dump();
    }
    // A body that is not JSON is an empty one: push decides on the empty branch.
    auto raw = api::guarded(*daemon, api::Req{"POST", "/agents/" + agent.id + "/repos/web/push", "{not json"});
    EXPECT_EQ(raw.status, 422);
    // Neither a mirror on disk nor a REST call exists after all these refusals, which shows that
    // they were decided before git or GitHub was involved.
    EXPECT_FALSE(fs::exists(repos::mirror_dir(home_, "web")));
    EXPECT_TRUE(github->requests().empty());

    // The site and the action are valid here, so the unknown agent alone explains the 404.
    auto unknown = api::guarded(*daemon, api::Req{"POST", "/agents/zzzzzzzz/repos/web/clone", "{}"});
    EXPECT_EQ(unknown.status, 404);
}

TEST_F(ApiRepos, MergeRefusesForksAndConflictsAndAnnouncesAMerge) {
    const std::string branch = agent.id + "/fix";
    // Builds the pull request as GitHub would describe it, varying just the head repository and
    // mergeable. The latter is a Json because it can be true, false or null.
    auto pr = [&](const std::string& head_repo, Json mergeable) {
        return Json{{"number", 12},
                    {"state", "open"},
                    {"title", "Corrige"},
                    {"html_url", "https://github.test/pull/12"},
                    {"mergeable", std::move(mergeable)},
                    {"head", {{"ref", branch}, {"sha", "0123456789abcdef"}, {"repo", {{"full_name", head_repo}}}}},
                    {"base", {{"ref", "main"}}}};
    };
    // The branch has the right prefix and the PR is mergeable, so the head repository differing
    // from acme/site is the sole cause of the 403.
    github->answer("GET", "/repos/acme/site/pulls/12", 200, pr("fork/site", true));
    auto fork = call("merge", Json{{"number", 12}});
    EXPECT_EQ(fork.status, 403);
    // Answering the same method and path again takes the place of the earlier answer, so each
    // merge call below sees the latest PR.
    github->answer("GET", "/repos/acme/site/pulls/12", 200, pr("acme/site", false));
    auto conflict = call("merge", Json{{"number", 12}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(error_of(conflict), "PR #12 en conflit : rebase ta branche sur origin/main et repousse");

    // GitHub reports null while it is still computing mergeability. That is not taken for a
    // conflict: the merge is attempted and GitHub decides.
    github->answer("GET", "/repos/acme/site/pulls/12", 200, pr("acme/site", nullptr));
    github->answer("PUT", "/repos/acme/site/pulls/12/merge", 200, Json{{"merged", true}, {"sha", "feedbeef"}});
    // Capture starts after the two refused merges, so the count of one announcement covers this
    // merge alone.
    test_support::LogCapture logs;
    auto merged = call("merge", Json{{"number", 12}});
    ASSERT_EQ(merged.status, 200) << merged.body.dump();
    EXPECT_EQ(merged.body["state"], "merged");
    EXPECT_EQ(merged.body["sha"], "feedbeef");
    EXPECT_EQ(logs.count("dépôt : fusion annoncée au propriétaire"), 1u);
    // No bot runs here: the notice stays in the agent's conversation.
    std::string notices;
    // Messages are joined into one string because the notice itself spans two lines and may stand
    // among other messages; one without text adds an empty line.
    for (const auto& m : events::read_all(home_.agent_dir(agent.id))) notices += m.value("text", "") + "\n";
    EXPECT_NE(notices.find("🔀 Alice a fusionné PR #12 sur web (main) : │ Corrige\nhttps://github.test/pull/12"),
              std::string::npos)
        << notices;
}

TEST_F(ApiRepos, PullRequestThroughTheRoute) {
    github->answer("POST", "/repos/acme/site/pulls", 201, Json{{"number", 3}, {"html_url", "https://gh/3"}});
    // The PR body is the number 5 instead of text. The request still succeeds, and the check at
    // the end shows it forwarded as an empty string.
    auto opened = call("pr", Json{{"branch", agent.id + "/fix"}, {"title", "Titre"}, {"body", 5}});
    ASSERT_EQ(opened.status, 200) << opened.body.dump();
    EXPECT_EQ(opened.body["state"], "opened");
    EXPECT_EQ(opened.body["number"], 3);
    // Opening a PR costs exactly one REST call. The assertion is fatal because the next line
    // indexes the first request.
    ASSERT_EQ(github->requests().size(), 1u);
    EXPECT_EQ(github->requests()[0].json["body"], "");
}

} // namespace
