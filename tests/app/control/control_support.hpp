#pragma once
// What the control point's tests share: a served control point on a temporary run folder with
// dependencies of the test's own, and a client that sends raw bytes and reads the reply line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "control/control.hpp"
#include "temp_dir.hpp"

namespace control_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::control::Deps;
using Json = nlohmann::json;

inline common::UniqueFd connect_to(const fs::path& sock) {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Sends `bytes` (then shuts the sending side when asked) and reads until the server closes.
inline std::string exchange(const fs::path& sock, std::string_view bytes, bool shut = false) {
    auto fd = connect_to(sock);
    if (!fd) return "<no connection>";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (shut) ::shutdown(fd.get(), SHUT_WR);
    return read_all(fd.get());
}

// The reply line's object, or null when it is not one JSON line.
inline Json reply_of(const std::string& line) {
    if (line.empty() || line.back() != '\n') return nullptr;
    auto v = common::json::parse(std::string_view(line).substr(0, line.size() - 1));
    return v ? *v : Json();
}

// A control point serving on its own thread until the fixture ends.
class ControlServer {
public:
    explicit ControlServer(Deps deps) {
        auto opened = app::control::open(dir.path() / "run");
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
        if (!opened) return;
        token = opened->token;
        listener_ = std::move(opened->listener);
        auto shared = std::make_shared<const Deps>(std::move(deps));
        thread_ = std::jthread([fd = listener_.get(), t = std::make_shared<const std::string>(token), shared] {
            app::control::serve(fd, t, shared);
        });
    }
    ~ControlServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    fs::path sock() const { return dir.path() / "run" / "control.sock"; }
    // One request object, its reply object.
    Json call(const Json& request) { return reply_of(exchange(sock(), common::json::compact(request) + "\n")); }
    // The key the test process gets as its session's server, asked on first use.
    const std::string& key() {
        if (key_.empty()) key_ = call({{"token", token}, {"hello", true}})["ok"].value("key", "");
        return key_;
    }
    Json tool(const std::string& name, const Json& args = Json::object(), std::optional<std::string> session = {}) {
        Json r{{"token", token}, {"key", key()}, {"tool", name}, {"args", args}};
        if (session) r["session"] = *session;
        return call(r);
    }

    test_support::TempDir dir;
    std::string token;

private:
    std::string key_;
    common::UniqueFd listener_;
    std::jthread thread_;
};

// Dependencies that reach nothing: every daemon-link handle fails with `no_link`.
inline Deps offline(bool on = true) {
    Deps d;
    d.agents_mode_on = [on] { return on; };
    d.ctx = [] { return std::expected<app::link::remote::Ctx, common::Error>(std::unexpected(common::Error::io("pas de liaison"))); };
    d.requests = std::make_shared<app::control::control_requests::Requests>();
    d.seen = std::make_shared<app::link::remote::Seen>();
    d.reading = std::make_shared<app::control::ReadingMap>();
    d.waiting = std::make_shared<std::atomic<int>>(0);
    d.status_threads = std::make_shared<common::ThreadGroup>();
    // The test process stands for a chat's claude and for the session server under it.
    d.session_server = fs::read_symlink("/proc/self/exe");
    d.session_children = [] { return std::vector<app::control::SessionChild>{{"term-1", ::getpid()}}; };
    return d;
}

} // namespace control_test
