#pragma once
// The control point: a Unix socket in the app's run folder through which the app's Claude
// sessions run the agents tools, one JSON request line and one reply line per connection,
// guarded by a token made at each launch and by the owner's Agents Mode switch.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "control/control_deps.hpp"
#include "control/control_state.hpp"

namespace app::control {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_LINE = 1'048'576;
inline constexpr std::size_t READ_BUFFER = 8192;
// Requests under way, counted once their token is checked: a connection that has not sent its
// line yet holds a reading place, never one of these.
inline constexpr int MAX_CONNECTIONS = 16;
inline constexpr int MAX_READING = 64;
inline constexpr std::chrono::seconds READ_LIMIT{3};
inline constexpr std::chrono::seconds SEND_LIMIT{10};

inline constexpr std::string_view BUSY = "app occupée : réessaie dans un instant";
inline constexpr std::string_view TOKEN_REFUSED = "jeton refusé : relance la session dans l'app Kestrune";
inline constexpr std::string_view TOKEN_KEY_REFUSED =
    "jeton refusé : un jeton (bot Telegram…) se colle par le propriétaire dans l'app, jamais par Claude";
inline constexpr std::string_view SERVER_REFUSED =
    "appel refusé : les outils agents_* passent par le serveur MCP de la session, après la carte du propriétaire";
inline constexpr std::string_view GATE_CLOSED =
    "Mode Agents fermé : les outils agents_* sont coupés (le propriétaire l'ouvre dans Réglages › Mode Agents)";

// What the app's side gives the control point: events to the front end, what it knows of its
// sessions, and its opener.
struct Host {
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    std::function<control_talk::SessionInfo(const std::string& term_id)> session_info;
    std::function<std::vector<SessionChild>()> session_children;
    std::optional<fs::path> session_server;
    std::function<std::expected<void, common::Error>(const std::string& url)> open_url;
    std::optional<fs::path> resource_dir;
};

struct Opened {
    common::UniqueFd listener;
    std::string token;
    // The socket file as bound: what was bound there and nothing else is removed at exit.
    fs::path socket;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Removes the socket file of `opened` while it is still the one this launch bound; whatever stands
// there since (another launch's socket, a file) is left to the next launch's move-aside. Whether
// it was removed.
bool remove_own_socket(const Opened& opened);

// Once per state: the "agents-control" thread opens the run folder and serves.
void start(ControlState& state, Host host);
// At exit: the listener shut, every connection and status thread joined, the socket removed.
void stop(ControlState& state);
std::expected<Opened, common::Error> open(const fs::path& run_dir);
// The accept loop; returns only when the listener is shut down (tests) or fails for good.
void serve(int listener, std::shared_ptr<const std::string> token, std::shared_ptr<const Deps> deps);
// `admit`, when given, is asked once the token is checked for a place to run the request: false
// answers BUSY.
void handle_conn(int fd, const std::string& token, const Deps& deps, std::chrono::milliseconds read_limit,
                 const std::function<bool()>& admit = {});
std::expected<void, common::Error> gate(const Deps& deps);
std::expected<void, common::Error> refuse_token_keys(const Json& value);
// The tool's handler as the dispatch table names it.
std::expected<Json, common::Error> dispatch(const Deps& deps, const ControlRequest& request);

Deps system_deps(ControlState& state, const Host& host);
// This Mac's daemon updated from the executable the app carries, one install or update at a time.
std::expected<Json, common::Error> update_this_mac(install::InstallState& install, const std::optional<fs::path>& resource_dir);

// Whether `pid` is `ancestor` or one of its descendants, from /proc.
bool descends_from(pid_t pid, pid_t ancestor);

// The connections in progress; the busy refusal above MAX_CONNECTIONS.
int connections();
// Connections still reading their request line.
int reading();

// ---- Agents Mode switch ----

// The state's cell, read once from agents-switch.json on first use.
std::atomic<bool>& switch_cell(ControlState& state);
bool read_switch(const fs::path& path);
std::expected<void, common::Error> set_switch(std::mutex& turn, std::atomic<bool>& cell, const fs::path& path, bool on);
// The front-end command.
std::expected<void, common::Error> agents_switch_set(ControlState& state, bool on);

} // namespace app::control
