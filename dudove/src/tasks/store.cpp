#include "tasks/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/checks.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "store/store.hpp"

namespace dudove::tasks {

namespace json = common::json;
namespace log = common::log;

namespace {

// One lock for the task files of every agent. A std::mutex is released by the unwinding
// lock_guard and never poisoned, so a failing holder does not block later callers.
std::mutex FILES;
using Lock = std::lock_guard<std::mutex>;

std::string new_id() {
    std::string hex;
    for (char c : common::uuid::v4())
        if (c != '-') hex += c;
    return "t-" + hex.substr(0, 12);
}

log::Field opt_field(std::string_view key, std::optional<std::int64_t> n) {
    return n ? log::Field(key, *n) : log::Field(key, log::Bare{"null"});
}

std::vector<Task>::iterator find_in(std::vector<Task>& tasks, std::string_view id) {
    return std::ranges::find_if(tasks, [&](const Task& t) { return t.id == id; });
}

Error missing_task(std::string_view id) { return Error::not_found(fmt::format("tâche {} introuvable", id)); }

void archive(const home::Home& home, std::string_view agent, const Task& task) {
    const auto file = home.trash_dir() / fmt::format("tasks-{}.jsonl", agent);
    const std::string line = task.to_compact() + "\n";
    common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || !common::file::write_all(fd.get(), line)) {
        const int err = errno;
        log::error("tâche supprimée non archivée",
                   {{"agent", agent}, {"task", task.id}, {"error", common::errno_text(err)}});
        return;
    }
    log::info("tâche supprimée (archivée)", {{"agent", agent}, {"task", task.id}});
}

} // namespace

std::filesystem::path path(const home::Home& home, std::string_view agent) {
    return home.agent_dir(agent) / "tasks.json";
}

std::expected<std::vector<Task>, Error> read(const home::Home& home, std::string_view agent) {
    if (auto rec = store::get(home, agent); !rec) return std::unexpected(rec.error());
    auto unreadable = [&](std::string_view cause) {
        return std::unexpected(Error::unreadable(fmt::format("tasks.json de {} illisible : {}", agent, cause)));
    };
    auto bytes = common::file::read_if_exists(path(home, agent));
    if (!bytes) return unreadable(common::errno_text(bytes.error()));
    if (!*bytes) return std::vector<Task>{};
    auto doc = json::parse(**bytes);
    if (!doc) return unreadable(doc.error());
    if (!doc->is_array()) return unreadable("invalid type: expected an array");
    std::vector<Task> tasks;
    tasks.reserve(doc->size());
    for (const auto& item : *doc) {
        auto task = Task::from_json(item);
        if (!task) return unreadable(task.error().text);
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

std::expected<void, Error> write(const home::Home& home, std::string_view agent, const std::vector<Task>& tasks) {
    if (!store::valid_agent_id(agent)) return std::unexpected(Error::invalid(store::invalid_id_message(agent)));
    json::Ordered all = json::Ordered::array();
    for (const Task& t : tasks) all.push_back(t.to_json());
    if (auto ok = home::write_private(path(home, agent), json::pretty(all)); !ok)
        return std::unexpected(Error::io(ok.error()));
    return {};
}

std::expected<std::vector<Task>, Error> list(const home::Home& home, std::string_view agent) {
    Lock lock(FILES);
    return read(home, agent);
}

std::optional<std::pair<std::string, Task>> find(const home::Home& home, std::string_view task) {
    Lock lock(FILES);
    auto agents = store::list(home);
    if (!agents) return std::nullopt;
    for (const auto& agent : *agents) {
        auto tasks = read(home, agent.id);
        if (!tasks) continue;
        if (auto it = find_in(*tasks, task); it != tasks->end()) return std::pair{agent.id, std::move(*it)};
    }
    return std::nullopt;
}

std::expected<Task, Error> create_with(const home::Home& home, std::string_view agent, const NewTask& input,
                                       std::string_view created_by, std::int64_t now_ms, const clock::Tz& tz,
                                       bool owner_time) {
    if (auto ok = validate(home, input); !ok) return std::unexpected(std::move(ok.error()));
    std::optional<std::int64_t> next;
    if (const auto* once = std::get_if<cadence::Once>(&input.cadence.kind)) {
        if (once->at_ms <= now_ms - ONCE_GRACE_MS) return std::unexpected(Error::invalid("once : date passée"));
        next = once->at_ms;
    } else {
        next = input.cadence.next_run_ms(now_ms, tz);
    }
    Task task;
    task.id = new_id();
    task.title = std::string(common::text::trim(input.title));
    task.prompt = input.prompt;
    task.cadence = input.cadence;
    task.model = input.model;
    task.skill = input.skill;
    task.deliver = input.deliver;
    task.created_ms = now_ms;
    task.created_by = std::string(created_by);
    task.next_run_ms = next;
    task.owner_time = owner_time;
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        if (tasks->size() >= MAX_TASKS)
            return std::unexpected(Error::conflict(fmt::format("{} tâches au plus par agent", MAX_TASKS)));
        tasks->push_back(task);
        if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    }
    log::info("tâche créée", {{"agent", agent},
                              {"task", task.id},
                              {"by", created_by},
                              {"owner_time", owner_time},
                              opt_field("next", task.next_run_ms)});
    return task;
}

std::expected<Task, Error> update(const home::Home& home, std::string_view agent, std::string_view id,
                                  const json::Json& patch, std::int64_t now_ms, const clock::Tz& tz) {
    Task changed;
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        auto it = find_in(*tasks, id);
        if (it == tasks->end()) return std::unexpected(missing_task(id));
        const Task before = *it;
        json::Json merged = json::Json::parse(before.to_json().dump());
        if (patch.is_object())
            for (const char* key : {"title", "prompt", "cadence", "model", "skill", "deliver", "paused"})
                if (auto p = patch.find(key); p != patch.end()) merged[key] = *p;
        auto read_back = Task::from_json(merged);
        if (!read_back)
            return std::unexpected(Error::invalid(fmt::format("champ invalide : {}", read_back.error().text)));
        changed = std::move(*read_back);
        const NewTask fields{changed.title, changed.prompt, changed.cadence,
                             changed.model, changed.skill,  changed.deliver};
        if (auto ok = validate(home, fields); !ok) return std::unexpected(std::move(ok.error()));

        const bool resumed = before.paused && !changed.paused;
        if (changed.cadence != before.cadence || resumed) {
            if (const auto* once = std::get_if<cadence::Once>(&changed.cadence.kind))
                changed.next_run_ms = once->at_ms > now_ms ? std::optional(once->at_ms) : std::nullopt;
            else
                changed.next_run_ms = changed.cadence.next_run_ms(now_ms, tz);
        }
        if (!changed.paused && !changed.next_run_ms) {
            log::warn("tâche « une fois » à date passée : réactivation refusée", {{"agent", agent}, {"task", id}});
            return std::unexpected(Error::invalid("once : date passée — tâche non réactivable (change la date)"));
        }
        *it = changed;
        if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    }
    log::info("tâche modifiée", {{"agent", agent}, {"task", id}, {"paused", changed.paused}});
    return changed;
}

std::expected<Task, Error> remove(const home::Home& home, std::string_view agent, std::string_view id) {
    Task removed;
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        auto it = find_in(*tasks, id);
        if (it == tasks->end()) return std::unexpected(missing_task(id));
        removed = std::move(*it);
        tasks->erase(it);
        if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    }
    archive(home, agent, removed);
    return removed;
}

std::expected<std::optional<std::pair<Task, Due>>, Error> mark_fired(const home::Home& home, std::string_view agent,
                                                                     std::string_view id, bool run,
                                                                     std::int64_t now_ms, const clock::Tz& tz) {
    Lock lock(FILES);
    auto tasks = read(home, agent);
    if (!tasks) return std::unexpected(tasks.error());
    std::optional<std::pair<Task, Due>> claimed;
    auto it = find_in(*tasks, id);
    if (it == tasks->end()) {
        log::info("passage abandonné : tâche supprimée entre-temps", {{"agent", agent}, {"task", id}});
    } else if (auto ok = it->cadence.validate(); !ok) {
        log::warn("passage abandonné : tâche stockée invalide",
                  {{"agent", agent}, {"task", id}, {"error", ok.error().text}});
    } else if (!it->next_run_ms || *it->next_run_ms > now_ms || it->paused) {
        log::info("passage abandonné : tâche modifiée ou mise en pause entre-temps",
                  {{"agent", agent}, {"task", id}, {"paused", it->paused}});
    } else {
        const std::int64_t due = *it->next_run_ms;
        const bool on_time = now_ms - due <= LATE_LIMIT_MS;
        const Due d{on_time ? Due::Kind::Run : Due::Kind::Skip, due};
        if (on_time != run) {
            log::info("passage abandonné : échéance changée entre-temps",
                      {{"agent", agent}, {"task", id}, {"d", d.display()}});
        } else {
            claimed.emplace(*it, d);
            it->next_run_ms = it->cadence.next_run_ms(now_ms, tz);
            if (!it->next_run_ms) it->paused = true;
        }
    }
    if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    return claimed;
}

std::expected<bool, Error> requeue(const home::Home& home, std::string_view agent, std::string_view id,
                                   std::int64_t due_ms, std::optional<std::int64_t> expected_next) {
    Lock lock(FILES);
    auto tasks = read(home, agent);
    if (!tasks) return std::unexpected(tasks.error());
    bool handed_back = false;
    if (auto it = find_in(*tasks, id); it != tasks->end()) {
        if (it->next_run_ms && expected_next && *it->next_run_ms == *expected_next) {
            it->next_run_ms = due_ms;
            handed_back = true;
        } else if (!it->next_run_ms && !expected_next && it->paused) {
            it->next_run_ms = due_ms;
            it->paused = false;
            handed_back = true;
        } else {
            log::info("passage reporté non remis : tâche modifiée entre-temps", {{"agent", agent}, {"task", id}});
        }
    }
    if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    return handed_back;
}

std::expected<void, Error> record(const home::Home& home, std::string_view agent, std::string_view id,
                                  std::int64_t at_ms, RunStatus status) {
    Lock lock(FILES);
    auto tasks = read(home, agent);
    if (!tasks) return std::unexpected(tasks.error());
    if (auto it = find_in(*tasks, id); it != tasks->end()) {
        it->last_run_ms = at_ms;
        it->last_status = std::string(name(status));
    }
    return write(home, agent, *tasks);
}

std::expected<std::size_t, Error> mark_interrupted(const home::Home& home, std::string_view agent) {
    const auto running = [](const Task& t) {
        return t.last_status && run_status_named(*t.last_status) == RunStatus::running;
    };
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        if (std::ranges::none_of(*tasks, running)) return 0;
    }
    std::size_t count = 0;
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        for (Task& t : *tasks) {
            if (!running(t)) continue;
            t.last_status = std::string(name(RunStatus::interrupted));
            ++count;
        }
        if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    }
    if (count) log::warn("tâches interrompues par un arrêt d'dudove", {{"agent", agent}, {"count", count}});
    return count;
}

std::expected<std::size_t, Error> retime_owner_time(const home::Home& home, std::string_view agent,
                                                    std::int64_t now_ms, const clock::Tz& tz) {
    auto eligible = [&](const Task& t) {
        return t.owner_time && !t.paused && !std::holds_alternative<cadence::Once>(t.cadence.kind) &&
               t.next_run_ms && *t.next_run_ms > now_ms;
    };
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        if (std::ranges::none_of(*tasks, eligible)) return 0;
    }
    std::size_t count = 0;
    {
        Lock lock(FILES);
        auto tasks = read(home, agent);
        if (!tasks) return std::unexpected(tasks.error());
        for (Task& t : *tasks) {
            if (!eligible(t)) continue;
            t.next_run_ms = t.cadence.next_run_ms(now_ms, tz);
            ++count;
        }
        if (auto ok = write(home, agent, *tasks); !ok) return std::unexpected(ok.error());
    }
    log::info("[team] tâches à l'heure du propriétaire recalculées", {{"agent", agent}, {"retimed", count}});
    return count;
}

} // namespace dudove::tasks
