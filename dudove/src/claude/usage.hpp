#pragma once
// Reading a Claude subscription's usage: where the endpoint is, where a login's OAuth access token
// lies (keychain entries or .credentials.json), and one GET of the usage endpoint. Blocking and
// stateless. A token goes only from where it is read to the request's Authorization header: never
// logged, never in an error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::quota {

namespace fs = std::filesystem;

// The standard origin of the Claude subscription usage endpoint.
inline constexpr std::string_view DEFAULT_USAGE_API = "https://api.anthropic.com";
inline constexpr std::string_view USAGE_PATH = "/api/oauth/usage";
inline constexpr std::size_t MAX_USAGE_BODY = 1 << 20;

// One reading.
struct Usage {
    double five_hour_pct = 0;
    double week_pct = 0;
    std::optional<std::int64_t> five_hour_resets_ms;
    std::optional<std::int64_t> week_resets_ms;
    std::int64_t fetched_ms = 0;
    bool operator==(const Usage&) const = default;
};
// The five keys in their order, all present.
common::json::Ordered to_json(const Usage& usage);

// Where a login's credentials are read.
struct CredSource {
    enum class Kind { File, Config };
    Kind kind = Kind::Config;
    // File: the credentials file. Config: the configuration folder, none for Claude Code's
    // default configuration of this user.
    std::optional<fs::path> path;

    static CredSource file(fs::path p) { return {Kind::File, std::move(p)}; }
    static CredSource config(std::optional<fs::path> dir) { return {Kind::Config, std::move(dir)}; }
    bool operator==(const CredSource&) const = default;
};

// The macOS keychain as the `security` tool reads it: the secret stored under a service (and an
// account), or nothing. The real one runs `security`; tests give a stand-in.
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual std::optional<std::string> query(std::string_view service,
                                             const std::optional<std::string>& account) const = 0;
};

class SecurityKeychain final : public Keychain {
public:
    std::optional<std::string> query(std::string_view service,
                                     const std::optional<std::string>& account) const override;
    static std::shared_ptr<const Keychain> shared();
};

// The live usage source of a guard.
struct UsageSource {
    std::string base; // no trailing "/"
    bool allow_keychain = true;
    std::shared_ptr<const Keychain> keychain = SecurityKeychain::shared();
};

struct OAuthToken {
    std::string token;
    std::int64_t expires_ms = 0; // 0 when unknown
    bool operator==(const OAuthToken&) const = default;
};

// https to any host; plain http only to 127.0.0.1 or localhost; no user information.
bool usage_api_allowed(std::string_view base);
// The endpoint base for the value of KESTRUNE_USAGE_API (none when unset), trailing "/" removed.
std::string choose_usage_base(const std::optional<std::string>& env_value);
// The live source the daemon's guard uses.
UsageSource usage_source_from_env();

// GET {base}/api/oauth/usage within `limit` (8 s for the daemon); never follows a redirect.
std::expected<Usage, std::string> fetch(std::string_view base, std::string_view token, std::int64_t now_ms,
                                        std::chrono::milliseconds limit = std::chrono::seconds(8));

struct Bucket {
    double pct = 0;
    std::optional<std::int64_t> resets_ms;
    bool operator==(const Bucket&) const = default;
};
// One window of the endpoint's answer ("five_hour" or "seven_day"); none when absent.
std::optional<Bucket> parse_usage(const common::json::Json& answer, std::string_view key);
// Both windows; an error when both are absent.
std::expected<Usage, std::string> usage_of(const common::json::Json& answer, std::int64_t now_ms);

// The subscription's own configuration folder; for none, CLAUDE_CONFIG_DIR or the default.
std::expected<CredSource, std::string> cred_source(const home::Home& home, const std::optional<std::string>& id);

std::expected<std::string, std::string> read_token(const CredSource& source, std::int64_t now_ms,
                                                   const Keychain& keychain);
bool has_credentials(const CredSource& source, const Keychain& keychain);

std::vector<std::string> keychain_blobs(const std::optional<fs::path>& config_dir, const Keychain& keychain);
std::string keychain_service(const std::optional<fs::path>& config_dir);
// Runs `security find-generic-password … -w` for at most 5 s.
std::optional<std::string> security_query(std::string_view service, const std::optional<std::string>& account);
// Same, with the program to run (a stand-in in tests) and the time limit.
std::optional<std::string> security_query_with(const fs::path& program, std::string_view service,
                                               const std::optional<std::string>& account,
                                               std::chrono::milliseconds limit);

std::optional<OAuthToken> token_of(std::string_view credentials);
std::optional<OAuthToken> freshest(const std::vector<std::string>& candidates);

} // namespace dudove::quota
