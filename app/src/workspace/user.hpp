#pragma once
// The owner's first name from the account's full-name field, and the start-up ping: one POST per
// launch of the installation id, the platform and the version to the ping service, whose address
// is the setting KESTRUNE_PING_URL (none set: nothing is sent).
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::user {

inline constexpr std::string_view PING_SETTING = "KESTRUNE_PING_URL";

// The first word of the full-name field (before any ","), its first character upper-cased; none
// when absent, over 24 characters, or holding a control character or an invalid byte.
std::optional<std::string> first_name_from_gecos(std::string_view gecos);
// From the account record of the real user.
std::optional<std::string> user_first_name();

// ~/.kestrune/install-id, made (a v4 UUID) when missing or blank.
std::expected<std::string, common::Error> install_id();
// "linux-x86_64" and the like.
std::string platform();
// The compact JSON body of a ping.
std::string ping_body(std::string_view install_id, std::string_view version);
// One ping, on the caller's thread: the address is the setting's value followed by "/ping".
void send_startup_ping(std::string_view version, std::stop_token stop);

shell::Outcome user_first_name_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::user
