// The WebSocket upgrade alone: Beast's HTTP writer and parser behind it are the heaviest
// templates of the link to compile.
#include "browser/macbridge_stream.hpp"

namespace dudove::browser::macbridge {

bool Link::handshake(const std::string& host, const std::string& target, const std::optional<std::string>& token,
                     Duration limit) {
    auto& ws = stream_->ws;
    ws.set_option(websocket::stream_base::decorator([&token](websocket::request_type& request) {
        if (token) request.set("x-kestrune-dudove", *token);
    }));
    beast::get_lowest_layer(ws).expires_after(limit);
    const auto ec = run_op(stream_->ioc, [&](auto handler) { ws.async_handshake(host, target, std::move(handler)); });
    // The decorator holds a reference to the token: the handshake was its only use.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    return !ec;
}

} // namespace dudove::browser::macbridge
