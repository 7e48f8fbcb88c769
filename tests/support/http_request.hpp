#pragma once
// One HTTP/1.1 request read from a connection of the tests' loopback stand-ins, and their one
// way of answering: a JSON body, then the connection closed.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace test_support {

struct HttpRequest {
    std::string method;
    std::string target; // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    common::json::Json json; // null when the body is not JSON

    // The first header of that name (case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (common::text::ascii_iequals(k, name)) return v;
        return std::nullopt;
    }
};

// The request, or nothing when the peer closed before sending it whole.
inline std::optional<HttpRequest> read_http_request(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    const std::string head = data.substr(0, head_end);
    auto lines = common::text::split(head, '\n');
    std::size_t length = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (i == 0) {
            auto parts = common::text::split(line, ' ');
            if (parts.size() >= 2) req.method = std::string(parts[0]), req.target = std::string(parts[1]);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(common::text::trim_ascii(line.substr(colon + 1)));
        if (common::text::ascii_iequals(name, "content-length")) length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    req.json = common::json::parse(req.body).value_or(common::json::Json(nullptr));
    return req;
}

inline bool send_http_reply(int fd, int status, std::string_view body, std::string_view extra_headers = {}) {
    std::string bytes = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                    "{}Connection: close\r\n\r\n{}",
                                    status, body.size(), extra_headers, body);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace test_support
