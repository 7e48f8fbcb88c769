#pragma once
// The Codex and Grok engines' shared state objects, in their least form: empty registries and no
// app-server process; and which model names belong to them.
#include <string_view>

#include "engines/grok.hpp"

namespace app::engines {

struct CodexRegistry {};
struct EngineRegistry {};

class AppServerProcess {
public:
    void kill_blocking();
};

// Trimmed and lower-cased: "gpt-…", "codex-…", or o1/o3/o4 alone or followed by "-".
bool is_codex_model(std::string_view model);
// Trimmed and lower-cased, beginning with "grok".
bool is_grok_model(std::string_view model);

} // namespace app::engines
