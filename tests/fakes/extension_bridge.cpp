// A stand-in for the local browser bridge on 127.0.0.1:8137, for the browser extension's tests in
// a real Chromium. The real bridge is the Mac app's and holds the app's key; this one reads it from
// the app's key file. It speaks what the system relies on: the roles extension, sync and agent,
// command/result/event forwarding between clients and the linked extension, the sync- and
// agent-only actions, a tab closed after "guard_failed", and GET /health with the extension's
// hello. Both the extension and the relay open their link with a nonce that the bridge answers
// with the app key's signature; the relay then gives its token, the extension its own signature,
// checked against the extension the app paired (its state file, read at every command). Until
// that signature holds, the extension gets only the offer of the app's key, and only its hello
// reaches the clients. Every link runs on one I/O thread: a websocket stream is read and written
// by that thread alone.
//
//   extension-bridge <sync token file> <agent token file> <app key file> <relay state file>
// Prints "ready" on standard output once listening; runs until killed.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "browser_relay/browser_sync.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
namespace bs = app::browser_relay::browser_sync;

namespace {

std::string read_token(const char* path) {
    std::ifstream in(path);
    std::string token;
    std::getline(in, token);
    return token;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool same(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Bridge;

// One websocket link; its frames go out one write at a time, in the order sent.
struct Link : std::enable_shared_from_this<Link> {
    std::string role;
    bool authed = false;         // sync: the token was right; agent: its header was
    std::string nonce, ours;     // the client's nonce and the bridge's, once proved
    json proof;                  // the extension's signature over them
    websocket::stream<tcp::socket> ws;
    std::deque<std::string> out;
    beast::flat_buffer in;
    Link(tcp::socket s, std::string r) : role(std::move(r)), ws(std::move(s)) {}

    void send(const json& frame) {
        out.push_back(frame.dump());
        if (out.size() == 1) write_next();
    }

    void write_next() {
        ws.text(true);
        ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->out.clear();
            self->out.pop_front();
            if (!self->out.empty()) self->write_next();
        });
    }
};

struct Bridge {
    // The token files are read at each handshake: the app writes a new sync token at every start.
    std::string sync_token_file, agent_token_file;
    std::string app_key_file, relay_state_file;
    std::shared_ptr<Link> extension;
    std::set<std::shared_ptr<Link>> clients;
    std::map<std::string, std::weak_ptr<Link>> waiting; // command id → client
    json hello = nullptr;
    int own_ids = 0;

    void status() {
        for (const auto& c : clients)
            if (c->role == "sync") c->send({{"type", "event"}, {"event", "bridge_status"}, {"payload", json::object()}});
    }

    static void refuse(Link& client, const json& id, const std::string& message) {
        client.send({{"id", id}, {"type", "error"}, {"payload", {{"message", message}}}});
    }

    void from_client(const std::shared_ptr<Link>& client, const json& frame) {
        if (!frame.is_object() || frame.value("type", "") != "command" || !frame.contains("id")) return;
        const json id = frame["id"];
        const std::string action = frame.value("action", "");
        const json payload = frame.contains("payload") ? frame["payload"] : json::object();
        const bool agent = client->role == "agent";
        if (action.rfind("cookie_sync_", 0) == 0 && client->role != "sync") return refuse(*client, id, "forbidden: sync_only");
        const bool daemon_session = payload.is_object() && payload.contains("session") && payload["session"].is_string() &&
                                    payload["session"].get<std::string>().rfind("dudove:", 0) == 0;
        const bool guarded_open = action == "open" && payload.is_object() && payload.contains("guard_sites");
        if ((daemon_session || action == "nav_guard" || guarded_open) && !agent) return refuse(*client, id, "forbidden: agent_only");
        if (!extension) return refuse(*client, id, "browser_not_connected");
        const bool offer = action == "cookie_sync_pair" && client->role == "sync";
        if (!offer && !verified()) return refuse(*client, id, "extension_unverified");
        waiting[id.dump()] = client;
        extension->send(frame);
    }

    // The app's key, as the app keeps it; none before the app made it.
    std::shared_ptr<const bs::AppSigner> app_key() const {
        if (!std::filesystem::exists(app_key_file)) return nullptr;
        auto key = bs::AppSigner::load_or_create(app_key_file);
        return key ? *key : nullptr;
    }

    std::optional<bs::Paired> paired() const {
        auto disk = bs::parse_disk(slurp(relay_state_file));
        return disk ? disk->paired : std::nullopt;
    }

    // The linked extension signed this link's nonces with the key the app paired.
    bool verified() const {
        if (!extension || !extension->proof.is_object()) return false;
        const auto p = paired();
        return p && bs::extension_proves_link(*p, extension->nonce, extension->ours, extension->proof);
    }

    // A client's nonce, answered once per link with the app key's signature.
    bool prove(Link& link, const json& frame) {
        if (!link.ours.empty() || frame.value("type", "") != "auth" || !frame.contains("nonce") || !frame["nonce"].is_string())
            return false;
        const auto key = app_key();
        if (!key) {
            std::fprintf(stderr, "extension-bridge: no app key to prove the link with\n");
            return false;
        }
        link.nonce = frame["nonce"];
        link.ours = bs::link_nonce();
        link.send(key->prove_link(link.role, link.nonce, link.ours));
        return true;
    }

    void from_sync(const std::shared_ptr<Link>& link, const json& frame) {
        if (link->authed) return from_client(link, frame);
        if (!frame.is_object() || prove(*link, frame)) return;
        if (link->ours.empty() || frame.value("type", "") != "auth") return;
        if (!same(frame.value("token", ""), read_token(sync_token_file.c_str()))) {
            std::fprintf(stderr, "extension-bridge: wrong sync token\n");
            beast::error_code ec;
            link->ws.next_layer().close(ec);
            return;
        }
        link->authed = true;
        link->send({{"type", "auth"}, {"ok", true}});
        clients.insert(link);
        status();
    }

    void from_extension(const std::shared_ptr<Link>& ext, const json& frame) {
        if (!frame.is_object()) return;
        const std::string type = frame.value("type", "");
        if (type == "auth") {
            if (prove(*ext, frame) || ext->ours.empty() || ext->proof.is_object()) return;
            ext->proof = frame;
            const auto p = paired();
            if (p && !bs::extension_proves_link(*p, ext->nonce, ext->ours, frame))
                std::fprintf(stderr, "extension-bridge: the extension's signature is not the paired one's\n");
            return;
        }
        if (type == "event") {
            const bool greeting = frame.value("event", "") == "hello";
            if (greeting) hello = frame.value("payload", json::object());
            if (!greeting && !verified()) return;
            for (const auto& c : clients) c->send(frame);
            return;
        }
        if (type != "result" && type != "error") return;
        auto it = waiting.find(frame.value("id", json()).dump());
        if (it == waiting.end()) return;
        const std::shared_ptr<Link> client = it->second.lock();
        waiting.erase(it);
        const json& p = frame.value("payload", json::object());
        if (p.is_object() && p.value("error", "") == "guard_failed" && p.contains("id")) {
            ext->send({{"id", "bridge-" + std::to_string(++own_ids)}, {"type", "command"}, {"action", "close_tab"},
                       {"payload", {{"tabId", p["id"]}}}});
        }
        if (client) client->send(frame);
    }

    json health() const {
        json ext = nullptr;
        if (extension && hello.is_object()) {
            ext = json::object();
            for (const char* k : {"version", "caps", "sid", "sign_pub"})
                ext[k] = hello.contains(k) ? hello[k] : json(nullptr);
            ext["verified"] = verified();
        }
        return {{"protocol", 1}, {"extensionConnected", extension != nullptr}, {"extension", ext}};
    }

    // One connection: a request for /health, or a websocket handshake and then its frames.
    struct Request {
        tcp::socket socket;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        explicit Request(tcp::socket s) : socket(std::move(s)) {}
    };

    void serve(tcp::socket socket) {
        auto r = std::make_shared<Request>(std::move(socket));
        http::async_read(r->socket, r->buffer, r->req, [this, r](beast::error_code ec, std::size_t) {
            if (!ec) answer(r);
        });
    }

    void answer(const std::shared_ptr<Request>& r) {
        const std::string target(r->req.target());
        if (!websocket::is_upgrade(r->req)) {
            const bool health_asked = target == "/health";
            reply(r, health_asked ? http::status::ok : http::status::not_found, health_asked ? health().dump() : "{}");
            return;
        }
        std::string role;
        if (auto at = target.find("role="); at != std::string::npos) role = target.substr(at + 5, target.find('&', at) - at - 5);
        // The relay's token comes only once this bridge proved the app's key.
        bool allowed = role == "extension" || role == "sync";
        if (role == "agent") allowed = same(std::string(r->req["x-kestrune-dudove"]), read_token(agent_token_file.c_str()));
        if (!allowed) return reply(r, http::status::forbidden, "forbidden");
        auto link = std::make_shared<Link>(std::move(r->socket), role);
        link->ws.async_accept(r->req, [this, link, r](beast::error_code ec) {
            if (ec) return;
            if (link->role == "extension") {
                extension = link;
                hello = nullptr;
                status();
            } else if (link->role == "agent") {
                link->authed = true;
                clients.insert(link);
                status();
            }
            read(link);
        });
    }

    void reply(const std::shared_ptr<Request>& r, http::status status, std::string body) {
        auto res = std::make_shared<http::response<http::string_body>>(status, r->req.version());
        if (status != http::status::forbidden) res->set(http::field::content_type, "application/json");
        res->body() = std::move(body);
        res->prepare_payload();
        http::async_write(r->socket, *res, [r, res](beast::error_code, std::size_t) {});
    }

    void read(const std::shared_ptr<Link>& link) {
        link->in.clear();
        link->ws.async_read(link->in, [this, link](beast::error_code ec, std::size_t) {
            if (ec) return gone(link);
            const auto parsed = json::parse(beast::buffers_to_string(link->in.data()), nullptr, false);
            if (!parsed.is_discarded()) {
                if (link->role == "extension") from_extension(link, parsed);
                else if (link->role == "sync") from_sync(link, parsed);
                else from_client(link, parsed);
            }
            read(link);
        });
    }

    void gone(const std::shared_ptr<Link>& link) {
        if (extension == link) {
            extension.reset();
            hello = nullptr;
        }
        clients.erase(link);
        status();
    }

    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
            if (!ec) serve(std::move(socket));
            accept(acceptor);
        });
    }
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 5) {
        std::fprintf(stderr, "usage: extension-bridge <sync token file> <agent token file> <app key file> <relay state file>\n");
        return 2;
    }
    Bridge bridge;
    bridge.sync_token_file = argv[1];
    bridge.agent_token_file = argv[2];
    bridge.app_key_file = argv[3];
    bridge.relay_state_file = argv[4];
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 8137);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    beast::error_code ec;
    acceptor.bind(at, ec);
    if (ec) {
        std::fprintf(stderr, "extension-bridge: 127.0.0.1:8137: %s\n", ec.message().c_str());
        return 1;
    }
    acceptor.listen();
    std::cout << "ready" << std::endl;
    bridge.accept(acceptor);
    io.run();
}
