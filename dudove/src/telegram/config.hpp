#pragma once
// Shared access to settings.json and secrets.json: each file is one object whose top-level keys
// are sections owned by different subsystems. Every write by the daemon goes through the edit
// frame, which serialises read-modify-write under FILES and never rewrites an unreadable file.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "home.hpp"

namespace dudove::telegram::config {

namespace fs = std::filesystem;
using common::json::Json;

// Guards every read-modify-write of both files in this process, and read_secrets_obj.
extern std::mutex FILES;

// The file's object; a missing, empty or blank file is an empty object. Takes no lock.
std::expected<Json, std::string> read_obj(const fs::path& path);
// Writes the object as pretty JSON through the private atomic write. Takes no lock.
std::expected<void, std::string> write_obj(const fs::path& path, const Json& obj);
// The section `name`, inserted as an empty object when missing; refused when not an object.
std::expected<Json*, std::string> section(Json& obj, std::string_view name);

std::expected<Json, std::string> read_secrets_obj(const home::Home& home);

// An edit of the whole object; it may refuse with an error text, and then nothing is written.
using Edit = std::function<std::expected<void, std::string>(Json&)>;
// true when the file was rewritten, false when the edit changed nothing.
std::expected<bool, std::string> edit_settings_obj(const home::Home& home, const Edit& edit);
std::expected<bool, std::string> edit_secrets_obj(const home::Home& home, const Edit& edit);

fs::path settings_path(const home::Home& home);
fs::path secrets_path(const home::Home& home);

} // namespace dudove::telegram::config
