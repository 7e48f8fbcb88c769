// The agents relay against a loopback stand-in of the app's control point: it records the one
// request line and answers what the test scripts.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "home.hpp"
#include "mcp_support.hpp"
#include "mcp/relay.hpp"
#include "mcp/server.hpp"

namespace {

using app::mcp::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::size_t REPLY_BYTES = app::mcp::REPLY_MAX_BYTES;

// Listens on run/control.sock; each connection gets the next scripted answer (bytes written as
// given, then the connection closed), unless the answer is "hold", which keeps it open unanswered.
class ControlPoint {
public:
    // Binding and listening come before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not run yet.
    ControlPoint(const fs::path& socket, std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_.get(), 4), 0);
        thread_ = std::jthread([this] {
            for (const auto& answer : answers_) {
                // accept fails once the destructor shuts the socket down, which ends the loop even
                // when scripted answers are left over.
                common::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn) return;
                std::string line;
                // Reading byte by byte stops exactly at the line feed; waiting for the end of the
                // stream would block on a client that keeps its side open for the answer.
                char c;
                while (::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
                {
                    // The line is recorded before the answer goes out, so a test that has its
                    // answer in hand finds the request in lines().
                    std::lock_guard lock(mu_);
                    lines_.push_back(line);
                }
                if (answer == "hold") {
                    // Moved into a member because conn would close at the end of this pass, and
                    // the client would see an end of stream instead of silence.
                    held_.push_back(std::move(conn));
                    continue;
                }
                // The relay may hang up first (a reply too long): no SIGPIPE for the test.
                for (std::size_t sent = 0; sent < answer.size();) {
                    // send may take part of the bytes, which matters for the answers of 100 kB and
                    // more, so the loop goes on from where it stopped.
                    const ssize_t n = ::send(conn.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
        });
    }
    // Shutting the socket down wakes a thread blocked in accept; without it the join would wait
    // for a connection that does not come.
    ~ControlPoint() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    // Returns a copy taken under the lock, since the thread may still be adding lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    common::UniqueFd fd_;
    std::vector<std::string> answers_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<common::UniqueFd> held_;
    // Declared last, so it is destroyed before the members its loop uses.
    std::jthread thread_;
};

// Starts each test with a token file and a key in place but no socket: a test that wants an open
// app builds a ControlPoint on sock(). The key is state of the process, not of the fixture, so
// SetUp sets it again after tests that cleared it.
class Relay : public mcp_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(run_dir());
        // The spaces and the line feed are there on purpose: the requests compared below carry the
        // bare "jeton-42".
        spit(run_dir() / "control.token", "  jeton-42\n");
        app::mcp::set_key("clé-7");
    }
    fs::path run_dir() const { return root() / "run"; }
    fs::path sock() const { return run_dir() / "control.sock"; }
};

// The three scripted answers are an object, a string with no line feed after it, and a null
// followed by a second line. They are used up in order, one for each call.
TEST_F(Relay, SendsOneLineAndReadsOneAnswer) {
    set("KESTRUNE_TERM_ID", "t1");
    ControlPoint app(sock(), {"{\"ok\":{\"id\":\"lea\"}}\n", R"({"ok":"texte"})", "{\"ok\":null}\nsecond line\n"});
    // The capture ends before the first assertion, so a failure message still reaches the real
    // stderr.
    testing::internal::CaptureStderr();
    auto r = app::mcp::forward_agents("agents_agent_create", Json{{"name", "Léa"}});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // The inner parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma between the braces.
    EXPECT_EQ(*r, (Json{{"id", "lea"}}));
    EXPECT_TRUE(err.starts_with("[kestrune-mcp] agents tool=agents_agent_create outcome=ok elapsed=")) << err;
    // A reply cut by the end of the stream still counts; bytes after the first line are ignored.
    EXPECT_EQ(*app::mcp::forward_agents("agents_status", Json::object()), "texte");
    EXPECT_EQ(*app::mcp::forward_agents("agents_status", Json::object()), nullptr);
    const auto lines = app.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Keys come out in alphabetical order, the session is the value of KESTRUNE_TERM_ID, and
    // accented letters are sent as plain UTF-8, not as escapes.
    EXPECT_EQ(lines[0], R"({"args":{"name":"Léa"},"key":"clé-7","session":"t1","token":"jeton-42","tool":"agents_agent_create"})");
}

// A server that holds no key yet (the app opened after it started) asks for one before its call;
// a refused request for one is the call's failure, and the call is not sent.
TEST_F(Relay, WithoutAKeyTheServerAsksForOneFirst) {
    app::mcp::set_key(std::nullopt);
    const std::string refused = "clé refusée : ce serveur ne tourne sous aucune session de l'app";
    // Three connections for two calls: the first call asks for a key and then sends itself, the
    // second asks again and is refused.
    ControlPoint app(sock(), {R"({"ok":{"key":"k-neuve"}})" "\n", R"({"ok":"fait"})" "\n", Json{{"error", refused}}.dump() + "\n"});
    EXPECT_EQ(*app::mcp::forward_agents("agents_status", Json::object()), "fait");
    app::mcp::set_key(std::nullopt);
    EXPECT_EQ(app::mcp::forward_agents("agents_status", Json::object()).error(), refused);
    const auto lines = app.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"hello":true,"token":"jeton-42"})");
    // The call carries the key just received, which shows that it was kept between the two
    // connections.
    EXPECT_EQ(lines[1], R"({"args":{},"key":"k-neuve","token":"jeton-42","tool":"agents_status"})");
    // The last line is a request for a key like the first, so the second agents_status call did
    // not leave the relay.
    EXPECT_EQ(lines[2], lines[0]);
}

// An error wins over an ok in the same reply, and an error that is not a string is shown as its
// JSON text. The empty answer is a connection closed without a byte, which has its own message,
// apart from the one for unreadable JSON.
TEST_F(Relay, TheAppsRefusalsAndOddReplies) {
    ControlPoint app(sock(), {R"({"ok":1,"error":"Mode Agents coupé"})" "\n", R"({"error":{"code":3}})" "\n", "[1]\n",
                              "pas du json\n", "", std::string(70'000, ' ') + "{\"ok\":\"long\"}\n"});
    const std::vector<std::string> wanted = {"Mode Agents coupé", R"({"code":3})", "réponse de l'app sans ok ni error",
                                             "réponse de l'app illisible (JSON attendu)",
                                             "L'app Kestrune n'a rien répondu (fermée pendant l'appel ?)"};
    // Each pass uses up one scripted answer, so wanted must keep the order of the answers. The
    // sixth answer is left for the call after the loop.
    for (const auto& w : wanted) EXPECT_EQ(app::mcp::forward_agents("agents_status", Json::object()).error(), w);
    // Read over several chunks.
    EXPECT_EQ(*app::mcp::forward_agents("agents_status", Json::object()), "long");
    // Without KESTRUNE_TERM_ID there is no session key.
    EXPECT_EQ(app.lines().at(0), R"({"args":{},"key":"clé-7","token":"jeton-42","tool":"agents_status"})");
}

// Goes through handle_tools_call to see what the relay's results become as tool text: a string is
// shown as it is, other JSON is indented by two spaces with its keys sorted, and an error becomes
// text with isError true while the call itself still succeeds.
TEST_F(Relay, AnswersBecomeCappedToolResults) {
    // 50,001 letters of two bytes make 100,002 bytes. The cap is 50,000 code points, so the
    // expected text keeps the first 100,000 bytes and then the truncation mark.
    std::string e50k;
    for (int i = 0; i < 50'001; ++i) e50k += "é";
    // The last answer is one byte over the limit and has no line feed, so it is its length that
    // gets it refused, not its content.
    ControlPoint app(sock(), {Json{{"ok", e50k}}.dump() + "\n", R"({"ok":{"b":1,"a":[]}})" "\n",
                              R"({"error":"refusé"})" "\n", std::string(REPLY_BYTES + 1, 'a')});
    auto call = [](std::string_view tool) {
        auto r = app::mcp::handle_tools_call(Json{{"name", tool}, {"arguments", Json::object()}});
        EXPECT_TRUE(r);
        return std::make_pair((*r)["content"][0]["text"].get<std::string>(), (*r)["isError"].get<bool>());
    };
    auto [capped, capped_error] = call("agents_status");
    EXPECT_EQ(capped, e50k.substr(0, 100'000) + "\n… (tronqué)");
    EXPECT_FALSE(capped_error);
    EXPECT_EQ(call("agents_teams"), std::make_pair(std::string("{\n  \"a\": [],\n  \"b\": 1\n}"), false));
    EXPECT_EQ(call("agents_pending"), std::make_pair(std::string("refusé"), true));
    EXPECT_EQ(call("agents_status"), std::make_pair(std::string("réponse de l'app trop longue"), true));
}

TEST_F(Relay, NoAnswerBeforeTheDeadline) {
    ControlPoint app(sock(), {"hold"});
    // The override shortens the real wait to 200 ms, but the message still names the deadline
    // worked out from the arguments: 200 + 30 = 230 s.
    auto r = app::mcp::forward_agents("agents_send", Json{{"agent", "a"}, {"wait_s", 200}}, {.reply = 200ms});
    EXPECT_EQ(r.error(), "L'app Kestrune n'a pas répondu en 230 s");
}

TEST_F(Relay, Deadlines) {
    // The deadline is wait_s plus 30, no less than 120 and no more than 330: 60 gives 90, raised
    // to 120; 200 gives 230; 1000 stops at 330. A negative number, a fraction or a string counts
    // as no wait and gives 120.
    const std::vector<std::pair<Json, int>> table = {{0, 120}, {60, 120}, {200, 230}, {1000, 330},
                                                     {-5, 120}, {45.5, 120}, {"60", 120}};
    for (const auto& [wait, seconds] : table)
        EXPECT_EQ(app::mcp::reply_deadline("agents_send", Json{{"wait_s", wait}}).count(), seconds) << wait;
    // The same wait_s under another tool leaves the deadline at 120.
    EXPECT_EQ(app::mcp::reply_deadline("agents_messages", Json{{"wait_s", 200}}).count(), 120);
}

TEST_F(Relay, WhenTheAppIsNotOpen) {
    const std::string prefix = "L'app Kestrune n'est pas ouverte";
    // A stale token and nobody listening.
    auto r = app::mcp::forward_agents("agents_status", Json::object());
    // SetUp leaves a good token and no ControlPoint has made the socket file, so it is the connect
    // that fails. The cases below fail on the token with the socket still absent, which shows that
    // the token is read first.
    EXPECT_EQ(r.error(), prefix + " (socket : No such file or directory)");
    // The cases run in order on the same path, and each starts from what the one before left
    // there.
    const std::vector<std::pair<std::function<void()>, std::string>> tokens = {
        {[&] { fs::remove(run_dir() / "control.token"); }, " (jeton du point de contrôle illisible : No such file or directory)"},
        {[&] { spit(run_dir() / "control.token", "   \n"); }, " (jeton du point de contrôle vide)"},
        {[&] { spit(run_dir() / "control.token", std::string(257, 'a')); }, " (jeton du point de contrôle trop long)"},
        {[&] { spit(run_dir() / "control.token", "\xff"); }, " (jeton du point de contrôle illisible (texte attendu))"},
        {[&] {
             // The regular file of the previous case has to go first: a directory cannot be
             // created over it.
             fs::remove(run_dir() / "control.token");
             fs::create_directory(run_dir() / "control.token");
         },
         " (jeton du point de contrôle qui n'est pas un fichier ordinaire)"},
        {[&] {
             // Here remove takes away the empty directory. The link then points at a readable file
             // with a good token, so what is refused is the link itself.
             fs::remove(run_dir() / "control.token");
             spit(dir_ / "elsewhere", "t");
             fs::create_symlink(dir_ / "elsewhere", run_dir() / "control.token");
         },
         " (jeton du point de contrôle illisible : Too many levels of symbolic links)"},
    };
    for (const auto& [make, message] : tokens) {
        make();
        EXPECT_EQ(app::mcp::forward_agents("agents_status", Json::object()).error(), prefix + message);
    }
    // Removes the link, so that a regular file stands at the path again. 256 bytes is the longest
    // token taken; the 257 of the case above are one too many.
    fs::remove(run_dir() / "control.token");
    spit(run_dir() / "control.token", std::string(256, 'a'));
    EXPECT_EQ(app::mcp::read_token(run_dir() / "control.token"), std::string(256, 'a'));
}

// The key is asked as the server starts. With no app open there is no one to ask: not_found, and
// the server says nothing (the first agents call asks again and says how it went). An open app's
// refusal is said once, as the server starts, and the server serves all the same.
TEST_F(Relay, AServerWithNoAppToAskIsSilentAndAnOpenAppsRefusalIsSaidOnce) {
    app::mcp::set_key(std::nullopt);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    const std::string refused = "clé refusée : ce serveur ne tourne sous aucune session de l'app";
    // The token of a launch gone, then no token at all.
    for (bool token : {true, false}) {
        if (!token) fs::remove(run_dir() / "control.token");
        // greet runs in this process to show the kind of error, and run_server then starts the
        // real binary to show what it prints in the same situation.
        auto greeted = app::mcp::greet();
        ASSERT_FALSE(greeted);
        EXPECT_EQ(greeted.error().kind, common::ErrorKind::not_found) << greeted.error().text;
        const auto r = mcp_test::run_server(dir_, ping);
        EXPECT_EQ(r.out, pong);
        EXPECT_EQ(r.err, "") << token;
    }
    // The second pass of the loop removed the token; without it both requests below would stop
    // before reaching the socket.
    spit(run_dir() / "control.token", "jeton-42\n");
    {
        // The inner scope ends this ControlPoint, with its thread and its socket, before the next
        // one is built on the same path.
        ControlPoint app(sock(), {Json{{"error", refused}}.dump() + "\n"});
        auto greeted = app::mcp::greet();
        ASSERT_FALSE(greeted);
        EXPECT_EQ(greeted.error(), common::Error::upstream(refused));
    }
    // Closing a Unix socket leaves its file behind, and bind fails on a path that exists.
    fs::remove(sock());
    ControlPoint app(sock(), {Json{{"error", refused}}.dump() + "\n"});
    const auto r = mcp_test::run_server(dir_, ping);
    EXPECT_EQ(r.out, pong);
    EXPECT_EQ(r.err, "[kestrune-mcp] clé du point de contrôle non reçue : " + refused + "\n");
    // One line in all: the server asked once as it started, and answering the ping asked for
    // nothing.
    EXPECT_EQ(app.lines(), std::vector<std::string>{R"({"hello":true,"token":"jeton-42"})"});
}

TEST_F(Relay, AConnectionThatDoesNotCompleteIsGivenUp) {
    // A listener whose backlog is full and never accepts: a blocking connect waits.
    common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock().c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<common::UniqueFd> filling;
    // Non-blocking connects fill the queue until one fails instead of waiting, which tells that it
    // is full. 64 is just a bound on the loop, far above what a backlog of 0 admits.
    for (int i = 0; i < 64; ++i) {
        common::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        filling.push_back(std::move(c));
    }
    // The override makes the test wait 200 ms, while the message keeps the 5 s of its fixed text.
    auto r = app::mcp::forward_agents("agents_status", Json::object(), {.connect = 200ms});
    EXPECT_EQ(r.error(), "L'app Kestrune n'est pas ouverte (aucune réponse du socket en 5 s)");
}

} // namespace
