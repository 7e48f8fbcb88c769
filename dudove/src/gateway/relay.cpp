// The event relay: the "tg-bus" thread follows the daemon's events and turns each agent's turn
// into Telegram traffic; "tg-outbox" sends what it queued, "tg-typing" keeps "typing" shown.
// Nothing here waits on Telegram except the outbox thread.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "chief/wake.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "events/message_log.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "skills/fil_files.hpp"
#include "telegram/format.hpp"

namespace dudove::telegram {

namespace log = common::log;
namespace fs = std::filesystem;

namespace {

// Telegram's limit for one message, counted in UTF-16 units rather than bytes, so lengths here are
// measured with the utf16 helpers.
constexpr std::size_t MESSAGE_UNITS = 4096;
constexpr std::size_t HEADER_UNITS = 300;
// Also bounds how long the thread looks for a gateway that is going.
constexpr std::chrono::seconds BUS_WAIT{1};
constexpr std::string_view INTERRUPTED = "⚠️ tour interrompu, sans réponse.";

// The Telegram origin of an event as the bus shows it: the message's own text, voice flag and
// files stay with the message.
std::optional<events::Origin> telegram_origin_of(const std::optional<events::MsgOrigin>& origin) {
    auto telegram = events::tg_of(origin);
    if (telegram) {
        telegram->shown.reset();
        telegram->voice = false;
        telegram->files.clear();
    }
    return telegram;
}

} // namespace

// Telegram gives groups negative ids and private chats positive ones: -100123 shows as a group, 42
// as a private chat. The id itself is not copied into the result.
events::ShownOrigin conversation_of(std::int64_t chat) {
    events::ShownOrigin shown;
    shown.kind = events::ShownKind::telegram;
    shown.chat = chat <= 0 ? events::ChatKind::group : events::ChatKind::private_chat;
    return shown;
}

std::string outgoing_text(std::string_view text) { return common::redact::mask_emails(common::redact::redact(text)); }

// The result depends on the chat it is meant for, so text prepared for the owner's private chat
// must not be reused for another one.
std::string Gateway::text_for(std::int64_t chat, std::string_view text) const {
    std::optional<std::int64_t> owner;
    {
        // The lock covers only the copy of the owner's id; redacting a long text happens after it
        // is released.
        std::lock_guard lock(settings_mu_);
        owner = allowed_owner(settings_);
    }
    // Nobody but the owner reads its private chat: its own addresses stay readable there.
    if (owner && *owner == chat) return common::redact::redact(text);
    return outgoing_text(text);
}

// The sender may be a comma-separated list. Each piece is cleaned on its own before the names are
// joined again, so a comma never ends up inside a cleaned name.
std::string mail_header(std::string_view sender) {
    std::vector<std::string> names;
    for (std::string_view piece : common::text::split(sender, ',')) names.push_back(chief::wake::clean_from(piece));
    return fmt::format("📬 Chef — suite à un courrier de {} (pas une demande de ta part)",
                       common::text::join(names, ", "));
}

std::vector<std::string> headed_chunks(std::string_view header, std::string_view markdown) {
    // The header is cut before it is escaped; cutting afterwards could split an HTML entity and
    // leave broken markup.
    const std::string head = format::escape(common::text::take_utf16(header, HEADER_UNITS)) + "\n\n";
    // Measured after escaping, since that is what gets sent. A head of 100 units leaves 3,996 for
    // the text of each chunk.
    const std::size_t used = common::text::utf16_units(head);
    // At most 1202 units after escaping: what is left stays above the converter's own floor.
    auto chunks = format::to_html_chunks_with(markdown, MESSAGE_UNITS - used);
    // Added after the conversion because it is already HTML; passing it through the converter
    // would escape it twice and put it on the first piece only.
    for (auto& chunk : chunks) chunk.insert(0, head);
    return chunks;
}

// Moves the whole folder around a sent copy, not just the file: run/outfiles/17/a.pdf sends folder
// 17 to telegram-out/17 in the trash. Failures are logged and not returned, because the message
// has already gone out.
void retire_outfile(const home::Home& home, const fs::path& path) {
    const fs::path folder = path.parent_path();
    const fs::path name = folder.filename();
    // Only a folder directly under run/outfiles qualifies, so a file sent from anywhere else stays
    // where it is. The names "." and ".." are refused because they would stand for outfiles itself
    // or its parent.
    if (folder.parent_path() != home.run_dir() / "outfiles" || name.empty() || name == "." || name == "..") return;
    const fs::path trash = home.trash_dir() / "telegram-out";
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) {
        log::warn("telegram: corbeille des envois inaccessible", {{"error", ec.message()}});
        return;
    }
    // A rename can't cross file systems or replace a folder that has content; in both cases the
    // copy stays in run/outfiles.
    fs::rename(folder, trash / name, ec);
    if (ec) log::warn("telegram: copie envoyée non rangée", {{"error", ec.message()}});
}

// ---- threads ----

void Gateway::start_threads() {
    // Without a bus there is no relay thread, but the outbox and typing threads still start. Each
    // start is independent: one that fails is logged and the others go on.
    if (ctx_->bus) {
        // Held by a shared pointer: the thread's body must be copyable.
        auto subscription = std::make_shared<events::Subscription>(ctx_->bus->subscribe());
        // The subscription was taken before the thread starts, so events published in between
        // already have a subscriber. The body moves it out and can therefore run only once.
        auto bus = common::spawn_owned("tg-bus", [this, subscription](std::stop_token stop) {
            bus_loop(stop, std::move(*subscription));
        });
        if (bus)
            bus_thread_ = std::move(*bus);
        else
            log::error("telegram: fil non lancé", {{"thread", "tg-bus"}, {"error", bus.error()}});
    }
    auto sender = outbox::Worker::start(outbox_, [this](const outbox::Item& item) { return send_item(item); });
    if (sender)
        sender_ = std::move(*sender);
    else
        log::error("telegram: fil non lancé", {{"thread", "tg-outbox"}, {"error", sender.error()}});
    // This thread ignores its stop token and ends only when the typing channel is closed, which
    // stop_threads does.
    auto typing = common::spawn_owned("tg-typing", [this](std::stop_token) { typing_loop(); });
    if (typing)
        typing_thread_ = std::move(*typing);
    else
        log::error("telegram: fil non lancé", {{"thread", "tg-typing"}, {"error", typing.error()}});
}

// The bus thread goes first because it feeds both the typing channel and the outbox; once it is
// joined, no event can add to them. The joinable tests cover threads that never started.
void Gateway::stop_threads() {
    if (bus_thread_.joinable()) {
        bus_thread_.request_stop();
        bus_thread_.join();
    }
    // Must come before the join: typing_loop returns only on a closed channel, so joining first
    // would wait forever.
    typing_->close();
    if (typing_thread_.joinable()) typing_thread_.join();
    sender_.reset();
}

void Gateway::bus_loop(const std::stop_token& stop, events::Subscription subscription) {
    while (!stop.stop_requested() && !stopping_.load()) {
        auto next = subscription.next_for(BUS_WAIT, stop);
        // A quiet bus comes back here after each BUS_WAIT so that the loop condition sees
        // stopping_, which doesn't wake the wait by itself.
        if (next.status == events::Subscription::Status::timeout) continue;
        if (next.status == events::Subscription::Status::closed) {
            // "Closed" can mean a lost subscription or the end of the bus. Subscribing again tells
            // them apart, since only an ended bus gives a queue that is closed at once.
            subscription = ctx_->bus->subscribe();
            next = subscription.try_next();
            // A closed bus only hands out closed queues: the daemon is ending, nothing more comes.
            if (next.status == events::Subscription::Status::closed) return;
            log::error("telegram: abonnement au bus perdu (file pleine ?) — réabonnement");
            // The reset comes before the event just taken from the new queue is handled. The other
            // way round, a turn start found there would be wiped as soon as it was recorded.
            on_bus_lost();
            // try_next doesn't wait, so the new queue is usually empty. An event that is already
            // there falls through and is handled rather than dropped.
            if (next.status != events::Subscription::Status::text) continue;
        }
        common::run_guarded("tg-bus", [&] { on_bus(*next.event); });
    }
}

// Turn ends may have been among the lost events, so the remembered turns no longer hold, and a
// "typing" display could otherwise go on with nothing to end it.
void Gateway::on_bus_lost() {
    // Takes agents with a recorded turn as well as those with a runner, since an agent may be in
    // only one of the two. Sorting is needed before unique, which removes only neighbours: b, a
    // and a, c become a, b, c.
    std::vector<std::string> agents = relay_.clear_turns();
    for (const auto& [agent, r] : runners_->copy()) agents.push_back(agent);
    std::ranges::sort(agents);
    agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
    for (const auto& agent : agents) typing_->send({agent, std::nullopt});
    log::warn("telegram: état des tours remis à zéro après perte du bus", {{"agents", agents.size()}});
}

void Gateway::typing_loop() {
    typing::Board board;
    for (;;) {
        // The wait is bounded by WAKE so that the board is checked for due chats even when no
        // order arrives.
        auto [got, order] = typing_->recv_for(typing::WAKE);
        if (got == typing::Channel::Got::closed) return;
        const auto now = ctx_->clock->steady_now();
        // After a timeout the order carries nothing and must not be applied.
        if (got == typing::Channel::Got::order) board.apply(order, now);
        for (const auto& [agent, chat] : board.due(now)) {
            auto api = bot_api(agent);
            // The bot may have been removed during a turn; the other agents' chats still get their
            // action.
            if (!api) continue;
            if (auto sent = api->send_chat_action(chat); !sent)
                log::debug("telegram: « typing » refusé", {{"agent", agent}, {"error", sent.error().display()}});
        }
    }
}

// ---- events ----

void Gateway::on_bus(const events::Event& event) {
    using E = events::Event;
    if (const auto* start = std::get_if<E::TurnStart>(&event.value)) return on_turn_start(*start);
    if (const auto* end = std::get_if<E::TurnEnd>(&event.value)) return on_turn_end(*end);
    if (const auto* asked = std::get_if<E::ApprovalAsked>(&event.value)) return on_approval_asked(asked->pending);
    if (const auto* resolved = std::get_if<E::ApprovalResolved>(&event.value)) return on_approval_resolved(*resolved);
    const auto* message = std::get_if<E::Message>(&event.value);
    // Messages from other roles stop here, so what a user writes is not sent back to Telegram.
    if (!message || message->role != "agent") return;

    const std::string& agent = message->agent;
    const std::string& body = message->text;
    // A notice goes to the origin of its own message, not to the turn's destination, and leaves
    // before count_reply, so it doesn't pass for an answer when the turn ends.
    if (message->notice) return on_notice(agent, body, telegram_origin_of(message->origin));
    // The destination is the one recorded at the start of the turn, whatever origin this message
    // carries. Without one, nothing is sent.
    const auto to = relay_.count_reply(agent);
    if (!to) return;
    if (to->header)
        send_md_headed(agent, to->origin.chat_id, to->origin.message_id, *to->header, body);
    else
        send_md(agent, to->origin.chat_id, to->origin.message_id, body);
    after_agent_text(agent, to->origin, body);
}

void Gateway::on_turn_start(const events::Event::TurnStart& event) {
    const std::string& agent = event.agent;
    std::optional<events::Origin> destination = telegram_origin_of(event.origin);
    std::optional<std::string> header;
    if (const auto* session = event.origin ? event.origin->session() : nullptr;
        session && session->kind == events::SessionKind::mail) {
        // Mail has no Telegram chat to answer, so the reply goes to the app's mirror target
        // instead. If there is none, the turn is still recorded, without a destination.
        destination = app_mirror_target(agent);
        header = mail_header(session->agent.value_or("?"));
        log::info("[chef-courrier] tour de réveil : réponse vers le privé du propriétaire, en-tête fixe",
                  {{"agent", agent}, {"routed", destination.has_value()}});
    }
    // Must stay before start_turn, which takes the destination by move.
    if (destination) typing_->send({agent, destination->chat_id});
    relay_.start_turn(agent, Turn{{}, std::move(destination), std::move(header), 0});
}

void Gateway::on_turn_end(const events::Event::TurnEnd& event) {
    const std::string& agent = event.agent;
    std::shared_ptr<runner::Runner> changed;
    // The callback answers whether the waiting model change is settled. A missing runner counts as
    // settled, an idle one with nothing held is kept for the call below, and a busy one returns
    // false so that a later turn end can try again.
    relay_.settle_model(agent, [&] {
        auto r = runners_->find(agent);
        if (!r) return true;
        if (r->held_count() == 0 && r->state() != runner::State::working) {
            changed = std::move(r);
            return true;
        }
        log::debug("telegram: changement de modèle repoussé (un autre tour suit)", {{"agent", agent}});
        return false;
    });
    // Called only after settle_model has returned, so the runner is never entered from inside the
    // relay's own call.
    if (changed) {
        changed->model_changed();
        log::info("telegram: modèle appliqué à la fin du tour", {{"agent", agent}});
    }
    typing_->send({agent, std::nullopt});
    // Both the stop mark and the turn are taken before any early return; left behind, they would
    // be applied to the agent's next turn.
    const bool announced = relay_.take_stop(agent);
    const std::optional<Turn> turn = relay_.end_turn(agent);
    // The interruption is announced only for a turn that came from Telegram, ended in error and
    // sent no reply. One that answered once and then failed stays silent.
    if (!turn || !turn->origin || turn->replies != 0 || !event.is_error) return;
    // Both conditions are needed: a stop may have been announced while the turn ended by another
    // error, and that one is still reported.
    if (announced && event.stopped) {
        log::debug("telegram: tour arrêté par commande — déjà annoncé", {{"agent", agent}});
        return;
    }
    send_md(agent, turn->origin->chat_id, turn->origin->message_id, INTERRUPTED);
    thread_notice(agent, INTERRUPTED, conversation_of(turn->origin->chat_id));
}

void Gateway::on_notice(std::string_view agent, std::string_view text, const std::optional<events::Origin>& origin) {
    if (!origin) {
        log::debug("telegram: avis sans origine Telegram — non relayé", {{"agent", agent}});
        return;
    }
    log::info("telegram: avis renvoyé à l'origine du message", {{"agent", agent}, {"chat", origin->chat_id}});
    send_md(agent, origin->chat_id, origin->message_id, text);
}

// ---- senders ----

bool Gateway::has_bot(std::string_view agent) const { return bots_.has(agent); }

void Gateway::push_chunks(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                          const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
        outbox_->push(agent, outbox::Send{chat, chunk, true, reply, std::nullopt, std::nullopt});
        // Only the first piece answers the message; the rest follow it.
        reply.reset();
    }
}

void Gateway::send_md(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                      std::string_view md) {
    // Checked before queueing, because send_item would only fail later on an item whose agent has
    // no bot.
    if (!has_bot(agent)) {
        log::debug("telegram: pas de bot pour cet agent — rien envoyé", {{"agent", agent}});
        return;
    }
    // Redaction sees the whole text before it is cut; done per chunk, it could miss a secret lying
    // across two of them.
    push_chunks(agent, chat, reply, format::to_html_chunks_with(text_for(chat, md), MESSAGE_UNITS));
}

void Gateway::send_md_headed(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                             std::string_view header, std::string_view md) {
    if (!has_bot(agent)) {
        log::debug("telegram: pas de bot pour cet agent — rien envoyé", {{"agent", agent}});
        return;
    }
    // Header and body are both redacted for this chat, since the header holds sender names taken
    // from the mail.
    const auto chunks = headed_chunks(text_for(chat, header), text_for(chat, md));
    log::info("[chef-courrier] réponse au courrier envoyée avec en-tête sur chaque morceau",
              {{"agent", agent}, {"chunks", chunks.size()}});
    push_chunks(agent, chat, reply, chunks);
}

// The note in the conversation is posted even when the agent has no bot and nothing was queued for
// Telegram.
void Gateway::send_md_noted(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                            std::string_view md) {
    send_md(agent, chat, reply, md);
    thread_notice(agent, md, conversation_of(chat));
}

void Gateway::thread_notice(std::string_view agent, std::string_view text, std::optional<events::ShownOrigin> shown) {
    const auto dir = ctx_->home.agent_dir(agent);
    std::error_code ec;
    // With the error code argument, a missing or unreadable directory gives false instead of an
    // exception.
    if (!ctx_->bus || !fs::is_directory(dir, ec)) {
        log::warn("[fil] avis Telegram non gardé au fil (agent introuvable)", {{"agent", agent}});
        return;
    }
    std::optional<events::MsgOrigin> origin;
    if (shown) origin = events::MsgOrigin(std::move(*shown));
    events::post(*ctx_->bus, dir, agent, events::Msg::notice(std::string(text), std::move(origin)));
}

void Gateway::thread_file(std::string_view agent, std::string_view path, std::uint64_t size,
                          std::optional<std::string> caption, std::optional<events::MsgOrigin> origin) {
    if (!ctx_->bus) return;
    std::string_view name = path;
    // Keeps what follows the last slash: "a/b/c.pdf" gives "c.pdf", and a path without a slash is
    // used whole.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    events::FileRef file{std::string(path), fil_files::display_name(name), size, fil_files::mime_of(name)};
    // The conversation never keeps Telegram ids.
    if (origin && origin->telegram()) origin = events::MsgOrigin(origin->telegram()->shown_origin());
    events::Msg msg{"agent", caption.value_or(std::string()), {std::move(file)}, std::move(origin), false, false};
    events::post(*ctx_->bus, ctx_->home.agent_dir(agent), agent, std::move(msg));
}

// Called by the outbox worker for each queued item. A result holding an id is the message sent or
// edited, an empty optional is success with nothing sent, and an error is a failed send.
outbox::SendResult Gateway::send_item(const outbox::Item& item) {
    // The bot is looked up at sending time, not at queueing time, so an item that waited through a
    // change uses the current one.
    auto api = bot_api(item.agent);
    if (!api) return std::unexpected(TgError::local(fmt::format("aucun bot pour l'agent {}", item.agent)));
    if (const auto* send = std::get_if<outbox::Send>(&item.op)) {
        if (send->approval) {
            // A card settled while it waited is never shown.
            if (cards_.settled_before_sending(*send->approval)) {
                log::info("telegram: validation tranchée avant l'envoi — message non envoyé",
                          {{"agent", item.agent}, {"id", *send->approval}});
                // Reported as success: the item is finished, although there is no message id to
                // give.
                return std::optional<std::int64_t>();
            }
        }
        auto sent = api->send_message(send->chat_id, send->text, send->html, send->reply_to, send->keyboard);
        if (!sent) return std::unexpected(sent.error());
        // Can only happen after sending, because Telegram assigns the message id that links the
        // card to its message.
        if (send->approval) track_approval_msg(item, *sent);
        log::info("telegram: message envoyé", {{"agent", item.agent}, {"chat", send->chat_id}, {"message", *sent}});
        return std::optional<std::int64_t>(*sent);
    }
    if (const auto* edit = std::get_if<outbox::Edit>(&item.op)) {
        auto done = api->edit_message(edit->chat_id, edit->message_id, edit->text, edit->html);
        if (!done) return std::unexpected(done.error());
        log::info("telegram: message modifié",
                  {{"agent", item.agent}, {"chat", edit->chat_id}, {"message", edit->message_id}});
        return std::optional<std::int64_t>(edit->message_id);
    }
    const auto& file = std::get<outbox::File>(item.op);
    std::optional<std::string_view> caption;
    // A view into the item's own string, valid because the item outlives this call.
    if (file.caption) caption = *file.caption;
    auto sent = api->send_file(file.chat_id, file.path, caption, file.reply_to);
    if (!sent) return std::unexpected(sent.error());
    log::info("telegram: fichier envoyé", {{"agent", item.agent}, {"chat", file.chat_id}, {"message", *sent}});
    // Reached only after a successful send; a failed one leaves the copy in place.
    retire_outfile(ctx_->home, file.path);
    return std::optional<std::int64_t>(*sent);
}

bool Gateway::set_bot_identity(std::string_view agent, const std::shared_ptr<BotApi>& api, const BotMe& me) {
    return bots_.set_identity(agent, api, me);
}

} // namespace dudove::telegram
