#pragma once
// Whether an agent's conversation waits for the quota guard, and on which model it runs. While
// the guard holds the agent's subscription, the conversation moves to its fallback model or
// pauses; with the settings unreadable since start it is held until the guard clears it.
#include <expected>
#include <string>

#include "common/error.hpp"
#include "store/prefs.hpp"
#include "store/record.hpp"

namespace dudove::runner {

struct Ctx;

struct PauseDecision {
    bool pause = false;
    bool failed_closed = false; // held only because the settings are unknown
    bool prefs_known = false;
};

PauseDecision quota_pause_decision(Ctx& ctx, const store::AgentConfig& agent);
std::string conversation_model(Ctx& ctx, const store::AgentConfig& agent);
std::string conversation_model_with(const store::AgentConfig& agent, const prefs::Prefs& prefs);
// "settings.json illisible, aucune lecture réussie depuis le démarrage" when the model cannot be told.
std::expected<std::string, common::Error> conversation_model_checked(Ctx& ctx, const store::AgentConfig& agent);

} // namespace dudove::runner
