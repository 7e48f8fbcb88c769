#pragma once
// What a run of ours may leave when it dies before it ends its children (the kernel's signal
// could not be arranged, a group's guard died with us): each child that leads a group or a
// terminal's session of its own is noted in a folder of the run, from its start to its reap, and
// a later run ends what those notes still name. A pid is signalled only through a handle taken
// on it while its start time proves it is the process noted (or one of that group or session,
// whose id the system never hands out again while a process still holds it). Once the leader is
// gone its pid may have gone to a stranger that led a group or session of its own and ended:
// only processes that carry the run's mark in their environment, which each noted child gets
// and passes on to what it starts, are then the run's. A child whose whole tree ends with it
// (Spec::whole_tree) also carries a mark of its own: what it started in sessions of their own, or
// left orphaned, is found by that mark alone.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::process {

// What /proc says of a live process.
struct ProcStat {
    pid_t pid = 0, ppid = 0, pgid = 0, sid = 0;
    unsigned long long start = 0; // clock ticks since boot
};
std::optional<ProcStat> proc_stat(pid_t pid);

// From now on the children of this process that lead a group or session of their own are noted
// under `dir` (in a folder of this run, made private) until they are reaped.
std::expected<void, std::string> note_children_in(const std::filesystem::path& dir);

struct Leftovers {
    std::size_t groups = 0;   // groups with a process left, killed (SIGKILL)
    std::size_t sessions = 0; // terminal sessions with a process left, hung up
};
// Ends what runs that are over noted under `dir`, then forgets their notes; a run still alive
// keeps its own. A group is killed whole. A terminal's session gets what a closing terminal and
// its shell give: SIGHUP then SIGCONT to each of its processes, so a job started under nohup
// lives on.
Leftovers end_left_by_earlier_runs(const std::filesystem::path& dir);

// SIGHUP then SIGCONT to every process of session `sid` but its leader. Call it while the
// leader is not reaped yet, so that the session id is still that session's.
void hang_up_session(pid_t sid);

// SIGKILL to every process that carries `mark` (a whole environment entry) and started at tick
// `since` or later, again until none is left: one that forked as it was found is found next.
// Answers how many were signalled.
std::size_t end_marked(std::string_view mark, unsigned long long since);

namespace detail {
inline constexpr std::string_view RUN_MARK = "KESTRUNE_RUN";
// "KESTRUNE_RUN=<this run>" for the environment of a child that will be noted; empty before
// note_children_in.
std::string_view run_mark();
inline constexpr std::string_view TREE_MARK = "KESTRUNE_TREE";
// "KESTRUNE_TREE=<this run>.<n>", another at each call, for a child whose whole tree ends with it.
std::string new_tree_mark();
enum class NoteKind : char { group = 'g', session = 's', tree = 't' };
// Both cheap and silent on failure: a missing note only loses the next run's second chance. A
// tree's note keeps its mark's number.
void note(pid_t pid, NoteKind kind, std::string_view tree_mark = {});
void forget(pid_t pid);
} // namespace detail

} // namespace common::process
