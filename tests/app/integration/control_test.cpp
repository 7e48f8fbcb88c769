// The control point of a running appcore: its run folder, its refusals, the switch set through the
// command bridge, and what a second and a third launch do with the socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "session_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Gives back an empty descriptor when the connect fails, so callers use it both as a client and as
// a probe for whether anything is listening yet.
common::UniqueFd connect_to(const fs::path& sock) {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The + 1 carries the terminating NUL; path and NUL together have to fit in sun_path, which is
    // 108 bytes on Linux.
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// Reads until the peer closes; an error ends the loop the same way, so the caller gets whatever
// had arrived. It blocks for as long as the peer keeps the connection open without writing.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// One request per connection, with `line` already ending in its newline. Failures come back as
// JSON strings rather than exceptions, so a comparison with the expected object fails and prints
// what happened.
Json ask(const fs::path& sock, const std::string& line) {
    auto fd = connect_to(sock);
    if (!fd) return "no connection";
    (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    const std::string reply = read_all(fd.get());
    // A reply without its final newline counts as cut short and is returned as raw text; only a
    // whole line is parsed.
    if (reply.empty() || reply.back() != '\n') return reply;
    return Json::parse(reply);
}

class ControlPoint : public test_support::TempDirFixture {
protected:
    // HOME, TMPDIR and the agents' home all lie under the test's own directory, so launches in one
    // test share a run folder and a token while separate tests do not meet.
    common::process::Spec invocation(std::vector<std::string> args = {}) {
        common::process::Spec s{.program = APPCORE_BIN, .args = std::move(args)};
        s.env["HOME"] = dir_.native();
        s.env["TMPDIR"] = (dir_ / "tmp").native();
        s.env["KESTRUNE_LOG"] = "info";
        s.env["KESTRUNE_AGENTS_HOME"] = (dir_ / "agents-home").native();
        fs::create_directories(dir_ / "tmp");
        return s;
    }
    fs::path run() const { return dir_ / ".kestrune" / "run"; }
    // The error code keeps a missing logs folder from throwing: the loop then has nothing to visit
    // and the result is empty.
    std::string logs() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / ".kestrune" / "logs", ec)) all += slurp(e.path());
        return all;
    }
    fs::path sock() const { return run() / "control.sock"; }

    // A serving appcore, its calls sent on its input.
    struct Live {
        common::process::Child child;
        // Everything read so far, never trimmed: a reply that arrived during an earlier wait is
        // still found by a later one, so ids must differ within a test.
        std::string out;
        void send(const std::string& line) {
            const std::string text = line + "\n";
            EXPECT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
        // Appends before searching, so text split across two reads is still matched. Ends on a
        // match, after ten seconds, or when the output closes, and the last search decides the
        // result.
        bool wait_for(std::string_view want) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
                pollfd p{child.stdout_pipe().get(), POLLIN, 0};
                // A quiet 50 ms slice is no failure; it goes back to the deadline check.
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[4096];
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
            return out.find(want) != std::string::npos;
        }
        int finish() {
            // Closing the input first is what tells the app to leave; waiting with the pipe still
            // open would leave it serving.
            child.stdin_pipe().reset();
            return child.wait();
        }
    };
    // `shell_tab`: the session server bridge is a shell tab's program rather than Claude's.
    std::unique_ptr<Live> serve(bool shell_tab = false) {
        auto s = invocation();
        if (shell_tab) s.env["SHELL"] = test_support::SessionServer::shell(dir_, KESTRUNE_MCP_BIN).native();
        else s.env["KESTRUNE_CLAUDE_BIN"] = test_support::SessionServer::claude(dir_, KESTRUNE_MCP_BIN).native();
        s.in = common::process::Stdio::Pipe;
        // Nothing here reads stderr, and an undrained pipe would block the app once full. Tests
        // look at the log files instead.
        s.err = common::process::Stdio::Null;
        auto child = common::process::spawn(s);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        auto live = std::make_unique<Live>();
        if (child) live->child = std::move(*child);
        // Up to 400 tries 25 ms apart, about ten seconds. A successful probe's descriptor is a
        // temporary, closed again as soon as the condition is evaluated.
        for (int i = 0; i < 400 && !connect_to(sock()); ++i) std::this_thread::sleep_for(25ms);
        // The probe's own connection gives its slot back once its empty request is answered.
        std::this_thread::sleep_for(200ms);
        return live;
    }
    // Read from disk at each use, since a launch that takes over the control point writes a new
    // token.
    std::string token() const { return slurp(run() / "control.token"); }
    // The real kestrune-mcp under a Claude terminal of `app`, as that terminal's session server runs.
    test_support::SessionServer session_server(Live& app) {
        // The reply to id 90 is awaited before connecting, because the session server only exists
        // once the terminal has been spawned. Needs an app from serve() without `shell_tab`.
        app.send(Json{{"id", 90}, {"cmd", "spawn_terminal"}, {"args", test_support::SessionServer::terminal_args(dir_)}}.dump());
        EXPECT_TRUE(app.wait_for(R"({"id":90,"ok":)")) << app.out;
        return test_support::SessionServer::connect(dir_);
    }
    // A well-formed request with the right token but no session key, which is what a direct client
    // can put together.
    std::string line(const std::string& tool, const Json& args = Json::object()) const {
        return Json{{"token", token()}, {"tool", tool}, {"args", args}}.dump() + "\n";
    }
};

TEST_F(ControlPoint, ServesPrivatelyGatesAndOpensWhenTheOwnerSwitchesOn) {
    auto app = serve();
    struct stat st {};
    ASSERT_EQ(::stat(run().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(mode_of(sock()), 0600u);
    EXPECT_EQ(mode_of(run() / "control.token"), 0600u);
    const std::string t = token();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(ask(sock(), R"({"token":"faux","tool":"agents_status"})" "\n"),
              (Json{{"error", "jeton refusé : relance la session dans l'app Kestrune"}}));
    // The token alone, read from its file by any process of the user's: no session's server.
    const Json no_key{{"error", "appel refusé : les outils agents_* passent par le serveur MCP de la session, après la carte du propriétaire"}};
    EXPECT_EQ(ask(sock(), line("agents-status")), no_key);
    EXPECT_EQ(ask(sock(), line("agents_request_status", {{"id", "0123456789abcdef"}})), no_key);
    auto server = session_server(*app);
    // This call passes the session check and is stopped by the switch, hence a different refusal
    // from the direct calls above.
    const std::string closed = server.call("agents_status");
    EXPECT_NE(closed.find("Mode Agents fermé"), std::string::npos) << closed;
    EXPECT_NE(closed.find("Réglages › Mode Agents"), std::string::npos);

    app->send(R"({"id":1,"cmd":"agents_switch_set","args":{"on":true}})");
    ASSERT_TRUE(app->wait_for(R"({"id":1,"ok":null})")) << app->out;
    EXPECT_EQ(slurp(dir_ / ".kestrune" / "agents-switch.json"), R"({"enabled":true})");
    // No request was ever made under this id, so "unknown request" shows the call got past the
    // switch to the lookup.
    EXPECT_EQ(server.call("agents_request_status", {{"id", "0123456789abcdef"}}),
              "demande inconnue : l'app a été relancée ou l'id est faux (redemande si besoin)");
    // The key sits below the top level and its value is just the number 1, so the refusal has to
    // come from the key's name, not from a value that looks like a token.
    EXPECT_EQ(server.call("agents_status", {{"x", {{{"BotToken", 1}}}}}),
              "jeton refusé : un jeton (bot Telegram…) se colle par le propriétaire dans l'app, jamais par Claude");
    // Same refusal as before the switch: opening the mode does not stand in for the session key.
    EXPECT_EQ(ask(sock(), line("agents_request_status", {{"id", "0123456789abcdef"}})), no_key);
    EXPECT_NE(logs().find("appel hors du serveur MCP de la session"), std::string::npos);
    server.close();
    app->send(R"({"id":2,"cmd":"agents_claude_requests","args":{}})");
    EXPECT_TRUE(app->wait_for(R"({"id":2,"ok":[]})")) << app->out;
    app->send(R"({"id":3,"cmd":"agents_claude_decide","args":{"id":"feedfeedfeedfeed","accept":false}})");
    // The x delimiter is needed because the message itself contains )" and would end a plain raw
    // string early.
    EXPECT_TRUE(app->wait_for(R"x({"id":3,"err":"demande inconnue (l'app a peut-être été relancée)"})x")) << app->out;
    EXPECT_EQ(app->finish(), 0);
}

// A shell tab runs what the owner or a script types: the app's own server started there is under
// no engine of the app's, and no card of a session guards its calls.
TEST_F(ControlPoint, AServerUnderAShellTabGetsNoKey) {
    auto app = serve(true);
    app->send(Json{{"id", 90}, {"cmd", "spawn_terminal"}, {"args", {{"cwd", dir_.native()}}}}.dump());
    ASSERT_TRUE(app->wait_for(R"({"id":90,"ok":)")) << app->out;
    auto server = test_support::SessionServer::connect(dir_);
    EXPECT_EQ(server.call("agents_status"), "clé refusée : ce serveur ne tourne sous aucune session de l'app");
    EXPECT_EQ(logs().find("clé remise au serveur MCP de la session"), std::string::npos);
    server.close();
    EXPECT_EQ(app->finish(), 0);
}

TEST_F(ControlPoint, SilentClientsLeaveRoomForASessionsRequest) {
    auto app = serve();
    auto server = session_server(*app);
    std::vector<common::UniqueFd> silent;
    // Each connection stays open in the vector and sends nothing, so all forty are pending while
    // the session's calls are made.
    for (int i = 0; i < 40; ++i) silent.push_back(connect_to(sock()));
    // Answered, not "app occupée": the mode is closed in this home, and the app says so.
    const std::string closed = "Mode Agents fermé : les outils agents_* sont coupés (le propriétaire l'ouvre dans "
                               "Réglages › Mode Agents)";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(server.call("agents_request_status", {{"id", "0123456789abcdef"}}), closed) << i;
    server.close();
    silent.clear();
    EXPECT_EQ(app->finish(), 0);
}

TEST_F(ControlPoint, ASecondLaunchLeavesTheFirstsSocketAndAThirdSetsItAside) {
    auto first = serve();
    const std::string before = token();
    // Empty input makes this launch end by itself; its stderr stays captured because the refusal
    // is read from it.
    auto second = common::process::run(invocation(), 60s, "");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->err.find("une autre app Kestrune tient déjà le point de contrôle"), std::string::npos) << second->err;
    // Had the second launch rewritten the token, sessions of the first app would be refused from
    // then on.
    EXPECT_EQ(token(), before);
    ::kill(first->child.pid(), SIGKILL);
    // SIGKILL leaves the app no chance to remove its socket. Reaping it here makes sure the third
    // launch meets a stale file and not a live owner.
    first->child.wait();
    auto third = common::process::run(invocation(), 60s, "");
    ASSERT_TRUE(third);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(run())) aside = aside || e.path().filename().string().starts_with("control.sock.old-");
    EXPECT_TRUE(aside);
    EXPECT_NE(token(), before);
}

TEST_F(ControlPoint, AnotherUserIsRefusedEvenWithTheToken) {
    if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    fs::create_directories(dir_ / "tmp");
    // The app will run as uid 65534 and must create its root here. tmp is made beforehand so that
    // it changes owner too; invocation() then finds it in place.
    for (const auto& p : {dir_, dir_ / "tmp"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    auto s = invocation({});
    // setpriv takes its own flags and then executes appcore, with the environment from
    // invocation() kept.
    s.args = {"--reuid=65534", "--regid=65534", "--clear-groups", APPCORE_BIN};
    s.program = "/usr/bin/setpriv";
    s.in = common::process::Stdio::Pipe;
    s.err = common::process::Stdio::Null;
    auto child = common::process::spawn(s);
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 400 && !connect_to(sock()); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(token().size(), 64u); // root reads it, yet is not the app's user
    // File modes do not stop root and the token is the right one, so only the identity of the
    // connecting user can cause this refusal, worded as for a wrong token.
    EXPECT_EQ(ask(sock(), line("agents_status")), (Json{{"error", "jeton refusé : relance la session dans l'app Kestrune"}}));
    child->stdin_pipe().reset();
    EXPECT_EQ(child->wait(), 0);
}

} // namespace
