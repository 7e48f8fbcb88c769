#pragma once
// The owner's requests as the app sends them: its launch key presented to the daemon once, then
// carried in the body of every route the daemon takes only with it.
#include <string>

#include <nlohmann/json.hpp>

#include "api/daemon.hpp"
#include "api/routes.hpp"

namespace test_support {

inline const std::string& owner_key() {
    static const std::string key(64, 'k');
    return key;
}

inline nlohmann::json owner_key_offer() { return nlohmann::json{{"key", owner_key()}}; }

// `req` with the launch key when its route needs it, the key presented first as the app does.
inline dudove::api::Req as_app(dudove::api::Daemon& d, dudove::api::Req req) {
    namespace api = dudove::api;
    const api::Route* route = api::find_route(api::table(), req.method, api::split_target(req.url).segments);
    if (!route || !route->owner) return req;
    nlohmann::json body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!body.is_object()) return req;
    api::guarded(d, api::Req{"POST", "/chief/owner-key", owner_key_offer().dump()});
    body["owner_key"] = owner_key();
    req.body = body.dump();
    return req;
}

} // namespace test_support
