#include "runner/limits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/civil_time.hpp"
#include "claude/quota.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/accounts.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;

namespace {

const std::string MACHINE(prefs::MACHINE_KEY);

} // namespace

std::string account_label(const Ctx& ctx, std::string_view key) {
    if (key == prefs::MACHINE_KEY) return "compte de la machine";
    if (auto account = accounts::get(ctx.home, key); account && *account)
        if (!common::text::trim((*account)->label).empty()) return (*account)->label;
    return std::string(key);
}

void Runner::on_rate_limit(std::int64_t until) {
    auto record = store::get(ctx_->home, agent_);
    const std::optional<std::string> own = record ? std::optional(prefs::account_key(*record)) : std::nullopt;

    std::optional<std::string> limited;
    std::optional<HeldTurn> turn;
    bool paused;
    {
        std::lock_guard lock(mu_);
        if (st_.proc) limited = st_.spawn_account.value_or(MACHINE);
        else limited = own;
        st_.working = false;
        st_.hold_until = until;
        st_.limit_account = limited;
        st_.told_wait.clear();
        turn = std::exchange(st_.turn, std::nullopt);
        st_.turn_origin.reset();
        st_.turn_shown.reset();
        st_.current.reset();
        if (turn) st_.held.push_front(HeldItem{turn->text, turn->origin, turn->replays + 1});
        paused = st_.paused;
    }
    // Every runner, the scheduler and the API now see that subscription as limited.
    if (limited) ctx_->quota->hold(*limited, until);
    log::warn("limite d'abonnement — tour remis en file", {{"agent", agent_},
                                                           {"account", limited.value_or("")},
                                                           {"until", until},
                                                           {"requeued", turn.has_value()}});
    if (ctx_->bus) ctx_->bus->emit(events::Event::TurnEnd{agent_, false, false});

    const std::optional<events::Origin> to = turn ? events::tg_of(turn->origin) : std::nullopt;
    // A move to another subscription is no replay of the message.
    auto keep_replays = [&] {
        std::lock_guard lock(mu_);
        if (turn && !st_.held.empty() && st_.held.front().text == turn->text)
            st_.held.front().replays = std::max<std::uint32_t>(1, turn->replays);
    };

    if (!paused && lift_hold_if_account_changed()) {
        keep_replays();
        const std::string now_on = own ? *own : account_key().value_or(MACHINE);
        log::warn("limite sur l'ancien compte, compte changé pendant le tour — reprise sur le nouveau",
                  {{"agent", agent_}, {"old", limited.value_or("")}, {"new", now_on}});
        notice(fmt::format("🔁 limite atteinte sur « {} » — je reprends sur « {} ».",
                           limited ? account_label(*ctx_, *limited) : std::string(), account_label(*ctx_, now_on)),
               to);
        save_queue();
        set_state(rest_state());
        send({Cmd::Wake{}});
        return;
    }

    // The owner moved the agent during the turn to a subscription that is limited too.
    if (own && limited && *own != *limited) {
        std::optional<std::int64_t> end = ctx_->quota->held_until(*own);
        if (!end) end = ctx_->quota->active_until(*own);
        std::int64_t raised;
        {
            std::lock_guard lock(mu_);
            if (end && (!st_.hold_until || *end > *st_.hold_until)) st_.hold_until = end;
            st_.limit_account = own;
            raised = st_.hold_until.value_or(until);
        }
        log::info("compte changé pendant le tour, nouveau compte limité lui aussi — attente de sa reprise",
                  {{"agent", agent_}, {"account", *own}, {"until", raised}});
    }

    auto wait = [&] {
        std::int64_t at;
        {
            std::lock_guard lock(mu_);
            st_.rate_retries = 0;
            at = st_.hold_until.value_or(until);
        }
        static const clock::Local local;
        notice(fmt::format("⏳ limite d'abonnement atteinte — je reprends à {}.", clock::hhmm(at, local)), to);
        if (!paused) set_state(State::waiting);
        save_queue();
        arm_wake(at);
    };

    auto listed = accounts::list(ctx_->home);
    const std::size_t count = listed ? listed->size() + 1 : 1;
    std::uint32_t retries;
    {
        std::lock_guard lock(mu_);
        retries = st_.rate_retries;
    }
    if (retries >= count) {
        log::info("rotation : déjà un tour de tous les abonnements pour ce message — attente de la reprise",
                  {{"agent", agent_}, {"count", count}});
        return wait();
    }
    if (!record || !limited || paused) return wait();

    const std::optional<std::string> chosen = rotation_target(*limited);
    if (!chosen) return wait();

    std::optional<std::optional<std::string>> spawned; // set while a `claude` lives: its subscription
    {
        std::lock_guard lock(mu_);
        if (st_.proc) spawned = st_.spawn_account;
    }
    auto changed = store::update(ctx_->home, agent_, [&](store::AgentConfig& c) -> std::expected<void, std::string> {
        if (spawned && c.account != *spawned) return std::unexpected(std::string("compte de l'agent changé pendant le tour"));
        c.account = *chosen == MACHINE ? std::nullopt : chosen;
        return {};
    });
    if (!changed) {
        log::warn("rotation : abonnement non changé — attente de la reprise",
                  {{"agent", agent_}, {"error", changed.error().into_message()}});
        return wait();
    }

    {
        std::lock_guard lock(mu_);
        ++st_.rate_retries;
    }
    keep_replays();
    log::warn("rotation : abonnement à la limite — l'agent passe sur un abonnement libre",
              {{"agent", agent_}, {"old", *limited}, {"new", *chosen}});
    notice(fmt::format("🔁 limite atteinte sur « {} » — je passe sur « {} » et je reprends.",
                       account_label(*ctx_, *limited), account_label(*ctx_, *chosen)),
           to);
    save_queue();
    // The re-check after the wake stops the idle `claude` of the old subscription; the next turn
    // starts one on the new.
    const bool lifted = lift_hold_if_account_changed();
    if (lifted) {
        if (!paused) set_state(rest_state());
        send({Cmd::Wake{}});
        return;
    }
    std::int64_t at;
    {
        std::lock_guard lock(mu_);
        at = st_.hold_until.value_or(until);
    }
    if (!paused) set_state(State::waiting);
    arm_wake(at);
}

std::optional<std::string> Runner::rotation_target(const std::string& limited) {
    std::vector<std::string> candidates{MACHINE};
    if (auto listed = accounts::list(ctx_->home)) {
        for (const auto& account : *listed) candidates.push_back(account.id);
    } else {
        log::warn("rotation : abonnements illisibles", {{"agent", agent_}, {"error", listed.error().text}});
    }
    for (const auto& key : candidates) {
        if (key == limited) continue;
        if (ctx_->quota->held_until(key) || ctx_->quota->is_active(key)) {
            log::info("rotation : abonnement écarté (limite ou garde-fou en cours)", {{"agent", agent_}, {"account", key}});
            continue;
        }
        if (!ctx_->quota->credentials_present(ctx_->home, key)) {
            log::info("rotation : abonnement écarté (pas connecté)", {{"agent", agent_}, {"account", key}});
            continue;
        }
        return key;
    }
    log::info("rotation : aucun autre abonnement libre — attente de la reprise", {{"agent", agent_}, {"account", limited}});
    return std::nullopt;
}

bool Runner::lift_hold_if_account_changed() {
    auto record = store::get(ctx_->home, agent_);
    if (!record) return false;
    const std::string key = prefs::account_key(*record);
    std::optional<std::string> old;
    {
        std::lock_guard lock(mu_);
        if (!st_.hold_until || *st_.hold_until <= now_ms() || !st_.limit_account || *st_.limit_account == key)
            return false;
        old = st_.limit_account;
    }
    if (ctx_->quota->held_until(key) || ctx_->quota->is_active(key)) {
        log::info("nouvel abonnement lui aussi limité — attente gardée", {{"agent", agent_}, {"account", key}});
        return false;
    }
    {
        std::lock_guard lock(mu_);
        st_.limit_account.reset();
        st_.hold_until.reset();
        st_.told_wait.clear();
    }
    log::info("abonnement changé — attente de la limite de l'ancien levée",
              {{"agent", agent_}, {"old", *old}, {"new", key}});
    save_queue();
    return true;
}

} // namespace dudove::runner
