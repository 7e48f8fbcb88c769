// The mail courier: the Chief's outbox carried to agents, looks and actions.
#include "chief/chief_watch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/text.hpp"
#include "chief/chief_actions.hpp"
#include "chief/chief_fields.hpp"

namespace app::chief::chief_watch {

// Named, so that the helpers of the watcher's other files, built in the same batch, never meet these.
namespace courier {
namespace {

// Used twice, as the limit of a "read" request and as the figure in the text sent when those
// messages hold nothing to show, so that the text names the number really asked for.
constexpr std::size_t READ_LIMIT = 10;
// Ten minutes, compared with an entry's age by tell_waiting: 599,999 ms stays silent, 600,000 ms
// is told.
constexpr std::int64_t WAITING_NOTICE_MS = 600'000;

// Entries of these kinds leave carry early, for chief_actions::run. The size must match the list:
// a 6 left after removing a name would add an empty view, and an entry whose kind is "" would then
// count as an action.
constexpr std::array<std::string_view, 6> ACTION_KINDS = {"session_read", "session_send", "session_open",
                                                          "agent_create", "agent_edit", "sessions"};

bool is_action_kind(std::string_view kind) { return std::ranges::find(ACTION_KINDS, kind) != ACTION_KINDS.end(); }

// The "text" of the agent's own messages, notices left out, one blank line between them.
std::string agent_texts(const Json& messages) {
    std::vector<std::string> texts;
    if (!messages.is_array()) return {};
    for (const Json& m : messages) {
        const std::string* text = fields::text(m, "text");
        if (fields::text_is(m, "role", "agent") && !fields::is_true(m, "notice") && text) texts.push_back(*text);
    }
    return common::text::join(texts, "\n\n");
}

// One outbox entry while it is being carried. `raw` refers into the array held by run, so an Entry
// must not outlive that pass; the texts are copies, with `machine` already defaulted to "local".
struct Entry {
    const Json& raw;
    std::string id;
    std::string kind;
    std::string to;
    std::string machine;
    bool wake = false;
};

// One pass over the outbox; the state, the cache and the tick's clock are the tick's.
class Courier {
public:
    // Everything but the clock is held by reference, so a Courier must not outlive the call that
    // builds it. `now` is copied: all the entries of a pass are aged against the same instant.
    Courier(Link& link, chief_actions::Sessions& sessions, const std::vector<std::string>& machines, MailState& state,
            std::int64_t now, AgentsCache& agents)
        : link_(link), sessions_(sessions), machines_(machines), state_(state), now_(now), agents_(agents) {}

    // Entries are carried in the outbox's order, and the first error ends the pass. Those not
    // reached are not touched, so they are still in the outbox for a later pass.
    std::expected<void, common::Error> run() {
        auto outbox = link_.call("local", "GET", "/chief/outbox", std::nullopt);
        if (!outbox) return std::unexpected(outbox.error());
        if (outbox->status >= 300) return std::unexpected(fields::status_error("GET /chief/outbox", outbox->status));
        // A body that is not an array counts as an empty outbox.
        const Json entries = outbox->body.is_array() ? outbox->body : Json::array();
        // Done before any carrying, so that tell_waiting searches a list already cut down to the
        // entries still queued.
        forget_gone(entries);
        if (!entries.empty()) log::info(fields::LOG, "courrier du chef à distribuer", {{"n", entries.size()}});
        for (const Json& raw : entries)
            if (auto carried = carry(raw); !carried) return carried;
        return {};
    }

private:
    // Keeps the told ids bounded by the outbox: with "a" and "b" told and only "b" still queued,
    // "a" goes. Only the memory changes here; the list is written by the next save of the state.
    void forget_gone(const Json& entries) {
        std::erase_if(state_.waiting_told, [&](const std::string& id) {
            return std::ranges::none_of(entries, [&](const Json& e) {
                const std::string* eid = fields::text(e, "id");
                return eid && *eid == id;
            });
        });
    }

    // An error from here comes from the local daemon, when a text could not be posted to the inbox
    // or an entry could not be deleted. A silent machine, a skipped entry or a failed action
    // returns success, so that the entries behind it still get their turn.
    std::expected<void, common::Error> carry(const Json& raw) {
        const std::string *id = fields::text(raw, "id"), *kind = fields::text(raw, "kind"), *to = fields::text(raw, "to");
        if (!id || !kind || !to) {
            log::warn(fields::LOG, "courrier illisible ignoré");
            return {};
        }
        // Tested ahead of the id, machine and agent checks below, which therefore do not apply to
        // actions. This class does not delete an action's entry either.
        if (is_action_kind(*kind)) {
            run_action(raw, *id, *kind);
            return {};
        }
        const std::string* named = fields::text(raw, "machine");
        Entry e{raw, *id, *kind, *to, named && !named->empty() ? *named : std::string("local")};
        // The id becomes part of the DELETE path in remove, and refuse ends with remove. An id
        // that fails here can thus be neither delivered nor refused, only logged and left.
        if (!safe_id(e.id)) {
            log::warn(fields::LOG, "courrier à l'identifiant illisible ignoré", {{"machine", e.machine}, {"agent", e.to}});
            return {};
        }
        // Set before the first possible refusal, since refuse passes it to the inbox. Only a
        // "send" that did not come from mail wakes; the answers to "look" and "read" are posted
        // without it.
        e.wake = e.kind == "send" && !fields::is_true(raw, "from_mail");
        // Comes before any call to the machine, so that an unknown name costs no request and is
        // answered with the list of known ones.
        if (std::ranges::find(machines_, e.machine) == machines_.end())
            return refuse(e, fmt::format("machine « {} » inconnue ; machines : {}", e.machine, common::text::join(machines_, ", ")));
        // A look is addressed by its own name, not by an agent, so it skips the agents' list; the
        // name goes straight into a route path and must pass safe_id first.
        if (e.kind == "look") {
            if (!safe_id(e.to)) return refuse(e, fmt::format("regard « {} » inconnu", e.to));
            return deliver(e, e.to);
        }
        // Checked before the agents are listed: an unknown kind is refused at once, even when its
        // machine does not answer.
        if (e.kind != "send" && e.kind != "read") return refuse(e, fmt::format("genre « {} » inconnu", e.kind));
        auto list = cached_agents(link_, agents_, e.machine);
        // No list means that the machine was silent or answered with a status other than 200.
        // Refusing here would delete the entry, so it is kept for a later pass, and the Chief is
        // told once the wait is long enough.
        if (!list) {
            log::info(fields::LOG, "livraison du courrier",
                      {{"id", e.id}, {"machine", e.machine}, {"agent", e.to}, {"kind", e.kind}, {"result", "en attente"}});
            tell_waiting(link_, state_, raw, e.machine, now_);
            return {};
        }
        auto agent = resolve_agent(*list, e.to);
        if (!agent) return refuse(e, agent.error().text);
        return deliver(e, *agent);
    }

    void run_action(const Json& raw, const std::string& id, const std::string& kind) {
        // Actions share the tick's cache: a machine already listed for a message is not asked
        // again for an action.
        const chief_actions::AgentsLookup lookup = [this](const std::string& machine) {
            return cached_agents(link_, agents_, machine);
        };
        // A failure is logged and goes no further; returning it would stop the entries that
        // follow.
        if (auto done = chief_actions::run(link_, sessions_, raw, machines_, lookup); !done)
            log::warn(fields::LOG, "[chief] action interrompue", {{"id", id}, {"kind", kind}, {"error", done.error()}});
    }

    // The last message id of the agent's conversation before the delivery: none when unanswered.
    std::optional<std::uint64_t> marker(const Entry& e, const std::string& agent) {
        // Must run before the message is posted, or the last id could already be that of the
        // message or of its reply. An empty conversation gives 0, as does a last message without a
        // usable id; a last id of 41 gives 41. Nothing at all means that the id is unknown, which
        // follow treats differently from 0.
        auto last = link_.call(e.machine, "GET", fmt::format("/agents/{}/messages?limit=1", agent), std::nullopt);
        if (!last || last->status != 200) return std::nullopt;
        if (!last->body.is_array() || last->body.empty()) return 0;
        return fields::non_negative_at(last->body.back(), "id").value_or(0);
    }

    std::expected<Reply, common::Error> carry_call(const Entry& e, const std::string& target) {
        if (e.kind == "send")
            return link_.call(e.machine, "POST", fmt::format("/agents/{}/message", target),
                              Json{{"text", fields::or_null(e.raw, "text")}, {"from_agent", "Chef"}, {"hops", 1}});
        if (e.kind == "read")
            return link_.call(e.machine, "GET", fmt::format("/agents/{}/messages?limit={}", target, READ_LIMIT),
                              std::nullopt);
        // Reached only for "look": carry lets no other kind through to deliver.
        return link_.call(e.machine, "GET", fmt::format("/chief/look/{}", target), std::nullopt);
    }

    // What the Chief is to read about this delivery. Nothing is returned for an accepted "send",
    // whose reply is followed instead. Error statuses become texts too, because the entry is
    // deleted afterwards and this is how the Chief learns of the failure.
    std::optional<std::string> chief_text(const Entry& e, const std::string& target, const Reply& r) {
        if (e.kind == "send") {
            if (r.status < 300) return std::nullopt;
            return fmt::format("message {} non remis à {} (code {})", e.id, target, r.status);
        }
        if (e.kind == "look") {
            if (r.status >= 300) return fmt::format("regard {} non fait (code {})", target, r.status);
            const std::string* text = fields::text(r.body, "text");
            return text ? *text : std::string("?");
        }
        if (r.status >= 300) return fmt::format("messages de {} non lus (code {})", target, r.status);
        std::string text = agent_texts(r.body);
        // Ten messages may well have been read and still leave nothing here, since agent_texts
        // drops notices and what others wrote.
        if (common::text::trim(text).empty())
            return fmt::format("aucun message de {} parmi les {} derniers", target, READ_LIMIT);
        return text;
    }

    // `target` is the resolved agent id, or the look's name.
    std::expected<void, common::Error> deliver(const Entry& e, const std::string& target) {
        // Taken before carry_call, for the reason given in marker; the other kinds expect no reply
        // and skip the extra request.
        const std::optional<std::uint64_t> before = e.kind == "send" ? marker(e, target) : std::nullopt;
        auto answer = carry_call(e, target);
        // No answer at all keeps the entry, whereas an answer with an error status is final: a 404
        // is told to the Chief and the entry is removed.
        if (!answer) {
            log::info(fields::LOG, "livraison du courrier",
                      {{"id", e.id},
                       {"machine", e.machine},
                       {"agent", target},
                       {"kind", e.kind},
                       {"result", "en attente"},
                       {"error", answer.error()}});
            tell_waiting(link_, state_, e.raw, e.machine, now_);
            return {};
        }
        // Posted before the removal: if the inbox fails, the function returns with the entry still
        // in the outbox, and the text can be produced again.
        if (auto text = chief_text(e, target, *answer))
            if (auto posted = post_inbox(link_, e.machine, target, *text, e.wake); !posted) return posted;
        // The expected reply is saved before the entry is deleted, so that a stop between the two
        // does not lose the trace of the message.
        if (e.kind == "send" && answer->status < 300) follow(e, target, *answer, before);
        if (auto removed = remove(e.id); !removed) return removed;
        log::info(fields::LOG, "livraison du courrier",
                  {{"id", e.id},
                   {"machine", e.machine},
                   {"agent", target},
                   {"asked", e.to},
                   {"kind", e.kind},
                   {"code", answer->status},
                   {"result", answer->status < 300 ? "remis" : "refusé par la machine"}});
        return {};
    }

    void follow(const Entry& e, const std::string& agent, const Reply& answer, std::optional<std::uint64_t> before) {
        Pending wait;
        wait.msg = fields::non_negative_at(answer.body, "msg");
        // The id given by the machine for this very message is the better mark: with "msg" at 57
        // the wait starts after 57, whatever `before` says. Otherwise the last id seen before the
        // post, say 41, is used.
        if (wait.msg) {
            wait.after_id = *wait.msg;
        } else if (before) {
            wait.after_id = *before;
        } else {
            // With neither mark there is no telling old messages from a reply, so no wait is
            // recorded. The message itself was delivered, and deliver goes on to remove the entry.
            log::warn(fields::LOG, "[chef-courrier] repère du message introuvable : réponse non suivie",
                      {{"id", e.id}, {"machine", e.machine}, {"agent", agent}});
            return;
        }
        wait.machine = e.machine;
        wait.dest = agent;
        wait.outbox = e.id;
        wait.sent_ms = now_;
        // Mirrors the rule for `wake`: a message that came from mail does not wake the Chief.
        wait.no_wake = fields::is_true(e.raw, "from_mail");
        log::info(fields::LOG, "[chef-courrier] réponse attendue",
                  {{"id", e.id},
                   {"machine", e.machine},
                   {"agent", agent},
                   {"after_id", wait.after_id},
                   {"by_msg", wait.msg.has_value()},
                   {"no_wake", wait.no_wake}});
        state_.pending.push_back(std::move(wait));
        link_.save_mail_state(state_);
    }

    std::expected<void, common::Error> remove(const std::string& id) {
        auto done = link_.call("local", "DELETE", fmt::format("/chief/outbox/{}", id), std::nullopt);
        if (!done) return std::unexpected(done.error());
        if (done->status >= 300) return std::unexpected(fields::status_error("DELETE outbox", done->status));
        return {};
    }

    // Tells the Chief why, then deletes the entry, in that order: if the post fails, the entry
    // stays and is refused again on a later pass. The text is signed "veilleur", not with the
    // addressee's name, which may not exist.
    std::expected<void, common::Error> refuse(const Entry& e, const std::string& why) {
        log::warn(fields::LOG, "livraison du courrier",
                  {{"id", e.id},
                   {"machine", e.machine},
                   {"agent", e.to},
                   {"kind", e.kind},
                   {"result", "non remis"},
                   {"why", why}});
        const std::string text = fmt::format("courrier {} ({}) non remis : {}", e.id, e.kind, why);
        if (auto posted = post_inbox(link_, e.machine, "veilleur", text, e.wake); !posted) return posted;
        return remove(e.id);
    }

    Link& link_;
    chief_actions::Sessions& sessions_;
    const std::vector<std::string>& machines_;
    // Changed by forget_gone, follow and tell_waiting; the last two also save it.
    MailState& state_;
    std::int64_t now_;
    AgentsCache& agents_;
};

// An agent as resolve_agent compares it; `name` is empty when the daemon gave none.
struct Candidate {
    std::string id;
    std::string name;
};

// Keeps the daemon's order. Items without a text id are dropped, since nothing could be sent to
// them, and a value that is not an array gives no candidates.
std::vector<Candidate> candidates_of(const Json& agents) {
    std::vector<Candidate> out;
    if (!agents.is_array()) return out;
    for (const Json& a : agents) {
        const std::string* id = fields::text(a, "id");
        if (!id) continue;
        const std::string* name = fields::text(a, "name");
        out.push_back({*id, name ? *name : std::string()});
    }
    return out;
}

// The list put into refusals, so that the Chief can correct the name: "a1 (Scribe), b2" for two
// agents of which the second has no name.
std::string shown(const std::vector<Candidate>& candidates) {
    if (candidates.empty()) return "aucun";
    std::vector<std::string> parts;
    for (const auto& c : candidates) parts.push_back(c.name.empty() ? c.id : fmt::format("{} ({})", c.id, c.name));
    return common::text::join(parts, ", ");
}

// An id that matched is sent back only when it may go into a route path.
std::expected<std::string, common::Error> checked(const std::string& id) {
    if (!safe_id(id)) return std::unexpected(common::Error::invalid(fmt::format("identifiant d'agent invalide : {}", id)));
    return id;
}

} // namespace
} // namespace courier

std::expected<void, common::Error> mail(Link& link, chief_actions::Sessions& sessions,
                                      const std::vector<std::string>& machines, MailState& state, std::int64_t now,
                                      AgentsCache& agents) {
    return courier::Courier(link, sessions, machines, state, now, agents).run();
}

// The post goes to the local daemon whatever `machine` is; that name is only a field of the body.
// "wake" is left out rather than sent as false.
std::expected<void, common::Error> post_inbox(Link& link, const std::string& machine, const std::string& from,
                                            const std::string& text, bool wake) {
    Json body{{"machine", machine}, {"from", from}, {"text", text}};
    if (wake) body["wake"] = true;
    auto posted = link.call("local", "POST", "/chief/inbox", body);
    if (!posted) return std::unexpected(posted.error());
    if (posted->status >= 300) return std::unexpected(fields::status_error("POST /chief/inbox", posted->status));
    return {};
}

void tell_waiting(Link& link, MailState& state, const Json& entry, const std::string& machine, std::int64_t now) {
    const std::string* id = fields::text(entry, "id");
    const auto at = fields::time_at(entry, "at_ms");
    // Without a positive time there is no age to measure. With a clock that is not negative, this
    // also keeps the subtraction below from overflowing.
    if (!id || !at || *at <= 0) return;
    const std::int64_t waited = now - *at;
    if (waited < courier::WAITING_NOTICE_MS) return;
    if (std::ranges::find(state.waiting_told, *id) != state.waiting_told.end()) return;
    // Whole minutes, rounded down: a wait of 725,000 ms is told as 12 min.
    const std::string text =
        fmt::format("machine {} injoignable depuis {} min, message {} en attente", machine, waited / 60'000, *id);
    // The id joins waiting_told only after a successful post, so a failed notice is tried again at
    // the next call, while a told one is not repeated as long as its entry is queued.
    if (auto posted = post_inbox(link, machine, "veilleur", text, !fields::is_true(entry, "from_mail")); !posted) {
        log::warn(fields::LOG, "[chef-courrier] courrier en attente : non dit au chef",
                  {{"id", *id}, {"machine", machine}, {"error", posted.error()}});
        return;
    }
    state.waiting_told.push_back(*id);
    link.save_mail_state(state);
    log::info(fields::LOG, "[chef-courrier] courrier en attente : dit au chef", {{"id", *id}, {"machine", machine}});
}

std::optional<Json> agents_of(Link& link, const std::string& machine) {
    auto listed = link.call(machine, "GET", "/agents", std::nullopt);
    if (!listed) {
        log::debug(fields::LOG, "agents de la machine non lus, injoignable", {{"machine", machine}, {"error", listed.error()}});
        return std::nullopt;
    }
    if (listed->status != 200) {
        log::warn(fields::LOG, "agents de la machine non lus", {{"machine", machine}, {"code", listed->status}});
        return std::nullopt;
    }
    return std::move(listed->body);
}

// A failed listing is cached like a good one: a machine that did not answer is asked once per
// cache, not once per entry, and its other messages wait without a new request.
std::optional<Json> cached_agents(Link& link, AgentsCache& agents, const std::string& machine) {
    if (auto it = agents.find(machine); it != agents.end()) return it->second;
    return agents.emplace(machine, agents_of(link, machine)).first->second;
}

// Three tries, from the strictest to the loosest: exact id, id without regard to ASCII case, then
// name. An agent's id therefore wins over another agent's identical name.
std::expected<std::string, common::Error> resolve_agent(const Json& agents, std::string_view name) {
    const std::vector<courier::Candidate> candidates = courier::candidates_of(agents);
    const std::string asked(common::text::trim(name));
    // Goes through the whole list before case is ignored, so "a1" finds a1 even when A1 is listed
    // first.
    for (const auto& c : candidates)
        if (c.id == asked) return courier::checked(c.id);
    for (const auto& c : candidates)
        if (common::text::ascii_iequals(c.id, asked)) return courier::checked(c.id);
    const std::string key = name_key(asked);
    std::vector<const courier::Candidate*> matches;
    // Unnamed agents are left out, or a blank request, whose key is empty, would match them.
    for (const auto& c : candidates)
        if (!c.name.empty() && name_key(c.name) == key) matches.push_back(&c);
    if (matches.size() == 1 && safe_id(matches.front()->id)) return matches.front()->id;
    if (matches.empty())
        return std::unexpected(common::Error::not_found(
            fmt::format("agent « {} » inconnu ; agents de la machine : {}", asked, courier::shown(candidates))));
    return std::unexpected(common::Error::conflict(
        fmt::format("nom « {} » porté par plusieurs agents ; donne l'identifiant : {}", asked, courier::shown(candidates))));
}

// The form under which names are compared: "  Le\tGrand  Scribe " gives "le grand scribe". A run
// of white space is only noted in `gap` and becomes one space when a further character arrives,
// which is why none remains at either end.
std::string name_key(std::string_view text) {
    std::string words;
    std::size_t pos = 0;
    bool gap = false;
    while (pos < text.size()) {
        // next_scalar also moves `pos` forward, which is what ends the loop.
        const char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) {
            gap = !words.empty();
            continue;
        }
        if (gap) words.push_back(' ');
        gap = false;
        common::text::append_utf8(words, c);
    }
    return common::text::to_lower(words);
}

// Tells a report from real work by its name: "Bilan.md" and "README" are reports, "bilan.pdf" is
// not, nor is "notes.v2.md", whose stem is "notes.v2" because the last dot decides. The stems must
// be written in lower case, as they are compared with the lowered name.
bool is_report_name(std::string_view name) {
    static constexpr std::array<std::string_view, 12> STEMS = {
        "note", "notes", "bilan", "readme", "resume", "résumé", "rapport", "blocage", "lisezmoi", "compterendu",
        "compte-rendu", "compte_rendu"};
    const std::string lowered = common::text::to_lower(name);
    std::string_view stem = lowered;
    if (const auto dot = lowered.rfind('.'); dot != std::string::npos) {
        const std::string_view ext = std::string_view(lowered).substr(dot + 1);
        if (ext != "md" && ext != "txt" && ext != "markdown") return false;
        stem = std::string_view(lowered).substr(0, dot);
    }
    return std::ranges::find(STEMS, stem) != STEMS.end();
}

} // namespace app::chief::chief_watch
