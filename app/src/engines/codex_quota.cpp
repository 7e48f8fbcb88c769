/*
 * Turns the app-server's rate-limit reply into a CodexQuotaSnapshot, and a snapshot into JSON for
 * the cache file. parse_rate_limits builds both windows with parse_window, and save_cached writes
 * what to_json makes of the result. A missing or mistyped part becomes an empty optional and is
 * written as null, so one odd field does not cost the rest of the snapshot.
 */
#include "engines/codex_quota.hpp"

#include <limits>

#include "common/error.hpp"
#include "base/storage.hpp"
#include "common/json.hpp"

namespace app::engines {

namespace {

std::optional<std::int64_t> int64_of(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

const nlohmann::json& member_of(const nlohmann::json& v, std::string_view key) {
    static const nlohmann::json none;
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it == v.end() ? none : *it;
}

} // namespace

nlohmann::ordered_json to_json(const RateWindow& w) {
    return nlohmann::ordered_json{{"used_percent", w.used_percent},
                                  {"window_duration_mins", common::json::or_null(w.window_duration_mins)},
                                  {"resets_at_ms", common::json::or_null(w.resets_at_ms)}};
}

nlohmann::ordered_json to_json(const CodexQuotaSnapshot& s) {
    // An absent window is written as an explicit null, so both keys are present in the output.
    auto window = [](const std::optional<RateWindow>& w) { return w ? to_json(*w) : nlohmann::ordered_json(nullptr); };
    return nlohmann::ordered_json{{"primary", window(s.primary)},
                                  {"secondary", window(s.secondary)},
                                  {"plan_type", common::json::or_null(s.plan_type)},
                                  {"reset_credits_available", common::json::or_null(s.reset_credits_available)},
                                  {"fetched_ms", s.fetched_ms}};
}

std::optional<RateWindow> parse_window(const nlohmann::json& w) {
    const auto& used = member_of(w, "usedPercent");
    // The percentage is the one required field: without it the whole window is dropped, even if it
    // has a reset time.
    if (!used.is_number()) return std::nullopt;
    RateWindow window;
    window.used_percent = used.get<double>();
    window.window_duration_mins = int64_of(member_of(w, "windowDurationMins"));
    if (auto resets = int64_of(member_of(w, "resetsAt"))) {
        // resetsAt is in seconds. The range is tested before multiplying, since signed overflow is
        // undefined: 1700000000 becomes 1700000000000, and a value out of range leaves the reset
        // time empty but keeps the window.
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
        if (*resets <= limit && *resets >= -limit) window.resets_at_ms = *resets * 1000;
    }
    return window;
}

std::optional<CodexQuotaSnapshot> parse_rate_limits(const nlohmann::json& value, std::int64_t now_ms) {
    // Only the key has to exist. If its value is null or another non-object, the lookups below
    // find nothing and the snapshot has empty windows.
    if (!value.is_object() || !value.contains("rateLimits")) return std::nullopt;
    const auto& limits = value["rateLimits"];
    CodexQuotaSnapshot s;
    s.primary = parse_window(member_of(limits, "primary"));
    s.secondary = parse_window(member_of(limits, "secondary"));
    if (const auto& plan = member_of(limits, "planType"); plan.is_string()) s.plan_type = plan.get<std::string>();
    // The credits sit beside "rateLimits" in the reply, not inside it, so this lookup starts from
    // value.
    const auto& credits = member_of(member_of(value, "rateLimitResetCredits"), "availableCount");
    // The range is tested before narrowing to 32 bits. 4294967296 would otherwise wrap to 0 and
    // read as no credits; here it leaves the field empty, as -1 does.
    if (auto n = int64_of(credits); n && *n >= 0 && *n <= static_cast<std::int64_t>(UINT32_MAX)) s.reset_credits_available = static_cast<std::uint32_t>(*n);
    s.fetched_ms = std::max<std::int64_t>(0, now_ms);
    return s;
}

std::expected<void, common::Error> save_cached(const std::filesystem::path& data_root, const CodexQuotaSnapshot& snapshot) {
    if (auto written = storage::write_json(data_root / "usage-codex.json", to_json(snapshot)); !written) return std::unexpected(std::move(written.error()));
    return {};
}

} // namespace app::engines
