#include "engines/grok_usage.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/engine_bins.hpp"
#include "base/log.hpp"
#include "common/crypto.hpp"
#include "common/curl.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"

namespace app::engines::grok {

namespace {

constexpr std::string_view USAGE_LOG = "kestrune::grok";
constexpr std::string_view DEFAULT_BASE = "https://cli-chat-proxy.grok.com";
constexpr std::size_t MAX_BODY = 4 << 20;

UsageSnapshot failed(std::string reason) { return UsageSnapshot{.ok = false, .reason = std::move(reason)}; }

// The first entry, in key order, whose "key" is a non-empty string.
std::optional<std::string> token_of(const nlohmann::json& auth) {
    if (!auth.is_object()) return std::nullopt;
    for (const auto& [_, entry] : auth.items()) {
        if (!entry.is_object()) continue;
        auto it = entry.find("key");
        if (it != entry.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> expiry_of(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string part(token.substr(first + 1, token.find('.', first + 1) - first - 1));
    if (part.empty()) return std::nullopt;
    std::replace(part.begin(), part.end(), '-', '+');
    std::replace(part.begin(), part.end(), '_', '/');
    while (part.size() % 4) part += '=';
    auto bytes = common::crypto::base64_decode(part);
    if (!bytes) return std::nullopt;
    auto payload = nlohmann::json::parse(*bytes, nullptr, false);
    if (!payload.is_object()) return std::nullopt;
    auto exp = payload.find("exp");
    if (exp == payload.end() || !exp->is_number_integer()) return std::nullopt;
    return exp->get<std::int64_t>();
}

struct Sink {
    std::string* body;
    bool over = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->body->size() + size * n > MAX_BODY) {
        sink->over = true;
        return 0;
    }
    sink->body->append(data, size * n);
    return size * n;
}

// GET with the bearer in a header, never in the address or a log line. The error is curl's text
// or "HTTP <status>".
std::expected<std::string, common::Error> get(const std::string& url, const std::string& token) {
    auto handle = common::curl::easy();
    if (!handle) return std::unexpected(common::Error::io(std::move(handle.error())));
    const common::curl::Api& c = **common::curl::api();
    CURL* curl = handle->get();
    common::curl::Headers headers;
    std::string authorization = "Authorization: Bearer " + token;
    const bool listed = common::curl::append(headers, authorization.c_str()) && common::curl::append(headers, "Accept: application/json");
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (!listed) return std::unexpected(common::Error::io("out of memory"));
    std::string body;
    Sink sink{&body};
    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    common::curl::keep_rules(c, curl, {.protocols = "https,http", .timeout = std::chrono::milliseconds(REQUEST_LIMIT)});
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = c.easy_perform(curl);
    if (code != CURLE_OK) return std::unexpected(common::Error::upstream(sink.over ? std::string("body too large") : std::string(c.easy_strerror(code))));
    long status = 0;
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return std::unexpected(common::Error::upstream("HTTP " + std::to_string(status)));
    return body;
}

void log_read(const UsageSnapshot& s) {
    log::info(USAGE_LOG, "grok usage read",
              {{"ok", s.ok}, {"reason", s.reason.value_or("")}, {"plan", s.plan.value_or("")},
               {"used_percent", s.used_percent.value_or(0.0)}, {"products", s.products.size()}});
}

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1"; }

} // namespace

nlohmann::ordered_json to_json(const UsageSnapshot& s) {
    nlohmann::ordered_json products = nlohmann::ordered_json::array();
    for (const auto& p : s.products) products.push_back({{"product", p.product}, {"usedPercent", p.used_percent}});
    return {{"ok", s.ok},
            {"reason", common::json::or_null(s.reason)},
            {"plan", common::json::or_null(s.plan)},
            {"usedPercent", common::json::or_null(s.used_percent)},
            {"resetsAt", common::json::or_null(s.resets_at)},
            {"products", std::move(products)}};
}

nlohmann::ordered_json to_json(const Availability& a) { return {{"installed", a.installed}, {"logged_in", a.logged_in}}; }

std::optional<std::string> usage_base_url() {
    const char* set = std::getenv("KESTRUNE_GROK_API");
    std::string base = set && *set ? set : std::string(DEFAULT_BASE);
    while (base.ends_with('/')) base.pop_back();
    if (base.starts_with("https://")) return base;
    if (base.starts_with("http://")) {
        std::string_view rest = std::string_view(base).substr(7);
        std::string_view host = rest.substr(0, rest.find('/'));
        if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
        else host = host.substr(0, host.find(':'));
        if (loopback_host(host)) return base;
    }
    return std::nullopt;
}

UsageSnapshot grok_usage(const common::Clock& clock) {
    auto answer = [](UsageSnapshot s) {
        log_read(s);
        return s;
    };
    auto home = common::user_home::home_dir();
    if (!home) return answer(failed("missing"));
    auto text = common::file::read(*home / ".grok" / "auth.json", common::file::OUTSIDE);
    if (!text) {
        log::warn(USAGE_LOG, "grok auth.json unreadable", {{"error", common::errno_text(text.error())}});
        return answer(failed("missing"));
    }
    auto token = token_of(nlohmann::json::parse(*text, nullptr, false));
    if (!token) {
        log::warn(USAGE_LOG, "grok auth.json has no token");
        return answer(failed("missing"));
    }
    if (auto exp = expiry_of(*token); exp && std::max<std::int64_t>(0, clock.now_ms()) / 1000 >= *exp) {
        log::info(USAGE_LOG, "grok auth token is expired");
        return answer(failed("expired"));
    }
    auto base = usage_base_url();
    if (!base) {
        log::warn(USAGE_LOG, "grok billing request failed", {{"error", "the service address must be https, or http on loopback"}});
        return answer(failed("http"));
    }
    auto billing = get(*base + "/v1/billing?format=credits", *token);
    if (!billing) {
        log::warn(USAGE_LOG, "grok billing request failed", {{"error", billing.error()}});
        return answer(failed("http"));
    }
    auto subscription = get(*base + "/v1/user?include=subscription", *token);
    auto body = nlohmann::json::parse(*billing, nullptr, false);
    const nlohmann::json* obj = &body;
    if (body.is_object())
        if (auto it = body.find("config"); it != body.end()) obj = &*it;
    const nlohmann::json* percent = obj->is_object() && obj->contains("creditUsagePercent") ? &(*obj)["creditUsagePercent"] : nullptr;
    if (body.is_discarded() || !percent || !percent->is_number()) {
        log::warn(USAGE_LOG, "grok billing JSON had no usage percent");
        return answer(failed("parse"));
    }
    UsageSnapshot s{.ok = true, .used_percent = percent->get<double>()};
    const nlohmann::json::json_pointer end("/currentPeriod/end");
    if (obj->contains(end)) {
        const auto& v = obj->at(end);
        if (v.is_string()) s.resets_at = v.get<std::string>();
    } else if (auto it = obj->find("billingPeriodEnd"); it != obj->end() && it->is_string()) {
        s.resets_at = it->get<std::string>();
    }
    if (auto it = obj->find("productUsage"); it != obj->end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_object() && p.contains("product") && p["product"].is_string() && p.contains("usagePercent") && p["usagePercent"].is_number())
                s.products.push_back({p["product"].get<std::string>(), p["usagePercent"].get<double>()});
    if (subscription) {
        auto sub = nlohmann::json::parse(*subscription, nullptr, false);
        if (sub.is_object())
            if (auto it = sub.find("subscriptionTier"); it != sub.end() && it->is_string()) s.plan = it->get<std::string>();
    }
    return answer(std::move(s));
}

Availability grok_available() {
    auto bin = grok_bin::resolve_opt();
    if (!bin) return {};
    common::process::Spec cmd{.program = bin->native(), .args = {"models"}};
    cmd.in = common::process::Stdio::Null;
    auto out = common::process::run(cmd, MODELS_LIMIT);
    if (!out || out->timed_out) return {.installed = true};
    const bool logged_in = common::text::to_lower(common::text::utf8_lossy(out->out)).find("logged in") != std::string::npos;
    return {.installed = true, .logged_in = logged_in};
}

} // namespace app::engines::grok
