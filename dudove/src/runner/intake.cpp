#include "runner/runner.hpp"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "base/civil_time.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/notices.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;
using events::MsgOrigin;
using events::Origin;

namespace {

constexpr std::string_view CHECKING = "⏳ je vérifie le quota — ton message suit.";

common::Error unsaved_refusal(const common::Error& failure) {
    return common::Error::no_space(fmt::format("message non enregistré, rien n'est en file : {}", failure.text));
}

// The runner stopped before the message was kept: nothing of it is on disk.
common::Error stopped_refusal() {
    return common::Error::busy("arrêt d'dudove — message non enregistré, renvoie-le après le redémarrage");
}

} // namespace

// ---- intake ----

// A message is answered once it is on disk, so that a crash right after the answer loses
// nothing: its sender saves it when the agent is in its usual state, else the worker does, and
// the answer waits for the worker's step in progress.
std::expected<void, common::Error> Runner::send_kept(std::string text, std::optional<MsgOrigin> origin) {
    if (auto kept = keep_directly(text, origin)) return std::move(*kept);
    auto ack = std::make_shared<Ack>();
    if (!send({Cmd::Send{std::move(text), std::move(origin), std::make_shared<Reply<Ack>>(ack)}}))
        return std::unexpected(stopped_refusal());
    std::unique_lock lock(ack->mu);
    ack->cv.wait(lock, [&] { return ack->done; });
    if (ack->failed) return std::unexpected(*ack->failed);
    // Released unrun: the worker ended first (a stop) and dropped it.
    if (!ack->kept) return std::unexpected(stopped_refusal());
    return {};
}

bool Runner::direct_intake() const {
    return st_.quota_read && !st_.paused && !st_.quota_paused && !st_.cli_too_old && !st_.settings_unreadable;
}

// The worker's step in progress (a turn's reply lines, its end's flush, the next turn's start) is
// not the message's to wait for: its sender appends it to the journal itself, the senders that
// arrive during a flush sharing the next one, and it is held only once on disk, so that no turn
// takes a message that a power cut could lose. The save lock makes the journal's writers one at
// a time, and each line is applied to the durable queue that the worker's next line compares
// the held queue with.
std::optional<std::expected<void, common::Error>> Runner::keep_directly(const std::string& text,
                                                                        const std::optional<MsgOrigin>& origin) {
    Arrival mine{HeldItem{text, origin, 0}, Arrival::Outcome::waiting, std::nullopt};
    {
        std::lock_guard lock(mu_);
        if (!direct_intake()) return std::nullopt;
        st_.arriving.push_back(&mine);
    }
    {
        std::lock_guard saving(save_mu_);
        // Already written when a sender before took this one with its own.
        if (mine.outcome == Arrival::Outcome::waiting) save_arrivals();
    }
    switch (mine.outcome) {
    case Arrival::Outcome::to_worker: return std::nullopt;
    case Arrival::Outcome::failed:
        log::error("message non gardé sur disque — refusé", {{"agent", agent_}, {"error", mine.failed->text}});
        return std::expected<void, common::Error>(std::unexpect, *mine.failed);
    default: break;
    }
    std::optional<Origin> to = events::tg_of(origin);
    const Key key = key_of(to);
    // A worker already gone leaves the message on disk, where the next start takes it.
    send({Cmd::Taken{std::move(to), key}});
    return std::expected<void, common::Error>();
}

void Runner::save_arrivals() {
    std::vector<Arrival*> batch;
    {
        std::lock_guard lock(mu_);
        for (Arrival* a : std::exchange(st_.arriving, {})) {
            if (intake_closed_) {
                a->outcome = Arrival::Outcome::failed;
                a->failed = stopped_refusal();
            } else if (!direct_intake()) {
                // Paused or held since it arrived: the worker decides.
                a->outcome = Arrival::Outcome::to_worker;
            } else {
                batch.push_back(a);
            }
        }
    }
    if (batch.empty()) return;
    std::vector<HeldItem> items;
    items.reserve(batch.size());
    for (const Arrival* a : batch) items.push_back(a->item);
    if (auto done = journal_.commit(journal_.adding(std::move(items))); !done) {
        log::error("file tenue non écrite sur disque", {{"agent", agent_}, {"error", done.error().text}});
        for (Arrival* a : batch) {
            a->outcome = Arrival::Outcome::failed;
            a->failed = unsaved_refusal(done.error());
        }
        return;
    }
    {
        std::lock_guard lock(mu_);
        const std::int64_t now = now_ms();
        for (Arrival* a : batch) {
            if (from_owner(a->item.origin)) st_.owner_queued_ms = now;
            st_.held.push_back(std::move(a->item));
            a->outcome = Arrival::Outcome::kept;
        }
    }
    if (journal_.journal_bytes() > QUEUE_JOURNAL_MAX) fold_locked();
}

void Runner::send_with(std::string text, std::optional<MsgOrigin> origin) {
    // A Telegram bot's thread hands messages over here: it must never wait for this worker.
    if (!is_paused()) {
        send({Cmd::Send{std::move(text), std::move(origin), nullptr}});
        return;
    }
    report_unsent(carried_or(origin, text), events::tg_of(origin));
}

std::expected<void, common::Error> Runner::send_kept_or_report(std::string text, std::optional<MsgOrigin> origin) {
    if (!is_paused()) return send_kept(std::move(text), std::move(origin));
    report_unsent(carried_or(origin, text), events::tg_of(origin));
    return {};
}

std::expected<void, common::Error> Runner::send_from_app_with(std::string text, std::optional<Origin> mirror, AppExtras extras,
                                const std::function<void()>& mirroring) {
    log::info("[fil] message de l'app reçu", {{"agent", agent_},
                                               {"mirrored", mirror.has_value()},
                                               {"files", extras.files.size()},
                                               {"voice", extras.voice}});
    bool paused;
    bool full;
    std::size_t count;
    {
        std::lock_guard lock(mu_);
        paused = st_.paused;
        count = st_.held.size();
        full = (st_.quota_paused || st_.cli_too_old) && count >= HELD_MAX;
    }
    if (!paused && !full) {
        if (mirroring) mirroring();
        std::optional<MsgOrigin> origin;
        if (mirror) {
            Origin o = std::move(*mirror);
            o.files = std::move(extras.files);
            o.shown = std::move(extras.shown);
            o.voice = extras.voice;
            o.app = true;
            o.owner = true;
            origin = MsgOrigin(std::move(o));
        } else {
            events::ShownOrigin shown;
            shown.kind = events::ShownKind::app;
            shown.files = std::move(extras.files);
            shown.shown = std::move(extras.shown);
            shown.voice = extras.voice;
            origin = MsgOrigin(std::move(shown));
        }
        return send_kept(std::move(text), std::move(origin));
    }
    log::warn("[fil] message de l'app refusé — aucun miroir Telegram", {{"agent", agent_}, {"paused", paused}});
    std::string shortened = excerpt(extras.shown ? *extras.shown : text);
    if (paused) report_unsent(shortened, mirror);
    else notice_queue_full(mirror, count);
    return std::unexpected(common::Error::conflict(paused ? "en pause" : "file tenue pleine"));
}

std::expected<void, common::Error> Runner::send_from_session(std::string text, std::string name, std::uint64_t msg) {
    log::info("message relayé par une session Kestrune reçu", {{"agent", agent_}, {"msg", msg}});
    return send_kept_or_report(std::move(text), MsgOrigin(events::SessionOrigin{events::SessionKind::session, std::move(name), msg}));
}

std::expected<void, common::Error> Runner::send_from_agent(std::string text, std::string sender, std::uint64_t msg) {
    log::info("message relayé d'un autre agent reçu",
              {{"agent", agent_}, {"chars", common::text::scalar_count(text)}, {"msg", msg}});
    return send_kept_or_report(std::move(text), MsgOrigin(events::SessionOrigin{events::SessionKind::agent, std::move(sender), msg}));
}

std::expected<void, common::Error> Runner::send_from_team(std::string text, std::string sender, std::string lead,
                                                          std::uint64_t msg) {
    log::info("[team] message du sous-chef reçu",
              {{"agent", agent_}, {"lead", lead}, {"msg", msg}, {"chars", common::text::scalar_count(text)}});
    return send_kept_or_report(std::move(text), MsgOrigin::team_msg(std::move(sender), std::move(lead), msg));
}

std::expected<void, common::Error> Runner::send_from_peer(std::string text, std::string sender,
                                                          std::string sender_id, std::uint64_t msg, std::uint8_t hops) {
    log::info("[equipe] message d'un collègue reçu", {{"agent", agent_},
                                                      {"from", sender},
                                                      {"msg", msg},
                                                      {"hops", hops},
                                                      {"chars", common::text::scalar_count(text)}});
    return send_kept_or_report(std::move(text), MsgOrigin::peer_msg(std::move(sender), std::move(sender_id), msg, hops));
}

void Runner::send_from_mail(std::string text, std::string from) {
    log::info("[chef-courrier] réveil du chef : tour d'dudove en file", {{"agent", agent_}});
    (void)send_kept_or_report(std::move(text), MsgOrigin::mail(std::move(from)));
}

void Runner::send_from_member(std::string text, std::string name, std::string member) {
    const std::uint64_t msg = events::next_session_msg_id(now_ms());
    log::info("[team] point urgent d'un membre reçu", {{"agent", agent_}, {"member", member}, {"msg", msg}});
    (void)send_kept_or_report(std::move(text), MsgOrigin::member_point(std::move(name), std::move(member), msg));
}

std::expected<void, common::Error> Runner::send_from_optimizer(std::string text, std::uint64_t msg) {
    if (is_paused()) {
        log::warn("[optimiseur] message refusé : agent en pause", {{"agent", agent_}});
        return std::unexpected(common::Error::conflict("en pause"));
    }
    log::info("[optimiseur] message reçu",
              {{"agent", agent_}, {"msg", msg}, {"chars", common::text::scalar_count(text)}});
    return send_kept_or_report(std::move(text),
                               MsgOrigin(events::SessionOrigin{events::SessionKind::optimizer, "optimiseur", msg}));
}

// ---- the worker's commands ----

void Runner::on_sends(std::vector<Cmd> sends) {
    struct Taken {
        std::optional<Origin> to;
        Key key;
    };
    std::vector<Taken> taken;
    std::vector<HeldItem> items;
    std::vector<std::shared_ptr<Reply<Ack>>> kept;
    // The record and the settings are read once for the whole batch: the messages arrived together.
    bool settings_read = false;
    for (Cmd& cmd : sends) {
        auto& [text, origin, holder] = std::get<Cmd::Send>(cmd.v);
        std::optional<Origin> to = events::tg_of(origin);
        const Key key = key_of(to);
        if (is_paused()) {
            report_unsent(carried_or(origin, text), to);
            if (holder) holder->ack->fail(common::Error::conflict("en pause"));
            holder.reset();
            continue;
        }
        if (!std::exchange(settings_read, true) && sync_quota_pause() == 1) check_model();
        {
            std::unique_lock lock(mu_);
            const std::size_t count = st_.held.size() + items.size();
            if ((st_.quota_paused || st_.cli_too_old) && count >= HELD_MAX) {
                lock.unlock();
                notice_queue_full(to, count);
                if (holder) holder->ack->fail(common::Error::conflict("file tenue pleine"));
                holder.reset();
                continue;
            }
            if (from_owner(origin)) st_.owner_queued_ms = now_ms();
        }
        items.push_back(HeldItem{std::move(text), std::move(origin), 0});
        taken.push_back(Taken{std::move(to), key});
        kept.push_back(std::move(holder));
    }
    if (items.empty()) return;
    // One write carries every message taken: their holders are told once it is on disk. Held and
    // saved under the save lock, so that the batch is the back of the queue its write failed for.
    common::Error failure;
    std::vector<HeldItem> unsaved;
    {
        std::lock_guard saving(save_mu_);
        {
            std::lock_guard lock(mu_);
            for (HeldItem& item : items) st_.held.push_back(std::move(item));
        }
        if (!save_locked(&failure)) {
            std::lock_guard lock(mu_);
            const std::size_t n = std::min(items.size(), st_.held.size());
            const auto first = st_.held.end() - static_cast<std::ptrdiff_t>(n);
            unsaved.assign(std::make_move_iterator(first), std::make_move_iterator(st_.held.end()));
            st_.held.erase(first, st_.held.end());
        }
    }
    if (!unsaved.empty()) {
        refuse_unsaved(std::move(kept), std::move(unsaved), failure);
        return;
    }
    for (const auto& holder : kept)
        if (holder) holder->ack->keep();
    kept.clear();
    for (const Taken& t : taken) after_send(t.to, t.key, true);
}

void Runner::on_taken(std::vector<Cmd> taken) {
    // As for messages the worker takes: the record and the settings once for those that came together.
    if (sync_quota_pause() == 1) check_model();
    for (const Cmd& cmd : taken) {
        const auto& t = std::get<Cmd::Taken>(cmd.v);
        after_send(t.to, t.key, true);
    }
}

void Runner::refuse_unsaved(std::vector<std::shared_ptr<Reply<Ack>>> kept, std::vector<HeldItem> unsaved,
                            const common::Error& failure) {
    // None of the batch reached the disk: none is kept, or a crash would lose what its sender was
    // told was queued.
    log::error("messages non gardés sur disque — refusés", {{"agent", agent_}, {"count", unsaved.size()}});
    const common::Error refusal = unsaved_refusal(failure);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]) {
            kept[i]->ack->fail(refusal);
        } else if (i < unsaved.size()) {
            // Nobody waits for this one's answer (a Telegram chat): its sender is told.
            notice(fmt::format("⚠️ message non enregistré sur disque — renvoie-le : {}",
                               carried_or(unsaved[i].origin, unsaved[i].text)),
                   events::tg_of(unsaved[i].origin));
        }
    }
}

void Runner::after_send(const std::optional<Origin>& to, std::optional<std::int64_t> key, bool after_save) {
    [&] {
        bool settings_new = false;
        bool settings_active = false;
        bool settings_hold = false;
        bool quota_paused = false;
        {
            std::lock_guard lock(mu_);
            if (st_.settings_unreadable && !st_.paused) {
                settings_hold = true;
                settings_new = st_.told_settings.insert(key).second;
                settings_active = st_.settings_quota_active;
            }
            quota_paused = st_.quota_paused;
        }
        if (settings_hold) {
            if (settings_new) {
                log::info("message tenu : réglages illisibles — avis envoyé", {{"agent", agent_}, {"active", settings_active}});
                notice(settings_hold_text(settings_active), to);
            }
            return;
        }
        std::optional<std::string> account;
        if (quota_paused && !ctx_->quota->first_evaluation_done()) {
            account = account_key();
            if (!account || !ctx_->quota->is_active(*account)) {
                bool fresh = false;
                {
                    std::lock_guard lock(mu_);
                    if (!st_.paused) fresh = st_.told_checking.insert(key).second;
                }
                if (fresh) {
                    log::info("message en file avant la première évaluation du garde-fou — avis envoyé",
                              {{"agent", agent_}});
                    notice(std::string(CHECKING), to);
                }
                return;
            }
        }
        std::unique_lock lock(mu_);
        const std::int64_t now = now_ms();
        if (st_.quota_paused && !st_.paused) {
            if (!st_.told_quota.insert(key).second) {
                lock.unlock();
                log::debug("message en file pendant la pause quota — origine déjà prévenue", {{"agent", agent_}});
                return;
            }
            lock.unlock();
            if (!account) account = account_key();
            std::string suffix = until_suffix(*ctx_->quota, account, now);
            log::info("message en file pendant la pause quota — avis envoyé",
                      {{"agent", agent_}, {"known_until", !suffix.empty()}});
            notice(fmt::format(fmt::runtime(QUOTA_PAUSE), suffix), to);
            return;
        }
        const bool waiting = st_.hold_until && *st_.hold_until > now;
        if (st_.told_wait.contains(key) || st_.paused || !(st_.summarizing || waiting)) return;
        st_.told_wait.insert(key);
        std::string text_out;
        if (waiting) {
            static const clock::Local local;
            text_out = fmt::format("⏳ limite d'abonnement — reprise à {}, ton message suivra.",
                                   clock::hhmm(*st_.hold_until, local));
        } else {
            text_out = "⏳ je termine une mise à jour de session — ton message suit.";
        }
        lock.unlock();
        log::info("message en file pendant une attente — avis envoyé", {{"agent", agent_}});
        notice(std::move(text_out), to);
    }();

    bool was_too_old;
    {
        std::lock_guard lock(mu_);
        was_too_old = st_.cli_too_old;
    }
    pump(after_save);
    if (was_too_old) {
        bool still;
        {
            std::lock_guard lock(mu_);
            still = st_.cli_too_old;
        }
        if (still) {
            auto check = ctx_->claude_check_with(CheckMode::Cached);
            if (!check.ok)
                notice(fmt::format("⚠️ {} — ton message est gardé : il partira dès que Claude Code sera à jour.",
                                   too_old_text(check)),
                       to);
        }
    }
}

void Runner::on_resume() {
    {
        std::lock_guard lock(mu_);
        st_.paused = false;
        st_.crash_times.clear();
        st_.told_quota.clear();
        st_.told_full.clear();
        st_.told_checking.clear();
    }
    auto written = store::update(ctx_->home, agent_, [](store::AgentConfig& c) { c.paused = false; });
    if (!written) {
        if (written.error().is_read()) log::error("reprise : config illisible", {{"agent", agent_}});
        else log::error("reprise non enregistrée", {{"agent", agent_}, {"error", written.error().into_message()}});
    }
    log::info("agent repris", {{"agent", agent_}});
    sync_quota_pause();
    set_state(rest_state());
    pump();
}

void Runner::on_pause() {
    std::deque<HeldItem> taken;
    bool asked;
    {
        std::lock_guard lock(mu_);
        asked = std::exchange(st_.renew_asked, false);
        st_.paused = true;
        taken.swap(st_.held);
    }
    if (asked) skip_asked_renewal("agent en pause");
    auto written = store::update(ctx_->home, agent_, [](store::AgentConfig& c) { c.paused = true; });
    if (!written) {
        if (written.error().is_read()) log::error("pause : config illisible", {{"agent", agent_}});
        else log::error("pause non enregistrée", {{"agent", agent_}, {"error", written.error().into_message()}});
    }
    save_queue();
    tell_paused(std::move(taken));
    stop_proc();
    log::info("agent mis en pause", {{"agent", agent_}});
    set_state(State::paused);
}

void Runner::on_wake() {
    {
        std::lock_guard lock(mu_);
        if (st_.hold_until && *st_.hold_until > now_ms()) return;
        st_.hold_until.reset();
        st_.told_wait.clear();
    }
    log::info("limite d'abonnement passée — reprise", {{"agent", agent_}});
    if (!is_paused()) set_state(rest_state());
    check_model();
    pump();
}

void Runner::on_recheck() {
    if (lift_hold_if_account_changed() && !is_paused()) set_state(rest_state());
    check_model();
    pump();
}

bool Runner::pump(bool after_intake) {
    abandon_silent_summary();
    act_on_asked_renewal();
    if (!after_intake && sync_quota_pause() == 1) check_model();
    std::optional<HeldItem> next;
    {
        const std::int64_t now = now_ms();
        std::lock_guard lock(mu_);
        const bool free = !st_.working && !st_.paused && !st_.stopping && !st_.summarizing && !st_.quota_paused &&
                          !(st_.hold_until && *st_.hold_until > now) && !st_.held.empty();
        if (free) {
            next = std::move(st_.held.front());
            st_.held.pop_front();
        }
    }
    // Nothing above but a turn's start changes the held queue: after an intake's save, a queue
    // left as it was is not serialized again (the whole queue, once per message of the batch).
    if (!next && after_intake) return true;
    if (next) start_turn(std::move(*next));
    return save_queue();
}

// ---- the held queue on disk ----

bool Runner::save_queue(common::Error* failure, Flush flush) {
    // The worker, a caller's message and a caller's stop all save: one at a time, each saving the
    // queue as it is when its turn comes.
    std::lock_guard saving(save_mu_);
    return save_locked(failure, flush);
}

bool Runner::save_locked(common::Error* failure, Flush flush) {
    std::optional<JournalEntry> entry;
    std::size_t held = 0;
    {
        std::lock_guard lock(mu_);
        const std::int64_t now = now_ms();
        std::optional<std::int64_t> hold;
        if (st_.hold_until && *st_.hold_until > now) hold = st_.hold_until;
        // From the moment it is taken until its result, the turn is saved: a crash in between must not lose it.
        entry = journal_.entry(st_.held, hold, st_.turn, events::last_session_msg_id());
        held = st_.held.size();
    }
    if (!entry) return true;
    if (auto done = journal_.commit(std::move(*entry), flush); !done) {
        log::error("file tenue non écrite sur disque", {{"agent", agent_}, {"error", done.error().text}});
        if (failure) *failure = done.error();
        return false;
    }
    log::debug("file tenue écrite", {{"agent", agent_}, {"held", held}});
    // Folded past a bound rather than when saves pause: a fold costs more flushes than the saves
    // of a quiet agent it would follow.
    if (journal_.journal_bytes() > QUEUE_JOURNAL_MAX) fold_locked();
    return true;
}

bool Runner::fold_locked() {
    auto folded = journal_.fold();
    if (!folded)
        log::error("journal de la file non replié dans queue.json", {{"agent", agent_}, {"error", folded.error().text}});
    return folded.has_value();
}

} // namespace dudove::runner
