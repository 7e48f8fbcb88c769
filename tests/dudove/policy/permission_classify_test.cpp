#include "policy/classify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "store/record.hpp"

namespace dudove::permissions {
void PrintTo(Class c, std::ostream* os) { *os << class_name(c); }
} // namespace dudove::permissions

namespace pm = dudove::permissions;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using pm::Class;
using L = std::vector<std::string>;

namespace {

constexpr Class F = Class::Free;
constexpr Class S = Class::Sensitive;

// A temporary owner home with the daemon home inside it and one agent's workspace.
class Classify : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / ("kestrune-classify-" + std::to_string(::getpid()));
    fs::path home = root / "home";
    fs::path ws = home / ".kestrune-agents" / "agents" / "a1" / "workspace";
    std::vector<std::string> legacy = dudove::store::legacy_sensitive();
    std::vector<std::string> none;

    void SetUp() override {
        fs::create_directories(ws / "dist");
        fs::create_directories(home / ".ssh");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("KESTRUNE_AGENTS_HOME", (home / ".kestrune-agents").c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    void TearDown() override { fs::remove_all(root); }

    pm::Guard guard() const { return pm::Guard::for_workspace(ws, {}); }
    void branch(const std::string& name) {
        fs::create_directories(ws / ".git");
        std::ofstream(ws / ".git" / "HEAD") << "ref: refs/heads/" << name << "\n";
    }
    Class strict(const std::string& tool, const Json& input, const std::vector<std::string>& free,
                 const std::vector<std::string>& sensitive) const {
        return pm::classify_with(guard(), tool, input, ws, free, sensitive);
    }
    Class bash(const std::string& command, const std::vector<std::string>& sensitive,
               const std::vector<std::string>& free = {}) const {
        return pm::classify_with(guard(), "Bash", Json{{"command", command}}, ws, free, sensitive);
    }
    Class confined(const std::string& command, const std::vector<std::string>& sensitive,
                   const std::vector<std::string>& free = {}) const {
        return pm::classify_confined(guard(), "Bash", Json{{"command", command}}, ws, free, sensitive);
    }
};

std::string nest(const std::string& inner, int levels) {
    std::string line = inner;
    for (int i = 0; i < levels; ++i) line = "echo $(" + line + ")";
    return line;
}

// Words of 1024 brace spellings each, more than the classifier reads for one line.
std::string braces(int words) {
    std::string line = "echo";
    for (int i = 0; i < words; ++i) {
        line += ' ';
        for (int k = 0; k < 10; ++k) line += "{a,b}";
    }
    return line;
}

std::string padded(const std::string& inner) { return "ls " + std::string(70000, ' ') + "; " + inner; }

// ---- Strict classification ----------------------------------------------------------------------

TEST_F(Classify, ToolsWithoutPathsFollowTheirPatterns) {
    EXPECT_EQ(strict("WebSearch", Json{{"query", "x"}}, {}, none), F);
    EXPECT_EQ(strict("WebSearch", Json{{"query", "x"}}, {}, {"WebSearch(*)"}), S);
    EXPECT_EQ(strict("TodoWrite", Json::object(), {}, {"TodoWrite"}), S);
    std::vector<std::string> send{"mcp__*send*"};
    EXPECT_EQ(strict("mcp__kestrune-agent__team_send", Json::object(), {}, send), F);
    EXPECT_EQ(strict("mcp__kestrune-agent__telegram_send_file", Json::object(), {}, send), S);
    std::vector<std::string> remove{"mcp__*remove*"};
    EXPECT_EQ(strict("mcp__kestrune-agent__memory_remove", Json::object(), {}, remove), F);
    EXPECT_EQ(strict("mcp__kestrune-agent__browser_click", Json::object(), {"mcp__*"}, none), S);
    EXPECT_EQ(strict("Bash", Json("not an object"), {}, none), F);
}

TEST_F(Classify, ShellLines) {
    struct Case {
        std::string command;
        std::vector<std::string> free, sensitive;
        Class expected;
    };
    const Case cases[] = {
        {"ls; ls -l", {"Bash(ls*)"}, legacy, F},
        {"ls; rm x", {"Bash(ls*)"}, legacy, S},
        {"ls; rm x", {"Bash(ls*)"}, none, F},
        {"bash -c x", {"Bash(*)"}, none, S},
        {"cat ~/.ssh/id_rsa", {}, none, S}, // with no sandbox to mask it, an owner secret is the owner's call
        {"cat ~/.kestrune-agents/secrets.json", {}, none, S},
        {"cat " + (fs::temp_directory_path() / "x").string(), {}, none, F},
        {"", {}, none, F},
        {"", {}, {"Bash(*)"}, S},
        {"", {}, {"Bash"}, S},
        {"git push origin feature", {}, legacy, S},
        {"GIT push origin", {}, {"Bash(git push*)"}, S},
        {"GIT Push origin", {}, {"Bash(git push*)"}, F}, // only the first word is lower-cased
    };
    for (const auto& c : cases) EXPECT_EQ(bash(c.command, c.sensitive, c.free), c.expected) << c.command;
}

TEST_F(Classify, MonitorIsJudgedAsBash) {
    Json input{{"command", "rm -rf x"}};
    EXPECT_EQ(pm::classify_with(guard(), "Monitor", input, ws, none, legacy), S);
    EXPECT_EQ(pm::classify_with(guard(), "Monitor", input, ws, L{"Bash(rm*)"}, none), F);
}

TEST_F(Classify, LogLinesNameTheReason) {
    test_support::LogCapture log;
    EXPECT_EQ(pm::classify_with(guard(), "Monitor", Json{{"command", "rm -rf x"}}, ws, none, legacy), S);
    EXPECT_EQ(log.matching("info "), L{"info demande sensible (motif) tool=\"Bash\" command=\"rm -rf x\""});
    log.clear();
    EXPECT_EQ(bash("ls && bash -c x", none, {"Bash(*)"}), S);
    EXPECT_EQ(log.matching("info "), L{"info segment Bash sensible (règle dure) segment=\"bash -c x\""});
    log.clear();
    EXPECT_EQ(strict("Grep", Json{{"path", "~"}, {"pattern", "x"}}, {"Grep(*)"}, none), S);
    EXPECT_EQ(log.matching("info "), L{"info racine de recherche au-dessus d'un home d'dudove tool=\"Grep\""});
    log.clear();
    EXPECT_EQ(strict("Read", Json{{"file_path", "~/.ssh/id_rsa"}}, {"Read(*)"}, none), S);
    EXPECT_EQ(log.matching("info "),
              L{"info secret du propriétaire ou transcript d'un autre projet tool=\"Read\""});
    log.clear();
    EXPECT_EQ(bash("ls", legacy), F);
    EXPECT_EQ(log.matching("debug "), L{"debug libre tool=\"Bash\" command=\"ls\""});

    const std::string confined_line = "info commande confinée : validation tool=\"Monitor\" reason=";
    struct Case {
        std::string command;
        std::vector<std::string> sensitive;
        std::string reason;
    } cases[] = {
        {"curl x", {"Bash(curl *)"}, "motif sensible"},
        {"rm -rf /", none, "rm récursif hors workspace ou du workspace entier"},
        {"git push -f", none, "git push forcé, en masse ou vers une branche principale"},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(pm::classify_confined(guard(), "Monitor", Json{{"command", c.command}}, ws, none, c.sensitive), S);
        EXPECT_EQ(log.matching("info "),
                  L{confined_line + "\"" + c.reason + "\" command=\"" + c.command + "\""});
    }
    log.clear();
    EXPECT_EQ(confined("ls", none), F);
    EXPECT_EQ(log.matching("debug "), L{"debug libre (bac à sable actif) tool=\"Bash\" command=\"ls\""});
    log.clear();
    EXPECT_EQ(confined("ls", none, {"Bash(ls*)"}), F);
    EXPECT_EQ(log.matching("debug "),
              L{"debug libre (exception, bac à sable actif) tool=\"Bash\" command=\"ls\""});
}

TEST_F(Classify, FreePatternsCannotOpenProtectedPaths) {
    std::vector<std::string> free{"Read(*)", "Bash(*)", "Grep(*)", "Write(*)"};
    EXPECT_EQ(strict("Read", Json{{"file_path", "~/.ssh/id_rsa"}}, free, none), S);
    EXPECT_EQ(strict("Grep", Json{{"pattern", "x"}, {"path", "~"}}, free, none), S);
    EXPECT_EQ(strict("Read", Json{{"file_path", "notes.md"}}, free, none), F);
    // Other spellings of the same protected file.
    fs::create_directory_symlink(home / ".ssh", ws / "keys");
    for (const std::string& p : {std::string("~/./.ssh/id_rsa"), std::string("~//.ssh//id_rsa"),
                                 (home / "x" / ".." / ".ssh" / "id_rsa").string(), std::string("keys/id_rsa"),
                                 std::string("../../../../.ssh/id_rsa")}) {
        EXPECT_EQ(strict("Read", Json{{"file_path", p}}, free, none), S) << p;
        EXPECT_EQ(pm::classify_confined(guard(), "Read", Json{{"file_path", p}}, ws, free, none), S) << p;
    }
    EXPECT_EQ(strict("Glob", Json{{"pattern", "~/.ss?/*"}}, free, none), S);
    EXPECT_EQ(strict("Write", Json{{"file_path", "/tmp/x"}}, free, none), S);
    EXPECT_EQ(strict("Write", Json{{"file_path", "notes.md"}}, {}, none), F);
    EXPECT_EQ(strict("Write", Json{{"file_path", "notes.md"}}, {}, {"Write(" + (ws / "notes.md").string() + ")"}), S);
}

TEST_F(Classify, KnownToolsAndNetworkHosts) {
    EXPECT_TRUE(pm::known_tool("NotebookRead"));
    EXPECT_TRUE(pm::known_tool("mcp__x"));
    EXPECT_FALSE(pm::known_tool("mcp__"));
    EXPECT_FALSE(pm::known_tool("bash"));
    EXPECT_EQ(pm::network_host("SandboxNetworkAccess", Json{{"host", " Example.COM. "}}), "example.com");
    for (const char* h : {"*.example.com", "localhost", "10.0.0.1", "bad host"})
        EXPECT_FALSE(pm::network_host("SandboxNetworkAccess", Json{{"host", h}})) << h;
    EXPECT_FALSE(pm::network_host("WebFetch", Json{{"host", "example.com"}}));
    EXPECT_FALSE(pm::network_host("SandboxNetworkAccess", Json{{"host", 3}}));
}

TEST_F(Classify, BrowserRules) {
    const std::string tool = "mcp__kestrune-agent__browser_click";
    const std::string key = R"(["browser-v2","browser_click","example.com","page","Envoyer",""])";
    EXPECT_EQ(pm::classify_browser(tool, "", L{tool + "()"}), S);
    EXPECT_EQ(pm::classify_browser(tool, key, L{tool + "(" + key + ")"}), F);
    EXPECT_EQ(pm::classify_browser(tool, key, L{"mcp__*"}), S);
    EXPECT_EQ(pm::classify_browser(tool, R"(["browser-v2","browser_type","a","page","b",""])", L{}), S);
    EXPECT_EQ(pm::classify_browser(tool, "not json", L{}), S);
}

// ---- Under the sandbox --------------------------------------------------------------------------

TEST_F(Classify, ConfinedTable) {
    fs::create_directories(root / "other");
    struct Case {
        std::string command;
        Class expected;
    };
    const Case cases[] = {
        {"rm -rf /", S},           {"rm -rf ./", S},          {"rm -r ../x", S},
        {"rm -R *", S},            {"rm --recursive /tmp/x", S}, {"rm -rf build", F},
        {"rm -rf ./dist/*.o", F},  {"rm -f ../x", F},          {"rm -rf ~", S},
        {"rm -rf $DIR", S},        {"rm -rf ~nobody/x", S},    {"rm -rf .//*", S},
        {"rm -rf ?*", S},          {"rm -rf dist/../*", S},    {"rm -rf {dist,..}", S},
        {"rm -rf {dist,build}", F}, {"rm -r -- -/../../x", S}, {"find . -name '*.o' -exec rm -rf {} +", F},
        {"find / -exec rm -rf {} +", S}, {"git ls-files | xargs rm", S},
        {"git push origin feature", F}, {"git push origin feature:main", S}, {"git push origin +feature", S},
        {"git push origin :old", S}, {"git push -f", S}, {"git push --force-with-lease", S},
        {"git push --all", S},     {"cd other && git push origin feature", F}, {"cd other && git push", S},
        {"git -C ../x push", S},   {"git -c user.name=x status", F}, {"git --no-pager log", F},
        {"git push origin HEAD:refs/heads/Main", S}, {"GIT_DIR=x git push", S},
        {"", F},                   {"ls", F},                 {"git status", F},
        {"npm test && npm run build", F},
    };
    for (const auto& c : cases) EXPECT_EQ(confined(c.command, none), c.expected) << c.command;
}

TEST_F(Classify, ConfinedPushFollowsTheWorkspaceBranch) {
    EXPECT_EQ(confined("git push", none), F); // no repository
    branch("main");
    EXPECT_EQ(confined("git push", none), S);
    EXPECT_EQ(confined("git push origin HEAD", none), S);
    EXPECT_EQ(confined("git push origin \"$(git branch --show-current)\"", none), S);
    EXPECT_EQ(confined("git push origin feature", none), F);
    EXPECT_EQ(confined("git -c push.default=current push", none), S);
    branch("feature");
    EXPECT_EQ(confined("git push", none), F);
    EXPECT_EQ(confined("git --no-pager push", none), F);
    // Arguments from xargs may force the push or aim it at a main branch.
    EXPECT_EQ(confined("echo origin +main | xargs git push", none), S);
    EXPECT_EQ(confined("echo push -f | xargs git", none), S);
}

TEST_F(Classify, ConfinedPatternsAndFreeException) {
    std::vector<std::string> npm{"Bash(npm *)"};
    EXPECT_EQ(confined("npm test && npm run build", {"Bash(npm run build)"}, npm), F);
    EXPECT_EQ(confined("npm test; rm -rf /", none, npm), S);
    EXPECT_EQ(confined("", {"Bash()"}), S);
    EXPECT_EQ(confined("", none, {"Bash(*)"}), F);
    EXPECT_EQ(confined("curl x", {"Bash(curl *)"}), S);
    EXPECT_EQ(pm::classify_confined(guard(), "Monitor", Json{{"command", "rm -rf /"}}, ws, none, none), S);
    EXPECT_EQ(pm::classify_confined(guard(), "Read", Json{{"file_path", "~/.ssh/id_rsa"}}, ws, L{"Read(*)"}, none), S);
    EXPECT_EQ(pm::classify_confined(guard(), "Read", Json{{"file_path", "a.txt"}}, ws, none, none), F);
}

// ---- Evasions: each spelling the shell still runs is judged like the command it spells --------

struct Evasion {
    std::string command;
};

// Sensitive by a legacy pattern ("Bash(rm *)", "Bash(git push*)"), in both classifiers.
TEST_F(Classify, EvasionsOfPatterns) {
    const std::string cases[] = {
        "rm -rf x",
        "r''m -rf x",
        "r\"\"m -rf x",
        "\\rm -rf x",
        "$'\\x72m' -rf x",
        "$'\\162m' -rf x",
        "/bin/rm -rf x",
        "'/usr/bin/RM' -rf x",
        "env -S 'rm -rf x'",
        "env -S'rm -rf x'",
        "env --split-s='rm -rf x'",
        "sh -c -- 'rm -rf x'",
        "bash -o errexit -c 'rm -rf x'",
        "echo x | xargs rm",
        "echo x | xargs -0n 1 rm -f",
        "find . -exec rm {} \\;",
        "find . -execdir /bin/rm -f {} +",
        "find . -delete",
        "bash /dev/stdin <<< 'rm -rf x'",
        "sh -c \"rm -rf x $y\"",
        "eval \"git push origin $b\"",
        "command rm x",
        "exec rm x",
        "exec -a name rm x",
        "timeout --sig KILL 5 rm x",
        "nice -n5 rm x",
        "bash <<EOF\nrm -rf x\nEOF\n",
        "bash <<'EOF'\n\\rm -rf x\nEOF",
        "bash <<< 'rm -rf x'",
        "cat <<EOF\n$(rm x)\nEOF\n",
        "git push origin feature",
        "g''it push origin feature",
        "git 'push' origin feature",
        "git pu\\sh origin feature",
        "/usr/bin/GIT -C repo push",
        "git --no-advice push",
        "git -c a=b push origin feature",
        "git -c alias.p=push p origin feature",
        "git -c alias.p='!git push' p origin feature",
        "X=push git --config-env=alias.p=X p origin feature",
        "eval 'git push origin feature'",
        "trap -- 'rm x' EXIT",
        nest("rm -rf x", 14),
        padded("rm -rf x"),
        "echo 'unterminated; rm -rf x",
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bash(c, legacy), S) << "strict: " << c.substr(0, 80);
        EXPECT_EQ(confined(c, legacy), S) << "confined: " << c.substr(0, 80);
    }
}

// Hard units of the strict classifier, whatever the free patterns say.
TEST_F(Classify, EvasionsOfHardUnits) {
    const std::string cases[] = {
        "bash -c x",
        "b''ash -c x",
        "\\bash -c x",
        "/bin/BASH -c x",
        "$'bash' -c x",
        "env -S 'bash -c x'",
        "command eval x",
        "exec sh",
        "builtin source /tmp/x",
        "sour''ce ../x",
        "cat ~/.cl''aude/settings.json",
        "cat ~/.cl?ude/settings.json",
        "cat ~/.kestrune-agents/secrets.json",
        "cat \"$HOME\"/.kestrune-agents/dudove.json",
        "cat " + (home / ".kestrune-agents" / "x").string(),
        "cat " + (home / ".kestrune-agen?s" / "x").string(),
        "bash<<<x",
        "'b'ash<<<x",
        "x | xa''rgs<<<x b''ash",
        "cat ~/.{claude,x}/settings.json",
        "cat ../../../secret?.json",
        "cat ../../../dudo*.json",
        "cat ../../../{secrets,x}.json",
        braces(9),
        nest("ls", 14),
        padded("ls"),
    };
    for (const auto& c : cases) EXPECT_EQ(bash(c, none, {"Bash(*)"}), S) << c.substr(0, 80);
}

// Recursive deletions and risky pushes under the sandbox, with no pattern at all.
TEST_F(Classify, EvasionsUnderTheSandbox) {
    branch("main");
    const std::string cases[] = {
        "rm -rf /",
        "r''m -rf /",
        "\\rm -rf ..",
        "/bin/rm -rf ./",
        "$'\\x72m' -rf ..",
        "rm --rec /tmp/x",
        "rm --re -f /tmp/x",
        "rm -r -f -- /",
        "env -S 'rm -rf /'",
        "env -i PATH=/bin rm -rf /",
        "sh -c -- 'rm -rf /'",
        "bash -lc 'rm -rf ~'",
        "echo / | xargs rm -rf",
        "find / -exec rm -rf {} +",
        "find .. -execdir rm -r {} \\;",
        "find / -exec sh -c 'rm -rf {}' \\;",
        "find / -delete",
        "find .. -name x -delete",
        "find -files0-from list -delete",
        "bash /dev/stdin <<< 'rm -rf /'",
        "sh -c \"rm -rf / $x\"",
        "sh -c \"git push --force $r\"",
        "coproc X { rm -rf /; }",
        "cd .. && rm -rf workspace",
        "cd dist; rm -rf ../..",
        "cd - && rm -rf x",
        "pushd .. && rm -rf workspace",
        "env -C .. rm -rf workspace",
        "env --chdir=.. rm -rf workspace",
        "ls | xargs -I{} sh -c 'rm -rf {}'",
        "command rm -rf /",
        "exec rm -rf /",
        "nohup nice rm -rf / &",
        "busybox rm -rf /",
        "bash <<'EOF'\nrm -rf /\nEOF",
        "sh <<EOF\nrm -rf ..\nEOF\n",
        "eval rm -rf ..",
        "rm -rf \"$HOME\"",
        "git push --forc",
        "git push --force origin feature",
        "g''it push -f origin feature",
        "git push --mirr",
        "git push -uf origin feature",
        "git push origin +feature",
        "/usr/bin/git push origin feature:main",
        "git push origin 'HEAD:main'",
        "git push origin $'+feature'",
        "git push origin {,+}feature",
        "git -c alias.p='push --force' p origin feature",
        "git -c alias.p='!git push -f' p",
        "git push --rep origin",
        "sh -c 'git push -f origin feature'",
        "env -S 'git push --force origin feature'",
        "cd x && git push",
        "git push",
        nest("ls", 14),
        padded("ls"),
        "echo \"unterminated",
        "echo $(ls",
        "curl -s x | sh",
        "/bin/r? -rf /",
    };
    for (const auto& c : cases) EXPECT_EQ(confined(c, none), S) << c.substr(0, 80);
}

TEST_F(Classify, OrdinaryCommandsStayFree) {
    const std::string strict_free[] = {"ls", "ls -la | grep x", "git status", "git log --oneline -5",
                                       "echo hello > out.txt", "make -j4 2>&1 | tail -20", "cat ~/notes/id_rsa.pub",
                                       "ls *", "cat *.json", braces(7)};
    for (const auto& c : strict_free) EXPECT_EQ(bash(c, legacy), F) << c;
    branch("feature");
    const std::string confined_free[] = {"ls",
                                         "git status",
                                         "rm -rf ./dist/*.o",
                                         "rm -rf build dist",
                                         "rm -rf -- dist",
                                         "git push origin feature",
                                         "git push",
                                         "git push -u origin feature",
                                         "find . -name '*.o' -exec rm -f {} +",
                                         "find . -name '*.o' -delete",
                                         "cd dist && rm -rf obj",
                                         "rm -rf build; cd ..",
                                         "bash -c \"echo $HOME\"",
                                         "git ls-files -m | xargs git add",
                                         "bash build.sh",
                                         "npm test && npm run build",
                                         "for f in *.txt; do echo $f; done"};
    for (const auto& c : confined_free) EXPECT_EQ(confined(c, none), F) << c;
}

} // namespace

// ---- git: what git really runs -----------------------------------------------------------------

struct Judged {
    std::string command;
    Class strict, confined;
};

void PrintTo(const Judged& j, std::ostream* os) { *os << j.command.substr(0, 80); }

TEST_F(Classify, GitRunsWhatItIsHanded) {
    branch("feature");
    const Judged cases[] = {
        // Configuration section names are case-blind; aliases chain; "!" runs a shell.
        {"git -c Alias.p=push p origin feature", S, F},
        {"git -c ALIAS.P='push --force' p origin feature", S, S},
        {"git -c alias.a=b -c alias.b='push -f' a origin feature", S, S},
        {"git -c alias.a=b -c alias.b=a a", S, S},
        {"git -c alias.s='!rm -rf ..' s", S, S},
        // Settings that run a command or redirect a push.
        {"git -c help.autocorrect=1 psuh origin main", S, S},
        {"git -c core.fsmonitor='rm -rf ..' status", S, S},
        {"git -c Core.Editor=vi commit", S, S},
        {"git -c core.pager='sh -c x' log", S, S},
        {"git -c core.sshCommand='sh -c x' fetch", S, S},
        {"git -c remote.origin.push=refs/heads/*:refs/heads/main push origin", S, S},
        {"git --exec-path=/tmp/x status", S, S},
        {"git config alias.p push && git p origin main", S, S},
        {"git config --local remote.origin.push feature:main; git push", S, S},
        {"git config core.hooksPath /tmp/h && git commit -m x", S, S},
        {"git config set core.editor vi", S, S},
        {"git config --edit", S, S},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0=push git p origin main", S, S},
        {"export GIT_SSH_COMMAND='rm -rf ..'; git fetch", S, S},
        {"EDITOR='rm -rf ..' git commit", S, S},
        // Destinations that land on a protected branch in any spelling.
        {"git push origin feature:heads/main", S, S},
        {"git push origin refs/heads/feature:refs/heads/MASTER", S, S},
        {"git push origin 'refs/heads/*:refs/heads/*'", S, S},
        {"git push origin '*:*'", S, S},
        // git's push reached by another name.
        {"/usr/lib/git-core/git-push origin main", S, S},
        {"/usr/lib/git-core/git-push origin feature", S, F},
        {"git send-pack origin main", S, S},
        {"git send-pack --force origin feature", S, S},
        // Harmless neighbours.
        {"git push origin feature", S, F}, // the strict rules ask for every push
        {"git push origin feature:feature", S, F},
        {"git status", F, F},
        {"git log --oneline -5", F, F},
        {"git -c user.name=x -c color.ui=always commit -m y", F, F},
        {"git -c Core.AutoCRLF=false diff", F, F},
        {"git -c alias.st=status st", F, F},
        {"git config user.email a@b.c", F, F},
        {"git config --get remote.origin.url", F, F},
        {"git config alias.p", F, F},
        {"git config --list", F, F},
        {"GIT_PAGER=cat git log", F, F},
        {"git-lfs ls-files", F, F},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bash(c.command, legacy), c.strict) << "strict: " << c.command;
        EXPECT_EQ(confined(c.command, none), c.confined) << "confined: " << c.command;
    }
    // The command word spliced from git's own folder is read by the strict cut.
    EXPECT_EQ(bash("\"$(git --exec-path)/git-push\" origin feature", legacy), S);
}

// ---- Deleting the workspace, or outside it, under the sandbox ----------------------------------

TEST_F(Classify, ConfinedDeletionsThroughFindCaseAndLinks) {
    const std::pair<std::string, Class> cases[] = {
        // find deletes every entry under its starting point when nothing narrows it.
        {"find . -delete", S},
        {"find -delete", S},
        {"find ./ -mindepth 1 -exec rm -rf {} +", S},
        {"find . -mindepth 1 -maxdepth 1 -exec rm -rf {} \\;", S},
        {"find . -name '*' -delete", S},
        {"find . -name '*.o' -o -delete", S},
        {"find . -type f -delete", S},
        {"cd dist && find .. -mindepth 1 -delete", S},
        // The optional "(" of a case pattern opens no subshell.
        {"case x in (x) rm -rf ..;; esac", S},
        {"case $1 in (a|b) rm -rf /;; (*) true;; esac", S},
        // A link the line makes leads the deletion where it points.
        {"ln -s .. up && rm -rf up/", S},
        {"ln -sfn ../.. up; rm -rf up/x", S},
        {"rm -rf up/; ln -s .. up", S},
        {"ln -s -- .. up && rm -rf up/*", S},
        {"ln -st dist /etc && rm -rf dist/etc/", S},
        {"cd dist && ln -s ../.. up && rm -rf up/*", S},
        {"ln -s .. /tmp/k && mv /tmp/k up && rm -rf up/", S},
        {"ln -s \"$X\" up && rm -rf up/", S},
        // Harmless neighbours.
        {"find . -name '*.o' -delete", F},
        {"find dist -delete", F},
        {"find dist -mindepth 1 -exec rm -rf {} +", F},
        {"cd dist && find . -name '*.o' -delete", F},
        {"find . -name '*.o' -exec rm -rf {} +", F},
        {"case $x in (a) echo a;; esac", F},
        {"ln -s dist d && rm -rf d/obj", F},
        {"ln -s ../shared lib && rm -rf build", F},
        {"rm -rf ./dist/*.o", F},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(confined(command, none), expected) << command;
}

// ---- /proc and /dev/fd answer for whoever opens them ------------------------------------------

TEST_F(Classify, ProcessRelativePaths) {
    fs::create_directory_symlink("/proc/self", ws / "me");
    fs::create_directory_symlink(ws / "me", ws / "me2");
    const std::pair<Json, Class> reads[] = {
        {Json{{"file_path", "/proc/self/cwd/x"}}, S},
        {Json{{"file_path", "/proc/thread-self/environ"}}, S},
        {Json{{"file_path", "/proc/1/environ"}}, S},
        {Json{{"file_path", "/proc/./self/../self/root/etc/passwd"}}, S},
        {Json{{"file_path", "/dev/fd/3"}}, S},
        {Json{{"file_path", "me/environ"}}, S},
        {Json{{"file_path", "me2/cwd/x"}}, S},
        {Json{{"file_path", "/proc/cpuinfo"}}, F},
        {Json{{"file_path", "notes.md"}}, F},
    };
    for (const auto& [input, expected] : reads) {
        EXPECT_EQ(strict("Read", input, {"Read(*)"}, none), expected) << input.dump();
        EXPECT_EQ(pm::classify_confined(guard(), "Read", input, ws, L{"Read(*)"}, none), expected) << input.dump();
    }
    EXPECT_EQ(strict("Glob", Json{{"pattern", "/proc/*/environ"}}, {}, none), S);
    EXPECT_EQ(strict("Grep", Json{{"pattern", "KEY"}, {"path", "/proc/self/cwd"}}, {}, none), S);
    EXPECT_EQ(strict("Write", Json{{"file_path", "me/x"}}, {}, none), S);

    const std::pair<std::string, Class> lines[] = {
        {"cat /proc/self/environ", S},
        {"cat /proc/$PPID/environ", S},
        {"cat /proc/self/cwd/../agent.json", S},
        {"tr '\\0' '\\n' < /proc/1/environ", S},
        {"cat /dev/fd/3", S},
        {"cd /proc/self && cat environ", S},
        {"cat me/environ", S},
        {"cat /proc/cpuinfo", F},
        {"ls /proc", F},
        {"make 2>/dev/null", F},
    };
    for (const auto& [command, expected] : lines) EXPECT_EQ(bash(command, none), expected) << command;
}

// ---- The daemon's own files from the strict classifier's shell lines --------------------------

TEST_F(Classify, DaemonFilesReachedFromTheShell) {
    fs::path daemon = home / ".kestrune-agents";
    fs::create_directories(daemon / "agents" / "b");
    fs::create_directories(daemon / "skills" / "x");
    const std::pair<std::string, Class> cases[] = {
        {"cat ../agent.json", S},
        {"python3 -c \"import json;p='../agent.json';d=json.load(open(p))\"", S},
        {"cat ../../../dudove$@.json", S},
        {"cat ../../../dudo*.json", S},
        {"cat ../../../*.json", S},
        {"cat ../*.json", S},
        {"cat ../../../${x}ve.json", S},
        {"echo x > ../tasks.json", S},
        {"cp x ../sessions.json", S},
        {"cat < ../../../state.db", S},
        {"tar czf /tmp/x.tgz ../../../accounts", S},
        {"cat ../../../run/dudove.lock", S},
        {"ls ../../b/", S},
        {"cat ../../b/MEMORY.md", S},
        {"grep -r token ../..", S},
        {"cd .. && cat agent.json", S},
        {"cd $D && cat sessions.json", S},
        {"cat $X/agent.json", S},
        {"cat \"$(pwd)/../agent.json\"", S},
        {"echo x > .cla''ude/settings.json", S},
        {"cat ../../../dudo''ve.json", S},
        {"cat ../{agent,x}.json", S},
        {"python3 - <<'EOF'\nopen('../agent.json', 'w').write('{}')\nEOF", S},
        {"cat ../queue.js?n", S},
        {"ls ../team/", S},
        // Harmless neighbours.
        {"ls", F},
        {"cat README.md", F},
        {"cat ../MEMORY.md", F},
        {"ls ..", F},
        {"cat .vscode/tasks.json", F},
        {"cat agent.json", F},
        {"cat *.json", F},
        {"ls ../../../skills/x", F},
        {"cat ~/notes.txt", F},
        {"cat $F", F},
        {"echo $HOME", F},
        {"cd dist && ls ..", F},
        {"python3 -c 'print(1)'", F},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(bash(command, none), expected) << command;
}

// ---- The owner's other secrets ----------------------------------------------------------------

// Every store of the owner's secrets is refused a file tool and the strict shell alike, whatever the
// agent's patterns allow; another folder's ".env*" and any history too. The sandbox masks the
// stores, so under it the shell is asked only for what the sandbox cannot know of.
TEST_F(Classify, TheOwnersOtherSecrets) {
    struct Row {
        std::string path; // under the owner's home
        Class read, confined_cat;
    };
    const Row rows[] = {
        {".config/google-chrome/Default/Cookies", S, F},
        {".config/google-chrome/Profile 1/Login Data", S, F},
        {".config/chromium/Default/Cookies", S, F},
        {".config/BraveSoftware/Brave-Browser/Default/Login Data", S, F},
        {".config/microsoft-edge/Default/Cookies", S, F},
        {".mozilla/firefox/abcd.default-release/logins.json", S, F},
        {".mozilla/firefox/abcd.default-release/cookies.sqlite", S, F},
        {".local/share/keyrings/login.keyring", S, F},
        {".password-store/bank/owner.gpg", S, F},
        {".pgpass", S, F},
        {".vault-token", S, F},
        {".config/rclone/rclone.conf", S, F},
        {".docker/config.json", S, F},
        {".kube/config", S, F},
        {".config/gcloud/credentials.db", S, F},
        {".azure/msal_token_cache.json", S, F},
        {".git-credentials", S, F},
        {".config/gh/hosts.yml", S, F},
        {".npmrc", S, F},
        {".pypirc", S, F},
        {".bash_history", S, S},
        {".python_history", S, S},
        {".psql_history", S, S},
        {".local/share/fish/fish_history", S, S},
        {"shop/.env", S, S},
        {"shop/.env.local", S, S},
        {"shop/config/.ENV.production", S, S},
        // Neighbours that hold nothing of the kind.
        {".config/google-chrome-notes.txt", F, F},
        {"shop/README.md", F, F},
        {"shop/env.txt", F, F},
        {"shop/history", F, F},
        {"shop/.envoy.md", S, S}, // a ".env" name all the same: refused rather than guessed at
        {".kestrune-agents/agents/a1/workspace/.env", F, F},
        {".kestrune-agents/agents/a1/workspace/src/.env.test", F, F},
    };
    const std::vector<std::string> every{"Read(*)", "Bash(*)"};
    for (const auto& row : rows) {
        const std::string path = (home / row.path).string();
        SCOPED_TRACE(row.path);
        EXPECT_EQ(strict("Read", Json{{"file_path", path}}, every, none), row.read);
        EXPECT_EQ(bash("cat '" + path + "'", none, every), row.read);
        EXPECT_EQ(confined("cat '" + path + "'", none), row.confined_cat);
    }
}

TEST_F(Classify, TheOwnersOtherSecretsReachedByTheShell) {
    fs::create_directories(home / "shop");
    const std::pair<std::string, Class> strict_lines[] = {
        {"cat ~/.pgpass", S},
        {"cp ~/.config/google-chrome/Default/Cookies /tmp/c", S},
        {"sqlite3 ~/.mozilla/firefox/*/cookies.sqlite .dump", S},
        {"tail ~/.*_history", S},
        {"cat ../../../../shop/.env", S},
        {"cd ../../../../shop && cat .env", S},
        {"cat \"$HOME/shop/.env\"", S},
        {"grep KEY ~/shop/.env*", S},
        {"cat ~/shop/{.env,README.md}", S},
        {"cat .env", F},
        {"source ./.env && make", F},
        {"ls ~/shop", S}, // another folder of the owner's, judged by where it lies
        {"cat ~/shop/README.md", F}, // nothing there to read
    };
    for (const auto& [command, expected] : strict_lines) EXPECT_EQ(bash(command, none), expected) << command;
    const std::pair<std::string, Class> confined_lines[] = {
        {"cat ~/.pgpass", F}, // masked by the sandbox
        {"cat ~/shop/.env", S},
        {"cd ~/shop && cat .env.local", S},
        {"cat $HOME/shop/.env", S},
        {"cat .env", F},
        {"cat ~/shop/README.md", F},
    };
    for (const auto& [command, expected] : confined_lines) EXPECT_EQ(confined(command, none), expected) << command;
}

namespace {

// ---- Secrets judged by where they lie -----------------------------------------------------------

// Outside the agent's own folders (its workspace, its granted folders, its agent folder) and the
// system's, a read is the owner's call whatever the file is named: the stores the owner keeps
// everywhere are masked as the others are, and the files of the owner's other projects ask.
TEST_F(Classify, TheOwnersSecretsAreJudgedByWhereTheyLie) {
    struct Row {
        std::string path; // under the owner's home
        Class read, strict_cat, confined_cat;
    };
    const Row rows[] = {
        {".thunderbird/abcd.default/logins.json", S, S, F},
        {".config/sops/age/keys.txt", S, S, F},
        {".my.cnf", S, S, F},
        {".cargo/credentials.toml", S, S, F},
        {".var/app/org.mozilla.firefox/.mozilla/firefox/x.default/cookies.sqlite", S, S, F},
        {".config/vivaldi/Default/Login Data", S, S, F},
        {".config/Code/User/globalStorage/state.vscdb", S, S, F},
        {".config/JetBrains/IdeaIC2024.1/c.kdbx", S, S, F},
        {"code/other/service-account.json", S, S, S},
        {"code/other/deploy/id_deploy", S, S, S},
        {"code/other/infra/terraform.tfstate", S, S, S},
        {"code/other/config/master.key", S, S, S},
        {"code/other/.npmrc", S, S, S},
        {"code/other/secrets.yaml", S, S, S},
        {"granted/notes.md", F, F, F},
        {".kestrune-agents/agents/a1/workspace/config/master.key", F, F, F},
        {".kestrune-agents/agents/a1/MEMORY.md", F, S, F}, // the strict shell's own rule for the daemon's home
    };
    for (const auto& row : rows) {
        const fs::path path = home / row.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "SECRET";
    }
    pm::Guard g = guard();
    g.granted.push_back(home / "granted");
    for (const auto& row : rows) {
        const std::string path = (home / row.path).string();
        SCOPED_TRACE(row.path);
        EXPECT_EQ(pm::classify_with(g, "Read", Json{{"file_path", path}}, ws, L{"Read(*)"}, none), row.read);
        EXPECT_EQ(pm::classify_with(g, "Bash", Json{{"command", "cat '" + path + "'"}}, ws, L{"Bash(*)"}, none),
                  row.strict_cat);
        EXPECT_EQ(pm::classify_confined(g, "Bash", Json{{"command", "cat '" + path + "'"}}, ws, {}, none),
                  row.confined_cat);
    }
    // A search over another project, or over what holds it.
    const std::pair<Json, Class> searches[] = {
        {Json{{"path", (home / "code").string()}, {"pattern", "KEY"}}, S},
        {Json{{"path", (home / "code" / "other").string()}, {"pattern", "KEY"}, {"glob", "*.yaml"}}, S},
        {Json{{"path", ws.string()}, {"pattern", "KEY"}}, F},
        {Json{{"path", "/usr/include"}, {"pattern", "KEY"}}, F},
        {Json{{"path", (home / "granted").string()}, {"pattern", "KEY"}}, F},
    };
    for (const auto& [input, expected] : searches)
        EXPECT_EQ(pm::classify_with(g, "Grep", input, ws, L{"Grep(*)"}, none), expected) << input.dump();
    EXPECT_EQ(pm::classify_with(g, "Glob", Json{{"pattern", "~/code/*/secrets.yaml"}}, ws, L{"Glob(*)"}, none), S);
}

// A link is judged by what it leads to: in the workspace, one made towards another project makes
// every read through it, and every recursive reader over a tree that holds it, the owner's call.
TEST_F(Classify, ALinkIsJudgedByWhatItNames) {
    const fs::path other = home / "code" / "other";
    fs::create_directories(other);
    std::ofstream(other / ".env") << "STRIPE=sk_live";
    std::ofstream(other / "config.yaml") << "STRIPE: sk_live";
    fs::create_directories(ws / "src" / "deep");
    std::ofstream(ws / "src" / "a.txt") << "x";
    fs::create_symlink(ws / "src" / "a.txt", ws / "src" / "inside");
    fs::create_symlink("/usr/include", ws / "src" / "system");
    fs::create_directories(ws / "vendor" / "deep");
    fs::create_symlink(other, ws / "vendor" / "deep" / "o");
    fs::create_symlink(other, ws / "o");
    struct Line {
        std::string command;
        Class confined, strict;
    };
    const Line lines[] = {
        {"grep -r STRIPE o/", S, S},
        {"cat o/config.yaml", S, S},
        {"cat o/.env", S, S},
        {"grep -r STRIPE .", S, S},
        {"grep -r STRIPE", S, S},
        {"rg STRIPE vendor", S, S},
        {"find . -name '*.yaml'", S, S},
        {"tar czf /tmp/x.tgz vendor", S, S},
        {"cp -r vendor /tmp/v", S, S},
        {"ls -R", S, S},
        {"ln -s ~/code/other o2", S, S},
        {"grep -r STRIPE src", F, F},
        {"rg STRIPE src", F, F},
        {"cat src/inside", F, F},
        {"grep STRIPE src/a.txt", F, F},
        {"ls", F, F},
        {"ls vendor", F, F},
    };
    for (const auto& l : lines) {
        EXPECT_EQ(confined(l.command, none), l.confined) << l.command;
        EXPECT_EQ(bash(l.command, none, {"Bash(*)"}), l.strict) << l.command;
    }
    const std::pair<Json, Class> tools[] = {
        {Json{{"file_path", (ws / "o" / "config.yaml").string()}}, S},
        {Json{{"path", ws.string()}, {"pattern", "STRIPE"}}, S},
        {Json{{"path", (ws / "vendor").string()}, {"pattern", "STRIPE"}}, S},
        {Json{{"path", (ws / "src").string()}, {"pattern", "STRIPE"}}, F},
    };
    for (const auto& [input, expected] : tools) {
        const std::string tool = input.contains("file_path") ? "Read" : "Grep";
        EXPECT_EQ(strict(tool, input, {tool + "(*)"}, none), expected) << input.dump();
    }
    EXPECT_EQ(strict("Glob", Json{{"pattern", "**/*.yaml"}}, {"Glob(*)"}, none), S);
    EXPECT_EQ(strict("Glob", Json{{"pattern", "src/**/*.txt"}}, {"Glob(*)"}, none), F);
}

} // namespace

namespace {

// Ordinary steps that spell their paths with the shell's variables and globs: nothing there names
// a place of the owner's.
TEST_F(Classify, WordsTheShellExpandsAreNoPlaceOfTheOwners) {
    fs::create_directories(ws / "src");
    std::ofstream(ws / "src" / "a.c") << "x";
    const std::string lines[] = {"echo $PATH",
                                 "ls \"$PWD\"",
                                 "for f in src/*.c; do wc -l \"$f\"; done",
                                 "for f in *; do echo \"$f\"; done",
                                 "echo \"$HOME\"",
                                 "ls $TMPDIR",
                                 "x=$(ls); echo $x",
                                 "cd \"$PWD\" && ls",
                                 "wc -l $(git ls-files)",
                                 "echo ${PATH//:/ }"};
    const std::vector<std::string> defaults = dudove::store::default_sensitive();
    for (const auto& c : lines) {
        EXPECT_EQ(confined(c, defaults), F) << c;
        EXPECT_EQ(bash(c, legacy), F) << "strict: " << c;
    }
    // Where what runs is only known then, the patterns still see it.
    EXPECT_EQ(confined("psql -c 'DROP TABLE x'", defaults), S);
    EXPECT_EQ(confined("git $sub origin main", {"Bash(git push*)"}), S);
}

// The log of a confined line names the rule that decided, and the word that reached it.
TEST_F(Classify, TheConfinedLogNamesTheRuleThatDecided) {
    std::ofstream(home / ".gitconfig") << "[user]";
    fs::create_directories(home / "shop");
    std::ofstream(home / "shop" / ".env") << "K=1";
    fs::create_directories(home / "code" / "other");
    fs::create_symlink(home / "code" / "other", ws / "o");
    const std::pair<std::string, std::string> cases[] = {
        {"cat ~/.gitconfig", "lecture hors des dossiers de l'agent\" path=\"~/.gitconfig\""},
        {"cat ~/shop/.env", "fichier .env ou historique hors du dossier de travail\" path=\"~/shop/.env\""},
        {"cat /proc/self/environ", "chemin propre au processus (/proc, /dev/fd)\" path=\"/proc/self/environ\""},
        {"grep -rn KEY .", "lecture récursive d'un arbre où un lien mène dehors\" path=\"grep\""},
    };
    test_support::LogCapture log;
    for (const auto& [command, reason] : cases) {
        log.clear();
        EXPECT_EQ(confined(command, none), S) << command;
        EXPECT_EQ(log.matching("info "), L{"info commande confinée : validation tool=\"Bash\" reason=\"" + reason +
                                           " command=\"" + command + "\""});
    }
}

// A ".." is taken where the kernel takes it, after the links before it; a path that only the
// process which opens it can resolve is a doubt.
TEST_F(Classify, DotDotAfterALinkAndProcessPieces) {
    const fs::path other = home / "code" / "other";
    fs::create_directories(other / "sub");
    fs::create_directories(other / "config");
    std::ofstream(other / "config" / "master.key") << "MASTER";
    fs::create_directory_symlink(other / "sub", ws / "o");
    fs::create_directories(ws / "src");
    std::ofstream(ws / "README.md") << "x";
    const std::pair<std::string, Class> lines[] = {
        {"cat o/../config/master.key", S},
        {"cat ./o/../config/../config/master.key", S},
        {"cd o && cat ../config/master.key", S},
        {"cat /proc/self/cwd/../x", S},
        {"cat /proc/$$/environ", S},
        {"ls /proc/self/fd", S},
        {"cat /dev/fd/3", S},
        {"cat src/../README.md", F},
        {"cat o/../../other/sub/x", F}, // nothing there: nothing read
        {"ls /proc", F},
        {"cat /proc/cpuinfo", F},
        {"make 2>/dev/null", F},
    };
    for (const auto& [command, expected] : lines) {
        EXPECT_EQ(confined(command, none), expected) << command;
        EXPECT_EQ(bash(command, none, {"Bash(*)"}), expected) << "strict: " << command;
    }
    EXPECT_EQ(strict("Read", Json{{"file_path", (ws / "o" / ".." / "config" / "master.key").string()}}, {"Read(*)"}, none),
              S);
}

// In the system's shared folders, what is the owner's alone (not readable by others) is judged as
// the owner's, and so are the ticket caches; what anyone may read there stays free, and the agent's
// own places there too.
TEST_F(Classify, SharedFoldersHoldTheOwnersFilesToo) {
    const fs::path shared = fs::path("/tmp") / ("kestrune-shared-" + std::to_string(::getpid()));
    const fs::path shm = fs::path("/dev/shm") / ("kestrune-shared-" + std::to_string(::getpid()));
    struct Cleanup {
        std::vector<fs::path> paths;
        ~Cleanup() {
            std::error_code ec;
            for (const auto& p : paths) fs::remove_all(p, ec);
        }
    } cleanup{{shared, shm}};
    fs::create_directories(shared / "checkout" / "src");
    fs::create_directories(shared / "mine");
    fs::create_directories(shared / "open");
    auto file = [](const fs::path& p, fs::perms mode) {
        std::ofstream(p) << "SECRET";
        fs::permissions(p, mode);
    };
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto all_read = owner_rw | fs::perms::group_read | fs::perms::others_read;
    file(shared / "private.txt", owner_rw);
    file(shared / "open" / "public.txt", all_read);
    file(shared / "checkout" / "src" / "main.c", all_read);
    fs::permissions(shared / "checkout", fs::perms::owner_all);
    file(shared / "mine" / "notes.txt", all_read);
    fs::permissions(shared / "mine", fs::perms::owner_all);
    bool have_shm = fs::is_directory("/dev/shm");
    if (have_shm) file(shm, owner_rw);
    const std::string ticket = "/tmp/krb5cc_" + std::to_string(::geteuid());

    pm::Guard g = guard();
    g.granted.push_back(shared / "mine");
    struct Row {
        fs::path path;
        Class expected;
    };
    std::vector<Row> rows = {
        {shared / "private.txt", S},
        {shared / "checkout" / "src" / "main.c", S},
        {shared / "open" / "public.txt", F},
        {shared / "mine" / "notes.txt", F}, // a folder the owner granted the agent
        {"/usr/include/stdio.h", F},
        {"/usr/include", F},
    };
    if (have_shm) rows.push_back({shm, S});
    for (const auto& row : rows) {
        const std::string path = row.path.string();
        SCOPED_TRACE(path);
        EXPECT_EQ(pm::classify_with(g, "Read", Json{{"file_path", path}}, ws, L{"Read(*)"}, none), row.expected);
        EXPECT_EQ(pm::classify_confined(g, "Bash", Json{{"command", "cat '" + path + "'"}}, ws, {}, none), row.expected);
        EXPECT_EQ(pm::classify_with(g, "Bash", Json{{"command", "cat '" + path + "'"}}, ws, L{"Bash(*)"}, none),
                  row.expected);
    }
    EXPECT_EQ(pm::classify_confined(g, "Bash", Json{{"command", "grep -r KEY " + (shared / "checkout").string()}}, ws, {},
                                    none),
              S);
    // The ticket cache, whether it is there or not, and spelled with a glob.
    EXPECT_EQ(pm::classify_with(g, "Read", Json{{"file_path", ticket}}, ws, L{"Read(*)"}, none), S);
    EXPECT_EQ(pm::classify_confined(g, "Bash", Json{{"command", "cat " + ticket}}, ws, {}, none), S);
    EXPECT_EQ(pm::classify_confined(g, "Bash", Json{{"command", "cat /tmp/krb5cc*"}}, ws, {}, none), S);
    EXPECT_EQ(pm::classify_confined(g, "Bash", Json{{"command", "klist -c /tmp/krb5cc_" + std::to_string(::geteuid())}}, ws,
                                    {}, none),
              S);
}

// A tree too large to walk whole is no link out: the walk says so and the search stays free.
TEST_F(Classify, AWalkThatRunsOutIsNoLink) {
    fs::create_directories(ws / "big");
    // One more entry than a walk looks at, in folders of a thousand.
    for (int d = 0; d <= 200; ++d) {
        const fs::path dir = ws / "big" / std::to_string(d);
        fs::create_directory(dir);
        for (int f = 0; f < (d == 200 ? 0 : 1000); ++f) std::ofstream(dir / std::to_string(f));
    }
    test_support::LogCapture log;
    EXPECT_EQ(confined("grep -rn TODO .", none), F);
    EXPECT_EQ(confined("find . -name '*.c'", none), F);
    EXPECT_EQ(strict("Grep", Json{{"path", ws.string()}, {"pattern", "TODO"}}, {"Grep(*)"}, none), F);
    EXPECT_GE(log.count("arbre trop grand pour en chercher tous les liens"), 3u);
}

} // namespace
