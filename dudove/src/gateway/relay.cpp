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

constexpr std::size_t MESSAGE_UNITS = 4096;
constexpr std::size_t HEADER_UNITS = 300;
// Also bounds how long the thread looks for a gateway that is going.
constexpr std::chrono::seconds BUS_WAIT{1};
constexpr std::string_view INTERRUPTED = "⚠️ tour interrompu, sans réponse.";

using common::json::text_at;

bool true_at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<events::Origin> telegram_origin_at(const Json& event) {
    auto it = event.find("origin");
    if (it == event.end()) return std::nullopt;
    return events::telegram_origin(*it);
}

} // namespace

events::ShownOrigin conversation_of(std::int64_t chat) {
    events::ShownOrigin shown;
    shown.kind = events::ShownKind::telegram;
    shown.chat = chat <= 0 ? events::ChatKind::group : events::ChatKind::private_chat;
    return shown;
}

std::string outgoing_text(std::string_view text) { return common::redact::mask_emails(common::redact::redact(text)); }

std::string Gateway::text_for(std::int64_t chat, std::string_view text) const {
    std::optional<std::int64_t> owner;
    {
        std::lock_guard lock(settings_mu_);
        owner = allowed_owner(settings_);
    }
    // Nobody but the owner reads its private chat: its own addresses stay readable there.
    if (owner && *owner == chat) return common::redact::redact(text);
    return outgoing_text(text);
}

std::string mail_header(std::string_view sender) {
    std::vector<std::string> names;
    for (std::string_view piece : common::text::split(sender, ',')) names.push_back(chief::wake::clean_from(piece));
    return fmt::format("📬 Chef — suite à un courrier de {} (pas une demande de ta part)",
                       common::text::join(names, ", "));
}

std::vector<std::string> headed_chunks(std::string_view header, std::string_view markdown) {
    const std::string head = format::escape(common::text::take_utf16(header, HEADER_UNITS)) + "\n\n";
    const std::size_t used = common::text::utf16_units(head);
    // At most 1202 units after escaping: what is left stays above the converter's own floor.
    auto chunks = format::to_html_chunks_with(markdown, MESSAGE_UNITS - used);
    for (auto& chunk : chunks) chunk.insert(0, head);
    return chunks;
}

void retire_outfile(const home::Home& home, const fs::path& path) {
    const fs::path folder = path.parent_path();
    const fs::path name = folder.filename();
    if (folder.parent_path() != home.run_dir() / "outfiles" || name.empty() || name == "." || name == "..") return;
    const fs::path trash = home.trash_dir() / "telegram-out";
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) {
        log::warn("telegram: corbeille des envois inaccessible", {{"error", ec.message()}});
        return;
    }
    fs::rename(folder, trash / name, ec);
    if (ec) log::warn("telegram: copie envoyée non rangée", {{"error", ec.message()}});
}

// ---- threads ----

void Gateway::start_threads() {
    if (ctx_->bus) {
        // Held by a shared pointer: the thread's body must be copyable.
        auto subscription = std::make_shared<events::Subscription>(ctx_->bus->subscribe());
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
    auto typing = common::spawn_owned("tg-typing", [this](std::stop_token) { typing_loop(); });
    if (typing)
        typing_thread_ = std::move(*typing);
    else
        log::error("telegram: fil non lancé", {{"thread", "tg-typing"}, {"error", typing.error()}});
}

void Gateway::stop_threads() {
    if (bus_thread_.joinable()) {
        bus_thread_.request_stop();
        bus_thread_.join();
    }
    typing_->close();
    if (typing_thread_.joinable()) typing_thread_.join();
    sender_.reset();
}

void Gateway::bus_loop(const std::stop_token& stop, events::Subscription subscription) {
    while (!stop.stop_requested() && !stopping_.load()) {
        auto next = subscription.recv_for(BUS_WAIT, stop);
        if (next.status == events::Subscription::Status::timeout) continue;
        if (next.status == events::Subscription::Status::closed) {
            subscription = ctx_->bus->subscribe();
            next = subscription.try_recv();
            // A closed bus only hands out closed queues: the daemon is ending, nothing more comes.
            if (next.status == events::Subscription::Status::closed) return;
            log::error("telegram: abonnement au bus perdu (file pleine ?) — réabonnement");
            on_bus_lost();
            if (next.status != events::Subscription::Status::text) continue;
        }
        common::run_guarded("tg-bus", [&] { on_bus(next.text); });
    }
}

void Gateway::on_bus_lost() {
    std::vector<std::string> agents;
    {
        std::lock_guard lock(turns_mu_);
        for (const auto& [agent, turn] : turns_) agents.push_back(agent);
        turns_.clear();
    }
    for (const auto& [agent, r] : runners_->copy()) agents.push_back(agent);
    std::ranges::sort(agents);
    agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
    for (const auto& agent : agents) typing_->send({agent, std::nullopt});
    log::warn("telegram: état des tours remis à zéro après perte du bus", {{"agents", agents.size()}});
}

void Gateway::typing_loop() {
    typing::Board board;
    for (;;) {
        auto [got, order] = typing_->recv_for(typing::WAKE);
        if (got == typing::Channel::Got::closed) return;
        const auto now = ctx_->clock->steady_now();
        if (got == typing::Channel::Got::order) board.apply(order, now);
        for (const auto& [agent, chat] : board.due(now)) {
            auto api = bot_api(agent);
            if (!api) continue;
            if (auto sent = api->send_chat_action(chat); !sent)
                log::debug("telegram: « typing » refusé", {{"agent", agent}, {"error", sent.error().display()}});
        }
    }
}

// ---- events ----

void Gateway::on_bus(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const Json& event = *parsed;
    const std::string agent = text_at(event, "agent");
    const std::string kind = text_at(event, "kind");
    if (kind == "turn_start") return on_turn_start(agent, event);
    if (kind == "turn_end") return on_turn_end(agent, event);
    if (kind == "approval_asked") return on_approval_asked(event.contains("pending") ? event["pending"] : Json());
    if (kind == "approval_resolved") return on_approval_resolved(event);
    if (kind != "message" || text_at(event, "role") != "agent") return;

    const std::string body = text_at(event, "text");
    if (true_at(event, "notice")) return on_notice(agent, body, telegram_origin_at(event));
    std::optional<events::Origin> origin;
    std::optional<std::string> header;
    {
        std::lock_guard lock(turns_mu_);
        if (auto it = turns_.find(agent); it != turns_.end() && it->second.origin) {
            ++it->second.replies;
            origin = it->second.origin;
            header = it->second.header;
        }
    }
    if (!origin) return;
    if (header)
        send_md_headed(agent, origin->chat_id, origin->message_id, *header, body);
    else
        send_md(agent, origin->chat_id, origin->message_id, body);
    after_agent_text(agent, *origin, body);
}

void Gateway::on_turn_start(const std::string& agent, const Json& event) {
    std::optional<events::Origin> destination = telegram_origin_at(event);
    std::optional<std::string> header;
    if (auto it = event.find("origin");
        !destination && it != event.end() && it->is_object() && text_at(*it, "kind") == "mail") {
        destination = app_mirror_target(agent);
        auto from = it->find("agent");
        header = mail_header(from != it->end() && from->is_string() ? from->get<std::string>() : std::string("?"));
        log::info("[chef-courrier] tour de réveil : réponse vers le privé du propriétaire, en-tête fixe",
                  {{"agent", agent}, {"routed", destination.has_value()}});
    }
    if (destination) typing_->send({agent, destination->chat_id});
    std::lock_guard lock(turns_mu_);
    turns_.insert_or_assign(agent, Turn{{}, std::move(destination), std::move(header), 0});
}

void Gateway::on_turn_end(const std::string& agent, const Json& event) {
    std::shared_ptr<runner::Runner> changed;
    {
        std::lock_guard lock(model_pending_mu_);
        if (auto it = model_pending_.find(agent); it != model_pending_.end()) {
            auto r = runners_->find(agent);
            if (!r) {
                model_pending_.erase(it);
            } else if (r->held_count() == 0 && r->state() != "working") {
                model_pending_.erase(it);
                changed = std::move(r);
            } else {
                log::debug("telegram: changement de modèle repoussé (un autre tour suit)", {{"agent", agent}});
            }
        }
    }
    if (changed) {
        changed->model_changed();
        log::info("telegram: modèle appliqué à la fin du tour", {{"agent", agent}});
    }
    typing_->send({agent, std::nullopt});
    bool announced = false;
    {
        std::lock_guard lock(stop_announced_mu_);
        announced = stop_announced_.erase(agent) > 0;
    }
    std::optional<Turn> turn;
    {
        std::lock_guard lock(turns_mu_);
        if (auto it = turns_.find(agent); it != turns_.end()) {
            turn = std::move(it->second);
            turns_.erase(it);
        }
    }
    if (!turn || !turn->origin || turn->replies != 0 || !true_at(event, "is_error")) return;
    if (announced && true_at(event, "stopped")) {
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

bool Gateway::has_bot(std::string_view agent) const {
    std::lock_guard lock(bots_mu_);
    return bots_.find(agent) != bots_.end();
}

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
    if (!has_bot(agent)) {
        log::debug("telegram: pas de bot pour cet agent — rien envoyé", {{"agent", agent}});
        return;
    }
    push_chunks(agent, chat, reply, format::to_html_chunks_with(text_for(chat, md), MESSAGE_UNITS));
}

void Gateway::send_md_headed(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                             std::string_view header, std::string_view md) {
    if (!has_bot(agent)) {
        log::debug("telegram: pas de bot pour cet agent — rien envoyé", {{"agent", agent}});
        return;
    }
    const auto chunks = headed_chunks(text_for(chat, header), text_for(chat, md));
    log::info("[chef-courrier] réponse au courrier envoyée avec en-tête sur chaque morceau",
              {{"agent", agent}, {"chunks", chunks.size()}});
    push_chunks(agent, chat, reply, chunks);
}

void Gateway::send_md_noted(std::string_view agent, std::int64_t chat, std::optional<std::int64_t> reply,
                            std::string_view md) {
    send_md(agent, chat, reply, md);
    thread_notice(agent, md, conversation_of(chat));
}

void Gateway::thread_notice(std::string_view agent, std::string_view text, std::optional<events::ShownOrigin> shown) {
    const auto dir = ctx_->home.agent_dir(agent);
    std::error_code ec;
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
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    events::FileRef file{std::string(path), fil_files::display_name(name), size, fil_files::mime_of(name)};
    // The conversation never keeps Telegram ids.
    if (origin && origin->telegram()) origin = events::MsgOrigin(origin->telegram()->shown_origin());
    events::Msg msg{"agent", caption.value_or(std::string()), {std::move(file)}, std::move(origin), false, false};
    events::post(*ctx_->bus, ctx_->home.agent_dir(agent), agent, std::move(msg));
}

outbox::SendResult Gateway::send_item(const outbox::Item& item) {
    auto api = bot_api(item.agent);
    if (!api) return std::unexpected(TgError::local(fmt::format("aucun bot pour l'agent {}", item.agent)));
    if (const auto* send = std::get_if<outbox::Send>(&item.op)) {
        if (send->approval) {
            // A card settled while it waited is never shown.
            std::lock_guard lock(queued_cards_mu_);
            if (auto it = queued_cards_.find(*send->approval); it != queued_cards_.end() && it->second.line) {
                queued_cards_.erase(it);
                log::info("telegram: validation tranchée avant l'envoi — message non envoyé",
                          {{"agent", item.agent}, {"id", *send->approval}});
                return std::optional<std::int64_t>();
            }
        }
        auto sent = api->send_message(send->chat_id, send->text, send->html, send->reply_to, send->keyboard);
        if (!sent) return std::unexpected(sent.error());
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
    if (file.caption) caption = *file.caption;
    auto sent = api->send_file(file.chat_id, file.path, caption, file.reply_to);
    if (!sent) return std::unexpected(sent.error());
    log::info("telegram: fichier envoyé", {{"agent", item.agent}, {"chat", file.chat_id}, {"message", *sent}});
    retire_outfile(ctx_->home, file.path);
    return std::optional<std::int64_t>(*sent);
}

bool Gateway::set_bot_identity(std::string_view agent, const std::shared_ptr<BotApi>& api, const BotMe& me) {
    std::lock_guard lock(bots_mu_);
    auto it = bots_.find(agent);
    if (it == bots_.end() || it->second.api != api) return false;
    it->second.username = me.username;
    it->second.id = me.id;
    it->second.reads_all = me.can_read_all_group_messages;
    it->second.joins_groups = me.can_join_groups;
    return true;
}

} // namespace dudove::telegram
