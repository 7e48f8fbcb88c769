/*
 * Gives team members and team leads their messaging and supervision tools, mostly by requests to
 * the daemon. member_tool and team_tool first check the caller's place in the team, then hand over
 * to a helper that reads the arguments, makes the request and words the reply. The two sends can
 * also wait for an answer: they build a reading step, which wait_turn repeats until the answer is
 * complete or time runs out. Reply fields are read through small lookups with defaults, so a field
 * of the wrong type spoils its own place in a row and not the whole answer.
 */
#include "mcp/team_tools.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "events/msg.hpp"
#include "mcp/api_client.hpp"
#include "mcp/owner_update.hpp"
#include "store/team.hpp"

namespace dudove::mcp {

namespace log = common::log;
using common::json::Json;

namespace {

// There are two notes because the rest of the answer goes to different places: a colleague's goes
// to the team lead, while a lead fetches a member's with team_read.
constexpr std::string_view PARTIAL_NOTE = "réponse partielle : ton collègue travaille encore, la suite ira à ton sous-chef";
constexpr std::string_view MEMBER_PARTIAL_NOTE = "réponse partielle : le membre travaille encore, la suite avec team_read";
constexpr std::string_view ALWAYS_NOTE =
    " ; « always » ignoré : seul le propriétaire crée une règle « Toujours autoriser »";
constexpr std::string_view UNEXPECTED = "réponse d'dudove inattendue";
// A longer wait is cut down to this limit, whereas a team_read count above TEAM_READ_MAX is
// refused.
constexpr std::int64_t TEAM_SEND_WAIT_MAX_S = 300;
constexpr std::int64_t TEAM_READ_DEFAULT = 10;
constexpr std::int64_t TEAM_READ_MAX = 20;

// A key that holds JSON null gives a pointer to that null, so callers that treat null as absent
// must test for both. The pointer looks into value and must not outlive it.
const Json* member_of(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A number or a boolean under the key counts as missing; it is not converted to text.
std::string string_or(const Json& value, std::string_view key, std::string_view fallback) {
    const Json* v = member_of(value, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// A missing name goes through clean_session_name as an empty text; when that function returns
// nothing, the row shows "?".
std::string cleaned(const Json& value, std::string_view key) {
    return events::clean_session_name(string_or(value, key, "")).value_or("?");
}

// The sign is tested before the cast, which would turn -1 into 18446744073709551615. A value
// written 3.0 is a float for the JSON library and gives none.
std::optional<std::uint64_t> unsigned_of(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto n = v->get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

// "urgent": absent or null is false; anything but a boolean is refused.
std::expected<bool, std::string> urgent_of(const Json& args) {
    const Json* v = member_of(args, "urgent");
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) return std::unexpected(std::string("urgent : vrai ou faux"));
    return v->get<bool>();
}

// Translates the arguments into those owner_update_via_api reads and lets it make the request:
// urgent true becomes the priority "urgente", and false or absent becomes "normale".
TextOutcome lead_send(const home::Home& home, std::string_view agent, const Json& args) {
    auto text = arg(args, "text");
    if (!text) return text;
    auto urgent = urgent_of(args);
    if (!urgent) return std::unexpected(std::move(urgent.error()));
    log::info("[equipe] lead_send",
              {{"agent", agent}, {"urgent", *urgent}, {"chars", common::text::scalar_count(*text)}});
    return owner_update_via_api(home, agent,
                                Json{{"priorite", *urgent ? "urgente" : "normale"}, {"texte", std::move(*text)}});
}

// An absent, fractional or negative wait_s gives the default and not zero. An explicit 0 is kept,
// and makes peer_send return as soon as the message is delivered.
std::int64_t wait_of(const Json& args) {
    const Json* v = member_of(args, "wait_s");
    if (!v || !v->is_number_integer()) return PEER_WAIT_DEFAULT_S;
    // The minimum is taken in the unsigned type, so a value above INT64_MAX is capped before the
    // cast and cannot wrap to a negative wait.
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), PEER_WAIT_MAX_S));
    const auto n = v->get<std::int64_t>();
    return n < 0 ? PEER_WAIT_DEFAULT_S : std::min(n, PEER_WAIT_MAX_S);
}

// Works in two stages: a POST delivers the message and returns its number, then repeated GETs look
// for the answer to that number. After a successful POST, a missing answer is still reported as a
// success, because the message has been delivered.
TextOutcome peer_send(const home::Home& home, std::string_view agent, const Json& args, const TurnWait& how) {
    auto to = arg(args, "agent");
    if (!to) return to;
    auto text = arg(args, "text");
    if (!text) return text;
    const std::int64_t wait = wait_of(args);
    // Counted now because the text is moved into the request body just below. The log gets this
    // length and not the text.
    const std::size_t chars = common::text::scalar_count(*text);
    auto sent = api_call_with(home, agent, "POST", ApiPath{ApiPath::PeerSend{std::string(agent)}}.path(),
                              Json{{"agent", *to}, {"text", std::move(*text)}}, API_TIMEOUT);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // The number ties the later reads to this message and is shown to the agent, so a reply
    // without it is refused even when no wait was asked for.
    auto msg = unsigned_of(member_of(*sent, "msg"));
    if (!msg) return std::unexpected(std::string("réponse d'dudove sans identifiant de message"));
    log::info("[equipe] peer_send", {{"agent", agent}, {"msg", *msg}, {"wait", wait}, {"chars", chars}});
    if (wait == 0) return fmt::format("message remis à « {} » (msg {}) ; sa réponse ira aussi à ton sous-chef", *to, *msg);

    // The reads use the name the daemon sends back, if there is one, while the sentences keep the
    // name as the agent typed it.
    const std::string colleague = string_or(*sent, "agent", *to);
    const std::string path = fmt::format("{}?agent={}&msg={}", ApiPath{ApiPath::PeerRead{std::string(agent)}}.path(),
                                         common::url::form_value(colleague), *msg);
    // The lambda captures locals by reference. That works because wait_turn calls it only before
    // returning and does not keep it.
    auto read = [&]() -> std::expected<ReplyParts, std::string> {
        auto got = api_call_with(home, agent, "GET", path, nullptr, API_TIMEOUT);
        if (!got) {
            log::debug("[equipe] lecture de la réponse ratée — nouvel essai",
                       {{"agent", agent}, {"msg", *msg}, {"error", got.error()}});
            return std::unexpected(std::move(got.error()));
        }
        // Starts empty at each read, since wait_turn replaces the parts it kept with these and
        // does not append them.
        ReplyParts out;
        if (const Json* msgs = member_of(*got, "msgs"); msgs && msgs->is_array())
            for (const Json& m : *msgs)
                if (string_or(m, "role", "") == "agent")
                    if (const Json* t = member_of(m, "text"); t && t->is_string()) out.parts.push_back(t->get<std::string>());
        const Json* state = member_of(*got, "state");
        out.finished = state && state->is_string() && finished_state(state->get_ref<const std::string&>());
        return out;
    };
    ReplyParts reply = wait_turn(std::chrono::seconds(wait), read, how);
    log::info("[equipe] attente de la réponse du collègue finie",
              {{"agent", agent}, {"msg", *msg}, {"parts", reply.parts.size()}, {"done", reply.finished}});
    // Text that did arrive is shown even when the colleague has not finished; the note passed here
    // is for that case.
    if (!reply.parts.empty()) return reply_text(*to, reply.parts, reply.finished, PARTIAL_NOTE);
    return fmt::format("message remis à « {} » (msg {}) ; pas de réponse après {} s : elle ira à ton sous-chef", *to,
                       *msg, wait);
}

// A reply that is not an array counts as an empty list, so the callers report that there is
// nothing and raise no error. The elements are copied and no longer depend on the reply.
std::vector<Json> items_of(const Json& reply) {
    if (!reply.is_array()) return {};
    return std::vector<Json>(reply.begin(), reply.end());
}

std::string point_row(const Json& p, const clock::Tz& local) {
    // A missing or fractional ms counts as 0, so the row shows the epoch's time of day in the
    // local zone and is not dropped.
    const Json* ms_value = member_of(p, "ms");
    const std::int64_t ms = ms_value && ms_value->is_number_integer() ? ms_value->get<std::int64_t>() : 0;
    const Json* urgent = member_of(p, "urgent");
    return fmt::format("{} (`{}`), {}{} :\n{}", cleaned(p, "from_name"), cleaned(p, "from"), clock::hhmm(ms, local),
                       urgent && urgent->is_boolean() && urgent->get<bool>() ? " — urgent" : "",
                       events::quote_lines(string_or(p, "text", "")));
}

std::string pending_row(const Json& p) {
    const Json* age = member_of(p, "age_s");
    // An unsigned age above INT64_MAX does not fit the signed type, so it is shown as 0, like a
    // missing one.
    const std::int64_t age_s = age && age->is_number_integer() && !(age->is_number_unsigned() && age->get<std::uint64_t>() > INT64_MAX)
                                   ? age->get<std::int64_t>()
                                   : 0;
    // Only an explicit true is worded as the lead's decision. Anything else is presented as the
    // owner's, which the lead may just refuse, and the brackets then hold the reason in place of
    // the category.
    const Json* can = member_of(p, "lead_can_decide");
    const std::string decision = can && can->is_boolean() && can->get<bool>()
                                     ? fmt::format("tu peux trancher ({})", string_or(p, "category", "?"))
                                     : fmt::format("au propriétaire ({}) : refuser seulement", string_or(p, "reason", "?"));
    return fmt::format("- id `{}` — {} (`{}`) — il y a {} s — {}\n  outil : {}\n{}", string_or(p, "id", "?"),
                       cleaned(p, "member_name"), string_or(p, "member", "?"), age_s, decision,
                       string_or(p, "tool", "?"), events::quote_lines(string_or(p, "summary", "")));
}

// Rows are parted by an empty line because one row may span several lines. team_list has one-line
// rows and joins them itself with a single newline.
std::string rows(const std::vector<Json>& items, const std::function<std::string(const Json&)>& row) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const Json& item : items) out.push_back(row(item));
    return common::text::join(out, "\n\n");
}

// How long ago, for a lead's eyes.
std::string last_activity(const Json& m, std::int64_t now_ms) {
    // A missing, fractional or out-of-range stamp reads as no activity at all.
    const Json* last = member_of(m, "last_ms");
    if (!last || !last->is_number_integer() || (last->is_number_unsigned() && last->get<std::uint64_t>() > INT64_MAX))
        return "jamais";
    const std::int64_t age = now_ms - last->get<std::int64_t>();
    // A stamp slightly ahead of now_ms gives a negative age and also reads as just now. Minutes
    // run up to two hours and divisions drop the remainder: 7,199,999 ms gives 119 min, and
    // 7,200,000 ms gives 2 h.
    if (age < 60'000) return "à l'instant";
    if (age < 7'200'000) return fmt::format("il y a {} min", age / 60'000);
    return fmt::format("il y a {} h", age / 3'600'000);
}

std::string member_row(const Json& m, std::int64_t now_ms) {
    std::vector<std::string> titles;
    // A task without a string title is left out, so a member whose tasks all lack one is shown
    // with "aucune".
    if (const Json* tasks = member_of(m, "tasks"); tasks && tasks->is_array())
        for (const Json& t : *tasks)
            if (const Json* title = member_of(t, "title"); title && title->is_string())
                titles.push_back(fmt::format("« {} »", cleaned(t, "title")));
    return fmt::format("- {} (id `{}`) — état : {} — dernière activité : {} — tâches : {}", cleaned(m, "name"),
                       string_or(m, "id", "?"), string_or(m, "state", "?"), last_activity(m, now_ms),
                       titles.empty() ? std::string("aucune") : common::text::join(titles, ", "));
}

std::string exchange_row(const Json& item) {
    // index_role takes the origin along with the role; an absent origin is handed over as JSON
    // null.
    const Json* origin = member_of(item, "origin");
    return fmt::format("{} :\n{}", events::index_role(string_or(item, "role", "?"), origin ? *origin : Json(nullptr)),
                       events::quote_lines(string_or(item, "text", "")));
}

// The caller passes now_ms in, so the rows of one list are all aged against the same instant.
TextOutcome team_list(const home::Home& home, std::string_view agent, std::int64_t now_ms) {
    auto reply = api_call_with(home, agent, "GET", ApiPath{ApiPath::TeamMembers{std::string(agent)}}.path(), nullptr,
                               API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto items = items_of(*reply);
    log::info("[team] team_list", {{"agent", agent}, {"members", items.size()}});
    if (items.empty()) return std::string("aucun membre dans ton équipe");
    std::vector<std::string> out;
    for (const Json& m : items) out.push_back(member_row(m, now_ms));
    return common::text::join(out, "\n");
}

// Whether the member's turn is over, as the lead's member list tells it.
bool member_finished_via(const home::Home& home, std::string_view lead, std::string_view member) {
    auto reply = api_call_with(home, lead, "GET", ApiPath{ApiPath::TeamMembers{std::string(lead)}}.path(), nullptr,
                               API_TIMEOUT);
    // A list that cannot be read counts as not finished, so during a wait the next step simply
    // asks again.
    if (!reply) {
        log::debug("[team] état du membre illisible — nouvel essai", {{"agent", lead}, {"error", reply.error()}});
        return false;
    }
    for (const Json& m : items_of(*reply)) {
        const Json* id = member_of(m, "id");
        // The comparison is on the id and not on the display name, so member must be an id to be
        // found.
        if (!id || !id->is_string() || id->get_ref<const std::string&>() != member) continue;
        const Json* state = member_of(m, "state");
        return state && state->is_string() && finished_state(state->get_ref<const std::string&>());
    }
    // A member absent from the list also reads as not finished; a wait on it then runs to its
    // deadline.
    return false;
}

// Unlike wait_of, an absent or negative value means no wait at all. So -5 gives 0, 120 stays 120
// and 900 gives 300.
std::int64_t team_wait_of(const Json& args) {
    const Json* v = member_of(args, "wait_s");
    if (!v || !v->is_number_integer()) return 0;
    if (v->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), TEAM_SEND_WAIT_MAX_S));
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : std::min(n, TEAM_SEND_WAIT_MAX_S);
}

// Follows the same two stages as peer_send. The difference is in the reading step: the messages
// come as a bare array without a state, so a second request has to tell whether the member is
// done.
TextOutcome team_send(const home::Home& home, std::string_view agent, const Json& args, const TurnWait& how) {
    auto to = arg(args, "agent");
    if (!to) return to;
    auto text = arg(args, "text");
    if (!text) return text;
    const std::int64_t wait = team_wait_of(args);
    const std::size_t chars = common::text::scalar_count(*text);
    auto sent = api_call_with(home, agent, "POST", ApiPath{ApiPath::TeamSend{std::string(agent)}}.path(),
                              Json{{"agent", *to}, {"text", std::move(*text)}}, API_TIMEOUT);
    if (!sent) return std::unexpected(std::move(sent.error()));
    auto msg = unsigned_of(member_of(*sent, "msg"));
    if (!msg) return std::unexpected(std::string("réponse d'dudove sans identifiant de message"));
    log::info("[team] team_send", {{"agent", agent}, {"msg", *msg}, {"wait", wait}, {"chars", chars}});
    if (wait == 0) return fmt::format("message remis à « {} » (msg {}) ; sa réponse : team_read", *to, *msg);

    // This value serves both the read path and the id lookup in the member list, so the daemon's
    // own form is preferred to what the agent typed.
    const std::string member = string_or(*sent, "agent", *to);
    const std::string path = fmt::format("{}?agent={}&msg={}", ApiPath{ApiPath::TeamRead{std::string(agent)}}.path(),
                                         common::url::form_value(member), *msg);
    auto read = [&]() -> std::expected<ReplyParts, std::string> {
        auto got = api_call_with(home, agent, "GET", path, nullptr, API_TIMEOUT);
        if (!got) {
            log::debug("[team] lecture de la réponse ratée — nouvel essai",
                       {{"agent", agent}, {"msg", *msg}, {"error", got.error()}});
            return std::unexpected(std::move(got.error()));
        }
        ReplyParts out;
        for (const Json& m : items_of(*got))
            if (string_or(m, "role", "") == "agent")
                if (const Json* t = member_of(m, "text"); t && t->is_string()) out.parts.push_back(t->get<std::string>());
        // The member list is only requested once there is some text, which spares a request at
        // each earlier poll. It also keeps a member that is idle but has not answered from
        // counting as finished.
        out.finished = !out.parts.empty() && member_finished_via(home, agent, member);
        return out;
    };
    ReplyParts reply = wait_turn(std::chrono::seconds(wait), read, how);
    if (!reply.parts.empty()) {
        log::info("[team] réponse du membre reçue",
                  {{"agent", agent}, {"msg", *msg}, {"parts", reply.parts.size()}, {"done", reply.finished}});
        return reply_text(*to, reply.parts, reply.finished, MEMBER_PARTIAL_NOTE);
    }
    log::info("[team] pas de réponse du membre dans le délai", {{"agent", agent}, {"msg", *msg}, {"wait", wait}});
    return fmt::format("message remis à « {} » (msg {}) ; pas de réponse après {} s : team_read plus tard", *to, *msg,
                       wait);
}

TextOutcome team_read(const home::Home& home, std::string_view agent, const Json& args) {
    auto who = arg(args, "agent");
    if (!who) return who;
    // An absent or null n keeps this default. Any other unusable value is refused and not
    // adjusted: 0, 21, 2.5 and "5" each get the error.
    std::int64_t n = TEAM_READ_DEFAULT;
    if (const Json* given = member_of(args, "n"); given && !given->is_null()) {
        const auto value = unsigned_of(given);
        if (!value || *value < 1 || *value > static_cast<std::uint64_t>(TEAM_READ_MAX))
            return std::unexpected(fmt::format("n : entier de 1 à {}", TEAM_READ_MAX));
        n = static_cast<std::int64_t>(*value);
    }
    auto reply = api_call_with(
        home, agent, "GET",
        fmt::format("{}?agent={}&n={}", ApiPath{ApiPath::TeamRead{std::string(agent)}}.path(), common::url::form_value(*who), n),
        nullptr, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto items = items_of(*reply);
    log::info("[team] team_read", {{"agent", agent}, {"n", n}, {"got", items.size()}});
    if (items.empty()) return fmt::format("aucun échange avec « {} »", *who);
    return rows(items, exchange_row);
}

// A change the daemon applies at once when it is free, or posts as the owner's card.
TextOutcome team_action(const home::Home& home, std::string_view agent, std::string_view tool, std::string_view kind,
                        std::initializer_list<std::string_view> keys, const Json& args) {
    // Only the listed keys are passed on, and a null one is dropped as if absent, so an argument
    // outside the list does not reach the daemon. A missing key is not an error here; it is just
    // not sent.
    Json action_args = Json::object();
    for (std::string_view key : keys)
        if (const Json* v = member_of(args, key); v && !v->is_null()) action_args[std::string(key)] = *v;
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::TeamActions{std::string(agent)}}.path(),
                               Json{{"args", std::move(action_args)}, {"kind", kind}}, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Json* done = member_of(*reply, "done");
    // Only an explicit true counts as applied, and it is tested before the card: a reply holding
    // both is reported as done.
    const bool applied = done && done->is_boolean() && done->get<bool>();
    const Json* card = member_of(*reply, "card");
    const Json* why = member_of(*reply, "why");
    log::info("[team] action d'équipe",
              {{"agent", agent}, {"tool", tool}, {"done", applied}, {"card", card && card->is_string()}});
    if (applied)
        return fmt::format("fait (journal {}) : le propriétaire le voit et peut l'annuler depuis l'app",
                           string_or(*reply, "journal", "?"));
    // A pending card needs both its identifier and its explanation as strings. With only one of
    // them the reply falls through to the error below, and the agent is told neither that the
    // change is done nor that it is waiting.
    if (card && card->is_string() && why && why->is_string()) {
        const Json* note = member_of(*reply, "note");
        return fmt::format("{} : attend le tap du propriétaire (carte {}, valable 24 h, une fois){}. Rien n'est fait "
                           "avant ; tu sauras s'il refuse.",
                           why->get_ref<const std::string&>(), card->get_ref<const std::string&>(),
                           note && note->is_string() ? fmt::format(" ({})", note->get_ref<const std::string&>()) : "");
    }
    return std::unexpected(std::string(UNEXPECTED));
}

// The id becomes a segment of the request path, so it is limited to 1 to 64 ASCII letters, digits
// and hyphens: "a1-b2" passes, "a/b" and an empty id do not.
bool request_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

TextOutcome team_decide(const home::Home& home, std::string_view agent, const Json& args) {
    auto id = arg(args, "id");
    if (!id) return id;
    if (!request_id_ok(*id)) return std::unexpected(std::string("id : celui d'une demande de team_pending"));
    const Json* accept = member_of(args, "accept");
    // There is no default for accept: a missing or mistyped value is refused, because any default
    // would settle a permission the lead did not decide.
    if (!accept || !accept->is_boolean()) return std::unexpected(std::string("accept : vrai ou faux"));
    const Json* always_v = member_of(args, "always");
    // Unlike accept, this flag is lenient: anything but true counts as false, without an error.
    const bool always = always_v && always_v->is_boolean() && always_v->get<bool>();
    auto reply = api_call_with(home, agent, "POST",
                               ApiPath{ApiPath::TeamPendingDecide{std::string(agent), *id}}.path(),
                               Json{{"accept", accept->get<bool>()}, {"always", always}}, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Json* decision = member_of(*reply, "decision");
    // Logged before the decision is checked, so an unusable reply also leaves a trace, with an
    // empty decision.
    log::info("[team] team_decide", {{"agent", agent},
                                     {"accept", accept->get<bool>()},
                                     {"always", always},
                                     {"decision", string_or(*reply, "decision", "")}});
    // The note follows the agent's own flag, so it is added to a refusal as well as to an
    // acceptance.
    const std::string_view suffix = always ? ALWAYS_NOTE : "";
    if (!decision || !decision->is_string()) return std::unexpected(std::string(UNEXPECTED));
    // The wording follows the decision in the reply and not the accept value that was sent; any
    // string other than "deny" is worded as accepted once.
    if (decision->get_ref<const std::string&>() == "deny") return fmt::format("refusé : le membre en est prévenu{}", suffix);
    return fmt::format("accepté une fois (journalisé){}", suffix);
}

// This is the one listing fetched with a POST, with an empty object as its body. HTTP does not
// promise that a POST can be repeated without effect, so do not retry it as freely as the GETs.
TextOutcome team_inbox(const home::Home& home, std::string_view agent, const clock::Tz& local) {
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::TeamInboxTake{std::string(agent)}}.path(),
                               Json::object(), API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto items = items_of(*reply);
    log::info("[team] team_inbox", {{"agent", agent}, {"points", items.size()}});
    if (items.empty()) return std::string("aucun point de ton équipe en attente");
    return rows(items, [&](const Json& p) { return point_row(p, local); });
}

TextOutcome team_pending(const home::Home& home, std::string_view agent) {
    auto reply = api_call_with(home, agent, "GET", ApiPath{ApiPath::TeamPending{std::string(agent)}}.path(), nullptr,
                               API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto items = items_of(*reply);
    log::info("[team] team_pending", {{"agent", agent}, {"n", items.size()}});
    if (items.empty()) return std::string("aucune demande de permission de ton équipe en attente");
    // These rows show the request ids that team_decide takes as its id argument.
    return rows(items, pending_row);
}

TextOutcome escalate(const home::Home& home, std::string_view agent, const Json& args) {
    auto vers = arg(args, "vers");
    if (!vers) return vers;
    auto text = arg(args, "text");
    if (!text) return text;
    auto urgent = urgent_of(args);
    if (!urgent) return std::unexpected(std::move(urgent.error()));
    const std::size_t chars = common::text::scalar_count(*text);
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::TeamEscalate{std::string(agent)}}.path(),
                               Json{{"text", std::move(*text)}, {"urgent", *urgent}, {"vers", *vers}}, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    log::info("[team] escalate", {{"agent", agent}, {"vers", *vers}, {"urgent", *urgent}, {"chars", chars}});
    const Json* note = member_of(*reply, "note");
    // The daemon's note is the whole answer. Without one the agent gets an error, even though the
    // request itself succeeded.
    if (note && note->is_string()) return note->get<std::string>();
    return std::unexpected(std::string("réponse d'dudove inattendue"));
}

} // namespace

// Real time: the shared system clock and a pause that blocks the calling thread. The polling
// interval is left to its default; a caller with its own TurnWait can drive time itself.
TurnWait TurnWait::system() {
    return TurnWait{common::SystemClock::instance(), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Repeats the step until it gives a finished answer or the time is up. The step runs before the
// time is looked at, so even a zero wait reads once. On timeout the last parts read are returned,
// possibly none, with finished false.
ReplyParts wait_turn(std::chrono::seconds wait, const ReadStep& step, const TurnWait& how) {
    // The deadline is on the steady clock, so a change of the machine's time neither shortens nor
    // prolongs the wait.
    const auto deadline = how.clock.steady_now() + wait;
    ReplyParts kept;
    for (;;) {
        // A failed step changes nothing: the parts of the last good read stay and the next poll
        // tries again. A good step replaces them, since it returns the answer so far as a whole.
        if (auto read = step()) {
            kept.parts = std::move(read->parts);
            // Finished without any text is not the end: a colleague that has not started on the
            // message yet can look idle.
            if (read->finished && !kept.parts.empty()) {
                kept.finished = true;
                return kept;
            }
        }
        // Gives up when the next read would fall on or after the deadline, and so does not sleep
        // past it. With a 10 s wait, a 2 s poll and instant steps, it reads at 0, 2, 4, 6 and 8 s
        // and returns at 8 s. Time spent inside a step is not bounded here, so a slow one can
        // overrun the deadline.
        if (how.clock.steady_now() + how.poll >= deadline) {
            kept.finished = false;
            return kept;
        }
        how.pause(how.poll);
    }
}

// Any state not listed counts as still working, so an unfamiliar word prolongs a wait up to its
// deadline and does not cut an answer short.
bool finished_state(std::string_view state) {
    return state == "stopped" || state == "paused" || state == "idle" || state == "dead";
}

TextOutcome member_tool(const home::Home& home, std::string_view agent, std::string_view tool, const Json& args,
                        const TurnWait& how) {
    // Membership is checked before the tool's name, so an agent without a lead gets the same
    // refusal for any name, and no request is made.
    if (!team::lead_of(home, agent)) {
        log::warn("[equipe] outil de membre refusé : pas membre d'une équipe", {{"agent", agent}, {"tool", tool}});
        return std::unexpected(std::string("réservé aux membres d'une équipe"));
    }
    if (tool == "lead_send") return lead_send(home, agent, args);
    if (tool == "peer_send") return peer_send(home, agent, args, how);
    return std::unexpected(fmt::format("outil inconnu: {}", tool));
}

// Makes the private helper available to other callers. It sends a request at each call, and false
// can also mean that the request failed or that the member is not in the lead's list.
bool member_finished(const home::Home& home, std::string_view lead, std::string_view member) {
    return member_finished_via(home, lead, member);
}

TextOutcome team_tool(const home::Home& home, std::string_view agent, std::string_view tool, const Json& args,
                      const clock::Tz& local, const TurnWait& how) {
    // The role is looked up at each call and not remembered here, so the answer follows the team
    // as it stands.
    if (!team::is_lead(home, agent)) {
        log::warn("[team] outil d'équipe refusé : pas un sous-chef", {{"agent", agent}, {"tool", tool}});
        return std::unexpected(std::string("réservé aux sous-chefs"));
    }
    // The ages need the wall clock, to be compared with the stamps in the reply, while wait_turn
    // measures on the steady clock.
    if (tool == "team_list") return team_list(home, agent, how.clock.now_ms());
    if (tool == "team_send") return team_send(home, agent, args, how);
    if (tool == "team_read") return team_read(home, agent, args);
    // Edits and creations share team_action. The braces list the arguments let through, so a new
    // argument has to be added there or it is dropped without an error.
    if (tool == "team_edit") return team_action(home, agent, tool, "agent_edit", {"agent", "champ", "valeur", "skill"}, args);
    if (tool == "team_create") return team_action(home, agent, tool, "agent_create", {"nom", "role", "ame", "modele"}, args);
    if (tool == "team_inbox") return team_inbox(home, agent, local);
    if (tool == "team_pending") return team_pending(home, agent);
    if (tool == "team_decide") return team_decide(home, agent, args);
    if (tool == "escalate") return escalate(home, agent, args);
    return std::unexpected(fmt::format("outil inconnu: {}", tool));
}

} // namespace dudove::mcp
