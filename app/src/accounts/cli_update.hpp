#pragma once
// Update checks of the three engine programs the app drives (`claude`, `grok`, `codex`): where
// each is installed and how, its version against the latest published one, and the update itself
// (the program's own "update", Homebrew or npm), offered as a command to run by hand while a
// session of that engine is busy. The latest record per engine is shared state.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "shell/shell.hpp"

namespace app::cli_update {

namespace fs = std::filesystem;

enum class Engine { claude, grok, codex };
inline constexpr Engine ENGINES[] = {Engine::claude, Engine::grok, Engine::codex};
std::string_view id(Engine engine);
std::string_view display_name(Engine engine);
std::optional<Engine> engine_named(std::string_view id);

enum class InstallMethod { native, npm, homebrew, unknown };
std::string_view name(InstallMethod method);
InstallMethod install_method(const fs::path& resolved);

// Semantic Versioning 2.0.0 precedence; build metadata is dropped when parsing.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::optional<std::string> pre;
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
// The version in a program's "--version" output: its first word that reads as one ("codex-cli
// 0.50.0" gives "0.50.0", "2.1.3 (Claude Code)" gives "2.1.3"), else its first word.
std::optional<std::string> version_word(std::string_view out);
std::optional<Version> parse_version(std::string_view text);

struct EngineStatusDto {
    std::string engine;
    bool installed = false;
    std::optional<std::string> installed_version, latest_version;
    std::string install_method = "unknown";
    std::string status;
    std::optional<std::string> manual_command, install_hint;
    std::uint64_t checked_at_ms = 0;
};
nlohmann::ordered_json to_json(const EngineStatusDto& dto);

// The latest record per engine; the Codex engine reads its installed version here.
class CliUpdateState {
public:
    void publish(EngineStatusDto dto);
    // In the order claude, grok, codex, without the engines not checked yet.
    std::vector<EngineStatusDto> snapshot() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, EngineStatusDto, std::less<>> records_;
};

class SessionRegistry {
public:
    virtual ~SessionRegistry() = default;
    virtual bool is_busy(Engine engine) = 0;
};
// The app's own sessions of the engine, then any process of exactly the engine's name
// (`pgrep -x`), which an update must not replace under it.
class RealSessionRegistry final : public SessionRegistry {
public:
    RealSessionRegistry(std::function<bool()> chat_busy, std::function<bool()> grok_busy)
        : chat_busy_(std::move(chat_busy)), grok_busy_(std::move(grok_busy)) {}
    bool is_busy(Engine engine) override;

private:
    std::function<bool()> chat_busy_, grok_busy_;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::expected<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit) = 0;
};
// Through the bounded child runner: "Timeout", or `Unavailable("…")`. A stop request (the app
// exiting) ends the child at once.
class RealCommandRunner final : public CommandRunner {
public:
    explicit RealCommandRunner(std::stop_token stop = {}) : stop_(std::move(stop)) {}
    std::expected<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) override;

private:
    std::stop_token stop_;
};

// The registry and the install scripts' hosts, each an environment setting with its default:
// KESTRUNE_NPM_REGISTRY, KESTRUNE_CLAUDE_INSTALL_HOST, KESTRUNE_GROK_INSTALL_HOST.
struct Settings {
    std::string npm_registry, claude_install_host, grok_install_host;
    static Settings from_env();
};
std::string install_hint(Engine engine, const Settings& settings);

// What a check reaches: the shell for its events and notifications (none: no events), the state
// its records go to (none: not kept), and the clock of `checkedAtMs`.
struct Context {
    shell::Shell* shell = nullptr;
    CliUpdateState* state = nullptr;
    Settings settings = Settings::from_env();
    const common::Clock* clock = &common::SystemClock::instance();
};

std::optional<fs::path> resolve_tool_bin(std::string_view name);
// The latest version a registry publishes for an npm package, or none.
std::optional<std::string> npm_latest(const Settings& settings, std::string_view package);

EngineStatusDto check_engine(const Context& ctx, Engine engine, SessionRegistry& sessions, CommandRunner& runner, bool auto_apply);

// Each engine in turn, updates applied only when `cli_auto_update_enabled` allows it.
void launch_check(const Context& ctx, SessionRegistry& sessions, CommandRunner& runner);
// The start-up check runs this long after the launch.
inline constexpr std::chrono::seconds LAUNCH_DELAY{10};

} // namespace app::cli_update
