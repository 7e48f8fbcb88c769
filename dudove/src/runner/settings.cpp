#include "runner/settings.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "policy/autonomy.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "policy/protected.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace fs = std::filesystem;
namespace log = common::log;
using common::json::Json;

namespace {

std::string lossy(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

constexpr std::string_view HOME_STATE[] = {
    "skills-sync.json", "skills-sync.json.tmp", "chief-queue.json",  "chief-queue.json.tmp", "skill-usage.json",
    "skill-usage.json.tmp", "chief-cards.json", "chief-outbox.json", "chief-inbox.json",     "chief-notices.json",
    "chief-hostcards.json", "chief-taint.json", "chief-accords.json", "chief-accords.json.tmp"};
constexpr std::string_view HOME_WRITE_STATE[] = {"skills-sync.json", "skills-sync.json.tmp", "chief-queue.json",
                                                 "chief-queue.json.tmp", "skill-usage.json", "skill-usage.json.tmp",
                                                 "chief-accords.json", "chief-accords.json.tmp"};
constexpr std::string_view AGENT_CONTROL[] = {"queue.json",      "queue.json.tmp", "proactive.json",
                                              "proactive.json.tmp", "avatar.png",   "avatar.png.tmp"};
constexpr std::string_view AGENT_WRITE_CONTROL[] = {"agent.json",     "tasks.json",         "sessions.json",
                                                    "summaries",      "queue.json",         "queue.json.tmp",
                                                    "proactive.json", "proactive.json.tmp", "avatar.png",
                                                    "avatar.png.tmp", "team"};
constexpr std::string_view OWN_READABLE[] = {"SOUL.md",       "MEMORY.md", "USER.md",    "agent.json",   "tasks.json",
                                             "messages.jsonl", "sessions.json", "summaries", "queue.json", "proactive.json"};
struct Credential {
    std::string_view name;
    bool folder;
};
constexpr Credential OWNER_CREDENTIALS[] = {
    {".ssh", true},   {".aws", true},          {".gnupg", true},        {".config/gh", true},
    {".kestrune", true}, {".netrc", false},    {".docker/config.json", false}, {".claude.json", false},
    {".git-credentials", false}, {".npmrc", false}, {".pypirc", false}, {".kube", true},
    {".config/gcloud", true}, {".azure", true}, {".codex", true},    {".zsh_history", false},
    {".bash_history", false}};

std::string lexical_abs(const fs::path& path) { return lossy(path.lexically_normal()); }

// Every way the path may be written: through its real folders, then as given.
std::vector<std::string> spellings_of(const fs::path& path) {
    std::vector<std::string> out;
    fs::path probe = path;
    std::vector<fs::path> tail;
    std::error_code ec;
    for (;;) {
        fs::path canon = fs::canonical(probe, ec);
        if (!ec) {
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) canon /= *it;
            out.push_back(lossy(canon));
            break;
        }
        if (!probe.has_relative_path() || probe.filename().empty()) {
            out.push_back(path.is_absolute() ? lexical_abs(path) : lossy(path));
            break;
        }
        tail.push_back(probe.filename());
        probe = probe.parent_path();
    }
    if (path.is_absolute()) {
        std::string lex = lexical_abs(path);
        if (lex != out.front()) out.push_back(lex);
    }
    return out;
}

std::vector<std::string> home_spellings(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    out.push_back(!ec ? lossy(canon) : root.is_absolute() ? lexical_abs(root) : lossy(root));
    if (root.is_absolute() && lexical_abs(root) != out.front()) out.push_back(lexical_abs(root));
    return out;
}

void read_rules(const fs::path& path, bool folder, std::vector<std::string>& rules) {
    for (const auto& s : spellings_of(path)) {
        rules.push_back(fmt::format("Read(/{})", s));
        if (folder) rules.push_back(fmt::format("Read(/{}/**)", s));
    }
}

std::vector<std::pair<fs::path, bool>> listing(const fs::path& folder) {
    std::vector<std::pair<fs::path, bool>> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dir_ec;
        out.emplace_back(it->path(), it->is_directory(dir_ec));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> other_agent_ids(const home::Home& home, std::string_view agent) {
    std::vector<std::string> ids;
    for (const auto& [path, folder] : listing(home.agents_dir())) {
        std::string name = lossy(path.filename());
        if (folder && name != agent) ids.push_back(std::move(name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

Json agent_settings_with(const home::Home& home, std::string_view id, const std::vector<std::string>& others,
                         const permissions::Guard& guard, const std::vector<std::string>& hosts) {
    auto homes = home_spellings(home.root);
    std::vector<std::string> guarded, own, no_write;
    for (const auto& h : homes) {
        std::string p = "/" + h;
        for (auto f : {"dudove.json", "secrets.json", "run/**", "accounts/**", "accounts.json", "trash/**",
                       "settings.json", "state.db", "state.db-wal", "state.db-shm"})
            guarded.push_back(fmt::format("{}/{}", p, f));
        for (auto f : HOME_STATE) guarded.push_back(fmt::format("{}/{}", p, f));
        guarded.push_back(fmt::format("{}/browser/**", p));
        for (const auto& other : others) guarded.push_back(fmt::format("{}/agents/{}/**", p, other));

        own.push_back(fmt::format("Edit({}/agents/{}/workspace/.claude/**)", p, id));
        own.push_back(fmt::format("Edit({}/agents/{}/workspace/.mcp.json)", p, id));
        own.push_back(fmt::format("Edit({}/skills/**)", p));
        for (auto f : {"agent.json", "tasks.json", "sessions.json"})
            own.push_back(fmt::format("Edit({}/agents/{}/{})", p, id, f));
        own.push_back(fmt::format("Edit({}/agents/{}/summaries/**)", p, id));
        for (auto f : AGENT_CONTROL) own.push_back(fmt::format("Edit({}/agents/{}/{})", p, id, f));
        own.push_back(fmt::format("Edit({}/agents/{}/{}/**)", p, id, "team"));
        own.push_back(fmt::format("Read({}/{}/**)", p, "optimizer"));
        own.push_back(fmt::format("Edit({}/{}/**)", p, "optimizer"));
        own.push_back(fmt::format("Edit({}/agents/{}/{})", p, id, "task-runs.jsonl"));

        no_write.push_back(fmt::format("{}/agents/{}/workspace/.claude", h, id));
        no_write.push_back(fmt::format("{}/settings.json", h));
        for (auto f : HOME_WRITE_STATE) no_write.push_back(fmt::format("{}/{}", h, f));
        no_write.push_back(fmt::format("{}/browser", h));
        for (auto f : AGENT_WRITE_CONTROL) no_write.push_back(fmt::format("{}/agents/{}/{}", h, id, f));
        no_write.push_back(fmt::format("{}/{}", h, "optimizer"));
        no_write.push_back(fmt::format("{}/agents/{}/{}", h, id, "task-runs.jsonl"));
    }

    std::vector<std::string> rules, deny_read, allow_read_extra;
    if (guard.home) {
        for (const auto& cred : OWNER_CREDENTIALS) {
            for (const auto& s : spellings_of(*guard.home / std::string(cred.name))) {
                deny_read.push_back(s);
                rules.push_back(cred.folder ? fmt::format("Read(/{}/**)", s) : fmt::format("Read(/{})", s));
            }
        }
    }
    auto own_project = [&](const fs::path& p) {
        auto name = lossy(p.filename());
        return std::find(guard.own_projects.begin(), guard.own_projects.end(), name) != guard.own_projects.end();
    };
    for (const auto& dir : guard.claude_dirs) {
        for (auto& s : spellings_of(dir)) deny_read.push_back(std::move(s));
        for (const auto& x : guard.own_projects)
            for (auto& s : spellings_of(dir / "projects" / x)) allow_read_extra.push_back(std::move(s));
        for (auto& s : spellings_of(dir / "shell-snapshots")) allow_read_extra.push_back(std::move(s));
        read_rules(dir / ".claude.json", false, rules);
        for (const auto& [entry, folder] : listing(dir)) {
            auto name = entry.filename();
            if (name == ".claude.json" || name == "shell-snapshots") continue;
            if (name == "projects") {
                for (const auto& [project, pfolder] : listing(entry))
                    if (!own_project(project)) read_rules(project, pfolder, rules);
                continue;
            }
            read_rules(entry, folder, rules);
        }
    }

    Json deny = Json::array();
    for (const auto& x : guarded) deny.push_back(fmt::format("Read({})", x));
    for (const auto& x : guarded) deny.push_back(fmt::format("Edit({})", x));
    for (const auto& r : own) deny.push_back(r);
    for (const auto& r : rules) deny.push_back(r);

    const std::string& h0 = homes.front();
    std::string a = fmt::format("{}/agents/{}", h0, id);
    Json allow_read = Json::array({fmt::format("{}/workspace", a)});
    for (auto f : OWN_READABLE) allow_read.push_back(fmt::format("{}/{}", a, f));
    allow_read.push_back(fmt::format("{}/skills", h0));
    allow_read.push_back(fmt::format("{}/repos", h0));
    for (const auto& s : allow_read_extra) allow_read.push_back(s);
    Json deny_read_json = Json::array({h0});
    for (const auto& s : deny_read) deny_read_json.push_back(s);

    Json sandbox = {{"allowUnsandboxedCommands", false},
                    {"autoAllowBashIfSandboxed", false},
                    {"enabled", true},
                    {"failIfUnavailable", true},
                    {"filesystem", {{"allowRead", allow_read}, {"denyRead", deny_read_json}, {"denyWrite", no_write}}}};
    if (!hosts.empty()) sandbox["network"] = {{"allowedDomains", hosts}};
    return {{"disableSkillShellExecution", true}, {"permissions", {{"deny", deny}}}, {"sandbox", sandbox}};
}

permissions::Guard account_guard(const home::Home& home, const fs::path& workspace) {
    std::vector<fs::path> dirs;
    for (const auto& [path, folder] : listing(home.root / "accounts"))
        if (folder) dirs.push_back(path);
    return permissions::Guard::for_workspace(workspace, dirs);
}

} // namespace

Json settings_json(const home::Home& home, const store::AgentConfig& agent, const fs::path& workspace,
                   const std::vector<std::string>& hosts) {
    return agent_settings_with(home, agent.id, other_agent_ids(home, agent.id), account_guard(home, workspace), hosts);
}

std::expected<void, std::string> write_settings(const home::Home& home, std::string_view agent,
                                                const fs::path& workspace, const std::vector<std::string>& hosts,
                                                const fs::path& path) {
    auto guard = account_guard(home, workspace);
    Json settings = agent_settings_with(home, agent, other_agent_ids(home, agent), guard, hosts);
    auto record = store::get(home, agent);
    if (!record) {
        log::warn("autonomie : config illisible, aucun dossier de travail ouvert",
                  {{"agent", agent}, {"error", record.error()}});
    } else {
        auto wanted = autonomy::effective(home, *record).dirs;
        auto opened = autonomy::apply_settings(settings, wanted);
        if (opened.size() < wanted.size())
            log::warn("autonomie : dossiers de travail fermés (secrets pas tous trouvés)",
                      {{"agent", agent}, {"wanted", wanted.size()}, {"opened", opened.size()}});
    }
    log::info("réglages : secrets et transcripts protégés",
              {{"agent", agent}, {"config_dirs", static_cast<std::uint64_t>(guard.claude_dirs.size())},
               {"own", static_cast<std::uint64_t>(guard.own_projects.size())}});
    return home::write_private(path, common::json::compact(settings));
}

} // namespace dudove::runner
