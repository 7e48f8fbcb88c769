/*
 * Answers the model list from a cache file when that file was written for the current codex
 * version, and otherwise asks the app-server and rewrites the file. codex_models tries read_cache
 * before it gets a client, so a hit does not need the server to be started. A fresh reply goes
 * through parse_model_list and is stored with to_json, whose shape model_from_cache reads back;
 * the keys of those two must change together. When the version is unknown, the cache is neither
 * read nor written.
 */
#include "engines/codex_models.hpp"

#include "common/error.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/json.hpp"

namespace app::engines {

namespace {

constexpr std::string_view MODELS_LOG = "kestrune::codex";

std::vector<std::string> strings_of(const nlohmann::json& array) {
    std::vector<std::string> out;
    for (const auto& v : array)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Reads the stored shape, not the server's: efforts are plain strings here, and displayName is
// required. Optional keys that are missing or mistyped keep their defaults.
std::optional<CodexModel> model_from_cache(const nlohmann::json& v) {
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string() || !v.contains("displayName") || !v["displayName"].is_string())
        return std::nullopt;
    // The values are matched to CodexModel's fields by position, so reordering the struct means
    // reordering this line.
    CodexModel m{v["id"].get<std::string>(), v["displayName"].get<std::string>(), std::nullopt, {}, default_modalities(), false};
    if (auto it = v.find("defaultReasoningEffort"); it != v.end() && it->is_string()) m.default_reasoning_effort = it->get<std::string>();
    if (auto it = v.find("supportedReasoningEfforts"); it != v.end() && it->is_array()) m.supported_reasoning_efforts = strings_of(*it);
    if (auto it = v.find("inputModalities"); it != v.end() && it->is_array()) m.input_modalities = strings_of(*it);
    if (auto it = v.find("isDefault"); it != v.end() && it->is_boolean()) m.is_default = it->get<bool>();
    return m;
}

// A file that lacks a key or does not parse counts as no cache.
std::optional<std::vector<CodexModel>> read_cache(const std::filesystem::path& file, const std::string& version) {
    auto stored = storage::read_json(file);
    if (!stored || !*stored) return std::nullopt;
    // The stored document is written out as text and parsed again, which gives the plain
    // nlohmann::json that model_from_cache takes.
    const nlohmann::json doc = nlohmann::json::parse(common::json::compact(**stored));
    auto v = common::json::get_string(doc, "version");
    auto at = common::json::get_int(doc, "fetched_ms", 0);
    // The version alone decides whether the cache is current. The age in fetched_ms is not
    // compared with anything, so a list does not expire with time.
    if (!v || !at || !doc.contains("data") || !doc["data"].is_array() || *v != version) return std::nullopt;
    std::vector<CodexModel> models;
    for (const auto& entry : doc["data"]) {
        auto m = model_from_cache(entry);
        // One bad entry rejects the whole file, so the caller fetches a full list instead of
        // showing a shortened one.
        if (!m) return std::nullopt;
        models.push_back(std::move(*m));
    }
    return models;
}

} // namespace

std::vector<std::string> default_modalities() { return {"text", "image"}; }

nlohmann::ordered_json to_json(const CodexModel& m) {
    return nlohmann::ordered_json{{"id", m.id},
                                  {"displayName", m.display_name},
                                  {"defaultReasoningEffort", common::json::or_null(m.default_reasoning_effort)},
                                  {"supportedReasoningEfforts", m.supported_reasoning_efforts},
                                  {"inputModalities", m.input_modalities},
                                  {"isDefault", m.is_default}};
}

// More lenient than the cache reader: an entry without a string id is skipped and the others are
// kept. A reply without a "data" array gives an empty list, not an error.
std::vector<CodexModel> parse_model_list(const nlohmann::json& result) {
    std::vector<CodexModel> models;
    if (!result.is_object() || !result.contains("data") || !result["data"].is_array()) return models;
    for (const auto& e : result["data"]) {
        if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
        CodexModel m;
        m.id = e["id"].get<std::string>();
        // Falling back to the id means each model has a name, which model_from_cache insists on
        // when the list is read back.
        m.display_name = e.contains("displayName") && e["displayName"].is_string() ? e["displayName"].get<std::string>() : m.id;
        if (auto it = e.find("defaultReasoningEffort"); it != e.end() && it->is_string()) m.default_reasoning_effort = it->get<std::string>();
        // The server wraps each effort in an object; [{"reasoningEffort": "low"}, {}] is flattened
        // to ["low"].
        if (auto it = e.find("supportedReasoningEfforts"); it != e.end() && it->is_array())
            for (const auto& s : *it)
                if (s.is_object() && s.contains("reasoningEffort") && s["reasoningEffort"].is_string())
                    m.supported_reasoning_efforts.push_back(s["reasoningEffort"].get<std::string>());
        // An array is taken as it stands, even an empty one. The defaults apply only when the key
        // is missing or not an array.
        if (auto it = e.find("inputModalities"); it != e.end() && it->is_array()) m.input_modalities = strings_of(*it);
        else m.input_modalities = default_modalities();
        if (auto it = e.find("isDefault"); it != e.end() && it->is_boolean()) m.is_default = it->get<bool>();
        models.push_back(std::move(m));
    }
    return models;
}

std::expected<std::vector<CodexModel>, common::Error> codex_models(shell::Shell& shell, AppServerProcess& server) {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    // An empty string stands for an unknown version from here on, and both cache steps test for
    // it.
    const std::string version = server.codex_version().value_or("");
    const auto file = *root / "codex-models.json";
    if (!version.empty())
        if (auto cached = read_cache(file, version)) {
            log::info(MODELS_LOG, "codex_models: cache hit", {{"version", version}, {"count", static_cast<std::uint64_t>(cached->size())}});
            return *cached;
        }
    auto client = server.ensure_started(shell);
    if (!client) return std::unexpected(client.error());
    auto result = client->request_timeout("model/list", nlohmann::json{{"includeHidden", false}, {"limit", 100}}, server.timing().request);
    if (!result) return std::unexpected(common::Error::upstream(result.error().message));
    auto models = parse_model_list(*result);
    log::info(MODELS_LOG, "codex_models: fetched via model/list", {{"version", version}, {"count", static_cast<std::uint64_t>(models.size())}});
    // A file stored under an empty version would never be used, since the lookup above is skipped
    // for one.
    if (version.empty()) {
        log::info(MODELS_LOG, "codex_models: version CLI inconnue — liste non mise en cache");
        return models;
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const auto& m : models) data.push_back(to_json(m));
    const nlohmann::ordered_json doc{{"version", version}, {"fetched_ms", std::max<std::int64_t>(0, server.clock().now_ms())}, {"data", data}};
    // A failed write is logged and no more: the models are already in hand and the caller still
    // gets them.
    if (auto written = storage::write_json(file, doc); !written) log::warn(MODELS_LOG, "codex_models: cache non écrit", {{"error", written.error()}});
    return models;
}

} // namespace app::engines
