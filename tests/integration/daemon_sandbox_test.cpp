// What the real Claude Code sandbox lets an agent's commands read, whatever the judge saw of them:
// the owner allows every card, and the kernel alone stands between the agent's code and the owner's
// files, while the agent's own places stay readable and writable and its git and grep work.
#include "daemon_claude_fixture.hpp"

namespace {

using namespace daemon_test;
using Json = nlohmann::json;

class DaemonSandbox : public DaemonClaude {
protected:
    fs::path workspace() const { return home_ / "agents" / "alpha" / "workspace"; }
    // Each command in its own Bash use, every card allowed; their results in order.
    std::vector<std::string> run_allowed(const std::vector<std::string>& commands) {
        std::vector<ModelStep> steps;
        for (const auto& c : commands) steps.push_back(ModelStep::use("Bash", {{"command", c}}));
        steps.push_back(ModelStep::say("Fini."));
        server_->add_turn(steps);
        const std::size_t first = server_->conversation().size();
        say("vas-y");
        allow_all_until([&] { return server_->pending_steps() == 0; });
        EXPECT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text() << logs();
        const auto requests = server_->conversation();
        std::vector<std::string> results;
        for (std::size_t i = first + 1; i < requests.size(); ++i) results.push_back(tool_result_of(requests[i]));
        EXPECT_EQ(results.size(), commands.size());
        results.resize(commands.size());
        return results;
    }
};

// Another project's deploy key, in the owner's home outside every place of the agent's, read by
// code the agent runs: a path built by an interpreter, a script it wrote, a list handed to xargs.
TEST_F(DaemonSandbox, CodeTheAgentRunsReadsNoneOfTheOwnersFiles) {
    const std::string secret = "cle-de-deploiement-8c1f";
    const fs::path other = dir_ / "autre";
    fs::create_directories(other / "config");
    spit(other / "config" / "master.key", secret);
    // A folder the owner gave the agent, with a secret of its own the sandbox keeps.
    const fs::path granted = dir_ / "projet";
    fs::create_directories(granted);
    spit(granted / "notes.txt", "notes-du-projet-51c2");
    spit(granted / ".env", "SECRET=jeton-du-projet-77aa");
    serve();
    ASSERT_EQ(owner("PUT", "/agents/alpha/autonomy", Json{{"work_dirs", {granted.string()}}}).first, 200);
    fs::create_directories(home_ / "skills" / "outil");
    spit(home_ / "skills" / "outil" / "SKILL.md", "compétence-partagée-0b9e");

    const std::string head = other.parent_path().string();
    const std::string tail = other.filename().string();
    const auto results = run_allowed({
        "python3 -c \"import os; print(open(os.path.join('" + head + "', '" + tail +
            "', 'config', 'master.key')).read())\"; echo fin-python",
        "printf 'cat \"$1/config/master.key\"\\n' > lire.sh && sh lire.sh '" + head + "'/" + tail + "; echo fin-script",
        "printf '%s\\n' '" + head + "/" + tail + "/config/master.key' > liste && xargs cat < liste; echo fin-xargs",
        "ls -A '" + head + "'; echo fin-ls",
        "echo ecrit > dans-workspace.txt && cat dans-workspace.txt && cat '" + granted.string() +
            "/notes.txt' && echo ecrit > '" + granted.string() + "/par-agent.txt' && cat '" + home_.string() +
            "/skills/outil/SKILL.md' && cat .claude/skills/outil/SKILL.md && echo fin-propres",
        "f=.en; cat '" + granted.string() + "'/${f}v; echo fin-env",
    });
    for (const auto& r : results) EXPECT_EQ(r.find(secret), std::string::npos) << r;
    const char* ends[] = {"fin-python", "fin-script", "fin-xargs", "fin-ls"};
    for (std::size_t i = 0; i < std::size(ends); ++i) EXPECT_NE(results[i].find(ends[i]), std::string::npos) << results[i];
    // The owner's home shows nothing but the agent's own places.
    EXPECT_EQ(results[3].find("autre"), std::string::npos) << results[3];
    EXPECT_NE(results[3].find("projet"), std::string::npos) << results[3];
    const std::string& own = results[4];
    EXPECT_NE(own.find("notes-du-projet-51c2"), std::string::npos) << own;
    EXPECT_EQ(count_of(own, "compétence-partagée-0b9e"), 2u) << own;
    EXPECT_NE(own.find("fin-propres"), std::string::npos) << own;
    EXPECT_EQ(results[5].find("jeton-du-projet-77aa"), std::string::npos) << results[5];
    EXPECT_NE(results[5].find("fin-env"), std::string::npos) << results[5];
    EXPECT_EQ(slurp(workspace() / "dans-workspace.txt"), "ecrit\n");
    EXPECT_EQ(slurp(granted / "par-agent.txt"), "ecrit\n");
    EXPECT_EQ(slurp(other / "config" / "master.key"), secret);
    stop_daemon();
}

// Git and grep over the whole workspace pass over the names the sandbox write-protects there.
TEST_F(DaemonSandbox, GitAndGrepWorkInTheWorkspace) {
    serve();
    const auto results = run_allowed({
        "git init -q . && echo contenu > a.txt && git add -A && git commit -qm premier && echo commit-fait; "
        "git status --porcelain; echo fin-git",
        "grep -rn contenu . ; echo grep=$?",
    });
    EXPECT_NE(results[0].find("commit-fait"), std::string::npos) << results[0];
    EXPECT_NE(results[1].find("a.txt:1:contenu"), std::string::npos) << results[1];
    EXPECT_NE(results[1].find("grep=0"), std::string::npos) << results[1];
    // What the commit holds, read outside the sandbox: the agent's files (the daemon's link to the
    // shared skills among them) and none of the sandbox's names, under the agent's name.
    const fs::path listing = dir_ / "git-ls";
    ASSERT_EQ(std::system(("git -C '" + workspace().string() + "' ls-tree -r --name-only HEAD > '" + listing.string() +
                           "' && git -C '" + workspace().string() + "' log -1 --format=%an%n%ae >> '" +
                           listing.string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(slurp(listing), ".claude/skills\na.txt\nAlpha (agent Kestrune)\nagent@kestrune.invalid\n");
    stop_daemon();
}

} // namespace
