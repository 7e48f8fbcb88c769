#pragma once
// notify_user: one line appended to the app's notifications.jsonl, which the app tails and shows.
#include "mcp/tool.hpp"

namespace app::mcp {

Result<Json> tool_notify_user(const Json& args);

} // namespace app::mcp
