// Writing one message, compiled apart from the socket's other steps.
#include "browser_relay/browser_sync_stream.hpp"

namespace app::browser_relay::browser_sync {

bool Socket::write(std::string_view text, milliseconds limit) {
    Stream& s = *stream_;
    bool done = false;
    beast::error_code result;
    s.ws.text(true);
    s.ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!s.run_until(done, limit)) {
        beast::error_code ignored;
        s.ws.next_layer().close(ignored);
        s.run_until(done, milliseconds{1000});
        return false;
    }
    return !result;
}

} // namespace app::browser_relay::browser_sync
