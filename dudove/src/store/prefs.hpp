#pragma once
// Global preferences kept in settings.json: the models of reviews, summaries and the quota
// fallback, the quota thresholds, the renewal threshold and the owner's time zone.
// Three reads with their own failure policy: `load` never fails (last readable state, else
// defaults); `quota_prefs` tells a file never read since start so callers fail closed; `view` and
// `update` serve the app.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "base/home.hpp"
#include "store/record.hpp"

namespace dudove::prefs {

namespace fs = std::filesystem;
using common::json::Json;

inline constexpr std::string_view DEFAULT_MODEL = "claude-sonnet-5-5"; // reviews and summaries
inline constexpr double DEFAULT_WEEK_PCT = 80.0;
inline constexpr double DEFAULT_FIVE_HOUR_PCT = 95.0;
inline constexpr int DEFAULT_RENEWAL_PCT = 60;
// The subscription key of the machine's own Claude Code login.
inline constexpr std::string_view MACHINE_KEY = "machine";

struct ThresholdPrefs {
    std::optional<double> week_pct;
    std::optional<double> five_hour_pct;
    bool operator==(const ThresholdPrefs&) const = default;
};

struct QuotaPrefs {
    std::optional<double> week_pct;
    std::optional<double> five_hour_pct;
    std::map<std::string, ThresholdPrefs> accounts; // by subscription key
    bool operator==(const QuotaPrefs&) const = default;
};

struct ModelPrefs {
    std::optional<std::string> review;
    std::optional<std::string> summary;
    std::optional<std::string> fallback; // a model, or "pause"
    bool operator==(const ModelPrefs&) const = default;
};

struct Prefs {
    QuotaPrefs quota;
    ModelPrefs models;
    std::optional<std::string> owner_tz;
    std::optional<std::uint8_t> renewal_pct;
    bool operator==(const Prefs&) const = default;
};

// Effective thresholds of one subscription, always within 1..100.
struct Thresholds {
    double week_pct = DEFAULT_WEEK_PCT;
    double five_hour_pct = DEFAULT_FIVE_HOUR_PCT;
    bool operator==(const Thresholds&) const = default;
};

// The models of one agent; an absent fallback means the conversation pauses.
struct ModelChoice {
    std::string model;
    std::string review;
    std::string summary;
    std::optional<std::string> fallback;
    bool operator==(const ModelChoice&) const = default;
};

Json to_json(const ThresholdPrefs& t);
Json to_json(const QuotaPrefs& q);
Json to_json(const ModelPrefs& m);
Json to_json(const Thresholds& t);

fs::path settings_path(const home::Home& home);

// Lenient: never fails; a missing file gives the defaults, an unreadable one the last readable
// state, else the defaults, with a warning.
Prefs load(const home::Home& home);
// Strict, for quota decisions: nothing when the file is unreadable and was never read since start.
std::optional<Prefs> quota_prefs(const home::Home& home);
// The strict read itself; it records the file's last readable state.
std::expected<Prefs, common::Error> load_checked(const home::Home& home);
// Lenient conversion of the parsed root: one bad key never spoils the others.
Prefs from_root(const Json& root);
// The strict read's checks of the `quota` section of the root.
std::expected<void, common::Error> check_quota_parts(const Json& root);
std::optional<Prefs> last_good(const fs::path& settings);

// "~/…" when the path lies under $HOME, else the full path.
std::string settings_path_for_humans(const home::Home& home);
// The owner's repair hint for an unreadable settings.json.
std::string unreadable_settings_fix(const home::Home& home);

// The first candidate that is a valid model (absent ones skipped, "pause" and invalid names
// skipped with a warning), else `fallback_default` unchecked.
std::string pick(std::string_view agent, std::string_view setting,
                 std::initializer_list<std::optional<std::string>> candidates, std::string_view fallback_default);
ModelChoice models_for(const Prefs& prefs, const store::AgentConfig& agent);
Thresholds thresholds(const QuotaPrefs& quota, std::string_view key);
// The agent's subscription, else "machine".
std::string account_key(const store::AgentConfig& agent);

Json view(const home::Home& home);
// Validates the whole body, then edits settings.json under the settings lock; returns the new view.
// invalid: the body is refused; io: the settings file does not read or is not written.
std::expected<Json, common::Error> update(const home::Home& home, const Json& body);
// null, or a finite number within 1..100 as a float; `label` names the value in the refusal.
std::expected<Json, common::Error> pct_value(std::string_view label, const Json& value);
// Removes the key for null, else sets it.
void put(Json& obj, std::string_view key, const Json& value);

// A fallback model setting: exactly "pause", or a valid model name.
std::expected<void, common::Error> validate_fallback(std::string_view name);

} // namespace dudove::prefs
