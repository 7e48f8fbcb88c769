#pragma once
// The app-wide settings: config.json in the data root, read and merged by the front end's
// settings screens, and the cache of the turn-queue settings. Keys the record does not know stay
// in the file through every write and are never returned.
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace app::config {

struct ClaudeEngineSettings {
    std::optional<std::string> default_model = "opus";
    std::optional<std::string> subagent_model = "opus";
    std::optional<std::string> default_effort;
    std::optional<std::uint32_t> auto_compact_window_tokens;
    std::optional<std::uint32_t> max_thinking_tokens;
    bool disable_1m_context = true;
    bool operator==(const ClaudeEngineSettings&) const = default;
};

struct GrokEngineSettings {
    std::optional<std::string> default_model;
    std::optional<std::string> default_reasoning_effort;
    bool operator==(const GrokEngineSettings&) const = default;
};

// Every key optional: absent and null both mean unset.
struct GlobalConfig {
    std::optional<std::int32_t> terminal_font_size;
    std::optional<std::string> terminal_font_family;
    std::optional<float> terminal_line_height;
    std::optional<std::string> theme_id;
    std::optional<std::string> box_style;
    std::optional<std::uint32_t> max_active_sessions;
    std::optional<std::uint32_t> max_messages_per_session;
    std::optional<bool> notify_on_session_done;
    std::optional<std::string> claude_default_model;
    std::optional<bool> claude_disable_1m_context;
    std::optional<std::string> claude_subagent_model;
    std::optional<std::string> claude_default_effort;
    std::optional<std::uint32_t> claude_auto_compact_window_tokens;
    std::optional<std::uint32_t> claude_max_thinking_tokens;
    std::optional<std::string> grok_default_model;
    std::optional<std::string> grok_default_reasoning_effort;
    std::optional<bool> queue_mode_enabled;
    std::optional<std::uint32_t> queue_mode_max_concurrent;
    std::optional<bool> cli_auto_update_enabled;

    ClaudeEngineSettings claude_engine_settings() const;
    GrokEngineSettings grok_engine_settings() const;
};

// All 19 keys in declaration order, null for the unset ones.
nlohmann::ordered_json to_json(const GlobalConfig& config);
// The record from an object; the fault's class ("Data") when a known key has the wrong type.
std::expected<GlobalConfig, std::string> from_object(const nlohmann::json& object);

// The file as an object (empty when missing); "config_unreadable: …" otherwise.
std::expected<nlohmann::json, std::string> read_object(const std::filesystem::path& path);
std::expected<GlobalConfig, std::string> read_global_config();

extern std::mutex CONFIG_LOCK;

class ConfigCache {
public:
    // Filled from read_global_config; every key unset when the file cannot be read.
    static std::shared_ptr<ConfigCache> load();
    // (parallel cap 1..20, queue mode on)
    std::pair<std::uint32_t, bool> queue_settings() const;
    void update(const GlobalConfig& config);

private:
    mutable std::shared_mutex mu_;
    std::uint32_t cap_ = 2;
    bool queue_on_ = false;
};

// The front-end commands; `cache` is updated after a successful write.
std::expected<void, std::string> write_global_config(const nlohmann::ordered_json& config, ConfigCache* cache);
std::expected<std::string, std::string> global_config_set_aside();

} // namespace app::config
