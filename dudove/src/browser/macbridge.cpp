/*
 * Drives tabs in the Chrome of a Mac through a WebSocket bridge on the loopback interface, for
 * agents that each have their own tabs and their own list of sites. An operation on an open tab
 * first confirms ownership and the tab's live address, then sends its order through tab_order to
 * request_e, which reuses or opens the one connection, and exchange, which waits for the matching
 * reply. Each new connection raises an epoch and forgets the recorded tabs and guards, so that
 * answers tied to an older link can be discarded. conn_mu_ is held for a whole exchange and st_mu_
 * for short accesses to the shared state; where both are needed, conn_mu_ is taken first.
 */
#include "browser/macbridge.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/home.hpp"
#include "browser/macbridge_link.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser {

using nlohmann::json;
using macbridge::Order;

namespace {

constexpr std::string_view ADDR_REFUSED = "adresse du pont refusée (seulement ws:// sur la boucle locale)";
constexpr std::string_view UNREACHABLE =
    "pont du navigateur injoignable sur ce Mac (Kestrune ouvert ? extension Chrome active ?)";
constexpr std::string_view NO_REPLY = "le Chrome du Mac n'a pas répondu à temps (20 s)";
constexpr std::string_view UNKNOWN_TAB = "onglet inconnu";
constexpr std::string_view NOT_WEB_PAGE = "cet onglet n'est plus sur une page web lisible — ferme-le (browser_close_tab)";
constexpr std::string_view LEFT_SITES = "la page a quitté les sites autorisés — onglet remis à zéro";
constexpr std::string_view TOKEN_FILE = "browser-dudove.token";

// Applies per agent and is checked in open before anything is sent: with 10 tabs recorded, the
// next open is refused.
constexpr std::size_t MAX_TABS = 10;
// The *_CHARS limits count Unicode scalars rather than bytes, since they are applied through take
// and scalar_count; an accented letter encoded as one scalar counts once even though UTF-8 gives
// it two bytes.
constexpr std::size_t TITLE_CHARS = 300;
constexpr std::size_t TEXT_CHARS = 20'000;
constexpr std::size_t LABEL_CHARS = 80;
constexpr std::size_t INPUT_CHARS = 10'000;
constexpr std::size_t SELECTOR_CHARS = 500;
constexpr std::size_t KEY_CHARS = 40;
constexpr double MAX_COORDINATE = 100'000;

// Indexed by the numeric value of Order, so the entries must follow the enum's declaration order.
// These words travel in the "action" field, and adding a value in one place but not the other
// would send the wrong command.
constexpr std::array<std::string_view, 14> ORDER_NAMES = {
    "status", "open", "tabs", "close_tab", "read_page", "screenshot", "scroll",
    "click_text", "fill", "key", "navigate", "nav_guard", "field_info", "type",
};

common::Error fail(std::string_view text) { return backend_error(std::string(text)); }

// The name under which the bridge records who opened a tab; opened_by compares it with "openedBy".
// Agent "a1" becomes "dudove:a1".
std::string session(const std::string& agent) { return "dudove:" + agent; }

// A non-object, a missing key and a value that is not a string all give an empty string. Callers
// that must tell those cases apart test the type themselves, as open does for "tabId".
std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string take(std::string_view text, std::size_t chars) { return std::string(common::text::take_scalars(text, chars)); }

bool header_value_ok(std::string_view value) {
    // The unsigned type matters: with a signed char, bytes from 128 up would be negative and fail
    // the < 32 test. Control characters are refused because a CR or LF would end the header line
    // early; a tab is allowed.
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

bool is_loopback(const addrinfo* ai) {
    if (ai->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// A run of white space is remembered in gap and written as one space just before the next visible
// character, so leading and trailing runs disappear. "  Buy \n now " gives "Buy now".
std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool gap = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        // Copies the original bytes of the scalar, from start to where next_scalar left pos, so
        // multi-byte characters stay whole.
        out.append(text.substr(start, pos - start));
    }
    return out;
}

} // namespace

namespace macbridge {

std::string_view order_name(Order order) { return ORDER_NAMES[static_cast<std::size_t>(order)]; }

bool tab_key_ok(std::string_view key) {
    // The prefix takes 7 characters, so lengths 8 to 19 leave 1 to 12 digits. "chrome:42" passes;
    // a bare "chrome:" has length 7 and fails.
    if (key.size() < 8 || key.size() > 19 || !key.starts_with("chrome:")) return false;
    return key.substr(7).find_first_not_of("0123456789") == std::string_view::npos;
}

// Turns the configured URL into a numeric loopback address, or refuses it. The scheme must be ws,
// and a URL for which the parser reports no port is refused too. The constructor uses it to detect
// a bad setting early, and establish calls it again for the address to connect to.
std::expected<BridgeAddr, std::string> loopback_addr(std::string_view text) {
    const auto refused = std::unexpected(std::string(ADDR_REFUSED));
    const auto url = common::url::parse(text);
    if (!url || url->scheme != "ws" || !url->port || !url->host) return refused;
    // "localhost" is replaced by a literal instead of being resolved, so neither DNS nor a hosts
    // file can send it to another machine. The IPv6 literal loses its brackets because getaddrinfo
    // expects the bare form.
    std::string host;
    if (url->host_kind == common::url::HostKind::Domain && *url->host == "localhost")
        host = "127.0.0.1";
    else if (url->host_kind == common::url::HostKind::Ipv4 && url->host->starts_with("127."))
        host = *url->host;
    else if (url->host_kind == common::url::HostKind::Ipv6 && *url->host == "[::1]")
        host = "::1";
    else
        return refused;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Both flags forbid name and service lookups: getaddrinfo then accepts numeric text and fails
    // on everything else, without network traffic.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(*url->port);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return refused;
    std::optional<BridgeAddr> out;
    // The loopback test is repeated on the binary address, which is what a connection would use,
    // rather than relying on the text match above. The first entry that passes and can be
    // formatted back to numeric text ends the loop.
    for (const addrinfo* ai = found; ai && !out; ai = ai->ai_next) {
        if (!is_loopback(ai)) continue;
        char name[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof name, nullptr, 0, NI_NUMERICHOST) == 0)
            out = BridgeAddr{name, *url->port};
    }
    ::freeaddrinfo(found);
    if (!out) return refused;
    return *out;
}

// Translates a bridge error into a sentence for the agent. What the bridge wrote is not passed on
// verbatim: the text is reduced to a short code, and known codes select fixed sentences.
std::string bridge_error(std::string_view error) {
    // Details after the first colon are dropped: "cdp_failed: target gone" is read as
    // "cdp_failed". Without a colon, find returns npos and the whole text is kept.
    const std::string_view head = error.substr(0, error.find(':'));
    std::string code;
    for (char c : head) {
        // Keeps at most 40 ASCII letters, digits and underscores; other characters are skipped,
        // not replaced.
        if (code.size() == 40) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') code += c;
    }
    if (code == "moved") return "la page a changé pendant la capture — réessaie";
    // Four causes share one answer, so the agent gets the same reply for a tab that is closed and
    // for one that belongs to someone else.
    if (code == "no_tab" || code == "tab_closed" || code == "bad_tab_id" || code == "not_your_tab")
        return std::string(UNKNOWN_TAB);
    if (code == "timeout") return std::string(NO_REPLY);
    if (code == "not_found") return "élément introuvable";
    if (code == "not_editable") return "élément non modifiable";
    if (code == "text_not_found")
        return "aucun bouton ou lien visible dont le texte est exactement celui-ci — rien cliqué";
    if (code == "text_ambiguous") return "plusieurs boutons ou liens portent exactement ce texte — rien cliqué";
    if (code == "guard_failed" || code == "guard_required")
        return "onglet non ouvert : la garde de navigation n'a pas pu être posée (recharge l'extension Chrome)";
    if (code == "unsupported_key") return "touche non prise en charge";
    if (code == "engine_required") return "le pont a refusé l'ordre (moteur)";
    if (code == "forbidden_role" || code == "forbidden_origin") return "ordre refusé par le pont";
    if (code == "forbidden_session") return "le pont a refusé ce démon (jeton) — redémarre Kestrune sur ce Mac";
    // The code is repeated to the agent for these three alone, where it has just been matched
    // against a fixed word.
    if (code == "cdp_failed" || code == "nav_failed" || code == "close_failed")
        return "le pont a refusé l'ordre (" + code + ")";
    // Reached for unknown codes and for an empty one, which read_reply passes when a refusal
    // carries no reason.
    return "le pont a refusé l'ordre";
}

// The result has three levels. An empty optional means the message does not answer this id and the
// caller should keep listening; an inner error means the bridge refused the order; otherwise the
// value is the reply's payload.
std::optional<std::expected<json, std::string>> read_reply(std::string_view message, std::string_view id) {
    auto reply = common::json::parse(message);
    if (!reply || !reply->is_object()) return std::nullopt;
    const auto reply_id = reply->find("id");
    if (reply_id == reply->end() || !reply_id->is_string() || reply_id->get<std::string>() != id) return std::nullopt;
    const std::string type = text_of(*reply, "type");
    const auto payload_it = reply->find("payload");
    // A reply without a payload becomes JSON null, which text_of and the is_object tests further
    // on tolerate.
    json body = payload_it != reply->end() ? *payload_it : json();
    if (type == "error") return std::unexpected(bridge_error(text_of(body, "message")));
    if (type != "result") return std::unexpected(std::string("réponse du pont illisible"));
    // A message of type "result" can still report a refusal, either as a string in "error" or as
    // "ok": false. A missing or non-boolean "ok" is not a refusal, so a payload such as {"tabId":
    // "chrome:42"} is returned as it is.
    if (body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_string()) return std::unexpected(bridge_error(error->get<std::string>()));
        const auto ok = body.find("ok");
        if (ok != body.end() && ok->is_boolean() && !ok->get<bool>()) return std::unexpected(bridge_error(""));
    }
    return body;
}

} // namespace macbridge

// Stands for one connection. request_e moves it out of conn_ for the length of an order and puts
// it back if the link is still usable afterwards.
struct MacBridgeBackend::Conn {
    macbridge::Link link;
};

// Makes no connection. A refused address does not throw either: it is kept in addr_error_, which
// ready and establish return from then on. The check reads url_ because the parameter has already
// been moved from.
MacBridgeBackend::MacBridgeBackend(std::string url, Limits limits) : url_(std::move(url)), limits_(limits) {
    if (auto addr = macbridge::loopback_addr(url_); !addr) {
        common::log::error("navigateur: adresse du pont refusée — navigateur du Mac indisponible",
                           {{"error", addr.error()}});
        addr_error_ = addr.error();
    }
}

MacBridgeBackend::~MacBridgeBackend() {
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (token_) ::explicit_bzero(token_->data(), token_->size());
}

std::shared_ptr<MacBridgeBackend> MacBridgeBackend::create(std::string url, Limits limits) {
    return std::shared_ptr<MacBridgeBackend>(new MacBridgeBackend(std::move(url), limits));
}

// Each call draws a new token and writes it under token_dir, replacing the previous one. A failure
// still yields a backend, but one without token_ and with last_error set, so ready reports the
// problem until a connection succeeds and clears it.
std::shared_ptr<MacBridgeBackend> MacBridgeBackend::with_token_dir(std::string url,
                                                                   const std::filesystem::path& token_dir,
                                                                   Limits limits) {
    auto backend = create(std::move(url), limits);
    const auto made = [&]() -> std::expected<std::string, std::string> {
        std::error_code ec;
        std::filesystem::create_directories(token_dir, ec);
        // Both filesystem calls report through the same ec, so the second runs only if the first
        // succeeded; otherwise it would overwrite the first error. The replace option leaves the
        // directory accessible to its owner alone, whatever mode it had before.
        if (!ec)
            std::filesystem::permissions(token_dir, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        if (ec) return std::unexpected(fmt::format("{} : {}", token_dir.string(), ec.message()));
        // 32 random bytes give a token of 64 hexadecimal characters. The binary form is wiped as
        // soon as it has been encoded.
        std::array<std::uint8_t, 32> raw{};
        if (!common::crypto::random_bytes(raw)) return std::unexpected("source aléatoire indisponible");
        std::string token = common::crypto::hex(raw);
        ::explicit_bzero(raw.data(), raw.size());
        const auto file = token_dir / TOKEN_FILE;
        auto written = home::write_private_via(file, token_dir / fmt::format("{}.tmp", TOKEN_FILE), token);
        if (!written) {
            ::explicit_bzero(token.data(), token.size());
            return std::unexpected(written.error());
        }
        return token;
    }();
    if (made) {
        common::log::info("navigateur: jeton du pont renouvelé");
        backend->token_ = std::move(*made);
    } else {
        common::log::error("navigateur: jeton du pont non écrit", {{"error", made.error()}});
        std::lock_guard lock(backend->st_mu_);
        backend->st_.last_error = "jeton du pont non écrit";
    }
    return backend;
}

// Identifies the current link: the value changes once per successful establish, and callers
// compare two readings to notice a reconnection.
std::uint64_t MacBridgeBackend::epoch() const {
    std::lock_guard lock(st_mu_);
    return st_.epoch;
}

// Connects, shakes hands, asks for the bridge's status and resets the state that belonged to the
// former link. request_e calls it with conn_mu_ held. Any early return destroys the half-built
// connection and leaves the recorded tabs and the epoch untouched.
std::expected<std::unique_ptr<MacBridgeBackend::Conn>, std::string> MacBridgeBackend::establish() {
    if (addr_error_) return std::unexpected(*addr_error_);
    const auto addr = macbridge::loopback_addr(url_);
    if (!addr) return std::unexpected(addr.error());

    auto conn = std::make_unique<Conn>();
    if (auto connected = conn->link.connect(*addr, limits_.connect); !connected) {
        if (connected.error().bad_address) return std::unexpected(std::string(ADDR_REFUSED));
        common::log::warn("navigateur: pont du Mac injoignable", {{"error", connected.error().message}});
        return std::unexpected(std::string(UNREACHABLE));
    }

    const auto url = common::url::parse(url_);
    if (!url || !url->host || !url->port) return std::unexpected(std::string(ADDR_REFUSED));
    const std::string host = *url->host + ":" + std::to_string(*url->port);
    std::string target;
    for (const auto& segment : url->path) target += "/" + segment;
    // An HTTP request target cannot be empty, so a URL with no path segments asks for "/".
    if (target.empty()) target = "/";
    if (url->query) target += "?" + *url->query;

    // The token ends up in a request header, so it is checked before the handshake. A backend
    // without a token skips the check and passes an empty optional.
    if (token_ && !header_value_ok(*token_)) return std::unexpected("jeton du pont invalide");
    if (!conn->link.handshake(host, target, token_, limits_.reply)) {
        common::log::warn("navigateur: poignée de main avec le pont refusée");
        return std::unexpected(std::string(UNREACHABLE));
    }

    // Goes straight to exchange: request_e is the caller and already holds conn_mu_, so going back
    // through it would lock that mutex twice.
    auto status = exchange(*conn, Order::Status, json::object());
    if (!status) return std::unexpected(status.error().text);
    const auto protocol_it = status->find("protocol");
    // A missing protocol, or one that is not an unsigned integer, counts as 0 in the comparison
    // with MIN_PROTOCOL.
    const std::uint64_t protocol =
        protocol_it != status->end() && protocol_it->is_number_unsigned() ? protocol_it->get<std::uint64_t>() : 0;
    if (protocol < MIN_PROTOCOL) {
        common::log::warn("navigateur: pont trop ancien", {{"protocol", protocol}});
        return std::unexpected(fmt::format("pont du navigateur trop ancien (protocole {} < {}) — redéploie le pont et "
                                           "l'extension du navigateur sur ce Mac",
                                           protocol, MIN_PROTOCOL));
    }
    // The bridge can answer while no Chrome extension is attached to it, and orders would then
    // have no browser to act on. A missing or non-boolean field counts as not connected.
    const auto connected = status->find("connected");
    if (connected == status->end() || !connected->is_boolean() || !connected->get<bool>()) {
        common::log::warn("navigateur: extension Chrome non reliée au pont");
        return std::unexpected("extension Chrome non reliée au pont — ouvre Chrome sur ce Mac");
    }

    common::log::info("navigateur: pont du Mac relié", {{"protocol", protocol}});
    std::size_t forgotten = 0;
    std::uint64_t epoch = 0;
    {
        // Raising the epoch and clearing the tabs happen under one lock, so no reader can see the
        // new epoch beside old tabs. Sites survive because they come from set_agent_sites and not
        // from the bridge; guards go, so guard sends the list again where it is needed.
        std::lock_guard lock(st_mu_);
        st_.last_error.reset();
        st_.protocol = protocol;
        epoch = ++st_.epoch;
        for (const auto& [agent, keys] : st_.tabs) forgotten += keys.size();
        st_.tabs.clear();
        st_.guards.clear();
    }
    if (forgotten > 0)
        common::log::warn("navigateur: nouvelle liaison au pont — onglets des agents oubliés",
                          {{"epoch", epoch}, {"tabs", forgotten}});
    return conn;
}

// Sends one command and waits for its reply. In a Failure, the first field tells whether the link
// itself failed (true) or the bridge merely refused (false), and the last one marks a command that
// could not be sent; request_e decides from these whether to keep the link and whether to retry.
std::expected<json, MacBridgeBackend::Failure> MacBridgeBackend::exchange(Conn& conn, Order order,
                                                                          const json& payload) {
    // fetch_add returns the value before the increment, so concurrent callers get different
    // numbers. The process id keeps ids apart between processes talking to the same bridge, for
    // example "dudove-4242-7".
    const std::uint64_t n = next_id_.fetch_add(1);
    const std::string id = fmt::format("dudove-{}-{}", ::getpid(), n);
    const json command = {{"action", macbridge::order_name(order)}, {"id", id}, {"payload", payload}, {"type", "command"}};
    const std::string text = common::json::compact(command);

    if (auto sent = conn.link.send(text, limits_.reply); !sent)
        return std::unexpected(Failure{true, fmt::format("pont : envoi impossible ({})", sent.error()), true});

    // The deadline is fixed once, so unrelated messages cannot prolong the wait. With a limit of
    // 20 s and a message for another id arriving after 5 s, the next receive gets the remaining 15
    // s.
    const auto deadline = std::chrono::steady_clock::now() + limits_.reply;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // A timeout counts as a link failure although the socket may still be open. request_e then
        // drops the connection, and a late reply goes with it.
        if (now >= deadline) return std::unexpected(Failure{true, std::string(NO_REPLY)});
        auto got = conn.link.receive(deadline - now);
        if (!got && got.error().closed) return std::unexpected(Failure{true, "pont : connexion fermée"});
        if (!got) return std::unexpected(Failure{true, fmt::format("pont : lecture impossible ({})", got.error().word)});
        if (!got->text) continue;
        auto answer = macbridge::read_reply(got->data, id);
        // The message was unreadable or carried another id, so it is skipped and the same deadline
        // keeps running.
        if (!answer) continue;
        if (!*answer) return std::unexpected(Failure{false, std::move(answer->error())});
        return std::move(**answer);
    }
}

// Sends an order over the shared connection, opening it if necessary, and returns the payload with
// the epoch of the link that carried it. conn_mu_ stays locked throughout, so orders from
// different agents run one after another and a slow reply delays the others.
Result<MacBridgeBackend::Reply> MacBridgeBackend::request_e(Order order, const json& payload) {
    std::lock_guard conn_lock(conn_mu_);
    for (bool first = true;; first = false) {
        // Taking the connection out of conn_ makes failure the default: unless a branch below puts
        // it back, the next order finds conn_ empty and reconnects.
        std::unique_ptr<Conn> conn = std::move(conn_);
        const bool reused = conn != nullptr;
        if (!conn) {
            auto made = establish();
            if (!made) {
                // st_mu_ is taken here while conn_mu_ is held. Code that holds st_mu_ must
                // therefore not call request_e, or two threads could wait for each other. The
                // stored error is what ready returns until a connection succeeds.
                std::lock_guard lock(st_mu_);
                st_.last_error = made.error();
                return std::unexpected(fail(made.error()));
            }
            conn = std::move(*made);
        }
        auto answer = exchange(*conn, order, payload);
        if (answer) {
            conn_ = std::move(conn);
            std::lock_guard lock(st_mu_);
            // conn_mu_ is still held, so no reconnection can slip in and the epoch read here
            // belongs to the link that produced the answer.
            return Reply{std::move(*answer), st_.epoch};
        }
        const std::string name(macbridge::order_name(order));
        // The bridge answered, if only to refuse, so the link works and is kept for the next
        // order.
        if (!answer.error().link) {
            conn_ = std::move(conn);
            common::log::info("navigateur: ordre refusé par le pont", {{"order", name}, {"error", answer.error().text}});
            return std::unexpected(fail(answer.error().text));
        }
        common::log::warn("navigateur: liaison au pont perdue — reconnexion au prochain ordre",
                          {{"order", name}, {"error", answer.error().text}});
        conn.reset();
        // Only a send can fail on a link the bridge closed while idle: the command never left.
        if (reused && first && answer.error().unsent) continue;
        return std::unexpected(fail(answer.error().text));
    }
}

bool MacBridgeBackend::owns(const std::string& agent, const std::string& tab) const {
    // A key of the wrong form is rejected before the state is consulted.
    if (!macbridge::tab_key_ok(tab)) return false;
    std::lock_guard lock(st_mu_);
    const auto it = st_.tabs.find(agent);
    return it != st_.tabs.end() && it->second.contains(tab);
}

// Removes the ownership entry and does nothing if the agent or tab is unknown. The tab's entry in
// guards stays; open overwrites it if the same key comes back.
void MacBridgeBackend::forget_tab(const std::string& agent, const std::string& tab) {
    std::lock_guard lock(st_mu_);
    if (auto it = st_.tabs.find(agent); it != st_.tabs.end()) it->second.erase(tab);
}

// Returns a copy, so the caller can use the list without the lock while set_agent_sites replaces
// the stored one. An unknown agent gets an empty list.
std::vector<std::string> MacBridgeBackend::sites_of(const std::string& agent) const {
    std::lock_guard lock(st_mu_);
    const auto it = st_.sites.find(agent);
    return it == st_.sites.end() ? std::vector<std::string>{} : it->second;
}

bool MacBridgeBackend::opened_by(const json& tab, const std::string& agent) {
    const auto it = tab.is_object() ? tab.find("openedBy") : tab.end();
    return tab.is_object() && it != tab.end() && it->is_string() && it->get<std::string>() == session(agent);
}

// The gate for orders about an existing tab. Ownership is checked before sending and again
// afterwards, together with the epoch, because the link may have been renewed or the agent
// forgotten while the order waited.
Result<json> MacBridgeBackend::tab_order(const std::string& agent, const std::string& tab, Order order,
                                         const json& payload) {
    if (!owns(agent, tab)) return std::unexpected(fail(UNKNOWN_TAB));
    const std::uint64_t before = epoch();
    auto reply = request_e(order, payload);
    if (!reply) return std::unexpected(reply.error());
    // Both tests are needed. If epoch 3 was read and the reply comes from epoch 4, the first one
    // fails. If the link was renewed between owns and epoch above, the numbers match, but
    // establish has cleared the tabs and the second one fails. reset_all leaves the epoch alone
    // and is likewise caught by the second.
    if (reply->epoch == before && owns(agent, tab)) return std::move(reply->payload);
    forget_tab(agent, tab);
    common::log::warn("navigateur: réponse d'une liaison au pont plus ancienne — jetée, onglet oublié",
                      {{"agent", agent}, {"order", std::string(macbridge::order_name(order))}});
    return std::unexpected(fail(UNKNOWN_TAB));
}

// Asks the bridge for its current tab list instead of relying on a remembered address. An error
// means the order failed or the tab is gone or no longer the agent's; an empty optional means it
// exists without a window; otherwise the value is its address.
Result<std::optional<std::string>> MacBridgeBackend::live_url(const std::string& agent, const std::string& tab) {
    auto reply = tab_order(agent, tab, Order::Tabs, {{"session", session(agent)}});
    if (!reply) return std::unexpected(reply.error());
    // Points into the payload owned by reply, so it must not be used after reply is gone.
    const json* found = nullptr;
    if (reply->is_object() && reply->contains("tabs") && (*reply)["tabs"].is_array())
        for (const auto& item : (*reply)["tabs"])
            if (text_of(item, "tabId") == tab) {
                found = &item;
                break;
            }
    if (!found) {
        forget_tab(agent, tab);
        common::log::info("navigateur: onglet fermé dans Chrome — oublié", {{"agent", agent}});
        return std::unexpected(fail(UNKNOWN_TAB));
    }
    // The local record says the agent owns the tab, but the bridge has to agree; if it does not,
    // the local record is the one dropped.
    if (!opened_by(*found, agent)) {
        forget_tab(agent, tab);
        common::log::warn("navigateur: onglet plus attribué à l'agent par le pont — oublié", {{"agent", agent}});
        return std::unexpected(fail(UNKNOWN_TAB));
    }
    const auto window = found->find("windowId");
    if (window != found->end() && !window->is_null()) return std::optional<std::string>(text_of(*found, "url"));
    return std::optional<std::string>();
}

// The check around page operations: it confirms the tab, brings the bridge's navigation guard up
// to date and verifies that the live address is on an allowed site. A tab found elsewhere is sent
// back to about:blank and the operation refused.
Result<std::string> MacBridgeBackend::guard(const std::string& agent, const std::string& tab, std::string_view op) {
    auto live = live_url(agent, tab);
    if (!live) return std::unexpected(live.error());
    auto sites = sites_of(agent);
    bool same = false;
    {
        std::lock_guard lock(st_mu_);
        const auto it = st_.guards.find(tab);
        // guards holds the list last accepted by the bridge for this tab. set_agent_sites stores
        // lists sorted and without duplicates, so plain equality is enough and an unchanged list
        // costs no extra order.
        same = it != st_.guards.end() && it->second == sites;
    }
    if (!same) {
        auto set = tab_order(agent, tab, Order::NavGuard, {{"tabId", tab}, {"sites", sites}, {"session", session(agent)}});
        if (!set) return std::unexpected(set.error());
        common::log::info("navigateur: garde de l'onglet mise à jour", {{"agent", agent}, {"sites", sites.size()}});
        std::lock_guard lock(st_mu_);
        // Recorded only after the bridge has accepted the list; if the order fails, the next call
        // sends it again.
        st_.guards[tab] = sites;
    }
    // Read again because set_agent_sites may have run during the exchanges above, and the address
    // must be judged by the newest list.
    sites = sites_of(agent);
    if (!*live) {
        common::log::info("navigateur: onglet du Mac sans adresse web — refusé", {{"agent", agent}, {"op", op}});
        return std::unexpected(fail(NOT_WEB_PAGE));
    }
    const std::string address = **live;
    // about:blank is refused as well, so a tab that was reset here keeps failing this check until
    // it shows an allowed page again.
    if (address == "about:blank" || !check_url(sites, address)) {
        common::log::warn("navigateur: onglet du Mac hors des sites autorisés — remis à zéro",
                          {{"agent", agent}, {"site", host_of(address)}, {"op", op}});
        auto reset =
            tab_order(agent, tab, Order::Navigate, {{"tabId", tab}, {"url", "about:blank"}, {"session", session(agent)}});
        // A failed reset is logged but does not change the outcome: the caller gets the refusal
        // either way.
        if (!reset)
            common::log::warn("navigateur: remise à zéro de l'onglet impossible",
                              {{"agent", agent}, {"error", reset.error()}});
        return std::unexpected(fail(LEFT_SITES));
    }
    return address;
}

// Returns the decoded image bytes. Checking before the capture is not enough, because the page can
// navigate in between, so the address the bridge sends along with the image is judged too.
Result<std::string> MacBridgeBackend::capture(const std::string& agent, const std::string& tab, const json& payload) {
    if (auto checked = guard(agent, tab, "screenshot"); !checked) return std::unexpected(checked.error());
    auto reply = tab_order(agent, tab, Order::Screenshot, payload);
    if (!reply) return std::unexpected(reply.error());
    const std::string address = text_of(*reply, "url");
    // On a mismatch the image is dropped before it is decoded. guard then runs a second time for
    // its side effect, resetting a tab that is off its sites; its result is ignored because the
    // refusal is already decided.
    if (address == "about:blank" || !check_url(sites_of(agent), address)) {
        common::log::warn("navigateur: capture hors des sites autorisés — jetée",
                          {{"agent", agent}, {"site", host_of(address)}});
        (void)guard(agent, tab, "screenshot");
        return std::unexpected(fail(LEFT_SITES));
    }
    auto bytes = common::crypto::base64_decode(text_of(*reply, "base64"));
    if (!bytes) return std::unexpected(fail("capture illisible"));
    if (bytes->empty()) return std::unexpected(fail("capture vide"));
    common::log::info("navigateur: capture d'écran (Chrome du Mac)",
                      {{"agent", agent}, {"site", host_of(address)}, {"bytes", bytes->size()}});
    return std::move(*bytes);
}

// Used by open for a tab that has to be rejected. The ownership entry is removed even if closing
// fails, so the agent cannot address the tab afterwards.
void MacBridgeBackend::drop_tab(const std::string& agent, const std::string& tab) {
    auto closed = tab_order(agent, tab, Order::CloseTab, {{"tabId", tab}, {"session", session(agent)}});
    if (!closed) common::log::warn("navigateur: onglet refusé non fermé", {{"agent", agent}, {"error", closed.error()}});
    forget_tab(agent, tab);
}

// Reports recorded state without contacting the bridge. last_error comes from a failed token write
// or a failed establish; an order that fails on an established link does not set it.
Done MacBridgeBackend::ready() {
    if (addr_error_) return std::unexpected(fail(*addr_error_));
    std::lock_guard lock(st_mu_);
    if (st_.last_error) return std::unexpected(fail(*st_.last_error));
    return {};
}

Done MacBridgeBackend::set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                                       const CookieLookup&) {
    std::vector<std::string> kept = sites;
    // std::unique removes adjacent duplicates only, so sorting has to come first: {"b", "a", "b"}
    // becomes {"a", "b"}. The sorted form is also what lets guard compare lists with ==.
    std::ranges::sort(kept);
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // Taken before kept is moved into the state, since the log line runs afterwards.
    const std::size_t count = kept.size();
    {
        std::lock_guard lock(st_mu_);
        // Replaces the whole list. Tabs already open are not touched here; guard sends them the
        // new list the next time they are used.
        st_.sites[agent] = std::move(kept);
    }
    common::log::info("navigateur: sites de l'agent notés (Chrome du Mac)", {{"agent", agent}, {"sites", count}});
    return {};
}

// Success means no more than that the call was accepted: no order goes to the bridge, and the
// cookies are merely counted for the log.
Done MacBridgeBackend::inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) {
    common::log::debug("navigateur: rien à injecter sur le Mac",
                       {{"agent", agent}, {"site", site}, {"changed", cookies.size()}});
    return {};
}

// Clears local records without sending an order, so the agent's tabs are not closed in Chrome by
// this call.
void MacBridgeBackend::forget_agent(const std::string& agent) {
    std::size_t tabs = 0;
    {
        std::lock_guard lock(st_mu_);
        if (auto it = st_.tabs.find(agent); it != st_.tabs.end()) {
            tabs = it->second.size();
            st_.tabs.erase(it);
        }
        st_.sites.erase(agent);
    }
    common::log::info("navigateur: agent oublié (Chrome du Mac)", {{"agent", agent}, {"tabs", tabs}});
}

Done MacBridgeBackend::reset_all() {
    std::size_t agents = 0;
    {
        std::lock_guard lock(st_mu_);
        // An agent can appear in both maps, so the larger size is logged; adding the two would
        // count such an agent twice.
        agents = std::max(st_.tabs.size(), st_.sites.size());
        st_.tabs.clear();
        st_.sites.clear();
        // The connection and the epoch are left as they are. An order still waiting for its reply
        // is discarded all the same, because tab_order finds the tab no longer owned.
        st_.guards.clear();
    }
    common::log::warn("navigateur: coupure — onglets et sites des agents oubliés (Chrome du Mac)", {{"agents", agents}});
    return {};
}

// Checks the address, asks the bridge for a tab and records it, then checks where the page
// actually arrived. The tab is recorded before that last check because drop_tab goes through
// tab_order, which requires ownership.
Result<TabInfo> MacBridgeBackend::open(const std::string& agent, const std::string& address) {
    const auto site = check_url(sites_of(agent), address);
    if (!site) return std::unexpected(site.error());
    const auto parsed = common::url::parse(address);
    if (!parsed) return std::unexpected(fail("adresse refusée (seuls http/https)"));
    {
        std::lock_guard lock(st_mu_);
        const auto it = st_.tabs.find(agent);
        if (it != st_.tabs.end() && it->second.size() >= MAX_TABS)
            return std::unexpected(fail("trop d'onglets ouverts — ferme-en un (browser_close_tab)"));
    }
    // This one copy is sent as guard_sites, stored in guards and used to judge the arrival
    // address, so the three agree even if the agent's list changes meanwhile.
    const auto sites = sites_of(agent);
    auto reply = request_e(Order::Open, {{"engine", "chrome"},
                                         {"url", parsed->href()},
                                         {"session", session(agent)},
                                         {"guard_sites", sites}});
    if (!reply) return std::unexpected(reply.error());
    const std::string tab = text_of(reply->payload, "tabId");
    // The key is validated before it is recorded: one that tab_key_ok refuses could never pass
    // owns, and its tab would be out of reach for later orders.
    if (!reply->payload.is_object() || !reply->payload.contains("tabId") || !reply->payload["tabId"].is_string() ||
        !macbridge::tab_key_ok(tab)) {
        common::log::warn("navigateur: le pont a rendu un onglet illisible", {{"agent", agent}, {"site", *site}});
        return std::unexpected(fail("le pont a rendu un onglet illisible"));
    }
    {
        std::lock_guard lock(st_mu_);
        // request_e has released conn_mu_ by now, so another thread may have reconnected.
        // Comparing and inserting under the same lock keeps a tab of the older link out of the
        // fresh state.
        if (reply->epoch == st_.epoch) {
            st_.tabs[agent].insert(tab);
            st_.guards[tab] = sites;
        } else {
            // 0 marks the stale case so that logging can happen outside the lock. establish raises
            // the epoch before a reply can be returned, which leaves 0 free for this purpose.
            reply->epoch = 0;
        }
    }
    if (reply->epoch == 0) {
        common::log::warn("navigateur: onglet ouvert sur une liaison plus ancienne — pas gardé",
                          {{"agent", agent}, {"site", *site}});
        return std::unexpected(fail(UNKNOWN_TAB));
    }
    const std::string url = text_of(reply->payload, "url");
    // Without an arrival address there is nothing to check against the sites, so the tab is closed
    // instead of being handed out.
    if (url.empty()) {
        common::log::warn("navigateur: le pont n'a pas rendu l'adresse de l'onglet — fermé",
                          {{"agent", agent}, {"site", *site}});
        drop_tab(agent, tab);
        return std::unexpected(fail("le pont n'a pas rendu l'adresse de l'onglet"));
    }
    // The requested address was allowed, but a redirect may have led elsewhere, so the address
    // reported by the bridge is tested separately.
    if (!url_allowed(sites, url)) {
        common::log::warn("navigateur: ouverture arrivée hors des sites autorisés — onglet fermé",
                          {{"agent", agent}, {"site", *site}});
        drop_tab(agent, tab);
        return std::unexpected(fail("navigation bloquée : la page mène hors des sites autorisés"));
    }
    const auto loading_it = reply->payload.find("loading");
    const bool loading = loading_it != reply->payload.end() && loading_it->is_boolean() && loading_it->get<bool>();
    common::log::info("navigateur: onglet ouvert dans le Chrome du Mac",
                      {{"agent", agent}, {"site", *site}, {"loading", loading}});
    return TabInfo{tab, strip_url(url), "", loading};
}

Result<std::vector<TabInfo>> MacBridgeBackend::tabs(const std::string& agent) {
    std::set<std::string> keys;
    std::uint64_t before = 0;
    {
        std::lock_guard lock(st_mu_);
        // Keys and epoch are copied under one lock so that they describe the same link.
        if (auto it = st_.tabs.find(agent); it != st_.tabs.end()) keys = it->second;
        before = st_.epoch;
    }
    // An agent without tabs gets its answer locally, and no connection is opened just to list
    // nothing.
    if (keys.empty()) return std::vector<TabInfo>{};
    auto reply = request_e(Order::Tabs, {{"session", session(agent)}});
    if (!reply) return std::unexpected(reply.error());
    // A different epoch means the link was renewed, and establish has already forgotten the tabs
    // in keys.
    if (reply->epoch != before) return std::vector<TabInfo>{};

    const auto sites = sites_of(agent);
    std::vector<TabInfo> out;
    std::set<std::string> seen;
    // One branch is an lvalue and the other a temporary, so the conditional produces a copy;
    // binding it to a const reference keeps that copy alive until the method ends.
    const json& list = reply->payload.is_object() && reply->payload.contains("tabs") ? reply->payload["tabs"] : json();
    if (list.is_array()) {
        for (const auto& item : list) {
            if (!item.is_object() || !item.contains("tabId") || !item["tabId"].is_string()) continue;
            const std::string key = item["tabId"].get<std::string>();
            // An entry must be known here and attributed to the agent by the bridge. One that
            // fails is not added to seen, so if its key was recorded it is forgotten below.
            if (!keys.contains(key) || !opened_by(item, agent)) continue;
            seen.insert(key);
            const auto window = item.find("windowId");
            const bool has_window = window != item.end() && !window->is_null();
            const bool url_text = item.contains("url") && item["url"].is_string();
            const std::string url = text_of(item, "url");
            // A tab without a window, without a readable address or off its sites is still listed,
            // so the agent can close it, but its real address and title are withheld.
            if (!has_window || !url_text || url == "about:blank" || !check_url(sites, url))
                out.push_back({key, "about:blank", "", false});
            else
                out.push_back({key, strip_url(url), take(text_of(item, "title"), TITLE_CHARS), false});
        }
    }
    std::size_t gone = 0;
    // Forgets the recorded tabs that the reply did not confirm; a reply without a "tabs" array
    // confirms none. A tab opened by another thread in the meantime is not in keys and is left
    // alone.
    for (const auto& key : keys)
        if (!seen.contains(key)) {
            forget_tab(agent, key);
            ++gone;
        }
    common::log::info("navigateur: onglets de l'agent (Chrome du Mac)",
                      {{"agent", agent}, {"tabs", out.size()}, {"gone", gone}});
    return out;
}

Done MacBridgeBackend::close(const std::string& agent, const std::string& tab) {
    // Uses live_url and not guard, so that a tab which has left its sites or has no window can
    // still be closed.
    if (auto live = live_url(agent, tab); !live) return std::unexpected(live.error());
    auto closed = tab_order(agent, tab, Order::CloseTab, {{"tabId", tab}, {"session", session(agent)}});
    // Done before the result is examined: the tab is forgotten even when the bridge fails to close
    // it, and the error is returned afterwards.
    forget_tab(agent, tab);
    if (!closed) return std::unexpected(closed.error());
    common::log::info("navigateur: onglet fermé (Chrome du Mac)", {{"agent", agent}});
    return {};
}

Result<std::string> MacBridgeBackend::screenshot(const std::string& agent, const std::string& tab) {
    return capture(agent, tab, {{"tabId", tab}, {"session", session(agent)}});
}

Result<std::string> MacBridgeBackend::screenshot_jpeg(const std::string& agent, const std::string& tab,
                                                      std::uint8_t quality) {
    // Brings the quality into 1 to 100: 0 becomes 1, 75 stays 75 and 255 becomes 100. std::min
    // needs the explicit int because its two arguments have different types.
    const int q = quality == 0 ? 1 : std::min<int>(quality, 100);
    return capture(agent, tab, {{"tabId", tab}, {"session", session(agent)}, {"format", "jpeg"}, {"quality", q}});
}

Result<PageText> MacBridgeBackend::read(const std::string& agent, const std::string& tab) {
    if (auto checked = guard(agent, tab, "read"); !checked) return std::unexpected(checked.error());
    auto reply = tab_order(agent, tab, Order::ReadPage, {{"tabId", tab}, {"session", session(agent)}});
    if (!reply) return std::unexpected(reply.error());
    const std::string address = text_of(*reply, "url");
    // As in capture, the address that came with the text decides, since the page may have changed
    // after the first guard. The second guard call resets the tab if needed.
    if (address == "about:blank" || !check_url(sites_of(agent), address)) {
        common::log::warn("navigateur: page lue hors des sites autorisés — rien rendu",
                          {{"agent", agent}, {"site", host_of(address)}});
        (void)guard(agent, tab, "read");
        return std::unexpected(fail(LEFT_SITES));
    }
    // Longer text is cut at TEXT_CHARS, and PageText gets no sign of the cut.
    std::string text = take(text_of(*reply, "text"), TEXT_CHARS);
    common::log::info("navigateur: page lue (Chrome du Mac)",
                      {{"agent", agent}, {"site", host_of(address)}, {"chars", common::text::scalar_count(text)}});
    return PageText{strip_url(address), take(text_of(*reply, "title"), TITLE_CHARS), std::move(text)};
}

// Describes what an action would hit. A text target is its own label, a point gives no label, and
// any other target is looked up by the bridge.
Result<TargetFacts> MacBridgeBackend::label_info(const std::string& agent, const std::string& tab,
                                                 const ActTarget& target) {
    if (const auto* point = std::get_if<target::Point>(&target)) {
        // 0 and 100 000 are both accepted; negative values, NaN and infinities are not. This runs
        // before guard, so bad coordinates cost no order.
        const auto in_range = [](double v) { return std::isfinite(v) && v >= 0 && v <= MAX_COORDINATE; };
        if (!in_range(point->x) || !in_range(point->y)) return std::unexpected(fail("coordonnées invalides"));
    }
    // Runs for points and texts too, so a lost or off-site tab is reported even where the facts
    // need no lookup.
    if (auto checked = guard(agent, tab, "label_at"); !checked) return std::unexpected(checked.error());
    if (std::holds_alternative<target::Point>(target)) return TargetFacts{};
    if (const auto* text = std::get_if<target::Text>(&target)) {
        TargetFacts facts;
        facts.label = take(collapse_spaces(text->text), LABEL_CHARS);
        return facts;
    }
    // Stays JSON null when the target holds no selector, so the field is sent in either case.
    json selector = nullptr;
    if (const auto* s = std::get_if<target::Selector>(&target)) selector = s->selector;
    auto reply = tab_order(agent, tab, Order::FieldInfo, {{"tabId", tab}, {"selector", selector}, {"session", session(agent)}});
    if (!reply) return std::unexpected(reply.error());
    // Only a real JSON true counts; a missing key, 1 or "true" all give false.
    const auto is_true = [&](const char* key) {
        return reply->is_object() && reply->contains(key) && (*reply)[key].is_boolean() && (*reply)[key].get<bool>();
    };
    TargetFacts facts;
    facts.label = take(text_of(*reply, "label"), LABEL_CHARS);
    facts.secret = is_true("secret");
    // An "ok" of false does not get this far, because read_reply has already turned it into an
    // error; field is false here when "ok" is absent or not a boolean.
    facts.field = is_true("ok");
    common::log::debug("navigateur: champ visé (Chrome du Mac)",
                       {{"agent", agent}, {"chars", common::text::scalar_count(facts.label)}, {"secret", facts.secret}});
    return facts;
}

Result<std::string> MacBridgeBackend::label_at(const std::string& agent, const std::string& tab,
                                               const ActTarget& target) {
    auto facts = label_info(agent, tab, target);
    if (!facts) return std::unexpected(facts.error());
    return std::move(facts->label);
}

// Validates the action and builds its payload before any traffic, then runs guard, the order and
// guard again. Branches that cannot produce an order return early, so order has been set by the
// time it is used.
Done MacBridgeBackend::act(const std::string& agent, const std::string& tab, const Action& action) {
    using common::text::scalar_count;
    Order order{};
    json payload = {{"tabId", tab}, {"session", session(agent)}};
    // Refused before the bridge is contacted, whatever the coordinates are.
    if (std::holds_alternative<action::Click>(action)) {
        common::log::warn("navigateur: clic par coordonnées refusé sur le Mac", {{"agent", agent}});
        return std::unexpected(fail("sur le Mac, utilise browser_click_text (texte exact du bouton) : le clic par "
                                    "coordonnées y est refusé, le propriétaire ne verrait pas ce qui est visé"));
    } else if (const auto* click = std::get_if<action::ClickText>(&action)) {
        order = Order::ClickText;
        payload["text"] = click->text;
    } else if (const auto* fill = std::get_if<action::Fill>(&action)) {
        // Exactly 10 000 characters of text and 500 of selector still pass; one more of either is
        // refused.
        if (scalar_count(fill->text) > INPUT_CHARS || scalar_count(fill->selector) > SELECTOR_CHARS)
            return std::unexpected(fail("texte ou sélecteur trop long"));
        order = Order::Fill;
        payload["selector"] = fill->selector;
        payload["text"] = fill->text;
    } else if (const auto* type = std::get_if<action::Type>(&action)) {
        if (scalar_count(type->text) > INPUT_CHARS) return std::unexpected(fail("texte trop long"));
        order = Order::Type;
        payload["text"] = type->text;
    } else if (const auto* key = std::get_if<action::Key>(&action)) {
        const std::size_t n = scalar_count(key->key);
        if (n < 1 || n > KEY_CHARS) return std::unexpected(fail("touche invalide"));
        order = Order::Key;
        payload["key"] = key->key;
    } else if (const auto* scroll = std::get_if<action::Scroll>(&action)) {
        const std::string& d = scroll->direction;
        if (d != "up" && d != "down" && d != "left" && d != "right")
            return std::unexpected(fail("direction inconnue (up, down, left, right)"));
        order = Order::Scroll;
        payload["direction"] = d;
        payload["amount"] = 3;
    } else {
        common::log::warn("navigateur: envoi de fichier refusé sur le Mac (pas encore disponible)", {{"agent", agent}});
        return std::unexpected(fail(NO_UPLOAD));
    }
    if (auto checked = guard(agent, tab, "act"); !checked) return std::unexpected(checked.error());
    auto reply = tab_order(agent, tab, order, payload);
    if (!reply) return std::unexpected(reply.error());
    const std::string name(macbridge::order_name(order));
    // The action may have navigated the page. If it left the allowed sites, the tab is reset and
    // the caller gets an error although the action itself was carried out.
    if (auto after = guard(agent, tab, name); !after) return std::unexpected(after.error());
    const auto popups = reply->is_object() ? reply->find("popups_closed") : reply->end();
    // An error is returned here although the action was done, so that the agent learns its new
    // window was closed and can open the address itself. A missing, zero or non-integer count is
    // treated as no popup.
    if (reply->is_object() && popups != reply->end() && popups->is_number_integer() && popups->get<std::int64_t>() > 0) {
        common::log::warn("navigateur: fenêtre ouverte par la page — fermée", {{"agent", agent}, {"action", name}});
        return std::unexpected(fail("action faite, mais la page a ouvert une nouvelle fenêtre : elle a été fermée — "
                                    "utilise browser_open pour ouvrir cette adresse"));
    }
    common::log::info("navigateur: action faite (Chrome du Mac)", {{"agent", agent}, {"action", name}});
    return {};
}

Result<std::string> MacBridgeBackend::current_url(const std::string& agent, const std::string& tab) {
    auto live = live_url(agent, tab);
    if (!live) return std::unexpected(live.error());
    // The tab exists but has no window, so there is no address to return.
    if (!*live) return std::unexpected(fail(NOT_WEB_PAGE));
    return strip_url(**live);
}

} // namespace dudove::browser
