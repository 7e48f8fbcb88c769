// An agent's request to the Chief: every check of the filing in its fixed order, the caps, and the
// commit under the queue's lock.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chief/accord.hpp"
#include "chief/files.hpp"
#include "chief/hostcards.hpp"
#include "chief/link.hpp"
#include "chief/policy.hpp"
#include "chief/queue.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "events/msg.hpp"
#include "skills/sync_request.hpp"
#include "store/store.hpp"

namespace dudove::chief::queue {

namespace {

namespace log = common::log;
using common::Error;
using common::json::Json;

// A request body may carry these keys and no others; create refuses the whole request on the first
// stranger.
constexpr std::array<std::string_view, 8> FILING_KEYS{"agent",   "type", "besoin",     "raison",
                                                      "fichiers", "hotes", "plateforme", "compte"};
constexpr std::size_t FILES_PER_REQUEST = 8;
constexpr std::size_t HOSTS_PER_REQUEST = 8;
constexpr std::size_t OPEN_ON_MACHINE = 200;
constexpr std::size_t OPEN_PER_AGENT = 10;
constexpr std::size_t DAY_PER_AGENT = 20;
constexpr std::int64_t DAY_MS = 86'400'000;

// Points into `body`, so it must not outlive it. Null means the key is absent; a key holding a
// JSON null still gives a pointer, which filing_present tells apart.
const Json* filing_value(const Json& body, std::string_view key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// Absent, null and wrongly typed values all become empty text, leaving the refusal to whichever
// check reads it next.
std::string filing_text(const Json& body, std::string_view key) {
    const Json* v = filing_value(body, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool filing_present(const Json& body, std::string_view key) {
    const Json* v = filing_value(body, key);
    return v && !v->is_null();
}

std::expected<std::vector<std::string>, Error> filing_hosts(const Json& body) {
    std::vector<std::string> hosts;
    const Json* given = filing_value(body, "hotes");
    if (!given || given->is_null()) return hosts;
    // The length is tested before duplicates are dropped: nine entries are refused even if they
    // name one host.
    if (!given->is_array() || given->size() > HOSTS_PER_REQUEST)
        return std::unexpected(Error::invalid(fmt::format("hotes : liste de {} noms d'hôte au plus", HOSTS_PER_REQUEST)));
    for (const Json& item : *given) {
        std::string host;
        if (item.is_string()) {
            // Spaces, trailing dots and capitals go before the syntax check and the comparison, so
            // ` API.Test. ` and `api.test` count as one host.
            std::string_view trimmed = common::text::trim(item.get_ref<const std::string&>());
            while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
            host = common::text::ascii_lower(trimmed);
        }
        if (!item.is_string() || !mail::host_syntax_ok(host))
            return std::unexpected(Error::invalid(
                fmt::format("hotes : nom d'hôte public attendu, pas {}", common::json::compact(item))));
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    }
    return hosts;
}

// `raison` and `hotes` are left out: the same need with another reason is still the same request.
// A request that is no longer open doesn't match, so it can be filed again.
bool same_request(const Task& t, std::string_view agent, Kind type, std::string_view besoin,
                  const std::vector<TaskFile>& files) {
    return is_open(t.etat) && t.demandeur == agent && t.type == type && t.besoin == besoin && t.fichiers == files;
}

} // namespace

// Counts over the list as given, without the request being filed. create calls it twice, before
// the files are hashed and again at the commit.
std::expected<void, Error> check_caps(const std::vector<Task>& tasks, std::string_view agent, std::int64_t now_ms) {
    std::size_t open = 0;
    std::size_t mine_open = 0;
    std::size_t today = 0;
    for (const Task& t : tasks) {
        const bool mine = t.demandeur == agent;
        if (is_open(t.etat)) {
            ++open;
            if (mine) ++mine_open;
        }
        // A sliding day, whatever became of the request, refused ones included. With now_ms at
        // 100000000, one created at 13600001 counts and one at 13600000 no longer does.
        if (mine && t.created_ms > now_ms - DAY_MS) ++today;
    }
    // Strict comparisons, because the new request isn't in the list yet: with nine open the tenth
    // passes, with ten open the next is refused.
    if (open < OPEN_ON_MACHINE && mine_open < OPEN_PER_AGENT && today < DAY_PER_AGENT) return {};
    log::warn("chief: plafond de demandes atteint",
              {{"agent", agent}, {"mine_open", mine_open}, {"today", today}, {"open", open}});
    return std::unexpected(Error::too_many(
        fmt::format("trop de demandes : {} ouvertes et {} par jour au plus", OPEN_PER_AGENT, DAY_PER_AGENT)));
}

// Nothing returned means the owner must decide. Otherwise the text is the note of the agreement
// that matched the motive, which create stores on the task.
std::optional<std::string> acquired(const home::Home& home, std::string_view agent, Kind type,
                                    std::string_view motive) {
    auto first = accord::granted(home, agent, motive);
    if (!first) return std::nullopt;
    // Kind::autre needs two agreements, one for the motive and one for ASK_OFF_LIST; when the
    // motive is ASK_OFF_LIST itself, the first lookup has already settled both.
    if (type == Kind::autre && motive != policy::ASK_OFF_LIST && !accord::granted(home, agent, policy::ASK_OFF_LIST)) {
        log::info("chief: accord acquis sur le motif, mais pas sur le type hors liste : le propriétaire décide",
                  {{"agent", agent}, {"why", motive}});
        return std::nullopt;
    }
    return accord::note(*first);
}

std::expected<Filed, Error> create(const home::Home& home, const Json& body, std::int64_t now_ms) {
    if (!body.is_object()) return std::unexpected(Error::invalid("objet attendu"));
    // The object's keys come in byte order: the first unknown one is the one reported.
    for (const auto& [key, value] : body.items()) {
        if (std::find(FILING_KEYS.begin(), FILING_KEYS.end(), key) != FILING_KEYS.end()) continue;
        log::warn("chief: clé inconnue dans une demande — refusée", {{"key", key}});
        return std::unexpected(Error::invalid(fmt::format("clé refusée : {} (permises : {})", key,
                                                          fmt::join(FILING_KEYS, ", "))));
    }
    const Json* agent_value = filing_value(body, "agent");
    if (!agent_value || !agent_value->is_string()) return std::unexpected(Error::invalid("agent requis"));
    const std::string agent = agent_value->get<std::string>();
    // The record serves twice: here to prove the agent exists and isn't the Chief, and at the
    // commit for the name stored on the task.
    auto record = store::get(home, agent);
    if (!record) return std::unexpected(Error::invalid(fmt::format("agent {} inconnu", log::quoted(agent))));
    if (record->chief) return std::unexpected(Error::invalid("le chef ne dépose pas de demande à lui-même"));
    auto type = Kind::parse(filing_text(body, "type"));
    if (!type) return std::unexpected(Error::invalid(type.error().text));

    std::string besoin;
    // For this type the need is built from the checked platform and account; a `besoin` sent along
    // is not read.
    if (*type == Kind::lien_connexion) {
        if (filing_present(body, "fichiers") || filing_present(body, "hotes"))
            return std::unexpected(Error::invalid("lien_connexion : ni fichiers ni hotes"));
        auto checked = link::check(filing_text(body, "plateforme"), filing_text(body, "compte"));
        if (!checked) return std::unexpected(Error::invalid(fmt::format("lien_connexion : {}", checked.error().text)));
        besoin = link::besoin(checked->first, checked->second);
    } else {
        // Presence alone is refused here, so even a null `plateforme` fails, whereas a null
        // `fichiers` or `hotes` above counts as absent.
        if (filing_value(body, "plateforme") || filing_value(body, "compte"))
            return std::unexpected(Error::invalid("plateforme et compte : seulement pour le type lien_connexion"));
        auto cleaned = events::clean_mission(filing_text(body, "besoin"));
        if (!cleaned) {
            std::string text = std::move(cleaned.error());
            // clean_mission words its errors for another field; the seven letters of "mission" are
            // swapped so that the agent reads the name of the key it sent.
            if (auto at = text.find("mission"); at != std::string::npos) text.replace(at, 7, "besoin");
            return std::unexpected(Error::invalid(std::move(text)));
        }
        besoin = std::move(*cleaned);
    }

    // Tested after cleaning, so a reason that cleans down to nothing is treated as missing. Only
    // lien_connexion has a default to fall back on.
    std::string raison = skills::sync_request::sanitize_reason(filing_text(body, "raison"));
    if (raison.empty()) {
        if (*type != Kind::lien_connexion) return std::unexpected(Error::invalid("raison requise (200 caractères au plus)"));
        raison = "connexion du compte à refaire";
    }

    std::vector<std::string> paths;
    if (const Json* files = filing_value(body, "fichiers"); files && !files->is_null()) {
        const bool all_text = files->is_array() && std::all_of(files->begin(), files->end(),
                                                               [](const Json& f) { return f.is_string(); });
        if (!all_text) return std::unexpected(Error::invalid("fichiers : liste de chemins"));
        if (files->size() > FILES_PER_REQUEST)
            return std::unexpected(Error::invalid(fmt::format("fichiers : {} au plus", FILES_PER_REQUEST)));
        for (const Json& f : *files) paths.push_back(f.get<std::string>());
    }

    auto current = read(home, now_ms);
    if (!current) return std::unexpected(std::move(current.error()));
    // Turns an agent at its cap away before its files cost any hashing. The answer may be stale by
    // the commit, which asks again.
    if (auto capped = check_caps(*current, agent, now_ms); !capped) return std::unexpected(std::move(capped.error()));

    // Hashed without the queue's lock: a file of 256 MiB must not hold every other request up.
    std::vector<TaskFile> files;
    // The per-file cap isn't enough: eight files of 256 MiB would make 2 GiB, four times what a
    // whole request may carry.
    std::uint64_t total = 0;
    const auto workspace = store::workspace(home, agent);
    for (const std::string& path : paths) {
        auto file = check_file(workspace, path);
        if (!file) return std::unexpected(std::move(file.error()));
        total += file->octets;
        files.push_back(std::move(*file));
    }
    if (total > FILES_TOTAL_MAX) return std::unexpected(Error::too_large("fichiers : 512 Mio au plus au total"));

    auto hosts = filing_hosts(body);
    if (!hosts) return std::unexpected(std::move(hosts.error()));

    const auto verdict = policy::route(*type, besoin, raison);

    // `tasks` is the queue as it stands now, not the `current` read before hashing, so duplicates
    // and caps are judged on it afresh.
    return with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<Filed, Error> {
        // Looked for before the caps: handing back the open request adds nothing, so a cap reached
        // during the hashing doesn't turn the repeat away. The `true` marks it as already there.
        for (const Task& t : tasks)
            if (same_request(t, agent, *type, besoin, files)) {
                log::info("chief: demande déjà ouverte", {{"id", t.id}, {"agent", agent}});
                return Filed{t, true};
            }
        if (auto capped = check_caps(tasks, agent, now_ms); !capped) return std::unexpected(std::move(capped.error()));
        Task t;
        t.id = common::uuid::hex(16);
        t.type = *type;
        t.demandeur = agent;
        t.demandeur_nom = record->name;
        t.besoin = besoin;
        t.raison = raison;
        t.fichiers = files;
        t.created_ms = now_ms;
        t.updated_ms = now_ms;
        t.hotes = *hosts;
        bool by_accord = false;
        switch (verdict.verdict) {
        case policy::Route::Auto: t.etat = State::Attente; break;
        case policy::Route::AskOwner:
            // The agreement is looked up at the commit, not with the verdict. Without one, the
            // task goes to Validation instead of Attente.
            if (auto note = acquired(home, agent, *type, verdict.reason)) {
                t.etat = State::Attente;
                t.accord = true;
                t.note = std::move(*note);
                by_accord = true;
            } else {
                t.etat = State::Validation;
            }
            break;
        case policy::Route::Refuse:
            // A refusal is not an error: the task is still queued with the reason as its note, and
            // it counts towards the agent's daily cap.
            t.etat = State::Refusee;
            t.note = std::string(verdict.reason);
            break;
        }
        const log::Bare kind{std::string(t.type.name())};
        if (t.etat == State::Refusee)
            log::warn("chief: demande refusée de principe", {{"id", t.id}, {"agent", agent}, {"kind", kind}});
        else
            log::info("chief: demande en file", {{"id", t.id},
                                                 {"agent", agent},
                                                 {"kind", kind},
                                                 {"route", log::Bare{std::string(policy::verdict_name(verdict.verdict))}},
                                                 {"accord_acquis", by_accord},
                                                 {"files", t.fichiers.size()},
                                                 {"hosts", t.hotes.size()}});
        // Copied into the queue first, because the next line moves `t` away.
        tasks.push_back(t);
        return Filed{std::move(t), false};
    });
}

} // namespace dudove::chief::queue
