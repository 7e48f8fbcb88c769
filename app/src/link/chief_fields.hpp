#pragma once
// What serving a request and its pass read of the daemons' replies: typed fields that may be
// missing or of another type, and the log target. Named apart so the watcher's files, built in
// batches, never meet each other's private helpers.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace app::link::chief_watch::fields {

inline constexpr std::string_view LOG = "kestrune::agents";

// The text under `key`, or nothing when the value is not an object holding a text there.
inline const std::string* text(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

inline bool is_true(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

inline nlohmann::json or_null(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? *it : nlohmann::json(nullptr);
}

// Host lists and names inside a text.
inline std::string joined(std::span<const std::string> list) { return common::text::join(list, ", "); }

} // namespace app::link::chief_watch::fields
