#pragma once
// Field readers for the automation records as the front end and their files give them: each
// names the field in its error ("missing field `x`", "invalid type for field `x`: expected …"),
// and the optional readers take null as absent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::automation::record {

using Ordered = nlohmann::ordered_json;

std::expected<std::string, common::Error> text(const Ordered& o, std::string_view key);
std::expected<std::optional<std::string>, common::Error> opt_text(const Ordered& o, std::string_view key);
std::expected<std::uint64_t, common::Error> u64(const Ordered& o, std::string_view key);
std::expected<std::optional<std::uint64_t>, common::Error> opt_u64(const Ordered& o, std::string_view key);
std::expected<bool, common::Error> flag(const Ordered& o, std::string_view key);
std::expected<std::optional<bool>, common::Error> opt_flag(const Ordered& o, std::string_view key);
std::expected<std::optional<std::vector<std::string>>, common::Error> opt_texts(const Ordered& o, std::string_view key);

// "invalid type: expected {what}" unless `o` is an object.
std::optional<std::string> not_object(const Ordered& o, std::string_view what);

// The current wall time in milliseconds, 0 before the epoch.
std::uint64_t now_ms();


} // namespace app::automation::record
