#pragma once
// The watcher's readers of the daemons' replies: typed fields that may be missing or of another
// type, and the few texts every step shares. One set for all the watcher's files, which are built
// together in batches.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::chief::chief_watch::fields {

inline constexpr std::string_view LOG = "kestrune::agents";
// The line of a request's note that names the hosts the network refused.
inline constexpr std::string_view REFUSED_LINE = "hôtes refusés : ";

// The text under `key`, or nothing when the value is not an object holding a text there.
inline const std::string* text(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The text under `key` is `wanted` ("etat" is "attente", "role" is "agent").
inline bool text_is(const nlohmann::json& object, std::string_view key, std::string_view wanted) {
    const std::string* found = text(object, key);
    return found && *found == wanted;
}

inline bool is_true(const nlohmann::json& object, std::string_view key) {
    auto flag = common::json::get_opt_bool(object, key);
    return flag && flag->value_or(false);
}

// The value at `key`, null when absent: copied into bodies as the daemon gave it.
inline nlohmann::json or_null(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? *it : nlohmann::json(nullptr);
}

// A JSON integer that is not negative, over the whole unsigned range; 12.0 is not one.
inline std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

inline std::optional<std::uint64_t> non_negative_at(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    return it == object.end() ? std::nullopt : non_negative(*it);
}

// A time in milliseconds: an integer within the signed 64-bit range, else nothing.
inline std::optional<std::int64_t> time_at(const nlohmann::json& object, std::string_view key) {
    auto read = common::json::get_opt_int(object, key);
    return read ? *read : std::nullopt;
}

// A step's failure from a daemon's status: "{step} : {status}".
inline common::Error status_error(std::string_view step, std::uint16_t status) {
    return common::Error::upstream(fmt::format("{} : {}", step, status));
}

// Host lists and names inside a text.
inline std::string joined(std::span<const std::string> list) { return common::text::join(list, ", "); }

} // namespace app::chief::chief_watch::fields
