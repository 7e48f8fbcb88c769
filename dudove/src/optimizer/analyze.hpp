#pragma once
// The two texts of an analysis pass, built from machine audits, and the reading of its answer
// into validated recommendations. The answer is never trusted: only operations of the closed
// catalogue survive, anything else stays advice to be done by hand.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::optimizer::analyze {

using common::json::Json;

inline constexpr std::size_t FIT_LIMIT = 409'600;
inline constexpr std::size_t MAX_RECOMMENDATIONS = 15;
inline constexpr std::size_t MAX_EXAMINED = 60;
inline constexpr std::size_t TITLE_CHARS = 120;
inline constexpr std::size_t FINDING_CHARS = 600;
inline constexpr std::size_t EFFECT_CHARS = 400;

std::string system_prompt();
// The audits (already fitted) framed as data.
std::string user_message(const std::vector<Json>& audits);

// Sum of the audits' compact JSON lengths in bytes.
std::size_t size(const std::vector<Json>& audits);
// Cuts detail, least useful first, until the audits fit in `limit` bytes; the level reached (0:
// nothing cut).
std::size_t fit(std::vector<Json>& audits, std::size_t limit);
// A non-empty string with its blanks and controls collapsed, invisible characters dropped, at
// most `max` characters; nothing else.
std::optional<std::string> clean(const Json& value, std::size_t max);
// invalid when the answer holds no JSON of recommendations.
std::expected<Json, common::Error> parse_output(std::string_view answer);
std::vector<Json> finalize(const Json& raw, const std::vector<Json>& audits, std::string_view run, std::int64_t now_ms);

} // namespace dudove::optimizer::analyze

namespace dudove::optimizer::fit {

// Empties agent[outer][inner] when it is an array.
void empty(common::json::Json& agent, std::pair<const char*, const char*> keys);

} // namespace dudove::optimizer::fit
