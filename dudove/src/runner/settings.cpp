/*
 * Builds the Claude Code settings that limit what an agent may read, edit and run, and tests
 * whether the machine's sandbox works. `agent_settings_with` expresses the limits twice, as
 * permission rules for tools and as path lists for the sandbox, and gives most paths in both
 * resolved and literal spelling. `write_settings` adds the agent's work folders and saves the
 * file; `close_chief_jobs` later reopens that file to add more denials, so it has to run after it.
 * `SandboxProbe` holds one cached answer behind a mutex, and `sandbox_confined` joins it with a
 * check of the generated flags.
 */
#include "runner/settings.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "policy/autonomy.hpp"
#include "policy/shell_paths.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace fs = std::filesystem;
namespace log = common::log;
using common::json::Json;

namespace {

// Rules and lists are stored as JSON text, while a path's bytes need not be valid UTF-8.
std::string lossy(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

constexpr std::string_view HOME_PROTECTED[] = {"dudove.json", "secrets.json",  "run/**",   "accounts/**",
                                               "accounts.json", "trash/**",    "settings.json", "state.db",
                                               "state.db-wal", "state.db-shm"};
constexpr std::string_view HOME_STATE[] = {
    "skills-sync.json", "skills-sync.json.tmp", "chief-queue.json",  "chief-queue.json.tmp", "skill-usage.json",
    "skill-usage.json.tmp", "chief-cards.json", "chief-outbox.json", "chief-inbox.json",     "chief-notices.json",
    "chief-hostcards.json", "chief-taint.json", "chief-accords.json", "chief-accords.json.tmp"};
// The part of `HOME_STATE` that is also put in the sandbox's `denyWrite`, as plain paths. A name
// added here belongs in `HOME_STATE` too, or the tools would not be denied it.
constexpr std::string_view HOME_WRITE_STATE[] = {"skills-sync.json", "skills-sync.json.tmp", "chief-queue.json",
                                                 "chief-queue.json.tmp", "skill-usage.json", "skill-usage.json.tmp",
                                                 "chief-accords.json", "chief-accords.json.tmp"};
// Names inside the agent's own folder that the sandbox reopens for reading, needed because the
// whole home is denied first.
constexpr std::string_view OWN_READABLE[] = {"SOUL.md",       "MEMORY.md", "USER.md",    "agent.json",   "tasks.json",
                                             "messages.jsonl", "sessions.json", "summaries", "queue.json", "proactive.json",
                                             "tmp"};
// Histories of every shell and tool: masked by name, as the sandbox expands a pattern when it starts.
constexpr std::string_view HISTORY_PATTERNS[] = {"*_history", ".local/share/*/*_history"};
// Where a person's files live besides the owner's home: the other homes, each login's runtime folder
// (its agent sockets), mounted disks and mail. The sandbox skips those a machine lacks.
constexpr std::string_view PERSONAL_PLACES[] = {"/home",  "/Users", "/root",     "/run/user",      "/media",
                                                "/run/media", "/mnt", "/srv", "/var/mail", "/var/spool/mail"};

// The home resolved, then as given when that differs; the first is where commands are denied.
std::vector<std::string> home_spellings(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    // One entry is pushed whatever happens, so callers may use `front()`. If "/data/h" is a link
    // to "/vol/h", the result is "/vol/h" then "/data/h"; if the root cannot be resolved, the
    // first is its literal form.
    out.push_back(!ec ? lossy(canon) : root.is_absolute() ? lexical_abs(root) : lossy(root));
    if (root.is_absolute() && lexical_abs(root) != out.front()) out.push_back(lexical_abs(root));
    return out;
}

Json as_list(const std::vector<fs::path>& paths) {
    Json out = Json::array();
    for (const auto& p : paths) out.push_back(lossy(p));
    return out;
}

// Appends each spelling of the path to the list at `keys` when that member is a list.
void append_if_list(Json& settings, std::initializer_list<std::string_view> keys, const std::string& value) {
    Json* at = &settings;
    // Walks down one key at a time and returns at the first absent key or non-object, so no member
    // is created on the way.
    for (auto key : keys) {
        if (!at->is_object()) return;
        auto it = at->find(key);
        if (it == at->end()) return;
        at = &*it;
    }
    if (at->is_array()) at->push_back(value);
}

} // namespace

// Tidies the path as text, without the disk: "/a/./b/../c" gives "/a/c". A link before ".." is not
// followed, so the result can name another place than the system would reach; `spellings_of`
// therefore tries the resolved path first.
std::string lexical_abs(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root there is nothing left to remove, so "/../a" gives "/a".
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return lossy(out);
}

// Resolves the deepest part of the path that exists and puts the rest back, so a file not yet
// created still gets its real location. If "/l" links to "/d" and "x" does not exist, "/l/x/y"
// fails, then "/l/x" fails, then "/l" resolves to "/d": the result is "/d/x/y" followed by
// "/l/x/y". The list is never empty.
std::vector<std::string> spellings_of(const fs::path& path) {
    std::vector<std::string> out;
    fs::path probe = path;
    std::vector<fs::path> tail; // the missing components, last first
    for (;;) {
        std::error_code ec;
        fs::path canon = probe.empty() ? fs::path() : fs::canonical(probe, ec);
        if (!probe.empty() && !ec) {
            // The names were gathered from the end of the path, so they are joined in reverse.
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) canon /= *it;
            out.push_back(lossy(canon));
            break;
        }
        const fs::path name = probe.filename();
        // Past a ".." the folders above no longer tell where the path goes.
        if (!probe.has_relative_path() || name == "..") {
            out.push_back(path.is_absolute() ? lexical_abs(path) : lossy(path));
            break;
        }
        // A trailing slash gives an empty name and "." adds nothing; both are skipped but still
        // stepped over by `parent_path`.
        if (!name.empty() && name != ".") tail.push_back(name);
        probe = probe.parent_path();
    }
    if (path.is_absolute()) {
        std::string lex = lexical_abs(path);
        // The loop ends only after pushing an entry, so `front()` exists here.
        if (lex != out.front()) out.push_back(std::move(lex));
    }
    return out;
}

// The spelling already starts with a slash, so "/home/a" becomes "Read(//home/a)". Claude Code
// takes a double slash as a path from the filesystem root, and a single one as relative to the
// settings. A folder needs a second rule for its contents.
void read_rules(const fs::path& path, bool is_folder, std::vector<std::string>& rules) {
    for (const auto& s : spellings_of(path)) {
        rules.push_back(fmt::format("Read(/{})", s));
        if (is_folder) rules.push_back(fmt::format("Read(/{}/**)", s));
    }
}

// Lists the direct entries of a folder, each with whether it is a folder; a link to a folder
// counts as one. A folder that cannot be opened gives an empty list, and an error part way keeps
// what was read. Sorting makes the generated settings independent of directory order.
std::vector<std::pair<fs::path, bool>> owner_rules(const fs::path& folder) {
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

// Plain files beside the agents' folders are left out, and so is the agent itself: an id in this
// list has its whole folder denied.
std::vector<std::string> other_agent_ids(const home::Home& home, std::string_view agent) {
    std::vector<std::string> ids;
    for (const auto& [path, folder] : owner_rules(home.agents_dir())) {
        std::string name = lossy(path.filename());
        if (folder && name != agent) ids.push_back(std::move(name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Each folder under "accounts" is passed on as a possible configuration folder; loose files there
// are skipped.
permissions::Guard account_guard(const home::Home& home, const fs::path& workspace) {
    std::vector<fs::path> dirs;
    for (const auto& [path, folder] : owner_rules(home.root / "accounts"))
        if (folder) dirs.push_back(path);
    return permissions::Guard::for_workspace(workspace, dirs);
}

// Works in three stages: rules for the daemon's home in each spelling, then rules for the owner's
// files described by `guard`, then the JSON. `domains` affects only the network part, and `others`
// only the denials of other agents' folders.
Json agent_settings_with(const home::Home& home, std::string_view id, const std::vector<std::string>& others,
                         const permissions::Guard& guard, const std::vector<std::string>& domains) {
    auto homes = home_spellings(home.root);
    // `guarded` holds bare paths that later get both a Read and an Edit rule; `own` holds finished
    // rules, mostly Edit, since the agent may read its own control files but not change them;
    // `no_write` is for the sandbox.
    std::vector<std::string> guarded, own, no_write;
    for (const auto& h : homes) {
        // Permission rules need the extra slash and sandbox paths do not: for "/data/h", rules
        // start with "//data/h" while `no_write` uses "/data/h".
        std::string p = "/" + h;
        for (auto f : HOME_PROTECTED) guarded.push_back(fmt::format("{}/{}", p, f));
        for (auto f : HOME_STATE) guarded.push_back(fmt::format("{}/{}", p, f));
        guarded.push_back(fmt::format("{}/browser/**", p));
        for (const auto& other : others) guarded.push_back(fmt::format("{}/agents/{}/**", p, other));

        own.push_back(fmt::format("Edit({}/agents/{}/workspace/.claude/**)", p, id));
        own.push_back(fmt::format("Edit({}/agents/{}/workspace/.mcp.json)", p, id));
        own.push_back(fmt::format("Edit({}/skills/**)", p));
        for (const auto& f : permissions::AGENT_CONTROL_FILES)
            own.push_back(fmt::format("Edit({}/agents/{}/{}{})", p, id, f.name, f.folder ? "/**" : ""));
        own.push_back(fmt::format("Read({}/{}/**)", p, "optimizer"));
        own.push_back(fmt::format("Edit({}/{}/**)", p, "optimizer"));

        no_write.push_back(fmt::format("{}/agents/{}/workspace/.claude", h, id));
        no_write.push_back(fmt::format("{}/settings.json", h));
        for (auto f : HOME_WRITE_STATE) no_write.push_back(fmt::format("{}/{}", h, f));
        no_write.push_back(fmt::format("{}/browser", h));
        for (const auto& f : permissions::AGENT_CONTROL_FILES)
            no_write.push_back(fmt::format("{}/agents/{}/{}", h, id, f.name));
        no_write.push_back(fmt::format("{}/{}", h, "optimizer"));
    }

    std::vector<std::string> rules, deny_read, allow_read_extra;
    // Without an owner's home there is nothing to anchor these names to, so neither secrets nor
    // shell histories get entries.
    if (guard.home) {
        for (const auto& cred : permissions::owner_secret_table()) {
            for (const auto& s : spellings_of(*guard.home / std::string(cred.name))) {
                deny_read.push_back(s);
                rules.push_back(cred.folder ? fmt::format("Read(/{}/**)", s) : fmt::format("Read(/{})", s));
            }
        }
        for (const auto& h : spellings_of(*guard.home)) {
            for (auto pattern : HISTORY_PATTERNS) {
                deny_read.push_back(fmt::format("{}/{}", h, pattern));
                rules.push_back(fmt::format("Read(/{}/{})", h, pattern));
            }
        }
    }
    // Compares only the last component, so it expects paths lying directly under a "projects"
    // folder.
    auto own_project = [&](const fs::path& p) {
        auto name = lossy(p.filename());
        return std::find(guard.own_projects.begin(), guard.own_projects.end(), name) != guard.own_projects.end();
    };
    for (const auto& dir : guard.claude_dirs) {
        // The sandbox denies the whole configuration folder, then reopens the agent's own projects
        // and the shell snapshots through `allowRead`.
        for (auto& s : spellings_of(dir)) deny_read.push_back(std::move(s));
        for (const auto& x : guard.own_projects)
            for (auto& s : spellings_of(dir / "projects" / x)) allow_read_extra.push_back(std::move(s));
        for (auto& s : spellings_of(dir / "shell-snapshots")) allow_read_extra.push_back(std::move(s));
        // Named outright so that the rule exists even when the file does not yet; the loop below
        // skips it to avoid a duplicate.
        read_rules(dir / ".claude.json", false, rules);
        // A permission denial cannot be lifted by an allow rule, so the folder is not denied as a
        // whole here. Its entries are denied one by one, leaving out what the agent needs.
        for (const auto& [entry, folder] : owner_rules(dir)) {
            auto name = entry.filename();
            if (name == ".claude.json" || name == "shell-snapshots") continue;
            if (name == "projects") {
                // Goes one level deeper because "projects" mixes the agent's own transcripts with
                // others; a single rule on the folder would shut out both.
                for (const auto& [project, pfolder] : owner_rules(entry))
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

    // The home's entries in the two read lists use just the resolved spelling, while `no_write`
    // above carries both.
    const std::string& h0 = homes.front();
    std::string a = fmt::format("{}/agents/{}", h0, id);
    Json allow_read = Json::array({fmt::format("{}/workspace", a)});
    for (auto f : OWN_READABLE) allow_read.push_back(fmt::format("{}/{}", a, f));
    allow_read.push_back(fmt::format("{}/skills", h0));
    allow_read.push_back(fmt::format("{}/repos", h0));
    for (const auto& s : allow_read_extra) allow_read.push_back(s);
    Json deny_read_json = Json::array({h0});
    for (const auto& s : deny_read) deny_read_json.push_back(s);
    // No judge reads what a program builds or opens from a list: the kernel refuses the owner's
    // files to every command, and only the places re-opened above are read.
    if (guard.home)
        for (const auto& s : spellings_of(*guard.home))
            if (s != "/") deny_read_json.push_back(s);
    for (auto place : PERSONAL_PLACES) deny_read_json.push_back(std::string(place));

    // `sandbox_settings_strict` looks for exactly these four booleans; changing one here makes
    // `sandbox_confined` report false.
    Json sandbox = {{"allowUnsandboxedCommands", false},
                    {"autoAllowBashIfSandboxed", false},
                    {"enabled", true},
                    {"failIfUnavailable", true},
                    {"filesystem", {{"allowRead", allow_read}, {"denyRead", deny_read_json}, {"denyWrite", no_write}}}};
    // With no domains the key is left out altogether, not written as an empty list.
    if (!domains.empty()) sandbox["network"] = {{"allowedDomains", domains}};
    // Every command goes to the daemon's judge: claude would run one it deems read-only in the
    // workspace at once, and `grep -R` there reads through a link wherever it leads.
    return {{"disableSkillShellExecution", true},
            {"permissions", {{"ask", Json::array({"Bash"})}, {"deny", deny}}},
            {"sandbox", sandbox}};
}

// Fails closed: an absent section, an absent key or a value that is not a boolean counts as not
// strict, just like the wrong value.
bool sandbox_settings_strict(const Json& settings) {
    if (!settings.is_object()) return false;
    auto sandbox = settings.find("sandbox");
    if (sandbox == settings.end() || !sandbox->is_object()) return false;
    auto is = [&](std::string_view key, bool want) {
        auto it = sandbox->find(key);
        return it != sandbox->end() && it->is_boolean() && it->get<bool>() == want;
    };
    return is("enabled", true) && is("failIfUnavailable", true) && is("allowUnsandboxedCommands", false) &&
           is("autoAllowBashIfSandboxed", false);
}

// An unreadable agent record does not stop the write: the base settings are saved with no work
// folder opened. Only a failed write is returned as an error.
std::expected<void, common::Error> write_settings(const home::Home& home, std::string_view agent,
                                                  const fs::path& workspace, const std::vector<std::string>& domains,
                                                  const fs::path& path) {
    auto guard = account_guard(home, workspace);
    Json settings = agent_settings_with(home, agent, other_agent_ids(home, agent), guard, domains);
    auto record = store::get(home, agent);
    if (!record) {
        log::warn("autonomie : config illisible, aucun dossier de travail ouvert",
                  {{"agent", agent}, {"error", record.error()}});
    } else {
        auto wanted = autonomy::effective(home, *record).dirs;
        // A work folder is the agent's own to read, wherever it lies; its secrets stay denied.
        for (const auto& dir : wanted)
            for (auto& s : spellings_of(dir)) settings["sandbox"]["filesystem"]["allowRead"].push_back(std::move(s));
        auto opened = autonomy::apply_settings(settings, wanted);
        // Fewer opened than wanted, say 2 of 3, is only a warning; the settings are still saved
        // with those that were opened.
        if (opened.size() < wanted.size())
            log::warn("autonomie : dossiers de travail fermés (secrets pas tous trouvés)",
                      {{"agent", agent}, {"wanted", wanted.size()}, {"opened", opened.size()}});
    }
    log::info("réglages : secrets et transcripts protégés",
              {{"agent", agent},
               {"config_dirs", log::Bare{common::json::compact(as_list(guard.claude_dirs))}},
               {"own", log::Bare{common::json::compact(Json(guard.own_projects))}}});
    log::debug("réglages : lectures rouvertes dans le bac à sable",
               {{"agent", agent},
                {"allow_read", log::Bare{common::json::compact(settings["sandbox"]["filesystem"]["allowRead"])}}});
    // The lines above are logged before this write, so they do not show that the file was saved.
    if (auto written = home::write_private(path, common::json::compact(settings)); !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

// Edits the file `write_settings` produced. That function builds the settings anew, so calling it
// again drops these denials and this has to be repeated.
std::expected<void, common::Error> close_chief_jobs(const fs::path& settings_path, const fs::path& workspace) {
    auto text = common::file::read(settings_path);
    if (!text)
        return std::unexpected(
            common::Error::unreadable(fmt::format("réglages illisibles : {}", common::errno_text(text.error()))));
    auto settings = common::json::parse(*text);
    if (!settings)
        return std::unexpected(common::Error::unreadable(fmt::format("réglages illisibles : {}", settings.error())));
    for (const auto& s : spellings_of(workspace / "jobs")) {
        append_if_list(*settings, {"permissions", "deny"}, fmt::format("Read(/{}/**)", s));
        append_if_list(*settings, {"permissions", "deny"}, fmt::format("Edit(/{}/**)", s));
        append_if_list(*settings, {"sandbox", "filesystem", "denyRead"}, s);
        append_if_list(*settings, {"sandbox", "filesystem", "denyWrite"}, s);
    }
    if (auto written = home::write_private(settings_path, common::json::compact(*settings)); !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

SandboxTools SandboxTools::system() {
#ifdef __APPLE__
    return {"/usr/bin/sandbox-exec", "", std::chrono::milliseconds(3000)};
#else
    // The limit applies to each command, so a probe that runs both may take about twice as long.
    return {"bwrap", "socat", std::chrono::milliseconds(3000)};
#endif
}

SandboxProbe::SandboxProbe(const common::Clock& clock, SandboxTools tools) : clock_(clock), tools_(std::move(tools)) {}

SandboxProbe& SandboxProbe::shared() {
    // A function-local static is initialised once even with several threads, so callers share one
    // cache and one mutex.
    static SandboxProbe probe(common::SystemClock::instance());
    return probe;
}

bool SandboxProbe::works(const fs::path& home) {
    // Held while the probe runs, so callers arriving together wait and reuse its answer instead of
    // each starting a sandbox.
    std::lock_guard lock(mu_);
    const auto now = clock_.steady_now();
    // Failures are cached as well as successes. The cast drops fractions: at 59.9 seconds the
    // count is 59 and the answer is reused, at 60 the probe runs again.
    if (cached_ && std::chrono::duration_cast<std::chrono::seconds>(now - cached_->second).count() < 60)
        return cached_->first;
    bool ok = run(home);
    if (!ok) log::warn("bac à sable indisponible : classement strict des commandes");
    // The clock is read again so that the time spent probing does not shorten the cached minute.
    cached_.emplace(ok, clock_.steady_now());
    return ok;
}

bool SandboxProbe::run(const fs::path& home) const {
    auto succeeds = [&](common::process::Spec command) {
        command.in = command.out = command.err = common::process::Stdio::Null;
        command.new_process_group = true;
        auto done = common::process::run(std::move(command), tools_.limit);
        // A command that cannot start, runs past the limit or exits non-zero counts as a failure
        // alike.
        return done && !done->timed_out && done->status == 0;
    };
#ifdef __APPLE__
    (void)home;
    // The profile allows everything, so this shows only that the tool can start a program; the
    // home plays no part.
    return succeeds({.program = tools_.sandbox, .args = {"-p", "(version 1)(allow default)", "/usr/bin/true"}});
#else
    // Confined the way a deny-read sandbox confines Claude Code's commands: the home hidden under
    // an empty tmpfs, no network. The check inside must find nothing of the home.
    const std::string h = lossy(home);
    // bwrap applies its mounts in order, so the tmpfs must come after the root bind to cover the
    // home. In the shell, "sh" becomes $0 and the home $1, which keeps a path with spaces or
    // quotes out of the script text.
    if (!succeeds({.program = tools_.sandbox,
                   .args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-net", "--tmpfs", h,
                            "--die-with-parent", "/bin/sh", "-c",
                            "test ! -e \"$1/dudove.json\" && test -z \"$(ls -A -- \"$1\" 2>/dev/null)\"", "sh",
                            h}}))
        return false;
    // When a proxy tool is named, it must at least start and print its version.
    return tools_.proxy.empty() || succeeds({.program = tools_.proxy, .args = {"-V"}});
#endif
}

bool sandbox_confined(const home::Home& home, std::string_view agent, SandboxProbe& probe) {
    // Checks freshly generated settings, not the file on disk. The empty guard and lists suffice
    // because the four flags do not depend on them.
    const bool strict = sandbox_settings_strict(agent_settings_with(home, agent, {}, permissions::Guard{}, {}));
    // Run even when `strict` is false, so the debug line reports both states.
    const bool tool = probe.works(home_spellings(home.root).front());
    log::debug("bac à sable : état", {{"agent", agent}, {"strict", strict}, {"tool", tool}});
    return tool && strict;
}

} // namespace dudove::runner
