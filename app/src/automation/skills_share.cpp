/*
 * Mirrors the enabled personal and plugin skills as directory symlinks in one shared folder and
 * keeps a manifest of the links it owns. A pass reads the old manifest, works out the wanted
 * links, creates or repoints them, removes owned links no longer wanted, and only then writes the
 * new manifest. Ownership rests on that manifest alone: an existing entry whose name is not listed
 * there is reported and left as it is.
 */
#include "automation/skills_share.hpp"

#include <unistd.h>

#include <set>

#include "automation/skills.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::automation::skills_share {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::skills";

// A missing file, text that does not parse, a document that is not an array or one item that is
// not a string all give an empty set. The pass then owns nothing, so entries already present count
// as foreign.
std::set<std::string> read_manifest(const fs::path& file) {
    auto text = common::file::read(file);
    if (!text) return {};
    auto doc = common::json::parse(*text);
    if (!doc || !doc->is_array()) return {};
    std::set<std::string> names;
    for (const auto& item : *doc) {
        if (!item.is_string()) return {};
        names.insert(item.get<std::string>());
    }
    return names;
}

struct Wanted {
    std::string name;
    fs::path target;
};

std::vector<Wanted> wanted_links(const std::vector<skills::SkillInfo>& list) {
    std::vector<Wanted> out;
    std::set<std::string> taken;
    for (const auto& s : list) {
        if (s.disabled || s.scope == skills::SkillScope::project) continue;
        const fs::path folder = fs::path(s.path).parent_path();
        // A bare file name has no parent folder, so there would be nothing to link to.
        if (folder.empty() || folder.filename().empty()) continue;
        const std::string folder_name = folder.filename().native();
        // The plugin prefix keeps equal folder names of different plugins apart: plugin "tools"
        // with folder "lint" gives "tools__lint", while a personal skill in the same folder name
        // gives "lint".
        auto name = link_name(s.scope == skills::SkillScope::plugin ? s.plugin.value_or("") + "__" + folder_name : folder_name);
        if (!name || !taken.insert(*name).second) continue; // the first skill of a name wins
        out.push_back({std::move(*name), folder});
    }
    return out;
}

std::expected<void, common::Error> make_link(const fs::path& target, const fs::path& at) {
    std::error_code ec;
    fs::create_directory_symlink(target, at, ec);
    if (ec) return std::unexpected(common::Error::io(ec.message()));
    return {};
}

} // namespace

// Works on code points, not bytes, so a multi-byte character becomes one dash: "my skill" gives
// "my-skill" and "né" gives "n-".
std::optional<std::string> link_name(std::string_view text) {
    std::string out;
    for (char32_t c : common::text::to_u32(text)) {
        // The range test must come first, because isalnum is defined only for unsigned char values
        // and EOF.
        const bool keep = c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '-' || c == '.' || c == '_');
        out.push_back(keep ? static_cast<char>(c) : '-');
    }
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

std::expected<ShareReport, common::Error> share(const fs::path& home) {
    const auto list = skills::list_skills(std::nullopt);
    const fs::path shared = home / ".agents" / "skills";
    std::error_code ec;
    fs::create_directories(shared, ec);
    if (ec) return std::unexpected(common::Error::io(ec.message()));
    const std::set<std::string> managed = read_manifest(shared / MANIFEST);
    std::set<std::string> now_managed;
    ShareReport report;
    for (const auto& want : wanted_links(list)) {
        const fs::path at = shared / want.name;
        // The status of the link itself, not of its target: a link whose target is gone still
        // counts as existing and can be replaced.
        const auto status = fs::symlink_status(at, ec);
        if (!fs::exists(status)) {
            if (auto made = make_link(want.target, at); !made) return std::unexpected(made.error());
            ++report.linked;
            now_managed.insert(want.name);
            continue;
        }
        if (!managed.contains(want.name)) {
            report.foreign.push_back(want.name);
            continue;
        }
        // A managed link is kept only if its stored target text equals the wanted folder; a skill
        // that moved falls through and is linked anew.
        if (fs::is_symlink(status) && fs::read_symlink(at, ec) == want.target && !ec) {
            ++report.kept;
            now_managed.insert(want.name);
            continue;
        }
        // Removed as a file: a real folder under a managed name stays and ends the pass.
        if (::unlink(at.c_str()) != 0) return std::unexpected(common::Error::io(common::errno_text(errno)));
        if (auto made = make_link(want.target, at); !made) return std::unexpected(made.error());
        ++report.linked;
        now_managed.insert(want.name);
    }
    // What remains are names owned before but not wanted now. An entry that is no longer a symlink
    // is left in place, yet its name still drops out of the manifest.
    for (const auto& old : managed) {
        if (now_managed.contains(old)) continue;
        const fs::path at = shared / old;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) continue;
        if (::unlink(at.c_str()) != 0) return std::unexpected(common::Error::io(common::errno_text(errno)));
        ++report.removed;
    }
    // Through a temporary and a rename: a torn manifest would make every link of the app the user's.
    common::json::Json names = common::json::Json::array();
    for (const auto& n : now_managed) names.push_back(n);
    auto written = common::file::write_atomic(shared / MANIFEST, common::json::pretty(names), {.mode = 0666, .mode_before_umask = true});
    if (!written) return std::unexpected(common::Error::io(common::file::message(written.error())));
    return report;
}

void share_now() {
    auto home = storage::home_dir();
    if (!home) return;
    auto report = share(*home);
    if (!report) {
        log::warn(TARGET, "skills share failed", {{"error", report.error()}});
        return;
    }
    log::info(TARGET, "skills shared with Codex/Grok at ~/.agents/skills",
              {{"linked", report->linked}, {"kept", report->kept}, {"removed", report->removed},
               {"foreign", common::json::compact(common::json::Json(report->foreign))}});
}

} // namespace app::automation::skills_share
