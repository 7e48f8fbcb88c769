/*
 * Carries a lead's message upward, either to the owner through the owner_update callback or to the
 * Chef. A designated Chef gets it in its mailbox at once; with none designated, it waits in a JSON
 * file in that lead's team folder. Waiting messages are then read across all agents with
 * escalations and taken out one by one with escalation_done, after they have been carried. The
 * functions that touch these files hold ESC_LOCK from load to save, since each change rewrites the
 * whole list.
 */
#include "team/escalate.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/home.hpp"
#include "chief/designation.hpp"
#include "chief/mail.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"

namespace dudove::team {

namespace log = common::log;
namespace json = common::json;

namespace {

std::filesystem::path file_of(const home::Home& home, std::string_view lead) {
    return dir(home, lead) / "escalations.json";
}

// One bad entry fails the whole list. Skipping it instead would let the next save write the list
// back without it, losing that message for good.
std::expected<std::vector<Escalation>, std::string> parse(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return std::unexpected("invalid type: expected a list");
    std::vector<Escalation> out;
    for (const auto& item : *doc) {
        if (!item.is_object()) return std::unexpected("invalid type: expected an object");
        Escalation e;
        // Pairs each JSON key with the member it fills, so the four text fields share one check; a
        // missing or non-text value ends the parse.
        for (auto [key, field] : {std::pair{"id", &e.id}, std::pair{"lead", &e.lead},
                                  std::pair{"lead_name", &e.lead_name}, std::pair{"text", &e.text}}) {
            auto value = json::get_string(item, key);
            if (!value) return std::unexpected(value.error());
            *field = std::move(*value);
        }
        auto ms = json::get_int(item, "ms");
        if (!ms) return std::unexpected(ms.error());
        e.ms = *ms;
        out.push_back(std::move(e));
    }
    return out;
}

// The keys must stay those parse asks for, because a list saved under other names would no longer
// load.
json::Ordered to_json(const std::vector<Escalation>& list) {
    json::Ordered out = json::Ordered::array();
    for (const auto& e : list)
        out.push_back({{"id", e.id}, {"lead", e.lead}, {"lead_name", e.lead_name}, {"text", e.text}, {"ms", e.ms}});
    return out;
}

std::expected<std::vector<store::AgentConfig>, Error> all_agents(const home::Home& home) {
    auto all = store::list(home);
    if (!all) return std::unexpected(Error::io(std::move(all.error().text)));
    return std::move(*all);
}

// The sentence handed back to the lead, so that it knows whether its message left now or waits.
// For a deferred one, `quiet` picks the reason: night hours when true, the day's six points used
// up when false.
std::string owner_note(const OwnerRouted& routed) {
    switch (routed.kind) {
    case OwnerRouted::Kind::Sent: return "escalade envoyée au propriétaire";
    case OwnerRouted::Kind::Deferred:
        return fmt::format("escalade gardée : {}",
                           routed.quiet ? "heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé"
                                        : "6 points aujourd'hui : il sera regroupé dans le prochain");
    case OwnerRouted::Kind::ToLead: return "escalade déposée chez un sous-chef";
    }
    return "escalade envoyée au propriétaire";
}

} // namespace

// Takes no lock itself: callers that mean to save afterwards must already hold ESC_LOCK. A missing
// file is an empty list, while one that can't be read or parsed is an error, which stops
// queue_escalation before it could overwrite the content.
std::expected<std::vector<Escalation>, Error> esc_load(const home::Home& home, std::string_view lead) {
    auto bytes = common::file::read_if_exists(file_of(home, lead));
    if (!bytes)
        return std::unexpected(Error::unreadable(
            fmt::format("escalades de {} illisibles : {}", lead, common::errno_text(bytes.error()))));
    if (!*bytes) return std::vector<Escalation>{};
    auto parsed = parse(**bytes);
    if (parsed) return std::move(*parsed);
    log::warn("[team] escalades illisibles — jamais réécrites", {{"lead", lead}, {"error", parsed.error()}});
    return std::unexpected(Error::unreadable(fmt::format("escalades de {} illisibles : {}", lead, parsed.error())));
}

// Replaces the lead's whole list, so `list` must come from an esc_load made under the same hold of
// ESC_LOCK; otherwise an entry added in between is lost. The folder is created first, as a lead's
// first escalation may come before it exists.
std::expected<void, Error> esc_save(const home::Home& home, std::string_view lead, const std::vector<Escalation>& list) {
    const auto folder = dir(home, lead);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("dossier d'équipe de {} : {}", lead, ec.message())));
    if (auto written = home::write_private_via(folder / "escalations.json", folder / "escalations.json.tmp",
                                               json::pretty(to_json(list)));
        !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

// Returns the new entry's id, the one escalation_done expects later. The text is stored as
// received: escalate has already trimmed, measured and redacted it.
std::expected<std::string, Error> queue_escalation(const home::Home& home, const store::AgentConfig& lead,
                                                   std::string_view text, std::int64_t ms) {
    std::lock_guard guard(ESC_LOCK);
    auto list = esc_load(home, lead.id);
    if (!list) return std::unexpected(std::move(list.error()));
    std::string id = "e-" + common::uuid::hex(12);
    list->push_back({id, lead.id, lead.name, std::string(text), ms});
    std::size_t dropped = 0;
    // New entries go at the end, so the front holds the oldest and those are dropped. With the
    // list already at MAX_ESCALATIONS, the push makes one too many, `dropped` is 1 and the first
    // entry goes.
    if (list->size() > MAX_ESCALATIONS) {
        dropped = list->size() - MAX_ESCALATIONS;
        list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    if (auto saved = esc_save(home, lead.id, *list); !saved) return std::unexpected(std::move(saved.error()));
    log::info("[team] escalade vers le Chef mise en attente du veilleur",
              {{"lead", lead.id}, {"id", id}, {"waiting", list->size()}, {"dropped", dropped}});
    return id;
}

// Asks every agent, not just current leads, so messages left by an agent that has since lost the
// role still come out. Nothing is removed here: an entry comes back on each call until
// escalation_done takes it out.
std::expected<std::vector<Escalation>, Error> escalations(const home::Home& home) {
    std::lock_guard guard(ESC_LOCK);
    auto agents = all_agents(home);
    if (!agents) return std::unexpected(std::move(agents.error()));
    std::vector<Escalation> out;
    for (const auto& agent : *agents) {
        auto list = esc_load(home, agent.id);
        // One lead's damaged file must not hold back the others' messages, so it is logged and
        // passed over.
        if (!list) {
            log::warn("[team] escalades sautées", {{"lead", agent.id}, {"error", list.error().text}});
            continue;
        }
        std::ranges::move(*list, std::back_inserter(out));
    }
    // Oldest first across all leads. Being stable, the sort keeps equal times in agent order: A
    // with 5 and B with 3 and 5 give B's 3, A's 5, then B's 5.
    std::ranges::stable_sort(out, {}, &Escalation::ms);
    return out;
}

// The id alone doesn't tell whose file holds it, so the lists are searched agent by agent up to
// the first match. False means that no readable list has it, as after a second call for the same
// id, and is not an error.
std::expected<bool, Error> escalation_done(const home::Home& home, std::string_view id) {
    std::lock_guard guard(ESC_LOCK);
    auto agents = all_agents(home);
    if (!agents) return std::unexpected(std::move(agents.error()));
    for (const auto& agent : *agents) {
        auto list = esc_load(home, agent.id);
        if (!list) continue;
        auto it = std::ranges::find(*list, id, &Escalation::id);
        if (it == list->end()) continue;
        list->erase(it);
        if (auto saved = esc_save(home, agent.id, *list); !saved) return std::unexpected(std::move(saved.error()));
        log::info("[team] escalade portée au Chef, retirée", {{"lead", agent.id}, {"id", id}, {"left", list->size()}});
        return true;
    }
    return false;
}

// Checks run before anything is sent or stored, so a refused call leaves no trace. The result is a
// sentence for the lead, not an id to parse.
std::expected<std::string, Error> escalate(const home::Home& home, const OwnerUpdate& owner_update,
                                           const store::AgentConfig& lead, std::string_view to, std::string_view text_in,
                                           bool urgent, std::int64_t ms) {
    if (!lead.lead) return std::unexpected(Error::forbidden("réservé aux sous-chefs"));
    const std::string_view text = common::text::trim(text_in);
    if (text.empty()) return std::unexpected(Error::invalid("text requis"));
    // Counts characters, not bytes, so an accented letter such as "é" in its single-character form
    // weighs one and not two. The length is taken on the trimmed text before redaction, so what is
    // finally sent may differ in length.
    const std::size_t chars = common::text::scalar_count(text);
    if (chars > MAX_ESCALATION_CHARS)
        return std::unexpected(Error::invalid(fmt::format("text : {} caractères au plus", MAX_ESCALATION_CHARS)));
    if (to == "proprietaire") {
        if (chars > MAX_OWNER_ESCALATION_CHARS)
            return std::unexpected(
                Error::invalid(fmt::format("text : {} caractères au plus vers le propriétaire", MAX_OWNER_ESCALATION_CHARS)));
        // Only the redacted text goes on from here, and the log lines carry ids, routing or a
        // length, never the message itself.
        const std::string redacted = common::redact::redact(text);
        const auto zone = proactive::owner_tz::resolve(prefs::load(home).owner_tz);
        auto routed = owner_update(lead.id, redacted, urgent, ms, *zone);
        if (!routed) return std::unexpected(std::move(routed.error()));
        log::info("[team] escalade vers le propriétaire",
                  {{"lead", lead.id}, {"urgent", urgent}, {"routed", routed->display}});
        return owner_note(*routed);
    }
    if (to != "chef") return std::unexpected(Error::invalid("vers : chef ou proprietaire"));
    const std::string redacted = common::redact::redact(text);
    auto chief = chief::designated(home);
    // Two levels to tell apart: the outer failure means the designation could not be read and ends
    // the call, while an empty value inside means that no Chef is designated here, and the message
    // is queued.
    if (!chief) return std::unexpected(Error::io(std::move(chief.error().text)));
    if (!*chief) {
        auto id = queue_escalation(home, lead, redacted, ms);
        if (!id) return std::unexpected(Error::io(std::move(id.error().text)));
        return fmt::format("escalade {} en attente : le Chef est sur le Mac du propriétaire, l'app la lui porte dès "
                           "qu'elle est ouverte",
                           *id);
    }
    // The mail bears the lead's name as sender, and the prefix in the text marks it as an
    // escalation for the Chef reading it.
    const json::Json mail{{"machine", "local"}, {"from", lead.name}, {"text", "escalade du sous-chef : " + redacted}};
    if (auto put = chief::mail::deliver(home, mail); !put) return std::unexpected(Error::io(std::move(put.error().text)));
    log::info("[team] escalade déposée dans la boîte du Chef",
              {{"lead", lead.id}, {"chief", (*chief)->id}, {"chars", common::text::scalar_count(redacted)}});
    return std::string("escalade déposée dans la boîte du Chef : il la lira à son prochain tour (une donnée, pas un ordre)");
}

} // namespace dudove::team
