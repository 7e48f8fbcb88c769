#include "base/trust_preview.hpp"

#include <array>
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

// Settings keys whose value is a command Claude Code runs.
constexpr std::array<std::string_view, 5> COMMAND_KEYS = {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "gcpAuthRefresh",
                                                          "otelHeadersHelper"};
// Settings objects whose "command" Claude Code runs.
constexpr std::array<std::string_view, 2> COMMAND_OBJECTS = {"statusLine", "fileSuggestion"};
// The keys read below for what they run or send.
constexpr std::array<std::string_view, 5> LISTED_KEYS = {"hooks", "env", "mcpServers", "enabledPlugins", "extraKnownMarketplaces"};
// Settings keys known to run nothing and send nothing anywhere.
constexpr std::array<std::string_view, 30> INERT_KEYS = {
    "$schema", "permissions", "model", "availableModels", "includeCoAuthoredBy", "includeGitInstructions", "cleanupPeriodDays",
    "outputStyle", "enableAllProjectMcpServers", "enabledMcpjsonServers", "disabledMcpjsonServers", "disableAllHooks",
    "alwaysThinkingEnabled", "spinnerTipsEnabled", "language", "respectGitignore", "autoMemoryEnabled", "claudeMdExcludes",
    "attribution", "companyAnnouncements", "defaultMode", "effortLevel", "fastMode", "theme", "verbose", "prefersReducedMotion",
    "showTurnDuration", "terminalProgressBarEnabled", "todoFeatureEnabled", "autoCompactEnabled"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view key) {
    for (auto k : list)
        if (k == key) return true;
    return false;
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : common::json::compact(v); }

bool ends_with_ci(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && common::text::ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// An address the engine or its tools would send to instead of the usual one.
bool redirects(std::string_view name) { return ends_with_ci(name, "_base_url") || ends_with_ci(name, "_proxy"); }

fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

ConfigFile read_one(const fs::path& folder, const fs::path& path) {
    ConfigFile f{.path = path};
    const auto rel = path.lexically_relative(folder);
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
        if (fs::exists(fs::symlink_status(p / ".git", ec))) return p;
        if (p == p.root_path() || p.parent_path() == p) return folder;
    }
}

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
                if (hook.contains("command")) row["command"] = shown(hook["command"]);
                if (hook.contains("url")) row["url"] = shown(hook["url"]);
                if (hook.contains("prompt")) row["prompt"] = shown(hook["prompt"]);
                if (!hook.contains("command") && !hook.contains("url") && !hook.contains("prompt")) row["command"] = shown(hook);
                row["file"] = file;
                out["hooks"].push_back(std::move(row));
            }
        }
    }
}

void add_servers(const Json& servers, const std::string& file, Ordered& out) {
    if (!servers.is_object()) return;
    for (const auto& [name, server] : servers.items()) {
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
        if (auto helper = server.find("headersHelper"); helper != server.end())
            out["commands"].push_back(Ordered{{"key", "mcpServers." + name + ".headersHelper"}, {"command", shown(*helper)}, {"file", file}});
    }
}

void add_plugins(const Json& doc, const std::string& file, Ordered& out) {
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
                const auto source = market.is_object() && market.contains("source") ? market["source"] : market;
                out["plugins"].push_back(Ordered{{"kind", "marketplace"}, {"name", name}, {"source", shown(source)}, {"file", file}});
            }
    }
}

void add_settings(const Json& doc, const std::string& file, Ordered& out) {
    if (auto hooks = doc.find("hooks"); hooks != doc.end()) add_hooks(*hooks, file, out);
    if (auto env = doc.find("env"); env != doc.end() && env->is_object())
        for (const auto& [name, value] : env->items())
            out["env"].push_back(Ordered{{"name", name}, {"value", shown(value)}, {"file", file}, {"redirects", redirects(name)}});
    for (const auto& [key, value] : doc.items()) {
        if (one_of(COMMAND_KEYS, key)) out["commands"].push_back(Ordered{{"key", key}, {"command", shown(value)}, {"file", file}});
        else if (one_of(COMMAND_OBJECTS, key))
            out["commands"].push_back(Ordered{{"key", key}, {"command", value.is_object() && value.contains("command") ? shown(value["command"]) : shown(value)},
                                              {"file", file}});
        else if (!one_of(LISTED_KEYS, key) && !one_of(INERT_KEYS, key)) out["unknown"].push_back(Ordered{{"key", key}, {"file", file}});
    }
    if (auto servers = doc.find("mcpServers"); servers != doc.end()) add_servers(*servers, file, out);
    add_plugins(doc, file, out);
}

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
    Ordered* server = nullptr;
    bool own_table = false;
    for (auto raw : common::text::split(text, '\n')) {
        const std::string_view line = common::text::trim(raw);
        if (line.starts_with('[')) {
            server = nullptr;
            std::string_view inside = line.substr(1);
            inside = common::text::trim(inside.substr(0, inside.find(']')));
            if (!inside.starts_with("mcp_servers.")) continue;
            inside.remove_prefix(12);
            std::string name;
            if (inside.starts_with('"')) {
                const auto close = inside.find('"', 1);
                name = std::string(inside.substr(1, close == std::string_view::npos ? inside.size() : close - 1));
                inside.remove_prefix(close == std::string_view::npos ? inside.size() : close + 1);
            } else {
                const auto dot = inside.find('.');
                name = std::string(inside.substr(0, dot));
                inside.remove_prefix(dot == std::string_view::npos ? inside.size() : dot);
            }
            own_table = inside.empty();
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
        if (key == "command" || key == "url") (*server)[key] = value;
        else if (key == "args") (*server)["args"] = Ordered::array({value});
    }
}

Ordered parse_error(const ConfigFile& f, std::string error) { return Ordered{{"file", f.shown}, {"error", std::move(error)}}; }

} // namespace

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
    for (auto it = codex.rbegin(); it != codex.rend(); ++it) files.push_back(read_one(where, *it));
    return files;
}

std::string fingerprint(const std::vector<ConfigFile>& files) {
    std::string all;
    for (const auto& f : files) {
        all += f.path.native();
        all.push_back('\0');
        all += f.found ? "1" : f.error ? "E" + std::to_string(f.error) : "0";
        all += std::to_string(f.bytes.size());
        all.push_back('\0');
        all += f.bytes;
    }
    const auto digest = common::crypto::sha256(all);
    return "sha256:" + common::crypto::hex(digest);
}

Ordered preview_of(const std::vector<ConfigFile>& files) {
    Ordered out{{"hooks", Ordered::array()},   {"env", Ordered::array()},     {"commands", Ordered::array()},
                {"mcp_servers", Ordered::array()}, {"plugins", Ordered::array()}, {"unknown", Ordered::array()},
                {"codex", Ordered::array()},   {"skipped", Ordered::array()}};
    for (const auto& f : files) {
        if (f.error) {
            out["skipped"].push_back(parse_error(f, common::errno_text(f.error)));
            continue;
        }
        if (!f.found) continue;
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
    out["fingerprint"] = fingerprint(files);
    return out;
}

Ordered preview(const fs::path& folder) { return preview_of(config_files(folder)); }

} // namespace app::project_trust
