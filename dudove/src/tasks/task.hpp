#pragma once
// The task records the whole daemon shares, their JSON forms, the checks every creation and change
// passes, and the canonical text whose digest the owner approves when an agent plans a task.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "tasks/cadence.hpp"

namespace dudove::tasks {

inline constexpr std::size_t TITLE_MAX = 120;  // characters, once trimmed
inline constexpr std::size_t PROMPT_MAX = 8000; // characters, untrimmed

// Where a pass's result goes, in declaration order.
enum class Deliver { Group, Private, None };

std::string_view deliver_name(Deliver d); // "group", "private", "none"
std::string_view deliver_display(Deliver d); // "Group", "Private", "None"

// How a task's last pass went, as its record's `last_status` reads.
enum class RunStatus { running, ok, failed, put_off, skipped_late, skipped_quota, interrupted };

// "en cours", "ok", "erreur", "reportée (limite d'abonnement)", "sautée (plus de 6 h de retard)",
// "sautée (garde-fou quota plus de 6 h)", "interrompue".
std::string_view name(RunStatus status);
// The status of that exact text; none for any other (a record may hold a text of its own).
std::optional<RunStatus> run_status_named(std::string_view text);

// The author of a task made by the owner, through the app or by the daemon on its behalf.
std::string_view owner();

struct NewTask {
    std::string title;
    std::string prompt;
    cadence::Cadence cadence;
    std::optional<std::string> model;
    std::optional<std::string> skill;
    Deliver deliver = Deliver::Group;

    // Compact JSON with every object's keys in byte order: the same bytes on every machine.
    std::string canonical() const;
    // SHA-256 of the canonical text, 64 lower-case hexadecimal digits.
    std::string canonical_sha() const;

    // Other members (an id, times, a paused flag…) are ignored.
    static std::expected<NewTask, common::Error> from_json(const common::json::Json& value);
};

struct Task {
    std::string id;
    std::string title;
    std::string prompt;
    cadence::Cadence cadence;
    std::optional<std::string> model;
    std::optional<std::string> skill;
    Deliver deliver = Deliver::Group;
    bool paused = false;
    std::int64_t created_ms = 0;
    std::string created_by{owner()};
    std::optional<std::int64_t> next_run_ms;
    std::optional<std::int64_t> last_run_ms;
    std::optional<std::string> last_status;
    bool owner_time = false; // written only when true

    // The keys in their declared order, `owner_time` only when true.
    common::json::Ordered to_json() const;
    std::string to_pretty() const;
    std::string to_compact() const;
    static std::expected<Task, common::Error> from_json(const common::json::Json& value);
    static std::expected<Task, common::Error> parse(std::string_view text);

    bool operator==(const Task&) const = default;
};

// The outcome of claiming a due pass, with the due time that was claimed.
struct Due {
    enum class Kind { Run, Skip }; // Skip: more than 6 hours late
    Kind kind = Kind::Run;
    std::int64_t due_ms = 0;

    // "Run { due_ms: … }" or "Skip { due_ms: … }", for log lines.
    std::string display() const;
    bool operator==(const Due&) const = default;
};

// Title, prompt, cadence, model and attached skill, in that order; the first failure.
std::expected<void, common::Error> validate(const home::Home& home, const NewTask& task);

} // namespace dudove::tasks
