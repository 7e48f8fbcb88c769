#include "base/project_trust.hpp"

#include <mutex>
#include <set>
#include <string_view>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::project_trust {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view TARGET = "kestrune::project_trust";
constexpr std::string_view FILE_NAME = "project_trust.json";
// Settings keys whose value is a command Claude Code runs.
constexpr std::string_view COMMAND_KEYS[] = {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper"};

std::mutex& file_lock() {
    static std::mutex mu;
    return mu;
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

bool holds(const fs::path& root, const fs::path& path) { return storage::under(path, root); }

std::expected<fs::path, common::Error> file_path() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(root.error());
    return *root / std::string(FILE_NAME);
}

// The trusted folders as stored; an unreadable list trusts nothing.
std::expected<std::vector<fs::path>, common::Error> load() {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    auto doc = storage::read_json(*path);
    if (!doc) return std::unexpected(doc.error());
    std::vector<fs::path> out;
    if (!*doc) return out;
    const auto& folders = (**doc).contains("folders") ? (**doc)["folders"] : Ordered();
    if (!folders.is_array()) return std::unexpected(common::Error::invalid(std::string(FILE_NAME) + ": folders is not a list"));
    for (const auto& f : folders)
        if (f.is_string() && !f.get<std::string>().empty()) out.emplace_back(f.get<std::string>());
    return out;
}

std::expected<void, common::Error> save(const std::vector<fs::path>& folders) {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    Ordered list = Ordered::array();
    for (const auto& f : folders) list.push_back(text_of(f));
    return storage::write_json(*path, Ordered{{"folders", list}});
}

std::optional<Json> read_settings(const fs::path& folder, std::string_view rel, Ordered& skipped) {
    const fs::path file = folder / std::string(rel);
    auto bytes = common::file::read(file, common::file::OUTSIDE);
    if (!bytes && bytes.error() == ENOENT) return std::nullopt;
    std::string error;
    std::optional<Json> doc;
    if (!bytes) error = common::errno_text(bytes.error());
    else if (auto parsed = common::json::parse(*bytes); !parsed) error = parsed.error();
    else if (!parsed->is_object()) error = "not a JSON object";
    else doc = std::move(*parsed);
    if (!doc) skipped.push_back(Ordered{{"file", std::string(rel)}, {"error", error}});
    return doc;
}

std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : common::json::compact(v); }

void add_settings(const Json& doc, std::string_view rel, Ordered& out) {
    const std::string file(rel);
    if (auto hooks = doc.find("hooks"); hooks != doc.end() && hooks->is_object())
        for (const auto& [event, groups] : hooks->items()) {
            if (!groups.is_array()) continue;
            for (const auto& group : groups) {
                auto inner = group.is_object() ? group.find("hooks") : group.end();
                if (!group.is_object() || inner == group.end() || !inner->is_array()) continue;
                for (const auto& hook : *inner)
                    if (hook.is_object() && hook.contains("command"))
                        out["hooks"].push_back(Ordered{{"event", event}, {"command", shown(hook["command"])}, {"file", file}});
            }
        }
    if (auto env = doc.find("env"); env != doc.end() && env->is_object())
        for (const auto& [name, value] : env->items()) out["env"].push_back(Ordered{{"name", name}, {"value", shown(value)}, {"file", file}});
    for (std::string_view key : COMMAND_KEYS)
        if (auto it = doc.find(std::string(key)); it != doc.end()) out["commands"].push_back(Ordered{{"key", key}, {"command", shown(*it)}, {"file", file}});
    if (auto line = doc.find("statusLine"); line != doc.end() && line->is_object() && line->contains("command"))
        out["commands"].push_back(Ordered{{"key", "statusLine"}, {"command", shown((*line)["command"])}, {"file", file}});
    if (auto servers = doc.find("mcpServers"); servers != doc.end() && servers->is_object())
        for (const auto& [name, server] : servers->items()) {
            if (!server.is_object()) continue;
            Ordered args = Ordered::array();
            if (auto a = server.find("args"); a != server.end() && a->is_array())
                for (const auto& x : *a) args.push_back(shown(x));
            const auto command = server.contains("command") ? shown(server["command"]) : server.contains("url") ? shown(server["url"]) : "";
            out["mcp_servers"].push_back(Ordered{{"name", name}, {"command", command}, {"args", args}, {"file", file}});
        }
}

} // namespace

std::optional<fs::path> trusted_root(const fs::path& cwd) {
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(file_lock());
        auto loaded = load();
        if (!loaded) {
            log::warn(TARGET, "liste des dossiers de confiance illisible : aucun n'est de confiance", {{"error", loaded.error()}});
            return std::nullopt;
        }
        folders = std::move(*loaded);
    }
    const fs::path where = canonical_or_self(cwd);
    for (const auto& f : folders)
        if (holds(f, where)) return f;
    return std::nullopt;
}

std::vector<std::string> launch_arguments(const fs::path& cwd) {
    if (is_trusted(cwd)) return {};
    log::info(TARGET, "dossier sans confiance : ses réglages et serveurs MCP ne sont pas chargés", {{"cwd", text_of(cwd)}});
    return {"--setting-sources", "user", "--strict-mcp-config"};
}

std::expected<void, common::Error> set_trusted(const fs::path& folder, bool trusted) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::unexpected(common::Error::not_found("no such folder: " + text_of(folder)));
    std::lock_guard lock(file_lock());
    auto loaded = load();
    // An unreadable list trusted nothing; the answer given now replaces it.
    std::vector<fs::path> folders = loaded ? std::move(*loaded) : std::vector<fs::path>{};
    std::erase_if(folders, [&](const fs::path& f) { return trusted ? f == canonical : holds(canonical, f); });
    if (trusted) folders.push_back(canonical);
    if (auto saved = save(folders); !saved) return saved;
    log::info(TARGET, trusted ? "dossier de confiance" : "confiance retirée", {{"folder", text_of(canonical)}});
    return {};
}

Ordered preview(const fs::path& folder) {
    Ordered out{{"hooks", Ordered::array()}, {"env", Ordered::array()}, {"commands", Ordered::array()},
                {"mcp_servers", Ordered::array()}, {"skipped", Ordered::array()}};
    for (std::string_view rel : {".claude/settings.json", ".claude/settings.local.json", ".mcp.json"})
        if (auto doc = read_settings(folder, rel, out["skipped"])) add_settings(*doc, rel, out);
    return out;
}

} // namespace app::project_trust
