#include "mcp/tools.hpp"

#include <string>

namespace dudove::mcp {

using common::json::Json;

Json tool_list(const home::Home&, std::string_view, Profile) { return Json::array(); }

Json call_tool(const home::Home&, std::string_view, Profile, const Json& params) {
    std::string name;
    if (params.is_object())
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    return tool_error("outil inconnu: " + name);
}

Json tool_error(std::string_view text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::string(text)}}})}, {"isError", true}};
}

} // namespace dudove::mcp
