// The browser relay against scripted daemons and an in-test bridge speaking the real WebSocket
// envelope; the fixed bridge port and the real extension are the integration tests' business.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <deque>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "browser_relay/browser_sync.hpp"
#include "log_capture.hpp"
#include "relay/proxy.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = app::browser_relay::browser_sync;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// With the "=" that sync_config appends, this makes 88 base64 characters, which decode to 65
// bytes, the size of an uncompressed P-256 point.
const std::string PUB(87, 'A');
// Same length as a real public key, but filled with a chosen letter, so a test can tell which key
// ended up where.
std::string pub_of(char c) { return std::string(87, c) + "="; }

// Deterministic key: the same number gives the same key on every call. Relay signs with
// test_signer() and FakeBridge::genuine proves with it, so the two agree by default, while
// test_signer(9) stands for a different app. The number must not be 0, since zero is no valid
// P-256 private key.
std::shared_ptr<const bs::AppSigner> test_signer(std::uint8_t last = 7) {
    std::array<std::uint8_t, 32> secret{};
    secret[31] = last;
    return bs::AppSigner::from_secret(secret);
}

// The signature of a signed payload, checked as the extension checks it.
bool verifies(const bs::AppSigner& signer, std::string_view action, const json& payload) {
    // Both values come from text, so their sizes are checked before the copies into fixed arrays:
    // 65 bytes for the uncompressed point, 64 for r followed by s. A payload without "sig" is read
    // as an empty one and ends in false at the size check.
    const auto point = common::crypto::base64_decode(signer.public_text());
    const auto sig = common::crypto::base64_decode(payload.value("sig", ""));
    if (!point || point->size() != 65 || !sig || sig->size() != 64) return false;
    std::array<std::uint8_t, 65> q{};
    std::array<std::uint8_t, 64> rs{};
    std::memcpy(q.data(), point->data(), q.size());
    std::memcpy(rs.data(), sig->data(), rs.size());
    // The signed text is rebuilt from the payload's own fields but with the caller's action. A
    // change to the config, the key id or the time alters the digest, and so does asking about an
    // action other than the signed one.
    const auto text = bs::AppSigner::signed_text(action, payload.value("app_kid", ""), payload.value("issued_ms", std::int64_t{0}),
                                                 payload.value("config", ""));
    return common::crypto::p256::verify(q, common::crypto::sha256(text), rs);
}

// Daemons by machine id, each a function of (method, path, body) → status and body, or a failure.
class FakeDudoves final : public bs::Dudoves {
public:
    // What the relay asked, held by value: method and path arrive as views, which may not outlive
    // the call. A request without a body is recorded with a null body.
    struct Call {
        std::string machine, method, path;
        json body;
    };
    using Answer = std::function<std::expected<app::link::ApiReply, common::Error>(const Call&)>;

    std::vector<std::string> remote;
    // A machine that is listed in remote but has no entry here is unreachable, which is how the
    // tests model a VPS that is down. The map is read without the lock, so it must be filled
    // before the relay starts calling.
    std::map<std::string, Answer> daemons;
    std::vector<Call> calls;
    // Guards calls only.
    std::mutex mu;

    std::expected<std::vector<std::string>, common::Error> vps() override { return remote; }
    std::expected<app::link::ApiReply, common::Error> call(const std::string& machine, std::string_view method,
                                                         std::string_view path, const std::optional<json>& body,
                                                         std::chrono::milliseconds) override {
        Call c{machine, std::string(method), std::string(path), body.value_or(json())};
        {
            // The request is recorded before the machine is looked up, so attempts on an
            // unreachable machine are counted too; the back-off test relies on that. The lock ends
            // before the answer function runs, which leaves that function free to call made()
            // without locking the same mutex twice.
            std::lock_guard lock(mu);
            calls.push_back(c);
        }
        auto it = daemons.find(machine);
        if (it == daemons.end()) return std::unexpected(common::Error::upstream("dudove injoignable"));
        return it->second(c);
    }
    // Returns copies in the order the calls were made, so tests can compare positions as well as
    // counts.
    std::vector<Call> made(std::string_view method, std::string_view path) {
        std::lock_guard lock(mu);
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.method == method && c.path == path) out.push_back(c);
        return out;
    }
};

app::link::ApiReply reply(std::uint16_t status, json body = json::object()) { return {status, std::move(body)}; }

// The extra members are merged last and at the top level only: a new name such as "last_cut" is
// added, while "sites" or "kid" would replace the default.
json sync_config(std::string kid, std::vector<std::string> sites, json extra = json::object()) {
    json out = {{"kid", kid}, {"pub", PUB + "="}, {"sites", sites}};
    out.update(extra);
    return out;
}

// A relay with no bridge, no reachable daemon and a clock that moves only when told to. Tests
// override the parts they need after construction. The directory is declared first and therefore
// removed last, once sync is gone.
struct Relay {
    test_support::TempDir tmp;
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    std::shared_ptr<FakeDudoves> dudoves = std::make_shared<FakeDudoves>();
    bs::Sync sync;

    Relay() {
        sync.url = "ws://127.0.0.1:1/?role=sync"; // nothing listens: no bridge unless a test gives one
        sync.token = std::string(64, 'a');
        sync.dir = tmp.path() / "agents";
        sync.dudoves = dudoves;
        sync.health = [] { return std::expected<json, common::Error>(std::unexpected(common::Error::upstream("pas de pont"))); };
        sync.clock = clock;
        // FakeBridge runs inside the test process, so its end of the connection belongs to this
        // same user and passes the check.
        sync.bridge_owner_ok = [](uid_t uid) { return uid == ::geteuid(); };
        // Short waits keep the tests that expect a timeout quick.
        sync.timing.read = 20ms;
        sync.timing.order = 2s;
        sync.timing.copy_delivery = 1s;
        // Must be the key that FakeBridge::genuine uses, otherwise no link to a default bridge
        // would come up.
        sync.signer = test_signer();
    }
    json build(const bs::Round& round) { return bs::build_config(sync, round); }
};

// Builds a round in which every machine answered. A failed machine has to be appended by hand as a
// std::unexpected, because the initialiser takes plain JSON.
bs::Round round_of(std::vector<std::pair<std::string, json>> answers) {
    bs::Round out;
    for (auto& [machine, answer] : answers) out.emplace_back(machine, std::move(answer));
    return out;
}

// An extension behind a bridge: proves the app's key as `prove` answers the relay's nonce (the
// test key by default), takes the token, answers the relay's commands with `script`, and sends
// what a test queues. Records the tokens it was given, in the upgrade and after the proof.
class FakeBridge {
public:
    using Script = std::function<std::vector<json>(const json& command)>;
    using Prove = std::function<json(const std::string& nonce)>;
    // The proof covers the role "sync" and the nonce the relay has just sent, and carries a fresh
    // nonce from this side.
    static json genuine(const std::string& nonce) { return test_signer()->prove_link("sync", nonce, bs::link_nonce()); }

    // Port 0 lets the system choose a free port, so tests can run side by side. The acceptor is
    // already listening when the constructor returns, so a client may connect to url() before the
    // thread reaches its accept. The thread is started last because serve() uses nearly all the
    // other members.
    explicit FakeBridge(Script script, Prove prove = genuine, json ack = {{"type", "auth"}, {"ok", true}})
        : script_(std::move(script)), prove_(std::move(prove)), ack_(std::move(ack)),
          acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBridge() {
        // The order matters. The flag comes first, so that the loop ends instead of taking the
        // wake-up connection for a client. The shutdown then frees a thread blocked in a read and
        // the connection frees one blocked in accept; either may be the case. The join comes last,
        // before any member is destroyed.
        stopping_ = true;
        {
            std::lock_guard lock(mu_);
            // Shuts the connection down without closing it: closing stays with the socket object
            // in serve(). A value of -1 means there is no connection to interrupt.
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        // Wakes the accept: the serving thread alone touches its sockets.
        asio::io_context wake;
        tcp::socket knock(wake);
        beast::error_code ec;
        knock.connect({asio::ip::address_v4::loopback(), port_}, ec);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/?role=sync"; }
    std::vector<std::string> tokens() {
        std::lock_guard lock(mu_);
        return tokens_;
    }
    std::vector<json> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }
    // Counts upgrade requests read in full. A client that connects and leaves without sending one
    // is not counted, so a test can tell a link abandoned after the TCP connection from one
    // abandoned after the upgrade.
    int handshakes() { return handshakes_.load(); }

private:
    // The relay's nonce, the proof, then its token; false when the relay went away.
    bool authenticate(websocket::stream<tcp::socket&>& ws, beast::error_code& ec) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) return false;
        // Parsing without exceptions turns bad text into a discarded value, which is not an
        // object, so the nonce falls back to an empty string and the serving thread does not
        // throw.
        const json hello = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
        ws.text(true);
        ws.write(asio::buffer(prove_(hello.is_object() ? hello.value("nonce", "") : "").dump()), ec);
        beast::flat_buffer token;
        ws.read(token, ec);
        // A relay that rejects the proof hangs up, so this read fails and nothing is added to
        // tokens_. The test of unproven bridges rests on that list staying empty.
        if (ec) return false;
        const json taken = json::parse(beast::buffers_to_string(token.data()), nullptr, false);
        {
            std::lock_guard lock(mu_);
            tokens_.push_back(taken.is_object() ? taken.value("token", "") : "");
        }
        ws.write(asio::buffer(ack_.dump()), ec);
        return !ec;
    }

    // Serves one connection at a time: upgrade, proof and token, then commands until the link
    // drops. A second client waits in the listen queue until the first has gone.
    void serve() {
        while (!stopping_) {
            tcp::socket socket(io_);
            beast::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            {
                std::lock_guard lock(mu_);
                fd_ = socket.native_handle();
            }
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(socket, buffer, request, ec);
            // A client that passes the connection but leaves before the upgrade ends here, as the
            // relay does when the port's owner is refused. The loop then waits for the next one.
            if (ec) {
                std::lock_guard lock(mu_);
                fd_ = -1;
                continue;
            }
            ++handshakes_;
            // A token sent in the upgrade itself is recorded as well. It would arrive before any
            // proof, so it would show up as an additional entry where a test expects one token or
            // none.
            if (request.count("x-kestrune-sync")) {
                std::lock_guard lock(mu_);
                tokens_.emplace_back(request["x-kestrune-sync"]);
            }
            websocket::stream<tcp::socket&> ws(socket);
            ws.accept(request, ec);
            // The returned flag is not needed: authenticate returns false only with ec set, and ec
            // is what keeps the command loop from starting.
            if (!ec) authenticate(ws, ec);
            while (!ec) {
                beast::flat_buffer in;
                ws.read(in, ec);
                if (ec) break;
                auto command = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
                {
                    std::lock_guard lock(mu_);
                    commands_.push_back(command);
                }
                for (const auto& frame : script_(command)) {
                    ws.text(true);
                    // A frame given as a JSON string is sent as its raw text, which lets a script
                    // send something that is not JSON at all. Any other value is serialised.
                    ws.write(asio::buffer(frame.is_string() ? frame.get<std::string>() : frame.dump()), ec);
                }
            }
            // The socket was declared earlier in the loop body, so it closes after this line.
            // Clearing the number first keeps the destructor from shutting down a descriptor that
            // the system has since given to something else.
            std::lock_guard lock(mu_);
            fd_ = -1;
        }
    }

    Script script_;
    Prove prove_;
    json ack_;
    asio::io_context io_;
    // Must follow io_, from which it is built, since members are initialised in the order of
    // declaration.
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    // Guards fd_, tokens_ and commands_, which the serving thread writes while the test thread
    // reads them.
    std::mutex mu_;
    int fd_ = -1;
    std::vector<std::string> tokens_;
    std::vector<json> commands_;
};

// Echoes the command's id, which ties the answer to the order that is waiting for it. The command
// must therefore carry an "id".
json result(const json& command, json payload) { return {{"id", command["id"]}, {"type", "result"}, {"payload", payload}}; }

// --- State files -------------------------------------------------------------------------------

TEST(BrowserSyncFiles, DiskLayoutIsPrettySortedWithoutFinalNewline) {
    // The versions are inserted in reverse, so the sorted output does not come from insertion
    // order. Only the inner members are alphabetical; the top level keeps the fixed order
    // versions, paired, handled_cuts. The text is compared byte for byte, then read back to the
    // same value.
    bs::Disk disk;
    disk.versions["bbbb"] = {7, "p|b.com"};
    disk.versions["aaaa"] = {3, ""};
    disk.paired = bs::Paired{"0123456789abcdef", "K"};
    disk.handled_cuts["local"] = 2;
    EXPECT_EQ(bs::disk_json(disk), R"({
  "versions": {
    "aaaa": {
      "digest": "",
      "version": 3
    },
    "bbbb": {
      "digest": "p|b.com",
      "version": 7
    }
  },
  "paired": {
    "sid": "0123456789abcdef",
    "sign_pub": "K"
  },
  "handled_cuts": {
    "local": 2
  }
})");
    auto back = bs::parse_disk(bs::disk_json(disk));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, disk);
}

TEST(BrowserSyncFiles, ReadingRules) {
    // A missing or unknown member is accepted, and a null pairing counts as none. A member that is
    // present must be complete and of the right type: a pairing without its key, a version without
    // its digest, a negative version or a counter written as a string makes the whole text
    // unreadable.
    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {"{}", true},
        {R"({"versions":{},"other":1})", true},
        {R"({"paired":null})", true},
        {R"({"paired":{"sid":"x"}})", false},
        {R"({"versions":{"k":{"version":1}}})", false},
        {R"({"versions":{"k":{"digest":"d","version":-1}}})", false},
        {R"({"handled_cuts":{"m":"1"}})", false},
        {"[]", false},
        {"{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bs::parse_disk(c.text).has_value(), c.readable) << c.text;
    auto empty = bs::parse_disk("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->paired);
    EXPECT_TRUE(empty->versions.empty());
}

TEST(BrowserSyncFiles, SaveIsPrivateAndAnUnparsableFileStartsEmpty) {
    Relay r;
    r.sync.state.paired = bs::Paired{"0123456789abcdef", pub_of('Q')};
    r.sync.state.pending_cuts["kt"] = "app";
    bs::save(r.sync.dir, r.sync.state);
    // The state lives in two files: save writes the pairing and the versions, save_cuts the
    // pending cuts, and load puts both back together.
    bs::save_cuts(r.sync.dir, r.sync.state);
    struct stat st {};
    ASSERT_EQ(::stat((r.sync.dir / "browser-sync.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::slurp(r.sync.dir / "browser-cut-pending.json"), "{\n  \"kt\": \"app\"\n}");
    auto loaded = bs::load(r.sync.dir);
    EXPECT_EQ(loaded.paired, r.sync.state.paired);
    EXPECT_EQ(loaded.pending_cuts, r.sync.state.pending_cuts);

    // Valid JSON, but a pairing without its key. Loading does not fail: it starts without a
    // pairing and logs the reason once.
    test_support::spit(r.sync.dir / "browser-sync.json", R"({"paired":{"sid":"x"}})");
    test_support::LogCapture logs;
    EXPECT_FALSE(bs::load(r.sync.dir).paired);
    EXPECT_EQ(logs.count("état du relais illisible — repris à zéro"), 1u);
}

// --- The app's signing key -----------------------------------------------------------------------

TEST(BrowserSyncSigner, TheKeyFileKeepsOneKeyAndADamagedOneIsReplaced) {
    test_support::TempDir tmp;
    // The "agents" directory does not exist yet, so creating the key includes creating its parent.
    const auto file = tmp.path() / "agents" / "browser-sync.key";
    auto first = bs::AppSigner::load_or_create(file);
    ASSERT_TRUE(first) << first.error();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The match covers the whole text, so it also rules out a final newline: the file is 32 bytes
    // as 64 lowercase hex digits and nothing else.
    EXPECT_TRUE(std::regex_match(test_support::slurp(file), std::regex("[0-9a-f]{64}")));
    auto again = bs::AppSigner::load_or_create(file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->public_text(), (*first)->public_text());

    const auto point = common::crypto::base64_decode((*first)->public_text());
    ASSERT_TRUE(point);
    ASSERT_EQ(point->size(), 65u);
    const std::string digest = common::crypto::hex(common::crypto::sha256(*point));
    // The key id is the first 16 hex digits of the SHA-256 of the 65-byte public point, not of its
    // base64 text.
    EXPECT_EQ((*first)->kid(), digest.substr(0, 16));
    std::string grouped;
    // The fingerprint takes the first 20 digits of that same digest in five groups of four, in
    // capitals: a digest starting 0a1b2c3d reads "0A1B 2C3D" and so on.
    for (std::size_t i = 0; i < 20; i += 4) grouped += (i ? " " : "") + digest.substr(i, 4);
    for (char& c : grouped) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ((*first)->fingerprint(), grouped);

    // The last two have the right length and valid digits, so a check of the format alone would
    // accept them. A P-256 private key must also lie below the group order, which 64 f's exceed.
    // Each damaged file must lead to a new key and one log line.
    for (const std::string& damaged : {std::string("not a key"), std::string(64, '0'), std::string(64, 'f')}) {
        test_support::spit(file, damaged);
        test_support::LogCapture logs;
        auto replaced = bs::AppSigner::load_or_create(file);
        ASSERT_TRUE(replaced) << replaced.error();
        EXPECT_NE((*replaced)->kid(), (*first)->kid()) << damaged;
        EXPECT_EQ(logs.count("clé de signature de l'app abîmée — remplacée : l'extension devra être appairée de nouveau"), 1u);
    }
}

TEST(BrowserSyncSigner, APayloadVerifiesUnderTheAppKeyOverItsActionAndTextOnly) {
    const auto signer = test_signer();
    const auto other = test_signer(9);
    const json config = {{"machines", json::array({{{"kid", "00000000000000aa"}, {"sites", {"a.com"}}}})}};
    const json payload = signer->sign("cookie_sync_config", config, 1'000);
    // The configuration travels as text, not as nested JSON. The signature covers those exact
    // characters, so a receiver can check it without serialising the object again and risking
    // another member order.
    EXPECT_EQ(payload["config"], config.dump());
    EXPECT_EQ(payload["issued_ms"], 1'000);
    EXPECT_EQ(payload["app_kid"], signer->kid());
    EXPECT_TRUE(verifies(*signer, "cookie_sync_config", payload));
    EXPECT_FALSE(verifies(*other, "cookie_sync_config", payload)) << "another key";
    EXPECT_FALSE(verifies(*signer, "cookie_sync_reset", payload)) << "another action";
    json tampered = payload;
    // Only the configuration changes while the signature stays, so the digest no longer matches.
    tampered["config"] = R"({"machines":[]})";
    EXPECT_FALSE(verifies(*signer, "cookie_sync_config", tampered));
    // Two payloads in one millisecond, or after the clock went back, still grow.
    EXPECT_EQ(signer->sign("cookie_sync_reset", json::object(), 1'000)["issued_ms"], 1'001);
    // The clock says 500, but the last value issued was 1'001, so the payload gets 1'001 + 1 =
    // 1'002. A receiver can thus order payloads by issued_ms even when the clock cannot be relied
    // on.
    EXPECT_EQ(signer->sign("cookie_sync_reset", json::object(), 500)["issued_ms"], 1'002);
    // Pins the layout of the signed text. Both ends must build it identically, so a change here
    // makes every signature from the other side fail.
    EXPECT_EQ(bs::AppSigner::signed_text("a", "k", 5, "{}"), "kestrune/sync-config/v1|a|k|5|{}");
}

// --- Loop --------------------------------------------------------------------------------------

TEST(BrowserSyncLoop, DecisionTable) {
    const bs::Timing t;
    // An offset from the clock's zero point, so that subtracting up to 30 s stays positive.
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    // No earlier cycle means one runs at once. A kick is held until 2 s after the last cycle:
    // after 500 ms it sleeps 1500 ms, after 3 s it sleeps 0. Without a kick the relay drains until
    // 30 s have passed, and at exactly 30 s it cycles.
    struct Case {
        std::optional<std::chrono::milliseconds> since;
        bool kicked;
        bs::Step step;
        std::chrono::milliseconds sleep;
    } cases[] = {
        {std::nullopt, false, bs::Step::cycle, 0ms},
        {500ms, true, bs::Step::sleep_then_cycle, 1500ms},
        {3s, true, bs::Step::sleep_then_cycle, 0ms},
        {29s, false, bs::Step::drain, 0ms},
        {30s, false, bs::Step::cycle, 0ms},
    };
    for (const auto& c : cases) {
        const auto last = c.since ? std::optional(t0 - *c.since) : std::nullopt;
        const auto d = bs::decide(last, t0, c.kicked, t);
        EXPECT_EQ(d.step, c.step);
        EXPECT_EQ(d.sleep, c.sleep);
    }
}

// --- Configuration -----------------------------------------------------------------------------

TEST(BrowserSyncConfig, BuildsSortedSitesVersionsAndLimits) {
    Relay r;
    // Eleven answers: "local", then m0 to m9. The local machine is neither sent to the extension
    // nor listed in the state.
    std::vector<std::pair<std::string, json>> answers{{"local", sync_config("ffffffffffffffff", {"x.com"})}};
    for (int i = 0; i < 10; ++i)
        answers.emplace_back("m" + std::to_string(i), sync_config(fmt::format("{:016x}", i + 1), {"b.com", "a.com", "b.com"}));
    // Index 0 is "local", so 1 is m0 and 2 is m1. With m1 dropped as a duplicate, nine machines
    // remain, m0 and m2 to m9; the limit of eight leaves out m9, which explains the one log line
    // for each case.
    answers[2].second["kid"] = answers[1].second["kid"]; // m1 repeats m0's key
    // The list for m0 is now b.com, a.com, b.com, 3. The number is ignored, the repeated site is
    // merged and the rest is sorted, leaving a.com and b.com, hence the count of 2 below.
    answers[1].second["sites"].push_back(3);
    test_support::LogCapture logs;
    const json config = r.build(round_of(answers));
    ASSERT_EQ(config["machines"].size(), 8u);
    EXPECT_EQ(config["machines"][0]["sites"], json::array({"a.com", "b.com"}));
    // A key seen for the first time takes the current time in milliseconds as its version.
    EXPECT_EQ(config["machines"][0]["version"], r.clock->now_ms());
    EXPECT_TRUE(config["machines"][0].dump().starts_with(R"({"kid":)"));
    EXPECT_EQ(logs.count("deux machines avec la même clé — la seconde est ignorée"), 1u);
    EXPECT_EQ(logs.count("plus de 8 VPS : machine non copiée"), 1u);
    EXPECT_TRUE(r.sync.state.machines.contains("m9")) << "left out, still listed";
    EXPECT_FALSE(r.sync.state.machines.contains("local"));
    EXPECT_EQ(r.sync.state.machines["m0"].sites, 2u);
    EXPECT_EQ(r.sync.state.kid_machines.at("0000000000000001"), "m0");
}

TEST(BrowserSyncConfig, VersionsOnlyGrowAndChangeWithTheDigest) {
    Relay r;
    const std::string kid = "00000000000000aa";
    // The version is v1 at first and stays v1 five seconds later, because the sites are the same.
    // After the clock goes back an hour and a site is added, the time is lower than v1, so the
    // result is v1 + 1. A version that followed the clock down would look older than the one
    // already sent.
    auto version_of = [&](const json& config) { return config["machines"][0]["version"].get<std::uint64_t>(); };
    const auto v1 = version_of(r.build(round_of({{"kt", sync_config(kid, {"a.com"})}})));
    r.clock->advance_ms(5000);
    EXPECT_EQ(version_of(r.build(round_of({{"kt", sync_config(kid, {"a.com"})}}))), v1);
    r.clock->set_ms(r.clock->now_ms() - 3'600'000); // clock set back an hour
    EXPECT_EQ(version_of(r.build(round_of({{"kt", sync_config(kid, {"a.com", "b.com"})}}))), v1 + 1);
}

TEST(BrowserSyncConfig, KeylessAnswersKeepTheLastGoodOneAndPendingCutsAreLeftOut) {
    Relay r;
    const std::string kid = "00000000000000aa";
    r.build(round_of({{"kt", sync_config(kid, {"a.com"})}}));
    // The answer has sites but no "kid" or "pub". The previous configuration is sent again, so
    // a.com stays and z.com does not appear, while the error is noted on the machine.
    const json kept = r.build(round_of({{"kt", json{{"sites", {"z.com"}}}}}));
    ASSERT_EQ(kept["machines"].size(), 1u);
    EXPECT_EQ(kept["machines"][0]["sites"], json::array({"a.com"}));
    EXPECT_EQ(r.sync.state.machines["kt"].last_error, "clé de transport absente sur cette machine");

    bs::Round failed;
    // The stored error is cut to 200 characters.
    failed.emplace_back("kt", std::unexpected(common::Error::upstream(std::string(250, 'e'))));
    r.build(failed);
    EXPECT_EQ(r.sync.state.machines["kt"].last_error->size(), 200u);

    // A pending cut outweighs a good answer: the machine is left out and its remembered
    // configuration is dropped too, so a later answer without a key has nothing old to bring back.
    r.sync.state.pending_cuts["kt"] = "app";
    EXPECT_TRUE(r.build(round_of({{"kt", sync_config(kid, {"a.com"})}}))["machines"].empty());
    EXPECT_FALSE(r.sync.state.last_configs.contains("kt"));
}

TEST(BrowserSyncConfig, ReasonCodes) {
    using common::Error;
    // The codes are chosen from words inside the error text, so rewording a message can change the
    // code the user sees.
    EXPECT_EQ(bs::reason_code(Error::upstream("erreur: browser_not_connected")), "no_extension");
    // An order left unanswered is a timeout whatever its words; the bridge's own refusals say so in theirs.
    EXPECT_EQ(bs::reason_code(Error::busy("pas de réponse")), "timeout");
    EXPECT_EQ(bs::reason_code(Error::upstream("timeout")), "timeout");
    EXPECT_EQ(bs::reason_code(Error::upstream("read timed out")), "timeout");
    EXPECT_EQ(bs::reason_code(Error::upstream("pont non relié")), "bridge");
    EXPECT_EQ(bs::reason_code(Error::upstream("unauthenticated")), "app_unpaired");
    EXPECT_EQ(bs::reason_code(Error::upstream("extension_unverified")), "app_unpaired");
    EXPECT_EQ(bs::refusal_code("storage_failed"), "storage");
    EXPECT_EQ(bs::refusal_code("numeric_tld"), "blocked");
    // A refusal without a reason still gets a general code.
    EXPECT_EQ(bs::refusal_code(""), "config_refused");
}

// --- Copies ------------------------------------------------------------------------------------

TEST(BrowserSyncCopies, ArrivalChecks) {
    Relay r;
    const std::string kid = "00000000000000aa";
    // While no key is known at all, a copy under an unfamiliar key is dropped without raising the
    // flag. Once some are known, the unfamiliar key "zz" does raise it.
    bs::on_snapshot(r.sync, r.sync.io, {{"kid", kid}, {"site", "a.com"}, {"sealed", json::object()}});
    EXPECT_FALSE(r.sync.state.unknown_kid) << "no configuration built yet";
    r.sync.state.kid_machines[kid] = "kt";
    r.sync.state.kid_machines["00000000000000bb"] = "m2";
    bs::on_snapshot(r.sync, r.sync.io, {{"kid", "zz"}, {"site", "a.com"}, {"sealed", json::object()}});
    EXPECT_TRUE(r.sync.state.unknown_kid);

    r.sync.state.paired = bs::Paired{"1111111111111111", pub_of('P')};
    // The sealed part may leave out kid, site and sid, but each one it carries must agree with the
    // outer message or with the paired extension. The key ending in bb is known, as m2's, so that
    // case is refused for the mismatch and not for an unknown key.
    struct Case {
        json sealed;
        std::string site;
        bool queued;
    } cases[] = {
        {json::object(), "a.com", true},
        {json::array(), "a.com", false},
        {{{"kid", "00000000000000bb"}}, "a.com", false},
        {{{"site", "b.com"}}, "a.com", false},
        {json::object(), "", false},
        {{{"sid", "2222222222222222"}}, "a.com", false},
        {{{"sid", "1111111111111111"}, {"kid", kid}, {"site", "a.com"}}, "a.com", true},
    };
    for (const auto& c : cases) {
        // Copies are queued by key and site, and the cases share both, so without the clearing an
        // accepted copy would count for the next case.
        r.sync.io.pending_copies.clear();
        bs::on_snapshot(r.sync, r.sync.io, {{"kid", kid}, {"site", c.site}, {"sealed", c.sealed}});
        EXPECT_EQ(r.sync.io.pending_copies.size(), c.queued ? 1u : 0u) << c.sealed.dump() << " " << c.site;
    }
}

TEST(BrowserSyncCopies, DeliveryOutcomes) {
    Relay r;
    const std::string kid = "00000000000000aa";
    r.sync.state.kid_machines[kid] = "kt";
    // One status for each PUT, in order: three failures use up the tries, then 409 and 200 serve
    // the two later copies. The count of 5 at the end shows that nothing else was sent; a further
    // PUT would find this queue empty.
    std::deque<std::uint16_t> statuses{500, 500, 500, 409, 200};
    r.dudoves->daemons["kt"] = [&](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
        const auto s = statuses.front();
        statuses.pop_front();
        return reply(s);
    };
    test_support::LogCapture logs;
    const json sealed = {{"blob", "x"}};
    r.sync.io.pending_copies[{kid, "a.com"}] = {sealed, 0};
    for (int i = 0; i < 3; ++i) bs::forward(r.sync, r.sync.io);
    EXPECT_TRUE(r.sync.io.pending_copies.empty());
    EXPECT_EQ(logs.count("copie abandonnée après 3 essais"), 1u);
    EXPECT_EQ(r.sync.state.machines["kt"].last_error, "copie refusée (500)");
    EXPECT_EQ(r.dudoves->made("PUT", "/browser/cookies").back().body, sealed);

    r.sync.io.pending_copies[{kid, "a.com"}] = {sealed, 0};
    bs::forward(r.sync, r.sync.io); // 409: the daemon holds a newer copy
    EXPECT_TRUE(r.sync.io.pending_copies.empty());
    r.sync.io.pending_copies[{kid, "a.com"}] = {sealed, 0};
    bs::forward(r.sync, r.sync.io);
    // A successful delivery notes the time and clears the error left by the earlier refusals.
    EXPECT_EQ(r.sync.state.machines["kt"].last_push_ms, r.clock->now_ms());
    EXPECT_FALSE(r.sync.state.machines["kt"].last_error);
    EXPECT_EQ(r.dudoves->made("PUT", "/browser/cookies").size(), 5u);
}

// --- Cuts --------------------------------------------------------------------------------------

TEST(BrowserSyncCut, RelayedCutGoesToEveryOtherMachineAndIsRetriedWithBackoff) {
    Relay r;
    // No daemon is set for m3, so the cut relayed to it fails and remains pending.
    r.dudoves->remote = {"kt", "m3"};
    r.dudoves->daemons["local"] = [](const FakeDudoves::Call& c) -> std::expected<app::link::ApiReply, common::Error> {
        if (c.path == "/browser/cut-all") return reply(200, {{"version", 1}});
        return reply(200, json::object());
    };
    r.dudoves->daemons["kt"] = [](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
        return reply(200, sync_config("00000000000000aa", {"a.com"}, {{"last_cut", {{"version", 7}, {"by", "telegram:42"}}}}));
    };
    bs::tick(r.sync);
    const auto cuts = r.dudoves->made("POST", "/browser/cut-all");
    // The cut came from kt, so it goes to the local machine and m3 but not back to kt. The label
    // names the source, and kt's version 7 is marked as handled.
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0].machine, "local");
    EXPECT_EQ(cuts[0].body, json({{"by", "relais:kt"}}));
    EXPECT_EQ(cuts[1].machine, "m3");
    EXPECT_EQ(test_support::slurp(r.sync.dir / "browser-cut-pending.json"), "{\n  \"m3\": \"relais:kt\"\n}");
    EXPECT_EQ(r.sync.state.handled_cuts.at("kt"), 7u);

    // Starts from the two calls above; each retry concerns m3 alone. The first goes out at once,
    // making 3. The next is due after 30 s, so 29 s changes nothing and one more second makes 4.
    // The wait then doubles to 60 s: 59 s changes nothing and one more second makes 5.
    auto attempts = [&] { return r.dudoves->made("POST", "/browser/cut-all").size(); };
    bs::retry_cuts(r.sync); // no back-off entry yet: tried at once
    EXPECT_EQ(attempts(), 3u);
    r.clock->advance_ms(29'000);
    bs::retry_cuts(r.sync);
    EXPECT_EQ(attempts(), 3u);
    r.clock->advance_ms(1'000);
    bs::retry_cuts(r.sync);
    EXPECT_EQ(attempts(), 4u);
    r.clock->advance_ms(59'000);
    bs::retry_cuts(r.sync);
    EXPECT_EQ(attempts(), 4u);
    r.clock->advance_ms(1'000);
    bs::retry_cuts(r.sync);
    EXPECT_EQ(attempts(), 5u);
    // Retries carry their own label instead of the one stored with the pending cut.
    EXPECT_EQ(r.dudoves->made("POST", "/browser/cut-all").back().body, json({{"by", "reprise-auto"}}));

    // The same cut seen again is not relayed twice.
    bs::tick(r.sync);
    const auto relayed = r.dudoves->made("POST", "/browser/cut-all");
    EXPECT_EQ(std::count_if(relayed.begin(), relayed.end(), [](const auto& c) { return c.machine == "local"; }), 1);
}

TEST(BrowserSyncCut, LabelsThatAreNotRelayed) {
    // A cut labelled "app" is relayed unless one is already pending for that same machine. The
    // label is compared with its case, so "App" does not count. A "relais:" label marks a cut that
    // was already relayed, and passing it on would make relays echo each other. A negative version
    // is not accepted.
    struct Case {
        json cut;
        bool pending_here;
        bool relayed;
    } cases[] = {
        {{{"version", 1}, {"by", "app"}}, false, true},
        {{{"version", 1}, {"by", "app"}}, true, false},
        {{{"version", 1}, {"by", "App"}}, false, false},
        {{{"version", 1}, {"by", "relais:local"}}, false, false},
        {{{"version", -1}, {"by", "telegram:1"}}, false, false},
    };
    for (const auto& c : cases) {
        Relay r;
        r.dudoves->remote = {"kt"};
        r.dudoves->daemons["local"] = [](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
            return reply(200, json::object());
        };
        r.dudoves->daemons["kt"] = [&](const FakeDudoves::Call& call) -> std::expected<app::link::ApiReply, common::Error> {
            // Cutting kt fails, so the pending cut that one case sets up is not settled during the
            // tick.
            if (call.path == "/browser/cut-all") return std::unexpected(common::Error::upstream("injoignable"));
            return reply(200, {{"last_cut", c.cut}});
        };
        if (c.pending_here) r.sync.state.pending_cuts["kt"] = "app";
        bs::tick(r.sync);
        const auto cuts = r.dudoves->made("POST", "/browser/cut-all");
        // Only calls to the local machine are looked at, because a pending cut may also be retried
        // on kt itself during the tick.
        const bool relayed = std::any_of(cuts.begin(), cuts.end(), [](const auto& call) { return call.machine == "local"; });
        EXPECT_EQ(relayed, c.relayed) << c.cut.dump();
    }
}

TEST(BrowserSyncCut, GeneralCutReportsAndKeepsPendingCuts) {
    Relay r;
    // Only "local" and "a" get a daemon below, so "b" is the unreachable one: it is reported as
    // failed and stays pending under the label "app".
    r.dudoves->remote = {"a", "b"};
    for (const char* m : {"local", "a"})
        r.dudoves->daemons[m] = [](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
            return reply(200, {{"version", 4}});
        };
    const auto report = bs::cut_all(r.sync);
    EXPECT_EQ(report.to_json().dump(), R"({"cut":["local","a"],"failed":["b"]})");
    EXPECT_TRUE(r.sync.state.machines["b"].cut_pending);
    EXPECT_EQ(r.sync.state.pending_cuts.at("b"), "app");
    // The version from the daemon's answer is kept as handled, so the relay does not take its own
    // cut for a new one when the machine reports it.
    EXPECT_EQ(r.sync.state.handled_cuts.at("a"), 4u);
    EXPECT_TRUE(r.sync.wake);
}

// --- Pinning -----------------------------------------------------------------------------------

// A daemon pins the paired extension's signer only with the app's launch key: each machine that
// lacks the pin is handed its own key, presented first and then carried in the pairing's body. A
// machine whose key another holds is not paired; one already pinned, or with no transport key, is
// not asked.
TEST(BrowserSyncPin, EveryMachineIsPinnedWithItsOwnLaunchKey) {
    Relay r;
    ::setenv("HOME", r.tmp.path().c_str(), 1); // the launch key's data root
    namespace proxy = app::relay::proxy;
    const std::string sid = "1111111111111111";
    r.sync.state.paired = bs::Paired{sid, pub_of('P')};
    r.dudoves->remote = {"kt", "m3", "m4", "m5", "m6"};
    // The cases: kt has an empty pin list, m3 already holds this extension, m4 holds another one,
    // m5 has no list and will refuse the key, and m6 has no transport key. The local machine has
    // no list either, yet it gets no key: the three key requests below are for kt, m4 and m5.
    const std::map<std::string, json> configs{
        {"local", sync_config("00000000000000a0", {})},
        {"kt", sync_config("00000000000000a1", {}, {{"pinned", json::array()}})},
        {"m3", sync_config("00000000000000a3", {}, {{"pinned", {sid}}})},
        {"m4", sync_config("00000000000000a4", {}, {{"pinned", {"2222222222222222"}}})},
        {"m5", sync_config("00000000000000a5", {})},
        {"m6", json{{"sites", json::array()}}},
    };
    std::map<std::string, std::string> presented;
    // The name and configuration are copied into the answer function, since the loop variables end
    // with each pass while the function runs later, during the tick.
    for (const auto& [machine, config] : configs)
        r.dudoves->daemons[machine] = [&, machine, config](const FakeDudoves::Call& c) -> std::expected<app::link::ApiReply, common::Error> {
            if (c.path == "/browser/sync-config") return reply(200, config);
            if (c.path == "/chief/owner-key") {
                if (machine == "m5") return reply(409, {{"error", "clé déjà posée"}});
                presented[machine] = c.body.value("key", "");
                return reply(200, {{"set", true}});
            }
            // Pairing succeeds only with the key this machine was handed earlier, so pairing
            // before presenting the key, or with another machine's key, would be answered with
            // 403.
            const bool keyed = presented.contains(machine) && c.body.value("owner_key", "") == presented[machine];
            return keyed ? reply(200, {{"dropped", 0}, {"new", true}, {"paired", sid}}) : reply(403, {{"error", "réservé au propriétaire (app)"}});
        };
    test_support::LogCapture logs;
    bs::tick(r.sync);

    const auto pairs = r.dudoves->made("POST", "/browser/pair");
    ASSERT_EQ(pairs.size(), 2u);
    std::set<std::string> keys;
    for (const auto& [call, machine] : {std::pair{pairs[0], "kt"}, std::pair{pairs[1], "m4"}}) {
        EXPECT_EQ(call.machine, machine);
        const std::string key = proxy::owner_key_for(std::string(machine));
        EXPECT_EQ(presented[machine], key);
        EXPECT_EQ(call.body, (json{{"owner_key", key}, {"sid", sid}, {"sign_pub", pub_of('P')}}));
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 2u);
    // Neither machine receives the general key itself, only one made for it, so a key held by one
    // VPS does not open another.
    EXPECT_FALSE(keys.contains(proxy::owner_key()));
    EXPECT_EQ(r.dudoves->made("POST", "/chief/owner-key").size(), 3u); // kt, m4, and m5's refusal
    EXPECT_EQ(logs.count("extension épinglée sur la machine — copie redemandée"), 2u);
    // For m5 the refusal comes at the key step, so no pairing is attempted: one line for the
    // impossible pin and none for a refused one.
    EXPECT_EQ(logs.count("épinglage impossible"), 1u);
    EXPECT_EQ(logs.count("épinglage refusé"), 0u);
    EXPECT_TRUE(r.sync.state.copy_requested);
}

// --- Wire --------------------------------------------------------------------------------------

TEST(BrowserSyncWire, CommandsAnswersRefusalsAndEventsInBetween) {
    FakeBridge bridge([](const json& command) -> std::vector<json> {
        const std::string action = command["action"];
        if (action == "ok") {
            // The answer arrives third. The order has to skip the text that is not JSON, dispatch
            // the event and keep waiting for the frame with its own id.
            return {"not json",
                    json{{"type", "event"}, {"event", "bridge_status"}, {"payload", json::object()}},
                    result(command, {{"done", true}})};
        }
        if (action == "long") return {{{"id", command["id"]}, {"type", "error"}, {"payload", {{"message", std::string(30, 'x') + "éééééééééééé"}}}}};
        if (action == "bare") return {{{"id", command["id"]}, {"type", "error"}}};
        if (action == "cased") return {{{"id", command["id"]}, {"type", "Result"}, {"payload", 1}}};
        return {};
    });
    Relay r;
    r.sync.url = bridge.url();
    // The test takes io_mu itself before handing r.sync.io to ensure and order. Declared after the
    // relay, the guard is released before the mutex is destroyed.
    std::lock_guard io(r.sync.io_mu);
    ASSERT_TRUE(bs::ensure(r.sync, r.sync.io));
    EXPECT_TRUE(r.sync.state.bridge_linked);
    // The result tells whether a new link was made, not whether one exists: the second call finds
    // the link up and returns false. The single recorded token confirms that there was no second
    // handshake.
    EXPECT_FALSE(bs::ensure(r.sync, r.sync.io));
    EXPECT_EQ(bridge.tokens(), std::vector<std::string>{std::string(64, 'a')});

    auto answer = bs::order(r.sync, r.sync.io, "ok", {{"p", 1}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"done", true}}));
    EXPECT_TRUE(r.sync.wake) << "the event that came first was dispatched";
    const json sent = bridge.commands().front();
    EXPECT_EQ(sent.dump(), bs::command_text("ok", sent["id"].get<std::string>(), {{"p", 1}}));
    // The id is "app-" and a random UUID; the fixed 4 and the digit from 8 to b are its version
    // and variant marks.
    EXPECT_TRUE(std::regex_match(sent["id"].get<std::string>(),
                                 std::regex("app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    // The message is cut to 40 characters, 30 x and 10 é, not to 40 bytes. Each é takes two bytes
    // in UTF-8, so a cut by bytes would keep only five of them, and at an odd position would split
    // one.
    EXPECT_EQ(bs::order(r.sync, r.sync.io, "long", {}).error().text, std::string(30, 'x') + "éééééééééé");
    EXPECT_EQ(bs::order(r.sync, r.sync.io, "bare", {}).error().text, "refus");
    // The type is compared with its case: "Result" is not a result, so the frame counts as a
    // refusal and gets the default text.
    EXPECT_EQ(bs::order(r.sync, r.sync.io, "cased", {}).error().text, "refus");
    // The script sends nothing for this action. The error is of the busy kind, which reason_code
    // turns into "timeout" whatever the text.
    EXPECT_EQ(bs::order(r.sync, r.sync.io, "silent", {}).error(), common::Error::busy("timeout"));
}

TEST(BrowserSyncWire, LinkRefusals) {
    FakeBridge bridge([](const json&) { return std::vector<json>{}; });
    // The refusals, in the order of the cases: a URL that is not a WebSocket one, a token with a
    // line break, an address outside the loopback, a port where nothing listens and a bridge owned
    // by another user. Two cases point at a bridge that does listen, so the handshake count below
    // shows that the relay stopped before the upgrade.
    struct Case {
        std::string url;
        std::string token;
        bool owner_ok;
        std::string error;
    } cases[] = {
        {"http://127.0.0.1:1/", "t", true, "adresse du pont invalide"},
        {bridge.url(), "t\n", true, "jeton sync invalide"},
        {"ws://192.0.2.1:8137/?role=sync", "t", true, "pont hors de la boucle locale"},
        {"ws://127.0.0.1:1/?role=sync", "t", true, "pont injoignable (ConnectionRefused)"},
        {bridge.url(), "t", false, "pont d'un autre utilisateur : jeton non envoyé"},
    };
    for (const auto& c : cases) {
        Relay r;
        r.sync.url = c.url;
        r.sync.token = c.token;
        r.sync.bridge_owner_ok = [&](uid_t) { return c.owner_ok; };
        std::lock_guard io(r.sync.io_mu);
        const auto linked = bs::try_link(r.sync, r.sync.io);
        ASSERT_FALSE(linked) << c.url;
        EXPECT_EQ(linked.error().text, c.error);
        EXPECT_FALSE(r.sync.state.bridge_linked);
    }
    EXPECT_EQ(bridge.handshakes(), 0) << "no handshake, so no token, reached a bridge it does not trust";
}

// Whoever holds the port without the app's key learns no token: a proof by another key, one made
// for another link's nonce, one with the key id alone, or none at all.
TEST(BrowserSyncWire, TheTokenGoesOnlyToABridgeThatProvedTheAppsKey) {
    const auto other = test_signer(9);
    // The third prover has the right key and the right nonce but signs for the role "extension".
    // The role is part of the proof, so one made for the other kind of link cannot be used here.
    const FakeBridge::Prove provers[] = {
        [&](const std::string& nonce) { return other->prove_link("sync", nonce, bs::link_nonce()); },
        [](const std::string&) { return test_signer()->prove_link("sync", bs::link_nonce(), bs::link_nonce()); },
        [](const std::string& nonce) { return test_signer()->prove_link("extension", nonce, bs::link_nonce()); },
        [](const std::string&) { return json{{"type", "auth"}, {"nonce", bs::link_nonce()}, {"app_kid", test_signer()->kid()}}; },
        [](const std::string&) { return json{{"type", "event"}, {"event", "bridge_status"}}; },
    };
    for (const auto& prove : provers) {
        FakeBridge bridge([](const json&) { return std::vector<json>{}; }, prove);
        Relay r;
        r.sync.url = bridge.url();
        r.sync.timing.proof = 500ms;
        std::lock_guard io(r.sync.io_mu);
        const auto linked = bs::try_link(r.sync, r.sync.io);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), common::Error::upstream("pont non authentifié : jeton non envoyé"));
        EXPECT_FALSE(r.sync.state.bridge_linked);
        // The upgrade did take place, unlike in the refusals above, so the empty token list shows
        // that the token was neither in the upgrade's header nor sent after the failed proof.
        EXPECT_EQ(bridge.handshakes(), 1);
        EXPECT_TRUE(bridge.tokens().empty()) << bridge.tokens().front();
    }
}

// The bridge's acknowledgement of the token is outside input too: a member of another type refuses
// the link, it never throws.
TEST(BrowserSyncWire, AnAcknowledgementOfAnotherShapeRefusesTheLink) {
    // Only a string "auth" together with a boolean true completes the link; here the flag is a
    // string, a number or absent, the type is a number, or the whole frame is an array. The proof
    // is genuine in each case, so the refusal can only come from this last step.
    for (const json& ack : {json{{"type", "auth"}, {"ok", "frame"}}, json{{"type", 7}, {"ok", true}}, json{{"type", "auth"}, {"ok", 1}},
                            json{{"type", "auth"}}, json::array({"auth"})}) {
        FakeBridge bridge([](const json&) { return std::vector<json>{}; }, FakeBridge::genuine, ack);
        Relay r;
        r.sync.url = bridge.url();
        std::lock_guard io(r.sync.io_mu);
        const auto linked = bs::try_link(r.sync, r.sync.io);
        ASSERT_FALSE(linked) << ack.dump();
        EXPECT_EQ(linked.error(), common::Error::upstream("poignée de main du pont refusée")) << ack.dump();
        EXPECT_FALSE(r.sync.state.bridge_linked);
    }
}

TEST(BrowserSyncWire, ServerEndOfTheConnectionIsFoundInTheSocketTables) {
    FakeBridge bridge([](const json&) { return std::vector<json>{}; });
    Relay r;
    r.sync.url = bridge.url();
    // Starts at a value the check has to overwrite, so a relay that never asked about the owner
    // would fail the comparison.
    uid_t seen = 12345;
    r.sync.bridge_owner_ok = [&](uid_t uid) {
        seen = uid;
        return true;
    };
    std::lock_guard io(r.sync.io_mu);
    ASSERT_TRUE(bs::ensure(r.sync, r.sync.io));
    EXPECT_EQ(seen, ::geteuid());
}

// --- Owner commands ----------------------------------------------------------------------------

TEST(BrowserSyncOwner, PairingAndStatus) {
    Relay r;
    const std::string sid = "0123456789abcdef";
    // Captured by reference below and completed step by step. Without a signing key the extension
    // counts as missing or too old, with a short one as unreadable, and with a full-length one the
    // pairing succeeds.
    json health = {{"protocol", 1}, {"extensionConnected", true}, {"extension", {{"version", "1.2"}, {"caps", {"cookies"}}, {"sid", sid}}}};
    r.sync.health = [&] { return std::expected<json, common::Error>(health); };
    EXPECT_EQ(bs::pair(r.sync).error(), common::Error::upstream("extension Chrome non reliée, ou trop ancienne pour la copie (recharge-la)"));
    health["extension"]["sign_pub"] = "short";
    EXPECT_EQ(bs::pair(r.sync).error(), common::Error::upstream("clé d'extension illisible"));
    health["extension"]["sign_pub"] = pub_of('S');
    ASSERT_EQ(bs::pair(r.sync).value_or(""), sid);
    EXPECT_TRUE(r.sync.state.copy_requested);
    // Read back from disk: the pairing is saved by pair itself, without waiting for a cycle.
    EXPECT_EQ(bs::load(r.sync.dir).paired->sid, sid);

    r.sync.state.pending_cuts["zz"] = "app";
    // The two bridge fields are independent: no WebSocket link is up, while the health request
    // succeeds. Machine "zz" is known only by its pending cut and is still listed, with no sites,
    // so the owner can see that the cut has not gone through.
    EXPECT_EQ(bs::status(r.sync, "9.9").to_json().dump(),
              R"({"bridge":false,"bridge_http":true,"bridge_protocol":1,"extension_connected":true,"extension_version":"1.2",)"
              R"("extension_disk_version":"9.9","cookies_cap":true,"paired_sid":"0123456789abcdef","extension_sid":"0123456789abcdef",)"
              R"("alert":null,"machines":[{"machine":"zz","sites":0,"last_push_ms":null,"last_error":null,"cut_pending":true}],)"
              R"("app_fingerprint":")" + r.sync.signer->fingerprint() + R"("})");

    r.sync.health = [] { return std::expected<json, common::Error>(std::unexpected(common::Error::upstream("down"))); };
    // With the health request failing, whatever depends on it becomes null or false, but the
    // pairing comes from the relay's own state and is still shown.
    EXPECT_TRUE(bs::status(r.sync, std::nullopt).to_json().dump().starts_with(
              R"({"bridge":false,"bridge_http":false,"bridge_protocol":null,"extension_connected":false,"extension_version":null,)"
              R"("extension_disk_version":null,"cookies_cap":false,"paired_sid":"0123456789abcdef")"));
}

TEST(BrowserSyncOwner, PairingHandsTheExtensionTheAppKeyAndItsRefusalIsShown) {
    // Atomic because the script reads it on the bridge's thread while the test changes it.
    std::atomic<bool> app_known{false};
    FakeBridge bridge([&](const json& command) -> std::vector<json> {
        const std::string action = command["action"];
        if (action == "cookie_sync_pair") return {result(command, {{"ok", false}, {"reason", "confirm_in_chrome"}})};
        if (action == "cookie_sync_config" && !app_known) return {result(command, {{"ok", false}, {"sites", 0}, {"reason", "app_unpaired"}})};
        if (action == "cookie_sync_config") return {result(command, {{"ok", true}, {"sites", 0}})};
        return {result(command, json::object())};
    });
    Relay r;
    r.sync.url = bridge.url();
    const std::string sid = "0123456789abcdef";
    r.sync.health = [&] {
        return std::expected<json, common::Error>(json{{"extension", {{"version", "1"}, {"sid", sid}, {"sign_pub", pub_of('S')}}}});
    };
    r.dudoves->daemons["local"] = [](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
        return reply(200, json::object());
    };
    ASSERT_EQ(bs::pair(r.sync).value_or(""), sid);
    test_support::LogCapture logs;
    // Two cycles on purpose. The refused configuration is sent again in each, while the key is
    // offered once and the alert logged once, so the owner is not asked over and over.
    bs::tick(r.sync);
    bs::tick(r.sync);
    const auto commands = bridge.commands();
    std::vector<json> offers, configs;
    for (const auto& c : commands) {
        if (c["action"] == "cookie_sync_pair") offers.push_back(c["payload"]);
        if (c["action"] == "cookie_sync_config") configs.push_back(c["payload"]);
    }
    ASSERT_EQ(offers.size(), 1u) << "offered once per pairing";
    EXPECT_EQ(offers[0], json({{"app_pub", r.sync.signer->public_text()}}));
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0]["app_kid"], r.sync.signer->kid());
    EXPECT_EQ(configs[0]["config"], R"({"machines":[]})");
    EXPECT_TRUE(verifies(*r.sync.signer, "cookie_sync_config", configs[0]));
    // Both configurations have the same content, yet the second must carry a later time, so it
    // cannot be confused with a repeat of the first.
    EXPECT_LT(configs[0]["issued_ms"].get<std::int64_t>(), configs[1]["issued_ms"].get<std::int64_t>());
    EXPECT_EQ(logs.count("l'extension ne connaît pas la clé de cette app — appairage à refaire"), 1u);
    const auto shown = bs::status(r.sync, std::nullopt);
    EXPECT_EQ(shown.alert, std::string(bs::APP_UNPAIRED_ALERT));
    EXPECT_EQ(shown.app_fingerprint, r.sync.signer->fingerprint());
    EXPECT_EQ(r.sync.io.copy_answer->error().text, "app_unpaired");

    app_known = true;
    // One accepted configuration is enough to clear the alert; no new pairing is started from the
    // app.
    bs::tick(r.sync);
    EXPECT_EQ(bs::status(r.sync, std::nullopt).alert, std::nullopt) << "the owner confirmed in Chrome";
}

// The extension's answer to the app's key is outside input: "paired" of another type is no pairing,
// and never throws.
TEST(BrowserSyncOwner, APairingAnswerOfAnotherShapeIsNoPairing) {
    // Only a JSON true means already paired. The string and the number 1 are treated like no
    // answer, so the owner is told to confirm in Chrome.
    const struct {
        json answer;
        const char* told;
    } cases[] = {{json{{"paired", true}}, "extension déjà appairée à cette app"},
                 {json{{"paired", "oui"}}, "clé de l'app proposée à l'extension — à confirmer dans Chrome"},
                 {json{{"paired", 1}}, "clé de l'app proposée à l'extension — à confirmer dans Chrome"}};
    for (const auto& c : cases) {
        FakeBridge bridge([&](const json& command) -> std::vector<json> {
            if (command["action"] == "cookie_sync_pair") return {result(command, c.answer)};
            return {result(command, {{"ok", true}, {"sites", 0}})};
        });
        Relay r;
        r.sync.url = bridge.url();
        const std::string sid = "0123456789abcdef";
        r.sync.health = [&] {
            return std::expected<json, common::Error>(json{{"extension", {{"version", "1"}, {"sid", sid}, {"sign_pub", pub_of('S')}}}});
        };
        r.dudoves->daemons["local"] = [](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
            return reply(200, json::object());
        };
        ASSERT_EQ(bs::pair(r.sync).value_or(""), sid);
        test_support::LogCapture logs;
        bs::tick(r.sync);
        EXPECT_EQ(logs.count(c.told), 1u) << c.answer.dump();
    }
}

TEST(BrowserSyncOwner, ImmediateCopyWaitsForTheForwardingOrTimesOut) {
    const std::string kid = "00000000000000aa";
    std::atomic<bool> send_copy{true};
    FakeBridge bridge([&](const json& command) -> std::vector<json> {
        const std::string action = command["action"];
        if (action == "cookie_sync_config") return {result(command, {{"ok", true}, {"sites", 1}})};
        if (action != "cookie_sync_now") return {result(command, json::object())};
        // The extension's result comes first and the copy follows as an event. An "ok" in the
        // result is therefore not yet a delivery: copy_now goes on until the copy has been handed
        // to the machine.
        std::vector<json> out{result(command, {{"results", {{{"kid", kid}, {"site", "a.com"}, {"ok", true}}}}})};
        if (send_copy) {
            // The sealed part repeats the key and the site of the outer message, as the arrival
            // checks require.
            const json sealed = {{"kid", kid}, {"site", "a.com"}};
            const json payload = {{"kid", kid}, {"site", "a.com"}, {"sealed", sealed}};
            out.push_back(json{{"type", "event"}, {"event", "cookie_snapshot"}, {"payload", payload}});
        }
        return out;
    });
    Relay r;
    r.sync.url = bridge.url();
    r.sync.state.paired = bs::Paired{"1111111111111111", pub_of('P')};
    r.dudoves->remote = {"kt"};
    // The first PUT is answered with 410, which is reported as a refusal by the machine. The later
    // 409 means the daemon holds a newer copy and counts as success.
    std::uint16_t put_status = 410;
    r.dudoves->daemons["local"] = [](const FakeDudoves::Call&) -> std::expected<app::link::ApiReply, common::Error> {
        return reply(200, json::object());
    };
    r.dudoves->daemons["kt"] = [&](const FakeDudoves::Call& c) -> std::expected<app::link::ApiReply, common::Error> {
        if (c.method == "PUT") return reply(put_status);
        // This extension is already pinned, so the cycle skips the pinning step, for which this
        // daemon has no proper answers.
        return reply(200, sync_config(kid, {"a.com"}, {{"pinned", {"1111111111111111"}}}));
    };
    EXPECT_EQ(bs::copy_now(r.sync, "kt", "a.com"), "machine_refused");
    put_status = 409;
    EXPECT_EQ(bs::copy_now(r.sync, "kt", "a.com"), std::nullopt);
    EXPECT_EQ(bs::copy_now(r.sync, "m9", "a.com"), "not_listed");
    // The extension still reports "ok" for the site but sends no copy, so the wait runs out.
    send_copy = false;
    EXPECT_EQ(bs::copy_now(r.sync, "kt", "a.com"), "timeout") << "nothing reached a daemon";
    r.sync.state.paired.reset();
    EXPECT_EQ(bs::copy_now(r.sync, "kt", "a.com"), "unpaired");
}

TEST(BrowserSyncOwner, ImmediateCopyWithoutBridge) {
    Relay r;
    // The pairing is needed to get past the "unpaired" answer; the default URL, where nothing
    // listens, then gives the bridge's code.
    r.sync.state.paired = bs::Paired{"1111111111111111", pub_of('P')};
    EXPECT_EQ(bs::copy_now(r.sync, "kt", "a.com"), "bridge");
}

} // namespace
