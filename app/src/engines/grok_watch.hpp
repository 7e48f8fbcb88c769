#pragma once
// The watch of one Grok turn's process: it waits for the exit, and kills the `grok` process alone
// when it lingers after its answer (a development server it started keeps it alive) or when it
// sits silent with no network connection (a stuck resume, marked `dead_resume`).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "engines/grok.hpp"

namespace app::engines::grok {

// What the watch learned when the process exited: its status as Child::wait gives it, and
// whether a signal ended it.
struct Ended {
    int status = -1;
    bool signalled = false;
};

// Returns once the process has exited; `pid` of the turn record is set to 0 before the process is reaped,
// so that no stop can signal a pid that was taken again. The error is that of the status check.
std::expected<Ended, common::Error> wait_or_detach(common::process::Child& child, GrokSpec& spec, std::string_view term_id,
                                                 const Timing& timing);

// From /proc: the children of `pid` (every thread's), the command line (arguments joined by
// spaces), whether one of the process's sockets is an established TCP connection (the error when
// its descriptors cannot be read), its parent (0 when unknown).
std::vector<pid_t> children_of(pid_t pid);
std::string command_line(pid_t pid);
std::expected<bool, common::Error> has_established_tcp(pid_t pid);
pid_t parent_of(pid_t pid);

// A development server started under `pid`: at most 64 processes visited, `pid` included.
bool runs_dev_server(pid_t pid);
bool is_dev_server_command(std::string_view command_line);

} // namespace app::engines::grok
