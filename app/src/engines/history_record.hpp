#pragma once
// One row of an earlier conversation of an engine, as the history loaders give it to the front end.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app::engines {

struct EngineHistoryRecord {
    std::string kind, text;
    std::optional<std::string> tool_name{}, tool_id{}, tool_input{};
    std::int64_t ts_ms = 0;
};

// Every key present, in this order: kind, text, toolName, toolId, toolInput, tsMs.
nlohmann::ordered_json to_json(const EngineHistoryRecord& r);

} // namespace app::engines
