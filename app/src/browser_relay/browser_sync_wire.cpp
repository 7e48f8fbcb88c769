// The relay's side of the bridge link: one WebSocket client over TCP on the loopback interface.
// One read stays outstanding across calls, so a read that times out loses nothing: the message
// it was taking arrives at the next call.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "common/dns.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "browser_relay/browser_sync.hpp"

namespace app::link::browser_sync {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Socket {
public:
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    ~Socket() {
        beast::error_code ec;
        ws.next_layer().close(ec);
        // Lets the outstanding read end (aborted) before the stream goes.
        ioc.restart();
        ioc.poll();
    }

    enum class Got { text, close, other, nothing, failure };
    struct Read {
        Got got = Got::nothing;
        std::string text;
    };

    // One message, or nothing within `limit`.
    Read read(milliseconds limit) {
        if (!reading_) {
            reading_ = true;
            done_ = false;
            buffer_.clear();
            ws.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
                ec_ = ec;
                done_ = true;
            });
        }
        if (!run_until(done_, limit)) return {};
        reading_ = false;
        if (ec_ == websocket::error::closed) return {Got::close, {}};
        if (ec_) return {Got::failure, {}};
        if (!ws.got_text()) return {Got::other, {}};
        return {Got::text, beast::buffers_to_string(buffer_.data())};
    }

    // Writes one text message within `limit`.
    bool write(std::string_view text, milliseconds limit) {
        bool done = false;
        beast::error_code result;
        ws.text(true);
        ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!run_until(done, limit)) {
            beast::error_code ignored;
            ws.next_layer().close(ignored);
            run_until(done, milliseconds{1000});
            return false;
        }
        return !result;
    }

    // Runs handlers until `flag` is set or `limit` passes.
    bool run_until(const bool& flag, milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!flag) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ioc.restart();
                ioc.poll();
                return flag;
            }
            ioc.restart();
            ioc.run_one_for(deadline - now);
        }
        return true;
    }

private:
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool done_ = false;
    beast::error_code ec_;
};

Io::Io() = default;
Io::Io(Io&&) noexcept = default;
Io& Io::operator=(Io&&) noexcept = default;
Io::~Io() = default;

namespace {

struct Target {
    std::string host; // for the Host header
    std::string path; // path and query
    std::uint16_t port = BRIDGE_PORT;
    std::string lookup;
};

std::optional<Target> parse_target(std::string_view url) {
    const auto parsed = common::url::parse(url);
    if (!parsed || parsed->scheme != "ws") return std::nullopt;
    Target out;
    out.lookup = parsed->host && !parsed->host->empty() ? *parsed->host : std::string("127.0.0.1");
    if (out.lookup.size() > 2 && out.lookup.front() == '[' && out.lookup.back() == ']')
        out.lookup = out.lookup.substr(1, out.lookup.size() - 2);
    if (parsed->port) out.port = *parsed->port;
    out.host = (parsed->host && !parsed->host->empty() ? *parsed->host : std::string("127.0.0.1")) + ":" +
               std::to_string(out.port);
    for (const auto& segment : parsed->path) out.path += "/" + segment;
    if (out.path.empty()) out.path = "/";
    if (parsed->query) out.path += "?" + *parsed->query;
    return out;
}

bool token_ok(std::string_view token) {
    for (unsigned char c : token)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

std::optional<tcp::endpoint> loopback_endpoint(const Target& target) {
    auto found = common::dns::lookup(target.lookup, milliseconds{2000});
    if (!found) return std::nullopt;
    for (const addrinfo* ai = found->get(); ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) continue;
            std::array<unsigned char, 4> bytes{};
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            return tcp::endpoint(asio::ip::address_v4(bytes), target.port);
        }
        if (ai->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
            return tcp::endpoint(asio::ip::address_v6::loopback(), target.port);
        }
    }
    return std::nullopt;
}

std::string error_kind(const beast::error_code& ec) {
    if (ec == asio::error::connection_refused) return "ConnectionRefused";
    if (ec == asio::error::timed_out || ec == beast::error::timeout) return "TimedOut";
    if (ec == asio::error::connection_reset) return "ConnectionReset";
    if (ec == asio::error::host_unreachable) return "HostUnreachable";
    if (ec == asio::error::network_unreachable) return "NetworkUnreachable";
    if (ec == boost::system::errc::address_not_available) return "AddrNotAvailable";
    if (ec == asio::error::access_denied) return "PermissionDenied";
    return "Other";
}

// An address and port of the socket tables, IPv4 as IPv4-mapped IPv6.
using Endpoint = std::pair<std::array<unsigned char, 16>, std::uint16_t>;

Endpoint mapped(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto v6 = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
    return {v6.to_bytes(), endpoint.port()};
}

// "0100007F:1FD9" (tcp) or 32 hex digits and a port (tcp6): the kernel prints each 32-bit word of
// the address in host order.
std::optional<Endpoint> table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    std::array<unsigned char, 16> raw{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        if (std::sscanf(std::string(hex.substr(word * 8, 8)).c_str(), "%8x", &value) != 1) return std::nullopt;
        std::memcpy(raw.data() + word * 4, &value, 4);
    }
    if (hex.size() == 8) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, raw.data(), 4);
    } else {
        bytes = raw;
    }
    unsigned port = 0;
    if (std::sscanf(std::string(text.substr(colon + 1)).c_str(), "%4x", &port) != 1) return std::nullopt;
    return Endpoint{bytes, static_cast<std::uint16_t>(port)};
}

} // namespace

std::optional<uid_t> peer_socket_uid(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) return std::nullopt;
    tcp::endpoint ours, theirs;
    std::memcpy(ours.data(), &local, local_len);
    std::memcpy(theirs.data(), &remote, remote_len);
    // The server's end of this very connection: its local address is our peer, its peer is us.
    const Endpoint want_local = mapped(theirs), want_remote = mapped(ours);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            char local_text[64], remote_text[64];
            unsigned st = 0, uid = 0;
            if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %u", local_text, remote_text, &st, &uid) != 4)
                continue;
            const auto l = table_endpoint(local_text), r = table_endpoint(remote_text);
            if (l && r && *l == want_local && *r == want_remote) return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

std::string command_text(std::string_view action, std::string_view id, const json& payload) {
    return common::json::compact(json{{"action", action}, {"id", id}, {"payload", payload}, {"type", "command"}});
}

std::expected<bool, std::string> try_link(Sync& sync, Io& io) {
    if (io.socket) return false;
    auto attempt = [&]() -> std::expected<std::unique_ptr<Socket>, std::string> {
        const auto target = parse_target(sync.url);
        if (!target) return std::unexpected(std::string("adresse du pont invalide"));
        if (!token_ok(sync.token)) return std::unexpected(std::string("jeton sync invalide"));
        const auto endpoint = loopback_endpoint(*target);
        if (!endpoint) return std::unexpected(std::string("pont hors de la boucle locale"));

        auto socket = std::make_unique<Socket>();
        auto& tcp_socket = socket->ws.next_layer();
        bool connected = false;
        beast::error_code ec;
        tcp_socket.async_connect(*endpoint, [&](beast::error_code result) {
            ec = result;
            connected = true;
        });
        if (!socket->run_until(connected, sync.timing.connect)) {
            tcp_socket.close(ec);
            socket->run_until(connected, milliseconds{1000});
            return std::unexpected(fmt::format("pont injoignable ({})", "TimedOut"));
        }
        if (ec) return std::unexpected(fmt::format("pont injoignable ({})", error_kind(ec)));
        tcp_socket.set_option(tcp::no_delay(true), ec);

        // The token goes only to a bridge run by the app's own user.
        const auto owner = peer_socket_uid(tcp_socket.native_handle());
        if (!owner || !sync.bridge_owner_ok || !sync.bridge_owner_ok(*owner))
            return std::unexpected(std::string("pont d'un autre utilisateur : jeton non envoyé"));

        const std::string token = sync.token;
        socket->ws.set_option(websocket::stream_base::decorator(
            [token](websocket::request_type& request) { request.set("x-kestrune-sync", token); }));
        bool shaken = false;
        socket->ws.async_handshake(target->host, target->path, [&](beast::error_code result) {
            ec = result;
            shaken = true;
        });
        if (!socket->run_until(shaken, sync.timing.handshake) || ec) {
            tcp_socket.close(ec);
            socket->run_until(shaken, milliseconds{1000});
            return std::unexpected(std::string("poignée de main du pont refusée"));
        }
        return socket;
    };
    auto linked = attempt();
    std::lock_guard lock(sync.state_mu);
    sync.state.bridge_linked = linked.has_value();
    if (!linked) return std::unexpected(linked.error());
    io.socket = std::move(*linked);
    return true;
}

bool ensure(Sync& sync, Io& io) {
    auto linked = try_link(sync, io);
    if (!linked) {
        log::debug(LOG, "relais : pont toujours injoignable", {{"error", linked.error()}});
        return false;
    }
    if (*linked) log::info(LOG, "relais relié au pont (rôle sync)");
    return *linked;
}

void pump(Sync& sync, Io& io, milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 64; ++i) {
        if (!io.socket) return;
        const auto got = io.socket->read(sync.timing.read);
        switch (got.got) {
        case Socket::Got::text:
            if (auto message = common::json::parse(got.text)) on_event(sync, io, *message);
            break;
        case Socket::Got::close:
            lost(sync, io, "fermée");
            return;
        case Socket::Got::other:
            break;
        case Socket::Got::nothing:
            if (std::chrono::steady_clock::now() >= deadline) return;
            break;
        case Socket::Got::failure:
            lost(sync, io, "lecture");
            return;
        }
    }
}

std::expected<json, std::string> order(Sync& sync, Io& io, std::string_view action, const json& payload) {
    const std::string id = "app-" + common::uuid::v4();
    if (!io.socket) return std::unexpected(std::string("pont non relié"));
    if (!io.socket->write(command_text(action, id, payload), sync.timing.handshake)) {
        lost(sync, io, "envoi");
        return std::unexpected(std::string("pont : envoi impossible"));
    }
    const auto deadline = std::chrono::steady_clock::now() + sync.timing.order;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(LOG, "relais : pas de réponse du pont", {{"action", action}});
            return std::unexpected(std::string("timeout"));
        }
        if (!io.socket) return std::unexpected(std::string("pont : liaison perdue"));
        const auto got = io.socket->read(sync.timing.read);
        if (got.got == Socket::Got::nothing || got.got == Socket::Got::other) continue;
        if (got.got == Socket::Got::failure) {
            lost(sync, io, "lecture");
            return std::unexpected(std::string("pont : lecture impossible"));
        }
        if (got.got == Socket::Got::close) {
            lost(sync, io, "fermée");
            return std::unexpected(std::string("pont : liaison fermée"));
        }
        auto message = common::json::parse(got.text);
        if (!message) continue;
        const auto it = message->is_object() ? message->find("id") : message->end();
        if (!message->is_object() || it == message->end() || !it->is_string() || it->get<std::string>() != id) {
            on_event(sync, io, *message);
            continue;
        }
        const auto body = message->find("payload");
        const json payload_of = body != message->end() ? *body : json();
        const auto type = message->find("type");
        if (type != message->end() && type->is_string() && type->get<std::string>() == "result") return payload_of;
        std::string why = "refus";
        if (payload_of.is_object() && payload_of.contains("message") && payload_of["message"].is_string())
            why = payload_of["message"].get<std::string>();
        return std::unexpected(std::string(common::text::take_scalars(why, 40)));
    }
}

void lost(Sync& sync, Io& io, std::string_view why) {
    log::warn(LOG, "relais : liaison au pont perdue", {{"why", why}});
    io.socket.reset();
    std::lock_guard lock(sync.state_mu);
    sync.state.bridge_linked = false;
}

void on_event(Sync& sync, Io& io, const json& message) {
    if (!message.is_object()) return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get<std::string>() != "event") return;
    const auto event = message.find("event");
    if (event == message.end() || !event->is_string()) return;
    if (event->get<std::string>() == "cookie_snapshot") {
        const auto payload = message.find("payload");
        on_snapshot(sync, io, payload != message.end() ? *payload : json());
    } else if (event->get<std::string>() == "bridge_status") {
        kick(sync);
    }
}

std::expected<json, std::string> read_health(milliseconds limit) {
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
    if (ec == beast::error::timeout) return std::unexpected(std::string("santé du pont : délai dépassé"));
    if (ec) return std::unexpected(fmt::format("santé du pont : {}", error_kind(ec)));
    if (response.result_int() < 200 || response.result_int() > 299)
        return std::unexpected(fmt::format("santé du pont : statut {}", response.result_int()));
    auto body = common::json::parse(response.body());
    if (!body) return std::unexpected(std::string("santé du pont : réponse illisible"));
    return std::move(*body);
}

} // namespace app::link::browser_sync
