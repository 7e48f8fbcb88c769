// Reading one message, compiled apart from the socket's other steps.
#include "browser_relay/browser_sync_stream.hpp"

namespace app::browser_relay::browser_sync {

Socket::Read Socket::read(milliseconds limit) {
    Stream& s = *stream_;
    if (!s.reading) {
        s.reading = true;
        s.done = false;
        s.buffer.clear();
        s.ws.async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
            s.ec = ec;
            s.done = true;
        });
    }
    if (!s.run_until(s.done, limit)) return {};
    s.reading = false;
    if (s.ec == websocket::error::closed) return {Got::close, {}};
    if (s.ec) return {Got::failure, {}};
    if (!s.ws.got_text()) return {Got::other, {}};
    return {Got::text, beast::buffers_to_string(s.buffer.data())};
}

} // namespace app::browser_relay::browser_sync
