// What people write to the bots: who may speak to which bot, in which chat and how often; the
// accounts noted for the owner; and the text handed to the agent's runner.
#include <algorithm>

#include "chief/designation.hpp"
#include "chief/trust.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "telegram/config.hpp"

namespace dudove::telegram {

namespace log = common::log;
using rules::ChatKind;
using rules::Incoming;

namespace {

// The Telegram account that posts a channel's automatic forwards.
constexpr std::int64_t AUTO_FORWARD_ACCOUNT = 777000;
// Bound on the accounts waiting for the owner. note_pending trims the front of the list when an
// addition goes past it, so 51 entries lose one.
constexpr std::size_t PENDING_MAX = 50;
// A further unknown group pushes out the first entry of the list. A group seen again keeps its
// place, so the one evicted is the first noted, not the least recently active.
constexpr std::size_t SEEN_GROUPS_MAX = 20;
// Compared with the size of the whole update once dumped as JSON, not with the text alone. An
// update of exactly 32768 bytes is still kept.
constexpr std::size_t HELD_MAX_BYTES = 32 * 1024;
constexpr std::string_view RATE_NOTICE = "⏳ trop de messages — attends une minute.";
constexpr std::string_view PAUSED_NOTICE = "⏸ agent en pause — message non transmis.";

bool blank(std::string_view s) { return common::text::trim(s).empty(); }

log::Field opt_field(std::string_view key, const std::optional<std::string>& value) {
    return value ? log::Field(key, *value) : log::Field(key, log::Bare{"none"});
}

} // namespace

// Runs the gates in a fixed order: migration, access, rate, command, then text or media. A refused
// message returns before the rate check. let_in sends a held update through here too, so it meets
// the same gates as a fresh one.
void Gateway::on_message(const std::string& agent, const BotMe& me, const Incoming& m, const Json& update) {
    // Comes before the access checks because this is a notice about the chat, not words for an
    // agent. migrate_group changes the group id only if the chat is the configured group.
    if (m.migrate_to_chat_id) {
        migrate_group(m);
        return;
    }
    std::optional<std::int64_t> group;
    bool allowed = false;
    std::optional<std::int64_t> owner;
    {
        // The three values are copied under one lock so they describe the same state of the
        // settings. The lock must end here: note_pending and migrate_group take settings_mu_
        // themselves, and a std::mutex can't be locked twice by one thread.
        std::lock_guard lock(settings_mu_);
        group = settings_.group_chat_id;
        allowed = is_allowed(settings_, m.from_id);
        owner = allowed_owner(settings_);
    }
    // Leaves only a debug line and sends nothing back. It returns void, which is what lets the
    // checks below write `return refuse(...)`.
    const auto refuse = [&](std::string_view why) {
        log::debug("telegram: message ignoré", {{"agent", agent}, {"chat", m.chat_id}, {"why", why}});
    };

    // The chief has its own rule and never reaches the pending list: a stranger who writes to it
    // is refused, not noted for the owner.
    if (chief::is_chief(ctx_->home, agent)) {
        if (!owner) log::warn("telegram: chef sans propriétaire renseigné — message refusé", {{"agent", agent}});
        const bool relayed = m.is_bot || m.is_automatic_forward || m.has_sender_chat;
        // In a Telegram private chat the chat id equals the user's id, so the owner must match
        // both. The owner writing to the chief from a group fails on the chat id as well as on the
        // chat kind.
        if (owner && !relayed && *owner == m.chat_id && *owner == m.from_id && m.chat_kind == ChatKind::Private) {
            // The owner in private: accepted without the allowed-accounts test.
        } else {
            refuse(relayed ? "chef : message d'un bot ou d'un canal"
                   : owner ? "chef : réservé au propriétaire, en privé"
                           : "chef : propriétaire non renseigné");
            return;
        }
    } else {
        if (m.is_bot) return refuse("message d'un bot");
        // An id of 0 stands for a message with no sender. It must stop here, or 0 could be noted
        // as a pending account.
        if (m.from_id == 0) return refuse("sans expéditeur");
        if (m.from_id == AUTO_FORWARD_ACCOUNT || m.is_automatic_forward || m.has_sender_chat)
            return refuse("transfert automatique ou message de canal");
        if (m.chat_kind == ChatKind::Other) return refuse("type de conversation non géré");
        if (m.chat_kind == ChatKind::Group) {
            // With no group configured, each group that writes is refused. It is noted before the
            // addressed_to test, so any message that gets this far makes the group available for
            // the owner to choose, even one not meant for this bot.
            if (!group || *group != m.chat_id) {
                note_group(m);
                return refuse("groupe non configuré");
            }
            // Tested before `allowed`, so people merely chatting in the configured group don't end
            // up on the pending list.
            if (!rules::addressed_to(m, me)) return refuse("pas pour ce bot");
        }
        if (!allowed) {
            // An unknown sender gets no reply. The update itself is passed along so that let_in
            // can replay it if the account is accepted later.
            note_pending(agent, m, update);
            return;
        }
    }

    rules::RateVerdict verdict;
    {
        // rate_ has its own mutex, held only for the check, so queuing the notice below happens
        // outside it.
        std::lock_guard lock(rate_mu_);
        verdict = rate_.check(m.from_id, m.chat_id, m.message_id, ctx_->clock->now_ms());
    }
    // The two limit verdicts both drop the message; they differ only in whether the sender is
    // told.
    if (verdict == rules::RateVerdict::LimitSilent) return;
    if (verdict == rules::RateVerdict::LimitNotice) {
        log::warn("telegram: débit dépassé (20/min)", {{"agent", agent}, {"user", m.from_id}});
        answer(agent, m.chat_id, m.message_id, RATE_NOTICE);
        return;
    }

    // The mention goes first, so the command parser, the agent and the media job all receive the
    // text without it.
    const std::string text = rules::strip_mention(m.text, me.username);
    // Commands are tested before media, so a file whose caption is a command goes to on_command
    // and never enters the download queue.
    if (auto command = rules::parse_command(text, me.username)) {
        on_command(agent, m, *command);
        return;
    }
    if (std::holds_alternative<rules::NoMedia>(m.media)) {
        finish_message(agent, m, text, std::nullopt, std::nullopt);
        return;
    }
    // Spares the download when the agent can't take the result. An agent with no runner yet passes
    // this test, and plain text has already left through finish_message above.
    if (auto r = runners_->find(agent); r && r->state() == runner::State::paused) {
        log::info("telegram: média pour un agent en pause — non téléchargé", {{"agent", agent}});
        answer(agent, m.chat_id, m.message_id, PAUSED_NOTICE);
        return;
    }
    offer_media(agent, m, text);
}

// Notes the account in memory and leaves the disk to settings_writer, so the thread handling
// messages never waits for a write. The owner is told by announce_written once the account is in
// the file.
void Gateway::note_pending(const std::string& agent, const Incoming& m, const Json& update) {
    config::PendingUser user{m.from_id, m.username, m.first_name, ctx_->clock->now_ms(), std::nullopt};
    std::size_t dropped = 0;
    bool too_long = false;
    {
        std::lock_guard lock(settings_mu_);
        // A blocked or already pending account counts as known, so only its first message is held;
        // later ones neither replace it nor refresh the entry.
        const bool known = std::ranges::find(settings_.blocked_users, m.from_id) != settings_.blocked_users.end() ||
                           std::ranges::any_of(settings_.pending_users,
                                               [&](const config::PendingUser& p) { return p.id == m.from_id; });
        // Telegram's own limits keep a message far below the bound; it keeps settings.json small
        // whatever the Bot API's address answers.
        if (!known && update.dump().size() <= HELD_MAX_BYTES) user.held = config::HeldMessage{agent, update};
        // Must be computed before the next line, which moves `user` away.
        too_long = !known && !user.held;
        if (known || !settings_.note_pending(std::move(user))) {
            log::debug("telegram: compte inconnu déjà noté ou refusé — ignoré", {{"user", m.from_id}});
            return;
        }
        auto& pending = settings_.pending_users;
        // Removes the surplus from the front. The count is kept for a warning logged once the
        // locks are released.
        if (pending.size() > PENDING_MAX) {
            dropped = pending.size() - PENDING_MAX;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
        }
        // Raised under the same lock as the change itself, so a snapshot taken with generation N
        // holds every change up to N. write_settings_once and announce_written depend on that.
        ++settings_gen_;
        // Announced once a write holding it succeeded: the owner never hears of an account that a
        // restart would forget.
        std::lock_guard noted(noted_mu_);
        // Added while settings_mu_ is still held. Otherwise a write covering this generation could
        // finish before the entry exists, and its announcement would have to wait for some later
        // write.
        noted_.push_back({settings_gen_, m.from_id, m.username});
    }
    {
        // The flag changes under the mutex the writer waits on, so the wake-up can't fall between
        // its test and its sleep.
        std::lock_guard lock(writer_mu_);
        writer_dirty_ = true;
    }
    writer_wake_.notify_one();
    if (dropped > 0) log::warn("telegram: trop de comptes en attente — les plus anciens retirés", {{"dropped", dropped}});
    if (too_long)
        log::warn("telegram: premier message d'un compte inconnu trop long — pas gardé", {{"agent", agent}, {"user", m.from_id}});
}

// Replays the first message of an account once it is authorized. The account must already be in
// the settings by then, or on_message would treat it as unknown again.
void Gateway::let_in(const config::HeldMessage& held) {
    std::optional<BotMe> me;
    // Copies what is needed out of the bot, so on_message runs after the visit has ended.
    bots_.visit(held.agent, [&](const Bot& bot) {
        me = BotMe{bot.id, bot.username.value_or(""), bot.reads_all, bot.joins_groups};
    });
    auto parsed = rules::parse_update(held.update);
    // `m` points into `parsed`, which has to live until on_message returns.
    const auto* m = std::get_if<Incoming>(&parsed);
    if (!me || !m) {
        log::warn("telegram: premier message d'un compte autorisé perdu — bot absent ou message illisible",
                  {{"agent", held.agent}, {"bot", me.has_value()}});
        return;
    }
    log::info("telegram: premier message d'un compte autorisé transmis", {{"agent", held.agent}, {"user", m->from_id}});
    on_message(held.agent, *me, *m, held.update);
}

// Announces the accounts covered by a successful write. Both callers hold settings_write_mu_. With
// entries of generations 5, 6 and 7 and a write of 6, the first two are due and the third stays
// for the next write.
void Gateway::announce_written(std::uint64_t gen, const config::TgSettings& written) {
    std::vector<Noted> due;
    {
        std::lock_guard lock(noted_mu_);
        // Entries newer than the write move to the front and stay; the returned range is the tail
        // that the write covers. Being stable, it keeps announcements in order of arrival.
        auto held = std::ranges::stable_partition(noted_, [&](const Noted& n) { return n.gen > gen; });
        due.assign(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
        noted_.erase(held.begin(), held.end());
    }
    // Works on the local copy, so logging and emitting happen without noted_mu_.
    for (const Noted& n : due) {
        // Dropped by the cap, allowed or refused before the write: nothing waits for the owner.
        if (std::ranges::none_of(written.pending_users, [&](const config::PendingUser& p) { return p.id == n.user; }))
            continue;
        log::info("telegram: compte inconnu — en attente d'autorisation (aucune réponse)",
                  {{"user", n.user}, opt_field("username", n.username)});
        if (ctx_->bus) ctx_->bus->emit(events::Event::TelegramPending{n.user, n.username});
    }
}

// Copies the settings under their lock, then writes without it, so messages are still handled
// during a slow write. True means the file is at least as new as the copy; false asks
// settings_writer to retry.
bool Gateway::write_settings_once() {
    config::TgSettings snapshot;
    std::uint64_t gen;
    {
        std::lock_guard lock(settings_mu_);
        gen = settings_gen_;
        snapshot = settings_;
    }
    // Taken only after settings_mu_ is released. save_settings_locked takes this mutex while its
    // caller holds settings_mu_, so the reverse nesting could deadlock.
    std::lock_guard write(settings_write_mu_);
    // Another save may have got in between the copy and this lock. If the copy is generation 4 and
    // generation 5 is already written, saving it would put older settings back in the file.
    if (gen <= written_gen_) return true;
    if (auto saved = config::save_settings(ctx_->home, snapshot); !saved) {
        // Tried again every gap: an error line per kind of failure, not one per try.
        if (write_failure_ != saved.error().text)
            log::error("telegram: compte inconnu non enregistré", {{"error", saved.error()}});
        else
            log::debug("telegram: compte inconnu non enregistré", {{"error", saved.error()}});
        write_failure_ = saved.error().text;
        return false;
    }
    write_failure_.reset();
    written_gen_ = gen;
    announce_written(gen, snapshot);
    return true;
}

// Waits for a change, writes once, then pauses for the gap before looking again, so a burst of new
// accounts costs few writes.
void Gateway::settings_writer(std::stop_token stop) {
    // Taking the mutex, even for an empty block, ensures the writer is either not yet at its test
    // or already asleep when notified. Without it a stop could slip between the two and be missed.
    std::stop_callback wake(stop, [this] {
        { std::lock_guard lock(writer_mu_); }
        writer_wake_.notify_all();
    });
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(writer_mu_);
            writer_wake_.wait(lock, [&] { return writer_dirty_ || stop.stop_requested(); });
            if (stop.stop_requested()) return; // the gateway's end writes what is left
            // Cleared before the snapshot, so an account noted during the write sets it again and
            // gets another pass.
            writer_dirty_ = false;
        }
        const bool written = write_settings_once();
        std::unique_lock lock(writer_mu_);
        // Keeps the work pending after a failure; the retry comes once the gap below is over.
        if (!written) writer_dirty_ = true;
        // Only a stop shortens this wait. New accounts set the flag but don't wake the writer
        // early.
        writer_wake_.wait_for(lock, env_.pending_write_gap, [&] { return stop.stop_requested(); });
    }
}

// The caller must hold settings_mu_, since settings_gen_ is raised here without locking it, and
// must build `next` from the current settings. On failure the generation doesn't move and the
// caller keeps its old settings.
std::expected<void, common::Error> Gateway::save_settings_locked(const config::TgSettings& next) {
    std::lock_guard write(settings_write_mu_);
    if (auto saved = config::save_settings(ctx_->home, next); !saved) return std::unexpected(saved.error());
    // `next` also carries accounts not yet written, so this save covers them. With generation 7
    // still unwritten, it becomes 8, the entries up to 8 are announced, and the writer's next pass
    // finds nothing to do.
    written_gen_ = ++settings_gen_;
    write_failure_.reset();
    announce_written(written_gen_, next);
    return {};
}

void Gateway::note_group(const Incoming& m) {
    const std::int64_t now = ctx_->clock->now_ms();
    std::lock_guard lock(seen_groups_mu_);
    // A group already listed only gets a new time; its title and position stay as first noted.
    for (auto& g : seen_groups_)
        if (g["id"] == m.chat_id) {
            g["ms"] = now;
            return;
        }
    if (seen_groups_.size() >= SEEN_GROUPS_MAX) seen_groups_.erase(seen_groups_.begin());
    Json entry = Json::object();
    entry["id"] = m.chat_id;
    entry["title"] = m.chat_title ? Json(*m.chat_title) : Json(nullptr);
    entry["ms"] = now;
    seen_groups_.push_back(std::move(entry));
    log::info("telegram: groupe non configuré vu (à choisir via PUT /telegram)",
              {{"chat", m.chat_id}, opt_field("title", m.chat_title)});
}

// Telegram gives a group a new chat id when it becomes a supergroup. The lock is held from copy to
// assignment so that no other change to the settings is lost in between.
void Gateway::migrate_group(const Incoming& m) {
    std::optional<std::int64_t> old;
    {
        std::lock_guard lock(settings_mu_);
        config::TgSettings next = settings_;
        old = next.group_chat_id;
        if (next.group_chat_id == m.chat_id) next.group_chat_id = m.migrate_to_chat_id;
        if (auto saved = save_settings_locked(next); !saved) {
            log::error("telegram: migration du groupe non enregistrée", {{"error", saved.error()}});
            return;
        }
        // Memory changes only after the file did, so a failed write leaves both on the old id.
        settings_ = std::move(next);
        // Unchanged covers no configured group, another group, and an id another bot has already
        // updated. Past this point `old` held the former id, so the log may dereference it.
        if (settings_.group_chat_id == old) return;
    }
    log::info("telegram: groupe devenu supergroupe — identifiant mis à jour",
              {{"old", *old}, {"new", *m.migrate_to_chat_id}});
}

// Common end for text, files and voice notes: on_message calls it directly, handle_media once the
// download or transcription is done.
void Gateway::finish_message(const std::string& agent, const Incoming& m, std::string_view text,
                             std::optional<std::string_view> attachment, std::optional<std::string_view> transcript) {
    std::string body(text);
    // The transcript follows the caption: "note" and "bonjour" give two lines, while a blank
    // caption leaves "bonjour" alone.
    if (transcript) body = blank(text) ? std::string(*transcript) : body + "\n" + std::string(*transcript);
    if (!attachment && blank(body)) {
        log::debug("telegram: message sans texte — ignoré", {{"agent", agent}});
        return;
    }
    // Voice notes count too, since they arrive with "[vocal]" as attachment. The mark is written
    // before delivery, and a failure drops the message, so the chief never receives such content
    // unmarked.
    if ((attachment || m.forwarded) && chief::is_chief(ctx_->home, agent)) {
        if (auto marked = chief::trust::taint(ctx_->home, "transfert ou pièce jointe"); !marked) {
            log::error("telegram: marque non écrite, message refusé", {{"agent", agent}, {"error", marked.error()}});
            return;
        }
    }
    bool owner = false;
    {
        std::lock_guard lock(settings_mu_);
        // Read now rather than passed from on_message, as a download or transcription may have
        // taken a while. With no owner known, the comparison is false.
        owner = allowed_owner(settings_) == m.from_id;
    }
    events::Origin origin;
    origin.chat_id = m.chat_id;
    origin.message_id = m.message_id;
    origin.user_id = m.from_id;
    origin.username = m.username;
    origin.voice = transcript.has_value();
    origin.owner = owner;
    // Falls back to the attachment's note when there are no words, so a photo without caption is
    // shown as its "[fichier reçu : …]" line.
    const std::string_view shown = !blank(body) ? std::string_view(body) : attachment.value_or("");
    if (owner && !blank(shown)) origin.shown = std::string(shown);
    std::string framed = rules::agent_text(m, body, attachment);
    log::info("[fil] telegram: message transmis à l'agent (texte propre au fil pour le propriétaire seulement)",
              {{"agent", agent}, {"chat", m.chat_id}, {"user", m.from_id}, {"voice", origin.voice}, {"owner", owner}});
    deliver(agent, std::move(framed), std::move(origin));
}

void Gateway::answer(const std::string& agent, std::int64_t chat, std::int64_t reply_to, std::string_view text) {
    outbox::Send send;
    send.chat_id = chat;
    send.text = std::string(text);
    send.reply_to = reply_to;
    outbox_->push(agent, std::move(send));
}

} // namespace dudove::telegram
