// The egress proxy over real loopback sockets, with the tests' resolver, machine addresses and
// connector: site.test is 198.51.100.7, which the connector sends to a loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "browser/egress.hpp"
#include "common/process.hpp"
#include "common/crypto.hpp"
#include "log_capture.hpp"
#include "loopback.hpp"
#include "tls_pages.hpp"

namespace {

using namespace dudove::browser::egress;
using namespace std::chrono_literals;

// A failed connect gives back an empty descriptor. The five-second receive timeout makes a later
// recv return an error when the proxy stays silent, so a test fails instead of hanging.
common::UniqueFd dial(std::uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The socket is blocking, so a send that takes fewer bytes than given counts as a failure.
// MSG_NOSIGNAL makes writing to a closed peer return an error; otherwise SIGPIPE would end the
// whole test program. ASSERT_EQ returns from this helper alone, so the caller keeps running after
// a failure.
void put(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Everything until the end of the reply head (or of the stream).
std::string head_of(int fd) {
    // One byte per recv, so that nothing after the blank line is taken from the socket. Tunnel
    // bytes that follow the head stay there for the caller's own recv.
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
    return out;
}

// Accepts and keeps its connections, echoing what they send.
class EchoServer {
public:
    // The listener and the port are set before the thread starts, because run() polls the listener
    // at once and callers read the port without a lock.
    EchoServer() {
        auto b = test_support::bind_loopback(true, 512);
        port = b->port;
        listener_ = std::move(b->fd);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    // The shutdown wakes the poll in run(), which then sees the stop request. Members are
    // destroyed in reverse order, so thread_ is joined before listener_ closes its descriptor.
    ~EchoServer() {
        thread_.request_stop();
        ::shutdown(listener_.get(), SHUT_RDWR);
    }
    std::uint16_t port = 0;

private:
    void run(std::stop_token stop) {
        std::vector<common::UniqueFd> conns;
        while (!stop.stop_requested()) {
            // The poll set is rebuilt on each turn: entry 0 is the listener and entry i is conns[i
            // - 1]. The loop below depends on that offset.
            std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
            for (auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
            // The 50 ms limit bounds how long a stop request can go unseen when no socket stirs.
            // Timeouts and poll errors both go back to the loop condition.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents) {
                common::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                // Appending keeps the existing indexes valid. The new connection has no entry in
                // fds yet, so it is first served on the next turn.
                if (c) conns.push_back(std::move(c));
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[65536];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // One thread serves every connection and this send blocks while the peer does not
                // read. Tests that push large payloads therefore write from a second thread and
                // read at the same time.
                if (n > 0) ::send(fds[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                else conns[i - 1].reset();
            }
            // Closed connections are removed after the loop. Erasing inside it would shift conns
            // against fds, and later events would reach the wrong connection.
            std::erase_if(conns, [](const common::UniqueFd& f) { return !f; });
        }
    }
    common::UniqueFd listener_;
    std::jthread thread_;
};

// Member order matters here: egress comes after echo, mu, cv and release, so it is destroyed
// before them. The resolver and the connector reach those members through the captured this, which
// also means a Proxy has to stay where it was built.
struct Proxy {
    EchoServer echo;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::unique_ptr<Egress> egress;
    std::string auth;

    explicit Proxy(Limits limits = {}, Policy policy = {}) {
        Seams seams;
        seams.limits = limits;
        // Resolution depends on exact lower-case names, so a request for another spelling succeeds
        // only if the proxy normalises the name first. Names that are not listed end in the error
        // at the bottom.
        seams.resolver = [this](const std::string& host, std::uint16_t port) -> std::expected<std::vector<Endpoint>, std::string> {
            if (host == "site.test") return std::vector<Endpoint>{*Endpoint::parse("198.51.100.7", port)};
            if (host == "v6.test") return std::vector<Endpoint>{*Endpoint::parse("2606:4700::1", port)};
            // One public and one private address under a single name. VetsEveryDestination expects
            // a refusal, so one bad address is enough to condemn the name.
            if (host == "mixed.test")
                return std::vector<Endpoint>{*Endpoint::parse("198.51.100.7", port), *Endpoint::parse("10.0.0.1", port)};
            if (host == "localhost") return std::vector<Endpoint>{*Endpoint::parse("127.0.0.1", port)};
            if (host == "hang.test") {
                std::unique_lock lock(mu);
                // Parks the lookup until the destructor sets release, which lets a test keep
                // resolver slots occupied for as long as it needs. Once woken, the lookup falls
                // through to the error like an unknown name.
                cv.wait(lock, [&] { return release; });
            }
            return std::unexpected("inconnu");
        };
        seams.machine_addresses = []() -> std::expected<std::vector<Endpoint>, std::string> {
            return std::vector<Endpoint>{*Endpoint::parse("127.0.0.1"), *Endpoint::parse("203.0.113.5")};
        };
        // The requested port is ignored: both known addresses lead to the echo server whatever the
        // port. Any other address yields an empty descriptor, which plays a failed connection and
        // reaches the client as 502 when the address itself was accepted.
        seams.connector = [this](const Endpoint& to, std::chrono::milliseconds limit) {
            if (to.text() == "198.51.100.7" || to.text() == "2606:4700::1")
                return system_connect(*Endpoint::parse("127.0.0.1", echo.port), limit);
            return common::UniqueFd{};
        };
        auto e = Egress::launch(std::move(seams), std::move(policy));
        EXPECT_TRUE(e) << (e ? "" : e.error());
        egress = std::move(*e);
        // The password comes from the launched proxy, so this line has to follow the launch. Tests
        // whose policy needs no password simply leave auth unused.
        auth = "Basic " + common::crypto::base64("kestrune:" + egress->credentials().second);
    }
    // Releases lookups still parked in the resolver before the members go away. The flag changes
    // under the mutex, so a waiter cannot miss the notification between testing the flag and going
    // to sleep.
    ~Proxy() {
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
    }
    // Each request gets its own connection, closed on return. A tunnel opened this way therefore
    // ends as soon as its reply head has been read.
    std::string ask(std::string_view request) {
        auto fd = dial(egress->port());
        put(fd.get(), request);
        return head_of(fd.get());
    }
    std::string connect(std::string_view target) {
        return ask("CONNECT " + std::string(target) + " HTTP/1.1\r\nProxy-Authorization: " + auth + "\r\n\r\n");
    }
};

TEST(Egress, Addresses) {
    const std::pair<const char*, bool> table[] = {
        {"10.1.2.3", true},      {"127.0.0.1", true},      {"169.254.169.254", true}, {"100.64.0.1", true},
        {"100.128.0.1", false},  {"172.16.0.1", true},     {"172.32.0.1", false},     {"192.0.0.8", true},
        {"192.0.2.1", false},    {"198.18.0.1", true},     {"198.20.0.1", false},     {"224.0.0.1", true},
        {"255.255.255.255", true}, {"8.8.8.8", false},     {"::", true},              {"::1", true},
        {"fc00::1", true},       {"fe80::1", true},        {"ff02::1", true},         {"2606:4700::1", false},
        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"64:ff9b::a00:1", true}, {"64:ff9b::808:808", false},
        {"64:ff9b:1::1", true},  {"2001::1", true},        {"2002:a00:1::", true},    {"2002:808:808::", false},
        {"::10.0.0.1", true},
    };
    for (auto [ip, refused] : table) EXPECT_EQ(is_private_or_local(*Endpoint::parse(ip)), refused) << ip;

    using A = std::optional<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(parse_authority("site.test:443"), (A{{"site.test", 443}}));
    // A missing port means 443, for names and bracketed IPv6 alike. The brackets are dropped from
    // the host that is returned.
    EXPECT_EQ(parse_authority("site.test"), (A{{"site.test", 443}}));
    EXPECT_EQ(parse_authority("[::1]:80"), (A{{"::1", 80}}));
    EXPECT_EQ(parse_authority("[::1]"), (A{{"::1", 443}}));
    // A leading plus sign is tolerated and the port is 8, whereas a minus sign, an empty port and
    // anything above 65535 make the whole authority invalid.
    EXPECT_EQ(parse_authority("a:+8"), (A{{"a", 8}}));
    EXPECT_FALSE(parse_authority("[::1]x"));
    EXPECT_FALSE(parse_authority("a:99999"));
    EXPECT_FALSE(parse_authority("a:-1"));
    EXPECT_FALSE(parse_authority("a:"));
}

TEST(Egress, VetsEveryDestination) {
    test_support::LogCapture logs;
    Proxy p;
    // Chromium sends loopback addresses around its proxy by default. The bypass entry <-loopback>
    // takes that exception away, so requests for this machine also reach the proxy and get refused
    // there.
    EXPECT_EQ(p.egress->proxy_args(),
              (std::vector<std::string>{"--proxy-server=http://127.0.0.1:" + std::to_string(p.egress->port()),
                                        "--proxy-bypass-list=<-loopback>"}));
    EXPECT_EQ(p.egress->credentials().second.size(), 48u);

    // The whole head is compared, so an extra header in the success reply would fail here. The
    // following checks look at the status alone.
    EXPECT_EQ(p.connect("site.test:443"), "HTTP/1.1 200 Connection Established\r\n\r\n");
    // The resolver knows just "site.test", so a 200 shows that the name was lowered and its
    // trailing dots removed before the lookup.
    EXPECT_EQ(p.connect("SITE.test..:443").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(p.connect("v6.test:443").substr(0, 12), "HTTP/1.1 200");
    // The name in any case, the value with spaces around it.
    EXPECT_EQ(p.ask("CONNECT site.test:443 HTTP/1.1\r\nPROXY-authorization:   " + p.auth + "  \r\n\r\n").substr(0, 12),
              "HTTP/1.1 200");

    const std::string need_auth =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kestrune\"\r\nContent-Length: "
        "0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(p.ask("CONNECT site.test:443 HTTP/1.1\r\n\r\n"), need_auth);
    std::string wrong = p.auth;
    // Changes the last character to one it certainly was not. "kestrune:" and the 48-character
    // password make 57 bytes, a multiple of three, so the base64 text has no padding and its last
    // character carries password bits.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(p.ask("CONNECT site.test:443 HTTP/1.1\r\nProxy-Authorization: " + wrong + "\r\n\r\n"), need_auth);

    // Grouped by the expected reason: private or local addresses, including mapped and translated
    // forms and the mixed name; then this machine's public address, plain and mapped; then a name
    // that does not resolve and a host of 254 characters, one more than DNS allows.
    const std::vector<std::string> forbidden = {"localhost:443",       "127.0.0.1:22",      "[::1]:443",     "[::ffff:10.0.0.1]:443",
                               "[64:ff9b::a00:1]:443", "169.254.169.254:80", "100.64.0.1:443", "[fe80::1]:443",
                               "mixed.test:443",      "203.0.113.5:443",   "[::ffff:203.0.113.5]:443",
                               "nowhere.test:443",    std::string(254, 'a') + ":443"};
    for (const auto& t : forbidden) EXPECT_EQ(p.connect(t).substr(0, 22), "HTTP/1.1 403 Forbidden") << t;
    EXPECT_GE(logs.count("raison=\"adresse privée ou locale\""), 8u);
    EXPECT_EQ(logs.count("raison=\"adresse de cette machine\""), 2u);
    EXPECT_EQ(logs.count("raison=\"nom introuvable\""), 1u);
    EXPECT_EQ(logs.count("raison=\"hôte invalide\""), 1u);

    EXPECT_EQ(p.ask("GET http://x.test/ HTTP/1.1\r\nProxy-Authorization: " + p.auth + "\r\n\r\n").substr(0, 22),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(logs.count("navigateur: sortie refusée site=\"x.test\" raison=\"http en clair\""), 1u);
    // A target in origin form names no host, so the log shows a placeholder for the site. The
    // refusal for plain http stays the same.
    EXPECT_EQ(p.ask("GET /x HTTP/1.1\r\nProxy-Authorization: " + p.auth + "\r\n\r\n").substr(0, 22), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(logs.count("site=\"<illisible>\" raison=\"http en clair\""), 1u);

    // An authority that cannot be parsed is a 400, unlike a well-formed one that the rules refuse
    // with 403.
    EXPECT_EQ(p.connect("[::1]x").substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(p.connect("site.test:99999").substr(0, 24), "HTTP/1.1 400 Bad Request");
    // The request line has no HTTP version and there is no password either. The answer is 400 and
    // not 407, so a malformed head is rejected before credentials are considered.
    EXPECT_EQ(p.ask("CONNECT site.test:443\r\n\r\n").substr(0, 24), "HTTP/1.1 400 Bad Request");
    // A TLS hello in the same write as the head.
    EXPECT_EQ(p.ask("CONNECT site.test:443 HTTP/1.1\r\nProxy-Authorization: " + p.auth + "\r\n\r\n\x16\x03\x01").substr(0, 22),
              "HTTP/1.1 403 Forbidden");
    // The client has to wait for the 200 before it sends tunnel bytes. Bytes that come along with
    // the head are refused, even for a destination that would be accepted.
    EXPECT_EQ(logs.count("raison=\"données avant le tunnel\""), 1u);
}

// A client that can read whatever it is given (a sandboxed command): no password, an allow list,
// plain http forwarded, only the addresses that lead back to this machine or its cloud refused.
TEST(Egress, APolicyWithoutPasswordHoldsToItsAllowList) {
    const std::pair<const char*, bool> local[] = {
        {"127.0.0.1", true},     {"127.9.9.9", true},    {"0.0.0.0", true},          {"169.254.169.254", true},
        {"::1", true},           {"::", true},           {"fe80::1", true},          {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false},     {"192.168.1.1", false}, {"8.8.8.8", false},         {"fc00::1", false},
        {"2606:4700::1", false}, {"febf::1", true},      {"fec0::1", false},         {"::ffff:169.254.1.1", true},
    };
    for (auto [ip, is] : local) EXPECT_EQ(is_local(*Endpoint::parse(ip)), is) << ip;

    test_support::LogCapture logs;
    std::mutex mu;
    std::vector<std::string> refused;
    Policy policy;
    policy.who = "atelier";
    policy.password = false;
    policy.plain_http = true;
    // Switches off the refusal of private ranges, but local addresses stay refused, as the five
    // targets below show.
    policy.public_only = false;
    // An empty result admits the host; a text refuses it and becomes the reason in the log line,
    // word for word.
    policy.admit = [](const std::string& host, std::uint16_t) -> std::optional<std::string> {
        if (host == "other.test") return "hors liste";
        return std::nullopt;
    };
    // The callback can run on a proxy thread while the test thread reads the list, hence the mutex
    // on both sides.
    policy.on_refused = [&](const std::string& host) {
        std::lock_guard lock(mu);
        refused.push_back(host);
    };
    // Built after mu and refused, so it is destroyed before them and the callback's references
    // stay valid for the proxy's whole life.
    Proxy p({}, std::move(policy));

    EXPECT_EQ(p.ask("CONNECT site.test:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(p.ask("CONNECT other.test:443 HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(logs.count("atelier: sortie refusée site=\"other.test\" raison=\"hors liste\""), 1u);
    for (const char* t : {"localhost:443", "127.0.0.1:80", "[::1]:443", "169.254.169.254:80", "[::ffff:127.0.0.1]:443"})
        EXPECT_EQ(p.ask("CONNECT " + std::string(t) + " HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 403 Forbidden") << t;
    EXPECT_EQ(logs.count("raison=\"adresse locale\""), 5u);
    // A private network is the allow list's to refuse, not the addresses'.
    EXPECT_EQ(p.ask("CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 502 Bad Gateway");
    // The allow list also covers forwarded http: the host in the absolute URL is what admit sees.
    // The next two requests fail earlier with 400, one for its scheme, the other for the user and
    // password in its URL.
    EXPECT_EQ(p.ask("GET http://other.test/ HTTP/1.1\r\nHost: other.test\r\n\r\n").substr(0, 22), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(p.ask("GET ftp://site.test/ HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(p.ask("GET http://u:pw@site.test/ HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 400 Bad Request");
    {
        std::lock_guard lock(mu);
        // Requests run one after another, so the order is fixed. IPv6 hosts arrive without
        // brackets, and other.test appears twice, once for CONNECT and once for GET. The 502 and
        // the two 400s do not reach the callback.
        EXPECT_EQ(refused, (std::vector<std::string>{"other.test", "localhost", "127.0.0.1", "::1", "169.254.169.254",
                                                     "::ffff:127.0.0.1", "other.test"}));
    }

    // The echo server shows what the origin was sent: the target in origin form, the admitted
    // name as Host, none of the proxy's headers, then the body.
    auto fd = dial(p.egress->port());
    // The Host header disagrees with the URL on purpose. The origin must receive the name that was
    // vetted, so the URL's host wins, in lower case and with its port 8080.
    put(fd.get(), "POST http://SITE.test:8080/a/b?q=1 HTTP/1.1\r\nHost: elsewhere.test\r\nProxy-Authorization: Basic eA==\r\n"
                  "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody");
    const std::string want = "POST /a/b?q=1 HTTP/1.1\r\nHost: site.test:8080\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
    std::string got;
    char buf[4096];
    // The echoed request may arrive in pieces and the loop has no end of stream to wait for, so it
    // counts bytes up to the expected length.
    while (got.size() < want.size()) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, want);
}

TEST(Egress, TunnelsCarryBytesBothWays) {
    Proxy p;
    auto fd = dial(p.egress->port());
    // The target has no port, so this also sends the default port 443 through a real CONNECT.
    put(fd.get(), "CONNECT site.test HTTP/1.1\r\nProxy-Authorization: " + p.auth + "\r\n\r\n");
    ASSERT_EQ(head_of(fd.get()), "HTTP/1.1 200 Connection Established\r\n\r\n");
    const std::string payload(200000, 'q');
    // Writing needs its own thread: if nobody read while 200000 bytes went out, the buffers along
    // the way could fill and both directions would stop. The thread is joined before payload and
    // fd are destroyed, since it is declared after them.
    std::jthread writer([&] { put(fd.get(), payload); });
    std::string got;
    char buf[65536];
    while (got.size() < payload.size()) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, payload);
}

TEST(Egress, BoundsWaitingConnectionsTunnelsAndLookups) {
    test_support::LogCapture logs;
    Limits limits;
    // A short lookup limit lets the 32 hanging lookups below fail after 300 ms.
    limits.dns_timeout = 300ms;
    Proxy p(limits);
    // 64 connections that never authenticate; the 65th is closed without a word.
    std::vector<common::UniqueFd> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(dial(p.egress->port()));
        // An unfinished head keeps each connection in the waiting stage, before any password can
        // be checked.
        put(idle.back().get(), "CONNECT");
    }
    std::this_thread::sleep_for(100ms); // all 64 accepted
    auto extra = dial(p.egress->port());
    char c;
    // A return of 0 is an orderly close with nothing sent; a timeout would give -1 and fail the
    // check.
    EXPECT_EQ(::recv(extra.get(), &c, 1, 0), 0);
    EXPECT_TRUE(logs.wait_for("navigateur: mandataire saturé (connexions en attente d'authentification)", 2s));
    idle.clear();
    std::this_thread::sleep_for(200ms); // their threads see the end of their streams

    // 256 tunnels; the 257th is answered 503.
    std::vector<common::UniqueFd> tunnels;
    for (int i = 0; i < 256; ++i) {
        tunnels.push_back(dial(p.egress->port()));
        put(tunnels.back().get(), "CONNECT site.test:443 HTTP/1.1\r\nProxy-Authorization: " + p.auth + "\r\n\r\n");
        // Waiting for each 200 before dialling again makes the count exact: 256 tunnels are
        // established when the next request goes out.
        ASSERT_EQ(head_of(tunnels.back().get()).substr(0, 12), "HTTP/1.1 200") << i;
    }
    EXPECT_EQ(p.connect("site.test:443").substr(0, 32), "HTTP/1.1 503 Service Unavailable");
    tunnels.clear();

    // 32 lookups that hang; the 33rd is refused at once.
    std::vector<std::jthread> askers;
    std::atomic<int> slow{0};
    for (int i = 0; i < 32; ++i)
        askers.emplace_back([&] {
            if (p.connect("hang.test:443").substr(0, 22) == "HTTP/1.1 403 Forbidden") ++slow;
        });
    // Clearing the vector joins the threads, so slow is final when it is read.
    askers.clear();
    EXPECT_EQ(slow.load(), 32);
    EXPECT_EQ(logs.count("sortie refusée site=\"hang.test\" raison=\"résolution trop lente\""), 1u); // the others limited
    // The earlier clients have had their 403, but their lookups are still parked in the resolver,
    // since release stays false until the Proxy is destroyed. They keep their slots, which is why
    // this request is turned away for another reason than slowness.
    EXPECT_EQ(p.connect("hang.test:443").substr(0, 22), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(logs.wait_for("raison=\"trop de résolutions en cours\"", 1s));
}

TEST(Egress, ASilentClientIsDroppedAndTheWarningThinned) {
    test_support::LogCapture logs;
    Limits limits;
    limits.head_deadline = 150ms;
    Proxy p(limits);
    for (int i = 0; i < 3; ++i) {
        auto fd = dial(p.egress->port());
        char c;
        // Nothing is sent, so the 150 ms head deadline passes and the proxy closes the connection
        // without a reply.
        EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0);
    }
    EXPECT_TRUE(logs.wait_for("navigateur: mandataire — en-tête non reçu à temps", 2s, 3));
    // Three clients are dropped, but exactly one line carries the zero count.
    EXPECT_EQ(logs.count("navigateur: mandataire — en-tête non reçu à temps, connexion fermée tus=0"), 1u);
}

TEST(Egress, TheLimiterSharesOneKeyBeyond512) {
    common::ManualClock clock;
    LogLimiter limiter(clock);
    // The result is empty when a line must be held back. Otherwise it gives the number held back
    // since the last one, so 0 means "log, nothing was skipped".
    EXPECT_EQ(limiter.check("a"), 0u);
    EXPECT_FALSE(limiter.check("a"));
    EXPECT_FALSE(limiter.check("a"));
    clock.advance_ms(30'000);
    // Two calls were held back above, and 30 seconds later the key may log again and reports those
    // two.
    EXPECT_EQ(limiter.check("a"), 2u);
    // Together with "a" this makes 512 known keys. The check is for an engaged result, so a count
    // of 0 passes.
    for (int i = 0; i < 511; ++i) EXPECT_TRUE(limiter.check("k" + std::to_string(i)));
    EXPECT_EQ(limiter.check("new"), 0u); // as "<autres>"
    // A different name is held back because it shares the overflow key that "new" has just used.
    EXPECT_FALSE(limiter.check("newer"));
    clock.advance_ms(30'000);
    // Had "fresh" still gone to the shared key, the answer would be 1, for the line "newer" lost.
    // A 0 shows it got a key of its own.
    EXPECT_EQ(limiter.check("fresh"), 0u); // the stale keys were swept
}

} // namespace

namespace {

// The "port=P password=W" line of a started probe (after the log lines before it); empty at an
// early end.
std::pair<std::string, std::string> probe_line(common::process::Child& probe) {
    std::string out;
    char c;
    // Reading byte by byte stops right after the wanted line, so later log output stays in the
    // pipe for the caller to read.
    while (::read(probe.stdout_pipe().get(), &c, 1) == 1) {
        out.push_back(c);
        // The marker counts only at the start of a line. find returns the newline before it, so
        // the index moves on by one; starts_with covers a marker at the very beginning, which has
        // no newline before it.
        auto at = out.find("\nport=");
        if (out.starts_with("port=")) at = 0;
        else if (at != std::string::npos) ++at;
        if (at != std::string::npos && out.back() == '\n') {
            // For "port=4242 password=abc" the space is at index 9, so the port is the 4
            // characters from index 5. "password=" starts at 10 and its value at 19. The newline
            // is cut off by the length given to substr.
            std::string line = out.substr(at, out.size() - at - 1);
            return {line.substr(5, line.find(' ') - 5), line.substr(line.find("password=") + 9)};
        }
    }
    ADD_FAILURE() << "probe: " << out;
    return {};
}

// The probe program a shell drives with curl: the proxy's answers as a client sees them.
TEST(EgressProbe, AnswersCurlAsChromiumWouldBeAnswered) {
    test_support::TlsPages pages({{"/", {"text/html", "<title>page de test</title>"}}});
    common::process::Spec invocation{.program = EGRESS_PROBE_BIN, .args = {std::to_string(pages.port)}};
    // The probe's stdin is kept as a pipe because closing it is how the test tells the probe to
    // finish.
    invocation.in = common::process::Stdio::Pipe;
    auto probe = common::process::spawn(invocation);
    ASSERT_TRUE(probe) << probe.error();
    const auto line = probe_line(*probe);
    const std::string port = line.first, password = line.second;
    ASSERT_FALSE(port.empty());
    char c;
    auto curl = [&](std::vector<std::string> args) {
        // -k accepts the test server's certificate unchecked. -v prints the proxy's reply heads on
        // stderr, which is why the result joins both outputs.
        std::vector<std::string> all{"-skv", "--max-time", "10", "-x", "http://127.0.0.1:" + port};
        all.insert(all.end(), args.begin(), args.end());
        auto r = common::process::run({.program = "curl", .args = all}, 20s);
        return r ? r->out + r->err : r.error();
    };
    const std::string creds = "kestrune:" + password;
    // -p makes curl open a tunnel with CONNECT. Without it, as in the plain http request further
    // down, curl sends the proxy a GET with the absolute URL.
    auto no_auth = curl({"-p", "https://site.test/"});
    EXPECT_NE(no_auth.find("407 Proxy Authentication Required"), std::string::npos) << no_auth;
    EXPECT_NE(no_auth.find("Proxy-Authenticate: Basic realm=\"kestrune\""), std::string::npos) << no_auth;
    auto page = curl({"-p", "-U", creds, "https://site.test/"});
    EXPECT_NE(page.find("<title>page de test</title>"), std::string::npos) << page;
    // The refusal answers the CONNECT itself, so no TLS server has to exist at these addresses.
    for (const char* to : {"https://127.0.0.1:22/", "https://[::ffff:10.0.0.1]:443/", "https://[64:ff9b::a00:1]:443/",
                           "https://169.254.169.254:80/"}) {
        auto refused = curl({"-p", "-U", creds, to});
        EXPECT_NE(refused.find("HTTP/1.1 403 Forbidden"), std::string::npos) << to << "\n" << refused;
    }
    auto plain = curl({"-U", creds, "http://x.test/"});
    EXPECT_NE(plain.find("HTTP/1.1 403 Forbidden"), std::string::npos) << plain;
    // This must come before the read loop: the probe's output reaches its end only once the probe
    // exits.
    probe->stdin_pipe().reset();
    std::string logged;
    while (::read(probe->stdout_pipe().get(), &c, 1) == 1) logged.push_back(c);
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_NE(logged.find("navigateur: sortie refusée site=\"x.test\" raison=\"http en clair\""), std::string::npos) << logged;
}

// The system budgets each account's pipes (fs.pipe-user-pages-soft; root's not): the daemon runs
// as a service account, so these tests run the probe as an account of their own, as systemd would.
struct Account {
    uid_t uid;
    // Pages of pipes the account may hold before every new pipe of it gets two; 0 without a limit.
    static long budget() {
        std::ifstream in("/proc/sys/fs/pipe-user-pages-soft");
        // Stays 0 when the file cannot be read, which callers treat like an absent limit and skip
        // the test.
        long pages = 0;
        in >> pages;
        return pages;
    }
    // setpriv accepts bare numbers, so the account needs no entry in the user database. Switching
    // to it does require privileges.
    std::vector<std::string> as() const {
        return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    }
    // The size in bytes of a pipe this account opens now.
    long fresh_pipe() const {
        auto args = as();
        args.insert(args.end(), {"perl", "-e", "pipe(R, W) or die; print fcntl(W, 1032, 0)"}); // F_GETPIPE_SZ
        auto r = common::process::run({.program = "setpriv", .args = args}, 20s);
        // A failed run gives -1, which no real pipe size equals.
        return r && r->status == 0 ? std::atol(r->out.c_str()) : -1;
    }
    std::expected<common::process::Child, std::string> probe(std::uint16_t upstream) const {
        auto args = as();
        args.insert(args.end(), {EGRESS_PROBE_BIN, std::to_string(upstream)});
        common::process::Spec invocation{.program = "setpriv", .args = args};
        invocation.in = common::process::Stdio::Pipe;
        // setpriv replaces itself with the probe, so the returned child is the probe: its pipes
        // and exit status are the ones the caller sees.
        return common::process::spawn(invocation);
    }
};

// A uid no one else on the machine uses, so parallel runs never share a budget.
uid_t own_uid(int k) { return 0x50000000u + (static_cast<uid_t>(::getpid()) & 0xFFFFF) * 4 + static_cast<uid_t>(k); }

common::UniqueFd open_tunnel(std::uint16_t port, const std::string& password) {
    auto fd = dial(port);
    put(fd.get(), "CONNECT site.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                      common::crypto::base64("kestrune:" + password) + "\r\n\r\n");
    EXPECT_EQ(head_of(fd.get()), "HTTP/1.1 200 Connection Established\r\n\r\n");
    return fd;
}

// Each tunnel carries a bulk megabyte both ways, then stays open and quiet, as a browser's do.
TEST(EgressAccount, BusyThenQuietTunnelsLeaveTheAccountItsPipes) {
    // Enough tunnels that two 1 MiB pipes each would spend the budget.
    const long budget = Account::budget(), tunnels = budget / 512 + 16;
    // With 4 KiB pages a 1 MiB pipe takes 256 pages and two take 512. A budget of 16384 pages
    // gives 32 + 16 = 48 tunnels, enough to exceed it if each kept such a pair. The cap of 240
    // stays under the 256 tunnels that the default limits allow.
    if (budget <= 0 || tunnels > 240) GTEST_SKIP() << "pipe-user-pages-soft=" << budget;
    const Account account{own_uid(0)};
    // The baseline: before any tunnel, a new pipe of this account has the usual 16 pages. Without
    // it, the same check at the end would prove little.
    ASSERT_EQ(account.fresh_pipe(), 16 * ::sysconf(_SC_PAGESIZE));
    EchoServer echo;
    auto probe = account.probe(echo.port);
    ASSERT_TRUE(probe) << probe.error();
    const auto line = probe_line(*probe);
    const std::string port = line.first, password = line.second;
    ASSERT_FALSE(port.empty());
    // 1114112 bytes, 64 KiB more than a 1 MiB pipe can hold.
    const std::string bulk((1 << 20) + (64 << 10), 'b');
    std::vector<common::UniqueFd> open;
    std::vector<char> buf(1 << 16);
    for (long i = 0; i < tunnels; ++i) {
        open.push_back(open_tunnel(static_cast<std::uint16_t>(std::stoi(port)), password));
        const int fd = open.back().get();
        // Joined at the end of each round, so one tunnel has finished its transfer before the next
        // opens.
        std::jthread writer([&] { put(fd, bulk); });
        std::size_t got = 0;
        while (got < bulk.size()) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0) << "tunnel " << i << " at " << got;
            got += static_cast<std::size_t>(n);
        }
    }
    // Measured while the tunnels are still open; after open.clear() the result would say nothing
    // about quiet ones.
    EXPECT_EQ(account.fresh_pipe(), 16 * ::sysconf(_SC_PAGESIZE)) << tunnels << " tunnels";
    open.clear();
    probe->stdin_pipe().reset();
    EXPECT_EQ(probe->wait(), 0);
}

TEST(EgressAccount, AnAccountOutOfPipesStillTunnelsEveryByte) {
    const long budget = Account::budget();
    // The program below needs about budget / 256 pipes with 4 KiB pages: 64 for 16384 pages, about
    // 390 for 100000, with two descriptors each.
    if (budget <= 0 || budget > 100000) GTEST_SKIP() << "pipe-user-pages-soft=" << budget;
    const Account account{own_uid(1)};
    // Another program of the account holds 1 MiB pipes until the system refuses one more.
    auto args = account.as();
    // Output is unbuffered, so the count arrives while the program still holds its pipes. It then
    // waits on stdin and keeps them until the test closes that pipe.
    args.insert(args.end(), {"perl", "-e",
                             "$| = 1; my @p; while (pipe(my $r, my $w)) { last unless fcntl($w, 1031, 1048576); push @p, $r, $w }"
                             " print scalar(@p), \"\\n\"; <STDIN>"});
    common::process::Spec hog_spec{.program = "setpriv", .args = args};
    hog_spec.in = common::process::Stdio::Pipe;
    auto hog = common::process::spawn(hog_spec);
    ASSERT_TRUE(hog) << hog.error();
    char c;
    std::string held;
    while (::read(hog->stdout_pipe().get(), &c, 1) == 1 && c != '\n') held.push_back(c);
    // Proves the shortage is real before the probe starts: a new pipe of this account is now
    // smaller than the usual 16 pages.
    ASSERT_LT(account.fresh_pipe(), 16 * ::sysconf(_SC_PAGESIZE)) << held << " descriptors held";

    EchoServer echo;
    auto probe = account.probe(echo.port);
    ASSERT_TRUE(probe) << probe.error();
    const auto line = probe_line(*probe);
    const std::string port = line.first, password = line.second;
    ASSERT_FALSE(port.empty());
    auto fd = open_tunnel(static_cast<std::uint16_t>(std::stoi(port)), password);
    std::string payload(4 << 20, '\0');
    // A varying pattern, so that a lost, repeated or misplaced block changes the comparison. A
    // constant fill would reveal a wrong length at most.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::jthread writer([&] { put(fd.get(), payload); });
    std::string got;
    std::vector<char> buf(1 << 16);
    while (got.size() < payload.size()) {
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0) << got.size();
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    // The writer uses fd, so it has to finish before fd is reset.
    writer.join();
    // A plain truth check keeps a failure from printing two strings of 4 MiB.
    EXPECT_TRUE(got == payload);
    fd.reset();
    probe->stdin_pipe().reset();
    EXPECT_EQ(probe->wait(), 0);
    // The end of stdin lets the program leave its wait and exit, which frees its pipes.
    hog->stdin_pipe().reset();
    EXPECT_EQ(hog->wait(), 0);
}

} // namespace
