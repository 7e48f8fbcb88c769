/*
 * Keeps the log of finished task passes: append adds one JSON line and read_since gives back the
 * runs recent enough for its caller. An append holds one process-wide lock from the folder check
 * to the end, because it also re-reads the log and may rewrite it shorter. Reading takes no lock
 * and goes through the file in pieces, handing each complete line to parse_line, which accepts or
 * drops it whole. Both sides refuse a path that is not a regular file before they open it.
 */
#include "optimizer/task_runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::optimizer::task_runs {

namespace log = common::log;

namespace {

// One mutex serves all agents and homes. Without it, a line appended between another thread's read
// and its rewrite would be lost.
std::mutex& write_lock() {
    static std::mutex mu;
    return mu;
}

// Required "ms", "task", "status", "secs" of their types; "silent" optional.
std::optional<TaskRun> parse_line(std::string_view line) {
    auto value = common::json::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& obj = *value;
    auto ms = obj.find("ms");
    auto task = obj.find("task");
    auto status = obj.find("status");
    auto secs = obj.find("secs");
    if (ms == obj.end() || task == obj.end() || status == obj.end() || secs == obj.end()) return std::nullopt;
    // A non-negative JSON integer is held as unsigned, so 9223372036854775808 passes the integer
    // test but would turn negative in an int64_t; such a line is dropped.
    if (!ms->is_number_integer() || (ms->is_number_unsigned() && ms->get<std::uint64_t>() > INT64_MAX))
        return std::nullopt;
    if (!task->is_string() || !status->is_string()) return std::nullopt;
    // A negative value is refused before the unsigned conversion, where -1 would become
    // 18446744073709551615. A fraction such as 12.0 is refused too.
    if (!secs->is_number_integer() || (!secs->is_number_unsigned() && secs->get<std::int64_t>() < 0)) return std::nullopt;
    TaskRun run{ms->get<std::int64_t>(), task->get<std::string>(), status->get<std::string>(),
                secs->get<std::uint64_t>(), false};
    // A missing "silent" reads as false, but one of another type, even null, rejects the whole
    // line.
    if (auto silent = obj.find("silent"); silent != obj.end()) {
        if (!silent->is_boolean()) return std::nullopt;
        run.silent = silent->get<bool>();
    }
    return run;
}

} // namespace

std::filesystem::path path(const home::Home& home, std::string_view agent) {
    return home.agent_dir(agent) / "task-runs.jsonl";
}

void append(const home::Home& home, std::string_view agent, const TaskRun& run) {
    std::lock_guard guard(write_lock());
    std::error_code ec;
    // The error_code overload keeps a failed check from throwing; it then counts as an absent
    // folder.
    if (!std::filesystem::is_directory(home.agent_dir(agent), ec)) {
        log::debug("[optimiseur] passe de tâche non notée : agent introuvable", {{"agent", agent}});
        return;
    }
    const common::json::Json line{{"ms", run.ms},
                                  {"task", run.task},
                                  {"status", run.status == "ok" ? "ok" : "erreur"},
                                  {"secs", run.secs},
                                  {"silent", run.silent}};
    const auto file = path(home, agent);
    struct stat st {};
    // lstat looks at the link itself, and a missing file passes since open creates it. The test
    // comes before open because opening a FIFO for writing could block; O_NOFOLLOW then covers a
    // link put there in between.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log::warn("[optimiseur] passe de tâche non notée : le journal n'est pas un fichier ordinaire (lien ?)",
                  {{"agent", agent}});
        return;
    }
    {
        common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || !common::file::write_all(fd.get(), common::json::compact(line) + "\n")) {
            log::warn("[optimiseur] passe de tâche non notée", {{"agent", agent}, {"error", common::errno_text(errno)}});
            return;
        }
    }
    // If this read fails, the new line is already in the log and only the trimming is skipped. The
    // views in `kept` point into `text`, which must outlive them.
    auto text = common::file::read(file, {.regular_nofollow = true});
    if (!text) return;
    std::vector<std::string_view> kept;
    for (auto piece : common::text::split(*text, '\n'))
        if (!common::text::trim(piece).empty()) kept.push_back(piece);
    // The slack avoids a rewrite on every append: 2200 lines stay as they are, 2201 are cut to the
    // last 2000 (from index 201), and 201 more appends pass before the next cut.
    if (kept.size() > KEEP + SLACK) {
        std::string body;
        for (std::size_t i = kept.size() - KEEP; i < kept.size(); ++i) (body += kept[i]) += '\n';
        // A failed rewrite is only logged; the next append counts the lines again and retries.
        if (auto written = home::write_private(file, body); written)
            log::info("[optimiseur] journal des passes de tâche réécrit (borné)",
                      {{"agent", agent}, {"before", kept.size()}, {"kept", KEEP}});
        else
            log::warn("[optimiseur] journal des passes de tâche non borné", {{"agent", agent}, {"error", written.error()}});
    }
    log::debug("[optimiseur] passe de tâche notée", {{"agent", agent},
                                                       {"task", run.task},
                                                       {"status", line["status"].get<std::string>()},
                                                       {"secs", run.secs},
                                                       {"silent", run.silent}});
}

std::vector<TaskRun> read_since(const home::Home& home, std::string_view agent, std::int64_t since_ms) {
    std::vector<TaskRun> runs;
    const auto file = path(home, agent);
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log::warn("[optimiseur] journal des passes de tâche ignoré : pas un fichier ordinaire (lien ?)",
                  {{"agent", agent}});
        return runs;
    }
    common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return runs;
    // Returns false only for invalid UTF-8, which stops the reading with the runs found so far. An
    // older run does not stop it, so the log need not be sorted by time.
    auto take = [&](std::string_view line) {
        if (!common::text::is_valid_utf8(line)) return false;
        if (auto run = parse_line(line); run && run->ms >= since_ms) runs.push_back(std::move(*run));
        return true;
    };
    std::string pending;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return runs;
        if (n == 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // With "a\nb\nc" pending, "a" and "b" are taken and `start` ends at 4; the erase leaves
        // "c" to be completed by the next read.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!take(std::string_view(pending).substr(start, nl - start))) return runs;
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // A last line without its newline is still tried; the return value no longer matters, as
    // nothing follows.
    if (!pending.empty()) take(pending);
    return runs;
}

} // namespace dudove::optimizer::task_runs
