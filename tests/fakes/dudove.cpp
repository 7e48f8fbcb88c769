// A stand-in for kestrune-dudove in the cases the real daemon never shows: it writes dudove.json
// like the daemon, then answers every request in one way, and appends what it received (request
// line and headers) to a log file.
//   kestrune-dudove --home DIR --mode wrong-proof|401|silent|html|ok [--log FILE] [--version V] [--telegram JSON] [--status JSON]
//   wrong-proof  /hello answers a proof made with another token
//   401          /hello proves the identity; every other route answers 401
//   silent       accepts connections and never answers
//   html         /hello proves the identity; every other route answers 404 with an HTML page
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/hello.hpp"

namespace {

std::string arg_of(int argc, char** argv, std::string_view name, std::string fallback = {}) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return argv[i + 1];
    return fallback;
}

std::string query_nonce(std::string_view target) {
    const auto at = target.find("nonce=");
    if (at == std::string_view::npos) return {};
    auto nonce = target.substr(at + 6);
    return std::string(nonce.substr(0, nonce.find('&')));
}

void reply(int fd, int status, std::string_view type, const std::string& body) {
    const std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                         status, type, body.size());
    const std::string all = head + body;
    for (std::size_t done = 0; done < all.size();) {
        const ssize_t n = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string home = arg_of(argc, argv, "--home");
    const std::string mode = arg_of(argc, argv, "--mode");
    const std::string log_file = arg_of(argc, argv, "--log", home + "/stand-in.log");
    const std::string version = arg_of(argc, argv, "--version", "2.8.117");
    const std::string telegram = arg_of(argc, argv, "--telegram");
    const std::string status = arg_of(argc, argv, "--status");
    if (home.empty() || mode.empty()) {
        std::fprintf(stderr, "usage: kestrune-dudove --home DIR --mode MODE [--log FILE]\n");
        return 2;
    }
    const std::string token(64, 'e');
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    const unsigned port = ntohs(addr.sin_port);
    {
        const std::string tmp = home + "/.dudove.json.stand-in";
        std::ofstream(tmp) << fmt::format(R"({{"port": {}, "token": "{}", "version": "{}", "pid": {}}})", port, token,
                                          version, ::getpid());
        std::rename(tmp.c_str(), (home + "/dudove.json").c_str());
    }
    std::vector<int> held;
    for (;;) {
        const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (mode == "silent") {
            held.push_back(c);
            std::ofstream(log_file, std::ios::app) << "connection held\n";
            continue;
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        head = head.substr(0, head.find("\r\n\r\n"));
        std::ofstream(log_file, std::ios::app) << head << "\n\n";
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        if (target.starts_with("/hello")) {
            // The port the proof names is the one in the Host header, as the real daemon reads it.
            const std::string nonce = query_nonce(target);
            const std::string key = mode == "wrong-proof" ? std::string(64, 'f') : token;
            reply(c, 200, "application/json",
                  fmt::format(R"({{"port":{},"proof":"{}","service":"kestrune-dudove","version":"{}"}})", port,
                              common::hello::proof(key, static_cast<std::uint16_t>(port), nonce), version));
        } else if (mode == "401") {
            reply(c, 401, "application/json", R"({"error":"jeton refusé"})");
        } else if (!status.empty() && target == "/status") {
            reply(c, 200, "application/json", status);
        } else if (!telegram.empty() && target.starts_with("/telegram")) {
            reply(c, 200, "application/json", telegram);
        } else if (mode == "html") {
            reply(c, 404, "text/html", "<html><body>Not Found</body></html>");
        } else {
            reply(c, 200, "application/json", "{}");
        }
        ::close(c);
    }
}
