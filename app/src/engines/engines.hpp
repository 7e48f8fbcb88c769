#pragma once
// The Codex and Grok engines' shared state objects, and which model names belong to them.
#include <string_view>

#include "engines/app_server.hpp"
#include "engines/codex_sessions.hpp"
#include "engines/events.hpp"
#include "engines/grok.hpp"

namespace app::engines {

// Trimmed and lower-cased: "gpt-…", "codex-…", or o1/o3/o4 alone or followed by "-".
bool is_codex_model(std::string_view model);
// Trimmed and lower-cased, beginning with "grok".
bool is_grok_model(std::string_view model);

} // namespace app::engines
