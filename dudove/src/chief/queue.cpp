/*
 * Keeps the Chief's tasks as one JSON array in a file under the home root. Every public access
 * goes through read or with_each, which take LOCK, load the whole list, let sweep apply the
 * deadlines and write the list back when needed. The getters build on read, so even a lookup may
 * rewrite the file. Conversion from JSON is strict: one bad entry fails the load, and the file is
 * then left as it was rather than overwritten with a partial list.
 */
#include "chief/queue.hpp"

#include <algorithm>
#include <cerrno>
#include <ranges>

#include <fmt/format.h>

#include "chief/policy.hpp"
#include "common/file.hpp"
#include "common/log.hpp"

namespace dudove::chief {

// These words are what the file stores in `etat`. Changing one makes existing entries that use it
// fail to parse, and with them the whole load.
std::string_view state_word(State state) {
    switch (state) {
    case State::Attente: return "attente";
    case State::Validation: return "validation";
    case State::EnCours: return "en_cours";
    case State::Faite: return "faite";
    case State::Bloquee: return "bloquee";
    case State::Echouee: return "echouee";
    case State::Refusee: return "refusee";
    case State::Expiree: return "expiree";
    }
    return "attente";
}

std::string_view state_name(State state) {
    switch (state) {
    case State::Attente: return "Attente";
    case State::Validation: return "Validation";
    case State::EnCours: return "EnCours";
    case State::Faite: return "Faite";
    case State::Bloquee: return "Bloquee";
    case State::Echouee: return "Echouee";
    case State::Refusee: return "Refusee";
    case State::Expiree: return "Expiree";
    }
    return "Attente";
}

// Open tasks are the ones sweep may still move and the ones its size limit never drops.
bool is_open(State state) {
    return state == State::Attente || state == State::Validation || state == State::EnCours;
}

} // namespace dudove::chief

namespace dudove::chief::queue {

// Held from load to save so that two edits cannot overwrite each other. It is not recursive, and
// load, save and sweep do not take it: code calling them directly must hold it already.
std::mutex LOCK;

namespace {

namespace json = common::json;
namespace log = common::log;
using common::Error;
using json::Json;
using json::Ordered;

constexpr std::int64_t WAIT_MS = 604'800'000;       // attente: 7 days
constexpr std::int64_t VALIDATION_MS = 172'800'000; // validation: 48 hours
constexpr std::int64_t CLAIM_MS = 14'400'000;       // a claim: 4 hours
// Size above which sweep drops closed tasks; open ones may take the list beyond it.
constexpr std::size_t KEEP = 500;

// Inverse of state_word, by trying each state in turn. A new state must be added to this list too,
// or tasks saved with it could not be read back.
std::optional<State> queue_state_from_word(std::string_view word) {
    for (State s : {State::Attente, State::Validation, State::EnCours, State::Faite, State::Bloquee, State::Echouee,
                    State::Refusee, State::Expiree})
        if (state_word(s) == word) return s;
    return std::nullopt;
}

std::string queue_wrong_type(std::string_view key, std::string_view what) {
    return fmt::format("invalid type for field `{}`: expected {}", key, what);
}

std::expected<std::uint64_t, std::string> queue_u64(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    // The parser stores a non-negative whole number as unsigned, so what reaches the next test is
    // negative: -1 is reported out of range, while 1.5 falls through to the wrong type.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return std::unexpected(fmt::format("field `{}` out of range", key));
    return std::unexpected(queue_wrong_type(key, "an integer"));
}

std::expected<std::uint32_t, std::string> queue_opt_u32(const Json& obj, std::string_view key) {
    // The bounds passed here are what make the narrowing cast below lossless; an absent value
    // counts as 0.
    auto n = json::get_opt_int(obj, key, 0, UINT32_MAX);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint32_t>(n->value_or(0));
}

// Logs the cause and builds the error in one place. Callers return it before any save, which is
// what keeps an unreadable file untouched.
Error queue_unreadable(std::string_view cause) {
    log::warn("chief: file illisible, non réécrite", {{"error", cause}});
    return Error::unreadable(fmt::format("{} illisible : {}", QUEUE_FILE, cause));
}

} // namespace

// State for a task whose claim has lapsed. The policy is run again on its text: a request that
// needs the owner returns to Validation unless `accord` is already set, so an agreement once given
// is not asked for twice.
State given_back(const Task& task) {
    const auto verdict = policy::route(task.type, task.besoin, task.raison);
    return verdict.verdict == policy::Route::AskOwner && !task.accord ? State::Validation : State::Attente;
}

std::expected<TaskFile, Error> file_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("objet JSON attendu"));
    auto chemin = json::get_string(value, "chemin");
    if (!chemin) return std::unexpected(Error::invalid(std::move(chemin.error())));
    auto octets = queue_u64(value, "octets");
    if (!octets) return std::unexpected(Error::invalid(std::move(octets.error())));
    auto sha = json::get_string(value, "sha256");
    if (!sha) return std::unexpected(Error::invalid(std::move(sha.error())));
    return TaskFile{std::move(*chemin), *octets, std::move(*sha)};
}

Ordered file_to_json(const TaskFile& file) {
    Ordered o = Ordered::object();
    o["chemin"] = file.chemin;
    o["octets"] = file.octets;
    o["sha256"] = file.sha256;
    return o;
}

// Stops at the first bad field and returns its error, discarding the partly filled task.
// `fichiers` and `hotes` may be absent or null. Keys not read here are ignored, so they vanish
// from the file at the next save.
std::expected<Task, Error> task_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("objet JSON attendu"));
    Task t;
    auto id = json::get_string(value, "id");
    if (!id) return std::unexpected(Error::invalid(std::move(id.error())));
    t.id = std::move(*id);
    auto type = json::get_string(value, "type");
    if (!type) return std::unexpected(Error::invalid(std::move(type.error())));
    auto kind = Kind::parse(*type);
    if (!kind) return std::unexpected(Error::invalid("invalid value for field `type`"));
    t.type = *kind;
    // The four required texts share one path: each key is paired with the address of the field it
    // fills.
    for (auto [key, field] : {std::pair{"demandeur", &t.demandeur}, std::pair{"demandeur_nom", &t.demandeur_nom},
                              std::pair{"besoin", &t.besoin}, std::pair{"raison", &t.raison}}) {
        auto text = json::get_string(value, key);
        if (!text) return std::unexpected(Error::invalid(std::move(text.error())));
        *field = std::move(*text);
    }
    if (auto it = value.find("fichiers"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(Error::invalid(queue_wrong_type("fichiers", "a list")));
        for (const Json& f : *it) {
            auto file = file_from_json(f);
            // Prefixes the list's name, since the inner error names only the field of the file
            // entry.
            if (!file) return std::unexpected(Error::invalid(fmt::format("fichiers : {}", file.error().text)));
            t.fichiers.push_back(std::move(*file));
        }
    }
    auto etat = json::get_string(value, "etat");
    if (!etat) return std::unexpected(Error::invalid(std::move(etat.error())));
    auto state = queue_state_from_word(*etat);
    if (!state) return std::unexpected(Error::invalid("invalid value for field `etat`"));
    t.etat = *state;
    auto accord = json::get_opt_bool(value, "accord");
    if (!accord) return std::unexpected(Error::invalid(std::move(accord.error())));
    t.accord = accord->value_or(false);
    auto prises = queue_opt_u32(value, "prises");
    if (!prises) return std::unexpected(Error::invalid(std::move(prises.error())));
    t.prises = *prises;
    auto claimed = json::get_opt_int(value, "claimed_ms");
    if (!claimed) return std::unexpected(Error::invalid(std::move(claimed.error())));
    t.claimed_ms = *claimed;
    auto created = json::get_int(value, "created_ms");
    if (!created) return std::unexpected(Error::invalid(std::move(created.error())));
    t.created_ms = *created;
    auto updated = json::get_int(value, "updated_ms");
    if (!updated) return std::unexpected(Error::invalid(std::move(updated.error())));
    t.updated_ms = *updated;
    auto note = json::get_opt_string(value, "note");
    if (!note) return std::unexpected(Error::invalid(std::move(note.error())));
    t.note = std::move(*note);
    if (auto it = value.find("hotes"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(Error::invalid(queue_wrong_type("hotes", "a list")));
        for (const Json& h : *it) {
            if (!h.is_string()) return std::unexpected(Error::invalid(queue_wrong_type("hotes", "a list of strings")));
            t.hotes.push_back(h.get<std::string>());
        }
    }
    auto relances = queue_opt_u32(value, "relances");
    if (!relances) return std::unexpected(Error::invalid(std::move(relances.error())));
    t.relances = *relances;
    return t;
}

// Must stay in step with task_from_json: a field written but not read back would be lost on the
// next load and save.
Ordered task_to_json(const Task& t) {
    Ordered o = Ordered::object();
    o["id"] = t.id;
    o["type"] = t.type.name();
    o["demandeur"] = t.demandeur;
    o["demandeur_nom"] = t.demandeur_nom;
    o["besoin"] = t.besoin;
    o["raison"] = t.raison;
    Ordered files = Ordered::array();
    for (const TaskFile& f : t.fichiers) files.push_back(file_to_json(f));
    o["fichiers"] = std::move(files);
    o["etat"] = state_word(t.etat);
    o["accord"] = t.accord;
    o["prises"] = t.prises;
    // Written as null rather than left out, so the key is present in every entry; `hotes` instead
    // is omitted when empty, which reads back as an empty list.
    o["claimed_ms"] = t.claimed_ms ? Ordered(*t.claimed_ms) : Ordered(nullptr);
    o["created_ms"] = t.created_ms;
    o["updated_ms"] = t.updated_ms;
    o["note"] = t.note ? Ordered(*t.note) : Ordered(nullptr);
    if (!t.hotes.empty()) o["hotes"] = t.hotes;
    o["relances"] = t.relances;
    return o;
}

std::expected<std::vector<Task>, Error> load(const home::Home& home) {
    auto bytes = common::file::read(home.root / QUEUE_FILE);
    if (!bytes) {
        // No file yet means an empty queue. Any other read failure is an error, because treating
        // it as empty would let the next save erase the tasks.
        if (bytes.error() == ENOENT) return std::vector<Task>{};
        return std::unexpected(queue_unreadable(common::errno_text(bytes.error())));
    }
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(queue_unreadable(parsed.error()));
    if (!parsed->is_array()) return std::unexpected(queue_unreadable("tableau JSON attendu"));
    std::vector<Task> tasks;
    tasks.reserve(parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        auto task = task_from_json((*parsed)[i]);
        // Entries are numbered from 1 in the message. Skipping the bad one instead would drop it
        // from the file at the next save.
        if (!task) return std::unexpected(queue_unreadable(fmt::format("entrée {} : {}", i + 1, task.error().text)));
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

std::expected<void, Error> save(const home::Home& home, const std::vector<Task>& tasks) {
    Ordered list = Ordered::array();
    for (const Task& t : tasks) list.push_back(task_to_json(t));
    std::string bytes;
    // Serialising may throw; it is done in full before the file is touched, so a failure here
    // leaves the stored list intact.
    try {
        bytes = json::pretty(list);
    } catch (const std::exception& e) {
        return std::unexpected(Error::io(e.what()));
    }
    const auto target = home.root / QUEUE_FILE;
    // The temporary name is fixed, so two saves at once would share it; LOCK prevents that.
    auto tmp = target;
    tmp += ".tmp";
    if (auto written = home::write_private_via(target, tmp, bytes); !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

// Applies the deadlines, then the size limit, and returns whether the list needs saving. Each task
// moves at most one step per call. Waiting counts from created_ms, not from the last change: a
// task claimed just before its seventh day and given back four hours later is already past its
// limit and expires at the following sweep.
bool sweep(std::vector<Task>& tasks, std::int64_t now_ms) {
    bool changed = false;
    for (Task& t : tasks) {
        const State before = t.etat;
        if (t.etat == State::Attente && now_ms > t.created_ms + WAIT_MS) {
            t.etat = State::Expiree;
        } else if (t.etat == State::Validation && now_ms > t.created_ms + VALIDATION_MS) {
            t.etat = State::Expiree;
        } else if (t.etat == State::EnCours && t.claimed_ms && now_ms > *t.claimed_ms + CLAIM_MS) {
            // With `prises` at 1 or 2 the task is offered again; at 3 the lapsed claim ends it as
            // Echouee. An EnCours task without claimed_ms has no deadline and is left alone.
            if (t.prises <= 2) {
                t.claimed_ms.reset();
                t.etat = given_back(t);
            } else {
                t.etat = State::Echouee;
                t.note = "prise perdue trop de fois";
            }
        }
        if (t.etat != before) {
            t.updated_ms = now_ms;
            changed = true;
            log::info("chief: échéance", {{"id", t.id},
                                          {"agent", t.demandeur},
                                          {"from", log::Bare{std::string(state_name(before))}},
                                          {"to", log::Bare{std::string(state_name(t.etat))}}});
        }
    }
    if (tasks.size() > KEEP) {
        changed = true;
        std::size_t excess = tasks.size() - KEEP;
        // Goes from the front and removes closed tasks until the excess is used up: with 503
        // entries the first three closed ones go, open ones between them staying in place. The
        // counter is captured by reference because the algorithm may copy the predicate.
        std::erase_if(tasks, [&](const Task& t) {
            if (excess == 0 || is_open(t.etat)) return false;
            --excess;
            return true;
        });
    }
    return changed;
}

// Each deadline of `sweep`, one millisecond past it since the sweep's comparisons are strict.
std::optional<std::int64_t> next_sweep_ms(const std::vector<Task>& tasks) {
    std::optional<std::int64_t> next;
    auto at = [&](std::int64_t deadline) {
        // Keeps the earliest: deadlines 100 and 50 give 51. The result may already be past, for
        // instance after a task has just been given back late.
        if (!next || deadline + 1 < *next) next = deadline + 1;
    };
    for (const Task& t : tasks) {
        if (t.etat == State::Attente) at(t.created_ms + WAIT_MS);
        else if (t.etat == State::Validation) at(t.created_ms + VALIDATION_MS);
        else if (t.etat == State::EnCours && t.claimed_ms) at(*t.claimed_ms + CLAIM_MS);
    }
    // Empty when no task has a deadline, as when all are closed.
    return next;
}

std::expected<std::vector<Task>, Error> read(const home::Home& home, std::int64_t now_ms) {
    std::lock_guard lock(LOCK);
    auto tasks = load(home);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    // The swept list is saved before it is returned, so callers do not see a state the file lacks;
    // if that save fails, the read fails too.
    if (sweep(*tasks, now_ms))
        if (auto saved = save(home, *tasks); !saved) return std::unexpected(std::move(saved.error()));
    return tasks;
}

std::expected<void, Error> with_each(const home::Home& home, std::int64_t now_ms,
                                     const std::function<std::expected<void, Error>(std::vector<Task>&)>& edit) {
    std::lock_guard lock(LOCK);
    auto tasks = load(home);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    const bool swept = sweep(*tasks, now_ms);
    // The edit works on a copy so that a refusal saves only what the sweep changed.
    std::vector<Task> edited = *tasks;
    // Runs with LOCK held, so the callback must not call read, get, list, counts or with_each,
    // which would lock the same mutex again on this thread.
    auto done = edit(edited);
    if (!done) {
        // A refused edit still records expiries already applied and logged by the sweep. Should
        // this save fail, its error is returned in place of the edit's.
        if (swept)
            if (auto saved = save(home, *tasks); !saved) return std::unexpected(std::move(saved.error()));
        return std::unexpected(std::move(done.error()));
    }
    // After a successful edit the list is saved whether or not anything changed.
    if (auto saved = save(home, edited); !saved) return std::unexpected(std::move(saved.error()));
    return {};
}

std::expected<std::optional<Task>, Error> get(const home::Home& home, std::string_view id, std::int64_t now_ms) {
    auto tasks = read(home, now_ms);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    for (Task& t : *tasks)
        if (t.id == id) return std::optional<Task>(std::move(t));
    // An unknown id is a success with no task, distinct from the error of an unreadable queue.
    return std::optional<Task>{};
}

std::expected<std::vector<Task>, Error> list(const home::Home& home, std::optional<std::string_view> agent,
                                             std::int64_t now_ms) {
    auto tasks = read(home, now_ms);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    std::vector<Task> out;
    out.reserve(tasks->size());
    // Walks from the last entry to the first, so the latest appended comes out first; without an
    // agent every task is kept. Moving is fine since `tasks` is this call's own copy.
    for (Task& t : *tasks | std::views::reverse)
        if (!agent || t.demandeur == *agent) out.push_back(std::move(t));
    return out;
}

std::expected<Counts, Error> counts(const home::Home& home, std::int64_t now_ms) {
    auto tasks = read(home, now_ms);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    Counts c;
    for (const Task& t : *tasks) {
        // A task in validation is open as well and counts in both: one Attente, one Validation and
        // one Faite give open 2 and validation 1.
        if (is_open(t.etat)) ++c.open;
        if (t.etat == State::Validation) ++c.validation;
    }
    // Computed on the swept list, this tells when these counts may next change by deadline alone.
    c.until_ms = next_sweep_ms(*tasks);
    return c;
}

} // namespace dudove::chief::queue
