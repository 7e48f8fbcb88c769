// Writing one message, compiled apart from the link's other steps.
#include "browser/macbridge_stream.hpp"

namespace dudove::browser::macbridge {

std::expected<void, std::string> Link::send(std::string_view text, Duration limit) {
    auto& ws = stream_->ws;
    ws.text(true);
    beast::get_lowest_layer(ws).expires_after(limit);
    const auto ec = run_op(stream_->ioc, [&](auto handler) { ws.async_write(net::buffer(text), std::move(handler)); });
    if (ec) return std::unexpected(short_word(ec));
    return {};
}

} // namespace dudove::browser::macbridge
