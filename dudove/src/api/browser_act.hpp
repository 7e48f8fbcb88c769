#pragma once
// The agents' browser actions and the owner's view of their autonomous ones.
#include <string_view>

#include "api/routes.hpp"
#include "common/json.hpp"

namespace dudove::api {

// One browser tool call of an agent: its reply, or the refusal with its status.
RouteResult browser_act(Daemon& d, std::string_view agent, std::string_view tool, const common::json::Json& args);

RouteResult post_browser_act(Daemon& d, const Req& req, const Path& path);
RouteResult get_browser_actions(Daemon& d, const Req& req, const Path& path);
RouteResult get_browser_action_shot(Daemon& d, const Req& req, const Path& path);
RouteResult put_browser_autonomy(Daemon& d, const Req& req, const Path& path);

} // namespace dudove::api
