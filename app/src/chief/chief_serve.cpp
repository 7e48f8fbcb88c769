// Serving one of the Chief's requests: claim, pass, judgement and close.
#include <algorithm>
#include <span>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/text.hpp"
#include "chief/chief_fields.hpp"
#include "chief/chief_watch.hpp"

namespace app::chief::chief_watch {

// Private to this file: the watcher's files are compiled in batches.
namespace serving {
namespace {

// Opens the notes built by pas_pu, for requests that end blocked.
constexpr std::string_view PAS_PU = "⚠️ pas pu : ";
constexpr std::string_view CARD_REFUSED_RAISON = "hôtes réseau refusés (adresse locale, privée ou retirée par toi)";
constexpr std::string_view CARD_REFUSED_IL_FAUT = "ajoute l'hôte au Chef dans la page Chef si tu le veux, puis redemande";
// Replaces the advice given by the pass when it reported hosts without a network request.
constexpr std::string_view SIGNALED_IL_FAUT =
    "si tu les veux, ajoute ces hôtes au Chef dans la page Chef, puis clique « Relancer »";
constexpr std::string_view NOTE_IL_FAUT = "regarde la demande dans la page Chef";
constexpr std::string_view NO_LIVRABLE = "réponse dans la note";
// Used after a relaunch that was refused again, when the pass gave no advice of its own.
constexpr std::string_view RELAUNCHED_IL_FAUT =
    "vérifie ces hôtes (ou le service lui-même) dans la page Chef, puis relance la tâche";
constexpr std::string_view NO_CARD_IL_FAUT = "ajoute ces hôtes au Chef dans la page Chef : la tâche repart seule";
constexpr std::string_view REFRESH_RAISON = "fichier changé depuis la demande";
constexpr std::string_view UNREACHABLE = "machine injoignable";

// The id goes into the path as it is, so run_task checks it with safe_id before any path is built.
std::string task_path(const std::string& id, std::string_view what) { return fmt::format("/chief/tasks/{}/{}", id, what); }

// The pass lives on the "local" link, whatever machine the request came from. The result is only
// logged: a failed removal does not stop the close, and a second call for the same id is tolerated
// by the callers.
void put_away(Link& link, const std::string& id) {
    auto closed = link.call("local", "DELETE", "/chief/jobs/" + id, std::nullopt);
    app::log::debug(fields::LOG, "passe rangée", {{"id", id}, {"ok", closed.has_value()}});
}

std::string pas_pu(std::string_view raison, std::string_view il_faut) {
    return fmt::format("{}{} — ce qu'il faut : {}", PAS_PU, raison, il_faut);
}

// The hosts go on a line of their own that starts with REFUSED_LINE. defang quotes lines with the
// same start in the texts given to it, so they are not confused with the one added here.
std::string with_refused_line(std::string_view raison, std::string_view il_faut, const std::vector<std::string>& hosts) {
    return fmt::format("{}\n{}{}", pas_pu(raison, il_faut), fields::REFUSED_LINE, fields::joined(hosts));
}

// The most precise cause wins: the transport error if there was no reply, then the "error" text of
// the body, then the bare status number.
std::string error_of(const std::expected<Reply, common::Error>& reply) {
    if (!reply) return reply.error().text;
    if (const std::string* error = fields::text(reply->body, "error")) return *error;
    return std::to_string(reply->status);
}

// Guards what is repeated to the Chief: a state outside this list is ignored by close_then_tell in
// favour of the one asked for.
bool known_state(std::string_view etat) {
    for (std::string_view s : {"attente", "validation", "en_cours", "faite", "bloquee", "echouee", "refusee", "expiree"})
        if (etat == s) return true;
    return false;
}

// Settles the request on its machine, then tells the Chief what that machine recorded: a close that
// did not take is told as still in progress, never as the outcome asked for.
std::expected<Reply, common::Error> close_then_tell(Link& link, const std::string& machine, const std::string& id,
                                                  const Json& request, std::string_view etat, const std::string& note,
                                                  const Json& extra) {
    // Two flags carry the outcome. "faite" sets ok, "bloquee" sets bloquee, and any other state,
    // such as "echouee", sends both as false.
    auto closed = link.call(machine, "POST", task_path(id, "finish"),
                            Json{{"ok", etat == "faite"}, {"bloquee", etat == "bloquee"}, {"note", note}});
    // The machine has the last word: if "faite" was asked and it recorded "validation", the Chief
    // is told "validation". Without a known state in the body, the one asked for is told.
    if (closed && closed->status < 300) {
        const std::string* recorded = fields::text(closed->body, "etat");
        notice_with(link, machine, request, recorded && known_state(*recorded) ? std::string_view(*recorded) : etat,
                    extra);
        return closed;
    }
    const std::string why = error_of(closed);
    app::log::warn(fields::LOG, "tâche non close sur sa machine",
                   {{"machine", machine}, {"id", id}, {"etat", etat}, {"code", closed ? closed->status : 0}, {"why", why}});
    // `extra` is left out here, because it describes an outcome that was not recorded.
    notice(link, machine, request, "en_cours",
           fmt::format("fin « {} » non enregistrée par la machine ({}) : la demande reste en cours", etat, why));
    return closed;
}

// Names at most three items and counts the rest: five give "a, b, c et 2 autre(s)". An empty list
// points to the note instead.
std::string livrable_text(const std::vector<std::string>& livrables) {
    if (livrables.empty()) return std::string(NO_LIVRABLE);
    const std::size_t shown = std::min<std::size_t>(livrables.size(), 3);
    std::string text = common::text::join(std::span(livrables.data(), shown), ", ");
    if (livrables.size() > 3) text += fmt::format(" et {} autre(s)", livrables.size() - 3);
    return text;
}

// The blocage alone decides between done and blocked. A pass that left files but reports a blocage
// still ends as "bloquee".
void delivered(Link& link, const std::string& machine, const std::string& id, const Json& request, const Outcome& outcome) {
    if (!outcome.blocage) {
        app::log::info(fields::LOG, "tâche faite avec livrable", {{"machine", machine}, {"id", id}, {"livrables", outcome.livrables.size()}});
        finish_with(link, machine, id, request, "faite", outcome.note, Json{{"livrable", livrable_text(outcome.livrables)}});
        return;
    }
    app::log::warn(fields::LOG, "tâche bloquée : passe finie sans livrer",
                   {{"machine", machine}, {"id", id}, {"livrables", outcome.livrables.size()}});
    // Copies, since the reported hosts below may rewrite both before they go into the note and the
    // notice.
    std::string raison = outcome.blocage->raison;
    std::optional<std::string> il_faut = outcome.blocage->il_faut;
    // These hosts are only quoted to the reader, nothing adds them. The advice from the pass is
    // then replaced, because adding the hosts by hand is what is needed.
    if (!outcome.hotes_signales.empty()) {
        app::log::warn(fields::LOG, "hôtes signalés sans demande réseau : cités, non ajoutés",
                       {{"machine", machine}, {"id", id}, {"hosts", fields::joined(outcome.hotes_signales)}});
        raison = fmt::format("{} — hôtes signalés, non ajoutés : {}", raison, fields::joined(outcome.hotes_signales));
        il_faut = std::string(SIGNALED_IL_FAUT);
    }
    // Text coming from the pass goes through defang, so that none of its lines can stand as a
    // refused-hosts line in the note. A missing il_faut becomes a general hint here but stays null
    // in the extra fields.
    const std::string note = fmt::format("{}\n{}", pas_pu(defang(raison), defang(il_faut.value_or(std::string(NOTE_IL_FAUT)))),
                                         defang(outcome.note));
    finish_with(link, machine, id, request, "bloquee", note,
                Json{{"raison", raison}, {"il_faut", il_faut ? Json(*il_faut) : Json(nullptr)}});
}

// The full text goes to the machine as the note, while the Chief's notice gets only the category
// as its reason.
void failed(Link& link, const std::string& machine, const std::string& id, const Json& request, const Other& failure) {
    const std::string category = failure.pass ? "passe" : "relais";
    const std::string& text = failure.text;
    app::log::warn(fields::LOG, "tâche en échec", {{"machine", machine}, {"id", id}, {"category", category}});
    finish(link, machine, id, request, text, category);
}

// The requester's daemon re-reads the changed files and decides what becomes of the request.
void changed(Link& link, const std::string& machine, const std::string& id, const Json& request) {
    // Removal is asked for before the refresh, because the refresh may hand the request back to be
    // served again under the same id.
    put_away(link, id);
    auto refreshed = link.call(machine, "POST", task_path(id, "refresh"), Json::object());
    if (refreshed && refreshed->status == 200) {
        const std::string* told = fields::text(refreshed->body, "etat");
        // Only the three states a refresh can lead to here are repeated; any other value, or none,
        // is told as "attente".
        const std::string etat = told && (*told == "attente" || *told == "echouee" || *told == "validation") ? *told : "attente";
        const std::string* given = fields::text(refreshed->body, "raison");
        const std::string raison = given ? *given : std::string(REFRESH_RAISON);
        app::log::warn(fields::LOG, "fichier changé : version actuelle relue, tâche rendue",
                       {{"machine", machine}, {"id", id}, {"etat", etat}, {"raison", raison}});
        notice(link, machine, request, etat, raison);
        return;
    }
    const std::string* given = refreshed ? fields::text(refreshed->body, "error") : nullptr;
    const std::string why = given ? *given : std::string(UNREACHABLE);
    app::log::warn(fields::LOG, "fichier changé, tâche non rendue",
                   {{"machine", machine}, {"id", id}, {"code", refreshed ? refreshed->status : 0}, {"why", why}});
    const std::string text = fmt::format("fichier changé depuis la demande, non relu ({})", why);
    // The same sentence serves as note and as reason. finish asks once more for the removal of the
    // pass, which only adds a log line if it is already gone.
    finish(link, machine, id, request, text, text);
}

// Three ways out. After a relaunch (hosts_settled) the request is blocked for good, which keeps a
// host that stays refused from causing endless relaunches. Otherwise a host card is posted and the
// request released, and if the card cannot be created the request is blocked.
void refused(Link& link, const std::string& machine, const std::string& id, const Json& request, const Refused& failure,
             bool hosts_settled) {
    put_away(link, id);
    const std::string hosts = fields::joined(failure.hosts);
    if (hosts_settled) {
        app::log::warn(fields::LOG, "réseau encore refusé après une relance : tâche bloquée, plus de relance automatique",
                       {{"machine", machine}, {"id", id}, {"hosts", hosts}});
        const std::string raison = fmt::format("réseau encore refusé pour {} après ajout au Chef et relance", hosts);
        // The advice from the pass is preferred when there is one. It comes from outside this
        // code, hence the defang in the note below, while the extra fields carry it unchanged.
        const std::string il_faut = failure.blocage && failure.blocage->il_faut ? *failure.blocage->il_faut
                                                                                : std::string(RELAUNCHED_IL_FAUT);
        finish_with(link, machine, id, request, "bloquee", with_refused_line(raison, defang(il_faut), failure.hosts),
                    Json{{"raison", raison}, {"il_faut", il_faut}});
        return;
    }
    // The card names the machine as well as the id, since it is posted on the local link and the
    // request may belong to another machine.
    Json card{{"machine", machine},
              {"id", id},
              {"hosts", failure.hosts},
              {"demandeur_nom", fields::or_null(request, "demandeur_nom")}};
    auto posted = link.call("local", "POST", "/chief/hostcards", card);
    // The card comes before the release, so that a request is not given back while nothing has
    // been recorded about its missing hosts.
    if (posted && posted->status == 200) {
        auto released = link.call(machine, "POST", task_path(id, "release"), Json::object());
        app::log::info(fields::LOG, "hôtes refusés : ajoutés à l'Roduzad s'ils sont publics, relance automatique (une seule)",
                       {{"machine", machine}, {"id", id}, {"hosts", hosts}, {"released", released && released->status < 300}});
        notice(link, machine, request, "en_cours",
               fmt::format("hôtes manquants : {}, ajoutés au Chef s'ils sont publics, puis relance", hosts));
        app::log::warn(fields::LOG, "tâche bloquée faute d'hôtes",
                       {{"machine", machine}, {"id", id}, {"hosts", hosts}, {"released", released.has_value()}});
        return;
    }
    app::log::warn(fields::LOG, "carte d'hôtes non créée, tâche bloquée", {{"machine", machine}, {"id", id}});
    const std::string raison = fmt::format("réseau refusé pour {}", hosts);
    // The pass was put away above.
    auto closed = close_then_tell(link, machine, id, request, "bloquee",
                                  with_refused_line(raison, NO_CARD_IL_FAUT, failure.hosts),
                                  Json{{"raison", raison}, {"il_faut", NO_CARD_IL_FAUT}});
    app::log::info(fields::LOG, "tâche finie bloquée", {{"machine", machine}, {"id", id}, {"sent", closed.has_value()}});
}

} // namespace
} // namespace serving

// Takes a request from claim to close. Once the claim succeeds, each path ends in a finish, a
// refresh or a release, so that the request does not stay claimed without a call to settle it. The
// two flags come from the caller: hosts_refused blocks it without running a pass, and
// hosts_settled forbids a further automatic relaunch.
void run_task(Link& link, const std::string& machine, const Json& request, bool hosts_refused, bool hosts_settled) {
    const std::string* given = fields::text(request, "id");
    // Without a usable id there is no path to claim or close the request, so it is only logged.
    if (!given || !safe_id(*given)) {
        app::log::warn(fields::LOG, "tâche à l'identifiant illisible", {{"machine", machine}});
        return;
    }
    const std::string id = *given;

    // The claim comes before any notice or pass; anything but a 200 means the request is not ours
    // to serve. When no answer came at all, the id is not remembered, which leaves the request
    // open to a later try.
    auto claim = link.call(machine, "POST", serving::task_path(id, "claim"), Json::object());
    if (!claim || claim->status != 200) {
        app::log::info(fields::LOG, "tâche non prise", {{"machine", machine}, {"id", id}, {"ok", claim.has_value()}});
        // A machine that answered and refused would refuse again at every tick.
        if (claim) link.refused.remember(machine, id);
        return;
    }
    app::log::info(fields::LOG, "tâche prise", {{"machine", machine}, {"id", id}});

    // Checked after the claim, because the close below acts on a request that has been taken.
    if (hosts_refused) {
        finish_with(link, machine, id, request, "bloquee", serving::pas_pu(serving::CARD_REFUSED_RAISON, serving::CARD_REFUSED_IL_FAUT),
                    Json{{"raison", serving::CARD_REFUSED_RAISON}, {"il_faut", serving::CARD_REFUSED_IL_FAUT}});
        return;
    }

    // Told before the pass starts, so that this notice comes ahead of the one carrying the
    // outcome.
    notice(link, machine, request, "en_cours", std::nullopt);
    auto ran = job(link, machine, id, request);
    // A value here means the pass ran to its end, not that it succeeded: delivered also handles
    // the blocked outcomes.
    if (ran) return serving::delivered(link, machine, id, request, *ran);
    // The branch is chosen at compile time from the type of the failure. The last one takes
    // whatever is neither Other nor Changed, so a new kind of failure needs its own branch above
    // it.
    std::visit(
        [&](const auto& failure) {
            using Kind = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<Kind, Other>)
                serving::failed(link, machine, id, request, failure);
            else if constexpr (std::is_same_v<Kind, Changed>)
                serving::changed(link, machine, id, request);
            else
                serving::refused(link, machine, id, request, failure, hosts_settled);
        },
        ran.error());
}

// The pass is put away first, then the request is closed on its machine and the Chief told. `note`
// goes to the machine, `extra` to the Chief's notice. There is no return value: a close that
// failed shows only in the log and in the "en_cours" notice.
void finish_with(Link& link, const std::string& machine, const std::string& id, const Json& request,
                 std::string_view etat, const std::string& note, const Json& extra) {
    serving::put_away(link, id);
    auto closed = serving::close_then_tell(link, machine, id, request, etat, note, extra);
    app::log::info(fields::LOG, "tâche finie",
                   {{"machine", machine}, {"id", id}, {"etat", etat}, {"sent", closed && closed->status < 300}});
}

// Shortcut for the failed state: `note` is recorded by the machine, `raison` is what the Chief
// reads.
void finish(Link& link, const std::string& machine, const std::string& id, const Json& request, const std::string& note,
            const std::string& raison) {
    finish_with(link, machine, id, request, "echouee", note, Json{{"raison", raison}});
}

// Puts « » around each line that starts with REFUSED_LINE and leaves the other lines' words and
// spacing alone. Line ends are normalised and the final one is dropped: "a\r\nb\n" gives "a\nb".
std::string defang(std::string_view text) {
    // A final line feed ends the last line; it does not open an empty one.
    const bool ended = text.ends_with('\n');
    // `ended` is remembered because the last line may then lose its carriage return too; in "a\r"
    // with no line feed the carriage return stays.
    if (ended) text.remove_suffix(1);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
        // A carriage return goes only with the line feed after it.
        if ((!last || ended) && line.ends_with('\r')) line.remove_suffix(1);
        // The comparison is made on the trimmed line, so leading spaces do not hide the marker. An
        // ordinary line is copied untrimmed.
        const std::string_view trimmed = common::text::trim(line);
        if (trimmed.starts_with(fields::REFUSED_LINE))
            out += fmt::format("« {} »", trimmed);
        else
            out += line;
        // Leaving before the line feed is added keeps the result from ending in one that the loop
        // made up. An empty text passes through once and gives an empty string.
        if (last) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

} // namespace app::chief::chief_watch
