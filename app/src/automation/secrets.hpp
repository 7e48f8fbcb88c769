#pragma once
// The app's engine keys in ~/.kestrune/secrets.json (0600): stored or cleared, reported as set or
// not, never given back, logged or put into an error.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::automation::secrets {

inline constexpr std::string_view XAI_API_KEY = "xai_api_key";

std::expected<std::filesystem::path, common::Error> secrets_path();
// The file's entries; empty when it is missing, unreadable or not an object of strings.
std::map<std::string, std::string> load();
// Stores the value trimmed, or removes the entry when nothing is left. A file that does not parse
// is set aside first (secrets.json.unreadable-<ms>, 0600), never overwritten.
std::expected<void, common::Error> set(std::string_view name, std::string_view value);
// name → whether it holds a value that is not blank.
std::map<std::string, bool> status();

shell::Outcome secrets_set(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome secrets_status(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::secrets
