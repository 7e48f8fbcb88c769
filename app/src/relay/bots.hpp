#pragma once
// Telegram bot moves between agents and machines. The app asks the source daemon to hand the bot
// off, puts the token on the target agent, then has the source confirm or cancel; while a token
// is between two daemons it lives here, in memory only, so that a half-done move can be finished
// or undone. Every failure path leaves the bot on one daemon at most, or says that the app holds
// its token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/daemon_link.hpp"
#include "link/remote.hpp"

namespace app::relay::bots {

// The numeric id before the first ":" of a token (optional sign, digits, signed 64-bit): the only
// part of a token that may be logged or compared.
std::optional<std::int64_t> public_bot_id(std::string_view token);
// An entry of a daemon's Telegram view: its "bot_id", else the public id of its "token".
std::optional<std::int64_t> entry_identity(const nlohmann::json& entry);
// 1 to 64 bytes of a-z, 0-9 and "-".
bool agent_id_ok(std::string_view id);
// "machine/agent", both sides agent-id shaped.
std::optional<std::pair<std::string, std::string>> parse_target(std::string_view label);
// "{status} : {error}".
std::string error_of(const link::ApiReply& reply);
// The reply's "error" text, empty when there is none.
std::string error_text(const nlohmann::json& body);

// One token in flight.
struct Held {
    std::optional<std::int64_t> put_ms;
    std::string token;
    std::string problem;
    std::optional<std::pair<std::string, std::string>> target;
    std::int64_t since_ms = 0;
};

class HeldTokens {
public:
    using Key = std::pair<std::string, std::string>; // source machine, source agent

    void keep(const std::string& machine, const std::string& agent, const std::string& token,
              const std::optional<std::pair<std::string, std::string>>& target);
    void mark_put(const std::string& machine, const std::string& agent);
    void problem(const std::string& machine, const std::string& agent, const std::string& text);
    void release(const std::string& machine, const std::string& agent);
    std::optional<std::int64_t> bot_id(const std::string& machine, const std::string& agent) const;
    std::optional<std::pair<std::string, std::string>> target(const std::string& machine, const std::string& agent) const;
    std::optional<std::int64_t> put_ms(const std::string& machine, const std::string& agent) const;
    std::vector<Key> keys() const;
    // Never the token nor put_ms.
    std::vector<nlohmann::ordered_json> list() const;

private:
    mutable std::mutex mu_;
    std::map<Key, Held> held_;
};

// The tokens in flight of the app's run and the lock of its moves.
struct Moves {
    // Serialises moves and reconciliation passes; always taken before the HeldTokens, HandoffClock
    // and duplicates mutexes.
    std::mutex lock;
    HeldTokens held;
};

struct Done {};
struct NoHandoff {
    std::string text;
};
struct Failed {
    std::string text;
};
using FinishOutcome = std::variant<Done, NoHandoff, Failed>;

// Up to 3 attempts of POST /agents/{agent}/telegram/handoff/{action}, `pause` between them.
FinishOutcome finish_on_source(link::remote::Peer& peer, const std::string& agent, std::string_view action,
                               std::chrono::milliseconds pause);
// That peer's Telegram view shows that bot on that agent.
bool bot_on(link::remote::Peer& peer, const std::string& agent, std::int64_t id);

// A bot from one agent to another, on any two machines; a failed move schedules a reconcile pass.
std::expected<nlohmann::ordered_json, common::Error> move_bot(Moves& moves, const link::remote::Ctx& ctx,
                                                            const std::optional<std::string>& from_machine,
                                                            const std::string& from_agent,
                                                            const std::optional<std::string>& to_machine,
                                                            const std::string& to_agent);

} // namespace app::relay::bots
