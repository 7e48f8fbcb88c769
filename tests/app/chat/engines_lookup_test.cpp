// Which engine a model name picks, and the effort a launch passes.
#include <gtest/gtest.h>

#include <vector>

#include <string>

#include <map>

#include "base/engine_settings.hpp"
#include "engines/engines.hpp"

namespace {

TEST(EngineChoice, ModelNamesPickTheirEngine) {
    struct Case {
        const char* model;
        bool codex, grok;
    } cases[] = {{"gpt-5", true, false},   {" GPT-4o ", true, false}, {"codex-mini", true, false}, {"o3", true, false},
                 {"o3-pro", true, false},  {"o4", true, false},       {"o2", false, false},        {"o3x", false, false},
                 {" GROK-2", false, true}, {"grok", false, true},     {"sonnet", false, false},    {"claude-opus-4-5", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(app::engines::is_codex_model(c.model), c.codex) << c.model;
        EXPECT_EQ(app::engines::is_grok_model(c.model), c.grok) << c.model;
    }
}

TEST(EngineSettings, EffortIsTheRequestElseTheDefaultAndOnlyAKnownWord) {
    app::config::ClaudeEngineSettings settings;
    settings.default_effort = "high";
    using app::engine_settings::effort_for_spawn;
    EXPECT_EQ(effort_for_spawn(" low ", settings), "low");
    EXPECT_EQ(effort_for_spawn("  ", settings), "high");
    EXPECT_EQ(effort_for_spawn(std::nullopt, settings), "high");
    EXPECT_EQ(effort_for_spawn("extreme", settings), std::nullopt); // never replaced by the default
    settings.default_effort.reset();
    EXPECT_EQ(effort_for_spawn(std::nullopt, settings), std::nullopt);
}

TEST(EngineSettings, ClaudeLaunchesGetTheConfiguredVariables) {
    app::config::GlobalConfig config;
    config.claude_auto_compact_window_tokens = 5;
    config.claude_max_thinking_tokens = 777;
    config.claude_disable_1m_context = false;
    common::process::Spec cmd;
    app::engine_settings::apply_engine_settings(cmd, app::engine_settings::Engine::claude, config);
    EXPECT_EQ(cmd.env["ANTHROPIC_DEFAULT_MODEL"], "opus");
    EXPECT_EQ(cmd.env["CLAUDE_CODE_SUBAGENT_MODEL"], "opus");
    EXPECT_EQ(cmd.env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "100000");
    EXPECT_EQ(cmd.env["MAX_THINKING_TOKENS"], "777");
    EXPECT_FALSE(cmd.env.contains("CLAUDE_CODE_DISABLE_1M_CONTEXT"));
}

// The owner's keys of the other engines never reach an engine's child: it inherits its own alone.
TEST(EngineSettings, EachEngineGetsItsOwnKeysAlone) {
    namespace es = app::engine_settings;
    using Keys = std::vector<std::string>;
    const std::map<std::string, es::Engine> engines = {{"claude", es::Engine::claude}, {"codex", es::Engine::codex}, {"grok", es::Engine::grok}};
    const std::map<std::string, Keys> own = {{"claude", {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}},
                                             {"codex", {"OPENAI_API_KEY", "CODEX_API_KEY"}},
                                             {"grok", {"XAI_API_KEY", "GROK_API_KEY"}}};
    for (const auto& [name, engine] : engines) {
        common::process::Spec cmd;
        es::keep_own_keys(cmd, engine);
        for (const auto& [other, keys] : own)
            for (const auto& key : keys) {
                if (other == name) EXPECT_FALSE(cmd.env.contains(key)) << name << " keeps " << key;
                else EXPECT_EQ(cmd.env[key], std::nullopt) << name << " gets " << key;
            }
    }
    // A key the launch gives its own engine stays.
    common::process::Spec claude;
    claude.env["ANTHROPIC_API_KEY"] = "sk-ant-rotation";
    es::keep_own_keys(claude, es::Engine::claude);
    EXPECT_EQ(claude.env["ANTHROPIC_API_KEY"], "sk-ant-rotation");
}

} // namespace
