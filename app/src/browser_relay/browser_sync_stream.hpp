#pragma once
// The Beast stream behind browser_sync::Socket, for the socket's own files alone.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "browser_relay/browser_sync_socket.hpp"

namespace app::browser_relay::browser_sync {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Socket::Stream {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    bool reading = false;
    bool done = false;
    beast::error_code ec;

    // Runs handlers until `flag` is set or `limit` passes.
    bool run_until(const bool& flag, milliseconds limit);
};

// The kind of a socket error, as the relay reports it.
std::string error_kind(const beast::error_code& ec);

} // namespace app::browser_relay::browser_sync
