// Agents' repositories against real git: a file:// bare origin stands for GitHub's git transport
// and a loopback stand-in for its REST API; a recording git checks how git is run.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/settings_files.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "github.hpp"
#include "log_capture.hpp"
#include "policy/autonomy.hpp"
#include "repos/github.hpp"
#include "repos/repos.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "git_origin.hpp"

namespace {

using namespace dudove;
using common::json::Json;
namespace fs = std::filesystem;
using test_support::run_git;

const std::string TOKEN = "ghp_0123456789abcdefABCDEF0123456789abcd";

// PATH for the length of one test.
class PathOverride {
public:
    explicit PathOverride(std::optional<std::string> value) {
        if (const char* p = std::getenv("PATH")) old_ = p;
        if (value) ::setenv("PATH", value->c_str(), 1);
        else ::unsetenv("PATH");
    }
    ~PathOverride() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

std::vector<Json> recorded_calls(const fs::path& dir) {
    std::vector<Json> calls;
    std::ifstream in(dir / "fake-git.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(*common::json::parse(line));
    return calls;
}

// ---- Pure rules ---------------------------------------------------------------------------

TEST(ReposBranch, OnlyTheAgentsOwnSubjectBranches) {
    const std::string first = "branche refusée : elle doit s'appeler a1/<sujet> (100 caractères au plus)";
    const std::string second = "branche refusée : « .. », « // », « /. », « / » final ou « .lock » interdits";
    const std::string third = "branche refusée : lettres, chiffres, « / », « - », « _ », « . » seulement";
    const std::string fourth = "branche refusée : ni la base (main), ni main/master/prod*";
    const struct {
        std::string branch;
        std::string error; // empty: accepted
    } cases[] = {
        {"a1/fix-header", ""},
        {"a1/feature/x_y.2", ""},
        {"a1/" + std::string(97, 'x'), ""},
        {"a1/" + std::string(98, 'x'), first},
        {"main", first},
        {"a1/", first},
        {"a2/fix", first},
        {"-a1/fix", first},
        {"a1/x.lock", second},
        {"a1/a..b", second},
        {"a1/x/", second},
        {"a1//x", second},
        {"a1/.hidden", second},
        {"a1/é", third},
        {"a1/a b", third},
        {"a1/x:y", third},
        {"a1/prod-fix", fourth},
        {"a1/main", fourth},
        {"a1/master", fourth},
        {"a1/x/production", fourth},
    };
    for (const auto& c : cases) {
        auto r = repos::valid_branch("a1", c.branch, "main");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.branch << ": " << r.error();
        } else {
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.branch;
        }
    }
    EXPECT_EQ(repos::valid_branch("a1", "a1/dev", "a1/dev").error(),
              "branche refusée : ni la base (a1/dev), ni main/master/prod*");
}

TEST(ReposScrub, MasksBothTokenFormsWherever) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"fatal: ghp_abc123_DEF failed", "fatal: *** failed"},
        {"github_pat_11AAA_bbb/x", "***/x"},
        {"ghp_a github_pat_b", "*** ***"},
        {"url=https://x:ghp_zz@github.com", "url=https://x:***@github.com"},
        {"ghp_", "***"},
        {"gh_p not a token, github_pa neither", "gh_p not a token, github_pa neither"},
    };
    for (const auto& c : cases) EXPECT_EQ(repos::scrub(c.in), c.out) << c.in;
}

TEST(ReposApiMessage, MessageWithItsErrors) {
    const struct {
        Json answer;
        std::string out;
    } cases[] = {
        {Json{{"message", "Validation Failed"}}, "Validation Failed"},
        {Json{{"message", "Validation Failed"},
              {"errors", Json::array({Json{{"message", "A pull request already exists"}}, Json{{"code", "x"}},
                                      Json{{"message", "second"}}})}},
         "Validation Failed (A pull request already exists ; second)"},
        {Json{{"message", "M"}, {"errors", Json::array({Json{{"code", "x"}}})}}, "M"},
        {Json{{"message", 5}}, "réponse illisible"},
        {Json(nullptr), "réponse illisible"},
        {Json::array(), "réponse illisible"},
    };
    for (const auto& c : cases) EXPECT_EQ(repos::api_message(c.answer), c.out) << c.answer.dump();
}

TEST(ReposNotice, NamesTheMergeAndQuotesItsTitle) {
    const autonomy::Repo grant{"web", "acme/site", "main"};
    const Json merged{{"state", "merged"}, {"number", 12}, {"title", "Corrige [x]"}, {"url", "https://gh/pr/12"}};
    EXPECT_EQ(repos::merge_notice("Alice", grant, merged),
              "🔀 Alice a fusionné PR #12 sur web (main) : │ Corrige [x]\nhttps://gh/pr/12");
}

// ---- How git runs --------------------------------------------------------------------------

class ReposGit : public test_support::TempDirFixture {
protected:
    repos::Endpoints ep{"https://git.example.test", "http://127.0.0.1:1"};
};

TEST_F(ReposGit, HardenedArgumentsClearedEnvironmentAndTokenOnlyInConfigVariables) {
    PathOverride path(std::string(FAKE_GIT_DIR) + ":/usr/bin:/bin");
    ASSERT_EQ(*repos::git(dir_, TOKEN, {"fetch", "--quiet", "--", "https://x/y.git", "+a:b"}, ep), "ok");
    ASSERT_TRUE(repos::git(dir_, std::nullopt, {"rev-parse", "--short", "HEAD"}, ep));
    auto calls = recorded_calls(dir_);
    ASSERT_EQ(calls.size(), 2u);

    const std::vector<std::string> overrides = {
        "core.hooksPath=/dev/null", "core.fsmonitor=false", "core.sshCommand=/bin/false", "credential.helper=",
        "core.pager=cat", "core.askPass=/bin/false", "protocol.allow=never", "protocol.file.allow=always",
        "protocol.https.allow=always", "safe.directory=*", "advice.detachedHead=false", "uploadpack.packObjectsHook=",
        "uploadpack.allowAnySHA1InWant=false"};
    std::vector<std::string> expected;
    for (const auto& o : overrides) expected.insert(expected.end(), {"-c", o});
    std::vector<std::string> with_args = expected;
    with_args.insert(with_args.end(), {"fetch", "--quiet", "--", "https://x/y.git", "+a:b"});
    EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), with_args);

    std::vector<std::string> env = calls[0]["env"].get<std::vector<std::string>>();
    std::sort(env.begin(), env.end());
    const std::string header = "AUTHORIZATION: basic " + common::crypto::base64("x-access-token:" + TOKEN);
    std::vector<std::string> want = {
        "GIT_CONFIG_COUNT=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_CONFIG_KEY_0=http.https://git.example.test/.extraheader",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_VALUE_0=" + header,
        "GIT_HTTP_LOW_SPEED_LIMIT=1000",
        "GIT_HTTP_LOW_SPEED_TIME=600",
        "GIT_TERMINAL_PROMPT=0",
        "HOME=" + dir_.string(),
        "LANG=C",
        "LC_ALL=C",
        "PATH=" + std::string(FAKE_GIT_DIR) + ":/usr/bin:/bin",
    };
    EXPECT_EQ(env, want);
    for (const auto& call : calls)
        for (const auto& arg : call["argv"]) EXPECT_EQ(arg.get<std::string>().find("ghp_"), std::string::npos);

    // Without a token, nothing of the header.
    for (const auto& var : calls[1]["env"]) EXPECT_FALSE(var.get<std::string>().starts_with("GIT_CONFIG_COUNT"));
}

TEST_F(ReposGit, FailureKeepsTheLastSixErrorLinesScrubbed) {
    PathOverride path(std::string(FAKE_GIT_DIR) + ":/usr/bin:/bin");
    std::ofstream(dir_ / "fake-git.stderr") << "l1\nl2\nl3\n\nfatal: auth " << TOKEN << " refused\nl6\nl7\n";
    auto r = repos::git(dir_, TOKEN, {"push", "--quiet", "--", "u", "r:r"}, ep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "git push : l2 | l3 |  | fatal: auth *** refused | l6 | l7");
}

TEST_F(ReposGit, MissingGitAndDefaultSearchPath) {
    PathOverride path(dir_.string());
    auto r = repos::git(dir_, std::nullopt, {"status", "--short", "."}, ep);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("git introuvable ou illançable : ")) << r.error();
    EXPECT_EQ(repos::search_path(nullptr), "/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin");
    EXPECT_EQ(repos::search_path("/x"), "/x");
}

// ---- Safety of a clone ---------------------------------------------------------------------

class ReposCloneSafe : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        clone = dir_ / "clone";
        fs::create_directories(clone / ".git" / "objects" / "info");
        fs::create_directories(clone / ".git" / "hooks");
    }
    std::string refusal() {
        auto r = repos::clone_safe(clone);
        if (r) return "";
        EXPECT_EQ(r.error().status, 409);
        return r.error().message;
    }
    fs::path clone;
};

TEST_F(ReposCloneSafe, RefusesWhatCouldLeadGitOutside) {
    const struct {
        std::string name;
        std::function<void(const fs::path&)> setup;
        std::string refusal;
    } cases[] = {
        {"plain clone", [](const fs::path&) {}, ""},
        {"no .git", [](const fs::path& c) { fs::remove_all(c / ".git"); }, "dépôt non cloné : repo_clone d'abord"},
        {".git is a file",
         [](const fs::path& c) {
             fs::remove_all(c / ".git");
             std::ofstream(c / ".git") << "gitdir: /elsewhere\n";
         },
         "dépôt non cloné : repo_clone d'abord"},
        {".git is a link",
         [](const fs::path& c) {
             fs::rename(c / ".git", c / "real");
             fs::create_directory_symlink(c / "real", c / ".git");
         },
         "dépôt non cloné : repo_clone d'abord"},
        {"objects is a link",
         [](const fs::path& c) {
             fs::rename(c / ".git" / "objects", c / "objs");
             fs::create_directory_symlink(c / "objs", c / ".git" / "objects");
         },
         "clone refusé : .git/objects n'est pas un dossier ordinaire"},
        {"blank commondir", [](const fs::path& c) { std::ofstream(c / ".git" / "commondir") << " \t\r\n\f"; }, ""},
        {"commondir with a path", [](const fs::path& c) { std::ofstream(c / ".git" / "commondir") << "/srv/other\n"; },
         "clone refusé : .git/commondir présent (retire-le)"},
        {"alternates", [](const fs::path& c) { std::ofstream(c / ".git/objects/info/alternates") << "/x/objects"; },
         "clone refusé : .git/objects/info/alternates présent (retire-le)"},
        {"gitdir is a folder", [](const fs::path& c) { fs::create_directory(c / ".git" / "gitdir"); },
         "clone refusé : .git/gitdir présent (retire-le)"},
        {"blank but oversized http-alternates",
         [](const fs::path& c) { std::ofstream(c / ".git/objects/info/http-alternates") << std::string(4097, ' '); },
         "clone refusé : .git/objects/info/http-alternates présent (retire-le)"},
        {"link in hooks", [](const fs::path& c) { fs::create_symlink("/etc/passwd", c / ".git" / "hooks" / "pre-push"); },
         "clone refusé : lien symbolique sous .git (.git/hooks/pre-push)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(clone);
        fs::create_directories(clone / ".git" / "objects" / "info");
        fs::create_directories(clone / ".git" / "hooks");
        c.setup(clone);
        EXPECT_EQ(refusal(), c.refusal) << c.name;
    }
}

// ---- Real git, file:// origin, REST stand-in -------------------------------------------------

class ReposFlow : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        auto gh = fakes::FakeGithub::start();
        ASSERT_TRUE(gh) << gh.error();
        github = std::move(*gh);
        ep = {"file://" + (dir_ / "gh").string(), github->base()};
        origin = test_support::seed_origin(dir_ / "gh", dir_ / "seed");
        set_token(TOKEN);
    }
    void set_token(const std::string& token) {
        auto done = telegram::config::write_obj(home_.root / "secrets.json", Json{{"github", {{"token", "  " + token + "\n"}}}});
        ASSERT_TRUE(done) << done.error();
    }
    fs::path clone_dir() const { return repos::repo_dir(home_, "a1", "web"); }
    // A commit on `branch` in the agent's clone; its id.
    std::string commit_on(const std::string& branch, const std::string& file) {
        run_git(clone_dir(), {"checkout", "--quiet", "-B", branch});
        std::ofstream(clone_dir() / file) << file << "\n";
        run_git(clone_dir(), {"add", file});
        run_git(clone_dir(), {"commit", "--quiet", "-m", "add " + file});
        return run_git(clone_dir(), {"rev-parse", "HEAD"});
    }
    std::string origin_ref(const std::string& ref) {
        common::process::Spec command{.program = "git", .args = {"rev-parse", "--verify", "--quiet", ref}, .cwd = origin};
        auto out = common::process::run(command, std::chrono::seconds(30));
        return out && out->status == 0 ? std::string(common::text::trim(out->out)) : std::string();
    }

    const autonomy::Repo grant{"web", "acme/site", "main"};
    std::unique_ptr<fakes::FakeGithub> github;
    repos::Endpoints ep;
    fs::path origin;
};

TEST_F(ReposFlow, CloneThenPresentWithTheFreshBaseHead) {
    auto first = repos::clone(home_, "a1", "Alice", grant, ep);
    ASSERT_TRUE(first) << first.error().message;
    const std::string head = origin_ref("refs/heads/main").substr(0, 7);
    EXPECT_EQ((*first)["state"], "cloned");
    EXPECT_EQ((*first)["dir"], clone_dir().string());
    EXPECT_EQ((*first)["base"], "main");
    EXPECT_TRUE((*first)["head"].get<std::string>().starts_with(head));
    EXPECT_TRUE((*first)["base_head"].get<std::string>().starts_with(head));
    EXPECT_EQ(run_git(clone_dir(), {"config", "--file", ".git/config", "user.name"}), "Alice (agent Kestrune)");
    EXPECT_EQ(run_git(clone_dir(), {"config", "--file", ".git/config", "user.email"}), repos::COMMIT_EMAIL);
    EXPECT_EQ(run_git(clone_dir(), {"config", "--file", ".git/config", "push.default"}), "nothing");
    EXPECT_EQ(run_git(clone_dir(), {"remote", "get-url", "origin"}), (home_.root / "repos" / "web.git").string());
    EXPECT_EQ(clone_dir(), home_.agent_dir("a1") / "workspace" / "repos" / "web");

    // The base moves on GitHub: the second clone leaves the clone alone but reports the new head.
    const fs::path seed = dir_ / "seed";
    std::ofstream(seed / "B") << "b\n";
    run_git(seed, {"add", "B"});
    run_git(seed, {"commit", "--quiet", "-m", "second"});
    run_git(seed, {"push", "--quiet", origin.string(), "HEAD:refs/heads/main"});
    auto again = repos::clone(home_, "a1", "Alice", grant, ep);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["state"], "present");
    EXPECT_FALSE(again->contains("head"));
    EXPECT_TRUE((*again)["base_head"].get<std::string>().starts_with(origin_ref("refs/heads/main").substr(0, 7)));
    EXPECT_FALSE(fs::exists(clone_dir() / "B"));
}

TEST_F(ReposFlow, CloneRefusals) {
    fs::create_directories(clone_dir());
    auto foreign = repos::clone(home_, "a1", "Alice", grant, ep);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), (repos::Failure{"repos/<site> existe mais n'est pas un clone git : déplace-le d'abord", 409}));
    fs::remove(clone_dir());
    fs::create_directory_symlink(dir_, clone_dir());
    EXPECT_EQ(repos::clone(home_, "a1", "Alice", grant, ep).error(),
              (repos::Failure{"repos/<site> est un lien symbolique : refusé", 409}));

    ASSERT_TRUE(telegram::config::write_obj(home_.root / "secrets.json", Json{{"github", {{"token", "  "}}}}));
    auto no_token = repos::clone(home_, "a1", "Alice", grant, ep);
    EXPECT_EQ(no_token.error().status, 409);
    EXPECT_TRUE(no_token.error().message.starts_with("jeton GitHub absent")) << no_token.error().message;

    set_token(TOKEN);
    const autonomy::Repo missing{"web", "acme/nothing", "main"};
    auto unreachable = repos::clone(home_, "a1", "Alice", missing, ep);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().status, 502);
    EXPECT_TRUE(unreachable.error().message.starts_with("git fetch : ")) << unreachable.error().message;
}

TEST_F(ReposFlow, PushFastForwardsOnlyTheAgentsBranch) {
    ASSERT_TRUE(repos::clone(home_, "a1", "Alice", grant, ep));
    run_git(clone_dir(), {"checkout", "--quiet", "-b", "a1/fix"});
    auto nothing = repos::push(home_, "a1", grant, "a1/fix", ep);
    EXPECT_EQ(nothing.error(), (repos::Failure{"branche a1/fix sans commit d'avance sur main : rien à pousser", 422}));
    EXPECT_EQ(origin_ref("refs/heads/a1/fix"), "");

    auto absent = repos::push(home_, "a1", grant, "a1/none", ep);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().status, 422);
    EXPECT_TRUE(absent.error().message.starts_with("branche a1/none introuvable dans ton clone (git fetch : "))
        << absent.error().message;
    EXPECT_EQ(repos::push(home_, "a1", grant, "main", ep).error().status, 422);

    const std::string head = commit_on("a1/fix", "fix.txt");
    auto pushed = repos::push(home_, "a1", grant, "a1/fix", ep);
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(origin_ref("refs/heads/a1/fix"), head);
    EXPECT_EQ((*pushed)["branch"], "a1/fix");
    EXPECT_EQ((*pushed)["ahead"], "1");
    EXPECT_EQ((*pushed)["last"], head.substr(0, (*pushed)["last"].get<std::string>().find(' ')) + " add fix.txt");
    EXPECT_EQ(origin_ref("refs/heads/main").size(), 40u);

    // A rewritten branch is not a fast-forward: GitHub keeps what it had.
    run_git(clone_dir(), {"commit", "--quiet", "--amend", "-m", "rewritten"});
    auto forced = repos::push(home_, "a1", grant, "a1/fix", ep);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().status, 502);
    EXPECT_TRUE(forced.error().message.starts_with("git push : ")) << forced.error().message;
    EXPECT_EQ(origin_ref("refs/heads/a1/fix"), head);
}

TEST_F(ReposFlow, PushRefusesAnUnsafeClone) {
    ASSERT_TRUE(repos::clone(home_, "a1", "Alice", grant, ep));
    commit_on("a1/fix", "fix.txt");
    std::ofstream(clone_dir() / ".git" / "objects" / "info" / "alternates") << dir_.string() << "\n";
    auto r = repos::push(home_, "a1", grant, "a1/fix", ep);
    EXPECT_EQ(r.error(), (repos::Failure{"clone refusé : .git/objects/info/alternates présent (retire-le)", 409}));
    EXPECT_EQ(origin_ref("refs/heads/a1/fix"), "");
}

// ---- Pull requests against the REST stand-in -------------------------------------------------

Json pr(const std::string& head_ref, const std::string& head_repo, const std::string& base, Json mergeable,
        const std::string& state = "open") {
    return Json{{"number", 12},
                {"state", state},
                {"title", "Corrige l'en-tête"},
                {"html_url", "https://github.test/acme/site/pull/12"},
                {"mergeable", std::move(mergeable)},
                {"head", {{"ref", head_ref}, {"sha", "0123456789abcdef"}, {"repo", {{"full_name", head_repo}}}}},
                {"base", {{"ref", base}}}};
}

TEST_F(ReposFlow, OpenPullRequestOrFindTheOpenOne) {
    github->answer("POST", "/repos/acme/site/pulls", 201, Json{{"number", 7}, {"html_url", "https://gh/7"}});
    const std::string long_body(8100, 'b');
    auto opened = repos::open_pr(home_, "a1", grant, "a1/fix", "  Titre  ", long_body, ep);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, (Json{{"state", "opened"}, {"number", 7}, {"url", "https://gh/7"}}));
    auto reqs = github->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json, (Json{{"title", "Titre"}, {"head", "a1/fix"}, {"base", "main"}, {"body", std::string(8000, 'b')}}));
    std::vector<std::pair<std::string, std::string>> wanted = {{"Authorization", "Bearer " + TOKEN},
                                                               {"Accept", "application/vnd.github+json"},
                                                               {"X-GitHub-Api-Version", "2022-11-28"},
                                                               {"User-Agent", "kestrune-dudove"}};
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& h : reqs[0].headers)
        if (h.first == "Authorization" || h.first == "Accept" || h.first == "X-GitHub-Api-Version" || h.first == "User-Agent")
            seen.push_back(h);
    EXPECT_EQ(seen, wanted);

    github->answer("POST", "/repos/acme/site/pulls", 422,
                   Json{{"message", "Validation Failed"},
                        {"errors", Json::array({Json{{"message", "A pull request already exists for acme:a1/fix."}}})}});
    github->answer("GET", "/repos/acme/site/pulls?state=open&head=acme:a1/fix", 200,
                   Json::array({Json{{"number", 7}, {"html_url", "https://gh/7"}}}));
    test_support::LogCapture logs;
    auto exists = repos::open_pr(home_, "a1", grant, "a1/fix", "Titre", "", ep);
    ASSERT_TRUE(exists) << exists.error().message;
    EXPECT_EQ(*exists, (Json{{"state", "exists"}, {"number", 7}, {"url", "https://gh/7"}}));
    EXPECT_EQ(logs.count("PR ouverte"), 0u);

    // No open one after all: the first answer is reported.
    github->answer("GET", "/repos/acme/site/pulls?state=open&head=acme:a1/fix", 200, Json::array());
    EXPECT_EQ(repos::open_pr(home_, "a1", grant, "a1/fix", "Titre", "", ep).error(),
              (repos::Failure{"GitHub 422 : Validation Failed (A pull request already exists for acme:a1/fix.)", 502}));

    const std::size_t before = github->requests().size();
    EXPECT_EQ(repos::open_pr(home_, "a1", grant, "a1/fix", " \t\n", "", ep).error(), (repos::Failure{"titre requis", 422}));
    EXPECT_EQ(repos::open_pr(home_, "a1", grant, "a1/main", "T", "", ep).error().status, 422);
    EXPECT_EQ(github->requests().size(), before);
}

TEST_F(ReposFlow, AReplyEchoingTheTokenNeverHandsItToTheAgent) {
    github->answer("POST", "/repos/acme/site/pulls", 401, Json{{"message", "Bad credentials: " + TOKEN}});
    EXPECT_EQ(repos::open_pr(home_, "a1", grant, "a1/fix", "Titre", "", ep).error(),
              (repos::Failure{"GitHub 401 : Bad credentials: ***", 502}));
    github->answer("POST", "/repos/acme/site/pulls", 201, Json{{"number", 7}, {"html_url", "https://gh/7?t=" + TOKEN}});
    auto opened = repos::open_pr(home_, "a1", grant, "a1/fix", "Titre", "", ep);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)["url"], "https://gh/7?t=***");
    // Escaped in the JSON text, or without its type prefix, it is masked all the same.
    const std::string escaped = "\\u0067hp_" + TOKEN.substr(4);
    github->answer("POST", "/repos/acme/site/pulls", 401, "{\"message\":\"bad " + escaped + " and " + TOKEN.substr(4) + "\"}");
    EXPECT_EQ(repos::open_pr(home_, "a1", grant, "a1/fix", "Titre", "", ep).error(), (repos::Failure{"GitHub 401 : bad *** and ***", 502}));
}

TEST_F(ReposFlow, MergeOnlyTheAgentsOwnOpenPullRequest) {
    const std::string get = "/repos/acme/site/pulls/12";
    const std::string put = "/repos/acme/site/pulls/12/merge";
    const std::string own = "PR #12 : seule une PR de ta branche (a1/…) de ce dépôt vers main se fusionne";
    const struct {
        std::string name;
        int get_status;
        Json pr;
        int put_status;
        Json put_answer;
        repos::Failure failure;
    } cases[] = {
        {"fork with the same branch", 200, pr("a1/fix", "someone/site", "main", true), 0, nullptr, {own, 403}},
        {"another base", 200, pr("a1/fix", "acme/site", "dev", true), 0, nullptr, {own, 403}},
        {"another agent's branch", 200, pr("a2/fix", "acme/site", "main", true), 0, nullptr, {own, 403}},
        {"in conflict", 200, pr("a1/fix", "acme/site", "main", false), 0, nullptr,
         {"PR #12 en conflit : rebase ta branche sur origin/main et repousse", 409}},
        {"closed", 200, pr("a1/fix", "acme/site", "main", true, "closed"), 0, nullptr,
         {"PR #12 n'est pas ouverte (closed)", 409}},
        {"unknown", 404, Json{{"message", "Not Found"}}, 0, nullptr, {"GitHub 404 : Not Found", 404}},
        {"server error", 500, Json(nullptr), 0, nullptr, {"GitHub 500 : réponse illisible", 502}},
        {"head moved", 200, pr("a1/fix", "ACME/Site", "main", nullptr), 409, Json{{"message", "Head branch was modified"}},
         {"GitHub 409 : Head branch was modified", 409}},
        {"not mergeable", 200, pr("a1/fix", "acme/site", "main", true), 405, Json{{"message", "Not allowed"}},
         {"GitHub 405 : Not allowed", 409}},
        {"not merged", 200, pr("a1/fix", "acme/site", "main", true), 200, Json{{"merged", false}, {"message", "no"}},
         {"GitHub 200 : no", 502}},
    };
    for (const auto& c : cases) {
        github->answer("GET", get, c.get_status, c.pr);
        github->answer("PUT", put, c.put_status ? c.put_status : 599, c.put_answer);
        auto r = repos::merge_pr(home_, "a1", grant, 12, ep);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.failure) << c.name;
    }
    Json no_sha = pr("a1/fix", "acme/site", "main", true);
    no_sha["head"]["sha"] = "abc";
    github->answer("GET", get, 200, no_sha);
    EXPECT_EQ(repos::merge_pr(home_, "a1", grant, 12, ep).error(), (repos::Failure{"GitHub : tête de PR sans SHA", 502}));
}

TEST_F(ReposFlow, MergeSquashesWithTheReadHeadAndRefreshesTheMirror) {
    github->answer("GET", "/repos/acme/site/pulls/12", 200, pr("a1/fix", "acme/site", "main", nullptr));
    github->answer("PUT", "/repos/acme/site/pulls/12/merge", 200, Json{{"merged", true}, {"sha", "feedbeef"}});
    auto merged = repos::merge_pr(home_, "a1", grant, 12, ep);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(*merged, (Json{{"state", "merged"}, {"number", 12}, {"sha", "feedbeef"}, {"base", "main"},
                             {"title", "Corrige l'en-tête"}, {"url", "https://github.test/acme/site/pull/12"}}));
    auto reqs = github->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].json, (Json{{"merge_method", "squash"}, {"commit_title", "Corrige l'en-tête (#12)"},
                                  {"sha", "0123456789abcdef"}}));
    EXPECT_TRUE(fs::is_regular_file(home_.root / "repos" / "web.git" / "HEAD"));
}

TEST_F(ReposFlow, UnreachableGithubIsABadGateway) {
    const repos::Endpoints closed{ep.origin, "http://127.0.0.1:1"};
    auto r = repos::merge_pr(home_, "a1", grant, 12, closed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
    EXPECT_TRUE(r.error().message.starts_with("GitHub injoignable : ")) << r.error().message;
}

} // namespace
