// The relay's side of the bridge link: linking under the role sync, orders and their answers, and
// the events the bridge sends between them. The WebSocket itself is browser_sync_socket.hpp.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/dns.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "browser_relay/browser_sync.hpp"
#include "browser_relay/browser_sync_socket.hpp"

namespace app::browser_relay::browser_sync {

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

// The next JSON text the link brings within `limit`; none when it brings none or fails.
std::optional<json> next_json(Socket& socket, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        const auto got = socket.read(std::chrono::duration_cast<milliseconds>(deadline - now));
        if (got.got == Socket::Got::close || got.got == Socket::Got::failure) return std::nullopt;
        if (got.got != Socket::Got::text) continue;
        if (auto message = common::json::parse(got.text)) return std::move(*message);
    }
}

// The bridge proves the app's key over this link's nonce before the token leaves: whoever else
// took the port gets a nonce and nothing more.
std::expected<void, common::Error> prove_bridge(Sync& sync, Socket& socket) {
    const std::string nonce = link_nonce();
    if (nonce.empty() || !socket.write(common::json::compact(json{{"nonce", nonce}, {"type", "auth"}}), sync.timing.proof))
        return std::unexpected(common::Error::upstream("poignée de main du pont refusée"));
    const auto proof = next_json(socket, sync.timing.proof);
    if (!sync.signer || !proof || !sync.signer->proves_link("sync", nonce, *proof))
        return std::unexpected(common::Error::upstream("pont non authentifié : jeton non envoyé"));
    if (!socket.write(common::json::compact(json{{"token", sync.token}, {"type", "auth"}}), sync.timing.proof))
        return std::unexpected(common::Error::upstream("poignée de main du pont refusée"));
    const auto taken = next_json(socket, sync.timing.proof);
    // Read without `value`, which throws on a member of another type.
    if (!taken || string_of(*taken, "type") != "auth" || !taken->contains("ok") || (*taken)["ok"] != true)
        return std::unexpected(common::Error::upstream("poignée de main du pont refusée"));
    return {};
}

} // namespace

std::string command_text(std::string_view action, std::string_view id, const json& payload) {
    return common::json::compact(json{{"action", action}, {"id", id}, {"payload", payload}, {"type", "command"}});
}

std::expected<bool, common::Error> try_link(Sync& sync, Io& io) {
    if (io.socket) return false;
    auto attempt = [&]() -> std::expected<std::unique_ptr<Socket>, common::Error> {
        const auto target = parse_target(sync.url);
        if (!target) return std::unexpected(common::Error::invalid("adresse du pont invalide"));
        if (!token_ok(sync.token)) return std::unexpected(common::Error::invalid("jeton sync invalide"));
        const auto found = common::dns::lookup(target->lookup, milliseconds{2000});
        if (!found) return std::unexpected(common::Error::forbidden("pont hors de la boucle locale"));

        auto socket = std::make_unique<Socket>();
        if (auto connected = socket->connect(found->get(), target->port, sync.timing.connect); !connected) {
            if (connected.error().off_loopback) return std::unexpected(common::Error::forbidden("pont hors de la boucle locale"));
            return std::unexpected(common::Error::upstream(fmt::format("pont injoignable ({})", connected.error().kind)));
        }

        // The link is made only with a bridge run by the app's own user.
        const auto owner = peer_socket_uid(socket->native_handle());
        if (!owner || !sync.bridge_owner_ok || !sync.bridge_owner_ok(*owner))
            return std::unexpected(common::Error::forbidden("pont d'un autre utilisateur : jeton non envoyé"));

        if (!socket->handshake(target->host, target->path, sync.timing.handshake))
            return std::unexpected(common::Error::upstream("poignée de main du pont refusée"));
        if (auto proven = prove_bridge(sync, *socket); !proven) return std::unexpected(proven.error());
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

std::expected<json, common::Error> order(Sync& sync, Io& io, std::string_view action, const json& payload) {
    const std::string id = "app-" + common::uuid::v4();
    if (!io.socket) return std::unexpected(common::Error::upstream("pont non relié"));
    if (!io.socket->write(command_text(action, id, payload), sync.timing.handshake)) {
        lost(sync, io, "envoi");
        return std::unexpected(common::Error::upstream("pont : envoi impossible"));
    }
    const auto deadline = std::chrono::steady_clock::now() + sync.timing.order;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(LOG, "relais : pas de réponse du pont", {{"action", action}});
            return std::unexpected(common::Error::busy("timeout"));
        }
        if (!io.socket) return std::unexpected(common::Error::upstream("pont : liaison perdue"));
        const auto got = io.socket->read(sync.timing.read);
        if (got.got == Socket::Got::nothing || got.got == Socket::Got::other) continue;
        if (got.got == Socket::Got::failure) {
            lost(sync, io, "lecture");
            return std::unexpected(common::Error::upstream("pont : lecture impossible"));
        }
        if (got.got == Socket::Got::close) {
            lost(sync, io, "fermée");
            return std::unexpected(common::Error::upstream("pont : liaison fermée"));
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
        return std::unexpected(common::Error::upstream(std::string(common::text::take_scalars(why, 40))));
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
    } else if (event->get<std::string>() == "frame") {
        const auto payload = message.find("payload");
        if (payload != message.end()) on_frame(sync, *payload);
    }
}

} // namespace app::browser_relay::browser_sync
