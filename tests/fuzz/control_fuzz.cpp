// Any bytes may reach the app's control socket from a process of the machine: the request line's
// reading, the token and gate checks and every tool's decoding of its arguments must never crash
// or hang, and the caller always gets one reply line, {"ok":…} or {"error":"…"}. The first byte
// says whether the rest goes as it is or, when it reads as a JSON object, with the launch token
// and this process's session key put in (and, by its second bit, the key's session), so that the
// fuzzer reaches the tools behind them. The daemon link is offline.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "control/control.hpp"

namespace {

namespace control = app::control;

constexpr std::string_view TOKEN = "fuzz-launch-token-0123456789abcdef";
constexpr std::string_view SESSION = "term-fuzz";

// The key a session server under this process would hold: the fuzzer is the server that calls.
std::string session_key(control::SessionKeys& keys) {
    auto key = keys.give({std::string(SESSION), ::getpid()}, ::getpid());
    if (!key) {
        std::fprintf(stderr, "control_fuzz: no session key: %s\n", key.error().text.c_str());
        std::abort();
    }
    return *key;
}

const control::Deps& offline() {
    static const control::Deps deps = [] {
        test_support::fuzz_home("control-fuzz");
        control::Deps d;
        d.agents_mode_on = [] { return true; };
        d.ctx = [] { return std::expected<app::link::remote::Ctx, common::Error>(std::unexpected(common::Error::upstream("pas de liaison"))); };
        d.requests = std::make_shared<app::control::control_requests::Requests>();
        d.keys = std::make_shared<control::SessionKeys>();
        d.seen = std::make_shared<app::link::remote::Seen>();
        d.reading = std::make_shared<control::ReadingMap>();
        d.waiting = std::make_shared<std::atomic<int>>(0);
        d.status_threads = std::make_shared<common::ThreadGroup>();
        d.login_wait = std::chrono::milliseconds(50);
        d.install_wait = std::chrono::milliseconds(50);
        d.timing = {std::chrono::milliseconds(1000), std::chrono::milliseconds(100), std::chrono::milliseconds(50),
                    std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
        return d;
    }();
    return deps;
}

std::string request_of(const control::Deps& deps, const std::uint8_t* data, std::size_t size) {
    static const std::string key = session_key(*deps.keys);
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!(data[0] & 1)) return std::string(rest);
    const auto newline = rest.find('\n');
    auto value = common::json::parse(rest.substr(0, newline));
    if (!value || !value->is_object()) return std::string(rest);
    (*value)["token"] = TOKEN;
    (*value)["key"] = key;
    if (data[0] & 2) (*value)["session"] = SESSION;
    return common::json::compact(*value) + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const control::Deps& deps = offline();
    const std::string request = request_of(deps, data, size);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    common::UniqueFd server(pair[0]), client(pair[1]);
    std::string reply;
    {
        // The client writes the whole request, closes its side, then reads until the server closes.
        std::jthread caller([&] {
            for (std::size_t sent = 0; sent < request.size();) {
                const ssize_t n = ::send(client.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client.get(), SHUT_WR);
            char buf[4096];
            for (ssize_t n; (n = ::recv(client.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        });
        control::handle_conn(server.get(), std::string(TOKEN), deps, deps.timing.read_limit);
        server.reset();
    }
    const auto nl = reply.find('\n');
    auto value = nl == reply.size() - 1 ? common::json::parse(std::string_view(reply).substr(0, nl))
                                        : std::expected<common::json::Json, std::string>(std::unexpected(std::string()));
    const bool ok = value && value->is_object() && value->size() == 1 &&
                    (value->contains("ok") || (value->contains("error") && (*value)["error"].is_string()));
    if (!ok) {
        std::fprintf(stderr, "control_fuzz: not one reply line\n--- reply ---\n%s\n---\n", reply.c_str());
        std::abort();
    }
    return 0;
}
