#include "api/http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ranges>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "api/hello.hpp"
#include "api/http_io.hpp"
#include "base/version.hpp"

namespace dudove::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t BODY_READ = 64 * 1024;
constexpr std::string_view BARE_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view SSE_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                      "Connection: close\r\n\r\n";

using Fields = std::vector<common::log::Field>;

void warn_refusal(const Endpoint& ep, std::string_view message, const std::function<Fields()>& fields = [] {
    return Fields{};
}) {
    ep.refusals->write(common::log::Level::warn, message, fields);
}

// Every byte or false, each wait on the client bounded by `limit`. The usual reply fits the
// socket's buffer and leaves without a wait: the timeout is only set once the buffer is full.
// MSG_NOSIGNAL: a client that left must never raise SIGPIPE.
bool send_all(int fd, std::string_view bytes, milliseconds limit = MAX_READ_TIMEOUT, int more = 0) {
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | more;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) != 0) {
            if (!set_timeout(fd, SO_SNDTIMEO, limit)) return false;
            flags = MSG_NOSIGNAL | more;
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The headers called `name`, as a filtered view: nothing is copied.
auto named(const Head& head, std::string_view name) {
    return head.headers | std::views::filter([name](const Header& h) { return iequals(h.name, name); });
}

// The one header called `name`; nothing when there is none or more than one.
const Header* only(const Head& head, std::string_view name) {
    const Header* found = nullptr;
    for (const Header& h : named(head, name)) {
        if (found) return nullptr;
        found = &h;
    }
    return found;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// "agents/{id}/avatar" once the leading and trailing slashes are dropped (the id may be empty).
bool is_agent_avatar(std::string_view path) {
    const std::size_t first = path.find_first_not_of('/');
    if (first == std::string_view::npos) return false;
    path = path.substr(first, path.find_last_not_of('/') - first + 1);
    constexpr std::string_view head = "agents/", tail = "/avatar";
    if (path.size() < head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) return false;
    return path.substr(head.size(), path.size() - head.size() - tail.size()).find('/') == std::string_view::npos;
}

bool host_allowed(const Head& head, const Auth& auth) {
    const Header* host = only(head, "Host");
    return host && (iequals(host->value, auth.hosts[0]) || iequals(host->value, auth.hosts[1]));
}

// Every Authorization header is compared in full, so the time says nothing about which matched.
bool token_accepted(const Head& head, const Auth& auth) {
    bool ok = false;
    for (const Header& h : named(head, "Authorization")) ok |= common::secret::equal(h.value, auth.bearer);
    return ok;
}

// A request the server turns away before any route sees it: the status and text it answers
// (status 0: the connection closes without a reply).
struct Refused {
    std::uint16_t status;
    std::string message;
};

// The announced body length, from the Content-Length headers.
std::expected<std::uint64_t, Refused> body_length(const Head& head) {
    auto lengths = named(head, "Content-Length");
    if (lengths.empty()) return 0;
    const Header* length = only(head, "Content-Length");
    if (!length) return std::unexpected(Refused{400, "Content-Length en double"});
    const std::string& v = length->value;
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return std::unexpected(Refused{400, "Content-Length invalide"});
    std::uint64_t n = 0;
    for (char c : v) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::unexpected(Refused{400, "Content-Length invalide"});
        n = n * 10 + d;
    }
    return n;
}

bool expects_continue(const Head& head) {
    for (const Header& h : named(head, "Expect"))
        if (iequals(h.value, "100-continue")) return true;
    return false;
}

void answer_hello(int conn, const Head& head, const Auth& auth) {
    const Reply reply = hello_reply(head.target, auth.token, auth.port);
    common::log::info("api: /hello (preuve d'identité)", {{"code", reply.status}});
    write_reply(conn, reply);
}

void serve_events(const Endpoint& ep, int conn) {
    auto slot = Slot::take(ep.slots->event_streams, Slots::max_streams);
    if (!slot) {
        warn_refusal(ep, "trop de flux SSE");
        refuse(conn, 503, "trop de flux SSE");
        return;
    }
    stream_events(conn, ep.bus->subscribe(), ep.ping_every);
}

// The body after the head: what came with it, then reads under the body deadline.
std::expected<std::string, Refused> read_body(int fd, const Head& head, std::uint64_t length,
                                              milliseconds deadline_after) {
    std::string body = head.rest;
    if (body.size() >= length) {
        body.resize(length);
        return body;
    }
    if (expects_continue(head) && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return std::unexpected(Refused{0, {}}); // closed without a reply
    const auto deadline = Clock::now() + deadline_after;
    while (body.size() < length) {
        const std::size_t have = body.size();
        const std::size_t want = std::min<std::uint64_t>(length - have, BODY_READ);
        body.resize(have + want);
        auto n = read_by(fd, std::span<char>(body.data() + have, want), deadline);
        if (!n || *n == 0) {
            return std::unexpected(Refused{400, "corps incomplet"});
        }
        body.resize(have + *n);
    }
    return body;
}

void serve_ordinary(const Endpoint& ep, int conn, const Head& head) {
    auto in_flight = Slot::take(ep.slots->requests_in_flight, Slots::max_in_flight);
    if (!in_flight) {
        warn_refusal(ep, "trop de connexions actives");
        return refuse(conn, 503, "trop de connexions");
    }
    if (!named(head, "Transfer-Encoding").empty())
        return refuse(conn, 411, "Content-Length requis (pas de corps chunked)");
    auto length = body_length(head);
    if (!length) return refuse(conn, length.error().status, length.error().message);
    if (*length > max_body(head.method, head.target)) {
        warn_refusal(ep, "corps trop gros", [&] { return Fields{{"url", logged_target(head.target)}, {"len", *length}}; });
        return refuse(conn, 413, "corps trop gros");
    }
    auto body = read_body(conn, head, *length, ep.body_deadline);
    if (!body) {
        if (body.error().status == 0) return; // the interim 100 could not be written
        warn_refusal(ep, "corps incomplet ou trop lent");
        return refuse(conn, body.error().status, body.error().message);
    }
    const Req req{head.method, head.target, std::move(*body)};
    const Reply reply = ep.answer(req);
    common::log::info("api", {{"method", req.method}, {"url", logged_target(req.url)}, {"code", reply.status}});
    write_reply(conn, reply);
    in_flight->release();
}

} // namespace

void turn_away(const Endpoint& ep, int conn) {
    send_all(conn, BARE_503, milliseconds(50));
    warn_refusal(ep, "trop de connexions — fermée");
    // Take what already arrived so that closing sends a FIN after the 503, not a reset that
    // could beat it to the client.
    ::shutdown(conn, SHUT_WR);
    char sink[4096];
    while (::recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

Auth Auth::make(std::string_view token, std::uint16_t port) {
    Auth a;
    a.bearer = fmt::format("Bearer {}", token);
    a.token = std::string(token);
    a.hosts = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
    a.port = port;
    return a;
}

std::uint64_t max_body(std::string_view method, std::string_view target) {
    const std::string_view path = path_of(target);
    if (method == "POST" && path == "/optimizer/runs") return 8'388'608;
    if (method == "PUT" && path == "/browser/cookies") return 1'463'660;
    if (method == "PUT" && is_agent_avatar(path)) return 2'797'228;
    return 1'048'576;
}

Reply hello_reply(std::string_view target, std::string_view token, std::uint16_t port) {
    const std::size_t q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const auto nonce = query_param(query, "nonce");
    const bool ok = nonce && nonce->size() >= 32 && nonce->size() <= 128 &&
                    nonce->find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!ok) return err(400, "nonce : 32 à 128 chiffres hexadécimaux minuscules");
    return Reply{200, common::json::Json{{"port", port},
                                         {"proof", hello::proof(token, port, *nonce)},
                                         {"service", "kestrune-dudove"},
                                         {"version", std::string(VERSION)}}};
}

void write_reply(int fd, const Reply& reply) {
    // Head and body in one write, held back (MSG_MORE) until the write side is shut: the usual
    // small reply and the FIN leave in one segment, and the client is woken once.
    if (!send_all(fd, reply_bytes(reply), MAX_READ_TIMEOUT, MSG_MORE))
        common::log::debug("client parti avant la fin de la réponse", {{"code", reply.status}});
    ::shutdown(fd, SHUT_WR);
}

void refuse(int conn, std::uint16_t status, std::string_view message) {
    write_reply(conn, err(status, message));
    set_timeout(conn, SO_RCVTIMEO, milliseconds(200));
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::size_t drained = 0;
    char sink[8192];
    while (Clock::now() < until && drained < 262'144) {
        const ssize_t n = ::recv(conn, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

void stream_events(int conn, events::Subscription sub, milliseconds ping_every) {
    if (!send_all(conn, SSE_HEAD)) return;
    common::log::info("flux SSE ouvert");
    for (;;) {
        auto next = sub.recv_for(ping_every);
        if (next.status == events::Subscription::Status::closed) break;
        const bool sent = next.status == events::Subscription::Status::text
                              ? send_all(conn, fmt::format("data: {}\n\n", next.text))
                              : send_all(conn, ": ping\n\n");
        if (!sent) break;
    }
    common::log::info("flux SSE fermé");
}

std::string logged_target(std::string_view target) {
    return common::text::cut_with(common::redact::redact(target), 200);
}


void handle(const Endpoint& ep, int conn, const Auth& auth, Parking& parking) {
    // No socket timeouts here: every read and write sets its own, and only when it must wait.
    std::optional<Slot> slot; // empty while parked
    // While the connection only waits on its client, its place may go to a newcomer: false then.
    auto parked = [&](const std::function<void()>& wait) {
        if (slot) parking.park(std::move(*std::exchange(slot, std::nullopt)));
        wait();
        slot = parking.unpark();
        return slot.has_value();
    };
    auto refuse_parked = [&](std::uint16_t status, std::string_view message) {
        parked([&] { refuse(conn, status, message); });
    };

    std::expected<Head, std::string> head = std::unexpected(std::string());
    // A head that arrived whole while its place was being given away is served all the same.
    if (!parked([&] { head = read_head(conn, ep.head_deadline); }) && !(head && (slot = parking.claim())))
        return turn_away(ep, conn);
    if (!head) {
        warn_refusal(ep, "requête illisible", [&] { return Fields{{"error", head.error()}}; });
        return refuse_parked(400, head.error());
    }
    if (!host_allowed(*head, auth)) {
        warn_refusal(ep, "en-tête Host refusé", [&] { return Fields{{"url", logged_target(head->target)}}; });
        return refuse_parked(403, "host interdit");
    }
    if (head->method == "GET" && path_of(head->target) == "/hello") {
        slot.reset();
        return answer_hello(conn, *head, auth);
    }
    if (!token_accepted(*head, auth)) {
        warn_refusal(ep, "requête sans jeton valide", [&] { return Fields{{"url", logged_target(head->target)}}; });
        return refuse_parked(401, "unauthorized");
    }
    slot.reset();
    if (head->method == "GET" && head->target == "/events") return serve_events(ep, conn);
    serve_ordinary(ep, conn, *head);
}

void handle(const Endpoint& ep, common::UniqueFd conn, const Auth& auth, Parking& parking) {
    handle(ep, conn.get(), auth, parking);
}

} // namespace dudove::api
