#pragma once
// Claude Code's skills on this machine: the personal ones (~/.claude/skills), a project's
// (<project>/.claude/skills) and those its plugins carry (below ~/.claude/plugins). Listing,
// switching automatic use on and off, reading, deleting and installing. Edits and deletions reach
// only a SKILL.md in a skill folder strictly below a personal or project skills folder; reading
// also reaches the plugins' skills.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::automation::skills {

namespace fs = std::filesystem;

enum class SkillScope { project, global, plugin };
std::string_view scope_name(SkillScope scope);

struct SkillInfo {
    SkillScope scope = SkillScope::global;
    std::string name;
    std::string description;
    std::string path; // of the SKILL.md, lossy UTF-8
    bool disabled = false;
    bool hidden_from_menu = false;
    std::optional<std::string> plugin;
};

nlohmann::ordered_json to_json(const SkillInfo& s);

// The four keys of a SKILL.md header; defaults when the text has none.
struct Header {
    std::string name, description;
    bool disabled = false, hidden_from_menu = false;
};
Header read_header(std::string_view text);

// The text with its "disable-model-invocation" line set for `enabled`, the header's other lines kept.
std::string with_enabled(std::string_view text, bool enabled);

bool looks_like_version(std::string_view text);
// The plugin of a "skills" folder: a package.json name, else the first folder above that is not a version.
std::string plugin_name(const fs::path& skills_dir);
std::expected<std::string, common::Error> sanitize_skill_name(std::string_view text);
std::expected<fs::path, common::Error> scope_root(std::string_view scope, const std::optional<std::string>& project);

void scan_skills_dir(const fs::path& dir, SkillScope scope, const std::optional<std::string>& plugin,
                     std::vector<SkillInfo>& out);
namespace scan_plugins {
void walk(const fs::path& dir, int depth, std::vector<SkillInfo>& out);
}
// Drops the older cached copies of a plugin skill; how many went.
std::size_t dedupe_plugin_versions(std::vector<SkillInfo>& list);
std::vector<SkillInfo> list_skills(const std::optional<std::string>& project);

std::expected<void, common::Error> copy_dir_recursive(const fs::path& from, const fs::path& to);
std::expected<void, common::Error> set_skill_enabled(const std::string& path, bool enabled);
std::expected<std::string, common::Error> read_skill_file(const std::string& path);
std::expected<void, common::Error> delete_skill(const std::string& path);
std::expected<std::string, common::Error> install_skill_from_text(std::string_view name, std::string_view content,
                                                                std::string_view scope,
                                                                const std::optional<std::string>& project, bool overwrite);
std::expected<std::string, common::Error> install_skill_from_path(const std::string& source, std::string_view scope,
                                                                const std::optional<std::string>& project, bool overwrite);

shell::Outcome list_skills_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome set_skill_enabled_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome read_skill_file_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome delete_skill_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome install_skill_from_path_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome install_skill_from_text_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::skills
