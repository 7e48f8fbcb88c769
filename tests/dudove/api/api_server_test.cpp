/*
 * Drives the HTTP server over real loopback sockets: a raw authenticated request for an unknown
 * route must come back as a framed JSON 404, and a second server on the same port must fail with
 * the system's reason.
 */
#include "api/server.hpp"
#include "base/home.hpp"
#include "runner/ctx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace dudove;

std::string round_trip(std::uint16_t port, std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[1024];
    // Reads until the peer closes, so the helper returns only if the server ends the connection
    // after its reply; a connection kept open would block here.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return resp;
}

TEST(ApiServer, UnknownRoutesAndABusyPort) {
    auto ctx = std::shared_ptr<runner::Ctx>(runner::Ctx::create(home::Home{"/nonexistent"}, "claude", "dudove"));
    auto daemon = api::Daemon::create(ctx);
    const std::string token(64, 'a');
    // Port 0 lets the system pick a free port, which is read back from the result and reused below
    // for the busy case.
    auto serving = api::serve(daemon, 0, token);
    ASSERT_TRUE(serving) << serving.error();
    ASSERT_NE(serving->port, 0);

    std::string resp = round_trip(serving->port, "GET /nowhere?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                   std::to_string(serving->port) + "\r\nAuthorization: Bearer " +
                                                   token + "\r\n\r\n");
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 404 ")) << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\n{\"error\":\"route inconnue: /nowhere\"}")) << resp;

    auto busy = api::serve(daemon, serving->port, token);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "écoute 127.0.0.1:" + std::to_string(serving->port) + ": Address already in use");
    // Stopping comes first: joining a server thread that is still serving would wait for ever.
    serving->stop();
    serving->thread.join();
}

} // namespace
