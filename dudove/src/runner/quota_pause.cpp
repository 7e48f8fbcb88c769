/*
 * Works out whether a conversation must wait and which model it runs on, from the guard's state
 * for the agent's account and the settings. quota_pause_decision answers the first question. The
 * model functions answer the second and leave the choice itself to conversation_model_with, once
 * they have found the guard active. conversation_model_checked returns an error when neither the
 * settings nor the agent can supply a fallback.
 */
#include "runner/quota_pause.hpp"

#include "claude/quota.hpp"
#include "common/log.hpp"
#include "runner/ctx.hpp"

namespace dudove::runner {

namespace log = common::log;

PauseDecision quota_pause_decision(Ctx& ctx, const store::AgentConfig& agent) {
    const std::string key = prefs::account_key(agent);
    const bool active = ctx.quota->is_active(key);
    auto settings = prefs::quota_prefs(ctx.home);
    PauseDecision d;
    d.prefs_known = settings.has_value();
    // An inactive guard is not enough: until the first evaluation is done the agent is treated as
    // if the guard might hold it.
    const bool cleared = !active && ctx.quota->first_evaluation_done();
    // An agent with its own fallback_model goes on with default settings instead of failing
    // closed.
    if (!settings && !agent.fallback_model) {
        if (cleared) return d;
        log::debug("pause quota : réglages inconnus — échec fermé", {{"agent", agent.id}, {"active", active}});
        d.pause = true;
        d.failed_closed = true;
        return d;
    }
    if (cleared) return d;
    // An absent fallback in the model set stands for "pause".
    d.pause = !prefs::models_for(settings.value_or(prefs::Prefs{}), agent).fallback.has_value();
    return d;
}

std::string conversation_model_with(const store::AgentConfig& agent, const prefs::Prefs& prefs) {
    auto fallback = prefs::models_for(prefs, agent).fallback;
    // A fallback equal to the agent's own model changes nothing, so the plain model is returned
    // without a warning.
    if (fallback && *fallback != agent.model) {
        log::warn("garde-fou quota actif — modèle de secours", {{"agent", agent.id}, {"model", *fallback}});
        return *fallback;
    }
    return agent.model;
}

std::string conversation_model(Ctx& ctx, const store::AgentConfig& agent) {
    if (!ctx.quota->is_active(prefs::account_key(agent))) return agent.model;
    return conversation_model_with(agent, prefs::load(ctx.home));
}

std::expected<std::string, common::Error> conversation_model_checked(Ctx& ctx, const store::AgentConfig& agent) {
    if (!ctx.quota->is_active(prefs::account_key(agent))) return agent.model;
    // Order matters: readable settings win, and default ones serve only an agent that names its
    // own fallback.
    if (auto settings = prefs::quota_prefs(ctx.home)) return conversation_model_with(agent, *settings);
    if (agent.fallback_model) return conversation_model_with(agent, prefs::Prefs{});
    return std::unexpected(common::Error::unreadable("settings.json illisible, aucune lecture réussie depuis le démarrage"));
}

} // namespace dudove::runner
