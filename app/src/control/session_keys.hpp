#pragma once
// The keys of the sessions' MCP servers. The launch token is a file of the user's, and any process
// of a chat (its Bash) reads it as well as the chat's server does: the token alone would let it
// call an owner tool with no card. So a call also carries a key that the control point gives once
// per engine child (a chat's claude, a terminal's program) to the first copy of the app's session
// server running under it, which holds it in memory alone, and asks back of the caller's peer
// credentials on every call. A server started again under the same child gets none.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace app::control {

// A live engine child of the app and the terminal it serves.
struct SessionChild {
    std::string term_id;
    pid_t pid = 0;
};

// From /proc/<pid>/stat: the parent and the start time (clock ticks since boot), which tells a
// process from a later one given the same pid.
struct ProcStat {
    pid_t parent = 0;
    std::uint64_t start = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid);

// Whether the process runs the program file at `program` (the same file, whatever its path). The
// kernel shows the same user another's program only while that process is dumpable: the session
// server greets before it seals itself.
bool runs_program(pid_t pid, const std::filesystem::path& program);
// The process tracing `pid` (0: none); none when its status cannot be read.
std::optional<pid_t> tracer_of(pid_t pid);

// The child among `children` that `pid` is, or runs under.
std::optional<SessionChild> child_holding(pid_t pid, const std::vector<SessionChild>& children);

class SessionKeys {
public:
    // A new key for the server `server` under `child`; refused (conflict) once a key went to a
    // server of that same child.
    std::expected<std::string, common::Error> give(const SessionChild& child, pid_t server);
    // The terminal the key was given for, when `peer` is still the server that holds it.
    std::optional<std::string> check(std::string_view key, pid_t peer) const;

private:
    struct Given {
        std::string term_id;
        pid_t child = 0;
        std::uint64_t child_start = 0;
        pid_t server = 0;
        std::uint64_t server_start = 0;
        std::string key;
    };
    mutable std::mutex mu_;
    std::vector<Given> given_;
};

} // namespace app::control
