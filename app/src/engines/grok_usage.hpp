#pragma once
// Whether the `grok` program is installed and logged in, and how much of the login's plan is used,
// read from the Grok CLI proxy service with the program's own token (~/.grok/auth.json).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"

namespace app::engines::grok {

struct ProductUsage {
    std::string product;
    double used_percent = 0.0;
};

struct UsageSnapshot {
    bool ok = false;
    std::optional<std::string> reason{}, plan{};
    std::optional<double> used_percent{};
    std::optional<std::string> resets_at{};
    std::vector<ProductUsage> products{};
};
nlohmann::ordered_json to_json(const UsageSnapshot& s);

struct Availability {
    bool installed = false, logged_in = false;
};
// {"installed":…,"logged_in":…}: no "detail" for Grok.
nlohmann::ordered_json to_json(const Availability& a);

// The service's address: KESTRUNE_GROK_API, else the vendor's. Only https, or http to a loopback
// host, since the login's bearer token goes there.
std::optional<std::string> usage_base_url();

// Each request and the `grok models` run are bounded: a hung service or program must not hold the
// command bridge.
inline constexpr std::chrono::seconds REQUEST_LIMIT{15};
inline constexpr std::chrono::seconds MODELS_LIMIT{20};

UsageSnapshot grok_usage(const common::Clock& clock = common::SystemClock::instance());
Availability grok_available();

} // namespace app::engines::grok
