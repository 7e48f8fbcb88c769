// The WebSocket upgrade alone: Beast's HTTP writer and parser behind it are the heaviest
// templates of the socket to compile.
#include "browser_relay/browser_sync_stream.hpp"

namespace app::browser_relay::browser_sync {

bool Socket::handshake(const std::string& host, const std::string& path, milliseconds limit) {
    auto& ws = stream_->ws;
    bool shaken = false;
    beast::error_code ec;
    ws.async_handshake(host, path, [&](beast::error_code result) {
        ec = result;
        shaken = true;
    });
    if (!stream_->run_until(shaken, limit) || ec) {
        ws.next_layer().close(ec);
        stream_->run_until(shaken, milliseconds{1000});
        return false;
    }
    return true;
}

} // namespace app::browser_relay::browser_sync
