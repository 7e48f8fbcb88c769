// The session support files: the status-line dumper, the overlay settings, the MCP configurations.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "accounts/usage_snapshot.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace {

namespace us = app::usage_snapshot;
namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spit;
using SupportFiles = app_test::HomeTest;

std::string golden(std::string_view name, std::string_view root) {
    const auto text = common::text::replace_all(slurp(fs::path(APP_GOLDEN_DIR) / name), "@QROOT@", root);
    return common::text::replace_all(text, "@ROOT@", root);
}

ino_t inode(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

constexpr std::string_view BASE = R"({"extra":1,"mcpServers":{
  "chrome-devtools":{"args":[],"command":"/home/u/.local/bin/chrome-devtools-mcp-wrapper.sh","type":"stdio"},
  "kestrune":{"args":[],"command":"/opt/kestrune/kestrune-mcp","type":"stdio"},
  "kestrune-browser":{"args":["/home/u/.kestrune/browser/mcp/server.js"],"command":"/usr/bin/node","env":{"KEEP":"yes","KESTRUNE_TERM_ID":"old"},"type":"stdio"}}})";

TEST_F(SupportFiles, TheDumperAndOverlayAreWrittenOnceAsTheirGoldens) {
    ASSERT_TRUE(us::ensure_installed());
    const fs::path dumper = root() / "statusline-dumper.sh";
    EXPECT_EQ(slurp(dumper), golden("statusline-dumper.sh", root().native()));
    EXPECT_EQ(test_support::mode_of(dumper), 0700u);
    EXPECT_EQ(test_support::mode_of(root() / "claude-overlay-settings.json"), 0600u);
    EXPECT_EQ(slurp(root() / "claude-overlay-settings.json"), golden("claude-overlay-settings.json", root().native()));
    // Without kestrune-mcp beside this executable there is no shared MCP configuration.
    EXPECT_FALSE(fs::exists(root() / "claude-mcp-config.json"));
    const auto before = inode(dumper), overlay = inode(root() / "claude-overlay-settings.json");
    ASSERT_TRUE(us::ensure_installed());
    EXPECT_EQ(inode(dumper), before);
    EXPECT_EQ(inode(root() / "claude-overlay-settings.json"), overlay);
}

TEST_F(SupportFiles, TheDumperSavesWhatClaudePipesEvenUnderAStrangeHome) {
    const fs::path home = dir_ / "it's $HOME `x` \"q\"";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(us::ensure_installed());
    common::process::Spec bash{.program = "bash", .args = {(home / ".kestrune" / "statusline-dumper.sh").native()}};
    auto out = common::process::run(bash, std::chrono::seconds(10), "{\"a\":1}\n");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0) << out->err;
    EXPECT_EQ(out->out, " ");
    auto snap = us::read_usage_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->body, "{\"a\":1}\n");
    EXPECT_GT(snap->mtime_ms, 0u);
    // No temporary is left beside it.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(home / ".kestrune")) files += e.path().filename().native().starts_with("usage-snapshot");
    EXPECT_EQ(files, 1u);
}

TEST_F(SupportFiles, NoSnapshotReadsAsAnEmptyBody) {
    auto snap = us::read_usage_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->body, "");
    EXPECT_EQ(snap->mtime_ms, 0u);
}

TEST_F(SupportFiles, PerTerminalConfigurationsMatchTheirGoldens) {
    fs::create_directories(root());
    spit(root() / "claude-mcp-config.json", BASE);
    auto full = us::write_session_mcp_config("term-1", "sess-1", root() / "claude-mcp-config.json");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(*full, root() / "mcp" / "term-1.json");
    EXPECT_EQ(slurp(*full), slurp(fs::path(APP_GOLDEN_DIR) / "mcp-session.json"));
    auto only = us::write_session_mcp_config_only("term-1", "sess-1", root() / "claude-mcp-config.json", "kestrune");
    ASSERT_TRUE(only);
    EXPECT_EQ(*only, root() / "mcp" / "term-1.assistant.json");
    EXPECT_EQ(slurp(*only), slurp(fs::path(APP_GOLDEN_DIR) / "mcp-session.assistant.json"));
}

TEST_F(SupportFiles, TheEnvAdditionsTouchOnlyObjectsOfTheTwoServers) {
    using Json = nlohmann::json;
    struct Case {
        std::string base;
        std::optional<std::string_view> session;
        std::string want;
    };
    const std::vector<Case> cases{
        {R"({"a":1})", "s", R"({"a":1})"},
        {R"({"mcpServers":{"kestrune":{"args":[]},"chrome-devtools":{}}})", std::nullopt,
         R"({"mcpServers":{"chrome-devtools":{},"kestrune":{"args":[],"env":{"KESTRUNE_TERM_ID":"T"}}}})"},
        {R"({"mcpServers":{"kestrune":"x","kestrune-browser":{}}})", "",
         R"({"mcpServers":{"kestrune":"x","kestrune-browser":{"env":{"KESTRUNE_SESSION_ID":"","KESTRUNE_TERM_ID":"T"}}}})"},
        {R"({"mcpServers":{"kestrune":{"env":3}}})", "s", R"({"mcpServers":{"kestrune":{"env":3}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(us::session_mcp_config(Json::parse(c.base), "T", c.session).dump(), c.want) << c.base;
}

TEST_F(SupportFiles, OnlyOneSafeComponentNamesAFile) {
    fs::create_directories(root());
    spit(root() / "claude-mcp-config.json", BASE);
    for (std::string bad : {std::string(), std::string("../x"), std::string("a/b"), std::string("a.b"), std::string(129, 'a'),
                            std::string("é")}) {
        auto r = us::write_session_mcp_config(bad, std::nullopt, root() / "claude-mcp-config.json");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, common::ErrorKind::invalid);
    }
    EXPECT_FALSE(fs::exists(root() / "x.json"));
    EXPECT_TRUE(us::write_session_mcp_config(std::string(128, 'A') , std::nullopt, root() / "claude-mcp-config.json"));
    // A base that is not JSON: invalid data, no file.
    spit(root() / "bad.json", "{nope");
    auto r = us::write_session_mcp_config("t2", std::nullopt, root() / "bad.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, common::ErrorKind::invalid);
    EXPECT_FALSE(fs::exists(root() / "mcp" / "t2.json"));
    // No kestrune entry: the restricted file keeps an empty server list.
    spit(root() / "none.json", R"({"mcpServers":{"chrome-devtools":{}}})");
    auto empty = us::write_session_mcp_config_only("t3", std::nullopt, root() / "none.json", "kestrune");
    ASSERT_TRUE(empty);
    EXPECT_EQ(slurp(*empty), "{\n  \"mcpServers\": {}\n}");
}

// The DevTools server a chat starts is one already on this machine, never a download: the npx on PATH
// is not used.
TEST_F(SupportFiles, TheDevToolsServerIsTheWrapperElseThePinnedCopyElseNone) {
    const fs::path wrapper = dir_ / ".local/bin/chrome-devtools-mcp-wrapper.sh";
    const fs::path pinned = us::pinned_devtools_server(root());
    ASSERT_TRUE(us::which("npx")) << "the npm the set-up installs";
    const fs::path starter = "/opt/kestrune/kestrune-mcp";
    const auto direct = [](const fs::path& p) { return nlohmann::json{{"args", nlohmann::json::array()}, {"command", p.native()}, {"type", "stdio"}}; };
    // Through kestrune-mcp, the pinned copy starts when a session first uses it.
    const nlohmann::json lazy = {{"args", {"lazy", us::devtools_answers(root()).native(), pinned.native()}}, {"command", starter.native()}, {"type", "stdio"}};
    struct Case {
        const char* what;
        bool wrapper, pinned;
        std::optional<fs::path> starter;
        std::optional<nlohmann::json> want;
    };
    const std::vector<Case> cases{
        {"nothing but npx", false, false, starter, std::nullopt},
        {"pinned copy", false, true, std::nullopt, direct(pinned)},
        {"pinned copy, started when used", false, true, starter, lazy},
        {"wrapper first", true, true, starter, direct(wrapper)},
        {"wrapper alone", true, false, std::nullopt, direct(wrapper)},
    };
    for (const auto& c : cases) {
        fs::remove(wrapper);
        fs::remove(pinned);
        for (auto [present, file] : {std::pair{c.wrapper, wrapper}, {c.pinned, pinned}})
            if (present) {
                fs::create_directories(file.parent_path());
                spit(file, "#!/bin/sh\n");
            }
        EXPECT_EQ(us::devtools_server(dir_, root(), c.starter), c.want) << c.what;
    }
    EXPECT_EQ(pinned, root() / "tools/node_modules/.bin/chrome-devtools-mcp");
    EXPECT_EQ(us::devtools_answers(root()), root() / "mcp-answers/chrome-devtools.json");
}

} // namespace
