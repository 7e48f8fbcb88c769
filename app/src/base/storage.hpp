#pragma once
// The data root ~/.kestrune and the whole-file JSON documents the app keeps in it. The helpers
// never log their failures: they return them, and the caller decides.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::storage {

namespace fs = std::filesystem;

// HOME, else the user's account record; none when neither gives a folder.
std::optional<fs::path> home_dir();

// ~/.kestrune, created (0777 less the umask) when missing; not_found "no home dir".
std::expected<fs::path, common::Error> kestrune_dir();
// projects/<id> under the data root, created when missing. The id becomes one path element: an
// empty one, a separator, "." and ".." are refused before anything is made.
std::expected<fs::path, common::Error> project_dir(std::string_view project_id);
// Why an id cannot name a project folder, or nothing.
std::optional<std::string> bad_project_id(std::string_view project_id);

// Pretty JSON through the common atomic writer (a fresh temporary per write, so concurrent
// writers never share one), with the default permissions; parents created first.
std::expected<void, common::Error> write_json(const fs::path& target, const nlohmann::ordered_json& value);
// Nothing when the file does not exist; invalid data for what the strict reader refuses.
std::expected<std::optional<nlohmann::ordered_json>, common::Error> read_json(const fs::path& path);

// A store that does not read is renamed "<name>.unreadable-<ms>" in its folder, private, before
// anything replaces it: the new file never takes the old one's bytes away. The copy's path, or the
// system's reason ("set aside <name>: {}").
std::expected<fs::path, std::string> set_aside(const fs::path& path, std::uint64_t now_ms);

// The first candidate whose metadata can be read (links followed); creates nothing.
std::optional<fs::path> first_existing(std::span<const std::optional<fs::path>> candidates);
inline std::optional<fs::path> first_existing(std::initializer_list<std::optional<fs::path>> candidates) {
    return first_existing(std::span<const std::optional<fs::path>>(candidates.begin(), candidates.size()));
}

// A file dropped on a window copied into the folder "dropped" of the data root under a fresh
// name; "no home dir", "create dropped dir: {}" or "copy: {}".
std::expected<fs::path, std::string> stash_dropped_file(std::string_view src);
// "<short id>_<stem>.<extension>", spaces made "_", "file" and "bin" for what is missing.
std::string stash_name(std::string_view src, std::string_view short_id);

// The system's text of a filesystem error, for the error texts the front end shows.
common::Error io_error(const std::error_code& ec);

} // namespace app::storage
