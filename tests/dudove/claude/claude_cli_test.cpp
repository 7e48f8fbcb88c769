/*
 * Checks how the claude program is found, asked for its version and given its arguments. The
 * resolve functions pick a path, read_version runs the program under a time limit, and
 * parse_claude_version and ClaudeCheck::judge turn its output into a verdict, which check_claude
 * returns in one call. The build functions turn a spec into an argument list whose order and
 * length are fixed here, so a new switch means updating the counts and indexes. The environment
 * and the current folder belong to the whole process, so the tests that change them put them back
 * or unset them.
 */
#include "claude/claude_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "store_fixture.hpp"

namespace dudove::claude_cli {
namespace {

using namespace std::chrono_literals;

class TempDir : public test_support::TempDir {
public:
    fs::path touch(const fs::path& rel, unsigned mode = 0644) const {
        const fs::path p = path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        // The mode is set explicitly after the write, so the umask of the machine has no say in
        // it. The resolve tests depend on whether the execute bit is there.
        fs::permissions(p, static_cast<fs::perms>(mode));
        return p;
    }
};

// The effort is left unset, so lists built from this spec have no "--effort" unless a test adds
// one.
OneShotSpec oneshot(PassTools tools) {
    OneShotSpec cmd;
    cmd.model = "m";
    cmd.system_file = "/s";
    cmd.mcp_config = "/c";
    cmd.settings = "/t";
    cmd.tools = tools;
    return cmd;
}

// Restores an environment variable when the test ends.
class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        // The value is copied at once because a later setenv may invalidate the pointer that
        // getenv returned.
        if (const char* v = std::getenv(name)) value_ = v;
    }
    // A variable that was absent is removed again rather than set to an empty string, which other
    // code could treat differently.
    ~SavedEnv() {
        if (value_) ::setenv(name_, value_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive this object; the string literals used
    // here do.
    const char* name_;
    std::optional<std::string> value_;
};

TEST(ClaudeVersion, Parsing) {
    struct Case {
        const char* text;
        std::optional<Version> want;
    } cases[] = {
        {"2.1.270 (Claude Code)", Version{2, 1, 270}},
        {"v2.1.300", Version{2, 1, 300}},
        {"Claude Code,2.01.300\n", Version{2, 1, 300}},
        {"claude (v3.0.0)", Version{3, 0, 0}},
        {"2.1 then 1.2.3", Version{1, 2, 3}},
        {"2.1.270.1 1.0.0", Version{1, 0, 0}},
        {"2.1", std::nullopt},
        {"2.1.270.1", std::nullopt},
        {"vv2.1.3", std::nullopt},
        {"2..3", std::nullopt},
        {"2.1.-3", std::nullopt},
        {"1234567890.1.1", std::nullopt},
        {"123456789.1.1", Version{123456789, 1, 1}},
        {"version\u00a02.1.280", Version{2, 1, 280}}, // no-break space is White_Space
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_claude_version(c.text), c.want) << c.text;
}

// The lowest accepted version is 2.1.270, compared part by part, so 2.0.999 fails in spite of its
// large last number. The reported text is rebuilt from the parsed numbers: "2.01.300" comes back
// as "2.1.300". When no version can be read the verdict is still true, as nothing proves the
// program too old.
TEST(ClaudeVersion, Judging) {
    struct Case {
        std::optional<std::string> found;
        ClaudeCheck want;
    } cases[] = {
        {"2.1.270 (Claude Code)", {"2.1.270", true}},
        {"2.1.269", {"2.1.269", false}},
        {"2.01.300", {"2.1.300", true}},
        {"3.0.0", {"3.0.0", true}},
        {"2.0.999", {"2.0.999", false}},
        {"1.9.999", {"1.9.999", false}},
        {"no version here", {std::nullopt, true}},
        {"", {std::nullopt, true}},
        {std::nullopt, {std::nullopt, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeCheck::judge(c.found), c.want) << c.found.value_or("(none)");
}

TEST(ClaudeArgs, ConversationProcess) {
    SpawnSpec cmd;
    cmd.model = "claude-opus-5";
    cmd.system_file = "/h/sys.md";
    cmd.mcp_config = "/h/mcp.json";
    cmd.settings = "/h/s.json";
    const std::vector<std::string> want = {
        "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--permission-mode", "default", "--permission-prompt-tool", "stdio", "--setting-sources", "project,local",
        "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode", "--strict-mcp-config",
        "--model", "claude-opus-5", "--append-system-prompt-file", "/h/sys.md", "--mcp-config", "/h/mcp.json",
        "--settings", "/h/s.json"};
    EXPECT_EQ(build_args(cmd), want);
    EXPECT_EQ(want.size(), 23u);

    cmd.effort = "high";
    cmd.resume = "abc-123";
    // Two optional pairs bring 23 arguments to 27. The effort goes right after the model, at
    // indexes 17 and 18, and the resume pair closes the list.
    const auto full = build_args(cmd);
    ASSERT_EQ(full.size(), 27u);
    EXPECT_EQ(std::vector<std::string>(full.begin() + 15, full.begin() + 19),
              (std::vector<std::string>{"--model", "claude-opus-5", "--effort", "high"}));
    EXPECT_EQ(std::vector<std::string>(full.end() - 2, full.end()), (std::vector<std::string>{"--resume", "abc-123"}));

    cmd.fresh_system_prompt = true;
    const auto fresh = build_args(cmd);
    // The snapshot pair goes before the resume pair, which stays last.
    EXPECT_EQ(std::vector<std::string>(fresh.end() - 4, fresh.end()),
              (std::vector<std::string>{"--system-prompt-snapshot", "off", "--resume", "abc-123"}));
}

// Only a `claude` known to take the switch gets it: an unknown option would stop its start.
TEST(ClaudeArgs, TheSnapshotSwitchGoesToVersionsThatKnowIt) {
    // The limit is 2.1.257, tried on both sides. An unknown version gives false even though the
    // check itself is positive, because here a wrong guess would keep the program from starting.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"2.1.328", true}, {"2.1.257", true}, {"2.1.256", false}, {"3.0.0", true}, {std::nullopt, false}};
    for (const auto& [version, knows] : cases)
        EXPECT_EQ(knows_system_prompt_snapshot(ClaudeCheck{version, true}), knows) << version.value_or("(none)");
}

// Compared with a conversation, "--no-session-persistence" is added and the tool restriction moves
// behind it, to index 14. The test on tool scopes below relies on that index.
TEST(ClaudeArgs, TaskPassIsExactly24Arguments) {
    const OneShotSpec cmd = oneshot(PassTools::Task);
    const std::vector<std::string> want = {
        "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--permission-mode", "default", "--permission-prompt-tool", "stdio", "--setting-sources", "project,local",
        "--strict-mcp-config", "--no-session-persistence",
        "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode",
        "--model", "m", "--append-system-prompt-file", "/s", "--mcp-config", "/c", "--settings", "/t"};
    EXPECT_EQ(build_oneshot_args(cmd), want);
    EXPECT_EQ(want.size(), 24u);
}

TEST(ClaudeArgs, PassToolScopes) {
    struct Case {
        PassTools tools;
        std::size_t count;
        std::vector<std::string> restriction; // what follows "--no-session-persistence"
        // Empty strings are real values here, as in "--tools" followed by "". If one were dropped,
        // the next switch would be taken as the value, so their positions are checked as well as
        // the count.
        std::vector<std::size_t> empty_at;
    } cases[] = {
        {PassTools::Task, 24, {"--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode"}, {}},
        {PassTools::Review, 26, {"--tools", "", "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode"}, {15}},
        {PassTools::Bare, 26, {"--tools", "", "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode,mcp__*"}, {15}},
        {PassTools::Job, 24,
         {"--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode,mcp__*,WebFetch,WebSearch,Task,Agent"}, {11}},
    };
    for (const auto& c : cases) {
        const auto args = build_oneshot_args(oneshot(c.tools));
        SCOPED_TRACE(static_cast<int>(c.tools));
        // This has to stop the test on failure: the slice below starts at index 14 and would run
        // past the end of a shorter list.
        ASSERT_EQ(args.size(), c.count);
        EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.begin() + 14 + c.restriction.size()), c.restriction);
        std::vector<std::size_t> empty_at;
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].empty()) empty_at.push_back(i);
        // A Job pass has its empty value at index 11, the one after "--setting-sources", whereas
        // Review and Bare have theirs after "--tools".
        EXPECT_EQ(empty_at, c.empty_at);
    }
    OneShotSpec with_effort = oneshot(PassTools::Task);
    with_effort.effort = "low";
    const auto effort = build_oneshot_args(with_effort);
    EXPECT_EQ(effort.size(), 26u);
    // A Task pass has its restriction at 14 and 15 and the model at 16 and 17, so the effort
    // starts at 18.
    EXPECT_EQ(effort[18], "--effort");
}

TEST(ClaudeArgs, BarePassReadsNoSettingSources) {
    const auto args = build_bare_args("claude-haiku", "/s", "/c", "/t");
    ASSERT_EQ(args.size(), 26u);
    EXPECT_EQ(args[10], "--setting-sources");
    EXPECT_EQ(args[11], "");
    EXPECT_EQ(args[14], "--tools");
    EXPECT_EQ(args[15], "");
    // Both the setting sources and the tools are empty, while a spec with PassTools::Bare empties
    // only the tools.
    EXPECT_EQ(std::count(args.begin(), args.end(), ""), 2);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--effort"), args.end());
    EXPECT_EQ(args[19], "claude-haiku");
}

TEST(ClaudeTranscripts, ExistsUnderTheConfigFolder) {
    SavedEnv home("HOME"), config("CLAUDE_CONFIG_DIR");
    TempDir dir;
    // The project folder's name is the working folder with its slashes and spaces turned into
    // dashes: "/w/my app" becomes "-w-my-app".
    dir.touch("cfg/projects/-w-my-app/sess-1.jsonl");
    // A folder with the right name must not pass for a transcript.
    fs::create_directories(dir.path() / "cfg/projects/-w-my-app/dir.jsonl");
    EXPECT_TRUE(transcript_exists("/w/my app", "sess-1", dir.path() / "cfg"));
    EXPECT_FALSE(transcript_exists("/w/my app", "sess-2", dir.path() / "cfg"));
    EXPECT_FALSE(transcript_exists("/w/my app", "dir", dir.path() / "cfg"));

    ::setenv("CLAUDE_CONFIG_DIR", (dir.path() / "cfg").c_str(), 1);
    EXPECT_EQ(default_config_dir(), dir.path() / "cfg");
    EXPECT_TRUE(transcript_exists("/w/my app", "sess-1", std::nullopt));
    ::setenv("CLAUDE_CONFIG_DIR", "", 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    // CLAUDE_CONFIG_DIR is set but empty at this point, which counts as not set, so the folder
    // under HOME is used.
    EXPECT_EQ(default_config_dir(), dir.path() / ".claude");
}

// Cuts the lookup off from the machine's own setup: HOME points into the temporary folder and PATH
// is empty, so a claude installed for the user cannot be picked up by chance.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
        ::setenv("PATH", "", 1);
        // An empty PATH entry can stand for the current folder, so the tests run from one that has
        // no claude directly in it.
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    // Leaves the temporary folder before dir_ is destroyed, so the process is not left in a
    // deleted folder.
    void TearDown() override { fs::current_path(cwd_); }
    SavedEnv home_{"HOME"}, path_{"PATH"}, bin_{"KESTRUNE_CLAUDE_BIN"};
    // Read while the fixture is being constructed, which is before SetUp changes the folder.
    fs::path cwd_ = fs::current_path();
    TempDir dir_;
};

TEST_F(ResolveTest, OverrideIsTheOnlyPlaceLooked) {
    // A usable claude is on PATH all through this test, so each error below shows that a bad
    // override is reported and not passed over in favour of PATH.
    const fs::path on_path = dir_.touch("bin/claude", 0755);
    ::setenv("PATH", on_path.parent_path().c_str(), 1);

    EXPECT_EQ(resolve_claude_from(fs::path(FAKE_CLAUDE_BIN)).value(), fs::path(FAKE_CLAUDE_BIN));
    EXPECT_EQ(resolve_claude_from(fs::path("/nope")).error(), "KESTRUNE_CLAUDE_BIN=/nope inaccessible: No such file or directory");
    EXPECT_EQ(resolve_claude_from(dir_.path()).error(),
              fmt::format("KESTRUNE_CLAUDE_BIN={} n'est pas un fichier exécutable", dir_.path().string()));
    const fs::path plain = dir_.touch("plain", 0644);
    // A file without the execute bit gets the same message as a folder; only a path that cannot be
    // reached carries the system's own text.
    EXPECT_EQ(resolve_claude_from(plain).error(),
              fmt::format("KESTRUNE_CLAUDE_BIN={} n'est pas un fichier exécutable", plain.string()));

    ::setenv("KESTRUNE_CLAUDE_BIN", "/nope", 1);
    EXPECT_EQ(resolve_claude().error(), "KESTRUNE_CLAUDE_BIN=/nope inaccessible: No such file or directory");
    ::unsetenv("KESTRUNE_CLAUDE_BIN");
    EXPECT_EQ(resolve_claude().value(), on_path);
}

TEST_F(ResolveTest, PathThenHomeFolders) {
    const fs::path first = dir_.touch("a/claude", 0644); // no execute bit needed on PATH
    dir_.touch("b/claude", 0755);
    fs::create_directories(dir_.path() / "c/claude"); // a folder is passed over
    ::setenv("PATH", fmt::format("{0}/c:{0}/a:{0}/b", dir_.path().string()).c_str(), 1);
    // The first file in PATH order wins: "c" holds only a folder, and "a" comes before "b"
    // although just the latter is executable.
    EXPECT_EQ(resolve_claude_from(std::nullopt).value(), first);

    ::setenv("PATH", (dir_.path() / "c").c_str(), 1);
    const fs::path local = dir_.touch("home/.claude/local/claude");
    EXPECT_EQ(resolve_claude_from(std::nullopt).value(), local);
    // Added second and found first, which proves that ~/.local/bin is searched before
    // ~/.claude/local. Creating both at once would not show that the later folder is searched at
    // all.
    const fs::path dot_local = dir_.touch("home/.local/bin/claude");
    EXPECT_EQ(resolve_claude_from(std::nullopt).value(), dot_local);
}

TEST_F(ResolveTest, NothingFound) {
    // These two folders have fixed paths that neither HOME nor PATH can redirect, so the test
    // makes no sense on a machine with claude in one of them.
    if (fs::exists("/opt/homebrew/bin/claude") || fs::exists("/usr/local/bin/claude")) GTEST_SKIP();
    EXPECT_EQ(resolve_claude_from(std::nullopt).error(),
              "claude introuvable (PATH, ~/.local/bin, ~/.claude/local, /opt/homebrew/bin, /usr/local/bin)");
}

class VersionProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These variables steer the program at FAKE_CLAUDE_BIN. They are cleared before each test
        // so that a value from the caller's environment cannot change the result, and again
        // afterwards for the tests that follow.
        for (const char* v : {"FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_HANG", "FAKE_CLAUDE_SILENT"}) ::unsetenv(v);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(VersionProbeTest, ReadsTheStandInVersion) {
    // The text comes back as printed, line break included; only check_claude reduces it to the
    // number.
    EXPECT_EQ(read_version(FAKE_CLAUDE_BIN, 5s), "2.1.328 (Claude Code)\n");
    EXPECT_EQ(check_claude(FAKE_CLAUDE_BIN, 5s), (ClaudeCheck{"2.1.328", true}));
    ::setenv("FAKE_CLAUDE_VERSION", "2.1.269 (Claude Code)", 1);
    EXPECT_EQ(check_claude(FAKE_CLAUDE_BIN, 5s), (ClaudeCheck{"2.1.269", false}));
}

TEST_F(VersionProbeTest, SilentSuccessIsAnEmptyText) {
    ::setenv("FAKE_CLAUDE_SILENT", "1", 1);
    // An empty text means the program ran and said nothing, which differs from the null result of
    // a failed run. The verdict is the same for both: no version, but accepted.
    EXPECT_EQ(read_version(FAKE_CLAUDE_BIN, 5s), "");
    EXPECT_EQ(check_claude(FAKE_CLAUDE_BIN, 5s), (ClaudeCheck{std::nullopt, true}));
}

TEST_F(VersionProbeTest, HangingProbeIsKilledAtTheLimit) {
    ::setenv("FAKE_CLAUDE_HANG", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_version(FAKE_CLAUDE_BIN, 300ms), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the probe was given its full time, the upper one that the call
    // did not wait for the hanging program to end by itself. The steady clock keeps a change of
    // system time from upsetting either.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(check_claude(FAKE_CLAUDE_BIN, 100ms), (ClaudeCheck{std::nullopt, true}));
}

TEST_F(VersionProbeTest, FailuresGiveNothing) {
    // One program cannot be started and the other exits with a failure status; neither case yields
    // a text.
    EXPECT_EQ(read_version("/nonexistent/claude", 1s), std::nullopt);
    EXPECT_EQ(read_version("/bin/false", 5s), std::nullopt);
}

} // namespace
} // namespace dudove::claude_cli
