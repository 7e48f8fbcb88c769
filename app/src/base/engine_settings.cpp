/*
 * Turns the stored engine settings into environment variables on a child's Spec, strips the other
 * engines' keys from it and picks the effort level for a spawn. The first two jobs write to
 * cmd.env, where a text sets a variable and an empty optional stands for one to take out. A
 * setting that is unset or blank writes nothing, so what the Spec already held under that name
 * stays.
 */
#include "base/engine_settings.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "common/text.hpp"

namespace app::engine_settings {

namespace {

// Returns a trimmed copy, so " opus " gives "opus", while a text of blanks counts as unset just
// like a missing one.
std::optional<std::string> nonblank(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t(common::text::trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

} // namespace

void apply_engine_settings(common::process::Spec& cmd, Engine engine) {
    auto config = config::read_global_config();
    apply_engine_settings(cmd, engine, config ? *config : config::GlobalConfig{});
}

void apply_engine_settings(common::process::Spec& cmd, Engine engine, const config::GlobalConfig& config) {
    if (engine == Engine::grok) {
        const auto g = config.grok_engine_settings();
        if (auto m = nonblank(g.default_model)) cmd.env["GROK_DEFAULT_MODEL"] = *m;
        // An effort of "high" becomes {"models":{"default_reasoning_effort":"high"}}, and replaces
        // any GROK_CONFIG already in cmd.env.
        if (auto e = nonblank(g.default_reasoning_effort))
            cmd.env["GROK_CONFIG"] = nlohmann::json{{"models", {{"default_reasoning_effort", *e}}}}.dump();
        // Without this return a grok launch would also get the claude variables below.
        return;
    }
    const auto c = config.claude_engine_settings();
    if (auto m = nonblank(c.default_model)) cmd.env["ANTHROPIC_DEFAULT_MODEL"] = *m;
    if (c.disable_1m_context) cmd.env["CLAUDE_CODE_DISABLE_1M_CONTEXT"] = "1";
    if (auto m = nonblank(c.subagent_model)) cmd.env["CLAUDE_CODE_SUBAGENT_MODEL"] = *m;
    // Held between 100000 and 1000000: a stored 50000 is sent as 100000, a stored 2000000 as
    // 1000000.
    if (c.auto_compact_window_tokens)
        cmd.env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"] = std::to_string(std::clamp<std::uint32_t>(*c.auto_compact_window_tokens, 100000, 1000000));
    // The test is for presence, not for value: a stored 0 is sent as "0".
    if (c.max_thinking_tokens) cmd.env["MAX_THINKING_TOKENS"] = std::to_string(*c.max_thinking_tokens);
}

void keep_own_keys(common::process::Spec& cmd, Engine engine) {
    struct Key {
        Engine engine;
        std::string_view name;
    };
    static constexpr std::array<Key, 6> KEYS = {{{Engine::claude, "ANTHROPIC_API_KEY"},
                                                 {Engine::claude, "ANTHROPIC_AUTH_TOKEN"},
                                                 {Engine::codex, "OPENAI_API_KEY"},
                                                 {Engine::codex, "CODEX_API_KEY"},
                                                 {Engine::grok, "XAI_API_KEY"},
                                                 {Engine::grok, "GROK_API_KEY"}}};
    // For claude, the two codex and two grok names are marked for removal and the two claude ones
    // are left as they are.
    for (const auto& k : KEYS)
        if (k.engine != engine) cmd.env[std::string(k.name)] = std::nullopt;
}

// A request that is not blank shuts out the default even when it is invalid: "turbo" with a
// default of "high" gives nothing, not "high". The comparison is exact, so "High" is dropped too.
std::optional<std::string> effort_for_spawn(std::optional<std::string_view> requested, const config::ClaudeEngineSettings& settings) {
    std::optional<std::string> candidate;
    if (requested && !common::text::trim(*requested).empty()) candidate = std::string(common::text::trim(*requested));
    else candidate = nonblank(settings.default_effort);
    if (!candidate) return std::nullopt;
    constexpr std::array<std::string_view, 5> allowed{"low", "medium", "high", "xhigh", "max"};
    if (std::find(allowed.begin(), allowed.end(), *candidate) != allowed.end()) return candidate;
    log::warn("kestrune::chat", "invalid --effort value dropped (not in low|medium|high|xhigh|max)", {{"effort", *candidate}});
    return std::nullopt;
}

} // namespace app::engine_settings
