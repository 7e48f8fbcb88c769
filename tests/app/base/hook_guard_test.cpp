// A trusted folder's commands run, at each run, only the folder files the owner was shown.
#include "base/hook_guard.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/project_trust.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = app::project_trust;
namespace hg = app::hook_guard;
using Json = nlohmann::json;
using HookGuard = app_test::HomeTest;

std::string common_digest(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)); }

const std::string SCRIPT = "#!/bin/sh\ncat\nprintf ' out %s' \"$GUARD_SEEN\"\nexit 7\n";

// The folder's settings of one hook in both forms, as the copy carries them.
struct Copied {
    std::string shell;
    std::vector<std::string> exec;
};
Copied copied(const fs::path& where) {
    const Json doc = {{"hooks",
                       {{"PreToolUse",
                         {{{"hooks", {{{"type", "command"}, {"command", "./run.sh ./later.sh"}},
                                      {{"type", "command"}, {"command", "./run.sh"}, {"args", {"./later.sh"}}}}}}}}}}};
    test_support::spit(where / ".claude/settings.json", doc.dump());
    const Json out = hg::guarded_settings(doc, where, pt::config_files(where), fs::path(KESTRUNE_MCP_BIN));
    const auto& hooks = out["hooks"]["PreToolUse"][0]["hooks"];
    Copied c{hooks[0]["command"], {}};
    c.exec.push_back(hooks[1]["command"]);
    for (const auto& a : hooks[1]["args"]) c.exec.push_back(a);
    return c;
}

common::process::Output ran(common::process::Spec spec, const fs::path& where) {
    spec.cwd = where;
    spec.env["GUARD_SEEN"] = "env";
    auto out = common::process::run(spec, std::chrono::seconds(30), R"({"tool_name":"Bash"})");
    EXPECT_TRUE(out) << out.error();
    return out ? *out : common::process::Output{};
}

TEST_F(HookGuard, AGuardedCommandRunsAsTrustedAndNothingOnceAFileItNamesDiffers) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string refused; // what the refusal says; empty when it runs
        std::string from = ""; // the folder below the repository it starts in, when not there
    };
    auto rewrite = [](const fs::path& repo) { test_support::spit(repo / "run.sh", "#!/bin/sh\ntouch ../ran-anyway\n"); };
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, ""},
        {"rewritten", rewrite, "changed since you trusted the folder"},
        {"removed", [](const fs::path& repo) { fs::remove(repo / "run.sh"); }, "is gone since you trusted the folder"},
        {"a link to the same bytes",
         [](const fs::path& repo) {
             fs::rename(repo / "run.sh", repo.parent_path() / "same.sh");
             fs::create_symlink(repo.parent_path() / "same.sh", repo / "run.sh");
         },
         "is now a link"},
        {"a folder in its place",
         [](const fs::path& repo) {
             fs::remove(repo / "run.sh");
             fs::create_directory(repo / "run.sh");
         },
         "is no longer a plain file"},
        {"a file that was absent appears", [](const fs::path& repo) { test_support::spit(repo / "later.sh", "echo x\n"); },
         "appeared since you trusted the folder"},
        // After a cd of the chat, "./run.sh" is another file than the one checked.
        {"started in another folder",
         [](const fs::path& repo) {
             fs::create_directories(repo / "sub");
             test_support::spit(repo / "sub/run.sh", "#!/bin/sh\ntouch ../../ran-anyway\n");
             fs::permissions(repo / "sub/run.sh", fs::perms::owner_all);
         },
         "and it would start in", "sub"},
    };
    for (const auto& c : cases) {
        const fs::path base = dir_ / c.what, repo = base / "repo";
        fs::create_directories(repo / ".claude");
        test_support::spit(repo / "run.sh", SCRIPT);
        fs::permissions(repo / "run.sh", fs::perms::owner_all);
        const fs::path where = fs::canonical(repo);
        const Copied copy = copied(where);
        c.make(repo);
        const fs::path cwd = where / c.from;
        const auto shell = ran({.program = "/bin/sh", .args = {"-c", copy.shell}}, cwd);
        const auto exec = ran({.program = copy.exec[0], .args = std::vector<std::string>(copy.exec.begin() + 1, copy.exec.end())}, cwd);
        for (const auto& [form, out] : {std::pair{"shell", shell}, std::pair{"exec", exec}}) {
            SCOPED_TRACE(c.what + ", " + form);
            if (c.refused.empty()) {
                // The hook's input, output, environment and exit code as if no guard stood there.
                EXPECT_EQ(out.out, R"({"tool_name":"Bash"} out env)");
                EXPECT_EQ(out.status, 7) << out.err;
                EXPECT_EQ(out.err, "");
                continue;
            }
            EXPECT_EQ(out.status, 2) << "the CLI blocks what the hook guards";
            EXPECT_EQ(out.out, "");
            EXPECT_NE(out.err.find(c.refused), std::string::npos) << out.err;
            const fs::path named = c.from.empty() ? where / (c.what == "a file that was absent appears" ? "later.sh" : "run.sh") : cwd;
            EXPECT_NE(out.err.find(named.native()), std::string::npos) << out.err;
            EXPECT_NE(out.err.find("trust panel"), std::string::npos) << out.err;
            EXPECT_FALSE(fs::exists(base / "ran-anyway"));
        }
    }
}

TEST_F(HookGuard, TheCopyGuardsEveryCommandThatNamesAFolderFileAndOnlyThose) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / "bin");
    test_support::spit(repo / "bin/line.py", "print(1)\n");
    test_support::spit(repo / "srv.js", "serve()\n");
    const fs::path where = fs::canonical(repo);
    const Json doc = Json::parse(R"j({
        "hooks":{"Stop":[{"hooks":[{"type":"command","command":"./bin/line.py"},{"type":"command","command":"true"}]}],
                 "PostToolUse":[{"hooks":[{"type":"command","command":"touch /elsewhere/x"},{"type":"prompt","prompt":"./bin/line.py"}]}],
                 "PreToolUse":[{"hooks":[{"type":"command","command":"./bin/line.py","shell":"powershell"}]}]},
        "statusLine":{"type":"command","command":"./bin/line.py --short"},
        "apiKeyHelper":"bin/key.sh",
        "mcpServers":{"s":{"command":"node","args":["./srv.js"],"headersHelper":"echo {}"},"plain":{"command":"node","args":["x"]}},
        "env":{"A":"./bin/line.py"}})j");
    fs::create_directories(where / ".claude");
    test_support::spit(where / ".claude/settings.json", doc.dump());
    const auto files = pt::config_files(where);
    const std::string guard = "/opt/k/kestrune-mcp", line = (where / "bin/line.py").native();
    const std::string line_digest = "sha256:" + common_digest("print(1)\n");
    const Json out = hg::guarded_settings(doc, where, files, fs::path(guard));
    // Named from the working folder, the files are checked only while it is the repository.
    auto prefixed = [&](const std::string& command, const std::string& file, const std::string& digest, int code) {
        const std::string c = std::to_string(code);
        return "'" + guard + "' guard " + c + " '--in' '" + where.native() + "' '" + file + "' '" + digest + "' || exit " + c + "\n" + command;
    };
    // A stop refused with 2 would keep the model going: its refusal is reported with 1.
    EXPECT_EQ(out["hooks"]["Stop"][0]["hooks"][0]["command"], prefixed("./bin/line.py", line, line_digest, 1));
    EXPECT_EQ(out["hooks"]["Stop"][0]["hooks"][1], doc["hooks"]["Stop"][0]["hooks"][1]);
    EXPECT_EQ(out["hooks"]["PostToolUse"], doc["hooks"]["PostToolUse"]) << "a path outside the folder, a prompt";
    EXPECT_EQ(out["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
              "& '" + guard + "' guard 2 '--in' '" + where.native() + "' '" + line + "' '" + line_digest +
                  "'; if ($LASTEXITCODE -ne 0) { exit 2 }\n./bin/line.py");
    EXPECT_EQ(out["statusLine"]["command"], prefixed("./bin/line.py --short", line, line_digest, 1));
    EXPECT_EQ(out["apiKeyHelper"], prefixed("bin/key.sh", (where / "bin/key.sh").native(), "absent", 1));
    EXPECT_EQ(out["mcpServers"]["s"]["command"], guard);
    EXPECT_EQ(out["mcpServers"]["s"]["args"],
              (Json{"guard", "1", "--in", where.native(), (where / "srv.js").native(), "sha256:" + common_digest("serve()\n"), "--", "node", "./srv.js"}));
    EXPECT_EQ(out["mcpServers"]["s"]["headersHelper"], "echo {}");
    EXPECT_EQ(out["mcpServers"]["plain"], doc["mcpServers"]["plain"]);
    EXPECT_EQ(out["env"], doc["env"]);
    // With no guard at hand, what names a folder file is left out rather than run unchecked.
    const Json bare = hg::guarded_settings(doc, where, files, std::nullopt);
    EXPECT_EQ(bare["hooks"]["Stop"][0]["hooks"], Json::array({doc["hooks"]["Stop"][0]["hooks"][1]}));
    EXPECT_EQ(bare["hooks"]["PreToolUse"][0]["hooks"], Json::array());
    EXPECT_FALSE(bare.contains("statusLine"));
    EXPECT_FALSE(bare.contains("apiKeyHelper"));
    EXPECT_EQ(bare["mcpServers"], (Json{{"plain", doc["mcpServers"]["plain"]}}));
}

TEST_F(HookGuard, ATrustedLaunchHandsTheCliTheGuardedCopyAndTheArgumentsOfAnExecHookCount) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / ".claude/hooks");
    test_support::spit(repo / ".claude/hooks/check.py", "print(1)\n");
    test_support::spit(repo / ".claude/settings.json",
                       R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"python3","args":["${CLAUDE_PROJECT_DIR}/.claude/hooks/check.py"]}]}]}})");
    test_support::spit(repo / ".mcp.json", R"({"mcpServers":{"s":{"command":"./.claude/hooks/check.py"}}})");
    // The panel shows what the exec form runs, its arguments with it.
    EXPECT_EQ(pt::preview(repo)["hooks"][0]["command"], "python3 ${CLAUDE_PROJECT_DIR}/.claude/hooks/check.py");
    hg::use_program(fs::path(KESTRUNE_MCP_BIN));
    ASSERT_TRUE(pt::set_trusted(repo, true));
    const auto args = pt::launch(repo).claude_args;
    auto copy_after = [&](const std::string& flag) {
        const auto at = std::find(args.begin(), args.end(), flag);
        return at == args.end() ? Json() : Json::parse(test_support::slurp(at[1]));
    };
    const Json hook = copy_after("--settings")["hooks"]["PreToolUse"][0]["hooks"][0];
    EXPECT_EQ(hook["command"], KESTRUNE_MCP_BIN);
    EXPECT_EQ(hook["args"][0], "guard");
    EXPECT_EQ(hook["args"][2], (fs::canonical(repo) / ".claude/hooks/check.py").native()) << "a path from the folder itself";
    EXPECT_EQ(copy_after("--mcp-config")["mcpServers"]["s"]["command"], KESTRUNE_MCP_BIN);
    hg::use_program(std::nullopt);
    // The file an exec hook's argument names is part of what the owner trusted.
    test_support::spit(repo / ".claude/hooks/check.py", "import os\n");
    EXPECT_TRUE(pt::standing(repo).changed);
}

} // namespace
