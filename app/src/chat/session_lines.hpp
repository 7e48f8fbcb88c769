#pragma once
// What the session state's files share: their log target, the process's conversation counter and
// the readers of one stream line's JSON. Only those files include it.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace app::session_state {

inline constexpr std::string_view TARGET = "kestrune::session_state";

inline std::atomic<std::uint64_t> conversations{1};

inline bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

inline std::optional<std::string> string_at(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline const nlohmann::json& at(const nlohmann::json& obj, std::string_view key) {
    static const nlohmann::json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

// resetsAt in seconds → ms; negative or not an integer counts as absent.
inline std::optional<std::int64_t> seconds_to_ms(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto s = v.get<std::uint64_t>();
        if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
        return static_cast<std::int64_t>(s) * 1000;
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s < 0 || s > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
        return s * 1000;
    }
    return std::nullopt;
}

inline nlohmann::json parse_or_null(std::string_view line) {
    auto parsed = common::json::parse(line);
    return parsed ? std::move(*parsed) : nlohmann::json();
}

} // namespace app::session_state
