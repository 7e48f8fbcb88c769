#pragma once
// The Codex account's rate limits: read from the app-server's JSON, cached in
// "usage-codex.json" and pushed to the front end.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::engines {

struct RateWindow {
    double used_percent = 0.0;
    std::optional<std::int64_t> window_duration_mins, resets_at_ms;
};

struct CodexQuotaSnapshot {
    std::optional<RateWindow> primary, secondary;
    std::optional<std::string> plan_type;
    std::optional<std::uint32_t> reset_credits_available;
    std::int64_t fetched_ms = 0;
};

nlohmann::ordered_json to_json(const RateWindow& w);
nlohmann::ordered_json to_json(const CodexQuotaSnapshot& s);

// None without a "rateLimits" key; `now_ms` stamps the snapshot.
std::optional<CodexQuotaSnapshot> parse_rate_limits(const nlohmann::json& value, std::int64_t now_ms);
std::optional<RateWindow> parse_window(const nlohmann::json& window);
// Pretty JSON through the atomic writer, so a reader never sees half a file.
std::expected<void, common::Error> save_cached(const std::filesystem::path& data_root, const CodexQuotaSnapshot& snapshot);

} // namespace app::engines
