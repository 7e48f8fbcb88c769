#pragma once
// This machine's Claude Code login and what the Claude usage API says of it. The login is read
// from the keychain through `security` (three variants of the item) and, where Claude Code keeps
// it in a file, from `~/.claude/.credentials.json`; the freshest wins. An expired access token is
// refreshed at the OAuth token endpoint and kept in memory only, never written back. Tokens reach
// `curl` on its standard input, never its command line, and never a log, an error or a reply.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "shell/bridge.hpp"

namespace app::usage {

inline constexpr std::string_view KEYCHAIN_SERVICE = "Claude Code-credentials";
inline constexpr std::string_view TOKEN_PATH = "/v1/oauth/token";
inline constexpr std::string_view USAGE_PATH = "/api/oauth/usage";
inline constexpr std::int64_t REFRESH_MARGIN_MS = 60'000;
inline constexpr std::int64_t BACKOFF_MS = 900'000;

// The addresses and the client id, each an environment setting with Claude Code's own default:
// https, or plain http to this machine only.
struct Endpoints {
    std::string token_base, usage_base, client_id;
    // KESTRUNE_CLAUDE_TOKEN_API, KESTRUNE_USAGE_API, KESTRUNE_CLAUDE_CLIENT_ID.
    static Endpoints from_env();
};
// The base without its trailing "/" when it is https, or http on a loopback host.
std::expected<std::string, std::string> checked_base(std::string_view name, std::string_view value);

// The keychain item "Claude Code-credentials" of one account (none: no account given).
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual std::optional<std::string> query(const std::optional<std::string>& account) const = 0;
};
// `security find-generic-password -s … [-a …] -w`, found on PATH.
class SecurityKeychain final : public Keychain {
public:
    std::optional<std::string> query(const std::optional<std::string>& account) const override;
};

// The credentials text of the freshest variant (the user's account, no account, "Claude Code",
// then the credentials file), even an expired one; none when there is no login at all.
std::optional<std::string> read_claude_credentials_blob(const Keychain& keychain, const std::optional<std::string>& user,
                                                        const std::optional<std::filesystem::path>& config_dir, std::int64_t now_ms);

// What `curl --write-out "\n%{http_code}"` printed: the body before the last newline and the status
// after it ("000" without one; 0 when it is not a number up to 65535, one leading "+" allowed).
struct CurlReply {
    std::string body, status_text;
    std::uint16_t status = 0;
};
CurlReply split_status(std::string_view out);
std::uint16_t parse_status(std::string_view text);

// A `curl` configuration read from its standard input: one `name = "value"` line per option.
std::string curl_config_line(std::string_view option, std::string_view value);

// The login's token, its refresh and the usage endpoint, for one process.
class ClaudeAuth {
public:
    ClaudeAuth(std::shared_ptr<const Keychain> keychain, Endpoints endpoints, const common::Clock& clock = common::SystemClock::instance());
    static ClaudeAuth& global();

    std::optional<std::string> credentials_blob() const;
    std::expected<std::string, std::string> current_access_token();
    void forget_token();
    // The status and the body of one GET of the usage endpoint, or "curl spawn failed: …".
    std::expected<CurlReply, std::string> fetch_usage_with(const std::string& token) const;

    const Endpoints& endpoints() const { return endpoints_; }
    const common::Clock& clock() const { return clock_; }

private:
    std::expected<std::string, std::string> refresh(const std::string& refresh_token, std::uint64_t expires_at);
    std::expected<std::string, std::string> refresh_once(const std::string& refresh_token);
    std::uint64_t now() const;

    std::shared_ptr<const Keychain> keychain_;
    Endpoints endpoints_;
    const common::Clock& clock_;
    std::mutex cache_mu_;
    std::optional<std::pair<std::string, std::uint64_t>> cached_; // token, expiry
    std::mutex backoff_mu_;
    std::int64_t backoff_until_ms_ = 0;
};

struct UsageBucket {
    double utilization = 0;
    std::string resets_at;
};
struct UsageLimitRow {
    std::string kind, group;
    std::optional<std::string> label, model;
    double percent = 0;
    std::string resets_at;
    bool is_active = false;
};
struct ClaudeUsageLimits {
    UsageBucket five_hour, seven_day, seven_day_sonnet;
    std::vector<UsageLimitRow> limits;
    std::map<std::string, UsageBucket> all_buckets;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const UsageBucket& bucket);
nlohmann::ordered_json to_json(const ClaudeUsageLimits& limits);

struct ClaudeSubscription {
    std::string subscription_type, rate_limit_tier;
    bool authenticated = false;
    // ANTHROPIC_API_KEY reaches the chats: Claude Code takes it before any login.
    bool api_key = false;
};
nlohmann::ordered_json to_json(const ClaudeSubscription& subscription);

// A figure in [0, 1] is a fraction, any other a percentage clamped to [0, 1].
std::optional<UsageBucket> bucket_from_value(const nlohmann::json& value);
void harvest(const nlohmann::json& value, std::map<std::string, UsageBucket>& into);

// The command's error (a 2xx reply that is not JSON) apart; every other failure is in `error`.
std::expected<ClaudeUsageLimits, std::string> read_usage_limits(ClaudeAuth& auth);

class SubscriptionCache {
public:
    ClaudeSubscription read(const ClaudeAuth& auth);

private:
    std::mutex mu_;
    std::optional<std::pair<ClaudeSubscription, std::uint64_t>> cached_; // value, served until
};

shell::Result read_claude_usage_limits(shell::Ctx& ctx, const shell::Args& args);
shell::Result read_claude_subscription(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::usage
