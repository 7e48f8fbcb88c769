#pragma once
// The Beast stream behind macbridge::Link, for the link's own files alone.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/macbridge_link.hpp"

namespace dudove::browser::macbridge {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Link::Stream {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
};

// Runs one asynchronous operation of a connection to its end; the connection's stream timer
// bounds it.
template <class Start>
beast::error_code run_op(net::io_context& ioc, Start&& start) {
    beast::error_code out;
    start([&out](beast::error_code ec, auto&&...) { out = ec; });
    ioc.restart();
    ioc.run();
    return out;
}

// The short word of a WebSocket or socket error.
std::string short_word(const beast::error_code& ec);

} // namespace dudove::browser::macbridge
