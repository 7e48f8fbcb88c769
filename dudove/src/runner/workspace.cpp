/*
 * Checks and repairs an agent's folders on disk, and fills in the environment its process will
 * get. guard_workspace judges ".claude" through claude_dir_clean and allowed_entry, and either
 * keeps it or rebuilds it. The names that hold_masked_names creates there are the ones
 * allowed_entry accepts, so a second launch finds the first one's work clean. use_own_tmp and
 * use_agent_identity only add variables to the command they are given. A problem with the
 * workspace or temporary folder comes back as an error, while a masked name that cannot be held is
 * just logged.
 */
#include "runner/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "repos/repos.hpp"

namespace dudove::runner {

namespace fs = std::filesystem;
namespace log = common::log;

namespace {

// "a//b/" and "a/./b" name the same place as "a/b".
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    // A trailing slash gives an empty last part, which is dropped. A leading "." is kept, so "."
    // alone still gives one component. ".." is kept too: paths are compared as written, without
    // asking the disk.
    for (const auto& part : p)
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    return out;
}

// An error counts as not empty, so a folder that cannot be read is refused rather than accepted.
bool is_empty_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_empty(p, ec) && !ec;
}

// The names the sandbox write-protects in a command's working folder and in its ".claude".
constexpr std::string_view SANDBOX_MASKED[] = {".bash_profile", ".bashrc",    ".gitconfig", ".gitmodules",
                                               ".idea",         ".mcp.json",  ".profile",   ".ripgreprc",
                                               ".vscode",       ".zprofile",  ".zshrc"};
// Used twice: to create the folders and to accept them in allowed_entry. A name held in ".claude"
// but absent here would make the next launch move the folder to the trash.
constexpr std::string_view SANDBOX_MASKED_IN_CLAUDE[] = {
    "agents", "commands", "hooks", "launch.json", "loop.md", "output-styles", "routines", "scheduled_tasks.json",
    "settings.json", "settings.local.json", "workflows"};

// What the daemon itself puts in ".claude": the skills link, its write log, the empty folders that
// hold the sandbox's names.
bool allowed_entry(const fs::directory_entry& entry, const home::Home& home, bool& skills_ok) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder fails the is_directory tests
    // below.
    auto status = entry.symlink_status(ec);
    if (ec) return false;
    const std::string name = entry.path().filename().string();
    if (name == "skills") {
        if (!fs::is_symlink(status)) return false;
        // The link's target is compared as written, so a link reaching the same folder by another
        // path is refused.
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || components(target) != components(home.root / "skills")) return false;
        skills_ok = true;
        return true;
    }
    if (name == ".cc-writes") return fs::is_directory(status);
    // Such a name passes only as an empty real folder: "settings.json" as a regular file, or
    // "hooks" with one file inside, makes the whole ".claude" unexpected.
    if (std::ranges::find(SANDBOX_MASKED_IN_CLAUDE, name) != std::end(SANDBOX_MASKED_IN_CLAUDE))
        return fs::is_directory(status) && is_empty_dir(entry.path());
    return false;
}

// Empty folders in place of the names the sandbox keeps commands from creating: it mounts a device
// over each name that is missing, which `git add -A` refuses and `grep -r` cannot read, while git
// and grep pass over an empty folder. What already stands there is left alone.
void hold_masked_names(const fs::path& folder, std::span<const std::string_view> names) {
    for (auto name : names) {
        const fs::path p = folder / name;
        // EEXIST covers a file, a link or a folder alike. Other failures are logged and the loop
        // goes on to the next name.
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
            log::warn("nom masqué par le bac à sable non réservé", {{"path", p.string()}, {"error", common::errno_text(errno)}});
    }
}

// True when ".claude" is exactly as the daemon left it.
bool claude_dir_clean(const home::Home& home, std::string_view agent, const fs::path& dot_claude) {
    std::error_code ec;
    auto status = fs::symlink_status(dot_claude, ec);
    if (ec || !fs::is_directory(status)) return false;
    fs::directory_iterator it(dot_claude, ec);
    if (ec) return false;
    bool skills_ok = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (!allowed_entry(*it, home, skills_ok)) {
            // The entry is looked at again so that it is named in the log only if its status can
            // still be read; the answer is false either way.
            std::error_code meta;
            it->symlink_status(meta);
            if (!meta) log::info("entrée inattendue dans .claude", {{"agent", agent}, {"entry", it->path().filename().string()}});
            return false;
        }
    }
    // An empty ".claude" ends here with false, since the skills link was never met, and gets
    // rebuilt.
    return skills_ok;
}

} // namespace

std::expected<void, common::Error> guard_workspace(const home::Home& home, std::string_view agent,
                                                   const fs::path& workspace) {
    struct stat st{};
    // lstat describes a link itself instead of what it points to, which lets the next test turn a
    // link away.
    if (::lstat(workspace.c_str(), &st) != 0)
        return std::unexpected(common::Error::io(fmt::format("workspace {} inaccessible: {}", home::quoted(workspace), common::errno_text(errno))));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(common::Error::conflict(fmt::format("le workspace {} n'est pas un dossier réel (lien ?) — lancement refusé",
                                           home::quoted(workspace))));
    std::error_code ec;
    // Made before ".claude" is examined, because the rename below needs its destination's parent
    // to exist.
    fs::create_directories(home.trash_dir(), ec);
    if (ec) return std::unexpected(common::Error::io(fmt::format("create {}: {}", home::quoted(home.trash_dir()), ec.message())));

    const fs::path dot_claude = workspace / ".claude";
    hold_masked_names(workspace, SANDBOX_MASKED);
    if (claude_dir_clean(home, agent, dot_claude)) {
        // A clean folder may still lack some of the names, for instance after one was added to the
        // list.
        hold_masked_names(dot_claude, SANDBOX_MASKED_IN_CLAUDE);
        return {};
    }

    if (fs::exists(fs::symlink_status(dot_claude, ec))) {
        // The time and the UUID keep two moves for the same agent from landing on one name.
        fs::path dest = home.trash_dir() / fmt::format("{}-claude-{}-{}", agent, home::now_ms(), common::uuid::v4());
        // rename moves a link itself, not its target, and fails across filesystems; the launch
        // then stops with ".claude" still in place.
        fs::rename(dot_claude, dest, ec);
        if (ec) return std::unexpected(common::Error::io(fmt::format("déplacement de {}: {}", home::quoted(dot_claude), ec.message())));
        log::warn(".claude inattendu — déplacé d'un bloc à la corbeille",
                  {{"agent", agent}, {"claude", dot_claude.string()}, {"dest", dest.string()}});
    }
    // The path has to be free by now: mkdir fails if anything stands there, which ends the launch
    // instead of adopting it.
    if (::mkdir(dot_claude.c_str(), 0777) != 0)
        return std::unexpected(common::Error::io(fmt::format("create {}: {}", home::quoted(dot_claude), common::errno_text(errno))));
    fs::create_directory_symlink(home.root / "skills", dot_claude / "skills", ec);
    if (ec) return std::unexpected(common::Error::io(fmt::format("lien skills: {}", ec.message())));
    hold_masked_names(dot_claude, SANDBOX_MASKED_IN_CLAUDE);
    log::info("workspace/.claude recréé avec le lien skills", {{"agent", agent}});
    return {};
}

// drop_tmp spells the same "tmp" under the trashed folder, so the two must change together.
fs::path tmp_dir(const home::Home& home, std::string_view agent) { return home.agent_dir(agent) / "tmp"; }

void drop_tmp(std::string_view agent, const fs::path& trashed) {
    std::error_code ec;
    // remove_all gives the number of entries removed, "tmp" itself included, and 0 when it was not
    // there, in which case nothing is logged. On an error the count means nothing, so ec is tested
    // first.
    const auto removed = fs::remove_all(trashed / "tmp", ec);
    if (ec)
        log::warn("dossier temporaire de l'agent supprimé non vidé", {{"agent", agent}, {"error", ec.message()}});
    else if (removed > 0)
        log::info("dossier temporaire de l'agent supprimé vidé",
                  {{"agent", agent}, {"entries", static_cast<std::uint64_t>(removed)}});
}

void use_agent_identity(std::string_view display_name, common::process::Spec& command) {
    const std::string name = fmt::format("{} (agent Kestrune)", display_name);
    // Git records author and committer separately and prefers these variables to its
    // configuration, so both pairs are set.
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
        command.env[fmt::format("GIT_{}_NAME", who)] = name;
        command.env[fmt::format("GIT_{}_EMAIL", who)] = std::string(repos::COMMIT_EMAIL);
    }
}

std::expected<void, common::Error> use_own_tmp(const home::Home& home, std::string_view agent,
                                               common::process::Spec& command) {
    const fs::path tmp = tmp_dir(home, agent);
    // mkdir makes one level only, so the agent's folder must already exist. EEXIST may also mean a
    // link or a file, which the lstat below sorts out.
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(common::Error::io(fmt::format("create {}: {}", home::quoted(tmp), common::errno_text(errno))));
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) != 0)
        return std::unexpected(common::Error::io(fmt::format("dossier temporaire {} inaccessible: {}", home::quoted(tmp),
                                           common::errno_text(errno))));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(common::Error::conflict(fmt::format("le dossier temporaire {} n'est pas un dossier réel (lien ?) — lancement refusé",
                                           home::quoted(tmp))));
    // The umask may narrow a new folder's mode, and an existing one may have any: 0755 is brought
    // back to 0700. chmod follows links, so this must come after the test for a real folder.
    if ((st.st_mode & 07777) != 0700 && ::chmod(tmp.c_str(), 0700) != 0)
        return std::unexpected(common::Error::io(fmt::format("chmod {}: {}", home::quoted(tmp), common::errno_text(errno))));
    // claude roots its own files at CLAUDE_CODE_TMPDIR and hands its commands a folder under it;
    // TMPDIR covers the rest of what it starts.
    command.env["CLAUDE_CODE_TMPDIR"] = tmp.string();
    // Both variables are set after the checks have passed, so a refusal leaves the command's
    // environment as it was.
    command.env["TMPDIR"] = tmp.string();
    return {};
}

} // namespace dudove::runner
