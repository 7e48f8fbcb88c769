/*
 * Records which agents used which shared skills and answers who depends on a skill. A tool call is
 * first held in Pending by its id, and only a successful result passes it to note, which loads the
 * JSON state, adds the agent and saves it. users joins that record with scheduled tasks and write
 * history, and team_only builds on users to decide whether a skill belongs to one team. LOCK
 * covers each load and save pair; load and save do not take it themselves, so their callers must
 * hold it.
 */
#include "skills/skill_usage.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "skills/names.hpp"
#include "skills/library.hpp"
#include "events/msg.hpp"
#include "store/store.hpp"

namespace dudove::skill_usage {

// Not recursive: a function that holds it must not call note, users, tracked_since or team_only,
// which take it themselves.
std::mutex LOCK;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_NAME = "skill-usage.json";

fs::path state_path(const home::Home& home) { return home.root / FILE_NAME; }

// Strict on types: one wrong entry fails the whole file instead of yielding a partial state that a
// later save would write back.
std::expected<State, std::string> parse_state(std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("objet JSON attendu"));
    State state;
    auto since = common::json::get_int(*doc, "tracked_since");
    if (!since) return std::unexpected(since.error());
    state.tracked_since = *since;
    auto skills = doc->find("skills");
    // A file without "skills" is valid and means that nothing has been recorded yet.
    if (skills == doc->end()) return state;
    if (!skills->is_object()) return std::unexpected(std::string("invalid type for field `skills`: expected an object"));
    for (const auto& [name, agents] : skills->items()) {
        if (!agents.is_array()) return std::unexpected(fmt::format("invalid type for skill `{}`: expected an array", name));
        auto& set = state.skills[name];
        for (const auto& agent : agents) {
            if (!agent.is_string()) return std::unexpected(fmt::format("invalid type in skill `{}`: expected a string", name));
            // A repeated agent id in the array collapses into one, since the target is a set.
            set.insert(agent.get<std::string>());
        }
    }
    return state;
}

} // namespace

std::expected<std::optional<State>, common::Error> load(const home::Home& home) {
    auto bytes = common::file::read_if_exists(state_path(home));
    if (!bytes)
        return std::unexpected(
            common::Error::unreadable(fmt::format("{} illisible : {}", FILE_NAME, common::errno_text(bytes.error()))));
    // An absent file is kept apart from a corrupt one: callers may start a fresh state for the
    // first, but must not overwrite the second.
    if (!*bytes) return std::nullopt;
    auto state = parse_state(**bytes);
    if (!state) return std::unexpected(common::Error::unreadable(fmt::format("{} corrompu : {}", FILE_NAME, state.error())));
    return std::optional<State>(std::move(*state));
}

// Rewrites the whole document from the given state, so the state must come from a load made under
// the same hold of LOCK, or uses noted in between are lost. The temporary path is fixed, which is
// another reason for two saves not to overlap.
std::expected<void, common::Error> save(const home::Home& home, const State& state) {
    common::json::Ordered doc;
    doc["tracked_since"] = state.tracked_since;
    doc["skills"] = common::json::Ordered::object();
    for (const auto& [name, agents] : state.skills) {
        auto& list = doc["skills"][name] = common::json::Ordered::array();
        for (const auto& agent : agents) list.push_back(agent);
    }
    fs::path path = state_path(home);
    auto written = home::write_private_via(path, home.root / "skill-usage.json.tmp", common::json::pretty(doc));
    if (!written) return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

std::expected<std::int64_t, common::Error> tracked_since(const home::Home& home) {
    // Held from the load to the save, so two first calls in this process get the same start time
    // instead of each writing its own.
    std::lock_guard lock(LOCK);
    auto state = load(home);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state) return (*state)->tracked_since;
    State fresh{home::now_ms(), {}};
    if (auto saved = save(home, fresh); !saved) return std::unexpected(saved.error());
    common::log::info("[team] suivi des usages de skills commencé", {{"tracked_since", fresh.tracked_since}});
    return fresh.tracked_since;
}

namespace {

bool valid_skill_name(std::string_view name) { return skills::validate_name(name).has_value(); }

// The skill folder right below `library` in `path`; nothing when `library` is not a prefix.
// `matched` tells whether it was one, so a bad component below it stops the search for this form.
std::optional<std::string> skill_below(const fs::path& path, const fs::path& library, bool& matched) {
    auto p = path.begin();
    for (const auto& part : library) {
        if (part.empty()) continue; // a trailing separator
        // Whole components are compared, so /h/skills2/abc is not taken to be inside /h/skills.
        if (p == path.end() || *p != part) return std::nullopt;
        ++p;
    }
    while (p != path.end() && p->empty()) ++p;
    // The library folder itself names no skill, and matched stays false for it.
    if (p == path.end()) return std::nullopt;
    matched = true;
    const std::string first = p->string();
    // The name rule also rejects ".history", so reading an archived version does not count as
    // using a skill.
    if (first == "." || first == ".." || !common::text::is_valid_utf8(first) || !valid_skill_name(first))
        return std::nullopt;
    return first;
}

} // namespace

// "/a/./b/../c" becomes "/a/c". Symbolic links are not followed, so the result can differ from
// what the file system would resolve.
fs::path lexical(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            // At the root there is nothing left to remove, so "/../a" gives "/a".
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

std::optional<std::string> called_skill(const home::Home& home, std::string_view tool,
                                        const std::optional<std::string>& skill,
                                        const std::optional<std::string>& file_path) {
    // The name is returned as it came, without validation; note drops it later if it cannot be a
    // shared skill.
    if (tool == "Skill") return skill;
    if (tool != "Read" || !file_path || !fs::path(*file_path).is_absolute()) return std::nullopt;
    std::error_code ec;
    const fs::path library = home.root / "skills";
    std::vector<fs::path> libraries{lexical(library)};
    // canonical needs an existing path; when it fails, the lexical form alone is used. Having both
    // lets a library reached through a symbolic link match either way.
    if (fs::path real = fs::canonical(library, ec); !ec) libraries.push_back(real);
    std::vector<fs::path> forms{lexical(*file_path)};
    // The resolved form catches a path outside the library that links into it.
    if (fs::path real = fs::canonical(*file_path, ec); !ec) forms.push_back(real);
    for (const auto& form : forms) {
        for (const auto& lib : libraries) {
            bool matched = false;
            auto found = skill_below(form, lib, matched);
            if (found) return found;
            // The form lies in this library but names no valid skill, so the other library is not
            // tried for it; the next form still is.
            if (matched) break;
        }
    }
    return std::nullopt;
}

void note(const home::Home& home, std::string_view skill, std::string_view agent) {
    // Checked before taking LOCK, so a Skill call whose name breaks the naming rule costs no file
    // access and leaves no entry.
    if (!valid_skill_name(skill)) {
        common::log::debug("[team] usage ignoré : pas un nom de skill commun", {{"skill", skill}, {"agent", agent}});
        return;
    }
    std::lock_guard lock(LOCK);
    auto loaded = load(home);
    if (!loaded) {
        common::log::error("[team] usage non noté : fichier des usages illisible",
                           {{"skill", skill}, {"agent", agent}, {"error", loaded.error()}});
        return;
    }
    // With no file yet, the first recorded use also starts the tracking period.
    State state = loaded->value_or(State{home::now_ms(), {}});
    // insert reports false when the agent is already in the set; returning here avoids rewriting
    // an unchanged file.
    if (!state.skills[std::string(skill)].insert(std::string(agent)).second) {
        common::log::debug("[team] usage déjà noté", {{"skill", skill}, {"agent", agent}});
        return;
    }
    if (auto saved = save(home, state); !saved) {
        common::log::error("[team] usage non noté : écriture impossible",
                           {{"skill", skill}, {"agent", agent}, {"error", saved.error()}});
        return;
    }
    common::log::info("[team] usage de skill noté", {{"skill", skill}, {"agent", agent}});
}

void Pending::on_use(const home::Home& home, const std::optional<std::string>& id, std::string_view tool,
                     const std::optional<std::string>& skill, const std::optional<std::string>& file_path) {
    auto used = called_skill(home, tool, skill, file_path);
    // Without an id the result could not be matched to this call, so the call is not kept.
    if (!used || !id) return;
    // Bounds the memory used by calls whose result never comes. With 64 waiting, the next call
    // empties the map before it is added, and later results for the dropped ids are ignored.
    if (calls_.size() >= MAX) {
        common::log::warn("[team] trop d'appels de skills sans résultat : anciens oubliés", {{"skill", *used}});
        calls_.clear();
    }
    calls_[*id] = *used;
}

void Pending::on_result(const home::Home& home, std::string_view id, bool is_error, std::string_view agent) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    // Taken out before the erase, which destroys the entry. The entry goes on failure too, so a
    // second result with the same id does nothing.
    std::string skill = std::move(it->second);
    calls_.erase(it);
    if (is_error) {
        common::log::info("[team] appel de skill en échec : usage non noté", {{"skill", skill}, {"agent", agent}});
        return;
    }
    note(home, skill, agent);
}

std::optional<std::set<std::string>> users(const home::Home& home, std::string_view skill, const TaskSkills& tasks) {
    std::set<std::string> out;
    {
        // Held only while the recorded set is copied; the store, the task reader and the history
        // are consulted after its release.
        std::lock_guard lock(LOCK);
        auto loaded = load(home);
        if (!loaded) {
            common::log::warn("[team] usage inconnu : fichier des usages illisible",
                              {{"skill", skill}, {"error", loaded.error()}});
            return std::nullopt;
        }
        // With no usage file, the tasks and the history can still name users.
        if (*loaded) {
            if (auto it = (*loaded)->skills.find(std::string(skill)); it != (*loaded)->skills.end()) out = it->second;
        }
    }
    auto agents = store::list(home);
    if (!agents) {
        common::log::warn("[team] usage inconnu : agents illisibles", {{"skill", skill}, {"error", agents.error().text}});
        return std::nullopt;
    }
    for (const auto& agent : *agents) {
        auto named = tasks(agent.id);
        if (!named) {
            common::log::warn("[team] usage inconnu : tâches illisibles",
                              {{"skill", skill}, {"agent", agent.id}, {"error", named.error().text}});
            // One unreadable agent makes the whole answer unknown, because a partial set would let
            // team_only miss a user outside the team.
            return std::nullopt;
        }
        if (std::ranges::find(*named, skill) != named->end()) out.insert(agent.id);
    }
    // The strict reader is needed here: a skipped entry could hide an author.
    auto entries = skills::history_strict(home, skill);
    if (!entries) {
        common::log::warn("[team] usage inconnu : historique illisible", {{"skill", skill}, {"error", entries.error().text}});
        return std::nullopt;
    }
    for (const auto& e : *entries)
        if (e.author != "app") out.insert(e.author);
    if (out.empty()) return std::nullopt;
    return out;
}

std::expected<std::set<std::string>, common::Error> team_only(const home::Home& home, std::string_view skill,
                                                              std::string_view lead, const TaskSkills& tasks) {
    using common::Error;
    auto agents = store::list(home);
    if (!agents) return std::unexpected(Error::unreadable(fmt::format("membres illisibles : {}", agents.error().text)));
    // The lead is put in by hand, so it counts even if its own record names no team.
    std::set<std::string, std::less<>> team{std::string(lead)};
    for (const auto& a : *agents)
        if (a.team && *a.team == lead) team.insert(a.id);
    // On a home without a usage file this call starts tracking now, so a skill created earlier is
    // then refused below.
    auto since = tracked_since(home);
    if (!since)
        return std::unexpected(Error::unreadable(fmt::format("suivi des usages illisible : {}", since.error())));
    auto entries = skills::history_strict(home, skill);
    if (!entries) return std::unexpected(Error::unreadable(fmt::format("historique illisible : {}", entries.error())));
    // Entries come newest first, so if several are "created", the latest one decides.
    auto created = std::ranges::find(*entries, "created", &skills::HistoryEntry::action);
    if (created == entries->end()) return std::unexpected(Error::not_found("aucune création connue"));
    // A creation at the very start time passes: with tracking since 1000, 999 is refused and 1000
    // is accepted. Uses before that time were not recorded, so an older skill could have unknown
    // users.
    if (created->ms < *since) return std::unexpected(Error::conflict("créé avant le suivi des usages"));
    auto shown = [](std::string_view id) { return events::clean_session_name(id).value_or(""); };
    if (!team.contains(created->author))
        return std::unexpected(
            Error::forbidden(fmt::format("créé hors de l'équipe (auteur « {} »)", shown(created->author))));
    // Must run without LOCK held, as users takes it.
    auto known = users(home, skill, tasks);
    if (!known) return std::unexpected(Error::not_found("usage inconnu"));
    // The set is ordered, so the refusal names the first outsider by id.
    for (const auto& user : *known)
        if (!team.contains(user))
            return std::unexpected(Error::forbidden(fmt::format("utilisé hors de l'équipe (« {} »)", shown(user))));
    return std::move(*known);
}

} // namespace dudove::skill_usage
