// The link's life: the stream made with its limits, the TCP connection, and the words of its
// errors. The handshake, sending and receiving are compiled apart.
#include "browser/macbridge_stream.hpp"

namespace dudove::browser::macbridge {

namespace {

constexpr std::size_t MAX_MESSAGE = 32 * 1024 * 1024;
constexpr std::size_t WRITE_BUFFER = 131'072;

} // namespace

Link::Link() : stream_(std::make_unique<Stream>()) {
    stream_->ws.read_message_max(MAX_MESSAGE);
    stream_->ws.write_buffer_bytes(WRITE_BUFFER);
}

Link::~Link() = default;

std::expected<void, Link::ConnectError> Link::connect(const BridgeAddr& addr, Duration limit) {
    auto& stream = beast::get_lowest_layer(stream_->ws);
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address(addr.ip, ec), addr.port);
    if (ec) return std::unexpected(ConnectError{true, {}});
    stream.expires_after(limit);
    ec = run_op(stream_->ioc, [&](auto handler) { stream.async_connect(endpoint, std::move(handler)); });
    if (ec) return std::unexpected(ConnectError{false, ec.message()});
    stream.socket().set_option(tcp::no_delay(true), ec);
    return {};
}

std::string short_word(const beast::error_code& ec) {
    if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::not_connected ||
        ec == net::error::bad_descriptor)
        return "fermée";
    if (ec == beast::error::timeout || ec == net::error::would_block || ec == net::error::try_again ||
        ec == net::error::timed_out)
        return "délai dépassé";
    if (ec == websocket::error::message_too_big) return "trame trop grosse";
    if (ec.category() == boost::system::system_category() || ec.category() == net::error::get_misc_category())
        return "entrée/sortie";
    return "protocole";
}

} // namespace dudove::browser::macbridge
