#pragma once
// Route handlers of the browser family: the owner's sites, switch, cut, copies and pairing, and
// the site request of an agent's tool server.
#include "api/routes.hpp"

namespace dudove::api {

RouteResult get_browser(Daemon& d, const Req& req, const Path& path);
RouteResult get_browser_sync_config(Daemon& d, const Req& req, const Path& path);
RouteResult put_browser_cookies(Daemon& d, const Req& req, const Path& path);
RouteResult post_browser_cut_all(Daemon& d, const Req& req, const Path& path);
RouteResult post_browser_pair(Daemon& d, const Req& req, const Path& path);
RouteResult delete_browser_site(Daemon& d, const Req& req, const Path& path);
RouteResult patch_agent_browser(Daemon& d, const Req& req, const Path& path);
RouteResult delete_agent_browser_site(Daemon& d, const Req& req, const Path& path);
RouteResult post_agent_request_site(Daemon& d, const Req& req, const Path& path);

} // namespace dudove::api
