#pragma once
// Each agent's log of finished task passes, agents/<id>/task-runs.jsonl: one compact JSON line per
// pass, appended by the scheduler, never through a link, kept between 2000 and 2200 lines.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"

namespace dudove::optimizer::task_runs {

inline constexpr std::size_t KEEP = 2000;
inline constexpr std::size_t SLACK = 200;

struct TaskRun {
    std::int64_t ms = 0; // when the pass ended
    std::string task;
    std::string status; // written "ok" only when exactly "ok", else "erreur"
    std::uint64_t secs = 0;
    bool silent = false; // the pass had nothing to report
};

std::filesystem::path path(const home::Home& home, std::string_view agent);
// Never fails to its caller: every failure is logged.
void append(const home::Home& home, std::string_view agent, const TaskRun& run);
// The readable runs at or after `since_ms`, in file order. A line that is not valid UTF-8 ends the
// reading; other bad lines are skipped; no log (or one that is not a regular file) gives none.
std::vector<TaskRun> read_since(const home::Home& home, std::string_view agent, std::int64_t since_ms);

} // namespace dudove::optimizer::task_runs
