#pragma once
// The argument helpers every agents tool of the control point shares, and the handlers of the
// agent record, account login and machine tools.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control_deps.hpp"

namespace app::control::tools {

using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, common::Error>;

Result<std::optional<std::string>> opt_str(const Json& args, std::string_view key);
Result<std::string> req_str(const Json& args, std::string_view key);
Result<std::optional<bool>> opt_bool(const Json& args, std::string_view key);
// "{key} : true ({yes}) ou false ({no}) requis" when absent.
Result<bool> req_bool(const Json& args, std::string_view key, std::string_view yes, std::string_view no);
// A whole number from `min` to `max`, none when absent.
Result<std::optional<std::int64_t>> opt_int(const Json& args, std::string_view key, std::int64_t min, std::int64_t max);
Result<void> seg(std::string_view id);
Result<void> visible(std::string_view key, std::string_view text);
Result<void> only_keys(const Json& value, const std::vector<std::string_view>& allowed);
// The daemon's answer: its body when its status is 200-299, else its refusal as the error the call
// hands on unchanged, of the kind the daemon answered with (`common::kind_of_status`), its text
// "dudove répond {status} : {error}".
Result<Json> dudove(const link::ApiReply& reply);

// Printable ASCII (U+0021-U+007E) only, at most `max`.
std::string printable(std::string_view text, std::size_t max);
// The first `max` characters that are not control characters.
std::string no_controls(std::string_view text, std::size_t max);
bool blank(std::string_view text);

// One request to a machine's daemon ("local", empty or none: this Mac): its status and body.
Result<link::ApiReply> call(const link::remote::Ctx& ctx, const std::optional<std::string>& machine, std::string_view method,
                      std::string_view path, const std::optional<Json>& body, std::chrono::milliseconds limit);
// The same, read by `dudove`.
Result<Json> call_ok(const link::remote::Ctx& ctx, const std::optional<std::string>& machine, std::string_view method,
                     std::string_view path, const std::optional<Json>& body,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

Result<Json> agent_create(const Deps& deps, const Json& args);
Result<Json> agent_update(const Deps& deps, const Json& args);
Result<Json> account_login(const Deps& deps, const Json& args);
bool login_url_ok(std::string_view url);
Result<Json> vps_add(const Deps& deps, const Json& args);
Result<Json> vps_check(const Deps& deps, const Json& args);
Result<Json> bot_move(const Deps& deps, const Json& args);
Result<Json> skills_sync(const Deps& deps, const Json& args);

} // namespace app::control::tools
