#include "tasks/preview.hpp"

#include <fmt/format.h>

#include "skills/preview.hpp"
#include "tasks/task.hpp"

namespace dudove::tasks {

std::expected<SharedPreview, common::Error> shared_preview(const common::json::Json& input) {
    auto task = NewTask::from_json(input);
    if (!task)
        return std::unexpected(
            common::Error::invalid(fmt::format("tâche planifiée — ⚠️ sera refusée : {}", task.error())));
    const std::string sha = task->canonical_sha();
    // The label reads in the machine's zone whatever the task's clock: the owner approves the
    // canonical text, and the label only helps to read it.
    SharedPreview p;
    p.text = fmt::format("tâche planifiée (consigne PERSISTANTE que l'agent se donne) — SHA-256 {} :\ntitre : {}\n"
                         "cadence : {}\nmodèle : {}\nskill : {}\nlivraison : {}\nprompt :\n{}",
                         skills::sha_display(sha), task->title, task->cadence.label(clock::Local{}),
                         task->model.value_or("celui de l'agent"), task->skill.value_or("aucun"),
                         deliver_display(task->deliver), task->prompt);
    p.target = "task";
    p.sha = sha;
    return p;
}

} // namespace dudove::tasks
