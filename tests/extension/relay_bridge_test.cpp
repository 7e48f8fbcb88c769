// The app's browser relay end to end: appcore with its setup hook, the stand-in bridge on
// 127.0.0.1:8137, a scripted extension linked to it under the role extension, and the real daemon
// as this Mac's.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <mutex>
#include <regex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_relay/browser_sync.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace bs = app::browser_relay::browser_sync;
namespace crypto = common::crypto;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::slurp;

// The extension's signing key.
struct ExtensionKey {
    std::array<std::uint8_t, 32> secret{};
    // sign_pub is the base64 of the raw public point, sent to the app in the hello. sid is the
    // short name the tests compare with what the app reports.
    std::string sign_pub, sid;
    ExtensionKey() {
        // Not every 32-byte string is a P-256 private key: zero and values from the group order
        // upwards are out. The loop draws again until the scalar is accepted, so the public point
        // below can be computed.
        do EXPECT_TRUE(crypto::random_bytes(secret));
        while (!crypto::p256::valid_scalar(secret));
        const auto point = crypto::p256::public_of(secret);
        const std::string raw(reinterpret_cast<const char*>(point->data()), point->size());
        sign_pub = crypto::base64(raw);
        // Each byte gives two hex digits, so the 16 kept here stand for the first 8 bytes of the
        // SHA-256 of the public point.
        sid = crypto::hex(crypto::sha256(raw)).substr(0, 16);
    }
    // The signature covers the SHA-256 of the text and travels as base64, because it is put inside
    // a JSON string.
    std::string sign(const std::string& text) const {
        const auto rs = crypto::p256::sign(secret, crypto::sha256(text));
        return crypto::base64(std::string_view(reinterpret_cast<const char*>(rs->data()), rs->size()));
    }
};

// The child gets its own process group so that end_group() also reaches what the child started. A
// failed spawn marks the test as failed and yields an empty Child, which is why the destructors
// below look at pid() before ending anything.
common::process::Child spawn_or_fail(common::process::Spec invocation) {
    invocation.new_process_group = true;
    auto child = common::process::spawn(invocation);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : common::process::Child{};
}

// The extension's side of the bridge: opens its link with a nonce, says hello, signs the link
// back once the bridge proved the app's key (`app_key`, read when the bridge answers), answers
// every command, records them.
class Extension {
public:
    // The thread starts inside the initialiser list and uses the other members at once. thread_ is
    // therefore declared last: members are built in declaration order, and moving it up would let
    // run() touch a flag, mutex or list that is not built yet.
    explicit Extension(fs::path app_key) : app_key_(std::move(app_key)), thread_([this] { run(); }) {}
    // Read by the test and by the link's thread without a lock, which works because it is const
    // and complete before the thread starts.
    const ExtensionKey key;
    ~Extension() {
        stop_ = true;
        thread_.join();
    }
    // Returns a copy taken under the lock, so a test can walk the list while the thread goes on
    // adding to it. Two calls may return lists of different lengths.
    std::vector<json> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }
    // Turns true once the hello is written and false when the link ends. proved_ turns true only
    // after the app's proof passed and then stays so; tests wait for both before they expect
    // orders to arrive.
    bool linked() const { return linked_; }
    bool proved() const { return proved_; }

private:
    // Tries to connect every 50 ms until something accepts the handshake, then serves that one
    // link. When the link ends the thread returns: it does not connect a second time, so a test
    // that restarts the bridge needs a new Extension.
    void run() {
        while (!stop_) {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            beast::error_code ec;
            ws.next_layer().connect({asio::ip::address_v4::loopback(), 8137}, ec);
            if (!ec) ws.handshake("127.0.0.1:8137", "/?role=extension", ec);
            if (ec) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            // Fresh for each link and kept for its whole life: the proof that comes back is
            // checked against this value, and the extension's own signature covers it as well.
            const std::string nonce = bs::link_nonce();
            ws.write(asio::buffer(json{{"type", "auth"}, {"nonce", nonce}}.dump()), ec);
            // Sent before either side has proved anything. This is how the app can show the
            // version, the capabilities and the sid of an extension that it has not paired with.
            const json hello = {{"type", "event"}, {"event", "hello"},
                                {"payload", {{"version", "0.9.1"}, {"caps", {"cookies"}}, {"sid", key.sid}, {"sign_pub", key.sign_pub}}}};
            ws.write(asio::buffer(hello.dump()), ec);
            linked_ = true;
            // Short reads so that the test's end is seen.
            timeval limit{0, 100'000};
            ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            while (!stop_ && !ec) {
                beast::flat_buffer in;
                ws.read(in, ec);
                if (ec == beast::error::timeout || ec == asio::error::would_block || ec == asio::error::try_again) {
                    ec = {};
                    continue;
                }
                if (ec) break;
                const json command = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
                if (command.value("type", "") == "auth") {
                    auto app = bs::AppSigner::load_or_create(app_key_);
                    // A proof that does not hold for the role extension and this link's nonce is
                    // dropped without an answer. proved_ then stays false and the waiting test
                    // runs into its time limit.
                    if (!app || !(*app)->proves_link("extension", nonce, command)) continue;
                    proved_ = true;
                    // The signed text joins the sid with the nonces of both ends, so the signature
                    // fits this link alone. The auth exchange ends in a continue and is not
                    // recorded, which leaves only the app's orders in commands().
                    const std::string text = bs::extension_text(key.sid, nonce, command["nonce"].get<std::string>());
                    ws.write(asio::buffer(json{{"type", "auth"}, {"sid", key.sid}, {"sig", key.sign(text)}}.dump()), ec);
                    continue;
                }
                {
                    // Recorded before the answer is written. When a call of the app has returned
                    // with the extension's answer, its order is thus already in the list, and a
                    // test can check it without waiting. The lock is dropped before the socket is
                    // used.
                    std::lock_guard lock(mu_);
                    commands_.push_back(command);
                }
                // Actions without a line of their own below, such as cookie_sync_pair, are
                // answered with a result whose payload is an empty object.
                json payload = json::object();
                const std::string action = command.value("action", "");
                if (action == "cookie_sync_config") payload = {{"ok", true}, {"sites", 0}};
                if (action == "cookie_sync_now") payload = {{"results", json::array()}};
                if (action == "tabs") payload = {{"tabs", {{{"id", 7}, {"windowId", 1}, {"url", "https://example.com/"}, {"title", "Example"}, {"active", true}}}}, {"ids", {7}}};
                if (action == "input" || action == "screencast_start" || action == "screencast_stop") payload = {{"ok", true}};
                // Must come after the general answer for input, which it replaces. The kind nope
                // stands for a gesture that the extension refuses.
                if (action == "input" && command["payload"].value("kind", "") == "nope")
                    payload = {{"error", "bad_input: nope"}};
                const bool refused = payload.contains("error");
                // The answer repeats the command's id so that the sender can match the two. A
                // refusal changes both the type and the payload: {"error": "bad_input: nope"}
                // becomes type error with {"message": "bad_input: nope"}.
                ws.write(asio::buffer(json{{"id", command["id"]}, {"type", refused ? "error" : "result"},
                                           {"payload", refused ? json{{"message", payload["error"]}} : payload}}.dump()), ec);
                // A stream sends the tab's images, and another tab's that another client streams.
                if (action == "screencast_start") {
                    const json frame = {{"type", "event"}, {"event", "frame"},
                                        {"payload", {{"id", 7}, {"data", "/9j/AAA="}, {"metadata", {{"deviceWidth", 1280}, {"deviceHeight", 800}}}}}};
                    const json other = {{"type", "event"}, {"event", "frame"}, {"payload", {{"id", 8}, {"data", "/9j/BBB="}, {"metadata", json::object()}}}};
                    // The image of tab 8 goes first on purpose. Messages on one link keep their
                    // order, so by the time the image of tab 7 comes out of the app, the other one
                    // has already gone through it and would show up in the test's count.
                    ws.write(asio::buffer(other.dump()), ec);
                    ws.write(asio::buffer(frame.dump()), ec);
                }
            }
            linked_ = false;
            return;
        }
    }

    fs::path app_key_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> linked_{false};
    std::atomic<bool> proved_{false};
    std::mutex mu_;
    std::vector<json> commands_;
    std::thread thread_;
};

// appcore serving JSON lines, with its setup hook run.
class App {
public:
    // HOME points into the test's temporary directory, so the app's files under .kestrune are made
    // there and each test begins with none.
    App(const fs::path& home, const fs::path& agents_home) {
        common::process::Spec invocation{.program = APPCORE_BIN};
        invocation.env = {{"HOME", home.string()}, {"KESTRUNE_AGENTS_HOME", agents_home.string()},
                          {"KESTRUNE_LOG", "info,kestrune::agents=debug"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        invocation.in = common::process::Stdio::Pipe;
        invocation.err = common::process::Stdio::Null;
        child_ = spawn_or_fail(invocation);
        // release() hands the descriptor to the FILE, which closes it in the destructor. out_
        // stays null when the spawn failed, and call_raw() then returns null instead of reading.
        if (child_.pid() > 0) out_ = ::fdopen(child_.stdout_pipe().release(), "r");
    }
    ~App() {
        if (child_.pid() > 0) {
            // The app is first asked to exit, then sees the end of its input, and only then is its
            // group ended with 5000 ms to go. Its output is closed last, so the app still has a
            // reader while it shuts down.
            common::file::write_all(child_.stdin_pipe().get(), "{\"ctl\":\"exit\"}\n");
            child_.stdin_pipe().reset();
            child_.end_group(5000ms);
        }
        if (out_) std::fclose(out_);
    }
    // Going through text turns the ordered document into a plain json, whose objects keep their
    // keys sorted. Comparisons and dump() in the tests therefore don't depend on the order in
    // which the app wrote the keys.
    json call(const std::string& cmd, const json& args = json::object()) { return json::parse(call_raw(cmd, args).dump()); }
    // The call, then the page that made it reloads before its answer comes.
    json call_then_reload(const std::string& cmd, const json& args) {
        // The reload line goes out in the same write as the request, right behind it, so the app
        // can meet the reload while the start is still being worked on.
        return json::parse(call_raw(cmd, args, "{\"ctl\":\"loaded\",\"window\":\"main\"}\n").dump());
    }
    // The reply with its keys in the order they were written.
    nlohmann::ordered_json call_raw(const std::string& cmd, const json& args = json::object(), const std::string& then = {}) {
        // Ids count from 1. An output line without an id reads as 0 below and so cannot be taken
        // for the reply.
        const int id = ++next_;
        const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n" + then;
        EXPECT_TRUE(common::file::write_all(child_.stdin_pipe().get(), line));
        char buf[1 << 16];
        // Lines are read until the one with this id; events met on the way are kept and other
        // lines are dropped. Output is read nowhere else, so events sent between two calls are
        // seen only during the next call. At the end of the output the result is null.
        while (out_ && std::fgets(buf, sizeof buf, out_)) {
            auto doc = nlohmann::ordered_json::parse(buf, nullptr, false);
            if (doc.is_object() && doc.value("id", 0) == id) return doc;
            if (doc.is_object() && doc.contains("event")) events_.push_back(json::parse(doc.dump()));
        }
        return nlohmann::ordered_json();
    }
    // The events the app sent while its calls were answered.
    std::vector<json> events(std::string_view name) const {
        // Gives the payloads alone, in order of arrival and since the app's start. Asking does not
        // empty the list.
        std::vector<json> out;
        for (const auto& e : events_)
            if (e["event"] == name) out.push_back(e["payload"]);
        return out;
    }

private:
    common::process::Child child_;
    FILE* out_ = nullptr;
    int next_ = 0;
    std::vector<json> events_;
};

// A child ended with its group when the test ends.
struct Owned {
    common::process::Child child;
    explicit Owned(common::process::Child c) : child(std::move(c)) {}
    Owned(Owned&&) = default;
    ~Owned() {
        if (child.pid() > 0) child.end_group(2000ms);
    }
};

// The constructor returns once the daemon has written dudove.json, or marks the test as failed
// after 30 s. An app started afterwards finds that file in place.
struct Daemon {
    common::process::Child child;
    explicit Daemon(const fs::path& home, const fs::path& agents_home) {
        common::process::Spec invocation{.program = DUDOVE_BIN, .args = {"serve"}};
        invocation.env = {{"HOME", home.string()}, {"KESTRUNE_AGENTS_HOME", agents_home.string()},
                          {"KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        invocation.out = common::process::Stdio::Null;
        invocation.err = common::process::Stdio::Null;
        child = spawn_or_fail(invocation);
        EXPECT_TRUE(eventually([&] { return fs::exists(agents_home / "dudove.json"); }, 30s));
    }
    ~Daemon() {
        if (child.pid() > 0) child.end_group(2000ms);
    }
};

// Every test gets a new temporary directory but shares the fixed port 8137, so two of these tests
// cannot run at the same time on one machine. tmp is declared first because the other paths are
// built from it.
class RelayBridge : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path home = tmp.path() / "h";
    fs::path agents = tmp.path() / "d";
    fs::path run_dir = home / ".kestrune/run";

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(agents);
        spit(tmp.path() / "agent.token", std::string(64, 'b'));
    }
    // The daemon, the app, the bridge and the extension, linked and paired: the live panel's
    // orders reach the extension.
    struct Paired {
        // Members are destroyed in reverse order: the extension leaves first, then the bridge, the
        // app and the daemon. The last two are optional because they can only start once the app
        // has written its token and key.
        Daemon daemon;
        App app;
        std::optional<Owned> bridge;
        std::optional<Extension> extension;
        Paired(const fs::path& home, const fs::path& agents) : daemon(home, agents), app(home, agents) {}
    };
    // Uses EXPECT because the ASSERT macros only work in functions that return void. A failure
    // does not stop the caller by itself, so each caller checks HasFailure() before going on.
    std::unique_ptr<Paired> paired() {
        auto p = std::make_unique<Paired>(home, agents);
        const fs::path token = run_dir / "browser-sync.token";
        const fs::path key_file = home / ".kestrune/agents/browser-sync.key";
        EXPECT_TRUE(eventually([&] { return fs::exists(token) && fs::exists(key_file); }, 20s));
        p->bridge.emplace(bridge(token));
        // Built in place: its thread holds the address of the object, which must not move
        // afterwards. The unique_ptr keeps that address fixed when the Paired is returned.
        p->extension.emplace(key_file);
        EXPECT_TRUE(eventually([&] { return p->extension->linked() && p->extension->proved(); }, 10s));
        // The round comes before the pairing. The pairing call answers with the sid of the
        // extension that it took, which must be the one linked here.
        EXPECT_TRUE(p->app.call("dev.relay_tick").contains("ok"));
        EXPECT_EQ(p->app.call("agents_browser_pair")["ok"], p->extension->key.sid);
        return p;
    }
    Owned bridge(const fs::path& sync_token, std::vector<std::string> as_user = {}) {
        common::process::Spec invocation;
        // With as_user the bridge runs behind a wrapper command. {"setpriv", "--reuid=65534"}
        // gives the program setpriv with the arguments --reuid=65534, the bridge's path and then
        // the four files. Without it the bridge is the program itself and gets only the files.
        invocation.program = as_user.empty() ? std::string(EXTENSION_BRIDGE_BIN) : as_user.front();
        if (!as_user.empty()) invocation.args.assign(as_user.begin() + 1, as_user.end());
        if (!as_user.empty()) invocation.args.push_back(EXTENSION_BRIDGE_BIN);
        invocation.args.push_back(sync_token.string());
        invocation.args.push_back((tmp.path() / "agent.token").string());
        invocation.args.push_back((home / ".kestrune/agents/browser-sync.key").string());
        invocation.args.push_back((home / ".kestrune/agents/browser-sync.json").string());
        invocation.out = common::process::Stdio::Null;
        invocation.err = common::process::Stdio::Null;
        Owned owned{spawn_or_fail(invocation)};
        EXPECT_TRUE(eventually([] { return http_ok(); }, 10s));
        return owned;
    }
    // An accepted TCP connection is enough here; no HTTP request is sent. It tells that something
    // listens on the port, not who.
    static bool http_ok() {
        asio::io_context io;
        tcp::socket s(io);
        beast::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), 8137}, ec);
        return !ec;
    }
    static void spit(const fs::path& p, std::string_view bytes) { test_support::spit(p, bytes); }
    // Joins all log files, in no fixed order, so it suits a search for a line but not a check of
    // the order of lines. The iterator throws if the log directory does not exist yet.
    std::string log_text() {
        std::string all;
        for (const auto& entry : fs::directory_iterator(home / ".kestrune/logs")) all += slurp(entry.path());
        return all;
    }
};

TEST_F(RelayBridge, OneCycleLinksPushesTheConfigurationAndTheOwnerCommandsWork) {
    Daemon daemon(home, agents);
    App app(home, agents);
    const fs::path token = run_dir / "browser-sync.token";
    const fs::path key_file = home / ".kestrune/agents/browser-sync.key";
    ASSERT_TRUE(eventually([&] { return fs::exists(token) && fs::exists(key_file); }, 20s));
    auto bridge_process = bridge(token);
    Extension extension(key_file);
    ASSERT_TRUE(eventually([&] { return extension.linked() && extension.proved(); }, 10s));

    EXPECT_TRUE(app.call("dev.relay_tick").contains("ok"));
    struct stat st {};
    ASSERT_EQ(::stat(token.c_str(), &st), 0);
    // Only the owner may read or write the token. The size of 64 also rules out a line end after
    // the 64 hex digits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_TRUE(std::regex_match(slurp(token), std::regex("[0-9a-f]{64}")));
    const std::string state = slurp(home / ".kestrune/agents/browser-sync.json");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state.back(), '}');

    // Unpaired in the app, the bridge hands the extension nothing, and the owner is told.
    const json unpaired = app.call("agents_browser_sync_status")["ok"];
    EXPECT_EQ(unpaired["bridge"], true);
    EXPECT_EQ(unpaired["bridge_http"], true);
    EXPECT_EQ(unpaired["extension_version"], "0.9.1");
    EXPECT_EQ(unpaired["extension_sid"], extension.key.sid);
    EXPECT_EQ(unpaired["cookies_cap"], true);
    EXPECT_EQ(unpaired["paired_sid"], nullptr);
    EXPECT_TRUE(unpaired["alert"].get<std::string>().starts_with("L'extension Chrome n'est pas appairée")) << unpaired.dump();
    // The message after << is only evaluated when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(extension.commands().empty()) << extension.commands().front().dump();
    const std::string fingerprint = unpaired["app_fingerprint"];
    // Five groups of four upper-case hex digits with single spaces between them, as in 0A1B 2C3D
    // 4E5F 6071 8293.
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9A-F]{4}( [0-9A-F]{4}){4}")));
    EXPECT_TRUE(std::regex_match(slurp(key_file), std::regex("[0-9a-f]{64}")));

    EXPECT_EQ(app.call("agents_browser_pair")["ok"], extension.key.sid);
    EXPECT_EQ(app.call("agents_browser_sync_status")["ok"]["paired_sid"], extension.key.sid);
    // The pairing hands the extension the app's key at the next round, then its configuration.
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : extension.commands())
            if (c["action"] == "cookie_sync_pair") return c["payload"]["app_pub"].is_string();
        return false;
    }, 10s));
    // The checks below use the indexes 1 and 2, so at least three commands must be there first:
    // the pairing, the configuration and the order to sync now.
    ASSERT_TRUE(eventually([&] { return extension.commands().size() >= 3; }, 10s));
    const auto commands = extension.commands();
    EXPECT_EQ(commands[1]["action"], "cookie_sync_config");
    EXPECT_EQ(commands[1]["payload"]["config"], R"({"machines":[]})") << "this Mac is never configured";
    EXPECT_TRUE(commands[1]["payload"]["sig"].is_string()) << "signed by the app's key";
    EXPECT_TRUE(std::regex_match(commands[1]["id"].get<std::string>(), std::regex("app-[0-9a-f-]{36}")));
    EXPECT_EQ(commands[2]["action"], "cookie_sync_now");
    EXPECT_EQ(app.call("agents_browser_sync_status")["ok"]["alert"], nullptr);

    EXPECT_EQ(app.call("agents_browser_refresh")["ok"], nullptr);
    EXPECT_EQ(app.call("agents_browser_copy_now", {{"machine", "kt"}, {"site", "a.com"}})["err"], "not_listed");

    // Only this Mac is in the answer, under the name local, since no other machine was set up.
    const json cut = app.call("agents_browser_cut_all")["ok"];
    EXPECT_EQ(cut.dump(), R"({"cut":["local"],"failed":[]})");
    const auto after = extension.commands();
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const json& c) {
        return c["action"] == "cookie_sync_config" && c["payload"]["config"] == R"({"machines":[]})";
    }));
}

// The live panel of a tab: its orders reach the extension over the relay's link with the
// extension's answers back, and only the streamed tab's images reach the page.
TEST_F(RelayBridge, ThePanelStreamsOneTabAndSendsItsGestures) {
    const auto linked = paired();
    ASSERT_FALSE(HasFailure());
    App& app = linked->app;
    Extension& extension = *linked->extension;

    const json tabs = app.call("browser_panel_tabs")["ok"];
    EXPECT_EQ(tabs["tabs"][0]["title"], "Example") << tabs.dump();
    EXPECT_EQ(app.call("browser_panel_start", {{"tabId", 7}, {"maxWidth", 1600}, {"maxHeight", 1000}})["ok"], json({{"ok", true}}));
    const json click = {{"kind", "mouse"}, {"type", "mousePressed"}, {"x", 10}, {"y", 20}, {"button", "left"}, {"clickCount", 1}};
    // A gesture that names another tab and carries a field of no known use. The check of sent[2]
    // shows that the outer tabId 7 wins and that code_to_run is left out.
    json stray = click;
    stray["tabId"] = 8;
    stray["code_to_run"] = "alert(1)";
    EXPECT_EQ(app.call("browser_panel_input", {{"tabId", 7}, {"input", stray}})["ok"], json({{"ok", true}}));
    EXPECT_EQ(app.call("browser_panel_input", {{"tabId", 7}, {"input", {{"kind", "nope"}}}})["err"], "bad_input: nope");
    // The frames came on the link while the orders were answered; the relay reads them on.
    ASSERT_TRUE(eventually([&] {
        // The status itself is not looked at. The call makes App read the output, which is the
        // only way for frame events to reach events().
        app.call("agents_browser_sync_status");
        return !app.events("browser_panel_frame").empty();
    }, 10s));
    const auto frames = app.events("browser_panel_frame");
    ASSERT_EQ(frames.size(), 1u) << "another tab's images stay out";
    EXPECT_EQ(frames[0], json({{"tabId", 7}, {"data", "/9j/AAA="}, {"metadata", {{"deviceWidth", 1280}, {"deviceHeight", 800}}}}));
    EXPECT_EQ(app.call("browser_panel_stop", {{"tabId", 7}})["ok"], json({{"ok", true}}));

    std::vector<json> sent;
    // Leaves out the cookie_sync_ commands, which the relay sends on its own schedule. What
    // remains is tabs, start, click, the refused gesture and stop, at the indexes 0 to 4.
    for (const auto& c : extension.commands())
        if (c["action"] == "tabs" || c["action"] == "input" || c["action"].get<std::string>().starts_with("screencast_")) sent.push_back(c["payload"]);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], json({{"maxHeight", 1000}, {"maxWidth", 1600}, {"tabId", 7}}));
    // The gesture's own fields alone, for the streamed tab.
    json with_tab = click;
    with_tab["tabId"] = 7;
    EXPECT_EQ(sent[2], with_tab);
    EXPECT_EQ(sent[4], json({{"tabId", 7}}));
}

// A start that reaches the core after the page that sent it reloaded leaves no stream running:
// nobody sees it and the new page cannot stop it. The new page's own start still streams.
TEST_F(RelayBridge, APanelStartFromAReloadedPageLeavesNoStream) {
    const auto linked = paired();
    ASSERT_FALSE(HasFailure());
    App& app = linked->app;
    Extension& extension = *linked->extension;

    // Replays the recorded orders to count the streams still open. A stop with nothing open is
    // ignored: stop followed by start counts 1, where a plain sum would give 0 and hide the open
    // stream.
    const auto streams = [&] {
        int open = 0;
        for (const auto& c : extension.commands()) {
            if (c["action"] == "screencast_start") ++open;
            if (c["action"] == "screencast_stop" && open > 0) --open;
        }
        return open;
    };
    const json start = {{"tabId", 7}, {"maxWidth", 800}, {"maxHeight", 600}};
    // Which of the start and the reload the core takes first varies; each round is one draw.
    for (int round = 0; round < 12; ++round) {
        (void)app.call_then_reload("browser_panel_start", start);
        // The reply to the start has been read by now, but a stop caused by the reload may still
        // be on its way, hence the wait.
        ASSERT_TRUE(eventually([&] { return streams() == 0; }, 5s)) << "round " << round << ": a stream nobody can stop";
    }
    EXPECT_EQ(app.call("browser_panel_start", start)["ok"], json({{"ok", true}}));
    // Needs no wait, because the extension records an order before it answers it.
    EXPECT_EQ(streams(), 1);
    EXPECT_EQ(app.call("browser_panel_stop", {{"tabId", 7}})["ok"], json({{"ok", true}}));
}

// Whoever listens on the port first, as the app's own user, gets a nonce from the app and nothing
// more: no token in the upgrade or after it, no configuration, whether it proves another key,
// sends back a proof made for another link, or proves nothing.
TEST_F(RelayBridge, AnImpostorListenerGetsNoTokenFromTheApp) {
    App app(home, agents);
    const fs::path token = run_dir / "browser-sync.token";
    const fs::path key_file = home / ".kestrune/agents/browser-sync.key";
    ASSERT_TRUE(eventually([&] { return fs::exists(token) && fs::exists(key_file); }, 20s));
    auto genuine = bs::AppSigner::load_or_create(key_file);
    ASSERT_TRUE(genuine);
    std::array<std::uint8_t, 32> secret{};
    // The scalar 3 is a valid key, and fixed, so this signer differs from the app's own random
    // one.
    secret[31] = 3;
    const auto other = bs::AppSigner::from_secret(secret);
    using Prove = std::function<json(const std::string&)>;
    // The first case signs the app's real nonce with a foreign key. The second uses the app's own
    // key over fresh nonces, so only the nonce is wrong. The empty function of the third makes the
    // listener stay silent.
    const std::pair<const char*, Prove> impostors[] = {
        {"its own key", [&](const std::string& n) { return other->prove_link("sync", n, bs::link_nonce()); }},
        {"a proof for another link", [&](const std::string&) { return (*genuine)->prove_link("sync", bs::link_nonce(), bs::link_nonce()); }},
        {"no proof", nullptr},
    };
    const std::string secret_token = slurp(token);
    for (const auto& [what, prove] : impostors) {
        SCOPED_TRACE(what);
        asio::io_context io;
        // Bound and listening before the thread starts and before the app is asked for a round, so
        // that no connection is refused. It closes at the end of each case, which frees the port
        // for the next one.
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 8137});
        // Written by the listener's thread alone and read only after join(), so it needs no lock.
        std::string seen;
        // It serves the relay's link; the health reads that come between are turned away. Every
        // connection of the app sends its request or closes: none is given up on a fixed time,
        // or a slow machine's link would be missed and the next come only at the next cycle.
        std::thread impostor([&] {
            for (int knock = 0; knock < 8; ++knock) {
                tcp::socket s(io);
                beast::error_code ec;
                acceptor.accept(s, ec);
                if (ec) return;
                beast::flat_buffer head;
                beast::http::request<beast::http::string_body> upgrade;
                beast::http::read(s, head, upgrade, ec);
                if (ec || !websocket::is_upgrade(upgrade)) continue;
                // The headers are kept too, since a token could be sent in the upgrade request as
                // well as in a message.
                for (const auto& field : upgrade) seen += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
                websocket::stream<tcp::socket&> ws(s);
                ws.accept(upgrade, ec);
                while (!ec) {
                    beast::flat_buffer in;
                    ws.read(in, ec);
                    if (ec) break;
                    const std::string frame = beast::buffers_to_string(in.data());
                    seen += frame + "\n";
                    const json parsed = json::parse(frame, nullptr, false);
                    if (prove && parsed.is_object() && parsed.contains("nonce")) ws.write(asio::buffer(prove(parsed["nonce"]).dump()), ec);
                }
                return;
            }
        });
        app.call("dev.relay_tick");
        impostor.join();
        // Shows that the app did open its link and send its nonce. Without this check the three
        // below would also pass if no link had been made at all.
        EXPECT_NE(seen.find("\"nonce\""), std::string::npos) << seen;
        EXPECT_EQ(seen.find(secret_token), std::string::npos) << seen;
        EXPECT_EQ(seen.find("x-kestrune-sync"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("cookie_sync_"), std::string::npos) << seen;
        EXPECT_EQ(app.call("agents_browser_sync_status")["ok"]["bridge"], false);
    }
    // The log is written behind the app's back: the line comes a moment after the refusal.
    EXPECT_TRUE(eventually([&] { return log_text().find("pont non authentifié : jeton non envoyé") != std::string::npos; }, 10s));
}

TEST_F(RelayBridge, TheTokenGoesToNoBridgeOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the bridge as another user needs root";
    App app(home, agents);
    const fs::path token = run_dir / "browser-sync.token";
    ASSERT_TRUE(eventually([&] { return fs::exists(token); }, 20s));
    // A bridge of another user that could check the token if it were sent.
    const fs::path readable = tmp.path() / "sync.token";
    spit(readable, slurp(token));
    // The bridge runs as user 65534 and must pass through the directory and read its two token
    // files. The app's own token has mode 0600, which is why a readable copy is handed over.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(readable, fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(tmp.path() / "agent.token", fs::perms::owner_read | fs::perms::others_read);
    auto bridge_process = bridge(readable, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

    app.call("dev.relay_tick");
    const json status = app.call("agents_browser_sync_status")["ok"];
    EXPECT_EQ(status["bridge"], false);
    // The port answers, yet the app does not count the bridge as linked: the two fields are
    // separate, and here they must differ.
    EXPECT_EQ(status["bridge_http"], true);
    EXPECT_NE(log_text().find("pont d'un autre utilisateur : jeton non envoyé"), std::string::npos);
}

TEST_F(RelayBridge, StatusWithTheBridgeDownKeepsItsKeyOrder) {
    App app(home, agents);
    // call() would sort the keys, so the raw reply is needed to see the order in which the app
    // wrote them. Nothing listens on the port in this test.
    const auto status = app.call_raw("agents_browser_sync_status")["ok"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bridge", "bridge_http", "bridge_protocol", "extension_connected",
                                              "extension_version", "extension_disk_version", "cookies_cap", "paired_sid",
                                              "extension_sid", "alert", "machines", "app_fingerprint"}));
    EXPECT_EQ(status["bridge_http"], false);
    EXPECT_EQ(status["extension_connected"], false);
}

} // namespace
