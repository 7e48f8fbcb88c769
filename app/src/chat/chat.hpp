#pragma once
// The Claude chat engine in its least form: its registry (no chat children yet) and the reaping of
// the children a previous run left behind.
#include <string_view>
#include <vector>

namespace app::chat {

class ChatManager {
public:
    void kill_all_blocking() {}
};

// Runs `command` with sh -c, takes each non-empty line of its output as a pid and kills them all
// with SIGKILL (through the kill program).
void reap_matching(std::string_view command, std::string_view label);
// The session shells of a previous run: parent 1, the app's markers in their environment.
void reap_orphaned_session_shells();
// Which `ps -AwwE -o pid=,ppid=,command=` lines are such shells: their pids.
std::vector<long> orphaned_session_shells(std::string_view ps_output);

void start_idle_reaper();
void spawn_queue_poller();

} // namespace app::chat
