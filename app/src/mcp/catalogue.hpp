#pragma once
// The 30 tools announced by "tools/list": seven session tools, then the 23 agents tools of
// agents_tools/agents_tools.hpp. The descriptions are all the model is told about each tool, so
// their wording is behaviour.
#include <span>
#include <string_view>

#include "mcp/tool.hpp"

namespace app::mcp {

Json tools_definition();
Json agents_tools_definition();
Json agents_schema(const Json& properties, std::span<const std::string_view> required);

} // namespace app::mcp
