#pragma once
// The Codex models of the front end's model picker, asked of the app-server and kept in
// "codex-models.json" until the installed codex version changes.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engines/app_server.hpp"

namespace app::engines {

struct CodexModel {
    std::string id, display_name;
    std::optional<std::string> default_reasoning_effort;
    std::vector<std::string> supported_reasoning_efforts;
    std::vector<std::string> input_modalities;
    bool is_default = false;
};
nlohmann::ordered_json to_json(const CodexModel& m);
std::vector<std::string> default_modalities();
std::vector<CodexModel> parse_model_list(const nlohmann::json& result);

std::expected<std::vector<CodexModel>, common::Error> codex_models(shell::Shell& shell, AppServerProcess& server);

} // namespace app::engines
