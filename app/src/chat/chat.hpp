#pragma once
// The Claude chat engine in its least form: its registry (no chat children yet) and the reaping of
// the children a previous run left behind.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"

namespace app::chat {

class ChatManager {
public:
    void kill_all_blocking() {}
};

// Which processes a previous run of the app left behind. Only processes of our own user whose
// environment holds our HOME are ever taken, and only when their parent is `parent`: 1, once the
// app that started them is gone and the system adopted them.
struct Orphans {
    std::vector<std::string_view> command_has;   // every one, in the command line
    std::vector<std::string_view> command_lacks; // none of them, in the command line
    // One at least, as a whole environment entry: "NAME=value", or "NAME=" for any value.
    std::vector<std::string_view> markers;
    pid_t parent = 1;
};

// The app's `claude` stream-json children, assistant included; its `codex app-server`; the shells
// Claude Code sessions started from their shell snapshot, except jobs detached with nohup or disown.
Orphans claude_orphans();
Orphans codex_orphans();
Orphans session_shell_orphans();

struct Orphan {
    pid_t pid = -1;
    common::UniqueFd pidfd; // the process itself, even if its pid is taken again meanwhile
};

// Read from /proc, in pid order; the command line is the arguments joined by spaces. The error is
// the reason /proc cannot be listed; a process that ends meanwhile is skipped.
std::expected<std::vector<Orphan>, std::string> find_orphans(const Orphans& which);

// SIGKILL to every orphan `which` finds, logged under `label`.
void reap_matching(const Orphans& which, std::string_view label);
// SIGTERM to the orphaned session shells.
void reap_orphaned_session_shells(const Orphans& which = session_shell_orphans());

void start_idle_reaper();
void spawn_queue_poller();

} // namespace app::chat
