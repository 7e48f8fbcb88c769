// A thousand connections at once: each gets an answer or the bare 503 of the connection cap, the
// identity proof keeps being answered, and descriptors and threads come back to their level.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/http.hpp"
#include "http_client.hpp"

namespace dudove::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Polls until the count is back to `level` or the time is up; returns the last count.
std::size_t settle(const char* dir, std::size_t level, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t n = entries(dir);
    while (n > level && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        n = entries(dir);
    }
    return n;
}

constexpr std::string_view BARE_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(ApiLoadTest, ThousandConnectionsAtOnce) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 4096) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_GE(lim.rlim_cur, 2200u) << "not enough descriptors for the test";

    const std::string token = "load-token";
    Endpoint ep{std::make_shared<Slots>(), std::make_shared<events::Bus>(),
                [](const Req& r) { return Reply{200, common::json::Json{{"url", r.url}}}; }};
    auto slots = ep.slots;
    auto serving = serve_endpoint(std::move(ep), 0, token);
    ASSERT_TRUE(serving) << serving.error();
    const std::uint16_t port = serving->port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string request = "GET /x HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n";
    const std::string hello = "GET /hello?nonce=" + std::string(32, 'a') + " HTTP/1.1\r\n" + host + "\r\n";

    const std::size_t fds_before = entries("/proc/self/fd");
    const std::size_t threads_before = entries("/proc/self/task");

    // The identity proof keeps being asked for during the burst.
    std::atomic<bool> burst_over{false};
    std::atomic<int> hello_ok{0}, hello_capped{0}, hello_other{0};
    std::thread prober([&] {
        while (!burst_over.load()) {
            auto r = test_support::roundtrip(port, hello);
            if (r.starts_with("HTTP/1.1 200 OK")) ++hello_ok;
            else if (r == BARE_503) ++hello_capped;
            else ++hello_other;
        }
    });

    std::vector<common::UniqueFd> conns;
    conns.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        conns.push_back(test_support::dial(port));
        ASSERT_TRUE(conns.back()) << "connect " << i;
    }
    // A connection turned away may already be closed: its send can fail, its 503 is still there.
    for (auto& c : conns) test_support::send_all(c.get(), request);
    // An answer is the route's reply, or the in-flight cap's own refusal.
    int answered = 0, busy = 0, capped = 0;
    for (auto& c : conns) {
        const std::string r = test_support::read_all(c.get());
        if (r.starts_with("HTTP/1.1 200 OK") && r.ends_with("{\"url\":\"/x\"}")) ++answered;
        else if (r.starts_with("HTTP/1.1 503 ") && r.ends_with("{\"error\":\"trop de connexions\"}")) ++busy;
        else if (r == BARE_503) ++capped;
        else ADD_FAILURE() << "neither an answer nor the bare 503: " << r.substr(0, 80);
    }
    burst_over = true;
    prober.join();
    conns.clear();
    std::printf("load: %d answered, %d busy, %d capped; /hello during: %d ok, %d capped\n", answered, busy, capped,
                hello_ok.load(), hello_capped.load());
    EXPECT_EQ(answered + busy + capped, 1000);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(hello_other.load(), 0);

    // After: the proof is answered, and every descriptor, thread and slot is given back.
    EXPECT_TRUE(test_support::roundtrip(port, hello).starts_with("HTTP/1.1 200 OK"));
    // A thread gives its slot back just after closing its socket.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((slots->open_connections.load() || slots->requests_in_flight.load()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // Idle connection threads linger a second for the next connection, then end.
    EXPECT_LE(settle("/proc/self/fd", fds_before, 10s), fds_before);
    EXPECT_LE(settle("/proc/self/task", threads_before, 10s), threads_before);
    EXPECT_EQ(slots->open_connections.load(), 0u);
    EXPECT_EQ(slots->requests_in_flight.load(), 0u);
    serving->stop();
    serving->thread.join();
}

void raise_nofile(rlim_t want) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, want);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_GE(lim.rlim_cur, want / 2) << "not enough descriptors for the test";
}

// 300 local connections that each send one byte of a head a second, and dial again as soon as
// they are cut, keep the connection cap full; a client with a complete request is still answered,
// even when its connection thread starts late (as it does under the sanitizers).
TEST(ApiLoadTest, SlowHeadsDoNotShutOutACompleteRequest) {
    raise_nofile(2048);
    const std::string token = "slow-token";
    Endpoint ep{std::make_shared<Slots>(), std::make_shared<events::Bus>(),
                [](const Req& r) { return Reply{200, common::json::Json{{"url", r.url}}}; }};
    auto slots = ep.slots;
    auto serving = serve_endpoint(std::move(ep), 0, token);
    ASSERT_TRUE(serving) << serving.error();
    const std::uint16_t port = serving->port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string slow_head = "GET /x HTTP/1.1\r\n" + host + "X-Slow: " + std::string(4096, 's');

    constexpr std::size_t SLOW = 300;
    std::atomic<bool> over{false};
    std::atomic<long> redials{0};
    std::thread slow([&] {
        struct Conn {
            common::UniqueFd fd;
            std::size_t sent = 0;
        };
        std::vector<Conn> conns(SLOW);
        auto dial_again = [&](Conn& c) {
            c.fd = test_support::dial(port);
            c.sent = 0;
            if (c.fd) c.sent = ::send(c.fd.get(), slow_head.data(), 1, MSG_NOSIGNAL) == 1 ? 1 : 0;
        };
        for (auto& c : conns) dial_again(c);
        auto next_byte = std::chrono::steady_clock::now() + 1s;
        std::vector<pollfd> fds(SLOW);
        while (!over.load()) {
            for (std::size_t i = 0; i < SLOW; ++i) fds[i] = pollfd{conns[i].fd.get(), POLLIN, 0};
            ::poll(fds.data(), fds.size(), 50);
            // Any answer is a 503 or an end: dial again at once.
            for (std::size_t i = 0; i < SLOW; ++i) {
                if (conns[i].fd && !fds[i].revents) continue;
                dial_again(conns[i]);
                ++redials;
            }
            if (std::chrono::steady_clock::now() < next_byte) continue;
            next_byte += 1s;
            for (auto& c : conns) {
                if (c.fd && c.sent < slow_head.size() &&
                    ::send(c.fd.get(), slow_head.data() + c.sent, 1, MSG_NOSIGNAL) == 1)
                    ++c.sent;
            }
        }
    });

    // Probe once the cap is full and slow connections are being cut.
    const auto full_by = std::chrono::steady_clock::now() + 10s;
    while ((slots->open_connections.load() < Slots::max_connections || redials.load() < static_cast<long>(SLOW)) &&
           std::chrono::steady_clock::now() < full_by)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(slots->open_connections.load(), Slots::max_connections);

    const std::string request = "GET /x HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n";
    const std::string hello = "GET /hello?nonce=" + std::string(32, 'a') + " HTTP/1.1\r\n" + host + "\r\n";
    int probes = 0, answered = 0;
    const long redials_before = redials.load();
    const auto began = std::chrono::steady_clock::now();
    // At least 3 s and 20 probes (a sanitized build probes more slowly).
    while ((std::chrono::steady_clock::now() - began < 3s || probes < 20) && std::chrono::steady_clock::now() - began < 20s) {
        const auto r = test_support::roundtrip(port, probes % 2 ? hello : request);
        ++probes;
        if (r.starts_with("HTTP/1.1 200 OK")) ++answered;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    const long cut = redials.load() - redials_before;
    over = true;
    slow.join();
    std::printf("slow heads: %zu connections, %ld cut and dialled again in %.1f s; probe answered %d of %d (%.1f %%)\n",
                SLOW, cut, took.count(), answered, probes, 100.0 * answered / std::max(probes, 1));
    EXPECT_GT(cut, 0);
    EXPECT_GE(probes, 20);
    EXPECT_GE(answered * 100, probes * 95);

    serving->stop();
    serving->thread.join();
    EXPECT_EQ(slots->open_connections.load(), 0u);
    EXPECT_EQ(slots->requests_in_flight.load(), 0u);
}

// Requests that hold their thread (a slow route) on every core, and more: a quick request that
// comes meanwhile still gets a thread of its own and its answer while they all wait.
TEST(ApiLoadTest, RequestsHoldingEveryCoreDoNotHoldUpTheNext) {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> held{0};
    Endpoint ep{std::make_shared<Slots>(), std::make_shared<events::Bus>(), [&](const Req& r) {
                    if (r.url == "/slow") {
                        ++held;
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return released; });
                    }
                    return Reply{200, common::json::Json{{"url", r.url}}};
                }};
    const std::string token = "held-token";
    auto serving = serve_endpoint(std::move(ep), 0, token);
    ASSERT_TRUE(serving) << serving.error();
    const std::uint16_t port = serving->port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto request = [&](std::string_view url) {
        return "GET " + std::string(url) + " HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n";
    };

    const int slow = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
    std::vector<std::thread> clients;
    std::atomic<int> slow_ok{0};
    for (int i = 0; i < slow; ++i)
        clients.emplace_back([&] {
            if (test_support::roundtrip(port, request("/slow")).starts_with("HTTP/1.1 200 OK")) ++slow_ok;
        });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (held.load() < slow && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(held.load(), slow) << "every slow request has a thread of its own";

    EXPECT_TRUE(test_support::roundtrip(port, request("/quick")).starts_with("HTTP/1.1 200 OK"));
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    for (auto& c : clients) c.join();
    EXPECT_EQ(slow_ok.load(), slow);
    serving->stop();
    serving->thread.join();
}

} // namespace
} // namespace dudove::api
