// The bridge's health page, read over plain HTTP: Beast's HTTP client compiled apart from the
// WebSocket link.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "browser_relay/browser_sync_stream.hpp"

namespace app::browser_relay::browser_sync {

std::expected<json, common::Error> read_health(milliseconds limit) {
    namespace http = beast::http;
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), BRIDGE_PORT);
    beast::error_code ec;
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", BRIDGE_PORT));
    // One deadline for the whole exchange.
    stream.expires_after(limit);
    stream.async_connect(at, [&](beast::error_code result) {
        ec = result;
        if (ec) return;
        http::async_write(stream, request, [&](beast::error_code written, std::size_t) {
            ec = written;
            if (ec) return;
            http::async_read(stream, buffer, response, [&](beast::error_code read, std::size_t) { ec = read; });
        });
    });
    ioc.run();
    if (ec == beast::error::timeout) return std::unexpected(common::Error::upstream("santé du pont : délai dépassé"));
    if (ec) return std::unexpected(common::Error::upstream(fmt::format("santé du pont : {}", error_kind(ec))));
    if (response.result_int() < 200 || response.result_int() > 299)
        return std::unexpected(common::Error::upstream(fmt::format("santé du pont : statut {}", response.result_int())));
    auto body = common::json::parse(response.body());
    if (!body) return std::unexpected(common::Error::upstream("santé du pont : réponse illisible"));
    return std::move(*body);
}

} // namespace app::browser_relay::browser_sync
