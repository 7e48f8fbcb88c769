/*
 * Joins the transport to the daemon: the answer callback holds its own share of the daemon, which
 * therefore lives as long as the callback does.
 */
#include "api/server.hpp"

#include "api/routes.hpp"
#include "runner/ctx.hpp"

namespace dudove::api {

std::expected<Serving, std::string> serve(std::shared_ptr<Daemon> daemon, std::uint16_t port, std::string token) {
    Endpoint endpoint;
    endpoint.slots = daemon->slots();
    endpoint.bus = daemon->ctx()->bus;
    endpoint.answer = [daemon](const Req& req) { return guarded(*daemon, req); };
    return serve_endpoint(std::move(endpoint), port, std::move(token));
}

} // namespace dudove::api
