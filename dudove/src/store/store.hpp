#pragma once
// The agent store: one folder per agent under the home's `agents`, holding agent.json (the
// record), SOUL.md, MEMORY.md, USER.md and the workspace. Readers get the files as they are now
// (agent.json is parsed again once it changed); every write of agent.json happens under the
// agent's process-wide lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/owned_mutex.hpp"
#include "base/home.hpp"
#include "base/checks.hpp"
#include "store/record.hpp"

namespace dudove::store {

namespace fs = std::filesystem;

// What the caller asks of a new agent.
struct NewAgent {
    std::string name;
    std::string role;
    std::optional<std::string> model; // DEFAULT_MODEL when absent
    std::optional<std::string> soul;  // the whole SOUL.md; the default text when absent
};

using common::Error;

// Reads agent.json as it is now, parsed once per change of the file. A record holding an old default rule list comes back migrated; the
// migration is written at once only when the agent's lock is free (never waits for it).
// not_found: no such agent (an id that cannot name one included); unreadable: the record is
// there but does not read, or names another agent.
std::expected<AgentConfig, Error> get(const home::Home& home, std::string_view id);
// Every readable record, by created_ms then id; unreadable entries are skipped with a warning.
std::expected<std::vector<AgentConfig>, Error> list(const home::Home& home);
// Reserves a folder (id from the name, then "-2", "-3"…), lays out its files and saves the record.
// invalid: a reserved name or a record that does not validate; io otherwise.
std::expected<AgentConfig, Error> create(const home::Home& home, const NewAgent& agent);
// Takes the agent's lock (waiting) and writes the record.
std::expected<void, Error> save(const home::Home& home, const AgentConfig& config);
// Moves the agent's folder to the trash; returns where it went. not_found when there is none.
std::expected<fs::path, Error> trash(const home::Home& home, std::string_view id);
// What `trash` needs, checked without touching anything: not_found when the agent has no folder
// (the message `trash` gives), io when the trash cannot take it.
std::expected<void, Error> check_trashable(const home::Home& home, std::string_view id);
fs::path workspace(const home::Home& home, std::string_view id);
fs::path agent_json_path(const home::Home& home, std::string_view id);

// The one lock of an agent's record for the whole process. Not re-entrant; a try by its holder
// answers false. The id is not checked here.
std::shared_ptr<common::OwnedMutex> config_lock(const home::Home& home, std::string_view id);
// Validates and replaces agent.json atomically. The caller holds the agent's lock. invalid: the
// record does not validate; not_found: the agent's folder is gone; io: the write failed.
std::expected<void, Error> write_locked(const home::Home& home, const AgentConfig& config);

// The failure of `update`: the record could not be read, the edit refused, or the write failed.
template <class E>
class UpdateError {
public:
    enum class Kind { Read, Rejected, Write };

    static UpdateError read(Error failure) { return UpdateError(ReadFailed{std::move(failure)}); }
    static UpdateError rejected(E error) { return UpdateError(Refused{std::move(error)}); }
    static UpdateError write(Error failure) { return UpdateError(WriteFailed{std::move(failure)}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_read() const { return kind() == Kind::Read; }
    bool is_rejected() const { return kind() == Kind::Rejected; }
    bool is_write() const { return kind() == Kind::Write; }
    // The store's failure behind a Read or Write.
    const Error& failure() const {
        if (auto* r = std::get_if<ReadFailed>(&v_)) return r->failure;
        return std::get<WriteFailed>(v_).failure;
    }
    // Its text.
    const std::string& message() const { return failure().text; }
    // The edit's own refusal.
    const E& error() const { return std::get<Refused>(v_).error; }

    // One text for any of the three, when the edit's refusal is itself a text or an Error.
    std::string into_message() const
        requires std::is_convertible_v<const E&, std::string> || std::is_same_v<E, Error>
    {
        if (!is_rejected()) return message();
        if constexpr (std::is_same_v<E, Error>) return error().text;
        else return error();
    }
    // One Error for any of the three, when the edit's refusal is itself an Error.
    Error into_error() const
        requires std::is_same_v<E, Error>
    {
        return is_rejected() ? error() : failure();
    }

private:
    struct ReadFailed {
        Error failure;
    };
    struct Refused {
        E error;
    };
    struct WriteFailed {
        Error failure;
    };
    template <class V>
    explicit UpdateError(V v) : v_(std::move(v)) {}
    std::variant<ReadFailed, Refused, WriteFailed> v_;
};

namespace detail {

template <class R>
struct EditResult {
    // An edit that returns a plain value (or nothing) never refuses.
    using value_type = R;
    using error_type = std::string;
    static constexpr bool refuses = false;
};
template <class T, class E>
struct EditResult<std::expected<T, E>> {
    using value_type = T;
    using error_type = E;
    static constexpr bool refuses = true;
};

void log_updated(std::string_view id);

} // namespace detail

// The only way a record changes: under the agent's lock, read afresh, run `edit` on the record,
// put back id and created_ms, and write only when some field differs. `edit` takes
// `AgentConfig&` and returns std::expected<T, E>, a plain T, or nothing. It must not update or
// save this same agent (the lock is not re-entrant); `get` of any agent is fine.
template <class Edit>
auto update(const home::Home& home, std::string_view id, Edit&& edit) {
    using R = std::invoke_result_t<Edit&, AgentConfig&>;
    using Traits = detail::EditResult<R>;
    using T = typename Traits::value_type;
    using E = typename Traits::error_type;
    using Out = std::expected<T, UpdateError<E>>;

    if (!valid_agent_id(id)) return Out(std::unexpect, UpdateError<E>::read(Error::not_found(invalid_id_message(id))));
    auto mu = config_lock(home, id);
    std::lock_guard guard(*mu);
    auto current = get(home, id);
    if (!current) return Out(std::unexpect, UpdateError<E>::read(std::move(current.error())));
    const AgentConfig before = *current;
    AgentConfig& record = *current;

    auto finish = [&]() -> std::optional<UpdateError<E>> {
        record.id = before.id;
        record.created_ms = before.created_ms;
        if (record == before) return std::nullopt;
        if (auto w = write_locked(home, record); !w) return UpdateError<E>::write(std::move(w.error()));
        detail::log_updated(id);
        return std::nullopt;
    };

    if constexpr (Traits::refuses) {
        R result = edit(record);
        if (!result) return Out(std::unexpect, UpdateError<E>::rejected(std::move(result.error())));
        if (auto failed = finish()) return Out(std::unexpect, std::move(*failed));
        if constexpr (std::is_void_v<T>) return Out();
        else return Out(std::move(*result));
    } else if constexpr (std::is_void_v<T>) {
        edit(record);
        if (auto failed = finish()) return Out(std::unexpect, std::move(*failed));
        return Out();
    } else {
        T result = edit(record);
        if (auto failed = finish()) return Out(std::unexpect, std::move(*failed));
        return Out(std::move(result));
    }
}

} // namespace dudove::store
