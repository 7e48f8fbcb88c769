#pragma once
// The pending wish of an agent that the app sync the shared skills between the owner's machines
// ("skills-sync.json"): at most one request, replaced by a newer one, cleared by the app once done.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::skills::sync_request {

struct Request {
    std::string id; // 16 lower-case hexadecimal digits
    std::int64_t at_ms = 0;
    std::string agent;
    std::string reason;
    bool operator==(const Request&) const = default;
};

struct State {
    std::optional<Request> request;
    std::optional<std::int64_t> last_done_ms;
    common::json::Ordered to_json() const;
    bool operator==(const State&) const = default;
};

// A missing, unreadable or unparsable file reads as the empty state (warned once per file).
State state(const home::Home& home);
// Records a new request in place of any pending one.
std::expected<State, common::Error> request(const home::Home& home, std::string_view agent, std::string_view reason,
                                            std::int64_t now_ms);
// Clears the pending request when its id is `id`; false (and nothing written) otherwise.
std::expected<bool, common::Error> done(const home::Home& home, std::string_view id, std::int64_t now_ms);

// One clean line of at most 200 characters: controls, line separators and invisible characters
// dropped, white space trimmed.
std::string sanitize_reason(std::string_view text);

// A warning the first time for a path, then debug lines until `clear_warned`.
void warn_once(const std::filesystem::path& path, std::string_view message, std::string_view error);
void clear_warned(const std::filesystem::path& path);

} // namespace dudove::skills::sync_request
