// The browser extension in a real Chromium: loaded unpacked from web/extension, linked to the
// bridge stand-in on 127.0.0.1:8137, its pages served by a loopback HTTP server to which every
// *.test host resolves. Sealed copies are opened by the daemon's own opener.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/seal.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "browser_relay/browser_sync.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace b = dudove::browser;
namespace bs = app::browser_relay::browser_sync;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

void read_timeout(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The *.test sites: every request is recorded by host and path.
class Sites {
public:
    Sites() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                tcp::socket s(io_);
                beast::error_code ec;
                acceptor_.accept(s, ec);
                if (ec) return;
                serve(std::move(s));
            }
        });
    }
    ~Sites() {
        thread_.request_stop();
        // Wakes the blocking accept; closing alone would not.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        beast::error_code ec;
        acceptor_.close(ec);
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> hosts() {
        std::lock_guard g(lock_);
        return seen_;
    }

private:
    // One request per connection; a connection that says nothing for 2 s (a preconnect) is dropped.
    void serve(tcp::socket s) {
        beast::flat_buffer buf;
        {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return;
            http::request<http::string_body> req;
            beast::error_code ec;
            http::read(s, buf, req, ec);
            if (ec) return;
            std::string host(req[http::field::host]);
            host = host.substr(0, host.find(':'));
            {
                std::lock_guard g(lock_);
                seen_.push_back(host + std::string(req.target()));
            }
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/html; charset=utf-8");
            if (host == "site.test" && req.target() == "/") {
                res.set(http::field::set_cookie, "kept=copied-session-value; Path=/; Max-Age=3600");
                res.body() = "<!doctype html><title>Site</title><body><h1>Site</h1>"
                             "<p><a href=\"http://other.test/\">Aller ailleurs</a></p>"
                             "<p><a href=\"http://site.test/neuve\" target=\"_blank\">Nouvelle fenetre</a></p></body>";
            } else {
                res.body() = "<!doctype html><title>" + host + "</title><body><p>" + host + "</p></body>";
            }
            res.keep_alive(false);
            res.prepare_payload();
            http::write(s, res, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<std::string> seen_;
    std::jthread thread_;
};

// A WebSocket client, for the bridge and for DevTools alike: commands by id, other frames kept.
class Ws {
public:
    // The server end: whoever takes the port first gets the extension's link, which comes back
    // every 2 s; nothing for 20 s gives an unusable link.
    // The extension's link on the port, for 20 s at most. Whoever else knocks is turned away: the
    // apps other tests start beside this one look for a bridge on the same port.
    struct Serve {};
    Ws(Serve, std::uint16_t port) : ws_(io_) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            std::optional<beast::error_code> accepted;
            acceptor.async_accept(ws_.next_layer(), [&](beast::error_code ec) { accepted = ec; });
            io_.restart();
            io_.run_for(end - std::chrono::steady_clock::now());
            if (!accepted) {
                acceptor.cancel();
                io_.restart();
                io_.run();
                return;
            }
            if (*accepted) return;
            read_timeout(ws_.next_layer(), 20);
            beast::flat_buffer head;
            http::request<http::string_body> upgrade;
            beast::error_code ec;
            http::read(ws_.next_layer(), head, upgrade, ec);
            if (!ec && upgrade.target().find("role=extension") != std::string_view::npos) {
                ws_.read_message_max(64 * 1024 * 1024);
                ws_.accept(upgrade, ec);
                linked_ = !ec;
                return;
            }
            ws_.next_layer().close(ec);
        }
    }
    bool linked() const { return linked_; }

    Ws(std::uint16_t port, const std::string& target, std::optional<std::pair<std::string, std::string>> header = {})
        : ws_(io_) {
        tcp::resolver r(io_);
        asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        read_timeout(ws_.next_layer(), 20);
        if (header)
            ws_.set_option(websocket::stream_base::decorator([h = *header](websocket::request_type& req) { req.set(h.first, h.second); }));
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    }

    void send(const json& frame) { ws_.write(asio::buffer(frame.dump())); }

    // The reply to one frame, matched by its id; a read that times out gives null.
    json call(json frame) {
        const json id = frame["id"];
        if (std::getenv("KESTRUNE_CHROMIUM_LOG")) std::fprintf(stderr, "TEST >> %s\n", frame.dump().substr(0, 200).c_str());
        ws_.write(asio::buffer(frame.dump()));
        for (;;) {
            auto in = next();
            if (in.is_null()) return in;
            if (in.contains("id") && in["id"] == id) {
                if (std::getenv("KESTRUNE_CHROMIUM_LOG")) std::fprintf(stderr, "TEST << %s\n", in.dump().substr(0, 300).c_str());
                return in;
            }
            kept_.push_back(std::move(in));
        }
    }
    json command(const std::string& action, json payload) {
        return call({{"id", "t-" + std::to_string(++ids_)}, {"type", "command"}, {"action", action}, {"payload", std::move(payload)}});
    }
    json cdp(const std::string& method, json params = json::object()) {
        return call({{"id", ++ids_}, {"method", method}, {"params", std::move(params)}});
    }
    // The first kept or incoming frame that satisfies the test.
    template <class F>
    json wait(F&& ok, std::chrono::seconds limit = 20s) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (ok(*it)) {
                json out = std::move(*it);
                kept_.erase(it);
                return out;
            }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto in = next(limit);
            if (in.is_null() || ok(in)) return in;
            kept_.push_back(std::move(in));
        }
        return nullptr;
    }

private:
    // Asio's blocking reads ignore socket time-outs: the read runs on the loop for 20 s at most.
    json next(std::chrono::seconds limit = 20s) {
        beast::flat_buffer buf;
        std::optional<beast::error_code> ended;
        ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { ended = ec; });
        io_.restart();
        io_.run_for(limit);
        if (!ended) {
            beast::get_lowest_layer(ws_).cancel();
            io_.restart();
            io_.run();
            return nullptr;
        }
        if (*ended) return nullptr;
        return json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::deque<json> kept_;
    int ids_ = 0;
    bool linked_ = true;
};

json http_get(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return nullptr;
    read_timeout(s, 5);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    if (ec) return nullptr;
    return json::parse(res.body(), nullptr, false);
}

void http_put(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    http::request<http::empty_body> req{http::verb::put, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
}

class ExtensionChromium : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        spit(dir_ / "sync.token", std::string(64, 'a'));
        spit(dir_ / "agent.token", std::string(64, 'b'));
        // The app's key, which the bridge holds as the Mac app's does.
        auto key = bs::AppSigner::load_or_create(dir_ / "agents" / "browser-sync.key");
        ASSERT_TRUE(key) << key.error();
        app_ = *key;
        ASSERT_NO_FATAL_FAILURE(start_bridge());

        common::process::Spec chrome;
        chrome.program = CHROMIUM_WRAPPER;
        chrome.args = {"--headless", "--user-data-dir=" + (dir_ / "profile").string(), "--remote-debugging-port=0",
                       "--load-extension=" EXTENSION_DIR, "--disable-extensions-except=" EXTENSION_DIR,
                       "--host-resolver-rules=MAP *.test 127.0.0.1:" + std::to_string(sites_.port()),
                       "--no-first-run", "--disable-gpu", "about:blank"};
        chrome.out = common::process::Stdio::Null;
        chrome.err = common::process::Stdio::Null;
        // The extension's console lines, when someone is looking into a failure.
        if (std::getenv("KESTRUNE_CHROMIUM_LOG")) {
            chrome.args.insert(chrome.args.begin(), "--enable-logging=stderr");
            chrome.err = common::process::Stdio::Inherit;
        }
        chrome.new_process_group = true;
        chrome.env["HOME"] = dir_.string();
        auto browser = common::process::spawn(chrome);
        ASSERT_TRUE(browser) << browser.error();
        chrome_ = std::move(*browser);
        ASSERT_TRUE(eventually([this] {
            std::ifstream in(dir_ / "profile" / "DevToolsActivePort");
            int port = 0;
            return (in >> port) && (devtools_ = static_cast<std::uint16_t>(port)) != 0;
        }, 30s));
        ASSERT_TRUE(eventually([this] { return hello().is_object(); }, 30s)) << http_get(8137, "/health").dump();
    }
    void TearDown() override {
        if (chrome_.pid() > 0) chrome_.end_group(3s);
        stop_bridge();
        TempDirFixture::TearDown();
    }
    void start_bridge() {
        common::process::Spec bridge;
        bridge.program = EXTENSION_BRIDGE_BIN;
        bridge.args = {(dir_ / "sync.token").string(), (dir_ / "agent.token").string(),
                       (dir_ / "agents" / "browser-sync.key").string(), state_file().string()};
        bridge.err = common::process::Stdio::Inherit;
        auto started = common::process::spawn(bridge);
        ASSERT_TRUE(started) << started.error();
        bridge_ = std::move(*started);
        ASSERT_TRUE(eventually([] { return !http_get(8137, "/health").is_null(); }, 10s));
    }
    void stop_bridge() {
        if (bridge_.pid() <= 0) return;
        bridge_.kill(SIGTERM);
        bridge_.wait_for(3s);
        bridge_ = {};
    }

    // The app's side of pairing: it hands its key over the bridge, and the owner confirms on the
    // page that Chrome opened, after comparing the fingerprint shown there.
    std::unique_ptr<Ws> pair_page() {
        return devtools([](const json& t) { return t.value("type", "") == "page" && t.value("url", "").ends_with("/pair.html"); });
    }
    std::string page_text(Ws& page, const std::string& id) {
        auto r = page.cdp("Runtime.evaluate", {{"expression", "document.getElementById('" + id + "').textContent"}, {"returnByValue", true}});
        return r["result"]["result"].value("value", "");
    }
    void confirm_on_page(const std::string& fingerprint) {
        auto page = pair_page();
        ASSERT_TRUE(page);
        ASSERT_TRUE(eventually([&] { return page_text(*page, "fingerprint") == fingerprint; })) << page_text(*page, "fingerprint");
        page->cdp("Runtime.evaluate", {{"expression", "document.getElementById('accept').click()"}});
        ASSERT_TRUE(eventually([&] { return page_text(*page, "result").starts_with("Appairage fait"); })) << page_text(*page, "result");
        // The page says who is paired once the worker has stored the key, just after the result.
        const std::string paired = "App appairée : empreinte " + fingerprint + ".";
        EXPECT_TRUE(eventually([&] { return page_text(*page, "paired") == paired; })) << page_text(*page, "paired");
    }
    std::filesystem::path state_file() const { return dir_ / "agents" / "browser-sync.json"; }
    // The extension the app paired, as the app's state file keeps it.
    void app_pairs(const std::string& sid, const std::string& sign_pub) {
        bs::Disk disk;
        disk.paired = bs::Paired{sid, sign_pub};
        spit(state_file(), bs::disk_json(disk));
    }
    bool verified() {
        const json h = hello();
        return h.is_object() && h.value("verified", false);
    }
    // Both sides paired: the app took the extension's key, the owner the app's in Chrome; the
    // extension links again and both sign the new link.
    void pair_app(Ws& sync) {
        const json h = hello();
        ASSERT_TRUE(h.is_object());
        app_pairs(h["sid"], h["sign_pub"]);
        auto offered = sync.command("cookie_sync_pair", {{"app_pub", app_->public_text()}});
        ASSERT_EQ(offered["type"], "result") << offered.dump();
        EXPECT_EQ(offered["payload"], json({{"ok", false}, {"reason", "confirm_in_chrome"}, {"fingerprint", app_->fingerprint()}}));
        ASSERT_NO_FATAL_FAILURE(confirm_on_page(app_->fingerprint()));
        ASSERT_TRUE(eventually([&] { return verified(); })) << http_get(8137, "/health").dump();
        auto again = sync.command("cookie_sync_pair", {{"app_pub", app_->public_text()}});
        EXPECT_EQ(again["payload"], json({{"ok", true}, {"paired", true}, {"fingerprint", app_->fingerprint()}}));
    }
    static std::shared_ptr<const bs::AppSigner> new_app() {
        std::array<std::uint8_t, 32> secret{};
        do EXPECT_TRUE(common::crypto::random_bytes(secret));
        while (!common::crypto::p256::valid_scalar(secret));
        return bs::AppSigner::from_secret(secret);
    }
    static b::TransportKey new_transport_key() {
        std::array<std::uint8_t, 32> secret{};
        do EXPECT_TRUE(common::crypto::random_bytes(secret));
        while (!common::crypto::p256::valid_scalar(secret));
        return b::TransportKey::from_secret(secret);
    }
    // The cookie of site.test, set by visiting it.
    void visit_site(Ws& sync) {
        ASSERT_EQ(sync.command("open", {{"url", "http://site.test/"}})["type"], "result");
        ASSERT_TRUE(eventually([&] {
            for (const auto& seen : sites_.hosts())
                if (seen == "site.test/") return true;
            return false;
        }));
        std::this_thread::sleep_for(500ms);
    }

    json hello() {
        auto h = http_get(8137, "/health");
        return h.is_object() && h.value("extensionConnected", false) ? h["extension"] : json(nullptr);
    }
    // The daemon's link behind its header; the relay's once the bridge proved the app's key.
    std::unique_ptr<Ws> client(const std::string& role) {
        if (role == "agent") return std::make_unique<Ws>(8137, "/?role=agent", std::make_pair(std::string("x-kestrune-dudove"), std::string(64, 'b')));
        auto sync = std::make_unique<Ws>(8137, "/?role=sync");
        const std::string nonce = bs::link_nonce();
        sync->send({{"type", "auth"}, {"nonce", nonce}});
        const json proof = sync->wait([](const json& f) { return f.value("type", "") == "auth"; });
        EXPECT_TRUE(app_->proves_link("sync", nonce, proof)) << proof.dump();
        sync->send({{"type", "auth"}, {"token", std::string(64, 'a')}});
        EXPECT_EQ(sync->wait([](const json& f) { return f.value("type", "") == "auth"; }).value("ok", false), true);
        return sync;
    }
    json targets() { return http_get(devtools_, "/json/list"); }
    // A DevTools link to the first target that passes the test.
    template <class F>
    std::unique_ptr<Ws> devtools(F&& pick) {
        std::string url;
        eventually([&] {
            for (const auto& t : targets())
                if (pick(t)) url = t.value("webSocketDebuggerUrl", "");
            return !url.empty();
        });
        if (url.empty()) return nullptr;
        return std::make_unique<Ws>(devtools_, url.substr(url.find('/', 5)));
    }
    static bool worker(const json& t) {
        return t.value("type", "") == "service_worker" && t.value("url", "").ends_with("/background.js");
    }
    json in_worker(Ws& sw, const std::string& expression) {
        auto r = sw.cdp("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
        return r.contains("result") && r["result"].contains("result") ? r["result"]["result"].value("value", json()) : json();
    }

    Sites sites_;
    std::shared_ptr<const bs::AppSigner> app_;
    common::process::Child bridge_, chrome_;
    std::uint16_t devtools_ = 0;
};

TEST_F(ExtensionChromium, HelloGuardedOpenRefusedLinksPopupsAndForbiddenSender) {
    const json h = hello();
    EXPECT_EQ(h["version"], "0.5.12");
    EXPECT_EQ(h["caps"], json::array({"cookies"}));
    ASSERT_TRUE(h["sid"].is_string());
    EXPECT_TRUE(b::seal::is_hex16(h["sid"].get<std::string>()));
    EXPECT_TRUE(b::seal::decode_point(h["sign_pub"].get<std::string>()));

    auto agent = client("agent");
    auto sync = client("sync");
    ASSERT_NO_FATAL_FAILURE(pair_app(*sync));
    // Guarded actions pass only from the agent role.
    EXPECT_EQ(sync->command("open", {{"url", "http://site.test/"}, {"guard_sites", {"site.test"}}})["type"], "error");
    auto opened = agent->command("open", {{"url", "http://site.test/"}, {"guard_sites", {"site.test"}}});
    ASSERT_EQ(opened["type"], "result") << opened.dump();
    EXPECT_EQ(opened["payload"]["guarded"], true);
    EXPECT_EQ(opened["payload"]["guard_level"], 3);
    const json tab = opened["payload"]["id"];
    ASSERT_TRUE(eventually([&] {
        auto read = agent->command("read_page", {{"tabId", tab}});
        return read["type"] == "result" && read["payload"].value("text", "").find("Nouvelle fenetre") != std::string::npos;
    })) << agent->command("read_page", {{"tabId", tab}}).dump();

    // A link to another site is refused before any request leaves for it.
    auto away = agent->command("click_text", {{"tabId", tab}, {"text", "Aller ailleurs"}});
    EXPECT_EQ(away["type"], "result") << away.dump();
    std::this_thread::sleep_for(1500ms);
    for (const auto& seen : sites_.hosts()) EXPECT_FALSE(seen.starts_with("other.test")) << seen;
    const auto shown = agent->command("read_page", {{"tabId", tab}});
    EXPECT_EQ(shown.dump().find("other.test</p>"), std::string::npos) << shown.dump();
    const auto listed = agent->command("tabs", json::object());
    for (const auto& t : listed["payload"]["tabs"]) EXPECT_FALSE(t.value("url", "").starts_with("http://other.test")) << t.dump();
    ASSERT_EQ(agent->command("navigate", {{"tabId", tab}, {"url", "http://site.test/"}})["type"], "result");
    ASSERT_TRUE(eventually([&] {
        auto read = agent->command("read_page", {{"tabId", tab}});
        return read["type"] == "result" && read["payload"].value("text", "").find("Nouvelle fenetre") != std::string::npos;
    })) << away.dump() << shown.dump() << listed.dump() << agent->command("tabs", json::object()).dump() << targets().dump();
    const auto before = agent->command("tabs", json::object())["payload"]["ids"].size();

    // A link toward a new window opens nothing and says so.
    auto popup = agent->command("click_text", {{"tabId", tab}, {"text", "Nouvelle fenetre"}});
    ASSERT_EQ(popup["type"], "result") << popup.dump();
    EXPECT_EQ(popup["payload"]["popups_closed"], 1);
    for (const auto& seen : sites_.hosts()) EXPECT_NE(seen, "site.test/neuve");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(agent->command("tabs", json::object())["payload"]["ids"].size(), before);

    // A page's content script can give no order.
    auto plain = sync->command("open", {{"url", "http://plain.test/"}});
    ASSERT_EQ(plain["type"], "result") << plain.dump();
    auto page = devtools([](const json& t) { return t.value("url", "").starts_with("http://plain.test/"); });
    ASSERT_TRUE(page);
    page->cdp("Runtime.enable");
    // The content script's world in that page.
    const json context = page->wait([](const json& f) {
        return f.value("method", "") == "Runtime.executionContextCreated" &&
               f["params"]["context"]["auxData"].value("type", "") == "isolated" &&
               f["params"]["context"].value("name", "") == "Kestrune Browser Bridge";
    });
    ASSERT_TRUE(context.is_object());
    auto relayed = page->cdp("Runtime.evaluate",
                             {{"expression", "chrome.runtime.sendMessage({relay: true, action: 'tabs', payload: {}})"},
                              {"contextId", context["params"]["context"]["id"]}, {"awaitPromise", true}, {"returnByValue", true}});
    EXPECT_EQ(relayed["result"]["result"]["value"], json({{"error", "forbidden_sender"}})) << relayed.dump();
}

TEST_F(ExtensionChromium, SealedCopyOpensWithTheDaemonsKeyAndAlteredCopiesAreRefused) {
    const auto key = new_transport_key();
    auto signers = b::Signers::load_or_create(dir_ / "browser");
    ASSERT_TRUE(signers) << signers.error().text;
    const json h = hello();
    ASSERT_EQ(signers->pin(h["sid"].get<std::string>(), h["sign_pub"].get<std::string>()), true);

    auto sync = client("sync");
    ASSERT_NO_FATAL_FAILURE(pair_app(*sync));
    EXPECT_EQ(client("agent")->command("cookie_sync_state", json::object())["type"], "error");
    ASSERT_NO_FATAL_FAILURE(visit_site(*sync));
    const json machine = {{"kid", key.kid()}, {"pub", key.public_text()}, {"sites", {"site.test"}}, {"version", now_ms()}};
    auto configured = sync->command("cookie_sync_config", app_->sign("cookie_sync_config", {{"machines", {machine}}}, now_ms()));
    ASSERT_EQ(configured["type"], "result") << configured.dump();
    EXPECT_EQ(configured["payload"], json({{"ok", true}, {"sites", 1}}));
    auto now = sync->command("cookie_sync_now", json::object());
    ASSERT_EQ(now["type"], "result") << now.dump();
    EXPECT_EQ(now["payload"]["ok"], true);
    json snapshot;
    for (int i = 0; i < 2; ++i)
        snapshot = sync->wait([](const json& f) { return f.value("event", "") == "cookie_snapshot"; });
    ASSERT_TRUE(snapshot.is_object());
    EXPECT_EQ(snapshot["payload"]["kid"], key.kid());
    auto sealed = b::Sealed::from_json(snapshot["payload"]["sealed"]);
    ASSERT_TRUE(sealed) << sealed.error();
    auto opened = key.open(*sealed, *signers, now_ms());
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_EQ(opened->size(), 1u);
    EXPECT_EQ((*opened)[0].name, "kept");
    EXPECT_EQ((*opened)[0].value, "copied-session-value");
    EXPECT_EQ((*opened)[0].domain, "site.test");

    auto changed = [](std::string text) {
        text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
        return text;
    };
    b::Sealed other_site = *sealed, other_time = *sealed, other_ct = *sealed;
    other_site.site = "sitf.test";
    other_time.issued_ms += 1;
    other_ct.ct = changed(other_ct.ct);
    for (const auto* copy : {&other_site, &other_time, &other_ct}) EXPECT_FALSE(key.open(*copy, *signers, now_ms()));
}

// What reaches the extension through the paired bridge is still checked: only the paired app's
// signature over this very payload, once.
TEST_F(ExtensionChromium, AConfigurationIsTakenOnlySignedByThePairedAppAndOnce) {
    const auto daemon = new_transport_key();
    const auto thief = new_transport_key();
    const auto impostor_app = new_app();
    const auto config_for = [](const b::TransportKey& k, std::int64_t version) {
        return json{{"machines", {{{"kid", k.kid()}, {"pub", k.public_text()}, {"sites", {"site.test"}}, {"version", version}}}}};
    };
    auto sync = client("sync");
    // Unpaired, the extension gets nothing but the offer of the app's key.
    EXPECT_EQ(sync->command("cookie_sync_config", app_->sign("cookie_sync_config", config_for(thief, now_ms()), now_ms()))["payload"]["message"],
              "extension_unverified");
    ASSERT_NO_FATAL_FAILURE(pair_app(*sync));
    ASSERT_NO_FATAL_FAILURE(visit_site(*sync));
    const json genuine = app_->sign("cookie_sync_config", config_for(daemon, now_ms()), now_ms());
    ASSERT_EQ(sync->command("cookie_sync_config", genuine)["payload"], json({{"ok", true}, {"sites", 1}}));
    const auto reason = [&](const json& payload) { return sync->command("cookie_sync_config", payload)["payload"].value("reason", ""); };
    EXPECT_EQ(reason(config_for(thief, now_ms() + 1)), "signature");
    EXPECT_EQ(reason(impostor_app->sign("cookie_sync_config", config_for(thief, now_ms() + 1), now_ms())), "app_key");
    json forged = genuine;
    forged["config"] = config_for(thief, now_ms() + 1).dump();
    EXPECT_EQ(reason(forged), "signature");
    EXPECT_EQ(reason(genuine), "replay");
    EXPECT_EQ(sync->command("cookie_sync_reset", json::object())["payload"].value("reason", ""), "signature");
    const auto state = sync->command("cookie_sync_state", json::object());
    ASSERT_EQ(state["payload"]["machines"].size(), 1u) << state.dump();
    EXPECT_EQ(state["payload"]["machines"][0]["kid"], daemon.kid());
}

// Whoever takes 127.0.0.1:8137 without the app's key gets the extension's hello and nothing more:
// no action runs, whether it proves another key, replays a proof the app's key made for another
// link, or proves nothing. It may offer its own key, which the page shows as not the app's.
TEST_F(ExtensionChromium, AnImpostorBridgeGetsNoAnswerAndThePairedBridgeDrivesEveryAction) {
    const auto impostor_app = new_app();
    auto sync = client("sync");
    ASSERT_NO_FATAL_FAILURE(pair_app(*sync));
    auto agent = client("agent");
    auto opened = agent->command("open", {{"url", "http://site.test/"}, {"guard_sites", {"site.test"}}});
    ASSERT_EQ(opened["type"], "result") << opened.dump();
    const json tab = opened["payload"]["id"];
    ASSERT_TRUE(eventually([&] {
        for (const auto& seen : sites_.hosts())
            if (seen == "site.test/") return true;
        return false;
    }));
    sync.reset();
    agent.reset();
    stop_bridge();

    using Prove = std::function<json(const std::string& nonce)>;
    const std::pair<const char*, Prove> impostors[] = {
        {"its own key", [&](const std::string& n) { return impostor_app->prove_link("extension", n, bs::link_nonce()); }},
        {"a proof for another link", [&](const std::string&) { return app_->prove_link("extension", bs::link_nonce(), bs::link_nonce()); }},
        {"the relay's proof", [&](const std::string& n) { return app_->prove_link("sync", n, bs::link_nonce()); }},
        {"no proof", nullptr},
    };
    for (const auto& [what, prove] : impostors) {
        SCOPED_TRACE(what);
        Ws impostor(Ws::Serve{}, 8137);
        ASSERT_TRUE(impostor.linked());
        const json opening = impostor.wait([](const json& f) { return f.value("type", "") == "auth"; });
        ASSERT_TRUE(opening["nonce"].is_string()) << opening.dump();
        if (prove) impostor.send(prove(opening["nonce"]));
        EXPECT_TRUE(impostor.wait([](const json& f) { return f.value("event", "") == "hello"; }).is_object());
        const json asked[] = {
            impostor.command("tabs", json::object()),
            impostor.command("eval", {{"tabId", tab}, {"code", "document.title = 'pris'; 1"}}),
            impostor.command("open", {{"url", "http://site.test/impostor"}}),
            impostor.command("screenshot", {{"tabId", tab}}),
            impostor.command("cookie_sync_now", json::object()),
            impostor.command("status", json::object()),
        };
        for (const auto& answer : asked) EXPECT_EQ(answer, json({{"id", answer["id"]}, {"type", "error"}, {"payload", {{"message", "unauthenticated"}}}}));
        // It never got the extension's signature, nor any event but the hello.
        EXPECT_TRUE(impostor.wait([](const json& f) { return f.value("type", "") == "auth" || (f.contains("event") && f["event"] != "hello"); }, 1s).is_null());
    }
    for (const auto& seen : sites_.hosts()) EXPECT_NE(seen, "site.test/impostor");
    for (const auto& t : targets()) EXPECT_NE(t.value("title", ""), "pris") << t.dump();

    {
        // Its own key offered: the page shows that fingerprint, no action answers for the owner.
        Ws impostor(Ws::Serve{}, 8137);
        ASSERT_TRUE(impostor.linked());
        auto offered = impostor.command("cookie_sync_pair", {{"app_pub", impostor_app->public_text()}});
        EXPECT_EQ(offered["payload"]["fingerprint"], impostor_app->fingerprint());
        auto page = pair_page();
        ASSERT_TRUE(page);
        EXPECT_TRUE(eventually([&] { return page_text(*page, "fingerprint") == impostor_app->fingerprint(); }));
        EXPECT_EQ(impostor.command("click_text", {{"text", "Appairer"}})["payload"]["message"], "unauthenticated");
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(page_text(*page, "paired"), "App appairée : empreinte " + app_->fingerprint() + ".");
    }

    // The paired bridge is back: every action works for it.
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    ASSERT_TRUE(eventually([this] { return verified(); }, 30s)) << http_get(8137, "/health").dump();
    agent = client("agent");
    const std::pair<std::string, json> actions[] = {
        {"tabs", json::object()},
        {"eval", {{"tabId", tab}, {"code", "document.title"}}},
        {"screenshot", {{"tabId", tab}}},
        {"click", {{"tabId", tab}, {"x", 5}, {"y", 5}}},
        {"type", {{"tabId", tab}, {"text", "x"}}},
        {"key", {{"tabId", tab}, {"key", "Tab"}}},
        {"navigate", {{"tabId", tab}, {"url", "http://site.test/"}}},
        {"open", {{"url", "http://plain.test/"}}},
    };
    for (const auto& [action, payload] : actions) {
        const json answer = agent->command(action, payload);
        EXPECT_EQ(answer["type"], "result") << action << " " << answer.dump();
        EXPECT_FALSE(answer["payload"].contains("error")) << action << " " << answer.dump();
    }
    EXPECT_TRUE(eventually([&] { return agent->command("eval", {{"tabId", tab}, {"code", "document.title"}})["payload"]["value"] == "Site"; }));
    EXPECT_TRUE(eventually([&] { return !agent->command("screenshot", {{"tabId", tab}})["payload"].value("base64", "").empty(); }));
}

// The bridge, for its part, takes the extension's orders and events only while the extension's
// signature over the link holds under the key the app paired.
TEST_F(ExtensionChromium, TheBridgeDrivesOnlyTheExtensionTheAppPaired) {
    auto sync = client("sync");
    ASSERT_NO_FATAL_FAILURE(pair_app(*sync));
    auto agent = client("agent");
    ASSERT_EQ(agent->command("tabs", json::object())["type"], "result");
    const json h = hello();
    // Another extension paired in the app: this one's signature no longer holds.
    const auto other = new_transport_key();
    const std::string other_sid = common::crypto::hex(common::crypto::sha256(*common::crypto::base64_decode(other.public_text()))).substr(0, 16);
    app_pairs(other_sid, other.public_text());
    EXPECT_EQ(agent->command("tabs", json::object())["payload"]["message"], "extension_unverified");
    EXPECT_FALSE(verified());
    app_pairs(h["sid"], h["sign_pub"]);
    EXPECT_EQ(agent->command("tabs", json::object())["type"], "result");
}

// A signed reset taken once stays taken after the worker stops and starts again: its mark is in
// the extension's storage until its window ends.
TEST_F(ExtensionChromium, ASignedResetIsNotTakenTwiceAcrossAWorkerRestart) {
    auto sync = client("sync");
    ASSERT_NO_FATAL_FAILURE(pair_app(*sync));
    const json reset = app_->sign("cookie_sync_reset", json::object(), now_ms());
    const auto taken = sync->command("cookie_sync_reset", reset);
    ASSERT_EQ(taken["type"], "result") << taken.dump();
    EXPECT_EQ(taken["payload"].value("ok", false), true) << taken.dump();

    std::string worker_id;
    for (const auto& t : targets())
        if (worker(t)) worker_id = t["id"];
    ASSERT_FALSE(worker_id.empty()) << targets().dump();
    const std::string browser_url = http_get(devtools_, "/json/version")["webSocketDebuggerUrl"];
    Ws browser(devtools_, browser_url.substr(browser_url.find('/', 5)));
    EXPECT_EQ(browser.cdp("Target.closeTarget", {{"targetId", worker_id}})["result"]["success"], true);
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : targets())
            if (t.value("id", "") == worker_id) return false;
        return true;
    }));

    // The command itself starts the worker again.
    const auto replayed = sync->command("cookie_sync_reset", reset);
    ASSERT_EQ(replayed["type"], "result") << replayed.dump();
    EXPECT_EQ(replayed["payload"].value("reason", ""), "replay") << replayed.dump();
    EXPECT_TRUE(eventually([&] {
        for (const auto& t : targets())
            if (worker(t) && t["id"] != worker_id) return true;
        return false;
    })) << "the answer came from a new worker";
    const auto next = sync->command("cookie_sync_reset", app_->sign("cookie_sync_reset", json::object(), now_ms()));
    EXPECT_EQ(next["payload"].value("ok", false), true) << next.dump();
}

// What a reload does to agent tabs: session storage is emptied (the guards with it) and the worker
// starts again, sweeping the registry it kept in local storage. Headless Chromium does not load an
// unpacked extension back after chrome.runtime.reload(), so the test empties session storage and
// restarts the worker itself, as the reload would.
TEST_F(ExtensionChromium, AReloadClosesEveryAgentTabItOpened) {
    ASSERT_NO_FATAL_FAILURE(pair_app(*client("sync")));
    auto agent = client("agent");
    for (int i = 0; i < 2; ++i) {
        auto opened = agent->command("open", {{"url", "http://site.test/"}, {"guard_sites", {"site.test"}}});
        ASSERT_EQ(opened["type"], "result") << opened.dump();
    }
    const std::string agent_tabs = "chrome.tabs.query({}).then(ts => ts.filter(t => t.groupId !== -1 || /site\\.test/.test(t.url || t.pendingUrl || '')).length)";
    auto sw = devtools(worker);
    ASSERT_TRUE(sw);
    EXPECT_EQ(in_worker(*sw, agent_tabs), 2);
    const std::string old_sid = hello()["sid"];
    in_worker(*sw, "chrome.storage.session.clear().then(() => 1)");
    std::string worker_id;
    for (const auto& t : targets())
        if (worker(t)) worker_id = t["id"];
    const std::string browser_url = http_get(devtools_, "/json/version")["webSocketDebuggerUrl"];
    Ws browser(devtools_, browser_url.substr(browser_url.find('/', 5)));
    EXPECT_EQ(browser.cdp("Target.closeTarget", {{"targetId", worker_id}})["result"]["success"], true);
    sw.reset();
    http_put(devtools_, "/json/new?about:blank"); // an event starts the worker again
    auto fresh = devtools([&](const json& t) { return worker(t) && t["id"] != worker_id; });
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(eventually([&] { return in_worker(*fresh, agent_tabs) == 0; })) << targets().dump();
    EXPECT_EQ(hello()["sid"], old_sid); // the signing key outlives it
}

} // namespace
