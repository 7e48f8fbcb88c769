#pragma once
// Each agent's scheduled tasks in agents/<id>/tasks.json: creation, change, deletion, and the
// scheduler's bookkeeping. Every operation rereads the file and every change rewrites it whole,
// under one process-wide lock for the task files of all agents; there is no cache.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "tasks/task.hpp"

namespace dudove::tasks {

using common::Error;

inline constexpr std::size_t MAX_TASKS = 50;             // per agent, paused ones included
inline constexpr std::int64_t ONCE_GRACE_MS = 60'000;     // a creation may be this late
inline constexpr std::int64_t LATE_LIMIT_MS = 21'600'000; // 6 h: a later pass is skipped

// agents/<agent>/tasks.json; the id is not checked.
std::filesystem::path path(const home::Home& home, std::string_view agent);

// The agent's tasks without the lock. not_found or unreadable from the agent store; unreadable
// "tasks.json de {} illisible : {}" for a file that is not a list of tasks.
std::expected<std::vector<Task>, Error> read(const home::Home& home, std::string_view agent);
// The whole list, pretty, through the private atomic write.
std::expected<void, Error> write(const home::Home& home, std::string_view agent, const std::vector<Task>& tasks);
// `read` under the lock.
std::expected<std::vector<Task>, Error> list(const home::Home& home, std::string_view agent);
// The first agent (by creation, then id) holding that task id; agents whose file is unreadable
// are skipped.
std::optional<std::pair<std::string, Task>> find(const home::Home& home, std::string_view task);

// Validates, gives the task its id and first due time, and appends it. invalid: a refused field
// or a once one minute or more in the past; conflict: the agent already holds 50 tasks.
std::expected<Task, Error> create_with(const home::Home& home, std::string_view agent, const NewTask& task,
                                       std::string_view created_by, std::int64_t now_ms, const clock::Tz& tz,
                                       bool owner_time);
// Replaces title, prompt, cadence, model, skill, deliver and paused from the patch's keys; other
// keys are ignored. not_found: no such task; invalid: a refused value.
std::expected<Task, Error> update(const home::Home& home, std::string_view agent, std::string_view task,
                                  const common::json::Json& patch, std::int64_t now_ms, const clock::Tz& tz);
// Removes the task and appends it to trash/tasks-<agent>.jsonl (a failed append is only logged).
std::expected<Task, Error> remove(const home::Home& home, std::string_view agent, std::string_view task);

// Claims the pass due now: `run` says whether the caller means to run it (on time) or skip it
// (more than 6 h late). Nothing when the task changed since the caller read it.
std::expected<std::optional<std::pair<Task, Due>>, Error> mark_fired(const home::Home& home, std::string_view agent,
                                                                     std::string_view task, bool run,
                                                                     std::int64_t now_ms, const clock::Tz& tz);
// Hands a claimed pass back when the stored due time is still `expected_next`; whether it did.
std::expected<bool, Error> requeue(const home::Home& home, std::string_view agent, std::string_view task,
                                   std::int64_t due_ms, std::optional<std::int64_t> expected_next);
// Sets the task's last run and status; a missing task changes nothing.
std::expected<void, Error> record(const home::Home& home, std::string_view agent, std::string_view task,
                                  std::int64_t at_ms, RunStatus status);
// Turns every "en cours" into "interrompue" after a daemon stop; how many.
std::expected<std::size_t, Error> mark_interrupted(const home::Home& home, std::string_view agent);
// Recomputes the future due times of the unpaused, recurring tasks set to the owner's clock, in
// the owner's new zone; how many moved.
std::expected<std::size_t, Error> retime_owner_time(const home::Home& home, std::string_view agent,
                                                    std::int64_t now_ms, const clock::Tz& tz);

} // namespace dudove::tasks
