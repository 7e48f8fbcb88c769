#pragma once
// Which Claude subscription account each launched session runs under: this Mac's keychain login
// ("machine") or one of the daemon's accounts, moving off an account once a session reports that
// it reached its limit. Settings, exhaustion marks and the usage last seen per account live in
// accounts-rotation.json under the data root; the daemon's own files are only read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace app::accounts_rotation {

inline constexpr std::string_view MACHINE = "machine";
inline constexpr std::string_view MACHINE_LABEL = "Connexion de l'app (trousseau)";
inline constexpr std::int64_t EXHAUSTED_FOR_MS = 30 * 60 * 1000;

struct SeenUsage {
    std::optional<double> five_hour_pct{};
    std::optional<std::int64_t> five_hour_resets_ms{};
    std::optional<double> week_pct{};
    std::optional<std::int64_t> week_resets_ms{};
    std::int64_t seen_ms = 0;
};

struct State {
    bool enabled = false;
    std::vector<std::string> order;
    std::map<std::string, std::int64_t> exhausted;
    std::optional<std::string> chosen;
    std::map<std::string, SeenUsage> usage;
};

struct DudoveAccount {
    std::string id, label, kind;
};

struct AccountView {
    std::string id, label, kind;
    bool has_token = false;
    std::optional<std::int64_t> exhausted_until_ms;
    std::optional<SeenUsage> seen;
};

struct RotationView {
    bool enabled = false;
    std::vector<std::string> order;
    std::vector<AccountView> accounts;
    std::optional<std::string> chosen;
};

// The token reaches only the launched child: never the front end, never a log.
struct Pick {
    std::string id, label;
    std::optional<std::string> token;
};

nlohmann::ordered_json to_json(const SeenUsage& usage);
nlohmann::ordered_json to_json(const State& state);
nlohmann::ordered_json to_json(const RotationView& view);

std::optional<std::filesystem::path> state_path();
State load_state();
std::expected<void, std::string> save_state(const State& state, const common::Clock& clock = common::SystemClock::instance());
// The daemon's accounts and its token map, from the daemon home the link also reads.
std::pair<std::vector<DudoveAccount>, std::map<std::string, std::string>> read_accounts();

RotationView view(const common::Clock& clock = common::SystemClock::instance());
Pick pick(std::optional<std::string_view> preferred, const common::Clock& clock = common::SystemClock::instance());
// `api_key`: the child gets an Anthropic API key, which Claude Code uses before any login.
void remember(shell::Shell& shell, std::string_view term_id, const Pick& pick, bool api_key = false);
std::optional<std::string> account_of(std::string_view term_id);
struct Told {
    std::string id, label;
    bool api_key = false;
};
// What the terminal's last launch was told under ("session_account").
std::optional<Told> told_account_of(std::string_view term_id);
// Whether a child started from `cmd` gets a non-empty ANTHROPIC_API_KEY, set there or inherited
// from the app. Only the presence is read, never the key.
bool api_key_reaches(const common::process::Spec& cmd);
// Fractions of the five-hour and seven-day windows, their resets in ms.
void note_usage(std::string_view term_id, std::optional<double> five_hour, std::optional<std::int64_t> five_hour_resets_ms,
                std::optional<double> week, std::optional<std::int64_t> week_resets_ms, std::int64_t seen_ms);
// The terminal's account marked exhausted, and `shell`'s windows told ("account_exhausted").
void on_rejected(shell::Shell& shell, std::string_view term_id, std::optional<std::int64_t> resets_at_ms,
                 const common::Clock& clock = common::SystemClock::instance());

// Moves this Mac's agents to the account chosen by hand; filled by the account link.
using LinkHook = std::function<void(std::string_view reason)>;
void set_link_hook(LinkHook hook);
// Joins the link threads still running (at exit).
void shutdown();

shell::Result accounts_rotation_get(shell::Ctx& ctx, const shell::Args& args);
shell::Result accounts_rotation_set(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::accounts_rotation
