#include <vector>

#include "app/core.hpp"
#include "shell/files.hpp"
#include "shell/notifications.hpp"

namespace app {

using shell::Runs;
namespace arg = shell::arg;

std::span<const shell::Command> table() {
    static const std::vector<shell::Command> rows{
        {"file_kind", Runs::handler, {arg::text("path")}, shell::files::file_kind},
        {"notify_user", Runs::handler,
         {arg::text("title"), arg::opt_text("body"), arg::of_shape("kind", shell::notifications::is_kind, true),
          arg::opt_text("source")},
         shell::notifications::notify_user},
        {"list_recent_notifications", Runs::handler,
         {arg::opt_count("limit"), arg::state<shell::notifications::NotificationsWatcher>("watcher")},
         shell::notifications::list_recent_notifications},
    };
    return rows;
}

} // namespace app
