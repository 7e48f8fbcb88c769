#include "claude/usage.hpp"

#include "common/claude_credentials.hpp"
#include "common/rfc3339.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "claude/claude_cli.hpp"
#include "base/civil_time.hpp"
#include "common/crypto.hpp"
#include "common/curl.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace dudove::quota {

using common::json::Json;
using common::json::Ordered;
namespace log = common::log;

common::json::Ordered to_json(const Usage& u) {
    Ordered o = Ordered::object();
    o["five_hour_pct"] = u.five_hour_pct;
    o["week_pct"] = u.week_pct;
    o["five_hour_resets_ms"] = u.five_hour_resets_ms ? Ordered(*u.five_hour_resets_ms) : Ordered(nullptr);
    o["week_resets_ms"] = u.week_resets_ms ? Ordered(*u.week_resets_ms) : Ordered(nullptr);
    o["fetched_ms"] = u.fetched_ms;
    return o;
}

// ---- the endpoint -------------------------------------------------------------------------------

bool usage_api_allowed(std::string_view base) {
    std::size_t sep = base.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = base.substr(0, sep);
    if (scheme != "https" && scheme != "http") return false;
    std::string_view rest = base.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (scheme == "https") return true;
    std::size_t colon = authority.rfind(':');
    std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    return host == "127.0.0.1" || host == "localhost";
}

std::string choose_usage_base(const std::optional<std::string>& env_value) {
    std::string base(DEFAULT_USAGE_API);
    if (env_value && common::text::is_valid_utf8(*env_value)) {
        std::string_view candidate = common::text::trim(*env_value);
        if (!candidate.empty()) {
            if (usage_api_allowed(candidate)) {
                base = std::string(candidate);
                log::warn("quota : endpoint d'usage surchargé par KESTRUNE_USAGE_API");
            } else {
                log::error("quota : KESTRUNE_USAGE_API refusé (https, ou http vers 127.0.0.1/localhost seulement) — "
                           "endpoint par défaut");
            }
        }
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

UsageSource usage_source_from_env() {
    const char* value = std::getenv("KESTRUNE_USAGE_API");
    UsageSource source;
    source.base = choose_usage_base(value ? std::optional<std::string>(value) : std::nullopt);
    source.allow_keychain = true;
    return source;
}

namespace {

struct Body {
    std::string bytes;
    bool too_big = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t n = size * count;
    // Keep one byte beyond the limit so that "over" can be told from "exactly at".
    std::size_t room = MAX_USAGE_BODY + 1 - body->bytes.size();
    body->bytes.append(data, std::min(n, room));
    if (body->bytes.size() > MAX_USAGE_BODY) {
        body->too_big = true;
        return 0; // stops the transfer
    }
    return n;
}

} // namespace

std::expected<Usage, std::string> fetch(std::string_view base, std::string_view token, std::int64_t now_ms,
                                        std::chrono::milliseconds limit) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += USAGE_PATH;

    auto lib = common::curl::api();
    if (!lib) return std::unexpected("endpoint d'usage injoignable : initialisation");
    const common::curl::Api& c = **lib;
    auto handle = common::curl::easy();
    if (!handle) return std::unexpected("endpoint d'usage injoignable : initialisation");
    CURL* curl = handle->get();

    // The token lives only in this list, which is wiped before it is freed.
    std::string authorization = fmt::format("Authorization: Bearer {}", token);
    common::curl::Headers headers;
    const bool listed = common::curl::append(headers, "User-Agent: claude-code/2.1.210 (external, cli)") &&
                        common::curl::append(headers, authorization.c_str()) &&
                        common::curl::append(headers, "anthropic-beta: oauth-2025-04-20") &&
                        common::curl::append(headers, "Content-Type: application/json");
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (!listed) return std::unexpected("endpoint d'usage injoignable : initialisation");

    Body body;
    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    common::curl::keep_rules(c, curl, {.protocols = "http,https", .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit)});
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &body);

    CURLcode code = c.easy_perform(curl);
    long status = 0;
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.too_big)) {
        if (status > 0 && status >= 400) return std::unexpected(fmt::format("endpoint d'usage : HTTP {}", status));
        if (status > 0) return std::unexpected(fmt::format("réponse d'usage illisible : {}", common::curl::transport_failure(code)));
        return std::unexpected(fmt::format("endpoint d'usage injoignable : {}", common::curl::transport_failure(code)));
    }
    if (status >= 400) return std::unexpected(fmt::format("endpoint d'usage : HTTP {}", status));
    if (body.too_big) return std::unexpected("réponse d'usage trop volumineuse (> 1 Mio)");
    auto answer = common::json::parse(body.bytes);
    if (!answer) return std::unexpected("réponse d'usage illisible : JSON invalide");
    return usage_of(*answer, now_ms);
}

std::optional<Bucket> parse_usage(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return std::nullopt;
    const Json* bucket = nullptr;
    std::string k(key);
    if (auto it = answer.find(k); it != answer.end()) {
        bucket = &*it;
    } else if (auto rl = answer.find("rate_limits"); rl != answer.end() && rl->is_object()) {
        if (auto inner = rl->find(k); inner != rl->end()) bucket = &*inner;
    }
    if (!bucket || !bucket->is_object()) return std::nullopt;

    std::optional<double> pct;
    for (const char* name : {"utilization", "used_percentage", "usage_pct"}) {
        auto it = bucket->find(name);
        if (it != bucket->end() && it->is_number()) {
            pct = it->get<double>();
            break;
        }
    }
    if (!pct || std::isnan(*pct)) return std::nullopt;
    Bucket out;
    out.pct = std::clamp(*pct, 0.0, 100.0);
    if (auto r = bucket->find("resets_at"); r != bucket->end()) {
        if (r->is_string()) {
            out.resets_ms = common::rfc3339::parse_ms(r->get<std::string>());
        } else if (r->is_number_integer()) {
            // Epoch seconds; a value that would overflow in milliseconds is no reset time.
            if (r->is_number_unsigned()) {
                std::uint64_t s = r->get<std::uint64_t>();
                if (s <= static_cast<std::uint64_t>(INT64_MAX / 1000)) out.resets_ms = static_cast<std::int64_t>(s) * 1000;
            } else {
                std::int64_t s = r->get<std::int64_t>();
                if (s >= INT64_MIN / 1000 && s <= INT64_MAX / 1000) out.resets_ms = s * 1000;
            }
        }
    }
    return out;
}

std::expected<Usage, std::string> usage_of(const Json& answer, std::int64_t now_ms) {
    auto five = parse_usage(answer, "five_hour");
    auto week = parse_usage(answer, "seven_day");
    if (!five && !week) return std::unexpected("réponse d'usage sans seau five_hour / seven_day");
    Usage u;
    if (five) {
        u.five_hour_pct = five->pct;
        u.five_hour_resets_ms = five->resets_ms;
    }
    if (week) {
        u.week_pct = week->pct;
        u.week_resets_ms = week->resets_ms;
    }
    u.fetched_ms = now_ms;
    return u;
}

// ---- credentials --------------------------------------------------------------------------------

std::expected<CredSource, std::string> cred_source(const home::Home& home, const std::optional<std::string>& id) {
    if (id) {
        auto dir = accounts::account_dir(home, *id);
        if (!dir) return std::unexpected(std::move(dir.error().text));
        return CredSource::config(*dir);
    }
    const char* env = std::getenv("CLAUDE_CONFIG_DIR");
    if (env && *env) return CredSource::config(fs::path(env));
    return CredSource::config(std::nullopt);
}

std::string keychain_service(const std::optional<fs::path>& config_dir) {
    if (!config_dir) return "Claude Code-credentials";
    std::string text = config_dir->string();
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        log::warn("quota : dossier de config non ASCII, hash du trousseau non normalisé NFC (peut ne pas correspondre)");
    const auto digest = common::crypto::sha256(text);
    return fmt::format("Claude Code-credentials-{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::optional<std::string> security_query_with(const fs::path& program, std::string_view service,
                                               const std::optional<std::string>& account,
                                               std::chrono::milliseconds limit) {
    common::process::Spec cmd;
    cmd.program = program.string();
    cmd.args = {"find-generic-password", "-s", std::string(service)};
    if (account) {
        cmd.args.push_back("-a");
        cmd.args.push_back(*account);
    }
    cmd.args.push_back("-w");
    cmd.in = common::process::Stdio::Null;
    cmd.out = common::process::Stdio::Pipe;
    cmd.err = common::process::Stdio::Null;
    cmd.new_process_group = true;
    auto ran = common::process::run(cmd, limit, {}, MAX_USAGE_BODY);
    if (!ran) return std::nullopt;
    if (ran->timed_out) {
        log::warn("quota : `security` sans réponse en 5 s, tué");
        return std::nullopt;
    }
    if (ran->status != 0) return std::nullopt;
    std::string_view trimmed = common::text::trim(ran->out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> security_query(std::string_view service, const std::optional<std::string>& account) {
    return security_query_with("security", service, account, std::chrono::seconds(5));
}

std::optional<std::string> SecurityKeychain::query(std::string_view service,
                                                   const std::optional<std::string>& account) const {
    return security_query(service, account);
}

std::shared_ptr<const Keychain> SecurityKeychain::shared() {
    static const auto one = std::make_shared<const SecurityKeychain>();
    return one;
}

std::vector<std::string> keychain_blobs(const std::optional<fs::path>& config_dir, const Keychain& keychain) {
    std::string service = keychain_service(config_dir);
    std::vector<std::string> out;
    auto keep = [&](std::optional<std::string> blob) {
        if (blob) out.push_back(std::move(*blob));
    };
    const char* user = std::getenv("USER");
    keep(keychain.query(service, user ? std::optional<std::string>(user) : std::nullopt));
    keep(keychain.query(service, std::nullopt));
    if (!config_dir) keep(keychain.query(service, std::string("Claude Code")));
    return out;
}

std::optional<OAuthToken> token_of(std::string_view credentials) {
    auto root = common::json::parse(credentials);
    if (!root || !root->is_object()) return std::nullopt;
    auto oauth = root->find("claudeAiOauth");
    if (oauth == root->end() || !oauth->is_object()) return std::nullopt;
    auto access = oauth->find("accessToken");
    if (access == oauth->end() || !access->is_string()) return std::nullopt;
    OAuthToken out{access->get<std::string>(), 0};
    if (auto exp = oauth->find("expiresAt"); exp != oauth->end() && exp->is_number_integer()) {
        if (!exp->is_number_unsigned() || exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            out.expires_ms = exp->get<std::int64_t>();
    }
    return out;
}

std::optional<OAuthToken> freshest(const std::vector<std::string>& candidates) {
    std::optional<OAuthToken> best;
    for (const std::string& text : candidates) {
        auto got = token_of(text);
        if (got && (!best || got->expires_ms >= best->expires_ms)) best = std::move(got);
    }
    return best;
}

namespace {

// Credentials are small; a huge file is not one.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    auto text = common::file::read(path, {.max_bytes = MAX_USAGE_BODY});
    if (!text) return std::unexpected(common::errno_text(text.error()));
    return std::move(*text);
}

// The candidate texts of a source; `file_error` receives a credentials file's read failure.
std::vector<std::string> candidates_of(const CredSource& source, const Keychain& keychain,
                                       std::optional<std::string>* file_error) {
    if (source.kind == CredSource::Kind::File) {
        auto text = read_file(source.path.value_or(fs::path()));
        if (!text) {
            if (file_error)
                *file_error = fmt::format("identifiants {} illisibles : {}", source.path.value_or(fs::path()).string(),
                                          text.error());
            return {};
        }
        return {std::move(*text)};
    }
    std::vector<std::string> blobs = keychain_blobs(source.path, keychain);
    if (!blobs.empty()) return blobs;
    fs::path dir = source.path ? *source.path : claude_cli::default_config_dir();
    if (auto text = common::claude_credentials::read_file(dir)) return {std::move(*text)};
    return {};
}

} // namespace

std::expected<std::string, std::string> read_token(const CredSource& source, std::int64_t now_ms,
                                                   const Keychain& keychain) {
    std::optional<std::string> file_error;
    std::vector<std::string> candidates = candidates_of(source, keychain, &file_error);
    if (file_error) return std::unexpected(*file_error);
    auto best = freshest(candidates);
    if (!best) return std::unexpected("aucun jeton OAuth lisible");
    if (best->expires_ms != 0 && now_ms + 60'000 >= best->expires_ms)
        return std::unexpected("jeton OAuth expiré — usage inconnu jusqu'au prochain rafraîchissement par claude");
    return std::move(best->token);
}

bool has_credentials(const CredSource& source, const Keychain& keychain) {
    return freshest(candidates_of(source, keychain, nullptr)).has_value();
}

} // namespace dudove::quota
