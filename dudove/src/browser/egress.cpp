#include "browser/egress.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>

#include "common/crypto.hpp"
#include "common/dns.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser::egress {

using namespace std::chrono_literals;

struct Shared {
    std::string auth;
    Policy policy;
    Limits limits;
    LogLimiter limiter;
    Resolver resolver;
    MachineAddresses machine_addresses;
    Connector connector;
    std::atomic<bool> stop{false};
    std::shared_ptr<std::atomic<std::size_t>> resolving = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> awaiting_auth{0}, tunnels{0};
    std::atomic<std::size_t> grown_pipes{0};
    common::ThreadGroup* lookups = nullptr;

    // Sockets being served, shut down when the proxy stops so that their threads end.
    std::mutex live_mu;
    std::set<int> live;

    const common::Clock& clock;
    Shared(const common::Clock& c) : limiter(c), clock(c) {}
    ~Shared() { common::secret::wipe(auth); }
};

namespace {

const common::Spawner spawner = [](std::string name, std::function<void(std::stop_token)> body) {
    return common::spawn_owned(std::move(name), std::move(body));
};

// A socket the stop may shut down; unregistered before it is closed, so a reused number is never hit.
class LiveFd {
public:
    LiveFd(Shared& sh, common::UniqueFd fd) : sh_(sh), fd_(std::move(fd)) {
        std::lock_guard lock(sh_.live_mu);
        sh_.live.insert(fd_.get());
        if (sh_.stop.load()) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    ~LiveFd() {
        std::lock_guard lock(sh_.live_mu);
        sh_.live.erase(fd_.get());
        fd_.reset();
    }
    int get() const { return fd_.get(); }

private:
    Shared& sh_;
    common::UniqueFd fd_;
};

void set_timeout(int fd, int opt, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void reply(int fd, std::string_view status, std::string_view extra = {}) {
    write_all(fd, "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

void limited(Shared& sh, std::string_view key, std::string_view warn_text, std::string_view debug_text) {
    if (auto tus = sh.limiter.check(key)) common::log::warn(warn_text, {{"tus", *tus}});
    else common::log::debug(debug_text);
}

void refused(Shared& sh, std::string_view site, std::string_view reason) {
    std::string key(common::text::take_scalars(site, 253));
    if (auto tus = sh.limiter.check(key))
        common::log::warn(sh.policy.who + ": sortie refusée", {{"site", key}, {"raison", reason}, {"tus", *tus}});
    else
        common::log::debug(sh.policy.who + ": sortie refusée (journal limité)", {{"site", key}, {"raison", reason}});
    if (sh.policy.on_refused) sh.policy.on_refused(key);
}

// The request head, read against a deadline and a byte budget.
class HeadReader {
public:
    enum class End { Head, Closed, TimedOut };
    HeadReader(int fd, std::chrono::steady_clock::time_point deadline, const common::Clock& clock)
        : fd_(fd), deadline_(deadline), clock_(clock) {}

    End read(std::vector<std::string>& lines) {
        std::string line;
        for (;;) {
            while (pos_ < buf_.size()) {
                char c = buf_[pos_++];
                if (c != '\n') {
                    line.push_back(c);
                    continue;
                }
                if (line.empty() || line == "\r") return End::Head;
                while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
                if (!common::text::is_valid_utf8(line)) return End::Closed;
                lines.push_back(std::move(line));
                line.clear();
            }
            if (total_ >= 16384) return End::Closed;
            auto left = deadline_ - clock_.steady_now();
            if (left <= std::chrono::steady_clock::duration::zero()) return End::TimedOut;
            set_timeout(fd_, SO_RCVTIMEO, std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(left)));
            char chunk[8192];
            std::size_t want = std::min<std::size_t>(sizeof chunk, 16384 - total_);
            ssize_t n = ::recv(fd_, chunk, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return End::TimedOut;
            if (n <= 0) return End::Closed;
            total_ += static_cast<std::size_t>(n);
            buf_.assign(chunk, static_cast<std::size_t>(n));
            pos_ = 0;
            common::secret::wipe(chunk, sizeof chunk);
        }
    }
    bool has_more() const { return pos_ < buf_.size(); }
    // What came after the head in its last read.
    std::string_view rest() const { return std::string_view(buf_).substr(pos_); }

private:
    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    const common::Clock& clock_;
    std::string buf_;
    std::size_t pos_ = 0, total_ = 0;
};

struct Vetted {
    std::vector<Endpoint> to;
    std::string reason; // empty when vetted
};

std::expected<std::vector<Endpoint>, std::string> resolve(Shared& sh, const std::string& host, std::uint16_t port) {
    if (sh.resolving->fetch_add(1) >= sh.limits.max_resolving) {
        sh.resolving->fetch_sub(1);
        return std::unexpected("trop de résolutions en cours");
    }
    struct Box {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<std::vector<Endpoint>, std::string>> result;
        bool done = false;
    };
    auto box = std::make_shared<Box>();
    auto started = sh.lookups->start(
        spawner, "egress-dns",
        [box, resolver = sh.resolver, counter = sh.resolving, host, port](std::stop_token) {
            std::optional<std::expected<std::vector<Endpoint>, std::string>> r;
            try {
                r = resolver(host, port);
            } catch (...) {
            }
            counter->fetch_sub(1);
            std::lock_guard lock(box->mu);
            box->result = std::move(r);
            box->done = true;
            box->cv.notify_all();
        },
        "mandataire arrêté");
    if (!started) {
        sh.resolving->fetch_sub(1);
        return std::unexpected("résolution impossible");
    }
    std::unique_lock lock(box->mu);
    if (!box->cv.wait_for(lock, sh.limits.dns_timeout, [&] { return box->done; }))
        return std::unexpected("résolution trop lente");
    if (!box->result || !*box->result || (*box->result)->empty()) return std::unexpected("nom introuvable");
    return **box->result;
}

Vetted vet(Shared& sh, std::string host, std::uint16_t port) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return {{}, "hôte invalide"};
    host = common::text::ascii_lower(host);
    if (host.size() >= 254) return {{}, "hôte invalide"};
    if (sh.policy.admit)
        if (auto why = sh.policy.admit(host, port)) return {{}, std::move(*why)};
    std::vector<Endpoint> candidates;
    if (auto literal = Endpoint::parse(host, port)) {
        candidates.push_back(*literal);
    } else {
        auto r = resolve(sh, host, port);
        if (!r) return {{}, r.error()};
        candidates = std::move(*r);
        for (auto& c : candidates) c.port = port;
    }
    if (!sh.policy.public_only) {
        for (const auto& c : candidates)
            if (is_local(c)) return {{}, "adresse locale"};
        return {std::move(candidates), {}};
    }
    for (const auto& c : candidates)
        if (is_private_or_local(c)) return {{}, "adresse privée ou locale"};
    auto mine = sh.machine_addresses();
    if (!mine || mine->empty()) {
        std::string err = mine ? "liste vide" : mine.error();
        if (auto tus = sh.limiter.check("<adresses de la machine>"))
            common::log::warn("navigateur: mandataire — adresses de la machine illisibles, sortie refusée",
                              {{"erreur", err}, {"tus", *tus}});
        else
            common::log::debug("navigateur: mandataire — adresses de la machine illisibles (journal limité)",
                               {{"erreur", err}});
        return {{}, "adresses de la machine illisibles"};
    }
    auto same = [](const Endpoint& a, const Endpoint& b) { return a.v6 == b.v6 && a.addr == b.addr; };
    for (const auto& c : candidates) {
        for (const auto& m : *mine) {
            if (same(c, m)) return {{}, "adresse de cette machine"};
            if (c.v6)
                if (auto v4 = embedded_ipv4(c); v4 && same(*v4, m)) return {{}, "adresse de cette machine"};
        }
    }
    return {std::move(candidates), {}};
}

// The slot of a counter, given back when the scope ends.
struct Slot {
    std::atomic<std::size_t>* counter = nullptr;
    ~Slot() {
        if (counter) counter->fetch_sub(1);
    }
};

// Socket to socket through a pipe in the kernel: the tunnel's bytes never enter our memory.
// False when these descriptors cannot be spliced.
bool splice_copy(Shared& sh, int from, int to, int pr, int pw) {
    constexpr std::size_t BULK = 1 << 20, MAX_GROWN = 16;
    std::size_t moved = 0;
    bool tried = false;
    Slot grown;
    for (;;) {
        ssize_t n = ::splice(from, nullptr, pw, nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL) return false;
        if (n <= 0) return true;
        moved += static_cast<std::size_t>(n);
        while (n > 0) {
            ssize_t w = ::splice(pr, nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return true;
            n -= w;
        }
        if (!tried && moved >= BULK) {
            tried = true;
            if (sh.grown_pipes.fetch_add(1) < MAX_GROWN && ::fcntl(pw, F_SETPIPE_SZ, 1 << 20) >= 0)
                grown.counter = &sh.grown_pipes;
            else
                sh.grown_pipes.fetch_sub(1);
        }
    }
}

void buffer_copy(int from, int to) {
    std::vector<char> buf(256 << 10);
    for (;;) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = ::send(to, buf.data() + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                common::secret::wipe(buf.data(), buf.size());
                return;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    common::secret::wipe(buf.data(), buf.size());
}

// A pipe starts at the system's default size (16 pages) and grows to 1 MiB once its direction
// has moved 1 MiB, which saves about a tenth of the CPU of a bulk transfer; at most 16 do at
// once. Every pipe counts against the service account's budget (fs.pipe-user-pages-soft): 256
// tunnels of two 1 MiB pipes would spend it many times over, and past it each new pipe of the
// account, ours and its children's alike, gets two pages. A pipe already cut short copies
// through a buffer instead, faster than splicing two pages at a time.
void copy(Shared& sh, int from, int to) {
    static const long full = 16 * ::sysconf(_SC_PAGESIZE);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
        common::UniqueFd pr(p[0]), pw(p[1]);
        if (::fcntl(pw.get(), F_GETPIPE_SZ) >= full && splice_copy(sh, from, to, pr.get(), pw.get())) return;
    }
    buffer_copy(from, to);
}

void pipe_tunnel(Shared& sh, int client, int upstream) {
    auto up = common::spawn_owned("egress-up", [&sh, client, upstream](std::stop_token) {
        copy(sh, client, upstream);
        ::shutdown(upstream, SHUT_WR);
    });
    copy(sh, upstream, client);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
    if (up) up->join();
}

// The host and port of an absolute http:// request target.
std::optional<std::pair<std::string, std::uint16_t>> http_authority(std::string_view target) {
    auto u = common::url::parse(target);
    if (!u || u->scheme != "http" || !u->host || u->host->empty()) return std::nullopt;
    std::string host = *u->host;
    if (u->host_kind == common::url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
    return std::make_pair(std::move(host), u->port.value_or(80));
}

// The head to send the origin for a proxied http:// request: the target in origin form, the
// proxy's own headers dropped, one request per connection.
std::optional<std::string> forwarded_head(const std::vector<std::string>& lines) {
    const std::string& request = lines.front();
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    auto u = common::url::parse(std::string_view(request).substr(sp1 + 1, sp2 - sp1 - 1));
    if (!u || u->scheme != "http" || u->opaque_path || !u->username.empty() || !u->password.empty())
        return std::nullopt;
    std::string head = request.substr(0, sp1 + 1) + "/" + common::text::join(u->path, "/");
    if (u->query) head += "?" + *u->query;
    // The name that was admitted is the one the origin is asked for.
    head += request.substr(sp2) + "\r\nHost: " + *u->host + (u->port ? ":" + std::to_string(*u->port) : "") + "\r\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto name = common::text::trim_ascii(std::string_view(lines[i]).substr(0, lines[i].find(':')));
        bool dropped = false;
        for (std::string_view own : {"host", "proxy-authorization", "proxy-connection", "connection", "keep-alive"})
            dropped = dropped || common::text::ascii_iequals(name, own);
        if (!dropped) head += lines[i] + "\r\n";
    }
    return head + "Connection: close\r\n\r\n";
}

void serve(std::shared_ptr<Shared> shp, common::UniqueFd accepted) {
    Shared& sh = *shp;
    Slot pending{&sh.awaiting_auth};
    LiveFd client(sh, std::move(accepted));
    const int fd = client.get();
    set_timeout(fd, SO_SNDTIMEO, 30s);

    std::vector<std::string> lines;
    HeadReader head(fd, sh.clock.steady_now() + sh.limits.head_deadline, sh.clock);
    switch (head.read(lines)) {
    case HeadReader::End::Head:
        break;
    case HeadReader::End::Closed:
        return;
    case HeadReader::End::TimedOut:
        limited(sh, "<en-tête lent>", "navigateur: mandataire — en-tête non reçu à temps, connexion fermée",
                "navigateur: mandataire — en-tête non reçu à temps");
        return;
    }
    if (lines.empty()) return;

    const std::string& request = lines.front();
    auto sp1 = request.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return reply(fd, "400 Bad Request");
    const std::string method = request.substr(0, sp1);
    const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);

    bool authenticated = !sh.policy.password;
    for (std::size_t i = 1; i < lines.size() && !authenticated; ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        auto name = common::text::trim_ascii(std::string_view(lines[i]).substr(0, colon));
        if (!common::text::ascii_iequals(name, "proxy-authorization")) continue;
        auto value = common::text::trim_ascii(std::string_view(lines[i]).substr(colon + 1));
        if (value.size() == sh.auth.size() && common::secret::equal(value, sh.auth)) authenticated = true;
    }
    std::optional<std::string> plain;
    if (authenticated && sh.policy.plain_http && !common::text::ascii_iequals(method, "CONNECT"))
        plain = forwarded_head(lines);
    for (auto& l : lines) common::secret::wipe(l);
    if (!authenticated)
        return reply(fd, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"kestrune\"\r\n");

    pending.counter = nullptr;
    sh.awaiting_auth.fetch_sub(1);
    Slot tunnel{&sh.tunnels};
    if (sh.tunnels.fetch_add(1) >= sh.limits.max_tunnels) {
        limited(sh, "<tunnels pleins>", "navigateur: mandataire saturé (tunnels) — connexion refusée",
                "navigateur: mandataire saturé (tunnels)");
        return reply(fd, "503 Service Unavailable");
    }

    const bool tunnel_asked = common::text::ascii_iequals(method, "CONNECT");
    if (!tunnel_asked && !sh.policy.plain_http) {
        std::string site = "<illisible>";
        if (auto u = common::url::parse(target); u && u->host && !u->host->empty()) site = *u->host;
        refused(sh, site, "http en clair");
        return reply(fd, "403 Forbidden");
    }
    if (!tunnel_asked && !plain) return reply(fd, "400 Bad Request");
    auto authority = tunnel_asked ? parse_authority(target) : http_authority(target);
    if (!authority) return reply(fd, "400 Bad Request");
    auto vetted = vet(sh, authority->first, authority->second);
    if (!vetted.reason.empty()) {
        refused(sh, authority->first, vetted.reason);
        return reply(fd, "403 Forbidden");
    }
    if (tunnel_asked && head.has_more()) {
        refused(sh, authority->first, "données avant le tunnel");
        return reply(fd, "403 Forbidden");
    }
    common::UniqueFd up;
    for (const auto& to : vetted.to) {
        up = sh.connector(to, 10s);
        if (up) break;
    }
    if (!up) {
        common::log::info(sh.policy.who + ": sortie — connexion impossible", {{"site", authority->first}});
        return reply(fd, "502 Bad Gateway");
    }
    LiveFd upstream(sh, std::move(up));
    set_timeout(upstream.get(), SO_RCVTIMEO, 120s);
    set_timeout(fd, SO_RCVTIMEO, 120s);
    if (plain) {
        common::log::debug(sh.policy.who + ": sortie autorisée (http)", {{"site", authority->first}});
        write_all(upstream.get(), *plain);
        write_all(upstream.get(), head.rest());
        return pipe_tunnel(sh, fd, upstream.get());
    }
    common::log::debug(sh.policy.who + ": sortie autorisée (tunnel)", {{"site", authority->first}});
    static constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (::send(fd, established.data(), established.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(established.size()))
        return;
    pipe_tunnel(sh, fd, upstream.get());
}

void accept_loop(std::shared_ptr<Shared> shp, common::UniqueFd listener, common::ThreadGroup* conns) {
    Shared& sh = *shp;
    for (;;) {
        common::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (sh.stop.load()) return;
        if (!conn) {
            if (errno == EBADF || errno == EINVAL) return;
            continue;
        }
        if (sh.awaiting_auth.fetch_add(1) < sh.limits.max_pending) {
            auto started = conns->start(
                spawner, "egress-conn",
                [shp, c = std::make_shared<common::UniqueFd>(std::move(conn))](std::stop_token) mutable {
                    serve(shp, std::move(*c));
                },
                "mandataire arrêté");
            if (!started) {
                sh.awaiting_auth.fetch_sub(1);
                common::log::warn("navigateur: mandataire — fil de connexion impossible");
            }
        } else {
            sh.awaiting_auth.fetch_sub(1);
            conn.reset();
            limited(sh, "<saturé>", "navigateur: mandataire saturé (connexions en attente d'authentification) — connexion refusée",
                    "navigateur: mandataire saturé — connexion refusée");
        }
    }
}

} // namespace

// ---- Addresses

std::optional<Endpoint> Endpoint::parse(std::string_view ip, std::uint16_t port) {
    std::string s(ip);
    Endpoint e;
    e.port = port;
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        std::memcpy(e.addr.data(), &v4, 4);
        return e;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        e.v6 = true;
        std::memcpy(e.addr.data(), &v6, 16);
        return e;
    }
    return std::nullopt;
}

std::string Endpoint::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
    return buf;
}

namespace {
Endpoint from_sockaddr(const sockaddr* sa) {
    Endpoint e;
    if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        e.v6 = true;
        std::memcpy(e.addr.data(), &s6->sin6_addr, 16);
        e.port = ntohs(s6->sin6_port);
    } else {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(e.addr.data(), &s4->sin_addr, 4);
        e.port = ntohs(s4->sin_port);
    }
    return e;
}

bool v4_private(const std::uint8_t* a) {
    const unsigned x = a[0], y = a[1], z = a[2];
    return x == 0 || x == 10 || (x == 100 && (y & 0xC0) == 64) || x == 127 || (x == 169 && y == 254) ||
           (x == 172 && (y & 0xF0) == 16) || (x == 192 && y == 0 && z == 0) || (x == 192 && y == 168) ||
           (x == 198 && (y & 0xFE) == 18) || x >= 224;
}
} // namespace

std::optional<Endpoint> embedded_ipv4(const Endpoint& a) {
    if (!a.v6) return std::nullopt;
    const auto& b = a.addr;
    auto zeros = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (b[i]) return false;
        return true;
    };
    auto tail = [&](int at) {
        Endpoint e;
        std::memcpy(e.addr.data(), b.data() + at, 4);
        e.port = a.port;
        return e;
    };
    if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return tail(12);                       // ::ffff:0:0/96
    if (zeros(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return tail(12); // ::ffff:0:0:0/96
    if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12)) return tail(12); // 64:ff9b::/96
    if (zeros(0, 12)) {
        bool unspecified = zeros(12, 16);
        bool loopback = zeros(12, 15) && b[15] == 1;
        if (!unspecified && !loopback) return tail(12);
        return std::nullopt;
    }
    if (b[0] == 0x20 && b[1] == 0x02) return tail(2); // 6to4
    return std::nullopt;
}

bool is_private_or_local(const Endpoint& a) {
    if (!a.v6) return v4_private(a.addr.data());
    const auto& b = a.addr;
    if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1) return true; // 64:ff9b:1::/48
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return true;                             // 2001::/32
    if (auto v4 = embedded_ipv4(a)) return v4_private(v4->addr.data());
    bool zero15 = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (zero15 && (b[15] == 0 || b[15] == 1)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;
    const unsigned first = (unsigned(b[0]) << 8) | b[1];
    return first >= 0xFE80;
}

bool is_local(const Endpoint& a) {
    auto v4_local = [](const std::uint8_t* b) { return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254); };
    if (!a.v6) return v4_local(a.addr.data());
    if (auto v4 = embedded_ipv4(a)) return v4_local(v4->addr.data());
    const auto& b = a.addr;
    bool zero15 = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (zero15 && (b[15] == 0 || b[15] == 1)) return true;
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view target) {
    std::string host;
    std::string_view port_text;
    bool has_port = false;
    if (!target.empty() && target.front() == '[') {
        auto close = target.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(target.substr(1, close - 1));
        auto rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
            has_port = true;
        }
    } else {
        auto colon = target.rfind(':');
        if (colon == std::string_view::npos) {
            host = std::string(target);
        } else {
            host = std::string(target.substr(0, colon));
            port_text = target.substr(colon + 1);
            has_port = true;
        }
    }
    std::uint16_t port = 443;
    if (has_port) {
        if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
        if (port_text.empty()) return std::nullopt;
        unsigned long v = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned long>(c - '0');
            if (v > 65535) return std::nullopt;
        }
        port = static_cast<std::uint16_t>(v);
    }
    return std::make_pair(std::move(host), port);
}

std::expected<std::vector<Endpoint>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
    auto list = common::dns::lookup(host, std::chrono::seconds(5));
    if (!list || !*list) return std::unexpected("nom introuvable");
    std::vector<Endpoint> out;
    for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        Endpoint e = from_sockaddr(ai->ai_addr);
        e.port = port;
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    return out;
}

std::expected<std::vector<Endpoint>, std::string> machine_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected("getifaddrs : " + common::errno_text(errno));
    std::vector<Endpoint> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
        Endpoint e = from_sockaddr(i->ifa_addr);
        e.port = 0;
        out.push_back(e);
    }
    ::freeifaddrs(list);
    return out;
}

common::UniqueFd system_connect(const Endpoint& to, std::chrono::milliseconds limit) {
    sockaddr_storage ss{};
    socklen_t len;
    if (to.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(to.port);
        std::memcpy(&s6->sin6_addr, to.addr.data(), 16);
        len = sizeof *s6;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(to.port);
        std::memcpy(&s4->sin_addr, to.addr.data(), 4);
        len = sizeof *s4;
    }
    common::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(limit.count(), INT_MAX))) != 1) return {};
        int err = 0;
        socklen_t el = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return {};
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- Limiter

std::optional<std::uint64_t> LogLimiter::check(std::string_view key_in) {
    std::string key(common::text::take_scalars(key_in, 300));
    const auto now = clock_.steady_now();
    std::lock_guard lock(mu_);
    if (!keys_.contains(key) && keys_.size() >= 512) {
        std::erase_if(keys_, [&](const auto& kv) { return now - kv.second.last >= window_; });
        if (keys_.size() >= 512) key = "<autres>";
    }
    auto it = keys_.find(key);
    if (it != keys_.end()) {
        if (now - it->second.last < window_) {
            ++it->second.suppressed;
            return std::nullopt;
        }
        it->second.last = now;
        return std::exchange(it->second.suppressed, 0);
    }
    keys_.emplace(std::move(key), Entry{now, 0});
    return 0;
}

// ---- Egress

std::expected<std::unique_ptr<Egress>, std::string> Egress::launch(Seams seams, Policy policy) {
    common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected("mandataire : écoute impossible (" + common::errno_text(errno) + ")");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 512) != 0)
        return std::unexpected("mandataire : écoute impossible (" + common::errno_text(errno) + ")");
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected("mandataire : " + common::errno_text(errno));

    std::array<std::uint8_t, 24> random{};
    if (!common::crypto::random_bytes(random)) return std::unexpected("aléa du système indisponible");
    std::unique_ptr<Egress> e(new Egress());
    e->port_ = ntohs(addr.sin_port);
    e->password_ = common::crypto::hex(std::span<const std::uint8_t>(random));
    common::secret::wipe(std::span<std::uint8_t>(random));

    auto sh = std::make_shared<Shared>(*seams.clock);
    std::string userpass = "kestrune:" + e->password_;
    sh->auth = "Basic " + common::crypto::base64(userpass);
    common::secret::wipe(userpass);
    sh->policy = std::move(policy);
    sh->limits = seams.limits;
    sh->resolver = std::move(seams.resolver);
    sh->machine_addresses = std::move(seams.machine_addresses);
    sh->connector = std::move(seams.connector);
    auto mine = sh->machine_addresses();
    const std::size_t count = mine ? mine->size() : 0;

    e->conns_ = std::make_unique<common::ThreadGroup>();
    e->lookups_ = std::make_unique<common::ThreadGroup>();
    sh->lookups = e->lookups_.get();
    e->shared_ = sh;
    auto th = common::spawn_owned("egress-accept", [sh, l = std::make_shared<common::UniqueFd>(std::move(listener)),
                                                    conns = e->conns_.get()](std::stop_token) mutable {
        accept_loop(sh, std::move(*l), conns);
    });
    if (!th) return std::unexpected("mandataire : fil impossible (" + th.error() + ")");
    e->accept_ = std::move(*th);
    const auto& L = sh->limits;
    common::log::info(sh->policy.who + (sh->policy.public_only
                                            ? ": mandataire de sortie prêt (adresses privées et de cette machine refusées)"
                                            : ": mandataire de sortie prêt (adresses locales refusées)"),
                      {{"port", e->port_},
                       {"adresses_de_la_machine", count},
                       {"limits", common::log::Bare{"head_deadline=" + std::to_string(L.head_deadline.count()) +
                                                    "ms dns_timeout=" + std::to_string(L.dns_timeout.count()) +
                                                    "ms max_pending=" + std::to_string(L.max_pending) +
                                                    " max_tunnels=" + std::to_string(L.max_tunnels) +
                                                    " max_resolving=" + std::to_string(L.max_resolving)}}});
    return e;
}

std::vector<std::string> Egress::proxy_args() const {
    return {"--proxy-server=http://127.0.0.1:" + std::to_string(port_), "--proxy-bypass-list=<-loopback>"};
}

void Egress::stop() {
    if (!shared_) return;
    shared_->stop.store(true);
    Endpoint to;
    to.addr = {127, 0, 0, 1};
    to.port = port_;
    system_connect(to, 200ms); // wakes the accept loop, closed at once
    common::log::info(shared_->policy.who + ": mandataire de sortie arrêté", {{"port", port_}});
}

Egress::~Egress() {
    stop();
    if (accept_.joinable()) accept_.join();
    // The Chromium this proxy served is gone with it: what it still had open is ended, so that
    // every connection thread ends and is joined here.
    if (shared_) {
        std::lock_guard lock(shared_->live_mu);
        for (int fd : shared_->live) ::shutdown(fd, SHUT_RDWR);
    }
    if (conns_) conns_->close();
    if (lookups_) lookups_->close();
    common::secret::wipe(password_);
}

} // namespace dudove::browser::egress
