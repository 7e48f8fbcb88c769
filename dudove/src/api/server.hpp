#pragma once
// The local API of the daemon: its transport on 127.0.0.1 answering through the route table.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "api/daemon.hpp"
#include "api/http.hpp"

namespace dudove::api {

// Binds 127.0.0.1:`port` (0: chosen by the system) and starts the server thread, which runs as
// long as the process. Error: "écoute 127.0.0.1:{port}: {reason}".
std::expected<Serving, std::string> serve(std::shared_ptr<Daemon> daemon, std::uint16_t port, std::string token);

} // namespace dudove::api
