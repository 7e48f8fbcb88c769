// kestrune-mcp: the session MCP server each Claude session of the app starts. No argument, no
// configuration: its environment and the app's data root say everything.
#include <csignal>

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "common/process.hpp"
#include "mcp/server.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries the protocol: what a layer logs goes to the session's stderr.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("kestrune-mcp", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    // Gone with the session that started it, and the CLIs it starts gone with it.
    (void)common::process::end_with_parent();
    (void)common::process::end_children_with_us();
    app::mcp::serve(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
