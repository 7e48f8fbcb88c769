#pragma once
// The requests agents file to the Chief, kept in `chief-queue.json` at the root of the home. The
// record and its words are read by the agents' tools and by the app's watcher: they are a wire
// format.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "chief/kind.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief {

enum class State : std::uint8_t { Attente, Validation, EnCours, Faite, Bloquee, Echouee, Refusee, Expiree };

// "attente", "validation", "en_cours"…
std::string_view state_word(State state);
// "Attente", "EnCours"…: the value names logs print.
std::string_view state_name(State state);
// The three open states: attente, validation, en_cours.
bool is_open(State state);

} // namespace dudove::chief

namespace dudove::chief::queue {

// One attached file, relative to the requester's workspace.
struct TaskFile {
    std::string chemin;
    std::uint64_t octets = 0;
    std::string sha256; // 64 lower-case hexadecimal characters

    bool operator==(const TaskFile&) const = default;
};

struct Task {
    std::string id; // 16 lower-case hexadecimal characters
    Kind type = Kind::autre;
    std::string demandeur;
    std::string demandeur_nom;
    std::string besoin;
    std::string raison;
    std::vector<TaskFile> fichiers;
    State etat = State::Attente;
    bool accord = false;
    std::uint32_t prises = 0;
    std::optional<std::int64_t> claimed_ms;
    std::int64_t created_ms = 0;
    std::int64_t updated_ms = 0;
    std::optional<std::string> note;
    std::vector<std::string> hotes; // written only when not empty
    std::uint32_t relances = 0;

    bool operator==(const Task&) const = default;
};

inline constexpr std::string_view QUEUE_FILE = "chief-queue.json";

// Held from the load to the final save of every read and edit of the queue file. The accords'
// lock may be taken inside it, never the other way round.
extern std::mutex LOCK;

// The record forms. Reading: the required keys of the table, defaults for the others, unknown
// keys ignored; invalid, the error naming the field. Writing: sixteen keys in order, `hotes` only when set.
std::expected<TaskFile, common::Error> file_from_json(const common::json::Json& value);
common::json::Ordered file_to_json(const TaskFile& file);
std::expected<Task, common::Error> task_from_json(const common::json::Json& value);
common::json::Ordered task_to_json(const Task& task);

// The file as it stands, no lock, no sweep: missing is empty; anything else that does not read is
// "chief-queue.json illisible : {cause}" (unreadable), and the file is left as it is.
std::expected<std::vector<Task>, common::Error> load(const home::Home& home);
// The whole list, pretty, through `chief-queue.json.tmp`.
std::expected<void, common::Error> save(const home::Home& home, const std::vector<Task>& tasks);

// Where a request given back or relaunched goes: validation when the routing rule asks the owner
// and no accord covers it, attente otherwise.
State given_back(const Task& task);

// Timed changes (expiry, lost claims) and trimming past 500 records; whether anything changed.
bool sweep(std::vector<Task>& tasks, std::int64_t now_ms);
// The first moment at which `sweep` would change `tasks` as they stand; none when only an edit can.
std::optional<std::int64_t> next_sweep_ms(const std::vector<Task>& tasks);

// Under the lock: load, sweep, save when the sweep changed anything.
std::expected<std::vector<Task>, common::Error> read(const home::Home& home, std::int64_t now_ms);

// The locked edit: load, sweep, `edit`; a success saves the edited list, a refusal saves only
// what the sweep changed (a failed save then wins over the refusal).
std::expected<void, common::Error> with_each(const home::Home& home, std::int64_t now_ms,
                                             const std::function<std::expected<void, common::Error>(std::vector<Task>&)>& edit);

template <class Edit>
auto with(const home::Home& home, std::int64_t now_ms, Edit&& edit)
    -> std::invoke_result_t<Edit, std::vector<Task>&> {
    using Result = std::invoke_result_t<Edit, std::vector<Task>&>;
    std::optional<typename Result::value_type> value;
    auto done = with_each(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<void, common::Error> {
        auto got = edit(tasks);
        if (!got) return std::unexpected(std::move(got.error()));
        value.emplace(std::move(*got));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*value);
}

std::expected<std::optional<Task>, common::Error> get(const home::Home& home, std::string_view id, std::int64_t now_ms);
// Newest first; with a filter, only that requester's.
std::expected<std::vector<Task>, common::Error> list(const home::Home& home, std::optional<std::string_view> agent,
                                                     std::int64_t now_ms);

struct Counts {
    std::uint64_t open = 0;
    std::uint64_t validation = 0;
    std::optional<std::int64_t> until_ms; // when a deadline may move them; none: only an edit can
};

std::expected<Counts, common::Error> counts(const home::Home& home, std::int64_t now_ms);

// Per-requester and machine-wide caps on open and recent requests (too_many).
std::expected<void, common::Error> check_caps(const std::vector<Task>& tasks, std::string_view agent,
                                              std::int64_t now_ms);

// The note of the learned accord that clears this request on `motive`, or none.
std::optional<std::string> acquired(const home::Home& home, std::string_view agent, Kind type,
                                    std::string_view motive);

struct Filed {
    Task task;
    bool deja = false; // the same request was already open
};

// A filing from an agent's tool: checks, caps, files, hosts, the routing rule, then the commit.
std::expected<Filed, common::Error> create(const home::Home& home, const common::json::Json& body, std::int64_t now_ms);

std::expected<Task, common::Error> claim(const home::Home& home, std::string_view id, std::int64_t now_ms);
std::expected<Task, common::Error> release(const home::Home& home, std::string_view id, std::int64_t now_ms);
// `state`: faite, bloquee or echouee.
std::expected<Task, common::Error> finish_as(const home::Home& home, std::string_view id, State state,
                                             std::optional<std::string_view> note, std::int64_t now_ms);
std::expected<Task, common::Error> retry(const home::Home& home, std::string_view id, bool by_owner,
                                         std::string_view by, std::int64_t now_ms);
// The owner's acceptance or refusal; a refusal withdraws the requester's accords.
std::expected<Task, common::Error> decide(const home::Home& home, std::string_view id, bool accept, std::int64_t now_ms);

} // namespace dudove::chief::queue
