/*
 * Brings a conversation's pause in line with the quota guard and the settings, tells the app and
 * the waiting chats, and stops an idle claude process that no longer fits. check_model() drives
 * it: it updates the pause, confirms earlier provisional notices, then compares what the process
 * was started with against the agent's record as it now stands. The shared state st_ is read and
 * written under mu_ in short sections, with store reads, notices and the process stop done between
 * them on copied values.
 */
#include "runner/runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "policy/autonomy.hpp"
#include "runner/ctx.hpp"
#include "runner/notices.hpp"
#include "runner/quota_pause.hpp"
#include "store/accounts.hpp"
#include "store/prefs.hpp"
#include "store/team.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;
using events::Origin;

namespace {

// The Telegram origins of the held messages, the first of each chat, front first.
std::vector<Origin> held_origins(const std::deque<HeldItem>& held) {
    std::vector<Origin> out;
    // An item without a Telegram origin is skipped. Items from chats 7, 9 and 7 give two origins,
    // those of the first and second items.
    std::set<std::int64_t> seen;
    for (const auto& item : held)
        if (auto tg = events::tg_of(item.origin); tg && seen.insert(tg->chat_id).second) out.push_back(std::move(*tg));
    return out;
}

} // namespace

// ---- quota pause and model ----

int Runner::sync_quota_pause() {
    // The result is 1 when the pause has just begun, 0 when it has just been lifted, and 2 when it
    // did not change or the record could not be read.
    auto record = store::get(ctx_->home, agent_);
    if (!record) {
        log::warn("pause quota : config illisible — état gardé", {{"agent", agent_}, {"error", record.error()}});
        return 2;
    }
    const PauseDecision d = quota_pause_decision(*ctx_, *record);
    const bool active = ctx_->quota->is_active(prefs::account_key(*record));
    auto hold_name = [](bool held, bool guard) { return !held ? "non" : guard ? "oui (garde-fou actif)" : "oui"; };

    bool before_held, before_active, arm = false;
    std::vector<Origin> chats;
    {
        std::lock_guard lock(mu_);
        before_held = st_.settings_unreadable;
        // The guard counts only while unreadable settings hold the conversation. With readable
        // settings, a guard that switches on leaves both flags false and sends no settings notice.
        before_active = st_.settings_unreadable && st_.settings_quota_active;
        st_.settings_unreadable = d.failed_closed;
        st_.settings_quota_active = d.failed_closed && active;
        // The flag is set under the lock, so a later call that finds it set does not arm a second
        // retry. The arming itself waits until the lock is released.
        if (d.failed_closed && !st_.settings_retry_armed) {
            st_.settings_retry_armed = true;
            arm = true;
        }
        chats = held_origins(st_.held);
    }
    if (arm) arm_settings_retry();

    const bool after_held = d.failed_closed;
    const bool after_active = d.failed_closed && active;
    if (before_held != after_held || before_active != after_active) {
        log::info("pause quota : échec fermé sur réglages illisibles — état changé",
                  {{"agent", agent_},
                   {"before", hold_name(before_held, before_active)},
                   {"after", hold_name(after_held, after_active)}});
        std::string text;
        if (after_held) {
            text = settings_hold_text(active);
        } else if (d.prefs_known) {
            text = !d.pause ? "✅ réglages relus : la conversation reprend."
                   : active ? "✅ réglages relus : garde-fou quota actif et secours « pause » — la conversation reste "
                              "en pause jusqu’à la levée."
                            : "✅ réglages relus : secours « pause » — la conversation attend la vérification du quota.";
        } else if (record->fallback_model && d.pause) {
            // From here on the hold has ended although the shared settings still do not read: the
            // agent's own fallback was enough to decide.
            text = "✅ secours propre à l’agent « pause » : la conversation reste en pause jusqu’à la levée du "
                   "garde-fou.";
        } else if (record->fallback_model) {
            text = "✅ modèle de secours propre à l’agent : la conversation reprend.";
        } else {
            text = fmt::format("✅ garde-fou quota inactif après vérification : la conversation reprend. Les réglages "
                               "restent illisibles : {}.",
                               prefs::unreadable_settings_fix(ctx_->home));
        }
        {
            std::lock_guard lock(mu_);
            // The list is rebuilt at each change, from the chats copied above. The empty optional
            // stands for the app.
            st_.told_settings.clear();
            if (after_held) {
                st_.told_settings.insert(std::nullopt);
                for (const auto& o : chats) st_.told_settings.insert(o.chat_id);
            }
        }
        log::info("réglages illisibles : avis envoyé à l'app et aux conversations tenues",
                  {{"agent", agent_}, {"chats", chats.size()}});
        notice(text, std::nullopt);
        for (const auto& o : chats) notice(text, o);
    }

    bool paused, working;
    std::size_t held;
    {
        std::lock_guard lock(mu_);
        st_.quota_read = true;
        // An unchanged pause returns before the lists below are cleared, so nobody is told twice
        // of the same pause. A real switch empties them, and the next pause can be announced to
        // the same chats again.
        if (d.pause == st_.quota_paused) return 2;
        st_.quota_paused = d.pause;
        st_.told_quota.clear();
        st_.told_full.clear();
        st_.told_checking.clear();
        paused = st_.paused;
        working = st_.working;
        held = st_.held.size();
    }
    if (d.pause) log::warn("garde-fou quota : conversation en pause (fallback « pause »)", {{"agent", agent_}, {"held", held}});
    else log::warn("garde-fou quota levé : la conversation reprend", {{"agent", agent_}, {"held", held}});
    if (!paused && !working) set_state(rest_state());
    return d.pause ? 1 : 0;
}

// Follows a provisional "checking" notice with the pause notice once the guard has really been
// evaluated. The waiting list is dropped when the settings are unreadable or the pause turns out
// not to hold.
void Runner::confirm_soft_notices() {
    bool settings;
    {
        std::lock_guard lock(mu_);
        if (st_.told_checking.empty()) return;
        settings = st_.settings_unreadable;
        if (settings) {
            st_.told_checking.clear();
            return;
        }
    }
    // The list is kept on this return and the next, so a later call tries again.
    if (!ctx_->quota->first_evaluation_done()) return;
    auto key = account_key();
    if (!key) return;
    const bool active = ctx_->quota->is_active(*key);
    std::vector<std::optional<Origin>> recipients;
    {
        std::lock_guard lock(mu_);
        // The lock was released while the guard was asked, so the pause is checked again here.
        if (!(active && st_.quota_paused)) {
            st_.told_checking.clear();
            return;
        }
        auto keys = std::move(st_.told_checking);
        // A moved-from set is valid but its content is unspecified; clearing it makes it surely
        // empty.
        st_.told_checking.clear();
        for (const auto& k : keys) {
            // With the app, 7 and 9 waiting and 7 already in told_quota, only the app and 9 go on.
            if (!st_.told_quota.insert(k).second) continue;
            if (!k) {
                recipients.emplace_back(std::nullopt);
                continue;
            }
            // The set holds chat ids alone, so the full origin to answer comes from the first
            // message still held for that chat.
            auto it = std::find_if(st_.held.begin(), st_.held.end(), [&](const HeldItem& i) {
                auto tg = events::tg_of(i.origin);
                return tg && tg->chat_id == *k;
            });
            if (it == st_.held.end()) {
                log::debug("avis de pause : plus de message en file pour cette origine", {{"agent", agent_}, {"chat", *k}});
                continue;
            }
            recipients.emplace_back(events::tg_of(it->origin));
        }
    }
    std::string suffix = until_suffix(*ctx_->quota, key, now_ms());
    log::info("première évaluation : pause quota confirmée — avis de pause aux origines prévenues « je vérifie »",
              {{"agent", agent_}, {"recipients", recipients.size()}});
    // The runtime format is not checked at compile time: a placeholder in QUOTA_PAUSE that does
    // not fit the one argument would throw here.
    for (const auto& to : recipients) notice(fmt::format(fmt::runtime(QUOTA_PAUSE), suffix), to);
}

void Runner::check_model() {
    // This must run first, since the next call relies on the pause and settings flags it updates.
    sync_quota_pause();
    confirm_soft_notices();
    // An idle `claude` started on another model, subscription, credentials, folders or team is
    // stopped: nothing is lost between turns, and the next message starts the right one.
    std::optional<std::string> model, account;
    std::uint64_t generation;
    std::string dirs, key;
    bool quota_paused;
    {
        std::lock_guard lock(mu_);
        if (st_.working || st_.paused || st_.stopping || st_.summarizing || !st_.proc) return;
        model = st_.spawn_model;
        account = st_.spawn_account;
        generation = st_.spawn_generation;
        dirs = st_.spawn_dirs;
        key = st_.spawn_key;
        quota_paused = st_.quota_paused;
    }
    auto restart = [&] {
        {
            std::lock_guard lock(mu_);
            // The flag stands before the stop begins and is taken back if stop_proc() returns
            // false, so it does not outlive a stop that did not take place.
            st_.model_restart = true;
        }
        if (stop_proc()) return;
        std::lock_guard lock(mu_);
        st_.model_restart = false;
    };
    if (quota_paused) {
        log::info("garde-fou quota : conversation en pause — claude au repos arrêté (relancé à la levée)", {{"agent", agent_}});
        restart();
        return;
    }
    auto record = store::get(ctx_->home, agent_);
    // Without a record there is nothing to compare, and the process is left running. An unknown
    // model, below, stops it instead.
    if (!record) return;
    auto wanted = conversation_model_checked(*ctx_, *record);
    if (!wanted) {
        log::warn("modèle inconnu sous garde-fou quota — claude au repos arrêté", {{"agent", agent_}, {"error", wanted.error()}});
        restart();
        return;
    }
    const bool generation_changed = ctx_->generations && ctx_->generations->get(record->account) != generation;
    const bool dirs_changed = autonomy_signature(autonomy::effective(ctx_->home, *record)) != dirs;
    const bool team_changed = team::fingerprint(ctx_->home, *record) != key;
    // One difference is enough: the same model and account with a generation gone from 4 to 5
    // still stops the process. Two empty accounts are equal, both meaning the machine's own.
    if (model == *wanted && !generation_changed && account == record->account && !dirs_changed && !team_changed) return;
    log::info("claude relancé au prochain message sur le bon modèle / abonnement / dossiers",
              {{"agent", agent_},
               {"model_before", model.value_or("")},
               {"model_after", *wanted},
               {"account_before", account.value_or(std::string(prefs::MACHINE_KEY))},
               {"account_after", record->account.value_or(std::string(prefs::MACHINE_KEY))},
               {"generation", generation_changed},
               {"dirs", dirs_changed},
               {"team", team_changed}});
    restart();
}

} // namespace dudove::runner
