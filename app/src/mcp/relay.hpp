#pragma once
// The agents tools are carried out by the app: each call goes, one request line per connection,
// to the control socket of the app's current launch, guarded by that launch's token.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "mcp/tool.hpp"

namespace app::mcp {

struct RelayOptions {
    std::chrono::milliseconds connect = std::chrono::seconds(5);
    std::chrono::milliseconds write = std::chrono::seconds(5);
    // Replaces the reply's deadline (not the seconds its message names); tests shorten it.
    std::optional<std::chrono::milliseconds> reply{};
};

inline constexpr std::size_t TOKEN_MAX_BYTES = 256;
inline constexpr std::size_t REPLY_MAX_BYTES = 16u << 20;

// Asks the app's control point for this server's key, kept in memory for the calls that follow:
// the server must run under one of the app's sessions and be the first there to ask. not_found
// where no app is open to ask; any other kind is what an open app answered or failed to.
std::expected<void, common::Error> greet(const RelayOptions& options = {});
// Called once a key is held, by whichever greeting got it (the program seals itself there).
void on_key(void (*held)());
// The key held in place of the one given (none: the next call asks for one first).
void set_key(std::optional<std::string> key);
// The app's answer value, or the French reason the call failed.
Result<Json> forward_agents(std::string_view tool, const Json& args, const RelayOptions& options = {});

// 120 s; for agents_send with a plain integer wait_s, that value held to 90..300, plus 30.
std::chrono::seconds reply_deadline(std::string_view tool, const Json& args);
// The trimmed token, or why it cannot be used (the second placeholder of the message).
Result<std::string> read_token(const std::filesystem::path& path);

} // namespace app::mcp
