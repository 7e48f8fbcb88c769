#pragma once
// The data root ~/.kestrune and the whole-file JSON documents the app keeps in it. The helpers
// never log their failures: they return them, and the caller decides.
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::storage {

namespace fs = std::filesystem;

// HOME, else the user's account record; none when neither gives a folder.
std::optional<fs::path> home_dir();

// ~/.kestrune, created 0700 when missing; not_found "no home dir". Everything under it is the
// user's alone: its folders are made 0700 and its files 0600.
std::expected<fs::path, common::Error> kestrune_dir();
// The missing folders of `dir` made 0700.
std::expected<void, common::Error> make_private_dirs(const fs::path& dir);
// A root left open by an older launch closed up: the group and other bits of the root and of
// everything under it (links passed over) removed. How many entries changed.
std::size_t tighten(const fs::path& root);
// projects/<id> under the data root, created when missing. The id becomes one path element: an
// empty one, a separator, "." and ".." are refused before anything is made.
std::expected<fs::path, common::Error> project_dir(std::string_view project_id);
// Why an id cannot name a project folder, or nothing.
std::optional<std::string> bad_project_id(std::string_view project_id);

// Pretty JSON through the common atomic writer (a fresh temporary per write, so concurrent
// writers never share one), mode 0600; parents created first.
std::expected<void, common::Error> write_json(const fs::path& target, const nlohmann::ordered_json& value);
// Nothing when the file does not exist; invalid data for what the strict reader refuses.
std::expected<std::optional<nlohmann::ordered_json>, common::Error> read_json(const fs::path& path);

// A store file that cannot be parsed renamed "<name>.unreadable-<ms>" beside it (0600), so that
// the next write does not replace what the user may still want; the new path, or
// "set aside <name>: <cause>".
std::expected<fs::path, std::string> set_aside(const fs::path& path);
// `read_json` for a store the next save writes over: a file that does not parse is set aside
// first, and the error names the file, the parser's text and where its bytes are kept. `tell`:
// the set-aside is also told as a notice of its own (tell_set_aside).
std::expected<std::optional<nlohmann::ordered_json>, common::Error> read_json_or_set_aside(const fs::path& path, bool tell = false);
// The error of a store file that parsed but holds the wrong shape, set aside as above.
common::Error set_aside_invalid(const fs::path& path, std::string_view fault, bool tell = false);

// A store set aside while the app runs reaches the person whoever read it first: its words are
// kept for every page loaded after (set_asides_told), and handed at once to the listener (the
// windows), which is called on the thread that set the file aside.
void tell_set_aside(std::string words);
std::vector<std::string> set_asides_told();
void on_set_aside(std::function<void(const std::string&)> listener);
// What the person was told of a store that did not read stays told across launches until they
// dismiss it: kept in "told.json" of the data root, in the order told, once each. An unreadable
// file of its own is left as it is and keeps nothing more.
void keep_told(std::string_view words);
std::vector<std::string> kept_told();
// The person dismissed it: no launch and no page says it again.
void dismiss_told(std::string_view words);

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

// Whether `path` begins with `prefix`, component by component (no canonicalisation): /a/bc is not
// under /a/b.
bool under(const fs::path& path, const fs::path& prefix);

// The system's text of a filesystem error, for the error texts the front end shows.
common::Error io_error(const std::error_code& ec);

} // namespace app::storage
