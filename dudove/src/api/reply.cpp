#include "api/reply.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"

namespace dudove::api {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `value` in decimal, written into `buf`.
std::string_view digits(std::array<char, 24>& buf, std::uint64_t value) {
    const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
    return std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

bool is_json_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

Reply err(std::uint16_t status, std::string_view message) {
    return Reply{status, common::json::Json{{"error", std::string(message)}}};
}

Reply err(std::uint16_t status, std::string_view message, std::string_view reason) {
    return Reply{status, common::json::Json{{"error", std::string(message)}, {"reason", std::string(reason)}}};
}

std::uint16_t status_of(common::ErrorKind kind) { return common::http_status(kind); }

Reply err(const common::Error& error) { return err(status_of(error.kind), error.text); }

Reply agent_err(const common::Error& error) { return err(error); }

std::expected<common::json::Json, Reply> body_json(std::string_view body) {
    if (!common::text::is_valid_utf8(body)) return std::unexpected(err(400, "corps non UTF-8"));
    if (is_json_blank(body)) return common::json::Json::object();
    auto value = common::json::parse(body);
    if (!value) return std::unexpected(err(400, fmt::format("JSON invalide: {}", value.error())));
    return std::move(*value);
}

std::optional<Reply> nul_in_path(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return std::nullopt;
    return err(400, "chemin invalide : octet nul");
}

const common::json::Json* body_field(const common::json::Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

const std::string* body_text(const common::json::Json& body, std::string_view key) {
    const common::json::Json* value = body_field(body, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    return common::text::utf8_lossy(bytes);
}

bool via_session(const common::json::Json& body) {
    if (!body.is_object()) return false;
    auto it = body.find("via");
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == "session";
}

std::string_view via_label(const common::json::Json& body) { return via_session(body) ? "session" : "app"; }

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

common::json::Ordered body_of(const Reply& reply) {
    if (!reply.compact) return reply.body;
    auto parsed = common::json::parse_ordered(*reply.compact);
    return parsed ? std::move(*parsed) : common::json::Ordered();
}

std::string reply_bytes(const Reply& reply) {
    std::string dumped;
    const std::string& body = reply.compact ? *reply.compact : (dumped = common::json::compact(reply.body));
    // Built by appends into one buffer of the right size: this runs for every reply.
    constexpr std::string_view type =
        "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
    constexpr std::string_view close = "\r\nConnection: close\r\n\r\n";
    const std::string_view phrase = reason_phrase(reply.status);
    std::array<char, 24> status_buf, length_buf;
    const std::string_view status = digits(status_buf, reply.status), length = digits(length_buf, body.size());
    std::string out;
    out.reserve(9 + status.size() + 1 + phrase.size() + type.size() + length.size() + close.size() + body.size());
    out.append("HTTP/1.1 ").append(status).append(" ").append(phrase);
    out.append(type).append(length).append(close).append(body);
    return out;
}

} // namespace dudove::api
