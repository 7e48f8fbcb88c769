/*
 * Keeps one journal per lead, stored oldest first in journal.json, of the changes made to agents'
 * settings, SOUL.md, memory and skills, and undoes a change by putting its old value back. Writers
 * take LOCK, load the whole list, alter it and save it whole; load, save and push take no lock
 * themselves, and the functions that lock do not call one another. An entry can be recorded as
 * pending ahead of its change, then confirmed by settle or amend, or removed by withdraw;
 * settle_pending decides those left over by looking at the value in place. An undo goes through
 * only while that value still equals the recorded one, and is itself journaled. Small per-day
 * counters live in the same folder under the same lock.
 */
#include "team/journal.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "chief/actions.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "skills/library.hpp"
#include "store/memory.hpp"
#include "store/store.hpp"
#include "store/team.hpp"

namespace dudove::team::journal {

namespace json = common::json;
namespace log = common::log;
using json::Json;
using json::Ordered;

namespace {

// Turns one JSON object into an entry, or gives the reason as text. It stops at the first bad
// field, and load then rejects the whole journal.
std::expected<Entry, std::string> entry_from(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: expected an object");
    Entry e;
    // Only the first element spells out std::pair: it fixes the element type for the bare braces
    // that follow. Each pair points into e, so the loop fills the entry directly.
    for (auto [key, field] : {std::pair{"id", &e.id}, {"agent", &e.agent}, {"agent_name", &e.agent_name},
                              {"champ", &e.champ}, {"after", &e.after}, {"via", &e.via}}) {
        auto value = json::get_string(v, key);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    auto ms = json::get_int(v, "ms");
    if (!ms) return std::unexpected(ms.error());
    e.ms = *ms;
    // These three may be absent: entry_json writes null for a missing skill or before, and leaves
    // the key out for a missing by.
    for (auto [key, field] : {std::pair{"skill", &e.skill}, {"before", &e.before}, {"by", &e.by}}) {
        auto value = json::get_opt_string(v, key);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    auto undone = json::get_opt_int(v, "undone_ms");
    if (!undone) return std::unexpected(undone.error());
    e.undone_ms = *undone;
    // The key is written only when true, so an entry without it keeps the default. A value that is
    // not a boolean is an error and is not read as false.
    if (auto pending = v.find("pending"); pending != v.end()) {
        if (!pending->is_boolean()) return std::unexpected("invalid type for field `pending`: expected a boolean");
        e.pending = pending->get<bool>();
    }
    return e;
}

} // namespace

// The inverse of entry_from: a field added to one must be added to the other, or it is lost at the
// next save, since every save rewrites all the entries.
Ordered entry_json(const Entry& e) {
    const auto or_null = [](const auto& v) { return v ? Ordered(*v) : Ordered(nullptr); };
    Ordered o;
    o["id"] = e.id;
    o["ms"] = e.ms;
    o["agent"] = e.agent;
    o["agent_name"] = e.agent_name;
    o["champ"] = e.champ;
    o["skill"] = or_null(e.skill);
    o["before"] = or_null(e.before);
    o["after"] = e.after;
    o["via"] = e.via;
    o["undone_ms"] = or_null(e.undone_ms);
    // Unlike the nullable fields above, these two keys appear only when they carry something.
    if (e.by) o["by"] = *e.by;
    if (e.pending) o["pending"] = true;
    return o;
}

namespace {

// The member's setting back to `before`, only while it still holds `after`.
std::expected<void, Error> restore_record(const home::Home& home, const Entry& e) {
    // The comparison runs inside the update callback, on the very record about to be changed, and
    // not on a copy read earlier.
    auto updated = store::update(home, e.agent, [&](store::AgentConfig& c) -> std::expected<void, Error> {
        // Effort is optional in the record, so a null before puts it back to unset. The other
        // three settings are plain strings, where a null before becomes an empty string.
        if (e.champ == "effort") {
            if (!c.effort || *c.effort != e.after) return std::unexpected(changed());
            c.effort = e.before;
        } else {
            // The last branch stands for "modele" without testing it: restore sends only the four
            // setting names here, so a fifth name added there needs its own branch or it would
            // overwrite the model.
            std::string& field = e.champ == "nom" ? c.name : e.champ == "consignes" ? c.role : c.model;
            if (field != e.after) return std::unexpected(changed());
            field = e.before.value_or("");
        }
        // The old value was acceptable when it was replaced but may not be now, so the whole
        // config is checked again with it in place.
        if (auto valid = store::validate_config(home, c); !valid)
            return std::unexpected(Error::invalid(valid.error().text));
        return {};
    });
    // A rejection carries the callback's own error and passes through unchanged. A read failure
    // keeps its kind only when the agent is not found and otherwise becomes an io error; what
    // remains is handed on as it is.
    if (updated) return {};
    if (updated.error().is_rejected()) return std::unexpected(updated.error().error());
    if (updated.error().is_read()) {
        const Error& failure = updated.error().failure();
        if (failure.kind == common::ErrorKind::not_found) return std::unexpected(failure);
        return std::unexpected(Error::io(failure.text));
    }
    return std::unexpected(updated.error().failure());
}

// Compares the whole text of SOUL.md with the recorded one before writing. A null before leaves an
// empty file and does not remove it.
std::expected<void, Error> restore_soul(const home::Home& home, const Entry& e) {
    const auto path = home.agent_dir(e.agent) / "SOUL.md";
    auto current = common::file::read(path);
    if (!current)
        return std::unexpected(Error::io(fmt::format("SOUL.md illisible : {}", common::errno_text(current.error()))));
    if (*current != e.after) return std::unexpected(changed());
    if (auto written = home::write_private(path, e.before.value_or("")); !written)
        return std::unexpected(Error::io(written.error()));
    return {};
}

// Passes the expected text and the new text in one call, so the comparison is left to the memory
// store, and then maps its refusals to this layer's errors.
std::expected<void, Error> restore_memory(const home::Home& home, const Entry& e) {
    auto written =
        memory::replace_all_if(home.agent_dir(e.agent), memory::Target::Memory, e.before.value_or(""), e.after);
    if (written) return {};
    const auto& why = written.error();
    switch (why.kind) {
    case memory::ReplaceError::Kind::Refused: return std::unexpected(Error::invalid(why.text));
    case memory::ReplaceError::Kind::Busy: return std::unexpected(Error::busy(std::string(memory::BUSY_MESSAGE)));
    case memory::ReplaceError::Kind::Failed: return std::unexpected(Error::io(why.text));
    // Leaves the switch for the shared conflict below. With no default case, a kind added later
    // and not handled here would also be reported as a conflict.
    case memory::ReplaceError::Kind::Changed: break;
    }
    return std::unexpected(changed());
}

// A skill the lead created goes to the trash whole, never deleted. The check and the move are one
// step under the library's write lock, so no write can land between them.
std::expected<void, Error> trash_created_skill(const home::Home& home, const Entry& e, std::int64_t now_ms) {
    // Skill is dereferenced unchecked: restore has already refused an entry without one.
    const std::string& skill = *e.skill;
    // Taken while undo holds LOCK, so the order is LOCK first, then WRITES. Code that holds WRITES
    // must not go on to take LOCK, or the two could deadlock.
    std::lock_guard lock(skills::WRITES);
    auto current = skills::read(home, skill);
    // A skill that can no longer be read counts as changed, just like one whose text differs.
    if (!current || skills::sha256_hex(*current) != skills::sha256_hex(e.after)) return std::unexpected(changed());
    std::error_code ec;
    std::filesystem::create_directories(home.trash_dir(), ec);
    if (ec) return std::unexpected(Error::io(ec.message()));
    // The time in the name keeps apart two trashed skills of the same name: "notes" trashed at
    // 1000 and again at 2000 gives skill-notes-1000 and skill-notes-2000.
    const auto dest = home.trash_dir() / fmt::format("skill-{}-{}", skill, now_ms);
    // A rename moves the folder in one step but cannot cross file systems. On failure the error
    // reaches undo, which leaves the entry as not undone.
    std::filesystem::rename(skills::library_dir(home) / skill, dest, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("skill non déplacé à la corbeille : {}", ec.message())));
    log::info("[team] skill créé par le sous-chef mis à la corbeille", {{"skill", skill}, {"dest", dest.string()}});
    return {};
}

// Writes the old text back through the library's own write path. Needs both skill and before to be
// set, which restore has checked.
std::expected<void, Error> rewrite_skill(const home::Home& home, const Entry& e, std::int64_t now_ms) {
    const std::string base = skills::sha256_hex(e.after);
    bool moved = false;
    // Handed to the library to judge the write against the hash of the text in place. The flag
    // remembers that this check was the one to refuse, because the error coming back from apply is
    // used only for its text.
    const skills::Check guard = [&](std::string_view now_sha, std::string_view) -> std::expected<void, Error> {
        if (now_sha == base) return {};
        moved = true;
        return std::unexpected(changed());
    };
    auto written = skills::apply(home, *e.skill, skills::WriteOp::full(*e.before), std::nullopt, guard, now_ms);
    if (written) return {};
    // Must come before the general case, or a skill edited since would be reported as invalid
    // input and not as a conflict.
    if (moved) return std::unexpected(changed());
    return std::unexpected(Error::invalid(written.error().text));
}

// Picks the way back from the exact name in champ; a new kind of change needs a branch here, one
// in current_value if it can be pending, and a look at live.
std::expected<void, Error> restore(const home::Home& home, const Entry& e, std::int64_t now_ms) {
    if (e.champ == "nom" || e.champ == "consignes" || e.champ == "modele" || e.champ == "effort")
        return restore_record(home, e);
    if (e.champ == "ame") return restore_soul(home, e);
    if (e.champ == "memoire") return restore_memory(home, e);
    if (e.champ == "skills") {
        if (!e.skill) return std::unexpected(Error::io("entrée de skill sans nom"));
        // For skills, null and empty differ: no before means the lead created the skill, so
        // undoing removes it, while an empty before is a real old text to write back.
        return e.before ? rewrite_skill(home, e, now_ms) : trash_created_skill(home, e, now_ms);
    }
    if (e.champ == "permission")
        return std::unexpected(
            Error::conflict("une décision de permission du sous-chef ne s'annule pas : elle est déjà appliquée"));
    if (e.champ == "agent_create")
        return std::unexpected(Error::conflict("création d'un agent : supprime l'agent depuis l'app"));
    return std::unexpected(Error::invalid(fmt::format("champ « {} » : rien à annuler", e.champ)));
}

std::filesystem::path count_path(const home::Home& home, std::string_view lead, std::string_view name) {
    return team::dir(home, lead) / std::string(name);
}

// True while the entry still holds an old value that could be put back. Entries already undone,
// undo records, agent creations and permission decisions do not, so push may drop them first.
bool live(const Entry& e) {
    return !e.undone_ms && e.via != "annulation" && e.champ != "agent_create" && e.champ != "permission";
}

} // namespace

std::string new_id() {
    return common::uuid::hex(12);
}

// Gives the entries in file order, or an empty list when there is no file. One bad entry fails the
// whole load: a partial list, once saved, would erase the entries that could not be read.
std::expected<std::vector<Entry>, Error> load(const home::Home& home, std::string_view lead) {
    auto bytes = common::file::read_if_exists(team::dir(home, lead) / "journal.json");
    if (!bytes)
        return std::unexpected(
            Error::unreadable(fmt::format("journal de {} illisible : {}", lead, common::errno_text(bytes.error()))));
    if (!*bytes) return std::vector<Entry>{};
    std::string error;
    std::vector<Entry> entries;
    if (auto doc = json::parse(**bytes); !doc) {
        error = doc.error();
    } else if (!doc->is_array()) {
        error = "invalid type: expected a list";
    } else {
        for (const auto& item : *doc) {
            auto e = entry_from(item);
            if (!e) {
                error = e.error();
                break;
            }
            entries.push_back(std::move(*e));
        }
    }
    // An empty error text is the mark of success here, so each failing branch above has to set
    // one.
    if (error.empty()) return entries;
    log::warn("[team] journal illisible — jamais réécrit", {{"lead", lead}, {"error", error}});
    return std::unexpected(Error::unreadable(fmt::format("journal de {} illisible : {}", lead, error)));
}

// Replaces the whole file. The temporary name is the same for every save of a lead, so the caller
// must hold LOCK to keep two saves from sharing it.
std::expected<void, Error> save(const home::Home& home, std::string_view lead, const std::vector<Entry>& entries) {
    const auto folder = team::dir(home, lead);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("dossier d'équipe de {} : {}", lead, ec.message())));
    Ordered list = Ordered::array();
    for (const auto& e : entries) list.push_back(entry_json(e));
    if (auto written =
            home::write_private_via(folder / "journal.json", folder / "journal.json.tmp", json::pretty(list));
        !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

// Appends an entry and trims the list. The time is raised to that of the last entry when it is
// earlier: after an entry at 2000, one stamped 1990 is stored as 2000, so list order and time
// order agree.
void push(std::vector<Entry>& entries, Entry entry) {
    // Callers read their clock before they take the lock: two writers may come in the other order.
    if (!entries.empty()) entry.ms = std::max(entry.ms, entries.back().ms);
    // Taken before the append: with room left, the new entry cannot exceed the limit and nothing
    // needs to go.
    const bool full = entries.size() >= MAX_ENTRIES;
    entries.push_back(std::move(entry));
    if (!full) return;
    // Each pass drops the oldest unprotected entry. The first live entry for an agent, champ and
    // skill is protected, since its before is the oldest value still known. With A→B then B→C on
    // the same setting, the second goes and A stays reachable. The entry just added is a candidate
    // like the others.
    while (entries.size() > MAX_ENTRIES) {
        std::set<std::tuple<std::string, std::string, std::optional<std::string>>> seen;
        // An index equal to the size means no victim yet, and also ends the scan as soon as one is
        // found.
        std::size_t victim = entries.size();
        for (std::size_t i = 0; i < entries.size() && victim == entries.size(); ++i) {
            const auto& e = entries[i];
            // The live test comes first so that an undone entry does not claim the key; the next
            // live one for that setting is then the protected one.
            const bool protected_entry = live(e) && seen.emplace(e.agent, e.champ, e.skill).second;
            if (!protected_entry) victim = i;
        }
        // With every entry protected, the list is left to grow past MAX_ENTRIES. Later calls can
        // bring it back down, because the loop removes as many as needed.
        if (victim == entries.size()) {
            log::warn("[team] journal : toutes les entrées gardent une valeur d'origine — rien ne part",
                      {{"len", entries.size()}});
            return;
        }
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(victim));
    }
}

// Lets a caller learn that the journal can be read without writing to it. The answer holds for
// that moment only; record loads the file again.
std::expected<void, Error> check_readable(const home::Home& home, std::string_view lead) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(entries.error());
    return {};
}

// Adds an entry and returns its id, which is assigned here over whatever the caller had set. An
// unreadable journal is an error and nothing is written.
std::expected<std::string, Error> record(const home::Home& home, std::string_view lead, Entry entry) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(entries.error());
    entry.id = new_id();
    // Copied before the move below, which leaves entry unusable for the log line and the returned
    // id.
    const Entry logged = entry;
    push(*entries, std::move(entry));
    if (auto saved = save(home, lead, *entries); !saved) return std::unexpected(saved.error());
    log::info("[team] journal : entrée ajoutée", {{"lead", lead},
                                                 {"id", logged.id},
                                                 {"agent", logged.agent},
                                                 {"champ", logged.champ},
                                                 {"via", logged.via},
                                                 {"fp", chief::actions::short_hash(logged.after)}});
    return logged.id;
}

// Removes the entry of a change that did not happen. An unknown id writes nothing and counts as
// success; a failure is only logged, as nothing is returned.
void withdraw(const home::Home& home, std::string_view lead, std::string_view id) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    std::expected<void, Error> saved;
    if (!entries) saved = std::unexpected(entries.error());
    else if (std::erase_if(*entries, [&](const Entry& e) { return e.id == id; }) > 0) saved = save(home, lead, *entries);
    if (saved) log::info("[team] journal : entrée d'un changement non fait retirée", {{"lead", lead}, {"id", id}});
    else log::error("[team] journal : entrée d'un changement non fait gardée", {{"lead", lead}, {"id", id}, {"error", saved.error()}});
}

// Replaces the recorded values and confirms the entry in the same save. The after given here must
// match exactly what is in place, because undo later compares against it.
std::expected<void, Error> amend(const home::Home& home, std::string_view lead, std::string_view id,
                                 std::optional<std::string> before, std::string after) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(entries.error());
    auto it = std::ranges::find(*entries, id, &Entry::id);
    if (it == entries->end()) return std::unexpected(Error::not_found("entrée inconnue"));
    it->before = std::move(before);
    it->after = std::move(after);
    it->pending = false;
    return save(home, lead, *entries);
}

void settle(const home::Home& home, std::string_view lead, std::string_view id) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    std::expected<void, Error> saved;
    if (!entries) {
        saved = std::unexpected(entries.error());
    } else if (auto it = std::ranges::find(*entries, id, &Entry::id); it != entries->end() && it->pending) {
        it->pending = false;
        saved = save(home, lead, *entries);
    }
    if (!saved) log::warn("[team] journal : entrée faite encore en attente", {{"lead", lead}, {"id", id}, {"error", saved.error()}});
}

namespace {

// What the member's setting holds now; none when it cannot be read.
std::optional<std::string> current_value(const home::Home& home, const Entry& e) {
    if (e.champ == "nom" || e.champ == "consignes" || e.champ == "modele" || e.champ == "effort") {
        auto record = store::get(home, e.agent);
        if (!record) return std::nullopt;
        // An unset effort reads as an empty string, and so does a missing SOUL.md below, so a
        // change that cleared either can still match an empty after.
        if (e.champ == "effort") return record->effort.value_or("");
        return e.champ == "nom" ? record->name : e.champ == "consignes" ? record->role : record->model;
    }
    if (e.champ == "ame") {
        auto soul = common::file::read_if_exists(home.agent_dir(e.agent) / "SOUL.md");
        if (!soul) return std::nullopt;
        return soul->value_or("");
    }
    if (e.champ == "memoire") {
        auto text = memory_text(home, e.agent);
        return text ? std::optional(std::move(*text)) : std::nullopt;
    }
    if (e.champ == "skills" && e.skill) {
        auto text = skills::read(home, *e.skill);
        return text ? std::optional(std::move(*text)) : std::nullopt;
    }
    // Other kinds, such as "permission" and "agent_create", have no value to compare, so
    // settle_pending removes such an entry if it is still pending.
    return std::nullopt;
}

} // namespace

// Decides each pending entry by the value now in place and returns how many were decided. It must
// not run while a change is under way: its entry would look never done and be removed.
std::size_t settle_pending(const home::Home& home) {
    auto agents = store::list(home);
    if (!agents) return 0;
    std::size_t decided = 0;
    std::lock_guard guard(LOCK);
    for (const auto& agent : *agents) {
        const std::string& lead = agent.id;
        auto entries = load(home, lead);
        // Every agent is tried as a lead. A journal that cannot be read, or that has nothing
        // pending, is skipped without being rewritten.
        if (!entries || std::ranges::none_of(*entries, &Entry::pending)) continue;
        std::size_t here = 0;
        for (auto it = entries->begin(); it != entries->end();) {
            if (!it->pending) {
                ++it;
                continue;
            }
            const auto now = current_value(home, *it);
            // With B recorded as after, finding B confirms the entry; finding A, or failing to
            // read the value, removes it.
            if (now && *now == it->after) {
                log::info("[team] journal : changement fait avant l'arrêt — entrée confirmée",
                          {{"lead", lead}, {"id", it->id}, {"champ", it->champ}});
                it->pending = false;
                ++it;
            } else {
                log::warn("[team] journal : changement jamais fait avant l'arrêt — entrée retirée",
                          {{"lead", lead}, {"id", it->id}, {"champ", it->champ}, {"readable", now.has_value()}});
                it = entries->erase(it);
            }
            ++here;
        }
        if (auto saved = save(home, lead, *entries); !saved) {
            log::error("[team] journal : entrées en attente non réglées", {{"lead", lead}, {"error", saved.error()}});
            continue;
        }
        // Counted only once saved. After a failed save that lead's entries stay pending on disk
        // for a later run.
        decided += here;
    }
    return decided;
}

// Newest first, the reverse of the stored order; undone and pending entries are included.
std::expected<std::vector<Entry>, Error> list(const home::Home& home, std::string_view lead) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(entries.error());
    std::ranges::reverse(*entries);
    return entries;
}

// The one conflict shared by all the restore functions for a value that no longer equals the
// recorded after.
Error changed() {
    return Error::conflict("changé depuis : rien n'est annulé");
}

// Puts the old value back, marks the entry undone, adds a reverse entry, and returns the undone
// one. The restore comes first, so a refusal leaves the journal as it was.
std::expected<Entry, Error> undo(const home::Home& home, std::string_view lead, std::string_view id,
                                 std::int64_t now_ms, const std::optional<std::string>& by) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(Error::io(entries.error().text));
    auto it = std::ranges::find(*entries, id, &Entry::id);
    if (it == entries->end()) return std::unexpected(Error::not_found("entrée inconnue"));
    std::expected<void, Error> restored;
    if (it->undone_ms) restored = std::unexpected(Error::conflict("déjà annulée"));
    else if (it->via == "annulation") restored = std::unexpected(Error::conflict("une annulation ne s'annule pas"));
    else restored = restore(home, *it, now_ms);
    if (!restored) {
        log::warn("[team] journal : annulation refusée", {{"lead", lead},
                                                         {"id", id},
                                                         {"agent", it->agent},
                                                         {"champ", it->champ},
                                                         {"code", common::kind_name(restored.error().kind)},
                                                         {"why", restored.error().text}});
        return std::unexpected(restored.error());
    }
    log::info("[team] journal : changement annulé", {{"lead", lead}, {"id", id}, {"agent", it->agent}, {"champ", it->champ}});
    if (by) log::info("[team] journal : annulation décidée par une session de l'app", {{"lead", lead}, {"id", id}, {"by", *by}});
    it->undone_ms = now_ms;
    // Copied because push can reallocate the list or erase from it, after which the iterator is no
    // longer valid. The entry just undone is no longer live and may itself be dropped.
    const Entry undone = *it;
    Entry back;
    back.id = new_id();
    back.ms = now_ms;
    back.agent = undone.agent;
    back.agent_name = undone.agent_name;
    back.champ = undone.champ;
    back.skill = undone.skill;
    // Before and after change places: undoing A→B records B→A. A null before becomes an empty
    // after.
    back.before = undone.after;
    back.after = undone.before.value_or("");
    // This value is what makes undo refuse the new entry and live leave it unprotected.
    back.via = "annulation";
    back.by = by;
    push(*entries, std::move(back));
    if (auto saved = save(home, lead, *entries); !saved) return std::unexpected(saved.error());
    return undone;
}

// Notes who took a decision. The key is an entry id or, for an agent creation, the value recorded
// in after. Failures are only logged, so the decision itself is not held up.
void mark_by(const home::Home& home, std::string_view lead, std::string_view key, std::string_view by) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) {
        log::warn("[team] journal illisible : auteur de la décision non noté", {{"lead", lead}, {"error", entries.error()}});
        return;
    }
    // Searched from the end, so the newest match is the one marked if several fit.
    auto it = std::find_if(entries->rbegin(), entries->rend(), [&](const Entry& e) {
        return e.id == key || (e.champ == "agent_create" && e.after == key);
    });
    if (it == entries->rend()) {
        log::warn("[team] journal : entrée introuvable, auteur de la décision non noté", {{"lead", lead}, {"id", key}});
        return;
    }
    it->by = std::string(by);
    if (auto saved = save(home, lead, *entries); !saved) {
        log::warn("[team] journal : auteur de la décision non écrit", {{"lead", lead}, {"error", saved.error()}});
        return;
    }
    log::info("[team] journal : décision notée comme venue d'une session", {{"lead", lead}, {"id", key}, {"by", by}});
}

// A missing file gives a fresh record; a damaged one is an error and does not count as zero, which
// would reopen the day's cap.
std::expected<FreeCount, Error> load_count(const home::Home& home, std::string_view lead, const Counter& counter) {
    const auto unreadable = [&](std::string_view cause) {
        return std::unexpected(Error::io(fmt::format("compteur {} de {} illisible : {}", counter.file, lead, cause)));
    };
    auto bytes = common::file::read_if_exists(count_path(home, lead, counter.file));
    if (!bytes) return unreadable(common::errno_text(bytes.error()));
    if (!*bytes) return FreeCount{};
    auto doc = json::parse(**bytes);
    if (!doc) return unreadable(doc.error());
    if (!doc->is_object()) return unreadable("invalid type: expected an object");
    auto day = json::get_string(*doc, "day");
    if (!day) return unreadable(day.error());
    // The range given here is what lets the cast below keep the value intact.
    auto count = json::get_int(*doc, "count", 0, UINT32_MAX);
    if (!count) return unreadable(count.error());
    return FreeCount{std::move(*day), static_cast<std::uint32_t>(*count)};
}

std::expected<void, Error> save_count(const home::Home& home, std::string_view lead, const Counter& counter,
                                      const FreeCount& record) {
    const auto folder = team::dir(home, lead);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("dossier d'équipe de {} : {}", lead, ec.message())));
    Ordered o;
    o["day"] = record.day;
    o["count"] = record.count;
    if (auto written = home::write_private_via(folder / std::string(counter.file), folder / std::string(counter.tmp),
                                               json::compact(o));
        !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

// Takes one from the day's allowance and returns the new count. With a cap of 3 and 2 stored for
// today, the call returns 3 and the next is refused; on a later day the count restarts and the
// call returns 1.
std::expected<std::uint32_t, Error> take_counted(const home::Home& home, std::string_view lead, std::string_view day,
                                                 const Counter& counter, std::uint32_t cap, std::string_view refusal) {
    std::lock_guard guard(LOCK);
    auto stored = load_count(home, lead, counter);
    if (!stored) {
        log::warn("[team] compteur du jour illisible — refusé",
                  {{"lead", lead}, {"what", counter.what}, {"error", stored.error()}});
        return std::unexpected(stored.error());
    }
    FreeCount next = *stored;
    // Days are compared as text, so they must sort in time order: fixed width with leading zeros,
    // as "9" would come after "10". An earlier day than the stored one does not reset the count.
    if (day > stored->day) {
        next = FreeCount{std::string(day), 0};
    } else if (stored->count >= cap) {
        log::info("[team] refusé : plafond du jour atteint",
                  {{"lead", lead}, {"what", counter.what}, {"day", stored->day}, {"count", stored->count}});
        return std::unexpected(Error::too_many(std::string(refusal)));
    }
    ++next.count;
    // Saved before success is returned, so the caller acts only on a count already written. If the
    // action then fails, give_back returns the unit.
    if (auto saved = save_count(home, lead, counter, next); !saved) return std::unexpected(saved.error());
    log::info("[team] prise sur le plafond du jour", {{"lead", lead},
                                                      {"what", counter.what},
                                                      {"day", next.day},
                                                      {"count", next.count},
                                                      {"max", cap}});
    return next.count;
}

void give_back(const home::Home& home, std::string_view lead, std::string_view day, const Counter& counter) {
    std::lock_guard guard(LOCK);
    auto stored = load_count(home, lead, counter);
    if (!stored) {
        log::warn("[team] prise non rendue", {{"lead", lead}, {"what", counter.what}, {"error", stored.error()}});
        return;
    }
    // A count that has moved to another day no longer includes this unit. The zero test also keeps
    // the unsigned count from wrapping round to its maximum.
    if (stored->day != day || stored->count == 0) return;
    --stored->count;
    if (auto saved = save_count(home, lead, counter, *stored); !saved) {
        log::warn("[team] prise non rendue", {{"lead", lead}, {"what", counter.what}, {"error", saved.error()}});
        return;
    }
    log::info("[team] prise rendue (action non faite)",
              {{"lead", lead}, {"what", counter.what}, {"day", stored->day}, {"count", stored->count}});
}

// Gives the memory as its entries joined, not as raw file bytes. current_value compares this text
// with after, so a memory change has to be recorded in the same joined form.
std::expected<std::string, Error> memory_text(const home::Home& home, std::string_view agent) {
    auto entries = memory::entries(home.agent_dir(agent), memory::Target::Memory);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return memory::join_entries(*entries);
}

} // namespace dudove::team::journal
