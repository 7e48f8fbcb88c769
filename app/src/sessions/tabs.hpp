#pragma once
// A project's saved tabs (sessions.json), the archive of their names (labels.json) and the
// registry of every session ever opened in a tab (opened-sessions.json in the data root).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/clock.hpp"

namespace app::sessions::tabs {

namespace fs = std::filesystem;

struct PersistedSession {
    std::string session_id;
    std::string label;
    std::string cwd;
    bool skip_permissions = false;
    std::uint64_t created_at_ms = 0;
    std::optional<std::int32_t> font_size;
    std::optional<std::string> font_family;
    std::optional<float> line_height;
    std::optional<std::string> notes;
    std::optional<std::string> model;

    bool operator==(const PersistedSession&) const = default;
};

// Strict: a missing required key, a wrong type or a negative time fails, naming the field.
std::expected<PersistedSession, common::Error> from_json(const nlohmann::ordered_json& value);
std::expected<std::vector<PersistedSession>, common::Error> list_from_json(const nlohmann::ordered_json& value);
// The ten keys in table order, `line_height` in its shortest float form.
nlohmann::ordered_json to_json(const PersistedSession& session);

// "session-" or "shell-" followed by ASCII digits, once trimmed.
bool is_default_label(std::string_view label);
std::vector<PersistedSession> dedup_sessions(std::vector<PersistedSession> sessions);
std::vector<PersistedSession> clear_default_labels(std::vector<PersistedSession> sessions);

std::shared_ptr<std::mutex> project_lock(const fs::path& project_dir);
std::size_t project_lock_entries();
bool was_just_removed(const fs::path& project_dir, std::string_view session_id);
// The tombstones' clock; the system's until a test sets its own (kept alive by the caller).
void set_clock(const common::Clock* clock);

std::expected<std::vector<PersistedSession>, common::Error> load_sessions(std::string_view project_id);
std::expected<void, common::Error> save_sessions(std::string_view project_id, std::vector<PersistedSession> incoming);
std::expected<void, common::Error> remove_session(std::string_view project_id, std::string_view session_id, bool keep_name);

std::map<std::string, std::string> read_labels_at(const fs::path& project_dir);
// The name a person gave the tab of a session, in whichever project: its tab's, else the archived one.
std::optional<std::string> tab_label(std::string_view session_id);
// What the page calls a terminal's tab with no name of its own: its kind and its place among the
// project's tabs of that kind ("Claude terminal 2", "Terminal 1"); none for a chat's tab.
std::optional<std::string> place_name(std::string_view session_id);
std::map<std::string, std::string> read_session_labels(std::string_view project_id);
// "empty_label", "reserved_label" or a file error.
std::expected<void, common::Error> set_session_label(std::string_view project_id, std::string_view session_id,
                                                   std::string_view label);
std::size_t prune_labels(std::string_view project_id, const std::set<std::string>& keep);
// A terminal's conversation became another: in every project, the tab of `from` names `to`, in
// its place and with its name (a tab already on `to` gives way to it), and so do the archived
// name and the layout's shown and beside tabs. How many projects changed.
std::size_t follow_session(std::string_view from, std::string_view to);

namespace opened {
std::set<std::string> load();
void record(std::span<const std::string> ids);
std::optional<std::map<std::string, std::int64_t>> read(const fs::path& root);
std::map<std::string, std::int64_t> seed(const fs::path& root);
std::expected<void, common::Error> write(const fs::path& root, const std::map<std::string, std::int64_t>& map);
} // namespace opened

} // namespace app::sessions::tabs
