/*
 * Reads, checks and merges the JSON settings file, and keeps the two queue values in memory. A
 * read goes from config_path through read_object, which locates a fault in the text, to
 * from_object, which builds the typed record. A write parses the file the same way, lays the sent
 * keys over the parsed object, checks the result as a record and writes the object back. Both
 * commands that change the file hold CONFIG_LOCK from their first read to their last step. A merge
 * refuses a file it cannot read; global_config_set_aside moves such a file out of the way.
 */
#include "base/config.hpp"
#include "base/machine_codes.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "base/tasks.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::config {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Held across a whole read, check and change, so that two commands cannot start from the same old
// content and drop each other's keys. It is not recursive: read_object does not take it, because
// callers may already hold it.
std::mutex CONFIG_LOCK;

namespace {

constexpr std::string_view TARGET = "kestrune::config";

// The name of an I/O failure's kind, as the front end reads it.
std::string io_kind(int err) {
    switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EEXIST: return "AlreadyExists";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    default: return "Uncategorized";
    }
}

std::expected<fs::path, std::string> config_path(std::string_view who) {
    auto root = storage::kestrune_dir();
    if (!root) {
        log::warn(TARGET, fmt::format("{}: kestrune_dir failed", who), {{"error", root.error()}});
        return std::unexpected(root.error().text);
    }
    return *root / "config.json";
}

// Copies one key into its field and tells whether the value is acceptable. Absent and null succeed
// and leave the field untouched, so false means a value of the wrong type or out of range.
template <class T>
bool take(const Json& obj, const char* key, std::optional<T>& into) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        into = it->get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
        into = it->get<bool>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!it->is_number()) return false;
        into = it->get<float>();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        if (!it->is_number_integer()) return false;
        const auto v = it->get<std::int64_t>();
        // The unsigned case needs its own test: 18446744073709551615 converted to a signed 64-bit
        // value becomes -1, which would pass the signed range check.
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > INT32_MAX : (v < INT32_MIN || v > INT32_MAX)) return false;
        into = static_cast<std::int32_t>(v);
    } else {
        // The parser stores a non-negative integer as unsigned, so 5 is accepted while -1 and 5.0
        // are refused.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return false;
        into = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    return true;
}

// Blank text counts as unset: "  opus " gives "opus", and a value of spaces alone gives none.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t(common::text::trim(*text));
    if (t.empty()) return std::nullopt;
    return t;
}

} // namespace

std::expected<GlobalConfig, std::string> from_object(const Json& o) {
    GlobalConfig c;
    const bool ok = take(o, "terminal_font_size", c.terminal_font_size) && take(o, "terminal_font_family", c.terminal_font_family) &&
                    take(o, "terminal_line_height", c.terminal_line_height) && take(o, "theme_id", c.theme_id) &&
                    take(o, "box_style", c.box_style) && take(o, "max_active_sessions", c.max_active_sessions) &&
                    take(o, "max_messages_per_session", c.max_messages_per_session) &&
                    take(o, "notify_on_session_done", c.notify_on_session_done) &&
                    take(o, "claude_default_model", c.claude_default_model) &&
                    take(o, "claude_disable_1m_context", c.claude_disable_1m_context) &&
                    take(o, "claude_subagent_model", c.claude_subagent_model) &&
                    take(o, "claude_default_effort", c.claude_default_effort) &&
                    take(o, "claude_auto_compact_window_tokens", c.claude_auto_compact_window_tokens) &&
                    take(o, "claude_max_thinking_tokens", c.claude_max_thinking_tokens) &&
                    take(o, "grok_default_model", c.grok_default_model) &&
                    take(o, "grok_default_reasoning_effort", c.grok_default_reasoning_effort) &&
                    take(o, "queue_mode_enabled", c.queue_mode_enabled) &&
                    take(o, "queue_mode_max_concurrent", c.queue_mode_max_concurrent) &&
                    take(o, "cli_auto_update_enabled", c.cli_auto_update_enabled);
    // Looking up a key in an array or a number finds nothing, so each take would succeed on it;
    // the object test is what refuses such a root.
    if (!ok || !o.is_object()) return std::unexpected(std::string("Data"));
    return c;
}

Ordered to_json(const GlobalConfig& c) {
    Ordered out = Ordered::object();
    auto put = [&](const char* key, const auto& v) {
        // This tests whether the field is set, not its value, so a stored false is written as
        // false and not as null. A float assigned directly would be widened, 1.2f becoming
        // 1.2000000476837158, hence the separate branch for it.
        if (!v) out[key] = nullptr;
        else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, float>) out[key] = common::json::f32(*v);
        else out[key] = *v;
    };
    put("terminal_font_size", c.terminal_font_size);
    put("terminal_font_family", c.terminal_font_family);
    put("terminal_line_height", c.terminal_line_height);
    put("theme_id", c.theme_id);
    put("box_style", c.box_style);
    put("max_active_sessions", c.max_active_sessions);
    put("max_messages_per_session", c.max_messages_per_session);
    put("notify_on_session_done", c.notify_on_session_done);
    put("claude_default_model", c.claude_default_model);
    put("claude_disable_1m_context", c.claude_disable_1m_context);
    put("claude_subagent_model", c.claude_subagent_model);
    put("claude_default_effort", c.claude_default_effort);
    put("claude_auto_compact_window_tokens", c.claude_auto_compact_window_tokens);
    put("claude_max_thinking_tokens", c.claude_max_thinking_tokens);
    put("grok_default_model", c.grok_default_model);
    put("grok_default_reasoning_effort", c.grok_default_reasoning_effort);
    put("queue_mode_enabled", c.queue_mode_enabled);
    put("queue_mode_max_concurrent", c.queue_mode_max_concurrent);
    put("cli_auto_update_enabled", c.cli_auto_update_enabled);
    return out;
}

// The models and the 1M switch have defaults: a blank or unset model leaves "opus" in place, and
// an unset switch counts as true. Effort and the token limits have no default and stay unset.
ClaudeEngineSettings GlobalConfig::claude_engine_settings() const {
    ClaudeEngineSettings s;
    if (auto m = trimmed(claude_default_model)) s.default_model = m;
    if (auto m = trimmed(claude_subagent_model)) s.subagent_model = m;
    s.default_effort = trimmed(claude_default_effort);
    s.auto_compact_window_tokens = claude_auto_compact_window_tokens;
    s.max_thinking_tokens = claude_max_thinking_tokens;
    s.disable_1m_context = claude_disable_1m_context.value_or(true);
    return s;
}

GrokEngineSettings GlobalConfig::grok_engine_settings() const {
    return {trimmed(grok_default_model), trimmed(grok_default_reasoning_effort)};
}

// A missing file is a success with no keys, so a first write can start from it. An I/O failure, a
// syntax fault and a known key of the wrong type all come back under the one code
// CONFIG_UNREADABLE, told apart by the detail after it.
std::expected<Json, std::string> read_object(const fs::path& path) {
    auto bytes = common::file::read_if_exists(path);
    if (!bytes) return std::unexpected(codes::coded(codes::CONFIG_UNREADABLE, io_kind(bytes.error())));
    if (!*bytes) return Json::object();
    // Each known key is judged where its value stands, so that a wrong type is located like a syntax fault.
    const common::json::Shape shape{.object_root = true, .member = [](std::string_view key, const Json& value) {
                                        // The key is wrapped in an object of its own so that
                                        // from_object can judge it alone. A key it does not know
                                        // passes, as it is never looked up.
                                        Json one = Json::object();
                                        one[std::string(key)] = value;
                                        return from_object(one).has_value();
                                    }};
    auto parsed = common::json::parse_detailed(**bytes, shape);
    if (!parsed) {
        const auto& e = parsed.error();
        const char* cls = e.kind == common::json::ParseError::Kind::eof    ? "Eof"
                          : e.kind == common::json::ParseError::Kind::data ? "Data"
                                                                           : "Syntax";
        // The column of an early end is that of the last character read.
        const std::size_t column = e.kind == common::json::ParseError::Kind::eof && e.column > 0 ? e.column - 1 : e.column;
        return std::unexpected(codes::coded(codes::CONFIG_UNREADABLE, fmt::format("{} line {} column {}", cls, e.line, column)));
    }
    return std::move(*parsed);
}

std::expected<GlobalConfig, std::string> read_global_config() {
    auto path = config_path("read_global_config");
    if (!path) return std::unexpected(path.error());
    log::debug(TARGET, "read_global_config", {{"path", path->native()}});
    auto object = read_object(*path);
    if (!object) {
        log::warn(TARGET, "read_global_config: refused", {{"path", path->native()}, {"error", object.error()}});
        return std::unexpected(object.error());
    }
    auto config = from_object(*object);
    if (!config) return std::unexpected(codes::coded(codes::CONFIG_UNREADABLE, fmt::format("{} line 1 column 0", config.error())));
    return *config;
}

std::shared_ptr<ConfigCache> ConfigCache::load() {
    auto cache = std::make_shared<ConfigCache>();
    // With an unreadable file this amounts to a cap of 2 and queue mode off.
    cache->update(read_global_config().value_or(GlobalConfig{}));
    return cache;
}

std::pair<std::uint32_t, bool> ConfigCache::queue_settings() const {
    // Both values are read under one lock, so the pair comes from a single update; readers do not
    // block one another.
    std::shared_lock lock(mu_);
    return {cap_, queue_on_};
}

void ConfigCache::update(const GlobalConfig& c) {
    // Unset gives 2, but a stored 0 is a set value and is raised to 1; 50 is lowered to 20.
    const std::uint32_t cap = !c.queue_mode_max_concurrent ? 2 : std::clamp<std::uint32_t>(*c.queue_mode_max_concurrent, 1, 20);
    std::unique_lock lock(mu_);
    cap_ = cap;
    queue_on_ = c.queue_mode_enabled == true;
}

// Merges the sent keys into the file: a key that is not sent keeps its value, and one sent as null
// is stored as null, which reads back as unset. Nothing is written unless the merged object passes
// from_object, so one bad value refuses the whole call.
std::expected<void, std::string> write_global_config(const Ordered& sent, ConfigCache* cache) {
    auto path = config_path("write_global_config");
    if (!path) return std::unexpected(path.error());
    log::info(TARGET, "write_global_config", {{"path", path->native()}});
    auto refused = [&](std::string error) -> std::expected<void, std::string> {
        log::warn(TARGET, "write_global_config: refused or failed", {{"path", path->native()}, {"error", error}});
        return std::unexpected(std::move(error));
    };
    if (!sent.is_object()) {
        log::warn(TARGET, "merge_config_file: payload is not an object");
        return refused("config : objet attendu");
    }
    GlobalConfig merged_record;
    {
        std::lock_guard lock(CONFIG_LOCK);
        // The file is read again under the lock, and an unreadable one ends the call here: going
        // on from an empty object would wipe what the user has in it.
        auto current = read_object(*path);
        if (!current) return refused(current.error());
        // Through the project's writer: a text that is not UTF-8 is replaced, never thrown.
        for (const auto& [key, value] : sent.items()) (*current)[key] = Json::parse(common::json::compact(value));
        auto record = from_object(*current);
        if (!record) return refused(fmt::format("config : valeur refusée ({})", record.error()));
        // The text is made from the merged object and not from the record, which would lose the
        // keys it has no field for.
        const std::string bytes = common::json::pretty(*current);
        if (auto written = tasks::atomic_write_mode(*path, bytes); !written) return refused(written.error());
        log::debug(TARGET, "merge_config_file: written",
                   {{"path", path->native()}, {"keys", current->size()}, {"sent", sent.size()}});
        merged_record = *record;
    }
    // The record covers the whole file, so a call that sends only theme_id still gives the cache
    // the stored queue values. A null cache skips this step.
    if (cache) cache->update(merged_record);
    return {};
}

// Renames an unreadable config.json within its own folder and returns the new name. Afterwards the
// settings read as a missing file, with every key unset, and writes are accepted again.
std::expected<std::string, std::string> global_config_set_aside() {
    auto path = config_path("global_config_set_aside");
    if (!path) return std::unexpected(path.error());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto refused = [&](std::string error) -> std::expected<std::string, std::string> {
        log::warn(TARGET, "global_config_set_aside: refused or failed", {{"path", path->native()}, {"error", error}});
        return std::unexpected(std::move(error));
    };
    std::lock_guard lock(CONFIG_LOCK);
    // The test is reversed: success at reading is the refusal. A missing file reads as an empty
    // object, so it is refused here too.
    if (read_object(*path)) return refused("config lisible : rien à mettre de côté");
    const std::string name = fmt::format("config.json.unreadable-{}", ms);
    const fs::path target = path->parent_path() / name;
    struct stat st {};
    // A rename would silently replace an existing file of that name. lstat also sees a symbolic
    // link whose target is gone, which stat would report as missing.
    if (::lstat(target.c_str(), &st) == 0) return refused(fmt::format("config : {} existe déjà", name));
    std::error_code ec;
    fs::rename(*path, target, ec);
    if (ec) return refused(fmt::format("config : renommage impossible ({})", io_kind(ec.value())));
    log::info(TARGET, "global_config_set_aside: set aside", {{"name", name}});
    return name;
}

} // namespace app::config
