// Whoever holds the bridge's port answers the app's link: the WebSocket upgrade, the proof of the
// app's key, the token's acknowledgement, then events and the answers to orders. Any of it may be
// any bytes. The relay links, reads the events and orders once, and whatever it was sent it ends
// each step with a value or an error, and gives its token only to a bridge that proved the key.
// The first byte picks the act the input plays: 0 the raw reply to the upgrade, 1 the proof, 2
// (after a genuine proof) the acknowledgement, the events and the order's answers, one per line,
// "@ID@" standing for the order's id.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility> itself.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "browser_relay/browser_sync.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"

namespace bs = app::browser_relay::browser_sync;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "browser_link_fuzz: %s\n", what);
    std::abort();
}

const std::string TOKEN(64, 'k');

std::shared_ptr<const bs::AppSigner> signer() {
    static const auto s = [] {
        std::array<std::uint8_t, 32> secret{};
        secret[31] = 7;
        return bs::AppSigner::from_secret(secret);
    }();
    return s;
}

// No daemon answers: a sealed copy the bridge sends goes nowhere.
class NoDudoves final : public bs::Dudoves {
public:
    std::expected<std::vector<std::string>, common::Error> vps() override { return std::vector<std::string>{}; }
    std::expected<app::link::ApiReply, common::Error> call(const std::string&, std::string_view, std::string_view,
                                                         const std::optional<json>&, std::chrono::milliseconds) override {
        return std::unexpected(common::Error::upstream("dudove injoignable"));
    }
};

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start <= text.size();) {
        const auto nl = text.find('\n', start);
        out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string with_id(std::string frame, const std::string& id) {
    for (std::size_t at = frame.find("@ID@"); at != std::string::npos; at = frame.find("@ID@", at + id.size()))
        frame.replace(at, 4, id);
    return frame;
}

// One connection played as the input says, then closed: every wait of the relay ends with it.
struct Bridge {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    std::atomic<bool> token_given{false};

    std::string url() { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/?role=sync"; }

    void serve(int act, std::string_view script) {
        token_given = false;
        tcp::socket socket(io);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) return;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        beast::http::read(socket, buffer, request, ec);
        if (ec) return;
        if (act == 0) {
            asio::write(socket, asio::buffer(script.data(), script.size()), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        websocket::stream<tcp::socket&> ws(socket);
        ws.read_message_max(1 << 20);
        ws.accept(request, ec);
        if (ec) return;
        beast::flat_buffer hello;
        ws.read(hello, ec);
        if (ec) return;
        const json asked = json::parse(beast::buffers_to_string(hello.data()), nullptr, false);
        const std::string nonce = asked.is_object() ? asked.value("nonce", "") : "";
        ws.text(true);
        auto frames = lines_of(script);
        std::size_t next = 0;
        if (act == 1) {
            for (; next < frames.size() && !ec; ++next) ws.write(asio::buffer(frames[next]), ec);
            // Nothing more comes: the relay's wait for a proof ends at once, its token may still come.
            socket.shutdown(tcp::socket::shutdown_send, ec);
            ec = {};
        } else {
            ws.write(asio::buffer(signer()->prove_link("sync", nonce, bs::link_nonce()).dump()), ec);
        }
        beast::flat_buffer taken;
        ws.read(taken, ec);
        if (ec) return;
        const json token = json::parse(beast::buffers_to_string(taken.data()), nullptr, false);
        if (token.is_object() && token.value("token", "") == TOKEN) token_given = true;
        if (act == 1) return;
        // The acknowledgement and the events, up to an empty line; then the order's answers.
        for (; next < frames.size() && !frames[next].empty() && !ec; ++next) ws.write(asio::buffer(frames[next]), ec);
        beast::flat_buffer command;
        ws.read(command, ec);
        if (ec) return;
        const json order = json::parse(beast::buffers_to_string(command.data()), nullptr, false);
        const std::string id = order.is_object() ? order.value("id", "") : "";
        for (++next; next < frames.size() && !ec; ++next) ws.write(asio::buffer(with_id(frames[next], id)), ec);
        ws.close(websocket::close_code::normal, ec);
    }
};

bs::Sync& relay(const std::string& url) {
    static bs::Sync sync;
    static bool made = false;
    if (!made) {
        made = true;
        sync.url = url;
        sync.token = TOKEN;
        sync.dir = test_support::fuzz_home("browser-link-fuzz") / "agents";
        sync.dudoves = std::make_shared<NoDudoves>();
        sync.health = [] { return std::expected<json, common::Error>(std::unexpected(common::Error::upstream("pas de pont"))); };
        sync.clock = std::make_shared<common::ManualClock>();
        sync.bridge_owner_ok = [](uid_t uid) { return uid == ::geteuid(); };
        sync.signer = signer();
        sync.timing.connect = 1000ms;
        sync.timing.handshake = 2000ms;
        // A genuine bridge answers at once over loopback; a garbage answer is waited out this long.
        sync.timing.proof = 100ms;
        sync.timing.read = 5ms;
        sync.timing.order = 2000ms;
        sync.panel_sink = [](const json& frame) { (void)common::json::compact(frame); };
    }
    return sync;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static Bridge bridge;
    const int act = data[0] % 3;
    const std::string script(reinterpret_cast<const char*>(data) + 1, size - 1);
    bs::Sync& sync = relay(bridge.url());
    std::thread server([&] { bridge.serve(act, script); });
    {
        std::lock_guard lock(sync.io_mu);
        auto linked = bs::try_link(sync, sync.io);
        if (linked) {
            bs::pump(sync, sync.io, 0ms);
            auto answered = bs::order(sync, sync.io, "tabs", json::object());
            if (!answered && answered.error().text.empty()) fail("a failed order without a text");
        } else if (linked.error().text.empty()) {
            fail("a link refused without a text");
        }
        // The next input links anew.
        if (sync.io.socket) bs::lost(sync, sync.io, "fin de l'essai");
    }
    server.join();
    // The token went only after the app's own proof.
    if (act != 2 && bridge.token_given.load()) fail("the token went to a bridge that did not prove the app's key");
    return 0;
}
