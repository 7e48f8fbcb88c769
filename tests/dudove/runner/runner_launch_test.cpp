// The steps every launch of an agent's claude goes through: workspace guard, settings file,
// permission decision.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "log_capture.hpp"
#include "runner/ask.hpp"
#include "runner/ctx.hpp"
#include "runner/settings.hpp"
#include "runner/workspace.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace dudove::runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::spit;

// The conversion throws when the value is not an array of strings, so a settings member of the
// wrong shape fails the test loudly instead of passing for an empty list.
std::vector<std::string> strings(const json& list) { return list.get<std::vector<std::string>>(); }
// Matches whole strings only, so an expected 1 proves both that a rule is there and that it was
// not written twice, and an expected 0 proves it is absent in that exact form.
std::size_t count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}
// An executable shell script.
void script(const fs::path& path, std::string_view body) {
    spit(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    // A newly written file carries no execute bit, so the mode has to be set after the write, or
    // the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
}

// Gives a test its own daemon home with one agent in it. The daemon home sits inside the folder
// used as HOME, so rules about the owner's home and rules about the daemon's home concern nested
// but distinct paths.
class LaunchTest : public test_support::TempDirFixture {
protected:
    // HOME is pointed at the temporary folder and CLAUDE_CONFIG_DIR is cleared, so that the
    // account running the tests cannot leak its own configuration into the settings being checked.
    void SetUp() override {
        TempDirFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function. Without this check
        // the code below would go on with no usable dir_.
        if (HasFatalFailure()) return;
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        home_.root = dir_ / "home";
        ASSERT_TRUE(home_.ensure_layout());
        auto created = store::create(home_, store::NewAgent{"Ops", "exploitation", std::nullopt, std::nullopt});
        ASSERT_TRUE(created) << created.error();
        // The id is read from the result, so the tests hold for whatever id the store gives this
        // agent.
        agent_ = created->id;
        ws_ = store::workspace(home_, agent_);
        // The claude path does not exist, so nothing here can come to depend on an installed
        // claude.
        ctx_ = Ctx::create(home_, "/nonexistent/claude", "/bin/true");
    }
    // Counts only the entries named after this agent's .claude folder; other trash does not count.
    // Callers compare a value taken before with one taken after, since entries from earlier cases
    // stay in the trash.
    std::size_t trash_count() const {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(home_.trash_dir()))
            n += e.path().filename().string().starts_with(agent_ + "-claude-");
        return n;
    }

    home::Home home_;
    std::string agent_;
    fs::path ws_;
    // Declared last, so it is destroyed first, while home_ and the paths still exist. It stays
    // null when SetUp stops at an earlier assertion.
    std::unique_ptr<Ctx> ctx_;
};

// An unexpected .claude does not make the guard fail: it is moved to the trash and a good one is
// put in its place. So the guard must succeed in every case, and skills must end as a link to the
// library whether or not something was moved.
TEST_F(LaunchTest, WorkspaceGuardKeepsOnlyWhatTheDaemonPutInDotClaude) {
    struct Case {
        const char* name;
        // Runs when .claude does not exist yet, so a case creates whatever it needs, down to the
        // folder itself.
        std::function<void(const fs::path&, const fs::path&)> prepare; // (.claude, skills library)
        bool moved;
    };
    // Two of the cases differ from an accepted folder by what is absent or by type: a .claude
    // without the skills link is moved even though it holds just an empty commands folder, and so
    // is a plain file of that name.
    const std::vector<Case> cases = {
        {"missing", [](auto&, auto&) {}, false},
        {"clean",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c / "agents");
             // Content under .cc-writes is tolerated, unlike content under agents, which the case
             // with x.md shows being moved.
             fs::create_directories(c / ".cc-writes" / "x");
             fs::create_directory_symlink(lib, c / "skills");
         },
         false},
        {"settings file",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c);
             fs::create_directory_symlink(lib, c / "skills");
             // The skills link is right here, so this regular file alone causes the move. An empty
             // folder of the same name is accepted, as the test on the sandbox's names shows.
             std::ofstream(c / "settings.json") << "{}";
         },
         true},
        {"skills elsewhere",
         [](const fs::path& c, const fs::path&) {
             fs::create_directories(c);
             fs::create_directory_symlink("/tmp", c / "skills");
         },
         true},
        {"agents not empty",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c / "agents");
             std::ofstream(c / "agents" / "x.md") << "x";
             fs::create_directory_symlink(lib, c / "skills");
         },
         true},
        {"skills spelled another way",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c / "commands");
             // The target reads like "home/./skills/". Its lexical form is the library's own path,
             // so the link counts as correct and nothing is moved.
             fs::create_directory_symlink(lib.parent_path() / "." / "skills/", c / "skills");
         },
         false},
        {"no skills link", [](const fs::path& c, const fs::path&) { fs::create_directories(c / "commands"); }, true},
        {"a file", [](const fs::path& c, const fs::path&) { std::ofstream(c) << "x"; }, true},
    };
    for (const auto& c : cases) {
        fs::path dot = ws_ / ".claude";
        // Removes what the guard built for the previous case; otherwise a case would start from
        // that folder and its own preparation would clash with it.
        fs::remove_all(dot);
        std::size_t before = trash_count();
        c.prepare(dot, home_.root / "skills");
        ASSERT_TRUE(guard_workspace(home_, agent_, ws_)) << c.name;
        // The trash grows by one entry for the whole folder, however many unexpected things it
        // held.
        EXPECT_EQ(trash_count() - before, c.moved ? 1u : 0u) << c.name;
        EXPECT_TRUE(fs::is_symlink(dot / "skills")) << c.name;
        // Compared in lexical form because an accepted link keeps its original text: in the case
        // spelled another way it still contains the dot and the trailing slash.
        EXPECT_EQ(lexical_abs(fs::read_symlink(dot / "skills")), (home_.root / "skills").string()) << c.name;
    }
}

// The names the sandbox mounts a device over when they are missing are empty folders, which git
// and grep pass over; what the agent keeps under one of them stays, and a second launch moves nothing.
TEST_F(LaunchTest, WorkspaceHoldsTheSandboxsNamesAsEmptyFolders) {
    // A name the agent already uses as a file must keep its content. Turning it into a folder
    // would lose the agent's own shell setup.
    std::ofstream(ws_ / ".bashrc") << "alias ll='ls -l'\n";
    ASSERT_TRUE(guard_workspace(home_, agent_, ws_));
    for (const char* name : {".bash_profile", ".gitconfig", ".gitmodules", ".idea", ".mcp.json", ".profile",
                             ".ripgreprc", ".vscode", ".zprofile", ".zshrc"}) {
        // The status is taken without following links, so a link leading to a folder would not
        // pass for a real one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws_ / name))) << name;
        EXPECT_TRUE(fs::is_empty(ws_ / name)) << name;
    }
    EXPECT_EQ(slurp(ws_ / ".bashrc"), "alias ll='ls -l'\n");
    for (const char* name : {"agents", "commands", "hooks", "launch.json", "loop.md", "output-styles", "routines",
                             "scheduled_tasks.json", "settings.json", "settings.local.json", "workflows"})
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws_ / ".claude" / name))) << name;
    // The guard must recognise its own empty folders, settings.json among them. If it took them
    // for foreign content, .claude would go to the trash at each launch.
    const std::size_t before = trash_count();
    ASSERT_TRUE(guard_workspace(home_, agent_, ws_));
    EXPECT_EQ(trash_count(), before);
}

TEST_F(LaunchTest, WorkspaceThatIsALinkIsRefused) {
    fs::remove_all(ws_);
    fs::create_directories(dir_ / "real");
    // The link leads to a perfectly good folder, so a check that followed links would accept it.
    // The guard has to look at the path itself.
    fs::create_directory_symlink(dir_ / "real", ws_);
    auto r = guard_workspace(home_, agent_, ws_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "le workspace " + home::quoted(ws_) + " n'est pas un dossier réel (lien ?) — lancement refusé");
    // A missing workspace is not made here: store::create makes it with the agent.
    fs::remove(ws_);
    // By now the link is gone and nothing stands at the path, which gives a different error from
    // the link case, ending with the system's own reason.
    r = guard_workspace(home_, agent_, ws_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "workspace " + home::quoted(ws_) + " inaccessible: No such file or directory");
    // The status is read without following links, so even a dangling link left at this path would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws_)));
}

TEST_F(LaunchTest, SettingsProtectTheHomeUnderEachSpelling) {
    fs::path path = dir_ / "settings.json";
    ASSERT_TRUE(write_settings(home_, agent_, ws_, {}, path));
    json s = json::parse(std::ifstream(path));
    // With no domain granted the network member is left out altogether, rather than written with
    // an empty list.
    EXPECT_FALSE(s["sandbox"].contains("network"));
    EXPECT_EQ(s["sandbox"]["failIfUnavailable"], true);
    EXPECT_EQ(s["disableSkillShellExecution"], true);
    EXPECT_EQ(s["permissions"]["ask"], json::array({"Bash"})); // no command run without the daemon's judge
    const auto deny = s["permissions"]["deny"].get<std::vector<std::string>>();
    // Rules are written on the resolved path, so the expected text must start from the canonical
    // form. As that already begins with a slash, "Read(/" followed by "/x/home" gives
    // "Read(//x/home/secrets.json)"; the double slash marks an absolute path in Claude Code's
    // rules.
    std::string h = fs::canonical(home_.root).string();
    // Hides the file's own count inside this test and returns a signed number, hence the
    // comparisons with plain 1 rather than 1u.
    auto count = [&](const std::string& rule) { return std::count(deny.begin(), deny.end(), rule); };
    EXPECT_EQ(count("Read(/" + h + "/secrets.json)"), 1);
    EXPECT_EQ(count("Edit(/" + h + "/state.db)"), 1);
    EXPECT_EQ(count("Read(/" + dir_.string() + "/.ssh/**)"), 1);
    // A rule over the agent's whole folder would also close the workspace it has to work in, so
    // only narrower paths inside that folder may be denied.
    for (const auto& rule : deny) EXPECT_EQ(rule.find("/agents/" + agent_ + "/**"), std::string::npos) << rule;
    // The daemon home is hidden as a whole from the sandbox, and this entry opens the agent's
    // workspace again inside it.
    EXPECT_EQ(s["sandbox"]["filesystem"]["allowRead"][0], h + "/agents/" + agent_ + "/workspace");

    // Another agent, and the home reached through a link: every daemon rule twice.
    ASSERT_TRUE(store::create(home_, store::NewAgent{"Veille", "veille", std::nullopt, std::nullopt}));
    fs::create_directory_symlink(home_.root, dir_ / "via");
    home::Home linked{dir_ / "via"};
    // The link is used for both the home and the workspace, as it would be if the daemon had been
    // started through it. The expected rules below name the resolved path and the link once each.
    ASSERT_TRUE(write_settings(linked, agent_, store::workspace(linked, agent_), {"api.example.com"}, path));
    s = json::parse(std::ifstream(path));
    const auto deny2 = s["permissions"]["deny"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(deny2.begin(), deny2.end(), "Read(/" + h + "/secrets.json)"), 1);
    EXPECT_EQ(std::count(deny2.begin(), deny2.end(), "Read(/" + (dir_ / "via").string() + "/secrets.json)"), 1);
    EXPECT_EQ(std::count(deny2.begin(), deny2.end(), "Read(/" + h + "/agents/veille/**)"), 1);
    EXPECT_EQ(s["sandbox"]["network"]["allowedDomains"], json({"api.example.com"}));
}

// A work folder is read back inside the hidden owner's home, its secrets still denied; a home at
// the root is not hidden, as it holds the whole system.
TEST_F(LaunchTest, WorkFoldersAreReadableAndTheOwnersHomeHidden) {
    // The folder lies under HOME, which the settings hide, so it is readable only if it is
    // explicitly allowed again.
    const fs::path work = dir_ / "projet";
    fs::create_directories(work);
    std::ofstream(work / ".env") << "X=1";
    // The folder is stored in the agent's configuration before the settings are written, since
    // write_settings is given just the id and takes the work folders from there.
    ASSERT_TRUE(store::update(home_, agent_, [&](store::AgentConfig& c) { c.work_dirs = {work.string()}; }));
    fs::path path = dir_ / "settings.json";
    ASSERT_TRUE(write_settings(home_, agent_, ws_, {}, path));
    json s = json::parse(std::ifstream(path));
    const auto allow_read = strings(s["sandbox"]["filesystem"]["allowRead"]);
    const auto deny_read = strings(s["sandbox"]["filesystem"]["denyRead"]);
    EXPECT_EQ(count(allow_read, work.string()), 1u);
    EXPECT_EQ(count(deny_read, (work / ".env").string()), 1u);
    EXPECT_EQ(count(deny_read, dir_.string()), 1u); // the tests' owner home
    EXPECT_EQ(count(deny_read, "/root"), 1u);

    permissions::Guard guard;
    guard.home = "/";
    // The guard is handed in directly, so the owner's home is "/" here whatever HOME says.
    const auto at_root = strings(agent_settings_with(home_, agent_, {}, guard, {})["sandbox"]["filesystem"]["denyRead"]);
    EXPECT_EQ(count(at_root, "/"), 0u);
}

// Each agent's claude keeps its temporary files in its own folder, which its commands may read and
// the other agents' may not.
TEST_F(LaunchTest, EachAgentGetsItsOwnPrivateTemporaryFolder) {
    const fs::path tmp = tmp_dir(home_, agent_);
    common::process::Spec command;
    // Does two things: creates the folder, and puts its path in the environment of the command
    // about to be started. Both variables must name the same folder.
    ASSERT_TRUE(use_own_tmp(home_, agent_, command));
    EXPECT_EQ(test_support::mode_of(tmp), 0700u);
    EXPECT_EQ(command.env.at("CLAUDE_CODE_TMPDIR"), tmp.string());
    EXPECT_EQ(command.env.at("TMPDIR"), tmp.string());

    // Made wider by hand: narrowed again, its files kept.
    spit(tmp / "reste", "x");
    // Opens the folder to everyone. The next call must bring it back to 0700 without recreating
    // it, or the file left inside would be lost.
    fs::permissions(tmp, fs::perms::all);
    ASSERT_TRUE(use_own_tmp(home_, agent_, command));
    EXPECT_EQ(test_support::mode_of(tmp), 0700u);
    EXPECT_TRUE(fs::exists(tmp / "reste"));

    // A link in its place would send the files elsewhere.
    fs::remove_all(tmp);
    fs::create_directory(dir_ / "ailleurs");
    fs::create_directory_symlink(dir_ / "ailleurs", tmp);
    auto refused = use_own_tmp(home_, agent_, command);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "le dossier temporaire " + home::quoted(tmp) +
                                   " n'est pas un dossier réel (lien ?) — lancement refusé");

    // The other agent must exist before the settings are written, because its deny rule comes from
    // the agents found in the store.
    ASSERT_TRUE(store::create(home_, store::NewAgent{"Veille", "veille", std::nullopt, std::nullopt}));
    const fs::path path = dir_ / "settings.json";
    ASSERT_TRUE(write_settings(home_, agent_, ws_, {}, path));
    const json s = json::parse(std::ifstream(path));
    const std::string h = fs::canonical(home_.root).string();
    EXPECT_EQ(count(strings(s["sandbox"]["filesystem"]["allowRead"]), h + "/agents/" + agent_ + "/tmp"), 1u);
    // The rule covers the other agent's whole folder, and with it that agent's temporary files.
    EXPECT_EQ(count(strings(s["permissions"]["deny"]), "Read(/" + h + "/agents/veille/**)"), 1u);
}

TEST_F(LaunchTest, DecisionsOnPermissionRequests) {
    // No agent has this id, so its configuration cannot be read. The answer is a refusal, not a
    // question put to the owner.
    auto deny = decide_ask(*ctx_, "absent", "r0", "Read", json{{"file_path", "/x"}});
    EXPECT_EQ(deny.kind, AskDecision::Kind::Deny);
    EXPECT_EQ(deny.message, "Configuration de l'agent illisible : refusé par prudence.");

    auto local = decide_ask(*ctx_, agent_, "r1", "SandboxNetworkAccess", json{{"host", "127.0.0.1"}});
    EXPECT_EQ(local.kind, AskDecision::Kind::Deny);
    EXPECT_EQ(local.message, "Accès réseau refusé : hôte local, privé ou invalide (jamais accordé).");

    // A name that does not resolve is never granted.
    auto unresolved = decide_ask(*ctx_, agent_, "r2", "SandboxNetworkAccess", json{{"host", "nothing.invalid"}});
    // The .invalid domain is reserved and does not resolve, so the outcome does not depend on the
    // network of the machine running the test.
    EXPECT_EQ(unresolved.kind, AskDecision::Kind::Deny);
    EXPECT_EQ(unresolved.message, local.message);

    auto sudo = decide_ask(*ctx_, agent_, "r3", "Bash", json{{"command", "sudo reboot"}});
    ASSERT_EQ(sudo.kind, AskDecision::Kind::Ask);
    // Must be fatal: the lines below read through pending, which would be empty if no question had
    // been recorded.
    ASSERT_TRUE(sudo.pending);
    EXPECT_EQ(sudo.pending->agent, agent_);
    EXPECT_EQ(sudo.pending->request_id, "r3");
    EXPECT_EQ(sudo.pending->tool, "Bash");
    // The pending question has an id of its own, separate from the request id "r3" that came with
    // the call.
    EXPECT_EQ(sudo.pending->id.size(), 36u);
    EXPECT_GT(sudo.pending->asked_ms, 0);

    // An empty tool name with a null input must neither throw nor be allowed; it falls back to
    // asking.
    auto unknown_tool = decide_ask(*ctx_, agent_, "r4", "", json(nullptr));
    EXPECT_EQ(unknown_tool.kind, AskDecision::Kind::Ask);
}

TEST(SettingsPaths, LexicalFormDropsDotsComponentByComponent) {
    // A ".." with nothing left to remove is dropped: "/a/../.." stops at "/", and "a/../../b"
    // gives "b", not "../b". A relative path stays relative despite the function's name, and a
    // trailing slash goes.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/./b/../c", "/a/c"}, {"/a/b/", "/a/b"}, {"/a//b", "/a/b"},   {"/..", "/"},
        {"/a/../..", "/"},       {"/a/b/../../c", "/c"}, {"a/../../b", "b"}, {"./a/.", "a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lexical_abs(in), want) << in;
}

TEST_F(LaunchTest, SpellingsGoThroughTheNearestExistingAncestor) {
    fs::create_directories(dir_ / "real" / "sub");
    fs::create_directory_symlink(dir_ / "real", dir_ / "via");
    // The expected lists take dir_ as already resolved. Were it reached through a link, even the
    // plain paths would have two spellings and the cases would fail for no good reason.
    if (fs::canonical(dir_) != dir_) GTEST_SKIP() << "the temporary folder is reached through a link";
    const std::string real = (dir_ / "real").string();
    const std::string via = (dir_ / "via").string();
    struct Case {
        fs::path path;
        std::vector<std::string> want;
    };
    // The resolved spelling comes first and the lexical one second; when they are equal only one
    // is returned. For "via/sub/../gone" the dots go first, giving "via/gone", then the link
    // resolves to "real/gone".
    const std::vector<Case> cases = {
        {dir_ / "real" / "sub", {real + "/sub"}},
        {dir_ / "via" / "sub", {real + "/sub", via + "/sub"}},
        // Missing components come back after the resolved ancestor, in their order.
        {dir_ / "via" / ".aws" / "credentials", {real + "/.aws/credentials", via + "/.aws/credentials"}},
        {dir_ / "via" / "x" / "", {real + "/x", via + "/x"}},
        {dir_ / "via" / "sub" / ".." / "gone", {real + "/gone", via + "/gone"}},
        {dir_ / "real" / "." / "gone", {real + "/gone"}},
        {"/nowhere-kestrune/a/../b", {"/nowhere-kestrune/b"}},
        {"/nowhere-kestrune/a", {"/nowhere-kestrune/a"}},
        {"relative-kestrune/x", {"relative-kestrune/x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(spellings_of(c.path), c.want) << c.path;
}

TEST_F(LaunchTest, HomeThroughALinkGetsEveryDaemonRuleTwice) {
    ASSERT_TRUE(store::create(home_, store::NewAgent{"Veille", "veille", std::nullopt, std::nullopt}));
    fs::create_directory_symlink(home_.root, dir_ / "via");
    const std::string h = fs::canonical(home_.root).string();
    const std::string l = (dir_ / "via").string();
    // The agent itself is left out of the list, as the settings must not deny it its own folder.
    const std::vector<std::string> others = other_agent_ids(home_, agent_);
    ASSERT_EQ(others, std::vector<std::string>{"veille"});

    // 25 protected paths and one per other agent, each read and edit; 19 own rules; 26 write-protected.
    for (const auto& [root, spellings] : {std::pair{home_.root, 1u}, std::pair{dir_ / "via", 2u}}) {
        // The default guard has no owner home and no configuration folders, so the totals below
        // count the daemon's rules alone.
        json s = agent_settings_with(home::Home{root}, agent_, others, permissions::Guard{}, {});
        const auto deny = strings(s["permissions"]["deny"]);
        const auto no_write = strings(s["sandbox"]["filesystem"]["denyWrite"]);
        // The 26 is the 25 protected paths plus the one other agent. One spelling gives 2 * 26 +
        // 19 = 71 rules, and the home through the link gives 142. Adding a protected path changes
        // this total and the one for denyWrite.
        EXPECT_EQ(deny.size(), spellings * (2 * 26 + 19)) << root;
        EXPECT_EQ(no_write.size(), spellings * 26) << root;
        // The daemon home, then where people's files live; no owner home is known here.
        EXPECT_EQ(strings(s["sandbox"]["filesystem"]["denyRead"]),
                  (std::vector<std::string>{h, "/home", "/Users", "/root", "/run/user", "/media", "/run/media", "/mnt",
                                            "/srv", "/var/mail", "/var/spool/mail"}))
            << root;
        // The workspace is allowed by its resolved path even when the home was given as a link,
        // matching the single resolved home in denyRead.
        EXPECT_EQ(s["sandbox"]["filesystem"]["allowRead"][0], h + "/agents/" + agent_ + "/workspace") << root;
        // Ties the generator to the checker: settings built here must satisfy the same strict test
        // that refuses altered ones further down.
        EXPECT_TRUE(sandbox_settings_strict(s)) << root;
        for (const auto& spelling : spellings == 1 ? std::vector{h} : std::vector{h, l}) {
            // Adds the extra leading slash of permission rules. The sandbox lists below take the
            // bare spelling instead.
            const std::string p = "/" + spelling;
            EXPECT_EQ(deny.front().rfind("Read(/", 0), 0u);
            for (const auto& rule : {"Read(" + p + "/dudove.json)", "Edit(" + p + "/state.db-shm)",
                                     "Read(" + p + "/browser/**)", "Edit(" + p + "/agents/veille/**)",
                                     "Edit(" + p + "/agents/" + agent_ + "/workspace/.claude/**)",
                                     "Read(" + p + "/optimizer/**)", "Edit(" + p + "/agents/" + agent_ + "/task-runs.jsonl)",
                                     "Edit(" + p + "/agents/" + agent_ + "/queue.journal)"})
                EXPECT_EQ(count(deny, rule), 1u) << rule;
            // The agent's own workspace is writable but not the .claude inside it, so a command
            // cannot change the configuration its claude would load.
            for (const auto& path : {spelling + "/agents/" + agent_ + "/workspace/.claude", spelling + "/browser",
                                     spelling + "/agents/" + agent_ + "/team", spelling + "/optimizer",
                                     spelling + "/agents/" + agent_ + "/queue.journal"})
                EXPECT_EQ(count(no_write, path), 1u) << path;
        }
        for (const auto& rule : deny) EXPECT_EQ(rule.find("/agents/" + agent_ + "/**"), std::string::npos) << rule;
    }
}

TEST_F(LaunchTest, OwnerCredentialsAndConfigurationFolders) {
    // The owner's home through a link, without ".aws": its rules come from the nearest ancestor.
    fs::create_directories(dir_ / "owner" / ".ssh");
    // The guard is given the link, so each owner rule is expected under both the real folder and
    // the link.
    fs::create_directory_symlink(dir_ / "owner", dir_ / "owner-via");
    const fs::path conf = dir_ / "conf";
    fs::create_directories(conf / "projects" / "mine");
    fs::create_directories(conf / "projects" / "theirs");
    fs::create_directories(conf / "shell-snapshots");
    fs::create_directories(conf / "todos");
    spit(conf / ".claude.json", "{}");
    spit(conf / "history.jsonl", "");
    permissions::Guard guard;
    guard.home = dir_ / "owner-via";
    guard.claude_dirs = {conf};
    // Names the project folder that belongs to this agent; the other one under projects stands for
    // somebody else's sessions.
    guard.own_projects = {"mine"};

    json s = agent_settings_with(home_, agent_, {}, guard, {"api.example.com"});
    const auto deny = strings(s["permissions"]["deny"]);
    const auto deny_read = strings(s["sandbox"]["filesystem"]["denyRead"]);
    const auto allow_read = strings(s["sandbox"]["filesystem"]["allowRead"]);
    const std::string owner = fs::canonical(dir_ / "owner").string();
    const std::string via = (dir_ / "owner-via").string();
    const std::string c = fs::canonical(conf).string();
    for (const auto& base : {owner, via}) {
        // The folder does not exist, yet its rule is expected under both spellings, so a secret
        // created later is already covered.
        EXPECT_EQ(count(deny, "Read(/" + base + "/.aws/**)"), 1u) << base;
        EXPECT_EQ(count(deny, "Read(/" + base + "/.aws)"), 0u) << base;
        EXPECT_EQ(count(deny, "Read(/" + base + "/.ssh/**)"), 1u) << base;
        EXPECT_EQ(count(deny, "Read(/" + base + "/.netrc)"), 1u) << base;
        EXPECT_EQ(count(deny_read, base + "/.aws"), 1u) << base;
        // The owner's other secrets, and the histories by name.
        EXPECT_EQ(count(deny, "Read(/" + base + "/.config/google-chrome/**)"), 1u) << base;
        EXPECT_EQ(count(deny, "Read(/" + base + "/.pgpass)"), 1u) << base;
        EXPECT_EQ(count(deny_read, base + "/.local/share/keyrings"), 1u) << base;
        // The star is kept as a pattern in the rule, so a file such as .bash_history is covered
        // without being listed by name.
        EXPECT_EQ(count(deny, "Read(/" + base + "/*_history)"), 1u) << base;
        EXPECT_EQ(count(deny_read, base + "/*_history"), 1u) << base;
        EXPECT_EQ(count(deny_read, base + "/.local/share/*/*_history"), 1u) << base;
        EXPECT_EQ(count(deny, "Read(/" + base + "/.var/app/**)"), 1u) << base;
        EXPECT_EQ(count(deny, "Read(/" + base + "/.my.cnf)"), 1u) << base;
        EXPECT_EQ(count(deny_read, base + "/.config/sops"), 1u) << base;
    }
    // The daemon home, each secret and history pattern under both spellings, the configuration folder,
    // the owner's whole home under both, and the ten places of other people's files.
    EXPECT_EQ(deny_read.size(), 1 + 2 * (48 + 2) + 1 + 2 + 10u);
    EXPECT_EQ(count(deny_read, owner), 1u);
    EXPECT_EQ(count(deny_read, via), 1u);
    EXPECT_EQ(count(deny_read, "/home"), 1u);
    // The sandbox hides the configuration folder whole and reopens parts through allowRead, while
    // the permission rules name its entries one by one.
    EXPECT_EQ(count(deny_read, c), 1u);
    EXPECT_EQ(count(deny, "Read(/" + c + "/.claude.json)"), 1u);
    EXPECT_EQ(count(deny, "Read(/" + c + "/todos)"), 1u);
    EXPECT_EQ(count(deny, "Read(/" + c + "/todos/**)"), 1u);
    EXPECT_EQ(count(deny, "Read(/" + c + "/history.jsonl)"), 1u);
    EXPECT_EQ(count(deny, "Read(/" + c + "/projects/theirs/**)"), 1u);
    // No deny rule may touch what the agent needs back: its own project, the shell snapshots, or
    // the projects folder as a whole, which would take its own project with it.
    for (const auto& rule : deny) {
        EXPECT_EQ(rule.find("/projects/mine"), std::string::npos) << rule;
        EXPECT_EQ(rule.find("shell-snapshots"), std::string::npos) << rule;
        EXPECT_NE(rule, "Read(/" + c + "/projects)") << rule;
    }
    EXPECT_EQ(count(allow_read, c + "/projects/mine"), 1u);
    EXPECT_EQ(count(allow_read, c + "/shell-snapshots"), 1u);
    EXPECT_EQ(s["sandbox"]["network"], json({{"allowedDomains", {"api.example.com"}}}));
}

TEST(SettingsStrictness, EveryMemberMustBeTheExactBoolean) {
    const json strict = {{"sandbox",
                          {{"enabled", true},
                           {"failIfUnavailable", true},
                           {"allowUnsandboxedCommands", false},
                           {"autoAllowBashIfSandboxed", false}}}};
    // The unaltered settings must pass first; otherwise the refusals below would prove nothing
    // about the member each case changes.
    EXPECT_TRUE(sandbox_settings_strict(strict));
    struct Case {
        const char* key;
        json value; // null: member removed
    };
    // Values that merely look right are refused too: the string "true", the number 1 for true and
    // the number 0 for false do not count as booleans, and a missing member is not given a
    // default.
    const Case cases[] = {
        {"enabled", false},          {"enabled", "true"},          {"enabled", 1},   {"enabled", nullptr},
        {"failIfUnavailable", false}, {"failIfUnavailable", nullptr}, {"allowUnsandboxedCommands", true},
        {"allowUnsandboxedCommands", 0}, {"allowUnsandboxedCommands", nullptr}, {"autoAllowBashIfSandboxed", true},
        {"autoAllowBashIfSandboxed", "false"}, {"autoAllowBashIfSandboxed", nullptr},
    };
    for (const auto& c : cases) {
        // Starts again from the strict settings, so that exactly one member is wrong in each case.
        json s = strict;
        if (c.value.is_null()) s["sandbox"].erase(c.key);
        else s["sandbox"][c.key] = c.value;
        EXPECT_FALSE(sandbox_settings_strict(s)) << c.key << " = " << c.value.dump();
    }
    // A missing sandbox, a sandbox that is not an object and a root that is not an object must
    // give false, not an exception.
    EXPECT_FALSE(sandbox_settings_strict(json::object()));
    EXPECT_FALSE(sandbox_settings_strict(json{{"sandbox", true}}));
    EXPECT_FALSE(sandbox_settings_strict(json::array()));
}

TEST_F(LaunchTest, SandboxProbeRunsTheRealSandbox) {
    common::ManualClock clock;
    SandboxProbe real(clock);
    // Needs the system's real sandbox tools to be installed and usable by the account that runs
    // the tests.
    EXPECT_TRUE(real.works(home_.root));
    EXPECT_TRUE(sandbox_confined(home_, agent_, real));

    // The same check run without confinement sees the home: the probe is not fooled.
    script(dir_ / "unconfined", R"(while [ "$1" != /bin/sh ]; do shift; done; exec "$@")");
    SandboxProbe open(clock, {(dir_ / "unconfined").string(), "", std::chrono::milliseconds(3000)});
    EXPECT_FALSE(open.works(home_.root));

    // Claude Code cannot proxy the network of its commands without socat.
    auto tools = SandboxTools::system();
    // Only the proxy is replaced, so a refusal here comes from that tool and not from the sandbox,
    // which has just been seen to work.
    tools.proxy = (dir_ / "no-socat").string();
    SandboxProbe no_proxy(clock, tools);
    EXPECT_FALSE(no_proxy.works(home_.root));
}

TEST_F(LaunchTest, FailedProbeIsCachedForAMinute) {
    test_support::LogCapture logs;
    common::ManualClock clock;
    // A sandbox program that does not exist makes each real attempt fail at once and log the
    // warning, so counting warnings counts attempts.
    SandboxProbe probe(clock, {(dir_ / "no-bwrap").string(), "socat", std::chrono::milliseconds(3000)});
    const std::string warning = "bac à sable indisponible : classement strict des commandes";
    EXPECT_FALSE(sandbox_confined(home_, agent_, probe));
    EXPECT_EQ(logs.count(warning), 1u);
    // The first failure is kept for 60,000 ms: at 59,999 the stored answer still serves, and one
    // more millisecond makes the next call probe again.
    clock.advance_ms(59'999);
    EXPECT_FALSE(sandbox_confined(home_, agent_, probe));
    EXPECT_EQ(logs.count(warning), 1u); // not probed again
    clock.advance_ms(1);
    EXPECT_FALSE(sandbox_confined(home_, agent_, probe));
    EXPECT_EQ(logs.count(warning), 2u);
    // The state line is logged on each of the three calls, cached or not, while the warning
    // appeared only for the two real attempts.
    EXPECT_EQ(logs.count("bac à sable : état"), 3u);
}

TEST_F(LaunchTest, ConcurrentCallersShareOneProbe) {
    test_support::LogCapture logs;
    common::ManualClock clock;
    SandboxProbe probe(clock, {(dir_ / "no-bwrap").string(), "", std::chrono::milliseconds(3000)});
    // Starts at -1, so a caller that never wrote its answer would show. The elements are int
    // because threads writing neighbouring bits of a vector<bool> would race.
    std::vector<int> answers(4, -1);
    {
        // The jthreads join when this vector leaves the inner scope, so the answers are read only
        // after all four callers have finished.
        std::vector<std::jthread> callers;
        for (auto& answer : answers)
            callers.emplace_back([&] { answer = sandbox_confined(home_, agent_, probe) ? 1 : 0; });
    }
    EXPECT_EQ(answers, std::vector<int>(4, 0));
    // The clock does not move, so one warning means the callers either waited for the same probe
    // or took its stored result.
    EXPECT_EQ(logs.count("bac à sable indisponible"), 1u);
}

TEST_F(LaunchTest, HangingSandboxIsKilledAtItsLimit) {
    // With exec, sleep takes the place of the shell, so killing the started process ends the sleep
    // itself and leaves no child behind.
    script(dir_ / "hang", "exec sleep 30");
    common::ManualClock clock;
    SandboxProbe probe(clock, {(dir_ / "hang").string(), "", std::chrono::milliseconds(200)});
    // Measured with the real clock, since the manual one stands still. Five seconds leaves room
    // for a slow machine beyond the 200 ms limit, yet stays far below the 30 seconds of the sleep.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe.works(home_.root));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LaunchTest, ShellRequestsFollowTheProbe) {
    common::ManualClock clock;
    // /bin/true stands for a sandbox that works; a missing program for one that does not.
    SandboxProbe works(clock, {"/bin/true", "", std::chrono::milliseconds(3000)});
    SandboxProbe broken(clock, {(dir_ / "no-bwrap").string(), "", std::chrono::milliseconds(3000)});
    const json rm = {{"command", "rm notes.txt"}};
    // The same command is allowed when the sandbox works and becomes a question when it does not,
    // so the probe's answer alone decides here.
    EXPECT_EQ(decide_ask(*ctx_, agent_, "r1", "Bash", rm, works).kind, AskDecision::Kind::Allow);
    EXPECT_EQ(decide_ask(*ctx_, agent_, "r2", "Bash", rm, broken).kind, AskDecision::Kind::Ask);
    // Monitor requests carry a shell command too and get the same decision as Bash.
    EXPECT_EQ(decide_ask(*ctx_, agent_, "r3", "Monitor", rm, works).kind, AskDecision::Kind::Allow);
    // Confined or not, sudo asks.
    EXPECT_EQ(decide_ask(*ctx_, agent_, "r4", "Bash", json{{"command", "sudo reboot"}}, works).kind,
              AskDecision::Kind::Ask);
}

TEST_F(LaunchTest, ChiefJobsClosedUnderEverySpelling) {
    fs::create_directories(dir_ / "real-ws");
    fs::create_directory_symlink(dir_ / "real-ws", dir_ / "ws");
    const fs::path path = dir_ / "chief-settings.json";
    ASSERT_TRUE(write_settings(home_, agent_, ws_, {}, path));
    // Kept so that the entries added by the call can be told from those write_settings had already
    // put there.
    const json before = json::parse(std::ifstream(path));
    ASSERT_TRUE(close_chief_jobs(path, dir_ / "ws"));
    const json after = json::parse(std::ifstream(path));
    // The file is rewritten by the call and must still be readable and writable by its owner
    // alone.
    EXPECT_EQ(test_support::mode_of(path), 0600u);

    // The jobs folder does not exist in this workspace; its spellings come from the workspace
    // folder above it, the resolved one before the link.
    const std::string real = fs::canonical(dir_ / "real-ws").string() + "/jobs";
    const std::string lex = (dir_ / "ws" / "jobs").string();
    // What the call appended at the end of the list at `at`.
    auto added = [&](const char* at) {
        const json::json_pointer ptr(at);
        auto all = strings(after.at(ptr));
        // Takes what follows the old length, so the comparison also fixes the order of the new
        // entries. It holds because the call appends and does not insert.
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before.at(ptr).size()), all.end());
    };
    EXPECT_EQ(added("/permissions/deny"),
              (std::vector<std::string>{"Read(/" + real + "/**)", "Edit(/" + real + "/**)", "Read(/" + lex + "/**)",
                                        "Edit(/" + lex + "/**)"}));
    EXPECT_EQ(added("/sandbox/filesystem/denyRead"), (std::vector<std::string>{real, lex}));
    EXPECT_EQ(added("/sandbox/filesystem/denyWrite"), (std::vector<std::string>{real, lex}));

    // A member that is not a list is left as it is.
    spit(path, R"({"permissions":{"deny":"x"},"sandbox":{"filesystem":{"denyRead":[]}}})");
    // The deny member is a string and stays "x", and the missing denyWrite is not created. Only
    // the existing denyRead list receives the jobs folder.
    ASSERT_TRUE(close_chief_jobs(path, ws_));
    const std::string own = fs::canonical(ws_).string() + "/jobs";
    EXPECT_EQ(json::parse(std::ifstream(path)),
              json::parse(R"({"permissions":{"deny":"x"},"sandbox":{"filesystem":{"denyRead":[")" + own + R"("]}}})"));

    const std::pair<std::string, std::string> broken[] = {
        {"{not json", "réglages illisibles : "},
        {"", "réglages illisibles : No such file or directory"},
    };
    // An empty text means that no file is written, so the second case is a missing file and not an
    // empty one.
    for (const auto& [text, want] : broken) {
        // Without this the broken file of the first case would still be there when the missing one
        // is tried.
        fs::remove(path);
        if (!text.empty()) spit(path, text);
        auto r = close_chief_jobs(path, ws_);
        ASSERT_FALSE(r) << text;
        // Only the start is compared, because after an invalid text the rest of the message is the
        // detail of the parse error. For a missing file the whole message is known and is compared
        // in full below.
        EXPECT_EQ(r.error().text.rfind(want, 0), 0u) << r.error();
        if (text.empty()) {
            EXPECT_EQ(r.error().text, want);
        }
    }
}

} // namespace
} // namespace dudove::runner
