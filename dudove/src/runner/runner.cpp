#include "runner/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <stop_token>

#include <fmt/format.h>

#include "base/civil_time.hpp"
#include "browser/sites.hpp"
#include "claude/quota.hpp"
#include "claude/stream.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/timer.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "policy/cards.hpp"
#include "policy/autonomy.hpp"
#include "policy/classify.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/quota_pause.hpp"
#include "runner/resolve.hpp"
#include "runner/sessions.hpp"
#include "store/accounts.hpp"
#include "store/team.hpp"
#include "store/edits.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;
using events::MsgOrigin;
using events::Origin;
using permissions::Decision;

namespace {

constexpr std::string_view CHECKING = "⏳ je vérifie le quota — ton message suit.";
constexpr std::string_view QUOTA_PAUSE = "⏸ garde-fou quota : conversation en pause jusqu’à la levée{}. Ton message sera "
                                         "traité à la reprise.";

using Key = std::optional<std::int64_t>;

// The conversation a notice goes to: a Telegram chat, or none for every other origin.
Key key_of(const std::optional<Origin>& to) {
    if (to) return to->chat_id;
    return std::nullopt;
}

bool from_owner(const std::optional<MsgOrigin>& origin) {
    if (!origin) return false;
    if (const auto* shown = origin->shown()) return shown->kind == events::ShownKind::app;
    if (const auto* tg = origin->telegram()) return tg->app || tg->owner;
    return false;
}

// The Telegram origins of the held messages, the first of each chat, front first.
std::vector<Origin> held_origins(const std::deque<HeldItem>& held) {
    std::vector<Origin> out;
    std::set<std::int64_t> seen;
    for (const auto& item : held)
        if (auto tg = events::tg_of(item.origin); tg && seen.insert(tg->chat_id).second) out.push_back(std::move(*tg));
    return out;
}

std::string until_suffix(quota::QuotaGuard& guard, const std::optional<std::string>& key, std::int64_t now) {
    if (!key) return {};
    auto until = guard.active_until(*key);
    if (!until || *until <= now) return {};
    static const clock::Local local;
    return fmt::format(" (≈ {})", clock::when(*until, now, local));
}

} // namespace

std::string excerpt(std::string_view text) {
    std::string words;
    std::size_t pos = 0;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!words.empty()) words += ' ';
        words += word;
        word.clear();
    };
    while (pos < text.size()) {
        char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) flush();
        else common::text::append_utf8(word, c);
    }
    flush();
    if (common::text::scalar_count(words) <= 80) return words;
    return fmt::format("{}…", common::text::take_scalars(words, 80));
}

// ---- start and stop ----

Runner::Runner(std::shared_ptr<Ctx> ctx, std::string agent)
    : ctx_(std::move(ctx)), agent_(std::move(agent)), tx_(std::make_shared<Channel>()), journal_(ctx_->home, agent_) {}

Runner::~Runner() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    // A runner dropped without its shutdown (a daemon torn down in a test, a start that failed)
    // still takes its claude with it, rather than leaving it to run until its stdin closes.
    cut_process();
    tx_->close();
}

std::expected<std::shared_ptr<Runner>, common::Error> Runner::start(std::shared_ptr<Ctx> ctx, std::string agent) {
    std::shared_ptr<Runner> r(new Runner(ctx, agent));
    const std::int64_t now = r->now_ms();

    std::optional<std::string> key;
    bool paused = false;
    if (auto record = store::get(ctx->home, agent)) {
        r->created_ = record->created_ms;
        paused = record->paused;
        key = prefs::account_key(*record);
    }
    // Keeps the last good copy of the settings current for the quota decisions to come.
    (void)prefs::quota_prefs(ctx->home);

    Sessions sessions;
    if (auto read = read_sessions(ctx->home, agent)) sessions = std::move(*read);
    else log::warn("sessions.json illisible au démarrage — pas de session reprise", {{"agent", agent}, {"error", read.error()}});

    LoadedQueue loaded =
        load_queue(ctx->home, agent, now, [&r](const HeldTurn& turn) { r->post(turn_user_msg(turn.text, turn.origin)); });
    const std::size_t restored = loaded.held.size();
    std::optional<std::int64_t> wake_at;
    {
        std::lock_guard lock(r->mu_);
        auto& st = r->st_;
        st.paused = paused;
        st.held = std::move(loaded.held);
        if (restored > 0 && loaded.hold_until && *loaded.hold_until > now) {
            st.hold_until = loaded.hold_until;
            st.limit_account = key;
            wake_at = st.hold_until;
        }
        st.session = sessions.current;
        st.since_review = sessions.since_review;
    }
    {
        std::lock_guard saving(r->save_mu_);
        r->journal_.start_from(loaded.on_disk);
    }

    Runner* self = r.get();
    auto worker = ctx->spawn("agent-" + agent, [self](std::stop_token stop) { self->work(stop); });
    if (!worker) {
        log::error("runner non démarré : fil de travail impossible", {{"agent", agent}, {"error", worker.error()}});
        return std::unexpected(common::Error::io(fmt::format("runner de l'agent {} non démarré : {}", agent, worker.error())));
    }
    r->worker_ = std::move(*worker);
    log::info("runner démarré", {{"agent", agent}, {"restored", restored}});

    if (restored > 0) {
        if (wake_at) r->arm_wake(*wake_at);
        r->send({Cmd::Recheck{}});
    }
    return r;
}

bool Runner::shutdown_and_wait(std::chrono::milliseconds limit) {
    auto ack = std::make_shared<Ack>();
    // A closed channel means the worker has ended already.
    if (send({Cmd::Shutdown{std::make_shared<Reply<Ack>>(ack)}})) {
        std::unique_lock lock(ack->mu);
        if (!ack->cv.wait_for(lock, limit, [&] { return ack->done; })) return false;
    }
    // The worker ends right after its acknowledgement: join it now, since a stopping daemon
    // exits without releasing its runners.
    std::lock_guard join(join_mu_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    return true;
}

void Runner::work(std::stop_token stop) {
    const std::string name = "agent-" + agent_;
    for (;;) {
        auto cmd = tx_->recv(stop);
        if (!cmd) break;
        bool last = false;
        common::run_guarded(name, [&] {
            std::visit(
                [&](auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, Cmd::Send>) {
                        // The messages waiting behind this one share its write to disk.
                        std::vector<Cmd> sends;
                        sends.push_back(Cmd{std::move(c)});
                        tx_->take_sends(sends);
                        on_sends(std::move(sends));
                    }
                    else if constexpr (std::is_same_v<C, Cmd::Resume>) on_resume();
                    else if constexpr (std::is_same_v<C, Cmd::Pause>) on_pause();
                    else if constexpr (std::is_same_v<C, Cmd::RenewNow>) pump();
                    else if constexpr (std::is_same_v<C, Cmd::Wake>) on_wake();
                    else if constexpr (std::is_same_v<C, Cmd::CliRetry>) {
                        bool retry;
                        {
                            std::lock_guard lock(mu_);
                            st_.cli_retry_armed = false;
                            retry = st_.cli_too_old && !st_.paused;
                        }
                        if (retry) {
                            log::info("Claude trop ancien : nouvel essai de la file gardée", {{"agent", agent_}});
                            pump();
                        }
                    } else if constexpr (std::is_same_v<C, Cmd::Recheck>) on_recheck();
                    else if constexpr (std::is_same_v<C, Cmd::SettingsRetry>) {
                        bool unreadable;
                        {
                            std::lock_guard lock(mu_);
                            st_.settings_retry_armed = false;
                            unreadable = st_.settings_unreadable;
                        }
                        if (unreadable) {
                            check_model();
                            pump();
                        }
                    } else if constexpr (std::is_same_v<C, Cmd::ReviewDeferred>) {
                        std::uint32_t since;
                        {
                            std::lock_guard lock(mu_);
                            std::uint64_t sum = std::uint64_t(st_.since_review) + c.count;
                            st_.since_review = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
                            since = st_.since_review;
                        }
                        save_since_review(since);
                        log::info("relecture reportée (limite d'abonnement) — compteur remis",
                                  {{"agent", agent_}, {"since", since}});
                    } else if constexpr (std::is_same_v<C, Cmd::SummaryDone>) on_renewed(std::move(c.outcome), c.n);
                    else if constexpr (std::is_same_v<C, Cmd::RenewGuard>) on_renew_guard(c.n);
                    else if constexpr (std::is_same_v<C, Cmd::Output>) on_line(c.line, c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::Eof>) on_exited(c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::KillTimer>) on_kill_timer(c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::Usage>) on_usage(c.tokens, c.window, c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::Shutdown>) {
                        on_shutdown();
                        c.reply.reset(); // the acknowledgement
                        last = true;
                    }
                },
                cmd->v);
        });
        if (last) break;
    }
    tx_->close();
}

void Runner::on_shutdown() {
    const bool saved = save_queue();
    fold_queue();
    std::deque<HeldItem> taken;
    std::optional<HeldTurn> cut;
    if (!saved) {
        std::lock_guard lock(mu_);
        taken.swap(st_.held);
        if (st_.working && st_.turn) cut = st_.turn;
    }
    if (!taken.empty() || cut)
        log::warn("arrêt : messages non gardés — signalés à leur origine",
                  {{"agent", agent_}, {"lost", taken.size()}, {"in_turn", cut.has_value()}});
    if (cut)
        notice(fmt::format("⏹ arrêt d'dudove — tour interrompu, renvoie ton message : {}", carried_or(cut->origin, cut->text)),
               events::tg_of(cut->origin));
    for (const auto& item : taken)
        notice(fmt::format("⏹ arrêt d'dudove — message non traité, renvoie-le : {}", carried_or(item.origin, item.text)),
               events::tg_of(item.origin));
    // The turn it cuts stays in queue.json as the turn in progress: the next start replays it.
    if (cut_process()) withdraw_approvals();
    log::info("runner arrêté", {{"agent", agent_}});
}

bool Runner::cut_process() {
    std::optional<Proc> proc;
    {
        std::lock_guard lock(mu_);
        proc = std::move(st_.proc);
        st_.proc.reset();
    }
    if (!proc) return false;
    proc->child.end_group(std::chrono::milliseconds(0));
    reap(std::move(*proc));
    return true;
}

// ---- small reads ----

std::int64_t Runner::now_ms() const { return ctx_->clock->now_ms(); }

bool Runner::send(Cmd cmd) const { return tx_->send(std::move(cmd)); }

bool Runner::is_paused() const {
    std::lock_guard lock(mu_);
    return st_.paused;
}

State Runner::state() const {
    const std::int64_t now = now_ms();
    std::lock_guard lock(mu_);
    if (st_.paused) return State::paused;
    if (st_.working) return State::working;
    if (st_.quota_paused) return State::waiting;
    if (st_.hold_until && now < *st_.hold_until) return State::waiting;
    return State::idle;
}

State Runner::rest_state() const {
    const std::int64_t now = now_ms();
    std::lock_guard lock(mu_);
    if (st_.quota_paused) return State::waiting;
    if (st_.hold_until && now < *st_.hold_until) return State::waiting;
    return State::idle;
}

std::optional<std::string> Runner::session_id() const {
    std::lock_guard lock(mu_);
    return st_.session;
}

ContextFigures Runner::context_figures() const {
    std::lock_guard lock(mu_);
    return {st_.context_tokens, st_.context_window, st_.usage_seen, st_.summarizing || st_.renew_asked};
}

std::size_t Runner::held_count() const {
    std::lock_guard lock(mu_);
    return st_.held.size();
}

std::size_t Runner::queued_from_telegram() const {
    std::lock_guard lock(mu_);
    return std::count_if(st_.held.begin(), st_.held.end(),
                         [](const HeldItem& i) { return i.origin && i.origin->telegram(); });
}

std::optional<std::string> Runner::app_refusal() const {
    std::lock_guard lock(mu_);
    if (st_.paused) return "en pause";
    if ((st_.quota_paused || st_.cli_too_old) && st_.held.size() >= HELD_MAX) return "file tenue pleine";
    return std::nullopt;
}

std::optional<std::int64_t> Runner::owner_reply_queued_ms() const {
    std::lock_guard lock(mu_);
    if (!st_.owner_queued_ms) return std::nullopt;
    bool any = std::any_of(st_.held.begin(), st_.held.end(), [](const HeldItem& i) { return from_owner(i.origin); });
    return any ? st_.owner_queued_ms : std::nullopt;
}

bool Runner::uses_account(std::string_view key) const {
    std::lock_guard lock(mu_);
    return st_.proc && st_.spawn_account.value_or(std::string(prefs::MACHINE_KEY)) == key;
}

std::optional<std::string> Runner::account_key() const {
    auto record = store::get(ctx_->home, agent_);
    if (!record) return std::nullopt;
    return prefs::account_key(*record);
}

// ---- outgoing ----

void Runner::post(events::Msg msg) {
    const std::string role = msg.role;
    const std::string text = msg.text;
    const bool is_notice = msg.is_notice;
    const auto stored = msg.origin ? msg.origin->stored_form() : common::json::Json(nullptr);
    auto posted = events::post(*ctx_->bus, ctx_->home.agent_dir(agent_), agent_, std::move(msg));
    if (is_notice || !ctx_->index) return;
    ctx_->index->insert_owned(agent_, created_, events::index_role(role, stored), text, posted.ms, "turn");
}

void Runner::notice(std::string text, const std::optional<Origin>& to) {
    std::optional<MsgOrigin> origin;
    if (to) origin = MsgOrigin(*to);
    post(events::Msg::notice(std::move(text), std::move(origin)));
}

void Runner::report_unsent(std::string_view text, const std::optional<Origin>& to) {
    log::warn("agent en pause — message non envoyé", {{"agent", agent_}});
    notice(fmt::format("⏸ agent en pause — message non envoyé : {}", text), to);
}

std::string Runner::settings_hold_text(bool quota_active) const {
    const std::string fix = prefs::unreadable_settings_fix(ctx_->home);
    if (quota_active)
        return fmt::format("⏸ garde-fou quota actif et réglages illisibles : la conversation est tenue, tes messages "
                           "sont gardés. Pour reprendre, {}. Le garde-fou ne se lève pas tant que le fichier est "
                           "illisible.",
                           fix);
    return fmt::format("⏸ réglages illisibles et quota pas encore vérifié : la conversation est tenue, tes messages "
                       "sont gardés. Ils partiront si la vérification du quota ne trouve pas de dépassement. Corrige "
                       "aussi le fichier : {}.",
                       fix);
}

void Runner::set_state(State state) {
    if (ctx_->bus) ctx_->bus->emit(events::Event::AgentState{agent_, std::string(name(state))});
}

void Runner::notice_queue_full(const std::optional<Origin>& to, std::size_t count) {
    bool fresh;
    bool too_old;
    {
        std::lock_guard lock(mu_);
        fresh = st_.told_full.insert(key_of(to)).second;
        too_old = st_.cli_too_old && !st_.quota_paused;
    }
    log::warn("file tenue pleine — message non enregistré",
              {{"agent", agent_}, {"count", count}, {"new", fresh}, {"wording", too_old ? "claude" : "quota"}});
    if (!fresh) return;
    notice(too_old ? fmt::format("⚠️ Claude Code trop ancien : file pleine ({} messages en attente) — message non "
                                 "enregistré, renvoie-le après la mise à jour.",
                                 count)
                   : fmt::format("⏸ garde-fou quota : file pleine ({} messages en attente) — message non enregistré, "
                                 "renvoie-le après la levée.",
                                 count),
           to);
}

// ---- intake ----

// A message is taken once it is on disk, so that a crash right after the caller's answer loses
// nothing; a worker slower than this only delays the answer, the message stays queued.
constexpr std::chrono::milliseconds KEPT_WAIT{2'000};

std::expected<void, common::Error> Runner::send_kept(std::string text, std::optional<MsgOrigin> origin) {
    auto ack = std::make_shared<Ack>();
    // A closed channel: the daemon is stopping, and the stop tells what it could not keep.
    if (!send({Cmd::Send{std::move(text), std::move(origin), std::make_shared<Reply<Ack>>(ack)}})) return {};
    std::unique_lock lock(ack->mu);
    if (!ack->cv.wait_for(lock, KEPT_WAIT, [&] { return ack->done; }))
        log::warn("message en file, pas encore écrit sur disque", {{"agent", agent_}});
    if (ack->failed) return std::unexpected(*ack->failed);
    return {};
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

// ---- requests from other threads ----

void Runner::pause() {
    {
        std::lock_guard lock(mu_);
        st_.paused = true;
    }
    send({Cmd::Pause{}});
}

void Runner::resume() { send({Cmd::Resume{}}); }

void Runner::model_changed() {
    log::info("modèle changé — relance sur le bon modèle demandée", {{"agent", agent_}});
    send({Cmd::Recheck{}});
}

void Runner::quota_changed() {
    log::debug("garde-fou quota changé — vérification du modèle demandée", {{"agent", agent_}});
    send({Cmd::Recheck{}});
}

void Runner::account_relinked(const std::optional<std::string>& account) {
    {
        std::lock_guard lock(mu_);
        if (!st_.proc || st_.spawn_account != account) return;
    }
    log::info("abonnement reconnecté — relance du claude au repos demandée",
              {{"agent", agent_}, {"account", account.value_or(std::string(prefs::MACHINE_KEY))}});
    send({Cmd::Recheck{}});
}

void Runner::save_since_review(std::uint32_t count) {
    edit_sessions(ctx_->home, agent_, sessions_mu_, [count](Sessions& s) { s.since_review = count; });
}

// ---- the worker's commands ----

void Runner::on_sends(std::vector<Cmd> sends) {
    struct Taken {
        std::optional<Origin> to;
        Key key;
    };
    std::vector<Taken> taken;
    std::vector<std::shared_ptr<Reply<Ack>>> kept;
    // The record and the settings are read once for the whole batch: the messages arrived together.
    bool settings_read = false;
    for (Cmd& cmd : sends) {
        auto& [text, origin, holder] = std::get<Cmd::Send>(cmd.v);
        std::optional<Origin> to = events::tg_of(origin);
        const Key key = key_of(to);
        if (is_paused()) {
            report_unsent(carried_or(origin, text), to);
            holder.reset();
            continue;
        }
        if (!std::exchange(settings_read, true) && sync_quota_pause() == 1) check_model();
        {
            std::unique_lock lock(mu_);
            if ((st_.quota_paused || st_.cli_too_old) && st_.held.size() >= HELD_MAX) {
                std::size_t count = st_.held.size();
                lock.unlock();
                notice_queue_full(to, count);
                holder.reset();
                continue;
            }
            if (from_owner(origin)) st_.owner_queued_ms = now_ms();
            st_.held.push_back(HeldItem{std::move(text), std::move(origin), 0});
        }
        taken.push_back(Taken{std::move(to), key});
        kept.push_back(std::move(holder));
    }
    if (taken.empty()) return;
    // One write carries every message taken: their holders are told once it is on disk.
    common::Error failure;
    const bool saved = save_queue(&failure);
    if (!saved) {
        refuse_unsaved(std::move(kept), failure);
        return;
    }
    kept.clear();
    for (const Taken& t : taken) after_send(t.to, t.key, saved);
}

void Runner::refuse_unsaved(std::vector<std::shared_ptr<Reply<Ack>>> kept, const common::Error& failure) {
    // The batch's messages are the last ones held and none reached the disk: none is kept, or a
    // crash would lose what its sender was told was queued.
    std::vector<HeldItem> unsaved;
    {
        std::lock_guard lock(mu_);
        const std::size_t n = std::min(kept.size(), st_.held.size());
        const auto first = st_.held.end() - static_cast<std::ptrdiff_t>(n);
        unsaved.assign(std::make_move_iterator(first), std::make_move_iterator(st_.held.end()));
        st_.held.erase(first, st_.held.end());
    }
    log::error("messages non gardés sur disque — refusés", {{"agent", agent_}, {"count", unsaved.size()}});
    const common::Error refusal =
        common::Error::no_space(fmt::format("message non enregistré, rien n'est en file : {}", failure.text));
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
    for (const auto& item : taken) report_unsent(carried_or(item.origin, item.text), events::tg_of(item.origin));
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

bool Runner::save_queue(common::Error* failure) {
    // The worker and a caller's stop both save: one at a time, each saving the queue as it is
    // when its turn comes.
    std::lock_guard saving(save_mu_);
    std::optional<JournalEntry> entry;
    std::size_t held = 0;
    {
        std::lock_guard lock(mu_);
        const std::int64_t now = now_ms();
        std::optional<std::int64_t> hold;
        if (st_.hold_until && *st_.hold_until > now) hold = st_.hold_until;
        // From the moment it is taken until its result, the turn is saved: a crash in between must not lose it.
        entry = journal_.entry(st_.held, hold, st_.turn);
        held = st_.held.size();
    }
    if (!entry) return true;
    if (auto done = journal_.commit(std::move(*entry)); !done) {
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

void Runner::fold_queue() {
    std::lock_guard saving(save_mu_);
    fold_locked();
}

void Runner::fold_locked() {
    if (auto folded = journal_.fold(); !folded)
        log::error("journal de la file non replié dans queue.json", {{"agent", agent_}, {"error", folded.error().text}});
}

// ---- timers ----

bool Runner::send_after(std::chrono::milliseconds delay, Cmd cmd) const {
    return common::Timer::shared().after(delay, [tx = tx_, cmd = std::move(cmd)] { tx->send(cmd); }) != 0;
}

void Runner::arm_wake(std::int64_t until) {
    const std::int64_t now = now_ms();
    const std::int64_t delay = until > now ? until - now : 0;
    if (!send_after(std::chrono::milliseconds(delay), {Cmd::Wake{}}))
        log::error("minuteur de reprise non lancé", {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
}

void Runner::arm_settings_retry() {
    if (!send_after(ctx_->runner_timing.settings_retry, {Cmd::SettingsRetry{}})) {
        {
            std::lock_guard lock(mu_);
            st_.settings_retry_armed = false;
        }
        log::error("minuteur de relecture des réglages non lancé",
                   {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
        return;
    }
    log::debug("réglages illisibles : relecture programmée", {{"agent", agent_}});
}

// ---- quota pause and model ----

int Runner::sync_quota_pause() {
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
        before_active = st_.settings_unreadable && st_.settings_quota_active;
        st_.settings_unreadable = d.failed_closed;
        st_.settings_quota_active = d.failed_closed && active;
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
    if (!ctx_->quota->first_evaluation_done()) return;
    auto key = account_key();
    if (!key) return;
    const bool active = ctx_->quota->is_active(*key);
    std::vector<std::optional<Origin>> recipients;
    {
        std::lock_guard lock(mu_);
        if (!(active && st_.quota_paused)) {
            st_.told_checking.clear();
            return;
        }
        auto keys = std::move(st_.told_checking);
        st_.told_checking.clear();
        for (const auto& k : keys) {
            if (!st_.told_quota.insert(k).second) continue;
            if (!k) {
                recipients.emplace_back(std::nullopt);
                continue;
            }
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
    for (const auto& to : recipients) notice(fmt::format(fmt::runtime(QUOTA_PAUSE), suffix), to);
}

void Runner::check_model() {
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

// ---- permission answers ----

std::expected<void, common::Error> Runner::resolve_by(const permissions::Pending& p, Decision d, std::string_view by) {
    return resolve_as_by(p, d, d == Decision::Deny ? "refused" : "allowed", by);
}

std::expected<void, common::Error> Runner::resolve_as_by(const permissions::Pending& p, Decision d,
                                                         std::string_view outcome, std::string_view by) {
    auto& approvals = *ctx_->approvals;
    auto sha = approvals.shared_sha(p.id);
    std::string_view journaled = permissions::decision_name(d);
    if (d == Decision::Always && permissions::always_ask(p.tool)) {
        log::warn("« toujours » refusé pour une écriture partagée — autorisation unique",
                  {{"agent", p.agent}, {"id", p.id}, {"tool", p.tool}});
        journaled = "allow";
    }
    if (d == Decision::Deny)
        approvals.forget_shared_ask(p.id);
    else
        approvals.grant_shared(p.id);

    std::string line = claude_cli::permission_line(p.request_id, d != Decision::Deny);
    auto delivered = [&](std::string_view message) {
        if (journaled == "always") record_always(p);
        if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{p.id, p.agent, std::string(outcome)});
        log::info(message, {{"agent", p.agent}, {"id", p.id}, {"outcome", outcome}});
    };
    std::optional<std::string> why;
    if (auto in = approvals.take_oneshot(p.id)) {
        if (auto written = write_to(*in, line))
            delivered("validation de passe unique résolue");
        else
            why = written.error().text;
    } else {
        // Only the `claude` that asked may hear the answer: a restarted one never does.
        permissions::StdinHandle live;
        {
            std::lock_guard lock(mu_);
            auto node = st_.live_approvals.extract(p.id);
            if (node && st_.proc && st_.proc->spawn == node.mapped()) live = st_.proc->in;
        }
        if (!live)
            why = "le claude qui posait la question n'est plus là";
        else if (auto written = write_to(*live, line))
            delivered("validation résolue");
        else
            why = written.error().text;
    }

    if (why) {
        approvals.revoke_shared(p.id);
        if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{p.id, p.agent, "gone"});
        log::warn("validation périmée", {{"agent", p.agent}, {"id", p.id}, {"why", *why}});
    }
    journal_decision(*ctx_, p, journaled, why ? std::string_view("gone") : outcome, by, sha);
    if (ctx_->browser) ctx_->browser->on_request_resolved(p.id, !why && d != Decision::Deny, outcome);
    if (why) return std::unexpected(common::Error::not_found("gone: " + *why));
    return {};
}

std::vector<std::pair<std::string, std::shared_ptr<Runner>>> Runners::copy() const {
    std::lock_guard lock(mu);
    return {map.begin(), map.end()};
}

std::shared_ptr<Runner> Runners::find(std::string_view agent) const {
    std::lock_guard lock(mu);
    auto it = map.find(agent);
    return it == map.end() ? nullptr : it->second;
}

void Runners::start_new(const std::shared_ptr<Ctx>& ctx, const std::string& agent) {
    std::shared_ptr<Runner> released;
    std::lock_guard lock(mu);
    auto started = Runner::start(ctx, agent);
    if (!started) {
        log::error("agent sans runner : démarrage impossible", {{"agent", agent}, {"error", started.error()}});
        return;
    }
    auto [it, inserted] = map.try_emplace(agent, *started);
    if (!inserted) released = std::exchange(it->second, std::move(*started));
}

void Runner::record_always(const permissions::Pending& p) {
    store::edits::AlwaysRequest request{p.agent, p.tool, p.detail, p.digest};
    store::edits::AlwaysRules rules{
        [](std::string_view tool, const common::json::Json& input) { return permissions::network_host(tool, input); },
        [](std::string_view tool, std::string_view subject, const std::vector<std::string>& sensitive) {
            return permissions::always_pattern(tool, subject, sensitive);
        }};
    auto added = store::update(ctx_->home, p.agent,
                               [&](store::AgentConfig& c) { return store::edits::record_always(c, request, rules); });
    if (!added) {
        if (added.error().is_read())
            log::error("exception « toujours » non enregistrée (config illisible)",
                       {{"agent", p.agent}, {"error", added.error().into_message()}});
        else
            log::error("exception « toujours » non enregistrée", {{"agent", p.agent}, {"error", added.error().into_message()}});
        return;
    }
    if (!*added) return;
    if ((*added)->kind == store::edits::AlwaysAdded::Kind::Host)
        log::info("hôte ajouté aux accès réseau permanents", {{"agent", p.agent}, {"host", (*added)->text}});
    else
        log::info("motif ajouté aux actions libres", {{"agent", p.agent}, {"pat", common::redact::redact((*added)->text)}});
}

} // namespace dudove::runner
