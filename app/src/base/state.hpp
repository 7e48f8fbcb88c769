#pragma once
// The project list: projects.json in the data root and the shared AppState that keeps it in
// memory behind one lock and rewrites the file after every change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace app::state {

namespace fs = std::filesystem;

struct Project {
    std::string id;
    std::string path;
    std::string name;
    std::uint64_t last_opened_unix_ms = 0;

    bool operator==(const Project&) const = default;
};

struct ProjectsFile {
    std::vector<Project> projects;
    std::optional<std::string> active_project_id;

    bool operator==(const ProjectsFile&) const = default;
};

nlohmann::ordered_json to_json(const Project& project);
nlohmann::ordered_json to_json(const ProjectsFile& file);
// The strict reading of projects.json: every key of a project required, `projects` required.
std::expected<ProjectsFile, common::Error> parse_projects(std::string_view text);

// SipHash-1-3 under the zero key of the path's text (lossy UTF-8) followed by 0xFF.
std::uint64_t project_hash(const fs::path& path);
// project_hash in lower-case hexadecimal without leading zeros.
std::string project_id_for_path(const fs::path& path);

// Component by component: repeated and trailing separators and "." do not count.
bool same_path(std::string_view a, std::string_view b);

class AppState {
public:
    static std::expected<AppState, common::Error> load(fs::path file,
                                                       const common::Clock& clock = common::SystemClock::instance());
    // `load` at the window's start: a file that does not parse is set aside and the list starts
    // empty; `told` then says so, naming the file, the fault and where its bytes are kept.
    static std::expected<AppState, common::Error> load_or_set_aside(fs::path file, std::optional<std::string>& told);
    AppState(AppState&&) noexcept;

    ProjectsFile snapshot() const;
    std::expected<Project, common::Error> add(const fs::path& folder);
    std::expected<bool, common::Error> remove(std::string_view id);
    std::expected<bool, common::Error> rename(std::string_view id, std::string_view name);
    // `switch` is a keyword: the project becomes the active one.
    std::expected<bool, common::Error> switch_to(std::string_view id);

    const fs::path& file() const { return file_; }

private:
    AppState(fs::path file, ProjectsFile list, const common::Clock& clock)
        : file_(std::move(file)), list_(std::move(list)), clock_(&clock) {}
    std::expected<void, common::Error> write_locked(const fs::path& path, const ProjectsFile& list) const;
    std::uint64_t now_ms() const;

    fs::path file_;
    mutable std::mutex mu_;
    ProjectsFile list_;
    const common::Clock* clock_;
};

} // namespace app::state
