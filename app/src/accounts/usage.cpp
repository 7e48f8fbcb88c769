#include "accounts/usage.hpp"

#include "accounts/accounts_rotation.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/claude_credentials.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/rfc3339.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace app::usage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view USAGE_LOG = "kestrune::commands";
constexpr std::string_view DEFAULT_TOKEN_BASE = "https://console.anthropic.com";
constexpr std::string_view DEFAULT_USAGE_BASE = "https://api.anthropic.com";
// Claude Code's public OAuth client, not a secret.
constexpr std::string_view DEFAULT_CLIENT_ID = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
constexpr auto CURL_LIMIT = std::chrono::seconds(15); // curl's own --max-time 8, and its start

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string first_scalars(std::string_view text, std::size_t n) { return std::string(common::text::take_scalars(text, n)); }

std::expected<common::process::Output, std::string> run_curl(std::vector<std::string> args, const std::string& config) {
    common::process::Spec cmd{.program = "curl", .args = std::move(args)};
    cmd.in = common::process::Stdio::Pipe;
    cmd.err = common::process::Stdio::Null;
    return common::process::run(std::move(cmd), CURL_LIMIT, config);
}

// The typed reading of a keychain text: null is absent, another type fails the whole text.
std::expected<ClaudeSubscription, std::string> read_payload(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("invalid type: expected struct KeychainPayload"));
    ClaudeSubscription sub;
    sub.authenticated = true;
    auto oauth = parsed->find("claudeAiOauth");
    if (oauth == parsed->end() || oauth->is_null()) return sub;
    if (!oauth->is_object()) return std::unexpected(std::string("invalid type for field `claudeAiOauth`: expected struct OauthBlock"));
    auto type = common::json::get_opt_string(*oauth, "subscriptionType");
    if (!type) return std::unexpected(type.error());
    auto tier = common::json::get_opt_string(*oauth, "rateLimitTier");
    if (!tier) return std::unexpected(tier.error());
    if (auto at = oauth->find("expiresAt"); at != oauth->end() && !at->is_null() && !at->is_number_unsigned())
        return std::unexpected(std::string("invalid type for field `expiresAt`: expected u64"));
    sub.subscription_type = type->value_or("");
    sub.rate_limit_tier = tier->value_or("");
    return sub;
}

std::optional<std::uint64_t> payload_expiry(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto oauth = parsed->find("claudeAiOauth");
    if (oauth == parsed->end() || !oauth->is_object()) return std::nullopt;
    auto at = oauth->find("expiresAt");
    if (at == oauth->end() || !at->is_number_unsigned()) return std::nullopt;
    return at->get<std::uint64_t>();
}

std::optional<double> raw_figure(const nlohmann::json& obj) {
    for (const char* key : {"utilization", "used_percentage", "usage_pct", "used"})
        if (auto it = obj.find(key); it != obj.end() && it->is_number()) return it->get<double>();
    return std::nullopt;
}

std::string resets_text(const nlohmann::json& obj) {
    auto it = obj.find("resets_at");
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (!it->is_number()) return {};
    const double secs = std::trunc(it->get<double>());
    if (!std::isfinite(secs) || secs < -1e15 || secs > 1e15) return {};
    return common::rfc3339::format_utc(static_cast<std::int64_t>(secs)).value_or("");
}

UsageLimitRow row_of(const nlohmann::json& v) {
    UsageLimitRow row;
    if (!v.is_object()) return row;
    auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    row.kind = str("kind").value_or("");
    row.group = str("group").value_or("");
    row.label = str("label");
    row.model = str("model");
    if (auto it = v.find("percent"); it != v.end() && it->is_number()) row.percent = it->get<double>();
    row.resets_at = str("resets_at").value_or("");
    if (auto it = v.find("is_active"); it != v.end() && it->is_boolean()) row.is_active = it->get<bool>();
    return row;
}

UsageBucket headline(const std::map<std::string, UsageBucket>& map, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (auto it = map.find(n); it != map.end()) return it->second;
    return {};
}

ClaudeUsageLimits failed(std::string error) {
    ClaudeUsageLimits out;
    out.error = std::move(error);
    return out;
}

std::string join_keys(const std::map<std::string, UsageBucket>& map) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : map) keys.push_back(k);
    return common::text::join(keys, ",");
}

bool loopback_host(const common::url::Url& u) {
    if (!u.host) return false;
    if (u.host_kind == common::url::HostKind::Ipv4) return u.host->starts_with("127.");
    if (u.host_kind == common::url::HostKind::Ipv6) return *u.host == "[::1]";
    return *u.host == "localhost";
}

} // namespace

std::expected<std::string, std::string> checked_base(std::string_view name, std::string_view value) {
    auto parsed = common::url::parse(value);
    if (!parsed || (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback_host(*parsed))) || !parsed->username.empty() ||
        !parsed->password.empty() || parsed->query || parsed->fragment)
        return std::unexpected(std::string(name) + ": an https address, or http on this machine, is required");
    std::string base(value);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

Endpoints Endpoints::from_env() {
    return {env_or("KESTRUNE_CLAUDE_TOKEN_API", DEFAULT_TOKEN_BASE), env_or("KESTRUNE_USAGE_API", DEFAULT_USAGE_BASE),
            env_or("KESTRUNE_CLAUDE_CLIENT_ID", DEFAULT_CLIENT_ID)};
}

std::optional<std::string> SecurityKeychain::query(const std::optional<std::string>& account) const {
    common::process::Spec cmd{.program = "security", .args = {"find-generic-password", "-s", std::string(KEYCHAIN_SERVICE)}};
    if (account) {
        cmd.args.push_back("-a");
        cmd.args.push_back(*account);
    }
    cmd.args.push_back("-w");
    auto out = common::process::run(std::move(cmd), std::chrono::seconds(10), {}, common::claude_credentials::MAX_BYTES);
    if (!out || out->status != 0) return std::nullopt;
    std::string text(common::text::trim(common::text::utf8_lossy(out->out)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> read_claude_credentials_blob(const Keychain& keychain, const std::optional<std::string>& user,
                                                        const std::optional<fs::path>& config_dir, std::int64_t now_ms) {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms));
    std::optional<std::string> own;
    if (user) {
        own = keychain.query(*user);
        if (own && common::claude_credentials::expires_at(*own) > now) {
            log::debug(USAGE_LOG, "claude creds: fresh username item", {{"account", *user}});
            return own;
        }
    }
    std::vector<std::pair<std::string, std::uint64_t>> candidates;
    auto keep = [&](std::optional<std::string> text) {
        if (text) candidates.emplace_back(*text, common::claude_credentials::expires_at(*text));
    };
    if (user) keep(std::move(own));
    keep(keychain.query(std::nullopt));
    keep(keychain.query(std::string("Claude Code")));
    // Where Claude Code has no keychain (Linux), it keeps its login in this file.
    if (config_dir) keep(common::claude_credentials::read_file(*config_dir));
    if (candidates.empty()) {
        log::debug(USAGE_LOG, "claude creds: no keychain item found");
        return std::nullopt;
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i].second >= candidates[best].second) best = i;
    log::debug(USAGE_LOG, "claude creds: resolved freshest blob",
               {{"variants_tried", 3}, {"best_expires_at", candidates[best].second}, {"expired", now >= candidates[best].second}});
    return std::move(candidates[best].first);
}

std::uint16_t parse_status(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return 0;
    }
    return v > 65535 ? 0 : static_cast<std::uint16_t>(v);
}

CurlReply split_status(std::string_view out) {
    const std::string text = common::text::utf8_lossy(out);
    CurlReply r;
    const auto nl = text.rfind('\n');
    if (nl == std::string::npos) {
        r.body = text;
        r.status_text = "000";
    } else {
        r.body = text.substr(0, nl);
        r.status_text = std::string(common::text::trim(std::string_view(text).substr(nl + 1)));
    }
    r.status = parse_status(r.status_text);
    return r;
}

std::string curl_config_line(std::string_view option, std::string_view value) {
    std::string line(option);
    line += " = \"";
    for (char c : value) {
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default: line += c;
        }
    }
    line += "\"\n";
    return line;
}

ClaudeAuth::ClaudeAuth(std::shared_ptr<const Keychain> keychain, Endpoints endpoints, const common::Clock& clock)
    : keychain_(std::move(keychain)), endpoints_(std::move(endpoints)), clock_(clock) {}

ClaudeAuth& ClaudeAuth::global() {
    static ClaudeAuth auth(std::make_shared<SecurityKeychain>(), Endpoints::from_env());
    return auth;
}

std::uint64_t ClaudeAuth::now() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_.now_ms())); }

std::optional<std::string> ClaudeAuth::credentials_blob() const {
    const char* user = std::getenv("USER");
    const auto home = storage::home_dir();
    return read_claude_credentials_blob(*keychain_, user ? std::optional<std::string>(user) : std::nullopt,
                                        home ? std::optional<fs::path>(*home / ".claude") : std::nullopt, clock_.now_ms());
}

void ClaudeAuth::forget_token() {
    std::lock_guard lock(cache_mu_);
    cached_.reset();
}

std::expected<std::string, std::string> ClaudeAuth::current_access_token() {
    {
        std::lock_guard lock(cache_mu_);
        if (cached_ && cached_->second > now() + REFRESH_MARGIN_MS) return cached_->first;
    }
    const std::string none = "no claude credentials in keychain";
    auto blob = credentials_blob();
    if (!blob) return std::unexpected(none);
    auto parsed = common::json::parse(*blob);
    if (!parsed || !parsed->is_object()) return std::unexpected(none);
    auto oauth = parsed->find("claudeAiOauth");
    if (oauth == parsed->end() || !oauth->is_object()) return std::unexpected(none);
    auto access = oauth->find("accessToken");
    if (access == oauth->end() || !access->is_string()) return std::unexpected(none);
    std::string refresh_token;
    if (auto r = oauth->find("refreshToken"); r != oauth->end() && r->is_string()) refresh_token = r->get<std::string>();
    const std::uint64_t expiry = common::claude_credentials::expires_at(*blob);
    if (expiry > now() + REFRESH_MARGIN_MS) {
        std::lock_guard lock(cache_mu_);
        cached_ = {access->get<std::string>(), expiry};
        return access->get<std::string>();
    }
    return refresh(refresh_token, expiry);
}

std::expected<std::string, std::string> ClaudeAuth::refresh(const std::string& refresh_token, std::uint64_t expires_at) {
    const std::uint64_t t = now();
    log::info(USAGE_LOG, "claude oauth token expired; refreshing", {{"keychain_age_min", t > expires_at ? (t - expires_at) / 60'000 : 0}});
    auto done = refresh_once(refresh_token);
    if (!done) log::warn(USAGE_LOG, "claude oauth refresh failed", {{"error", done.error()}});
    return done;
}

std::expected<std::string, std::string> ClaudeAuth::refresh_once(const std::string& refresh_token) {
    if (refresh_token.empty()) return std::unexpected(std::string("no refresh_token available"));
    {
        std::lock_guard lock(backoff_mu_);
        const std::int64_t at = clock_.now_ms();
        if (at < backoff_until_ms_)
            return std::unexpected("refresh in cooldown (" + std::to_string((backoff_until_ms_ - at) / 60'000) +
                                   " min remaining after recent 429)");
    }
    auto base = checked_base("KESTRUNE_CLAUDE_TOKEN_API", endpoints_.token_base);
    if (!base) return std::unexpected(base.error());
    nlohmann::ordered_json body{{"client_id", endpoints_.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
    // The refresh token rides in the body, which goes to curl on its standard input.
    auto out = run_curl({"--silent", "--max-time", "8", "--write-out", "\n%{http_code}", "-X", "POST", "-H",
                         "Content-Type: application/json", "-K", "-", *base + std::string(TOKEN_PATH)},
                        curl_config_line("data", common::json::compact(body)));
    if (!out) return std::unexpected("curl spawn (refresh) failed: " + out.error());
    const CurlReply reply = split_status(out->out);
    if (reply.status >= 200 && reply.status <= 299) {
        auto parsed = common::json::parse(reply.body);
        if (!parsed) return std::unexpected("parse refresh response: " + parsed.error());
        auto token = common::json::get_string(*parsed, "access_token");
        if (!token) return std::unexpected("parse refresh response: " + token.error());
        if (auto r = common::json::get_opt_string(*parsed, "refresh_token"); !r) return std::unexpected("parse refresh response: " + r.error());
        std::uint64_t lifetime_ms = 3'600'000;
        if (auto in = parsed->find("expires_in"); in != parsed->end() && !in->is_null()) {
            if (!in->is_number_unsigned()) return std::unexpected(std::string("parse refresh response: invalid type for field `expires_in`"));
            const auto secs = in->get<std::uint64_t>();
            lifetime_ms = secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : secs * 1000;
        }
        {
            std::lock_guard lock(cache_mu_);
            cached_ = {*token, saturating_add(now(), lifetime_ms)};
        }
        log::info(USAGE_LOG, "claude oauth refresh ok");
        return std::move(*token);
    }
    if (reply.status == 429) {
        {
            std::lock_guard lock(backoff_mu_);
            backoff_until_ms_ = clock_.now_ms() + BACKOFF_MS;
        }
        log::warn(USAGE_LOG, "refresh 429 — backing off for 15 min");
    }
    return std::unexpected("refresh HTTP " + reply.status_text + " — " + first_scalars(reply.body, 200));
}

std::expected<CurlReply, std::string> ClaudeAuth::fetch_usage_with(const std::string& token) const {
    auto base = checked_base("KESTRUNE_USAGE_API", endpoints_.usage_base);
    if (!base) return std::unexpected("curl spawn failed: " + base.error());
    // The bearer header goes to curl on its standard input.
    auto out = run_curl({"--silent", "--max-time", "8", "--write-out", "\n%{http_code}", "-H", "User-Agent: claude-code/2.1.210 (external, cli)",
                         "-K", "-", "-H", "anthropic-beta: oauth-2025-04-20", "-H", "Content-Type: application/json",
                         *base + std::string(USAGE_PATH)},
                        curl_config_line("header", "Authorization: Bearer " + token));
    if (!out) return std::unexpected("curl spawn failed: " + out.error());
    return split_status(out->out);
}

nlohmann::ordered_json to_json(const UsageBucket& b) { return {{"utilization", b.utilization}, {"resets_at", b.resets_at}}; }

nlohmann::ordered_json to_json(const ClaudeUsageLimits& l) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array(), all = nlohmann::ordered_json::object();
    for (const auto& r : l.limits)
        rows.push_back({{"kind", r.kind}, {"group", r.group}, {"label", common::json::or_null(r.label)},
                        {"model", common::json::or_null(r.model)}, {"percent", r.percent}, {"resets_at", r.resets_at},
                        {"is_active", r.is_active}});
    for (const auto& [name, b] : l.all_buckets) all[name] = to_json(b);
    return {{"five_hour", to_json(l.five_hour)}, {"seven_day", to_json(l.seven_day)}, {"seven_day_sonnet", to_json(l.seven_day_sonnet)},
            {"limits", rows}, {"all_buckets", all}, {"error", common::json::or_null(l.error)}};
}

nlohmann::ordered_json to_json(const ClaudeSubscription& s) {
    return {{"subscription_type", s.subscription_type}, {"rate_limit_tier", s.rate_limit_tier}, {"authenticated", s.authenticated},
            {"api_key", s.api_key}};
}

std::optional<UsageBucket> bucket_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    UsageBucket b;
    if (auto raw = raw_figure(value); raw && std::isfinite(*raw))
        b.utilization = *raw >= 0 && *raw <= 1 ? *raw : std::clamp(*raw / 100.0, 0.0, 1.0);
    b.resets_at = resets_text(value);
    return b;
}

void harvest(const nlohmann::json& value, std::map<std::string, UsageBucket>& into) {
    if (value.is_array()) {
        for (const auto& e : value) {
            if (e.is_object())
                if (auto name = e.find("name"); name != e.end() && name->is_string()) into[name->get<std::string>()] = *bucket_from_value(e);
            harvest(e, into);
        }
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (member.is_object()) into[key] = *bucket_from_value(member);
            harvest(member, into);
        }
    }
}

std::expected<ClaudeUsageLimits, std::string> read_usage_limits(ClaudeAuth& auth) {
    auto token = auth.current_access_token();
    if (!token) return failed(token.error());
    auto reply = auth.fetch_usage_with(*token);
    if (!reply) return failed(reply.error());
    if (reply->status == 401) {
        log::info(USAGE_LOG, "usage 401 — invalidating cache + retrying");
        auth.forget_token();
        token = auth.current_access_token();
        if (!token) return failed("refresh after 401: " + token.error());
        reply = auth.fetch_usage_with(*token);
        if (!reply) return failed(reply.error());
    }
    if (reply->status < 200 || reply->status > 299) {
        log::warn(USAGE_LOG, "read_claude_usage_limits non-2xx", {{"status", reply->status}, {"body", reply->body}});
        return failed("HTTP " + std::to_string(reply->status) + " — " + first_scalars(reply->body, 200));
    }
    log::info(USAGE_LOG, "read_claude_usage_limits raw body",
              {{"body_bytes", reply->body.size()}, {"body_preview", first_scalars(reply->body, 1500)}});
    auto parsed = common::json::parse(reply->body);
    if (!parsed) return std::unexpected("parse usage response: " + parsed.error() + " (body=" + reply->body + ")");
    ClaudeUsageLimits out;
    harvest(*parsed, out.all_buckets);
    out.five_hour = headline(out.all_buckets, {"five_hour", "current_session", "session", "session_5h"});
    out.seven_day = headline(out.all_buckets, {"seven_day", "weekly", "all_models_weekly", "seven_day_all_models"});
    out.seven_day_sonnet = headline(out.all_buckets, {"seven_day_sonnet", "sonnet_weekly", "weekly_sonnet"});
    if (auto it = parsed->find("limits"); parsed->is_object() && it != parsed->end() && it->is_array())
        for (const auto& e : *it) out.limits.push_back(row_of(e));
    log::info(USAGE_LOG, "read_claude_usage_limits parsed",
              {{"bucket_count", out.all_buckets.size()}, {"bucket_keys", join_keys(out.all_buckets)}, {"five_hour", out.five_hour.utilization},
               {"seven_day", out.seven_day.utilization}, {"sonnet", out.seven_day_sonnet.utilization}});
    return out;
}

ClaudeSubscription SubscriptionCache::read(const ClaudeAuth& auth) {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, auth.clock().now_ms()));
    {
        std::lock_guard lock(mu_);
        if (cached_ && cached_->second > now) return cached_->first;
    }
    ClaudeSubscription sub;
    std::uint64_t until = now + 10'000;
    if (auto blob = auth.credentials_blob(); !blob) {
        log::debug(USAGE_LOG, "no Claude Code keychain entry");
    } else if (auto read = read_payload(*blob); !read) {
        log::warn(USAGE_LOG, "parse keychain payload", {{"error", read.error()}});
    } else {
        sub = *read;
        if (auto expiry = payload_expiry(*blob); expiry && *expiry > now) until = *expiry;
    }
    std::lock_guard lock(mu_);
    cached_ = {sub, until};
    return sub;
}

shell::Result read_claude_usage_limits(shell::Ctx&, const shell::Args&) {
    auto limits = read_usage_limits(ClaudeAuth::global());
    if (!limits) return std::unexpected(limits.error());
    return to_json(*limits);
}

// With whether the chats get an API key from the app's environment: Claude Code uses it
// before any login.
shell::Result read_claude_subscription(shell::Ctx&, const shell::Args&) {
    static SubscriptionCache cache;
    auto subscription = cache.read(ClaudeAuth::global());
    subscription.api_key = accounts_rotation::api_key_reaches({});
    return to_json(subscription);
}

} // namespace app::usage
