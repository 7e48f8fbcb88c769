/*
 * Decides whom a member may write to and copies each side of an exchange to the lead. `resolve`
 * gives the lead and the colleague as a pair, or a refusal worded for the sender. `copy_to_lead`
 * deposits one text; `on_turn_end` rebuilds an answer from the member's log once the turn is over
 * and goes through the same `copy_to_lead`, so masking and cutting are alike for messages and
 * answers. No state is kept between calls.
 */
#include "team/peer.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "events/msg.hpp"
#include "store/store.hpp"
#include "team/member.hpp"

namespace dudove::team::peer {

namespace log = common::log;
using common::json::Json;

namespace {

std::string shown_name(std::string_view name) { return events::clean_session_name(name).value_or("?"); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // Moving on by the length of `with` skips the inserted text. It is needed: the replacement
    // used below contains the searched words, and a search from the same place would loop for
    // ever.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

} // namespace

std::expected<Pair, common::Error> resolve(const home::Home& home, const store::AgentConfig& sender,
                                           std::string_view target) {
    auto lead = lead_of(home, sender.id);
    if (!lead) {
        log::info("[equipe] peer_send refusé : pas membre d'une équipe", {{"agent", sender.id}});
        return std::unexpected(common::Error::forbidden("réservé aux membres d'une équipe"));
    }
    // Tested before any lookup in the team, so the sender's own name means the sender even if a
    // colleague bears it too.
    if (target == sender.id || target == sender.name) {
        log::info("[equipe] peer_send refusé : à soi-même", {{"agent", sender.id}});
        return std::unexpected(common::Error::invalid("c'est toi : écris à un collègue"));
    }
    if (target == lead->id || target == lead->name) {
        log::info("[equipe] peer_send refusé : vers le sous-chef", {{"agent", sender.id}, {"lead", lead->id}});
        return std::unexpected(common::Error::invalid("c'est ton sous-chef : utilise lead_send"));
    }
    auto colleague = member(home, lead->id, target);
    if (!colleague) {
        common::Error refusal = std::move(colleague.error());
        log::info("[equipe] peer_send refusé : collègue introuvable",
                  {{"agent", sender.id}, {"code", common::kind_name(refusal.kind)}});
        replace_all(refusal.text, "ton équipe", "ton équipe (même sous-chef)");
        return std::unexpected(std::move(refusal));
    }
    return Pair{std::move(*lead), std::move(*colleague)};
}

// A message without a count is taken as the first of its chain, so its answer is the second. At
// 255 the count stays put, as the cast would wrap it to 0 and the chain would look new.
std::uint8_t next_hops(std::optional<std::uint8_t> hops) {
    if (!hops) return 2;
    return *hops == 255 ? 255 : static_cast<std::uint8_t>(*hops + 1);
}

std::string copy_text(std::string_view colleague_name, std::string_view text, bool reply) {
    const std::string head = fmt::format("[échange entre collègues] {} à « {} »", reply ? "réponse" : "message",
                                         shown_name(colleague_name));
    // Masked before it is cut: a secret split by the cut might no longer be recognised. The limit
    // applies to the body alone, the heading comes on top.
    const std::string body = common::redact::mask_emails(common::redact::redact(text));
    return fmt::format("{} :\n{}", head, common::text::cut_then(body, COPY_MAX_CHARS));
}

void copy_to_lead(const home::Home& home, std::string_view lead, const store::AgentConfig& member,
                  std::string_view colleague_name, std::string_view text, bool reply, std::int64_t now_ms) {
    inbox::Point point;
    point.ms = now_ms;
    point.from = member.id;
    point.from_name = member.name;
    point.text = copy_text(colleague_name, text, reply);
    point.copy = true;
    const std::size_t chars = common::text::scalar_count(point.text);
    if (auto put = inbox::deposit(home, lead, std::move(point)); !put) {
        log::warn("[equipe] échange non copié chez le sous-chef",
                  {{"lead", lead}, {"from", member.id}, {"reply", reply}, {"error", put.error().text}});
        return;
    }
    log::info("[equipe] échange copié chez le sous-chef",
              {{"lead", lead}, {"from", member.id}, {"reply", reply}, {"chars", chars}});
}

void on_turn_end(const home::Home& home, const std::filesystem::path& member_dir, std::string_view member,
                 const events::MsgOrigin& origin, std::int64_t now_ms) {
    const events::SessionOrigin* from = origin.session();
    if (!from || from->kind != events::SessionKind::peer || !from->agent || !from->msg) return;
    std::vector<std::string> texts;
    for (const Json& m : events::read_origin_messages(member_dir, events::SessionKind::peer, *from->msg, READ_BACK)) {
        if (common::json::text_at(m, "role") != "agent") continue;
        const Json& o = m.at("origin"); // read_origin_messages keeps only lines with an origin object
        // The log may hold lines for the same message id with another sender in their origin; only
        // answers to this sender are kept.
        if (common::json::text_at(o, "agent") != *from->agent) continue;
        texts.push_back(common::json::text_at(m, "text"));
    }
    if (texts.empty()) {
        log::info("[equipe] tour de collègue fini sans réponse : rien à copier", {{"agent", member}, {"msg", *from->msg}});
        return;
    }
    auto record = store::get(home, member);
    auto lead = record ? lead_of(home, member) : std::nullopt;
    if (!record || !lead) {
        log::warn("[equipe] réponse de collègue non copiée : plus dans une équipe", {{"agent", member}});
        return;
    }
    // The sender may have been deleted since; the name carried by the origin then serves.
    auto sender = store::get(home, *from->agent);
    const std::string sender_name = sender ? sender->name : from->name;
    copy_to_lead(home, lead->id, *record, sender_name, common::text::join(texts, "\n\n"), true, now_ms);
}

} // namespace dudove::team::peer
