// kestrune-mcp: the session MCP server each Claude session of the app starts. No argument, no
// configuration: its environment and the app's data root say everything.
#include <csignal>

#include <unistd.h>

#include "common/process.hpp"
#include "mcp/server.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Gone with the session that started it, and the CLIs it starts gone with it.
    (void)common::process::end_with_parent();
    (void)common::process::end_children_with_us();
    app::mcp::serve(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
