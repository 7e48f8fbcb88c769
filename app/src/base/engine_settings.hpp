#pragma once
// The engine settings of the global configuration that every `claude` and `grok` launch carries.
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "common/process.hpp"

namespace app::engine_settings {

enum class Engine { claude, codex, grok };

// Read afresh from the global configuration (every setting unset when it cannot be read).
void apply_engine_settings(common::process::Spec& cmd, Engine engine);
void apply_engine_settings(common::process::Spec& cmd, Engine engine, const config::GlobalConfig& config);
// The owner's API keys of the other engines, removed from what the child inherits: each engine
// gets its own alone.
void keep_own_keys(common::process::Spec& cmd, Engine engine);
// The request when not blank, else the settings' default; only low|medium|high|xhigh|max.
std::optional<std::string> effort_for_spawn(std::optional<std::string_view> requested, const config::ClaudeEngineSettings& settings);

} // namespace app::engine_settings
