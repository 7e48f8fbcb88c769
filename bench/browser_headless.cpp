// The headless browser's costs, each against its bare floor, with the real Chromium of
// `make deps` (through the tests' wrapper) and pages of a loopback HTTPS server:
//  1. cold start to the first page: backend build, launch, context, tab, navigation, load;
//     against a bare launch and navigation over the same pipe (no proxy, no context, no filter).
//  2. click_text beyond its DevTools round trips, against one bare round trip.
//  3. 256 MiB through 1 and 16 egress tunnels, against the same over direct loopback, with 128
//     quiet connections held open beside them on each side, as a browser keeps them. The daemon
//     runs as a service account, whose pipes the system budgets (root's it does not): run this
//     part as one, `setpriv --reuid=65534 --regid=65534 --clear-groups bench_browser_headless tunnels`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "browser/headless.hpp"
#include "common/crypto.hpp"
#include "machine.hpp"
#include "tls_pages.hpp"

namespace {

using namespace dudove::browser;
using namespace dudove::browser::headless;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const std::string PAGE = "<!doctype html><title>Bonjour</title><p>bonjour</p><button>Publier</button>";

egress::Seams seams_to(std::uint16_t port) {
    egress::Seams s;
    s.resolver = [](const std::string& host, std::uint16_t p) -> std::expected<std::vector<egress::Endpoint>, std::string> {
        if (host == "site.test") return std::vector<egress::Endpoint>{*egress::Endpoint::parse("198.51.100.7", p)};
        return std::unexpected("inconnu");
    };
    s.connector = [port](const egress::Endpoint& to, std::chrono::milliseconds limit) {
        if (to.text() == "198.51.100.7") return egress::system_connect(*egress::Endpoint::parse("127.0.0.1", port), limit);
        return common::UniqueFd{};
    };
    return s;
}

// Launch, one page target, attach, navigate, wait for its load: nothing else.
double bare_cold(const fs::path& wrapper, const fs::path& profile, std::uint16_t port) {
    const auto start = Clock::now();
    auto t = cdp::PipeTransport::spawn_with(wrapper, profile,
                                            {"--host-resolver-rules=MAP site.test 127.0.0.1:" + std::to_string(port)});
    if (!t) return -1;
    auto events = (*t)->take_events();
    auto target = (*t)->send("Target.createTarget", Json{{"url", "about:blank"}}, std::nullopt, 20s);
    auto attached = (*t)->send("Target.attachToTarget", Json{{"targetId", (*target)["targetId"]}, {"flatten", true}},
                               std::nullopt, 20s);
    const std::string session = (*attached)["sessionId"];
    (void)(*t)->send("Page.enable", Json::object(), session, 20s);
    (void)(*t)->send("Page.navigate", Json{{"url", "https://site.test:443/"}}, session, 20s);
    while (auto ev = events.recv())
        if (ev->method == "Page.loadEventFired") break;
    return ms_since(start);
}

double ours_cold(const fs::path& wrapper, const fs::path& dir, std::uint16_t port) {
    const auto start = Clock::now();
    auto backend = HeadlessBackend::build(launch_chromium(dir, wrapper, seams_to(port)));
    (void)backend->set_agent_sites("bench", {"site.test"}, {});
    auto tab = backend->open("bench", "https://site.test/");
    if (!tab) {
        std::printf("open: %s\n", tab.error().text.c_str());
        return -1;
    }
    return ms_since(start);
}

common::UniqueFd dial(std::uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Reads and drops everything of every connection.
struct Sink {
    test_support::Bound bound = *test_support::bind_loopback(true, 64);
    std::jthread accept{[this](std::stop_token stop) {
        std::vector<std::jthread> conns;
        while (!stop.stop_requested()) {
            int fd = ::accept4(bound.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            conns.emplace_back([fd] {
                common::UniqueFd own(fd);
                std::vector<char> buf(1 << 20);
                while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
                }
            });
        }
    }};
    ~Sink() {
        accept.request_stop();
        ::shutdown(bound.fd.get(), SHUT_RDWR);
    }
};

void push(int fd, std::size_t bytes) {
    std::vector<char> buf(1 << 20, 'x');
    while (bytes) {
        ssize_t n = ::send(fd, buf.data(), std::min(bytes, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes -= static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

struct Flow {
    double mb_s = 0;        // MB/s over the wall clock
    double cpu_per_gib = 0; // CPU seconds of the whole process (senders, proxy, sink) per GiB moved
};

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// `streams` connections of 256 MiB each, opened by `open`; the clock stops when the sink has
// read every byte and closed (each sender waits for that end of stream).
template <class Open>
Flow throughput(int streams, Open open) {
    constexpr std::size_t SIZE = 256u << 20;
    std::vector<common::UniqueFd> fds;
    for (int i = 0; i < streams; ++i) fds.push_back(open());
    const auto start = Clock::now();
    const double cpu0 = cpu_seconds();
    {
        std::vector<std::jthread> writers;
        for (auto& fd : fds) writers.emplace_back([&fd] {
            push(fd.get(), SIZE);
            char c;
            while (::recv(fd.get(), &c, 1, 0) > 0) {
            }
        });
    }
    const double s = ms_since(start) / 1000, cpu = cpu_seconds() - cpu0;
    const double gib = static_cast<double>(SIZE) * streams / (1u << 30);
    return {gib * 1024 / s, cpu / gib};
}

} // namespace

int main(int argc, char** argv) {
    // `tunnels` runs the third part alone: no Chromium needed.
    const bool tunnels_only = argc > 1 && std::string_view(argv[1]) == "tunnels";
    bench::print_load("start");
    const fs::path chromium = "/usr/lib/chromium/chromium-headless-shell";
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path wrapper = dir / "chrome";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << chromium.string() << " --no-sandbox --ignore-certificate-errors \"$@\"\n";
    fs::permissions(wrapper, static_cast<fs::perms>(0755));
    test_support::TlsPages pages({{"/", {"text/html", PAGE}}});

    // 1. Cold start.
    if (!tunnels_only) {
        std::vector<double> bare, ours;
        for (int i = 0; i < 5; ++i) {
            fs::remove_all(dir / "bare");
            fs::create_directories(dir / "bare");
            bare.push_back(bare_cold(wrapper, dir / "bare", pages.port));
            fs::remove_all(dir / "browser");
            ours.push_back(ours_cold(wrapper, dir / "browser", pages.port));
        }
        std::printf("cold start to first page: ours %.0f ms, bare %.0f ms (median of 5) → %.2f×\n", median(ours), median(bare),
                    median(ours) / median(bare));
    }

    // 2. click_text beyond its round trips.
    if (!tunnels_only) {
        auto backend = HeadlessBackend::build(launch_chromium(dir / "browser", wrapper, seams_to(pages.port)));
        (void)backend->set_agent_sites("bench", {"site.test"}, {});
        auto tab = *backend->open("bench", "https://site.test/");
        std::shared_ptr<CdpTransport> t;
        Tab raw;
        {
            std::lock_guard lock(backend->shared()->st_mu);
            t = backend->shared()->st.transport;
            raw = backend->shared()->st.tabs.at(tab.id);
        }
        std::vector<double> act, info, eval;
        (void)backend->act("bench", tab.id, action::ClickText{"Publier"}); // makes the isolated world
        std::int64_t world = 0;
        {
            std::lock_guard lock(backend->shared()->st_mu);
            world = backend->shared()->st.worlds.at(raw.session);
        }
        for (int i = 0; i < 200; ++i) {
            auto a = Clock::now();
            (void)backend->act("bench", tab.id, action::ClickText{"Publier"});
            act.push_back(ms_since(a));
            a = Clock::now();
            (void)t->send("Target.getTargetInfo", Json{{"targetId", raw.target}}, std::nullopt, 10s);
            info.push_back(ms_since(a));
            a = Clock::now();
            (void)t->send("Runtime.evaluate",
                          Json{{"expression", "(function(){ var b = document.querySelector('button'); b.click(); return {ok: true}; })()"},
                               {"contextId", world}, {"returnByValue", true}, {"awaitPromise", false}, {"userGesture", true}},
                          raw.session, 10s);
            eval.push_back(ms_since(a));
        }
        const double trips = 2 * median(info) + median(eval);
        std::printf("click_text: p50 %.2f ms; its 3 round trips alone %.2f ms (getTargetInfo %.2f, evaluate %.2f) → overhead %.2f ms\n",
                    median(act), trips, median(info), median(eval), median(act) - trips);
    }

    // 3. Egress tunnels against direct loopback.
    {
        Sink sink;
        auto s = seams_to(sink.bound.port);
        auto proxy = *egress::Egress::launch(s);
        const std::string auth = "Basic " + common::crypto::base64("kestrune:" + proxy->credentials().second);
        auto tunnel = [&] {
            auto fd = dial(proxy->port());
            const std::string head = "CONNECT site.test:443 HTTP/1.1\r\nProxy-Authorization: " + auth + "\r\n\r\n";
            ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
            std::string got;
            char c;
            while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) got.push_back(c);
            return fd;
        };
        auto direct = [&] { return dial(sink.bound.port); };
        std::vector<common::UniqueFd> quiet;
        for (int i = 0; i < 128; ++i) quiet.push_back(tunnel()), quiet.push_back(direct());
        std::printf("tunnels as uid %u, 128 quiet connections open on each side\n", ::getuid());
        // Rounds, each side first in turn, so that a burst of load elsewhere touches both alike.
        constexpr int ROUNDS = 7;
        for (int streams : {1, 16}) {
            std::vector<double> d, p, dcpu, pcpu, ratio;
            for (int r = 0; r < ROUNDS; ++r) {
                Flow a, b;
                if (r % 2) b = throughput(streams, tunnel), a = throughput(streams, direct);
                else a = throughput(streams, direct), b = throughput(streams, tunnel);
                d.push_back(a.mb_s), p.push_back(b.mb_s), dcpu.push_back(a.cpu_per_gib), pcpu.push_back(b.cpu_per_gib);
                ratio.push_back(b.mb_s / a.mb_s);
            }
            std::printf("%2d × 256 MiB: proxy %.0f MB/s, direct %.0f MB/s → %.0f %% (median of %d rounds, %.0f–%.0f %%); "
                        "CPU per GiB: proxy %.2f s, direct %.2f s\n",
                        streams, median(p), median(d), 100 * median(ratio), ROUNDS,
                        100 * *std::min_element(ratio.begin(), ratio.end()), 100 * *std::max_element(ratio.begin(), ratio.end()),
                        median(pcpu), median(dcpu));
            std::fflush(stdout);
        }
    }
    bench::print_load("end");
    fs::remove_all(dir);
}
