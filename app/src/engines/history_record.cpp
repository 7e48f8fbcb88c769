/*
 * Turns one history row into a JSON object that keeps its key order, writing absent tool fields as
 * null instead of dropping them.
 */
#include "engines/history_record.hpp"

#include "common/json.hpp"

namespace app::engines {

nlohmann::ordered_json to_json(const EngineHistoryRecord& r) {
    return {{"kind", r.kind},
            {"text", r.text},
            {"toolName", common::json::or_null(r.tool_name)},
            {"toolId", common::json::or_null(r.tool_id)},
            {"toolInput", common::json::or_null(r.tool_input)},
            {"tsMs", r.ts_ms}};
}

} // namespace app::engines
