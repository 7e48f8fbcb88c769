#include "chief/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "chief/files.hpp"
#include "chief/policy.hpp"
#include "common/log.hpp"
#include "store/store.hpp"

namespace dudove::chief::queue {

namespace {

using common::Error;
namespace log = common::log;

constexpr std::uint32_t REFRESH_TAKES_MAX = 3;
constexpr std::string_view RELAUNCHED = "relancée avec la version actuelle";

std::string refresh_head(std::string_view sha) { return std::string(sha.substr(0, 12)); }

// "fichier 0 : empreinte a → b (5 → 6 octets)" for each file whose size or fingerprint moved.
std::vector<std::size_t> refresh_changed(const std::vector<TaskFile>& before, const std::vector<TaskFile>& after) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (before[i].sha256 != after[i].sha256 || before[i].octets != after[i].octets) out.push_back(i);
    return out;
}

std::string refresh_changes_text(const std::vector<TaskFile>& before, const std::vector<TaskFile>& after,
                                 const std::vector<std::size_t>& changed) {
    std::string out;
    for (std::size_t i : changed) {
        if (!out.empty()) out += " ; ";
        out += fmt::format("fichier {} : empreinte {} → {} ({} → {} octets)", i, refresh_head(before[i].sha256),
                           refresh_head(after[i].sha256), before[i].octets, after[i].octets);
    }
    return out;
}

} // namespace

std::expected<std::pair<Task, std::string>, Error> refresh(const home::Home& home, std::string_view id,
                                                           std::int64_t now_ms) {
    auto found = get(home, id, now_ms);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::not_found("tâche inconnue"));
    const Task read = std::move(**found);
    if (read.etat != State::EnCours) return std::unexpected(Error::conflict("seulement une tâche prise"));

    // Hashing may take seconds: done before the lock, and checked again under it.
    const auto workspace = store::workspace(home, read.demandeur);
    std::vector<TaskFile> fresh;
    std::uint64_t total = 0;
    for (const auto& file : read.fichiers) {
        auto checked = check_file(workspace, file.chemin);
        if (!checked) {
            log::warn("chief: fichier retouché illisible (supprimé, lien ou trop gros)",
                      {{"id", read.id}, {"agent", read.demandeur}, {"code", common::kind_name(checked.error().kind)}});
            return std::unexpected(checked.error());
        }
        total += checked->octets;
        fresh.push_back(std::move(*checked));
    }
    if (total > FILES_TOTAL_MAX) return std::unexpected(Error::too_large("fichiers : 512 Mio au plus au total"));
    const auto changed = refresh_changed(read.fichiers, fresh);
    if (changed.empty()) return std::unexpected(Error::conflict("aucun fichier changé"));
    const std::string changes = refresh_changes_text(read.fichiers, fresh, changed);

    return with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<std::pair<Task, std::string>, Error> {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
        if (it == tasks.end()) return std::unexpected(Error::not_found("tâche inconnue"));
        Task& task = *it;
        if (task.etat != State::EnCours || task.fichiers != read.fichiers)
            return std::unexpected(Error::conflict("tâche changée pendant la relecture"));
        for (std::size_t i : changed)
            log::warn("chief: fichier changé depuis la demande, version actuelle relue",
                      {{"id", task.id},
                       {"agent", task.demandeur},
                       {"n", i},
                       {"before", refresh_head(read.fichiers[i].sha256)},
                       {"now", refresh_head(fresh[i].sha256)},
                       {"before_bytes", read.fichiers[i].octets},
                       {"now_bytes", fresh[i].octets}});

        State state;
        bool accord = false;
        std::string note;
        if (task.prises >= REFRESH_TAKES_MAX) {
            state = State::Echouee;
            note = fmt::format("{} ; {}", changes, "fichier retouché trop de fois, demande close");
        } else {
            const auto route = policy::route(task.type, task.besoin, task.raison);
            if (route.verdict == policy::Route::Refuse)
                return std::unexpected(Error::conflict("tâche non autorisée par la règle"));
            if (route.verdict == policy::Route::Auto) {
                state = State::Attente;
                note = fmt::format("{} ; {}", changes, RELAUNCHED);
            } else if (acquired(home, task.demandeur, task.type, route.reason)) {
                state = State::Attente;
                accord = true;
                note = fmt::format("{} : {} ; {}", "accord acquis", RELAUNCHED, changes);
            } else {
                state = State::Validation;
                note = fmt::format("{} ; {}", changes, "à redécider : ton accord portait sur l'ancienne version");
            }
        }
        task.fichiers = fresh;
        task.etat = state;
        task.accord = accord;
        task.note = note;
        task.claimed_ms.reset();
        task.updated_ms = now_ms;
        log::info("chief: tâche rendue après un fichier changé",
                  {{"id", task.id},
                   {"agent", task.demandeur},
                   {"etat", log::Bare{std::string(state_name(state))}},
                   {"changes", changed.size()}});
        return std::pair{task, std::move(note)};
    });
}

} // namespace dudove::chief::queue
