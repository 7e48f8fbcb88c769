/*
 * Tests the API's HTTP server over real loopback sockets, mostly by sending raw request bytes and
 * checking status, body and connection end. A fixture starts a server on a free port with a small
 * echo route table; the tests build requests for it, send them through the shared client helpers
 * and parse the replies. The slot counters and the event bus are shared between test and server,
 * so a test can wait for a given load before it goes on. A gate behind "/block" keeps requests in
 * flight until the test releases them. Tests that need other deadlines start the server with their
 * own, and body limits and logged targets are also checked by direct calls.
 */
#include "api/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/hello.hpp"
#include "base/version.hpp"
#include "common/redact.hpp"
#include "http_client.hpp"
#include "log_capture.hpp"

namespace dudove::api {
namespace {

using common::json::Json;
using namespace std::chrono_literals;
using test_support::dial;
using test_support::roundtrip;
using test_support::parse_response;
using test_support::read_all;
using test_support::read_some;
using test_support::send_all;

// Given to the server at start, sent as the bearer token by request(), and an input of the proof
// that /hello returns.
constexpr std::string_view TOKEN = "tok-0123456789abcdef";

// A server on a free port whose route table echoes what it received; "/block" waits until the
// test opens the gate.
struct Server {
    // Shared with the endpoint, so the tests read the very counters the server updates.
    std::shared_ptr<Slots> slots = std::make_shared<Slots>();
    std::shared_ptr<events::Bus> bus = std::make_shared<events::Bus>();
    // Guards open, blocked and served_by, which connection threads and the test thread both touch.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Counts arrivals at "/block" and is not lowered when they leave, so wait_blocked(n) means n
    // since the server started.
    int blocked = 0;
    std::set<std::thread::id> served_by;
    std::uint16_t port = 0;
    // Stays empty when start() fails, which is why the destructor tests it before stopping and
    // joining.
    std::optional<Serving> serving;

    // Connection threads outlive the test's last read: let them finish (and log), then stop the
    // server and join its threads before the process tears down its logger.
    ~Server() {
        idle();
        if (serving) {
            serving->stop();
            serving->thread.join();
        }
    }

    // True once every slot is back (a thread gives its slot back just after closing).
    bool idle() const {
        // The deadline turns a slot that is not given back into a false result that a test can
        // assert on, instead of a hang.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (slots->open_connections.load() || slots->requests_in_flight.load() || slots->event_streams.load()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // The defaults are long enough for ordinary tests; tests about deadlines or pings pass short
    // values. A failed ASSERT only returns from this function, leaving port at 0 and serving
    // empty.
    void start(std::chrono::milliseconds head = 5s, std::chrono::milliseconds body = 10s,
               std::chrono::milliseconds ping = 15s) {
        // The handler captures this and runs on connection threads, so the Server must outlive
        // them; the destructor's join sees to that.
        Endpoint ep{slots, bus, [this](const Req& r) { return answer(r); }, head, body, ping};
        // Port 0 lets the system choose a free port, so tests can run side by side; the chosen one
        // is read back from the result.
        auto s = serve_endpoint(std::move(ep), 0, std::string(TOKEN));
        ASSERT_TRUE(s) << s.error();
        port = s->port;
        serving = std::move(*s);
    }

    // Runs on several connection threads at once. The first lock ends with its own block because
    // "/block" locks the same mutex again, and std::mutex is not recursive.
    Reply answer(const Req& r) {
        {
            std::lock_guard lock(mu);
            served_by.insert(std::this_thread::get_id());
        }
        const Path p = split_target(r.url);
        if (p.segments[0] == "block") {
            std::unique_lock lock(mu);
            ++blocked;
            // One condition variable serves both the test in wait_blocked() and the requests
            // waiting at the gate, so notify_all is needed to be sure the right waiter wakes.
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        }
        // "/block" is not in this list: once the gate opens, such a request falls through to the
        // 404 below, and the tests expect that status from it.
        if (p.segments[0] == "things" || r.method == "PUT" || r.url.starts_with("/optimizer"))
            return Reply{200, Json{{"method", r.method}, {"url", r.url}, {"len", r.body.size()},
                                   {"head", r.body.substr(0, 16)}}};
        // The query is left out of the message: "/events?x" gives "route inconnue: /events".
        // Without a "?", find returns npos and substr keeps the whole target.
        return err(404, "route inconnue: " + r.url.substr(0, r.url.find('?')));
    }

    // Waits without a deadline, so at least n "/block" requests must already be on their way from
    // other threads or sockets.
    void wait_blocked(int n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return blocked >= n; });
    }
    // The gate stays open afterwards: later "/block" requests pass straight through.
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // line comes without its line end, while each header in extra must bring its own "\r\n". The
    // last "\r\n" closes the head, so a caller appends a body directly to the result.
    std::string request(std::string_view line, std::string_view extra = "", bool token = true) const {
        std::string r = std::string(line) + "\r\nHost: " + host() + "\r\n";
        if (token) r += "Authorization: Bearer " + std::string(TOKEN) + "\r\n";
        return r + std::string(extra) + "\r\n";
    }
};

// Exactly 32 digits, the shortest nonce that is accepted; the refusal table cuts or repeats it to
// reach the other lengths.
std::string nonce32() { return "0123456789abcdef0123456789abcdef"; }

struct Case {
    const char* name;
    std::string request; // built from the server's port
    int status;
    std::string body; // exact JSON, or empty to skip
};

class ApiHttpTest : public ::testing::Test {
protected:
    // A fatal failure inside start() makes GoogleTest skip the test body, so the tests can rely on
    // a running server.
    void SetUp() override { srv.start(); }
    Server srv;

    // Takes the host apart from the server so that tests can send a wrong one, and sends no token
    // because /hello does not ask for one.
    std::string hello(std::string_view query, std::string_view host) const {
        return "GET /hello" + std::string(query) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    }
};

TEST_F(ApiHttpTest, HelloProvesTheToken) {
    const std::string n = nonce32();
    // With two nonce parameters the first one counts: the expected proof is computed from n, not
    // from "ff". The unknown x is ignored.
    auto r = parse_response(roundtrip(srv.port, hello("?x=1&nonce=" + n + "&nonce=ff", srv.host())));
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as exact text, so the order of the keys and the absence of blanks are part of what
    // is checked.
    const std::string want = "{\"port\":" + std::to_string(srv.port) + ",\"proof\":\"" +
                             dudove::hello::proof(TOKEN, srv.port, n) + "\",\"service\":\"kestrune-dudove\",\"version\":\"" +
                             std::string(dudove::VERSION) + "\"}";
    EXPECT_EQ(r.body, want);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    // The same nonce gives the same proof again.
    EXPECT_EQ(parse_response(roundtrip(srv.port, hello("?nonce=" + n, srv.host()))).body, want);
}

TEST_F(ApiHttpTest, RefusalsTable) {
    // The nonce cases derive from these 32 digits: substr(1) leaves 31, four copies make 128, and
    // one more "a" makes 129. The upper-case case drops one digit and adds "A", so its length
    // stays 32 and only the capital can be refused.
    const std::string n = nonce32();
    const std::string nonce_err = R"({"error":"nonce : 32 à 128 chiffres hexadécimaux minuscules"})";
    const std::string host_err = R"({"error":"host interdit"})";
    const std::string unauth = R"({"error":"unauthorized"})";
    const std::string port = std::to_string(srv.port);
    const std::string H = "Host: " + srv.host() + "\r\n";
    const std::string A = "Authorization: Bearer " + std::string(TOKEN) + "\r\n";
    // Adds the blank line that ends the head; a case with a body appends it after this call.
    auto raw = [](std::string s) { return s + "\r\n"; };
    // Most refusals carry a valid host and token, so that only the tested fault can cause them.
    // "length over 64 bits" is 2^64, one more than an unsigned 64-bit value holds. "length spaced"
    // sends "hello+extra" with a length of 5: the blanks around the number are accepted, five
    // bytes are read and the rest is ignored, hence "len":5. In "wrong then right" a second
    // Authorization header with the right token is enough.
    const std::vector<Case> cases = {
        {"nonce 31", hello("?nonce=" + n.substr(1), srv.host()), 400, nonce_err},
        {"nonce 129", hello("?nonce=" + n + n + n + n + "a", srv.host()), 400, nonce_err},
        {"nonce 128", hello("?nonce=" + n + n + n + n, srv.host()), 200, ""},
        {"nonce upper", hello("?nonce=" + n.substr(1) + "A", srv.host()), 400, nonce_err},
        {"nonce absent", hello("", srv.host()), 400, nonce_err},
        {"host capitals", hello("?nonce=" + n, "LOCALHOST:" + port), 200, ""},
        {"host without port", hello("?nonce=" + n, "localhost"), 403, host_err},
        {"host ipv6", hello("?nonce=" + n, "[::1]:" + port), 403, host_err},
        {"host missing", raw("GET /hello?nonce=" + n + " HTTP/1.1\r\n"), 403, host_err},
        {"host doubled", raw("GET /things HTTP/1.1\r\n" + H + H + A), 403, host_err},
        {"no token", raw("GET /things HTTP/1.1\r\n" + H), 401, unauth},
        {"lower-case scheme", raw("GET /things HTTP/1.1\r\n" + H + "Authorization: bearer " + std::string(TOKEN) + "\r\n"),
         401, unauth},
        {"token prefix", raw("GET /things HTTP/1.1\r\n" + H + "Authorization: Bearer tok\r\n"), 401, unauth},
        {"trailing spaces", raw("GET /things HTTP/1.1\r\n" + H + "authorization: Bearer " + std::string(TOKEN) + "   \r\n"),
         200, ""},
        {"wrong then right", raw("GET /things HTTP/1.1\r\n" + H + "Authorization: Bearer x\r\n" + A), 200, ""},
        {"events without token", raw("GET /events HTTP/1.1\r\n" + H), 401, unauth},
        {"events with query", raw("GET /events?x HTTP/1.1\r\n" + H + A), 404, R"({"error":"route inconnue: /events"})"},
        {"post hello", raw("POST /hello HTTP/1.1\r\n" + H + A), 404, R"({"error":"route inconnue: /hello"})"},
        {"http 1.0", raw("GET /things HTTP/1.0\r\n" + H + A), 200, ""},
        {"http 2", raw("GET /things HTTP/2\r\n" + H + A), 400, R"({"error":"version HTTP non gérée"})"},
        {"two spaces", raw("GET  /things HTTP/1.1\r\n" + H + A), 400, R"({"error":"version HTTP non gérée"})"},
        {"two pieces", raw("GET /things\r\n" + H + A), 400, R"({"error":"ligne de requête invalide"})"},
        {"transfer-encoding", raw("POST /things HTTP/1.1\r\n" + H + A + "Transfer-Encoding: identity\r\n"), 411,
         R"x({"error":"Content-Length requis (pas de corps chunked)"})x"},
        {"length signed", raw("POST /things HTTP/1.1\r\n" + H + A + "Content-Length: +5\r\n") + "hello", 400,
         R"({"error":"Content-Length invalide"})"},
        {"length empty", raw("POST /things HTTP/1.1\r\n" + H + A + "Content-Length:\r\n"), 400,
         R"({"error":"Content-Length invalide"})"},
        {"length over 64 bits", raw("POST /things HTTP/1.1\r\n" + H + A + "Content-Length: 18446744073709551616\r\n"),
         400, R"({"error":"Content-Length invalide"})"},
        {"length doubled", raw("POST /things HTTP/1.1\r\n" + H + A + "Content-Length: 5\r\ncontent-length: 5\r\n") +
                               "hello",
         400, R"({"error":"Content-Length en double"})"},
        {"invalid utf-8 in a header", raw("GET /things HTTP/1.1\r\n" + H + A + "X-Name: caf\xe9\r\n"), 200, ""},
        {"length spaced", raw("POST /things HTTP/1.1\r\n" + H + A + "Content-Length:  5 \r\n") + "hello+extra", 200,
         R"({"head":"hello","len":5,"method":"POST","url":"/things"})"},
    };
    for (const Case& c : cases) {
        // Each case uses a connection of its own, since the server closes after one reply.
        auto r = parse_response(roundtrip(srv.port, c.request));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.name;
        }
    }
}

// A reply held back for the end of its connection is never held longer: once the reply is read,
// the connection already reads as closed.
TEST_F(ApiHttpTest, TheReplyArrivesWithTheEndOfItsConnection) {
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"route", srv.request("GET /things HTTP/1.1"), 200},
        {"hello", hello("?nonce=" + nonce32(), srv.host()), 200},
        {"refused", srv.request("GET /things HTTP/1.1", "", false), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = dial(srv.port);
        ASSERT_TRUE(send_all(fd.get(), c.request));
        char buf[65536];
        // A single recv must bring head and body together: the checks below parse just these bytes
        // and compare the body with the announced length.
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        const auto r = parse_response(std::string(buf, static_cast<std::size_t>(n)));
        EXPECT_EQ(r.status, c.status);
        // 16 is the length of "Content-Length: "; stoul then stops at the line end.
        EXPECT_EQ(r.body.size(), std::stoul(r.head.substr(r.head.find("Content-Length: ") + 16)));
        // With MSG_DONTWAIT, 0 means that the end of the stream has already arrived; a connection
        // still open would give -1.
        EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
    }
}

// A head that comes in several writes is read to its blank line, wherever the cut falls.
TEST_F(ApiHttpTest, HeadInPiecesIsServed) {
    const std::string whole = srv.request("GET /things HTTP/1.1");
    const std::size_t blank = whole.find("\r\n\r\n");
    // The cuts fall after "GET /", between the first "\r" and "\n" of the blank line, and before
    // its last "\n", so the end marker itself arrives split.
    for (std::size_t cut : {std::size_t{5}, blank + 1, blank + 3}) {
        auto fd = dial(srv.port);
        ASSERT_TRUE(send_all(fd.get(), whole.substr(0, cut)));
        // Gives the server time to read the first piece alone; without the pause both writes could
        // arrive as one.
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(send_all(fd.get(), whole.substr(cut)));
        EXPECT_EQ(parse_response(read_all(fd.get())).status, 200) << "cut at " << cut;
    }
}

TEST_F(ApiHttpTest, HeadOver16KiBIsRefusedAtOnce) {
    // Token and route are valid, so only the size of the head can cause the refusal.
    const std::string filler = "X-Filler: " + std::string(40'000, 'a') + "\r\n";
    auto r = parse_response(roundtrip(srv.port, srv.request("GET /things HTTP/1.1", filler)));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"en-tête trop gros"})");
}

TEST_F(ApiHttpTest, BodiesAtEachLimitAreReadAndOneMoreIsRefusedUnread) {
    struct L {
        const char* method;
        const char* target;
        // Each target reaches an echoing branch of answer(): "things", the "/optimizer" prefix or
        // the PUT method. An accepted body therefore comes back as its length.
        std::size_t limit;
    } cases[] = {
        {"POST", "/things", 1'048'576},
        {"POST", "/optimizer/runs", 8'388'608},
        {"PUT", "/browser/cookies", 1'463'660},
        {"PUT", "/agents/ada/avatar", 2'797'228},
    };
    for (const auto& c : cases) {
        const std::string line = std::string(c.method) + " " + c.target + " HTTP/1.1";
        auto at = parse_response(
            roundtrip(srv.port, srv.request(line, "Content-Length: " + std::to_string(c.limit) + "\r\n") +
                                    std::string(c.limit, 'b')));
        EXPECT_EQ(at.status, 200) << c.target;
        EXPECT_EQ(Json::parse(at.body)["len"], c.limit) << c.target;
        // One byte over: refused from the head alone, no body sent.
        auto over = parse_response(
            roundtrip(srv.port, srv.request(line, "Content-Length: " + std::to_string(c.limit + 1) + "\r\n")));
        EXPECT_EQ(over.status, 413) << c.target;
        EXPECT_EQ(over.body, R"({"error":"corps trop gros"})");
    }
}

// Checks the rule by direct calls, including forms that look alike. The query is ignored, even
// when it holds a slash. "/optimizer/runs/" with its last slash gets the default of 1,048,576,
// while the avatar path accepts extra slashes at both ends. An empty agent name still counts as a
// segment, so "/agents//avatar" has the larger limit, but "/agents/avatar" and
// "/agents/a/b/avatar" do not.
TEST(ApiHttpLimitsTest, MaxBodyTable) {
    struct L {
        const char* method;
        const char* target;
        std::uint64_t want;
    } cases[] = {
        {"POST", "/optimizer/runs", 8'388'608},   {"POST", "/optimizer/runs?x=1", 8'388'608},
        {"GET", "/optimizer/runs", 1'048'576},    {"POST", "/optimizer/runs/", 1'048'576},
        {"PUT", "/browser/cookies", 1'463'660},   {"PUT", "/agents/a/avatar", 2'797'228},
        {"PUT", "//agents/a/avatar/", 2'797'228}, {"POST", "/agents/a/avatar", 1'048'576},
        {"PUT", "/agents//avatar", 2'797'228},    {"PUT", "/agents/a/b/avatar", 1'048'576},
        {"PUT", "/agents/avatar", 1'048'576},     {"PUT", "/agents/a/avatar?x=/", 2'797'228},
        {"PUT", "/agents/a/avatars", 1'048'576},
    };
    for (const auto& c : cases) EXPECT_EQ(max_body(c.method, c.target), c.want) << c.method << " " << c.target;
}

TEST_F(ApiHttpTest, ExpectContinue) {
    auto fd = dial(srv.port);
    // The capital in "100-Continue" shows that the value is compared without regard to case. The
    // body is held back, so the server has to answer before it gets one.
    send_all(fd.get(), srv.request("POST /things HTTP/1.1", "Content-Length: 5\r\nExpect: 100-Continue\r\n"));
    // The interim answer is exactly 25 bytes long; reading no more leaves the final reply intact
    // for read_all.
    EXPECT_EQ(read_some(fd.get(), 25), "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd.get(), "hello");
    EXPECT_EQ(parse_response(read_all(fd.get())).status, 200);
    // With the body already sent, no interim answer.
    auto whole = roundtrip(srv.port,
                          srv.request("POST /things HTTP/1.1", "Content-Length: 5\r\nExpect: 100-continue\r\n") + "hello");
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK")) << whole;
}

TEST_F(ApiHttpTest, ShortBodyIsRefused) {
    auto fd = dial(srv.port);
    // Three of the ten announced bytes are sent, then SHUT_WR ends the sending side only, so the
    // refusal can still be read on this socket.
    send_all(fd.get(), srv.request("POST /things HTTP/1.1", "Content-Length: 10\r\n") + "abc");
    ::shutdown(fd.get(), SHUT_WR);
    auto r = parse_response(read_all(fd.get()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"corps incomplet"})");
}

TEST(ApiHttpSlowTest, SlowBodyAndSlowHeadAreRefusedAtTheirDeadlines) {
    Server srv;
    srv.start(300ms, 300ms);
    auto body = dial(srv.port);
    // The socket stays open and silent, so only the body deadline can end the server's wait.
    send_all(body.get(), srv.request("POST /things HTTP/1.1", "Content-Length: 10\r\n") + "abc");
    auto r = parse_response(read_all(body.get()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"corps incomplet"})");

    auto head = dial(srv.port);
    // The request line takes 22 bytes, so the filler brings the head to exactly 16,384 with no
    // blank line. That is not yet too big, and the refusal comes from the head deadline instead.
    send_all(head.get(), "GET /things HTTP/1.1\r\n" + std::string(16'384 - 22, 'h'));
    auto h = parse_response(read_all(head.get()));
    EXPECT_EQ(h.status, 400);
    EXPECT_TRUE(Json::parse(h.body)["error"].get<std::string>().starts_with("lecture de l'en-tête: ")) << h.body;
}

TEST_F(ApiHttpTest, InFlightCapAndSlotsComeBack) {
    std::vector<std::future<std::string>> blocked;
    // std::launch::async gives each request a thread of its own. A deferred one would not run
    // before get(), and wait_blocked(64) would wait for ever.
    for (int i = 0; i < 64; ++i)
        blocked.push_back(std::async(std::launch::async, [&] { return roundtrip(srv.port, srv.request("GET /block HTTP/1.1")); }));
    srv.wait_blocked(64);
    auto r = parse_response(roundtrip(srv.port, srv.request("GET /things HTTP/1.1")));
    // EXPECT rather than ASSERT matters until release(): leaving the test early would destroy the
    // futures, and their destructors wait for requests that are still held at the gate.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"trop de connexions"})");
    // /hello holds no request slot.
    EXPECT_EQ(parse_response(roundtrip(srv.port, hello("?nonce=" + nonce32(), srv.host()))).status, 200);
    srv.release();
    for (auto& f : blocked) EXPECT_EQ(parse_response(f.get()).status, 404);
    EXPECT_EQ(parse_response(roundtrip(srv.port, srv.request("GET /things HTTP/1.1"))).status, 200);
    EXPECT_TRUE(srv.idle());
}

// One client after another, as the app asks: every request is answered while the connection
// threads take turns, and the turns go round more than one thread.
TEST_F(ApiHttpTest, OneClientAtATimeIsServedByThreadsTakingTurns) {
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(parse_response(roundtrip(srv.port, srv.request("GET /things HTTP/1.1"))).status, 200) << i;
    }
    // served_by is written by connection threads under the same mutex.
    std::lock_guard lock(srv.mu);
    // The number of threads is checked only where at least three can run at once;
    // hardware_concurrency() may also return 0 when it is unknown, which skips the check.
    if (std::thread::hardware_concurrency() >= 3) {
        EXPECT_GE(srv.served_by.size(), 2u);
    }
}

// Silent connections must outlive the slowest set-up of all 128 of them on a loaded machine.
class ApiHttpCapTest : public ApiHttpTest {
protected:
    void SetUp() override { srv.start(120s); }
};

TEST_F(ApiHttpCapTest, ConnectionCapCutsTheConnectionWaitingLongestOnItsHead) {
    const std::string bare_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Opens n silent connections, then waits until the server has counted 128. The wait is needed
    // because a connect can succeed before the server has accepted the connection. Connections are
    // appended in the order they were opened, so a lower index means a longer wait.
    auto fill = [&](std::vector<common::UniqueFd>& idle, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) idle.push_back(dial(srv.port));
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (srv.slots->open_connections.load() < 128 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return srv.slots->open_connections.load() == 128;
    };
    // 128 silent connections hold every unauthenticated place.
    std::vector<common::UniqueFd> idle;
    ASSERT_TRUE(fill(idle, 128));
    // A complete request still gets one: the oldest silent connection is cut with the bare 503.
    EXPECT_EQ(parse_response(roundtrip(srv.port, srv.request("GET /things HTTP/1.1"))).status, 200);
    // Trace of the steps below: idle[0] is cut and one new connection restores 128; /hello then
    // cuts idle[1], and another refill follows. idle[2] authenticates and leaves the count, so one
    // more refill is needed, and the next victim is idle[3] although idle[2] is older.
    EXPECT_EQ(read_all(idle[0].get()), bare_503);
    ASSERT_TRUE(fill(idle, 1));
    EXPECT_EQ(parse_response(roundtrip(srv.port, hello("?nonce=" + nonce32(), srv.host()))).status, 200);
    EXPECT_EQ(read_all(idle[1].get()), bare_503);
    // An authenticated connection has left the count and can no longer be cut.
    ASSERT_TRUE(fill(idle, 1));
    send_all(idle[2].get(), srv.request("GET /block HTTP/1.1"));
    // Once the request is inside answer() its token has been accepted, so the refill below starts
    // from the lowered count.
    srv.wait_blocked(1);
    ASSERT_TRUE(fill(idle, 1));
    EXPECT_EQ(parse_response(roundtrip(srv.port, srv.request("GET /things HTTP/1.1"))).status, 200);
    EXPECT_EQ(read_all(idle[3].get()), bare_503);
    srv.release();
    EXPECT_EQ(parse_response(read_all(idle[2].get())).status, 404);
    // Closing the silent clients ends their connections now; the head deadline of 120 s is far
    // beyond the 10 s that the server's destructor waits.
    idle.clear();
}

TEST(ApiHttpLogTest, LoggedTargetsAreMaskedAndCut) {
    const std::string M(common::redact::mask);
    const std::string long_target = "/x?q=" + std::string(16'000, 'a');
    // A value that looks like a secret hides its parameter name too, while "password" keeps its
    // name and loses only the value. The long target keeps 199 characters, here "/x?q=" and 194 of
    // the "a"s, followed by an ellipsis.
    const struct {
        std::string target, logged;
    } cases[] = {
        {"/agents/ada?x=1", "/agents/ada?x=1"},
        {"/search?q=ghp_abcdefghijklmnop", "/search?" + M},
        {"/login?user=a&password=hunter2", "/login?user=a&password=" + M},
        {long_target, long_target.substr(0, 199) + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(logged_target(c.target), c.logged) << c.target.substr(0, 40);
}

// 15 000 unauthenticated requests with 16 KB targets: a few throttled lines, targets cut and
// masked, never one line per request.
TEST(ApiHttpLogTest, AFloodOfRefusalsAddsLittleLog) {
    // Declared before the server and so destroyed after it: the capture is still in place while
    // the connection threads finish logging.
    test_support::LogCapture capture;
    Server srv;
    srv.start();
    const std::string request = "GET /search?q=ghp_abcdefghijklmnop" + std::string(16'000, 'a') +
                                " HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n";
    // 15,000 divides evenly by 8, giving 1,875 requests per client; a remainder would be lost and
    // the total below would not match.
    constexpr int REQUESTS = 15'000, CLIENTS = 8;
    // Atomic because all client threads add to them.
    std::atomic<int> refused{0}, other{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < REQUESTS / CLIENTS; ++i) {
                const auto r = parse_response(roundtrip(srv.port, request));
                if (r.status == 401) ++refused;
                else ++other;
            }
        });
    }
    for (auto& t : clients) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    // A connection thread may log after the client has read its reply, so the log is read only
    // once every slot is back.
    ASSERT_TRUE(srv.idle());
    const std::string log = capture.text();
    const auto lines = capture.matching("requête sans jeton valide");
    std::printf("flood: %d requests refused 401 in %.2f s; log %zu bytes, %zu lines of 401\n", refused.load(),
                took.count(), log.size(), lines.size());
    EXPECT_EQ(refused.load(), REQUESTS);
    EXPECT_EQ(other.load(), 0);
    EXPECT_LT(log.size(), 1'000'000u);
    // Allows about one line per second plus two: a flood of 3.4 s may leave at most 5 lines.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(took.count()) + 2);
    EXPECT_EQ(log.find("ghp_"), std::string::npos);
    for (const auto& line : lines) EXPECT_LT(line.size(), 300u) << line.substr(0, 80);
    // A quick flood may leave a single line, and then there is no later one to carry the repeat
    // count.
    if (lines.size() > 1) {
        EXPECT_NE(lines[1].find(" repeated="), std::string::npos) << lines[1].substr(0, 80);
    }
}

// A listener on [::1]:port, or the error number.
std::pair<common::UniqueFd, int> listen6(std::uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {common::UniqueFd(), errno};
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
        return {common::UniqueFd(), errno};
    return {std::move(fd), 0};
}

// Reads back the port that the system chose when the socket was bound to port 0.
std::uint16_t port_of(int fd) {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin6_port);
}

TEST(ApiHttpIpv6Test, TheIpv6LoopbackOfThePortIsHeldToo) {
    // The probe listener is a temporary that closes at the end of the condition, so it holds no
    // port during the test.
    if (!listen6(0).first) GTEST_SKIP() << "no IPv6 loopback on this machine";
    Server srv;
    srv.start();
    // No other process can wait on [::1]:port for a client that dialled "localhost".
    EXPECT_EQ(listen6(srv.port).second, EADDRINUSE);
    // Such a client reaches the daemon itself.
    common::UniqueFd c(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(srv.port);
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string n = nonce32();
    // The client arrives over IPv6 but names "localhost", since a Host of "[::1]" is refused with
    // 403.
    send_all(c.get(), "GET /hello?nonce=" + n + " HTTP/1.1\r\nHost: localhost:" + std::to_string(srv.port) + "\r\n\r\n");
    auto r = parse_response(read_all(c.get()));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(dudove::hello::proof(TOKEN, srv.port, n)), std::string::npos) << r.body;

    // A port whose [::1] side someone else holds is refused as a whole.
    auto [squatter, err] = listen6(0);
    ASSERT_TRUE(squatter) << err;
    const std::uint16_t taken = port_of(squatter.get());
    // The handler is left empty because the endpoint is expected to fail before any request can
    // reach it.
    auto refused = serve_endpoint(Endpoint{std::make_shared<Slots>(), std::make_shared<events::Bus>(), {}}, taken, "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "écoute [::1]:" + std::to_string(taken) + ": Address already in use");
}

TEST(ApiHttpEventsTest, StreamDeliversEventsPingsAndCapsAt16) {
    Server srv;
    // A ping every 200 ms keeps the test short and lets the last check pass: departed clients are
    // noticed at a ping, and the default of 15 s is longer than the 10 s idle() waits.
    srv.start(5s, 10s, 200ms);
    auto fd = dial(srv.port);
    send_all(fd.get(), srv.request("GET /events HTTP/1.1"));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                             "Connection: close\r\n\r\n";
    EXPECT_EQ(read_some(fd.get(), head.size()), head);
    while (srv.slots->event_streams.load() < 1) std::this_thread::yield();
    // The stream subscribes before writing its head, so this event is delivered.
    srv.bus->emit(events::Event(events::Event::AgentChanged{"ada"}));
    const std::string data = "data: {\"kind\":\"agent_changed\",\"agent\":\"ada\"}\n\n";
    // Reading exactly one event's length leaves the stream at the start of the next message, here
    // the ping of 8 bytes.
    EXPECT_EQ(read_some(fd.get(), data.size()), data);
    EXPECT_EQ(read_some(fd.get(), 8), ": ping\n\n");

    std::vector<common::UniqueFd> more;
    // Fifteen more streams join the first to fill the 16 places. Reading each head makes sure the
    // stream has been accepted before the seventeenth request is sent.
    for (int i = 0; i < 15; ++i) {
        more.push_back(dial(srv.port));
        send_all(more.back().get(), srv.request("GET /events HTTP/1.1"));
        EXPECT_EQ(read_some(more.back().get(), head.size()), head);
    }
    auto r = parse_response(roundtrip(srv.port, srv.request("GET /events HTTP/1.1")));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"trop de flux SSE"})");
    // Clients that leave are noticed at the next ping and give their place back.
    more.clear();
    fd.reset();
    EXPECT_TRUE(srv.idle());
}

} // namespace
} // namespace dudove::api
