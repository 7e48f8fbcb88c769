// kestrune-mcp: the session MCP server each Claude session of the app starts. No argument, no
// configuration: its environment and the app's data root say everything.
#include <csignal>

#include <unistd.h>

#include "mcp/server.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    app::mcp::serve(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
