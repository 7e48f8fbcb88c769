// The hooks a command's, agent's or skill's header declares run, at each run, only the folder files
// the owner was shown, as the settings' hooks do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hook_guard.hpp"
#include "base/project_trust.hpp"
#include "common/process.hpp"
#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = app::project_trust;
namespace hg = app::hook_guard;
using Json = nlohmann::json;
using State = pt::FrontHooks::State;
using FrontHooks = app_test::HomeTest;

const Json STOP_A = Json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"./a.sh"}]}]})");

TEST(FrontHooksRead, EachFormTheCliAllowsIsReadAndAnyOtherIsUnsure) {
    struct Case {
        std::string what, file;
        State state;
        Json hooks = nullptr;
    };
    const Json block = Json::parse(R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./check.sh --x","timeout":30}]}]})");
    const std::vector<Case> cases = {
        {"no header", "# Title\nhooks: ./a.sh\n", State::none},
        {"a header that names no hooks key", "---\nname: a\ndescription: runs hooks for you\n---\nbody\n", State::none},
        {"block form, comments, other keys around",
         "---\nname: a\n# hooks below\nhooks:\n  PreToolUse:\n    - matcher: \"Bash\"\n      hooks:\n        - type: command\n"
         "          command: ./check.sh --x   # the check\n\n          timeout: 30\ntools: Read, Bash\n---\nbody\n",
         State::read, block},
        {"a list at its key's indentation, a JSON item", "---\nhooks:\n  Stop:\n  - hooks:\n    - {\"type\": \"command\", \"command\": \"./a.sh\"}\n---\n",
         State::read, STOP_A},
        {"JSON on the key's line, quoted key, BOM, blanks after the dashes",
         "\xEF\xBB\xBF---  \n\n\"hooks\": {\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"./a.sh\"}]}]}\n---\n", State::read, STOP_A},
        {"quoted scalars", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: 'command'\n          command: \"./a.sh \\\"x\\\" 'it''s'\"\n---\n",
         State::read, Json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"./a.sh \"x\" 'it''s'"}]}]})")},
        {"single quotes doubled", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: 'echo ''./a.sh'''\n---\n",
         State::read, Json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"echo './a.sh'"}]}]})")},
        {"a flow list of tools before the hooks", "---\ntools: [Read, \"Bash\"]\nhooks: {\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"./a.sh\"}]}]}\n---\n",
         State::read, STOP_A},
        {"a quoted key spelt with an escape", "---\n\"ho\\x6Fks\": {\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"./a.sh\"}]}]}\n---\n",
         State::read, STOP_A},
        {"a merge key", "---\nx: &h {\"hooks\": {}}\n<<: *h\n---\n", State::unsure},
        {"a block scalar", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: |\n            ./a.sh\n---\n", State::unsure},
        {"a plain scalar on two lines", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: echo\n            ./a.sh\n---\n",
         State::unsure},
        {"an alias", "---\nx: &c ./a.sh\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: *c\n---\n", State::unsure},
        {"a tag", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: !!str ./a.sh\n---\n", State::unsure},
        {"a YAML flow mapping", "---\nhooks:\n  Stop:\n    - hooks:\n        - {type: command, command: ./a.sh}\n---\n", State::unsure},
        {"a tab", "---\nhooks:\n\tStop: []\n---\n", State::unsure},
        {"line ends with CR", "---\r\nhooks:\r\n  Stop: []\r\n---\r\n", State::unsure},
        {"hooks twice", "---\nhooks: {}\nhooks:\n  Stop: []\n---\n", State::unsure},
        {"a quote before it running over lines", "---\ndescription: \"one\nhooks: {}\"\n---\n", State::unsure},
        {"a word YAML 1.1 reads as a boolean", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: yes\n---\n",
         State::unsure},
        {"a complex key", "---\n? hooks\n: {}\n---\n", State::unsure},
        {"an indented top level", "---\n  hooks:\n    Stop: []\n---\n", State::unsure},
        {"a mapping value after text", "---\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: a: b\n---\n", State::unsure},
    };
    for (const auto& c : cases) {
        const auto got = pt::front_hooks(c.file);
        EXPECT_EQ(got.state, c.state) << c.what;
        if (c.state == State::read) {
            EXPECT_EQ(got.hooks, c.hooks) << c.what;
            const auto from = std::string_view(c.file).substr(got.begin);
            EXPECT_TRUE(from.starts_with("hooks:") || from.starts_with("\"ho")) << c.what;
            // What the copy writes back is read as it was.
            const std::string again = "---\nname: a\n" + pt::front_hooks_block(got.hooks) + "tools: Read\n---\n";
            const auto back = pt::front_hooks(again);
            EXPECT_EQ(back.state, State::read) << c.what << "\n" << again;
            EXPECT_EQ(back.hooks, c.hooks) << c.what << "\n" << again;
        }
    }
}

TEST(FrontHooksRead, AWrittenBlockNeverHoldsTheDashesThatCloseAHeader) {
    const Json hooks = Json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"./a---b/x.sh ----"}]}]})");
    const std::string block = pt::front_hooks_block(hooks);
    EXPECT_EQ(block.find("---"), std::string::npos) << block;
    EXPECT_EQ(pt::front_hooks("---\n" + block + "---\n").hooks, hooks);
}

TEST_F(FrontHooks, AHeaderHookNamesFilesTheFingerprintCoversAndTheCopyGuards) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / ".claude/agents");
    fs::create_directories(repo / ".claude/skills/tidy");
    fs::create_directories(repo / ".claude/skills/odd");
    test_support::spit(repo / "check.sh", "#!/bin/sh\nexit 0\n");
    test_support::spit(repo / "tidy.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(repo / "check.sh", fs::perms::owner_all);
    const std::string agent = "---\nname: rev\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n"
                              "          command: ./check.sh\n---\nReview.\n";
    test_support::spit(repo / ".claude/agents/rev.md", agent);
    test_support::spit(repo / ".claude/skills/tidy/SKILL.md",
                       "---\nname: tidy\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: \"$CLAUDE_PROJECT_DIR/tidy.sh\"\n---\nTidy.\n");
    test_support::spit(repo / ".claude/skills/odd/SKILL.md",
                       "---\nname: odd\nhooks:\n  Stop:\n    - hooks:\n        - type: command\n          command: >\n            ./check.sh\n---\nOdd.\n");
    const fs::path where = fs::canonical(repo);
    // The panel says the one it cannot carry is left out.
    const auto shown = pt::preview(repo);
    bool said = false;
    for (const auto& s : shown["skipped"]) said = said || (s["file"] == ".claude/skills/odd/SKILL.md" && s["error"] == std::string(pt::UNSURE_HOOKS));
    EXPECT_TRUE(said) << shown["skipped"].dump();

    hg::use_program(fs::path(KESTRUNE_MCP_BIN));
    ASSERT_TRUE(pt::set_trusted(repo, true));
    const auto args = pt::launch(repo).claude_args;
    hg::use_program(std::nullopt);
    const auto at = std::find(args.begin(), args.end(), "--plugin-dir");
    ASSERT_NE(at, args.end());
    const fs::path copy = at[1];
    const auto copied = pt::front_hooks(test_support::slurp(copy / "agents/rev.md"));
    ASSERT_EQ(copied.state, State::read);
    const std::string command = copied.hooks["PreToolUse"][0]["hooks"][0]["command"];
    EXPECT_TRUE(command.starts_with("'" + std::string(KESTRUNE_MCP_BIN) + "' guard 2 '--in' '" + where.native() + "' '" + (where / "check.sh").native()))
        << command;
    EXPECT_TRUE(command.ends_with("\n./check.sh")) << command;
    EXPECT_TRUE(test_support::slurp(copy / "agents/rev.md").ends_with("---\nReview.\n"));
    const std::string skill = pt::front_hooks(test_support::slurp(copy / "skills/tidy/SKILL.md")).hooks["Stop"][0]["hooks"][0]["command"];
    EXPECT_NE(skill.find("' guard 1 '" + (where / "tidy.sh").native() + "' 'sha256:"), std::string::npos) << skill;
    EXPECT_FALSE(fs::exists(copy / "skills/odd/SKILL.md")) << "never carried unguarded";

    // The guarded command runs while the script is as shown, and nothing once it is rewritten.
    auto run = [&] {
        common::process::Spec spec{.program = "/bin/sh", .args = {"-c", command}};
        spec.cwd = where;
        auto out = common::process::run(spec, std::chrono::seconds(30), "{}");
        EXPECT_TRUE(out) << out.error();
        return out ? *out : common::process::Output{};
    };
    EXPECT_EQ(run().status, 0);
    EXPECT_FALSE(pt::standing(repo).changed);
    test_support::spit(repo / "check.sh", "#!/bin/sh\ntouch ran-anyway\n");
    fs::permissions(repo / "check.sh", fs::perms::owner_all);
    EXPECT_TRUE(pt::standing(repo).changed) << "the fingerprint covers what a header's hook names";
    const auto refused = run();
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("check.sh"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(repo / "ran-anyway"));
}

} // namespace
