/*
 * Gathers the configuration a project folder brings with it and turns it into a JSON account of
 * what it would run, send, allow or add, with a SHA-256 over the same files. config_files does the
 * reading; preview_of hands each file to a parser by its kind and name, and fingerprint hashes the
 * same list, so what is shown and what is hashed come from one reading. Hooks in markdown headers
 * go through a small strict YAML reader that answers unsure rather than guess. carried_settings
 * applies the rules that the preview reports as "carried".
 */
#include "base/trust_preview.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::project_trust {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The keys read below for what they run or send.
constexpr std::array<std::string_view, 5> LISTED_KEYS = {"hooks", "env", "mcpServers", "enabledPlugins", "extraKnownMarketplaces"};
// Settings keys that change only what is shown or said: they run nothing, send nothing, widen
// nothing and keep or delete nothing.
constexpr std::array<std::string_view, 22> INERT_KEYS = {
    "$schema", "model", "availableModels", "includeCoAuthoredBy", "includeGitInstructions", "outputStyle", "alwaysThinkingEnabled",
    "spinnerTipsEnabled", "language", "respectGitignore", "claudeMdExcludes", "attribution", "companyAnnouncements", "effortLevel",
    "fastMode", "theme", "verbose", "prefersReducedMotion", "showTurnDuration", "terminalProgressBarEnabled", "todoFeatureEnabled",
    "autoCompactEnabled"};
// Keys the panel says in words, by what they change: what runs without asking, where a tool may
// act, what is kept.
struct Effect {
    std::string_view key;
    // One of "runs", "place" or "kept", copied as it stands into the row's "effect".
    std::string_view effect;
};
// Holds top-level keys. A key found in none of the lists is reported as unknown by add_settings,
// so a new setting stays visible until someone sorts it into a list.
constexpr std::array<Effect, 8> EFFECT_KEYS = {{{"sandbox", "runs"},
                                                {"enableAllProjectMcpServers", "runs"},
                                                {"enabledMcpjsonServers", "runs"},
                                                {"disabledMcpjsonServers", "runs"},
                                                {"disableAllHooks", "runs"},
                                                {"plansDirectory", "place"},
                                                {"cleanupPeriodDays", "kept"},
                                                {"autoMemoryEnabled", "kept"}}};
// Names inside "permissions". "allow" and "defaultMode" have branches of their own in add_settings
// that come before the lookup here, and "additionalDirectories" is absent because it is told as a
// place.
constexpr std::array<Effect, 5> PERMISSION_KEYS = {{{"allow", "runs"},
                                                    {"ask", "runs"},
                                                    {"deny", "runs"},
                                                    {"defaultMode", "runs"},
                                                    {"disableBypassPermissionsMode", "runs"}}};
// The modes a folder may set: each still asks before what its rules do not allow.
constexpr std::array<std::string_view, 4> CARRIED_MODES = {"default", "acceptEdits", "plan", "dontAsk"};
// The app's own MCP servers: their tools act in the owner's name and keep their card whatever a
// folder allows.
constexpr std::string_view OWNER_TOOLS = "mcp__kestrune";
// The folder's own files of each kind, at most, counted together.
constexpr std::size_t MAX_OWN_FILES = 2000;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view key) {
    for (auto k : list)
        if (k == key) return true;
    return false;
}

// A path on disk can hold bytes that are not UTF-8, and the JSON library throws when it has to
// write such a string, so paths are converted before they enter a row.
std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// An empty result means the key has no listed effect; add_settings tests for that to move on to
// its next case.
std::string_view effect_of(std::string_view key) {
    for (const auto& e : EFFECT_KEYS)
        if (e.key == key) return e.effect;
    return {};
}

// A permission rule that would let one of the app's own tools run without its card: the tool's
// name (before any "(") begins with the app's server, or a "*" in it could stand for it.
bool owner_tool_rule(const nlohmann::json& rule) {
    if (!rule.is_string()) return false;
    std::string_view name = common::text::trim(rule.get_ref<const std::string&>());
    // What stands in parentheses is dropped first: "Bash(*)" becomes "Bash", so a star among the
    // arguments is not taken for one in the tool's name. Without a parenthesis, min keeps the
    // whole name.
    name = name.substr(0, std::min(name.find('('), name.size()));
    if (name.starts_with(OWNER_TOOLS)) return true;
    const auto star = name.find('*');
    if (star == std::string_view::npos) return false;
    // Only the text before the first star is compared. "mcp__*" leaves "mcp__", with which the
    // server's name begins, so the rule counts; a bare "*" leaves nothing and counts as well;
    // "mcp__other*" does not.
    const std::string_view before = name.substr(0, star);
    return OWNER_TOOLS.starts_with(before) || before.starts_with(OWNER_TOOLS);
}

// Used both for the preview's "carried" flag and by carried_settings, which keeps what is shown in
// step with what is kept. A mode that is not a string is not carried.
bool mode_carried(const nlohmann::json& mode) {
    return mode.is_string() && one_of(CARRIED_MODES, mode.get_ref<const std::string&>());
}

// Strings come out without their quotes and everything else as compact JSON, so the boolean true
// is shown as true and a list keeps its brackets.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : common::json::compact(v); }

// The suffix has to be given in lower case, because only the end of the name is lowered before the
// comparison: "HTTPS_PROXY" matches "_proxy".
bool ends_with_ci(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && common::text::ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// An address the engine or its tools would send to instead of the usual one.
bool redirects(std::string_view name) { return ends_with_ci(name, "_base_url") || ends_with_ci(name, "_proxy"); }

// Resolves links in the part of the path that exists and accepts a missing tail, so a folder
// reached through a link gives the same paths as one reached directly. That matters because the
// paths are hashed into the fingerprint. If resolving fails, the path is only tidied as text.
fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// Reports its outcome in the record instead of failing: found with the bytes, missing, or an error
// number. ENOTDIR counts as missing too, as when ".claude" is a plain file and so nothing can lie
// below it.
ConfigFile read_one(const fs::path& folder, const fs::path& path) {
    ConfigFile f{.path = path};
    const auto rel = path.lexically_relative(folder);
    // A file above the folder, such as a parent's .mcp.json, has a relative path that begins with
    // "..", and is shown by its full path instead.
    f.shown = !rel.empty() && *rel.begin() != ".." ? text_of(rel) : text_of(path);
    auto bytes = common::file::read(path, common::file::OUTSIDE);
    if (bytes) {
        f.found = true;
        f.bytes = std::move(*bytes);
    } else if (bytes.error() != ENOENT && bytes.error() != ENOTDIR) {
        f.error = bytes.error();
    }
    return f;
}

// The nearest folder from `folder` up that holds .git, else the folder itself.
fs::path codex_root(const fs::path& folder) {
    std::error_code ec;
    for (fs::path p = folder;; p = p.parent_path()) {
        // symlink_status looks at the entry itself, so anything named .git counts: a folder, a
        // plain file, or a link whose target is gone.
        if (fs::exists(fs::symlink_status(p / ".git", ec))) return p;
        // The parent of the topmost path is that path again, so without this test the climb would
        // not end when no .git is found.
        if (p == p.root_path() || p.parent_path() == p) return folder;
    }
}

// Expects an object of event names, each with a list of groups, each group an object with an inner
// "hooks" list. Every hook object found there becomes one row.
void add_hooks(const Json& hooks, const std::string& file, Ordered& out) {
    if (!hooks.is_object()) return;
    for (const auto& [event, groups] : hooks.items()) {
        if (!groups.is_array()) continue;
        for (const auto& group : groups) {
            auto inner = group.is_object() ? group.find("hooks") : group.end();
            if (!group.is_object() || inner == group.end() || !inner->is_array()) continue;
            for (const auto& hook : *inner) {
                if (!hook.is_object()) continue;
                const std::string type = hook.contains("type") ? shown(hook["type"]) : "command";
                Ordered row{{"event", event}, {"type", type}};
                // Every hook is listed: what it runs, where it posts, or what it asks a model.
                if (hook.contains("command")) {
                    // The exec form's arguments are part of what it runs.
                    std::string command = shown(hook["command"]);
                    // The arguments are joined with blanks for display only: "node" with ["a.js",
                    // 1] is shown as "node a.js 1".
                    if (auto args = hook.find("args"); args != hook.end() && args->is_array())
                        for (const auto& a : *args) command += " " + shown(a);
                    row["command"] = std::move(command);
                }
                if (hook.contains("url")) row["url"] = shown(hook["url"]);
                if (hook.contains("prompt")) row["prompt"] = shown(hook["prompt"]);
                // A hook with none of the three known fields still gets a row, with its whole JSON
                // in place of the command, so that an unfamiliar kind of hook is seen.
                if (!hook.contains("command") && !hook.contains("url") && !hook.contains("prompt")) row["command"] = shown(hook);
                row["file"] = file;
                out["hooks"].push_back(std::move(row));
            }
        }
    }
}

// Serves both settings files and .mcp.json. Each row has the same six fields, left empty where the
// server gives nothing, so a reader of the rows need not test for missing ones.
void add_servers(const Json& servers, const std::string& file, Ordered& out) {
    if (!servers.is_object()) return;
    for (const auto& [name, server] : servers.items()) {
        // A value that is not an object is still listed, with its raw form as the command.
        if (!server.is_object()) {
            out["mcp_servers"].push_back(Ordered{{"engine", "claude"}, {"name", name}, {"command", shown(server)}, {"args", Ordered::array()},
                                                 {"url", ""}, {"file", file}});
            continue;
        }
        Ordered args = Ordered::array();
        if (auto a = server.find("args"); a != server.end() && a->is_array())
            for (const auto& x : *a) args.push_back(shown(x));
        const std::string command = server.contains("command") ? shown(server["command"]) : "";
        const std::string url = server.contains("url") ? shown(server["url"]) : "";
        out["mcp_servers"].push_back(Ordered{{"engine", "claude"}, {"name", name}, {"command", command}, {"args", args}, {"url", url}, {"file", file}});
        // This helper is a command of its own beside the one that starts the server, so it also
        // goes among the commands, under a dotted key such as "mcpServers.docs.headersHelper".
        if (auto helper = server.find("headersHelper"); helper != server.end())
            out["commands"].push_back(Ordered{{"key", "mcpServers." + name + ".headersHelper"}, {"command", shown(*helper)}, {"file", file}});
    }
}

void add_plugins(const Json& doc, const std::string& file, Ordered& out) {
    // Only a literal false leaves a plugin out; a value of another type is not taken to mean off.
    // {"a": true, "b": false, "c": "1.2"} lists a and c.
    if (auto enabled = doc.find("enabledPlugins"); enabled != doc.end()) {
        if (!enabled->is_object()) out["plugins"].push_back(Ordered{{"kind", "plugin"}, {"name", shown(*enabled)}, {"source", ""}, {"file", file}});
        else
            for (const auto& [name, on] : enabled->items())
                if (!on.is_boolean() || on.get<bool>()) out["plugins"].push_back(Ordered{{"kind", "plugin"}, {"name", name}, {"source", ""}, {"file", file}});
    }
    if (auto markets = doc.find("extraKnownMarketplaces"); markets != doc.end()) {
        if (!markets->is_object()) out["plugins"].push_back(Ordered{{"kind", "marketplace"}, {"name", ""}, {"source", shown(*markets)}, {"file", file}});
        else
            for (const auto& [name, market] : markets->items()) {
                // The inner "source" is shown when there is one, otherwise the whole value, so an
                // entry of another shape still tells where it points.
                const auto source = market.is_object() && market.contains("source") ? market["source"] : market;
                out["plugins"].push_back(Ordered{{"kind", "marketplace"}, {"name", name}, {"source", shown(source)}, {"file", file}});
            }
    }
}

// The document must be an object, which preview_of checks first. Hooks, variables, servers and
// plugins are picked out by name, and the loop between them sorts the remaining keys. Nothing is
// changed in the document; rows are only appended to the arrays of the result.
void add_settings(const Json& doc, const std::string& file, Ordered& out) {
    if (auto hooks = doc.find("hooks"); hooks != doc.end()) add_hooks(*hooks, file, out);
    if (auto env = doc.find("env"); env != doc.end() && env->is_object())
        for (const auto& [name, value] : env->items())
            out["env"].push_back(Ordered{{"name", name}, {"value", shown(value)}, {"file", file}, {"redirects", redirects(name)}});
    // The "carried" argument has to agree with what carried_settings keeps: a rule changed in one
    // of the two must be changed in the other, or the panel would announce something that does not
    // happen.
    auto said = [&](std::string key, const Json& value, std::string_view effect, bool carried) {
        out["settings"].push_back(Ordered{{"key", std::move(key)}, {"value", shown(value)}, {"effect", effect}, {"carried", carried}, {"file", file}});
    };
    // The first branch that matches wins. Keys in LISTED_KEYS or INERT_KEYS pass through all of
    // them without a row here, and whatever is left ends in "unknown". A "permissions" value that
    // is not an object also ends there, since the branch for it asks for an object.
    for (const auto& [key, value] : doc.items()) {
        if (one_of(COMMAND_KEYS, key)) out["commands"].push_back(Ordered{{"key", key}, {"command", shown(value)}, {"file", file}});
        else if (one_of(COMMAND_OBJECTS, key))
            out["commands"].push_back(Ordered{{"key", key}, {"command", value.is_object() && value.contains("command") ? shown(value["command"]) : shown(value)},
                                              {"file", file}});
        else if (key == "permissions" && value.is_object()) {
            for (const auto& [name, rule] : value.items()) {
                const std::string dotted = "permissions." + name;
                if (name == "additionalDirectories") said(dotted, rule, "place", true);
                else if (name == "defaultMode") said(dotted, rule, "runs", mode_carried(rule));
                else if (name == "allow" && rule.is_array()) {
                    // One list may give two rows. ["Bash(ls)", "mcp__*"] puts the first rule in a
                    // carried row and the second in a row that is not carried, so the panel can
                    // show which rules are dropped. An empty list gives no row.
                    Json kept = Json::array(), owner = Json::array();
                    for (const auto& r : rule) (owner_tool_rule(r) ? owner : kept).push_back(r);
                    if (!kept.empty()) said(dotted, kept, "runs", true);
                    if (!owner.empty()) said(dotted, owner, "runs", false);
                } else if (name == "allow") said(dotted, rule, "runs", false);
                else {
                    bool known = false;
                    for (const auto& e : PERMISSION_KEYS) known = known || e.key == name;
                    if (known) said(dotted, rule, "runs", true);
                    else out["unknown"].push_back(Ordered{{"key", dotted}, {"file", file}});
                }
            }
        } else if (auto effect = effect_of(key); !effect.empty()) said(key, value, effect, key != "cleanupPeriodDays");
        else if (!one_of(LISTED_KEYS, key) && !one_of(INERT_KEYS, key)) out["unknown"].push_back(Ordered{{"key", key}, {"file", file}});
    }
    if (auto servers = doc.find("mcpServers"); servers != doc.end()) add_servers(*servers, file, out);
    add_plugins(doc, file, out);
}

// Only "mcpServers" is understood at the top level of this file; any other key is listed as
// unknown.
void add_mcp_json(const Json& doc, const std::string& file, Ordered& out) {
    for (const auto& [key, value] : doc.items()) {
        if (key == "mcpServers") add_servers(value, file, out);
        else out["unknown"].push_back(Ordered{{"key", key}, {"file", file}});
    }
}

// The [mcp_servers.NAME] tables of a Codex configuration, by lines: the whole text is shown
// beside them, so a form this misses is still seen.
void add_codex(const std::string& text, const std::string& file, Ordered& out) {
    out["codex"].push_back(Ordered{{"file", file}, {"text", common::text::utf8_lossy(text)}});
    // Points into the "mcp_servers" array of the result. Adding a row there may move the others,
    // so the pointer is dropped at every table header and taken afresh once the row exists. It
    // stays null outside the server tables.
    Ordered* server = nullptr;
    bool own_table = false;
    for (auto raw : common::text::split(text, '\n')) {
        const std::string_view line = common::text::trim(raw);
        if (line.starts_with('[')) {
            server = nullptr;
            std::string_view inside = line.substr(1);
            inside = common::text::trim(inside.substr(0, inside.find(']')));
            if (!inside.starts_with("mcp_servers.")) continue;
            // Twelve is the length of "mcp_servers.", which the line above has just matched.
            inside.remove_prefix(12);
            std::string name;
            // A quoted name may hold dots of its own. For "a.b".env the closing quote is at index
            // 4, the name is the three characters a.b, and ".env" is left over. An unquoted name
            // ends at its first dot.
            if (inside.starts_with('"')) {
                const auto close = inside.find('"', 1);
                name = std::string(inside.substr(1, close == std::string_view::npos ? inside.size() : close - 1));
                inside.remove_prefix(close == std::string_view::npos ? inside.size() : close + 1);
            } else {
                const auto dot = inside.find('.');
                name = std::string(inside.substr(0, dot));
                inside.remove_prefix(dot == std::string_view::npos ? inside.size() : dot);
            }
            // Nothing left after the name means the server's own table. [mcp_servers.docs.env]
            // leaves ".env", so its lines are passed over and a variable called "url" there cannot
            // overwrite the server's address.
            own_table = inside.empty();
            // A sub-table can stand before or after the main one, so a row with the same name and
            // file is reused; otherwise one server would be listed twice.
            for (auto& s : out["mcp_servers"])
                if (s["engine"] == "codex" && s["name"] == name && s["file"] == file) server = &s;
            if (!server) {
                out["mcp_servers"].push_back(Ordered{{"engine", "codex"}, {"name", name}, {"command", ""}, {"args", Ordered::array()}, {"url", ""}, {"file", file}});
                server = &out["mcp_servers"].back();
            }
            continue;
        }
        if (!server || !own_table) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(common::text::trim(line.substr(0, eq)));
        const std::string value(common::text::trim(line.substr(eq + 1)));
        // Values stay as written, quotes included, since nothing here decodes TOML. The whole text
        // after "args =" becomes a single element of the list.
        if (key == "command" || key == "url") (*server)[key] = value;
        else if (key == "args") (*server)["args"] = Ordered::array({value});
    }
}

Ordered parse_error(const ConfigFile& f, std::string error) { return Ordered{{"file", f.shown}, {"error", std::move(error)}}; }

// The folder's own commands, agents and skills, every file below each folder in name order; a
// link is refused rather than followed.
void add_own_files(const fs::path& where, std::vector<ConfigFile>& files) {
    // Runs on across the three kinds, so the limit holds for their sum.
    std::size_t count = 0;
    for (std::string_view kind : {"command", "agent", "skill"}) {
        const fs::path base = where / ".claude" / (std::string(kind) + "s");
        std::error_code ec;
        const auto top = fs::symlink_status(base, ec);
        // symlink_status sees the entry and not its target. A linked folder leaves an ELOOP
        // record, which the preview lists as skipped, and then fails the directory test below, so
        // nothing under it is visited.
        if (fs::is_symlink(top)) files.push_back({.path = base, .shown = text_of(base.lexically_relative(where)), .error = ELOOP, .kind = std::string(kind)});
        if (!fs::is_directory(top)) continue;
        std::vector<std::pair<fs::path, bool>> found;
        for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end; it.increment(ec)) {
            // Whatever is not a directory is collected, links included. The exec bit is noted here
            // because read_one does not record it, and the fingerprint needs it.
            const auto st = it->symlink_status(ec);
            if (!ec && !fs::is_directory(st)) found.emplace_back(it->path(), (st.permissions() & fs::perms::owner_exec) != fs::perms::none);
        }
        // A directory is walked in no particular order, while the fingerprint depends on the order
        // of the list. Without the sort, an unchanged folder could hash differently from one run
        // to the next.
        std::sort(found.begin(), found.end());
        for (const auto& [path, exec] : found) {
            // The 2001st file ends the listing for this kind and the ones after it. A record with
            // E2BIG stands for the rest, so the cut shows both in the preview and in the
            // fingerprint.
            if (++count > MAX_OWN_FILES) {
                files.push_back({.path = base, .shown = text_of(base.lexically_relative(where)), .error = E2BIG, .kind = std::string(kind)});
                return;
            }
            ConfigFile f = read_one(where, path);
            f.kind = std::string(kind);
            f.relative = text_of(path.lexically_relative(base));
            f.executable = exec;
            files.push_back(std::move(f));
        }
    }
}

// What each hook, helper and server of a settings or servers file would run.
void commands_of(const Json& doc, std::vector<std::string>& out) {
    // Only strings are collected, exactly as written; variables in them are expanded later, by
    // named_files.
    auto text = [&](const Json& v) {
        if (v.is_string()) out.push_back(v.get<std::string>());
    };
    if (auto hooks = doc.find("hooks"); hooks != doc.end() && hooks->is_object())
        for (const auto& [event, groups] : hooks->items())
            for (const auto& group : groups.is_array() ? groups : Json::array())
                if (group.is_object() && group.contains("hooks") && group["hooks"].is_array())
                    for (const auto& hook : group["hooks"]) {
                        if (!hook.is_object() || !hook.contains("command")) continue;
                        text(hook["command"]);
                        // The exec form's arguments: what its program is handed, a script among them.
                        if (auto args = hook.find("args"); args != hook.end() && args->is_array())
                            for (const auto& a : *args) text(a);
                    }
    for (auto key : COMMAND_KEYS)
        if (auto it = doc.find(key); it != doc.end()) text(*it);
    for (auto key : COMMAND_OBJECTS)
        if (auto it = doc.find(key); it != doc.end() && it->is_object() && it->contains("command")) text((*it)["command"]);
    if (auto servers = doc.find("mcpServers"); servers != doc.end() && servers->is_object())
        for (const auto& [name, server] : servers->items()) {
            if (!server.is_object()) continue;
            if (server.contains("command")) text(server["command"]);
            if (server.contains("headersHelper")) text(server["headersHelper"]);
            // Arguments matter as much as the command: a server started as "node" with
            // "tools/server.js" names its script only here.
            if (auto args = server.find("args"); args != server.end() && args->is_array())
                for (const auto& a : *args) text(a);
        }
}

} // namespace

// Finds the paths inside the folder that command texts mention, by cutting them into words without
// running a shell. The folder must be absolute and already resolved, because the comparison is
// made on text alone. Each path is returned once, in the order first met, whether the file exists
// or not. The flag, when given, is only ever set to true, so the caller has to initialise it.
std::vector<fs::path> named_files(const fs::path& where, const std::vector<std::string>& commands, bool* relative) {
    std::vector<fs::path> out;
    const std::string root = where.native();
    for (std::string c : commands) {
        // The search resumes behind the inserted folder path, so a folder whose own path contains
        // the variable's text cannot keep the loop going for ever.
        for (std::string_view var : {"${CLAUDE_PROJECT_DIR}", "$CLAUDE_PROJECT_DIR"})
            for (auto at = c.find(var); at != std::string::npos; at = c.find(var, at + root.size())) c.replace(at, var.size(), root);
        std::string word;
        auto take = [&] {
            if (word.empty()) return;
            fs::path p(word);
            word.clear();
            const bool from_cwd = p.is_relative();
            if (from_cwd) {
                // A bare word such as "node" is something a shell looks up in PATH, not in the
                // folder, so it is dropped. "tools/run.sh" has a slash and is joined to the
                // folder.
                if (p.native().find('/') == std::string::npos) return;
                p = where / p;
            }
            // Normalising comes first so that ".." is resolved before the test: "tools/../../x"
            // ends up outside and is dropped. The comparison goes component by component, so /a/bc
            // is not inside /a/b. When the path is used up as well, it is the folder itself, which
            // is no file to list.
            p = p.lexically_normal();
            auto [f, q] = std::mismatch(where.begin(), where.end(), p.begin(), p.end());
            if (f != where.end() || q == p.end()) return;
            if (relative && from_cwd) *relative = true;
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
        };
        // Quotes join what they hold to the word around them, as the shell joins them.
        for (char ch : c) {
            if (ch == '\'' || ch == '"') continue;
            // With "=" among the separators, "CONF=./a.json" yields "./a.json" as a word of its
            // own. The last word has no separator behind it, hence the extra take() after the
            // loop.
            if (std::string_view(" \t\n;&|()<>`=").find(ch) != std::string_view::npos) take();
            else word.push_back(ch);
        }
        take();
    }
    return out;
}

namespace {

// A command, agent or skill file as the panel lists it: its name and what its header says (the
// tools it may use without asking, its hooks, its model), with each line of a command that runs
// a command where it is used ("!`...`"); a file a hook runs, by its path.
void add_file(const ConfigFile& f, Ordered& out) {
    // Names are taken from the path below the kind's folder: the skill "deploy/SKILL.md" is called
    // "deploy", the command "git/commit.md" is called "git/commit", and a file that a command runs
    // keeps its shown path.
    std::string name = f.relative;
    if (f.kind == "skill") name = name.substr(0, std::min(name.find('/'), name.size()));
    else if (f.kind == "run") name = f.shown;
    else if (name.ends_with(".md")) name.resize(name.size() - 3);
    std::string head;
    if (f.kind != "run" && f.path.extension() == ".md") {
        const std::string text = common::text::utf8_lossy(f.bytes);
        std::string_view body = text;
        if (body.starts_with("---\n")) {
            // The search starts at the line break after the opening dashes. With the header line
            // "model: x", the closing break is at index 12, so the eight characters from index 4
            // are the header and the body starts behind the closing dashes. A header that is not
            // closed takes the rest of the file and leaves no body.
            const auto end = body.find("\n---", 3);
            head = std::string(body.substr(4, end == std::string_view::npos ? body.size() - 4 : end - 4));
            body.remove_prefix(end == std::string_view::npos ? body.size() : end + 4);
        }
        for (auto line : common::text::split(body, '\n'))
            if (line.find("!`") != std::string_view::npos) head += (head.empty() ? "" : "\n") + std::string(line);
    }
    out["files"].push_back(Ordered{{"kind", f.kind}, {"name", name}, {"file", f.shown}, {"head", head}});
}

// One line of a header: its indentation and its text without it, blank and comment lines left out.
struct YamlLine {
    std::size_t indent;
    // A view into the bytes given to front_hooks, which must outlive the reader.
    std::string_view text;
};

// Tells whether a plain word could be understood differently by two YAML parsers. It leans towards
// yes, since a yes only makes the reader give up, while a wrong no would show a value the CLI does
// not see.
bool plain_ambiguous(std::string_view s) {
    // Words YAML 1.1 reads as booleans, and numbers other than plain decimals: read differently by
    // one parser or another.
    for (std::string_view w : {"y", "yes", "n", "no", "on", "off"})
        if (common::text::ascii_lower(s) == w) return true;
    if (s.empty()) return false;
    const char c = s[0];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    std::size_t i = (c == '+' || c == '-') ? 1 : 0;
    const std::string_view rest = s.substr(i);
    if (rest.empty()) return false;
    bool digits = true;
    for (char d : rest) digits = digits && std::isdigit(static_cast<unsigned char>(d));
    // "0" and "42" read the same everywhere, but "0755" may be octal or decimal, so a leading zero
    // with more digits behind it is ambiguous.
    if (digits) return rest.size() > 1 && rest[0] == '0';
    // Anything else number-like (0x, 0o, 1_000, 1:30, 1e3, .5, .inf) is not taken for sure.
    for (char d : rest)
        if (std::isdigit(static_cast<unsigned char>(d)) || std::string_view("._:xXoOeE+-abcdefABCDEFinfINFnaNA").find(d) != std::string_view::npos)
            continue;
        else return false;
    // Reached when each character could belong to some form of number: "1.5" and "1:30" are
    // ambiguous, while "3px" was let go at its "p".
    return true;
}

// A quoted scalar from t[0], `end` set past its closing quote.
std::optional<std::string> quoted(std::string_view t, std::size_t& end) {
    // The text must begin with a quote. In single quotes the only escape is a doubled quote; in
    // double quotes the backslash forms listed below are decoded, and any other makes the whole
    // scalar fail instead of being passed on undecoded.
    const char q = t[0];
    std::string out;
    for (std::size_t at = 1; at < t.size(); ++at) {
        const char c = t[at];
        if (q == '\'' && c == '\'') {
            if (at + 1 < t.size() && t[at + 1] == '\'') {
                out.push_back('\'');
                ++at;
                continue;
            }
            end = at + 1;
            return out;
        }
        if (q == '"' && c == '"') {
            end = at + 1;
            return out;
        }
        if (q == '"' && c == '\\') {
            if (++at >= t.size()) return std::nullopt;
            switch (t[at]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'x': case 'u': {
                const std::size_t n = t[at] == 'x' ? 2 : 4;
                // The index of the last hex digit is checked before any digit is read, so an
                // escape cut off by the end of the line fails cleanly.
                if (at + n >= t.size()) return std::nullopt;
                unsigned v = 0;
                for (std::size_t d = 1; d <= n; ++d) {
                    const char h = t[at + d];
                    if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
                    // Setting bit 0x20 turns a capital letter into a small one. For "\x2D" the
                    // digits are 2 and 13, and 2 * 16 + 13 = 45 is the dash.
                    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                // Halves of a surrogate pair are not characters by themselves and have no valid
                // UTF-8 form.
                if (v >= 0xD800 && v < 0xE000) return std::nullopt;
                common::text::append_utf8(out, static_cast<char32_t>(v));
                at += n;
                break;
            }
            default: return std::nullopt;
            }
            continue;
        }
        out.push_back(c);
    }
    return std::nullopt; // a quote that runs on to another line
}

// Whether a flow value opened on a line closes on it.
bool closes_on_line(std::string_view t) {
    // The text must not be empty. An opening quote is settled by finding its partner. For brackets
    // the depth is counted with quoted parts jumped over, so a "]" inside a string does not close
    // the list. An apostrophe in an unquoted word looks like an open quote and gives false, which
    // makes the header unsure.
    if (t[0] == '"' || t[0] == '\'') {
        std::size_t end = 0;
        return quoted(t, end).has_value();
    }
    int depth = 0;
    for (std::size_t at = 0; at < t.size(); ++at) {
        if (t[at] == '"' || t[at] == '\'') {
            std::size_t end = 0;
            if (!quoted(t.substr(at), end)) return false;
            // The end is counted from the quote, and the loop adds one more by itself, hence the
            // minus one.
            at += end - 1;
        } else if (t[at] == '[' || t[at] == '{') ++depth;
        else if ((t[at] == ']' || t[at] == '}') && --depth == 0) return true;
    }
    return false;
}

// Reads a small part of YAML by recursive descent over lines already stripped of blanks and
// comments. i_ is the next line to read, and indentation alone decides where a block ends.
// Anything doubtful gives nullopt, which passes up through every level, so a result is never
// partly guessed. Lists rewrite lines as they go, so a reader serves for one pass only.
class YamlReader {
public:
    explicit YamlReader(std::vector<YamlLine> lines) : lines_(std::move(lines)) {}

    // Has to be asked after value() succeeds: a list or mapping that meets a line not its own at
    // the same depth just stops and returns what it has.
    bool done() const { return i_ == lines_.size(); }

    // The key of `t` and where its value begins, for a line "key: value" or "key:".
    static std::optional<std::pair<std::string, std::size_t>> key_of(std::string_view t) {
        if (t.empty()) return std::nullopt;
        if (t[0] == '"' || t[0] == '\'') {
            std::size_t end = 0;
            auto k = quoted(t, end);
            if (!k || end >= t.size() || t[end] != ':' || (end + 1 < t.size() && t[end + 1] != ' ')) return std::nullopt;
            return std::pair{*k, end + 1};
        }
        if (std::string_view("-?:,[]{}#&*!|>%@`").find(t[0]) != std::string_view::npos) return std::nullopt;
        // A colon ends the key only before a blank or at the end of the line, so "a:b: c" has the
        // key "a:b" and its value begins at index 4. A comment that starts before such a colon
        // means there is no key.
        for (std::size_t at = 0; at < t.size(); ++at) {
            if (t[at] == '#' && at > 0 && t[at - 1] == ' ') return std::nullopt;
            if (t[at] == ':' && (at + 1 == t.size() || t[at + 1] == ' ')) {
                const std::string key(common::text::trim_ascii(t.substr(0, at)));
                // A plain "on" or "1.5" as a key could get another name from one parser to the
                // next, so it is refused; in quotes it is accepted.
                if (key.empty() || plain_ambiguous(key)) return std::nullopt;
                return std::pair{key, at + 1};
            }
        }
        return std::nullopt;
    }

    // The value of a key whose text after ":" is `rest`.
    std::optional<Json> value(std::string_view rest, std::size_t indent) {
        // Expects i_ to be past the key's own line already. With nothing after the colon there are
        // three cases: deeper lines are the nested value, dashes at the key's own depth are its
        // list, which YAML allows, and otherwise the value is null.
        rest = common::text::trim_ascii(rest);
        if (rest.empty() || rest[0] == '#') {
            if (i_ < lines_.size() && lines_[i_].indent > indent) return node(lines_[i_].indent);
            if (i_ < lines_.size() && lines_[i_].indent == indent && is_item(lines_[i_].text)) return list(indent);
            return Json(nullptr);
        }
        // A scalar holds one line: a line below it indented more would continue it.
        if (i_ < lines_.size() && lines_[i_].indent > indent) return std::nullopt;
        return scalar(rest);
    }

private:
    static bool is_item(std::string_view t) { return t == "-" || t.starts_with("- "); }

    std::optional<Json> node(std::size_t indent) {
        if (i_ >= lines_.size() || lines_[i_].indent != indent) return std::nullopt;
        return is_item(lines_[i_].text) ? list(indent) : map(indent);
    }

    std::optional<Json> list(std::size_t indent) {
        Json out = Json::array();
        while (i_ < lines_.size() && lines_[i_].indent == indent && is_item(lines_[i_].text)) {
            // Taken by reference because the "- key: value" case changes the stored line.
            YamlLine& line = lines_[i_];
            std::string_view rest = line.text.substr(1);
            std::size_t skip = 0;
            while (skip < rest.size() && rest[skip] == ' ') ++skip;
            rest.remove_prefix(skip);
            if (rest.empty() || rest[0] == '#') {
                ++i_;
                if (i_ < lines_.size() && lines_[i_].indent > indent) {
                    auto v = node(lines_[i_].indent);
                    if (!v) return std::nullopt;
                    out.push_back(std::move(*v));
                } else out.push_back(nullptr);
            } else if (is_item(rest) || key_of(rest)) {
                // "- key: value" opens a mapping whose keys line up with this one.
                line.indent += 1 + skip;
                // For "  - type: command" the indentation goes from 2 to 4 and the text becomes
                // "type: command", level with a following "    command: x". i_ is not moved,
                // because the mapping still has to read the rewritten line.
                line.text = rest;
                auto v = node(line.indent);
                if (!v) return std::nullopt;
                out.push_back(std::move(*v));
            } else {
                ++i_;
                auto v = value(rest, indent);
                if (!v) return std::nullopt;
                out.push_back(std::move(*v));
            }
        }
        // A deeper line left here belongs to no item, so the whole read fails. A shallower one is
        // left for the caller.
        if (i_ < lines_.size() && lines_[i_].indent > indent) return std::nullopt;
        return out;
    }

    std::optional<Json> map(std::size_t indent) {
        Json out = Json::object();
        while (i_ < lines_.size() && lines_[i_].indent == indent && !is_item(lines_[i_].text)) {
            auto k = key_of(lines_[i_].text);
            // A repeated key is refused, since which of the two values counts depends on the
            // parser.
            if (!k || out.contains(k->first)) return std::nullopt;
            const std::string_view rest = lines_[i_].text.substr(k->second);
            ++i_;
            auto v = value(rest, indent);
            if (!v) return std::nullopt;
            out[k->first] = std::move(*v);
        }
        if (i_ < lines_.size() && lines_[i_].indent > indent) return std::nullopt;
        return out;
    }

    // The text must be trimmed and not empty, as value() makes sure. Quoted text, flow values and
    // plain words are told apart by the first character; characters that open other YAML forms,
    // such as anchors, tags and block text, are refused.
    static std::optional<Json> scalar(std::string_view t) {
        if (t[0] == '"' || t[0] == '\'') {
            std::size_t end = 0;
            auto s = quoted(t, end);
            if (!s) return std::nullopt;
            const auto after = common::text::trim_ascii(t.substr(end));
            if (!after.empty() && after[0] != '#') return std::nullopt;
            // A comment needs a blank before it: "a" # note is accepted, "a"#note is not.
            if (!after.empty() && end < t.size() && t[end] != ' ') return std::nullopt;
            return Json(*s);
        }
        if (t[0] == '{' || t[0] == '[') {
            // Flow values go to the JSON parser, so ["a", 1] is read while [a, 1], good YAML but
            // not JSON, ends as unsure.
            auto v = common::json::parse(t);
            if (!v) return std::nullopt;
            return *v;
        }
        if (std::string_view("-?:,]}#&*!|>%@`").find(t[0]) != std::string_view::npos) return std::nullopt;
        std::string_view s = t;
        // Only a "#" after a blank begins a comment, so "a#b" stays whole.
        if (auto hash = s.find(" #"); hash != std::string_view::npos) s = s.substr(0, hash);
        s = common::text::trim_ascii(s);
        if (s.find(": ") != std::string_view::npos || s.ends_with(':') || s.find('\t') != std::string_view::npos) return std::nullopt;
        if (plain_ambiguous(s)) return std::nullopt;
        for (std::string_view n : {"null", "Null", "NULL", "~"})
            if (s == n) return Json(nullptr);
        for (std::string_view b : {"true", "True", "TRUE"})
            if (s == b) return Json(true);
        for (std::string_view b : {"false", "False", "FALSE"})
            if (s == b) return Json(false);
        bool digits = true;
        for (std::size_t k = (s[0] == '-' || s[0] == '+') ? 1 : 0; k < s.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(s[k]));
        // Fewer than sixteen characters always fit a 64-bit integer, so stoll cannot overflow. A
        // longer run of digits stays text, and so does a lone "+".
        if (digits && s.size() > ((s[0] == '-' || s[0] == '+') ? 1u : 0u) && s.size() < 16) return Json(std::stoll(std::string(s)));
        return Json(std::string(s));
    }

    std::vector<YamlLine> lines_;
    std::size_t i_ = 0;
};

// Writes a value as block YAML, with nested values on lines of their own two columns deeper. Keys
// and strings keep their JSON double quotes, so a word like "on" cannot turn into a boolean. Empty
// objects and lists are written in place as {} and [], because a block form has no way to show
// them.
void emit_yaml(const Json& v, std::size_t indent, std::string& out) {
    const std::string pad(indent, ' ');
    auto scalar = [](const Json& s) {
        // Bytes that are not UTF-8 are replaced, where the default would throw. The text a---b
        // comes out as "a-\x2D-b", which a YAML parser decodes to the same text, since strings are
        // always in double quotes here.
        std::string text = s.dump(-1, ' ', false, Json::error_handler_t::replace);
        // A run of dashes would end the header where the CLI looks for its close.
        return common::text::replace_all(text, "--", "-\\x2D");
    };
    if (v.is_object() && !v.empty()) {
        for (const auto& [k, item] : v.items()) {
            out += pad + scalar(Json(k)) + ":";
            if ((item.is_object() || item.is_array()) && !item.empty()) {
                out += "\n";
                emit_yaml(item, indent + 2, out);
            } else out += " " + scalar(item) + "\n";
        }
    } else if (v.is_array() && !v.empty()) {
        for (const auto& item : v) {
            out += pad + "-";
            if ((item.is_object() || item.is_array()) && !item.empty()) {
                out += "\n";
                emit_yaml(item, indent + 2, out);
            } else out += " " + scalar(item) + "\n";
        }
    } else out += pad + scalar(v) + "\n";
}

} // namespace

FrontHooks front_hooks(std::string_view bytes) {
    // A byte order mark is passed over but still counted, so the offsets returned fit the caller's
    // own bytes.
    std::size_t start = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (bytes.substr(start, 3) != "---") return {};
    // The CLI's own cut: blanks after the opening dashes up to a line's end, then all up to the
    // first three dashes wherever they stand.
    std::size_t p = start + 3, open = std::string_view::npos;
    while (p < bytes.size() && std::string_view(" \t\r\n\f\v").find(bytes[p]) != std::string_view::npos) {
        // Moves on at each line break, so it ends behind the last one in the run. Blank lines are
        // passed over, yet the first key's indentation stays part of the header, where it is
        // checked below.
        if (bytes[p] == '\n') open = p + 1;
        ++p;
    }
    if (open == std::string_view::npos) return {};
    const std::size_t close = bytes.find("---", open);
    if (close == std::string_view::npos) return {};
    const std::string_view head = bytes.substr(open, close - open);
    // A quoted key may spell it with escapes.
    if (head.find("hooks") == std::string_view::npos && head.find('\\') == std::string_view::npos) return {};
    // The answer for a form that the CLI might read differently. preview_of turns it into a
    // "skipped" entry, which is not the same as saying that the file has no hooks.
    FrontHooks unsure{.state = FrontHooks::State::unsure};
    if (head.find('\r') != std::string_view::npos || head.find('\t') != std::string_view::npos) return unsure;
    // The top-level lines: each a key whose value ends on its line or goes on indented below it.
    std::vector<YamlLine> block;
    std::size_t begin = 0, end = 0;
    bool in_hooks = false, found = false, top = false;
    for (std::size_t at = 0; at < head.size();) {
        std::size_t nl = head.find('\n', at);
        const bool last = nl == std::string_view::npos;
        const std::size_t line_end = last ? head.size() : nl + 1;
        const std::string_view line = head.substr(at, (last ? head.size() : nl) - at);
        std::size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        const std::string_view text = line.substr(indent);
        // Blank and comment lines do not end the hooks block. They fall inside its range only when
        // another line of the block follows them.
        if (!text.empty() && text[0] != '#') {
            if (indent == 0) {
                in_hooks = false;
                const auto key = YamlReader::key_of(text);
                // A merge key could bring hooks from elsewhere in the header.
                if (!key || key->first == "<<") return unsure;
                if (key->first == "hooks") {
                    // With two "hooks" keys it is open which one the CLI would use.
                    if (found) return unsure;
                    found = in_hooks = true;
                    begin = open + at;
                } else {
                    // A value that opens on this line and does not close on it may hold a later line.
                    const auto value = common::text::trim_ascii(text.substr(key->second));
                    if (!value.empty() && std::string_view("\"'[{").find(value[0]) != std::string_view::npos && !closes_on_line(value))
                        return unsure;
                }
                top = true;
            } else if (!top) {
                return unsure; // an indented first line sets another indentation for the top level
            }
            if (in_hooks) {
                block.push_back({indent, text});
                // Together with begin this marks the block as a half-open range. For a header
                // starting at 4 with the lines "hooks:", "  A: 1" and "model: x", begin is 4 and
                // end is 4 + 7 + 7 = 18, just before "model".
                end = open + line_end;
            }
        }
        at = line_end;
    }
    // The word "hooks" may have stood only inside another value or deeper down, which is no hooks
    // block.
    if (!found) return {};
    // The first line is the "hooks" key itself. It is left out of the reader's lines, and what
    // follows its colon is passed to value() separately, at depth 0.
    std::vector<YamlLine> rest(block.begin() + 1, block.end());
    const std::string_view first = block.front().text;
    YamlReader reader(std::move(rest));
    auto hooks = reader.value(first.substr(YamlReader::key_of(first)->second), 0);
    // Everything of the block must have been read: a line the reader stopped at is one it cannot.
    if (!hooks || !reader.done()) return unsure;
    return {.state = FrontHooks::State::read, .hooks = std::move(*hooks), .begin = begin, .end = end};
}

// Builds a block that ends in a line break, in the form of the range front_hooks reports. An empty
// or plain value stays on the key's line, so null gives "hooks: null".
std::string front_hooks_block(const Json& hooks) {
    std::string out = "hooks:";
    if ((hooks.is_object() || hooks.is_array()) && !hooks.empty()) {
        out += "\n";
        emit_yaml(hooks, 2, out);
    } else {
        std::string one;
        emit_yaml(hooks, 0, one);
        out += " " + one;
    }
    return out;
}

// Works on a copy and leaves out what the preview marks as not carried: the cleanup period, a
// default mode outside CARRIED_MODES, and allow rules that reach the app's own tools. A document
// that is not an object is returned unchanged.
Json carried_settings(const Json& doc) {
    if (!doc.is_object()) return doc;
    Json out = doc;
    out.erase("cleanupPeriodDays");
    if (auto p = out.find("permissions"); p != out.end() && p->is_object()) {
        if (auto mode = p->find("defaultMode"); mode != p->end() && !mode_carried(*mode)) p->erase(mode);
        if (auto allow = p->find("allow"); allow != p->end()) {
            // An "allow" that is not a list cannot be sorted rule by rule, so it is dropped whole,
            // matching the row that add_settings marks as not carried.
            if (!allow->is_array()) p->erase(allow);
            else {
                Json kept = Json::array();
                for (const auto& r : *allow)
                    if (!owner_tool_rule(r)) kept.push_back(r);
                *allow = std::move(kept);
            }
        }
    }
    return out;
}

// The order of the result matters, because the fingerprint follows it: the two settings files,
// .mcp.json from the folder up to the top, Codex files, the folder's own files, and last what
// commands name. Files that are missing stay in the list, so their later appearance changes the
// hash.
std::vector<ConfigFile> config_files(const fs::path& folder) {
    const fs::path where = canonical_or_self(folder);
    std::vector<ConfigFile> files;
    files.push_back(read_one(where, where / ".claude" / "settings.json"));
    files.push_back(read_one(where, where / ".claude" / "settings.local.json"));
    for (fs::path p = where;; p = p.parent_path()) {
        files.push_back(read_one(where, p / ".mcp.json"));
        if (p == p.root_path() || p.parent_path() == p) break;
    }
    const fs::path root = codex_root(where);
    std::vector<fs::path> codex;
    for (fs::path p = where;; p = p.parent_path()) {
        codex.push_back(p / ".codex" / "config.toml");
        if (p == root || p == p.root_path() || p.parent_path() == p) break;
    }
    // The paths were gathered from the folder upwards; walking them backwards lists the
    // repository's root first and the folder itself last.
    for (auto it = codex.rbegin(); it != codex.rend(); ++it) files.push_back(read_one(where, *it));
    std::vector<std::string> commands;
    for (const auto& f : files) {
        if (!f.found || f.path.filename() == "config.toml") continue;
        // A file that does not parse adds no commands here; preview_of reports it as skipped.
        if (auto doc = common::json::parse(f.bytes); doc && doc->is_object()) commands_of(*doc, commands);
    }
    // Comes after the loop above, which parses each file it sees as JSON and is meant for the
    // configuration files alone.
    add_own_files(where, files);
    // A header's hooks run what they name as a settings file's do.
    for (const auto& f : files)
        if (f.found && !f.kind.empty() && f.path.extension() == ".md")
            if (auto fh = front_hooks(f.bytes); fh.state == FrontHooks::State::read) commands_of(Json{{"hooks", fh.hooks}}, commands);
    // A file that is missing now counts too: one that appears later is not what was shown. A
    // folder named is what its program reads, not a file it runs.
    for (const auto& path : named_files(where, commands)) {
        ConfigFile f = read_one(where, path);
        if (f.error == EISDIR) continue;
        // The kind keeps preview_of from treating the file as configuration, even if its name is
        // "settings.json".
        f.kind = "run";
        files.push_back(std::move(f));
    }
    return files;
}

// Hashes path, state, size, exec mark and content of each file, in list order. A found skill of 12
// bytes with its exec bit set contributes "112x" between the two zero bytes, and a missing
// configuration file "00". A path cannot contain a zero byte, and the size tells where the content
// ends, so bytes cannot shift from one file to the next without changing the hash.
std::string fingerprint(const std::vector<ConfigFile>& files) {
    std::string all;
    for (const auto& f : files) {
        all += f.path.native();
        all.push_back('\0');
        all += f.found ? "1" : f.error ? "E" + std::to_string(f.error) : "0";
        all += std::to_string(f.bytes.size());
        // A file the copy carries keeps its exec bit there: a change of it is a change.
        if (!f.kind.empty()) all += f.executable ? "x" : "-";
        all.push_back('\0');
        all += f.bytes;
    }
    const auto digest = common::crypto::sha256(all);
    return "sha256:" + common::crypto::hex(digest);
}

// Creates every section first, so each is present, in a fixed order, even when it stays empty. The
// files are then taken in list order, each going to one parser or to "skipped".
Ordered preview_of(const std::vector<ConfigFile>& files) {
    Ordered out{{"hooks", Ordered::array()},    {"env", Ordered::array()},   {"commands", Ordered::array()},
                {"mcp_servers", Ordered::array()}, {"plugins", Ordered::array()}, {"settings", Ordered::array()},
                {"files", Ordered::array()},    {"unknown", Ordered::array()}, {"codex", Ordered::array()},
                {"skipped", Ordered::array()}};
    for (const auto& f : files) {
        // Comes before the test for missing files, because an unreadable file is not marked as
        // found either and would otherwise vanish without a word.
        if (f.error) {
            out["skipped"].push_back(parse_error(f, common::errno_text(f.error)));
            continue;
        }
        if (!f.found) continue;
        // Asked before the name is looked at: what a file is follows from how it was found, and a
        // script may carry any name.
        if (!f.kind.empty()) {
            add_file(f, out);
            // The file keeps its normal row; the extra entry tells that its hooks could not be
            // read with certainty.
            if (f.path.extension() == ".md" && front_hooks(f.bytes).state == FrontHooks::State::unsure)
                out["skipped"].push_back(parse_error(f, std::string(UNSURE_HOOKS)));
            continue;
        }
        const std::string name = f.path.filename().native();
        if (name == "config.toml") {
            add_codex(f.bytes, f.shown, out);
            continue;
        }
        auto parsed = common::json::parse(f.bytes);
        if (!parsed) out["skipped"].push_back(parse_error(f, parsed.error()));
        else if (!parsed->is_object()) out["skipped"].push_back(parse_error(f, "not a JSON object"));
        else if (name == ".mcp.json") add_mcp_json(*parsed, f.shown, out);
        else add_settings(*parsed, f.shown, out);
    }
    // Taken over the whole list, so missing and unreadable files count in it although they have no
    // row of their own among the parsed settings.
    out["fingerprint"] = fingerprint(files);
    return out;
}

Ordered preview(const fs::path& folder) { return preview_of(config_files(folder)); }

} // namespace app::project_trust
