// Reading one message, compiled apart from the link's other steps.
#include "browser/macbridge_stream.hpp"

namespace dudove::browser::macbridge {

std::expected<Link::Message, Link::ReceiveError> Link::receive(Duration limit) {
    auto& ws = stream_->ws;
    beast::get_lowest_layer(ws).expires_after(limit);
    beast::flat_buffer buffer;
    const auto ec = run_op(stream_->ioc, [&](auto handler) { ws.async_read(buffer, std::move(handler)); });
    if (ec == websocket::error::closed) return std::unexpected(ReceiveError{true, {}});
    if (ec) return std::unexpected(ReceiveError{false, short_word(ec)});
    if (!ws.got_text()) return Message{};
    return Message{true, beast::buffers_to_string(buffer.data())};
}

} // namespace dudove::browser::macbridge
