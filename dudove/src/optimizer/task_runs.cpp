#include "optimizer/task_runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

std::mutex& write_lock() {
    static std::mutex mu;
    return mu;
}

} // namespace

std::filesystem::path path(const home::Home& home, std::string_view agent) {
    return home.agent_dir(agent) / "task-runs.jsonl";
}

void append(const home::Home& home, std::string_view agent, const TaskRun& run) {
    std::lock_guard guard(write_lock());
    std::error_code ec;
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
    auto text = common::file::read(file, {.regular_nofollow = true});
    if (!text) return;
    std::vector<std::string_view> kept;
    for (auto piece : common::text::split(*text, '\n'))
        if (!common::text::trim(piece).empty()) kept.push_back(piece);
    if (kept.size() > KEEP + SLACK) {
        std::string body;
        for (std::size_t i = kept.size() - KEEP; i < kept.size(); ++i) (body += kept[i]) += '\n';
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

} // namespace dudove::optimizer::task_runs
