#pragma once
// A stdio MCP server started only when it is first needed. Its client (a session's claude) waits
// for every configured server to answer its opening requests before the session's first request
// to the model; a server that takes a second to start (a Node one) holds every new session that
// long. In front of such a server, this answers the opening (discovery, initialize, the lists)
// from what the same server answered the same requests before, and starts it on the first other
// request, replaying the client's initialize to it, then relays both ways. Without such answers
// (the first session, or the server's program or arguments since changed), the server starts at
// once and is relayed as it is, and what it answers to the opening is kept for the next session.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::mcp::lazy {

struct Options {
    std::filesystem::path answers; // where the opening's answers are kept (written atomically)
    std::vector<std::string> command; // the real server: program then arguments
};

// Serves `in` to `out` until the client's input ends (or the real server's output, once started);
// the exit status the program ends with: the real server's, 0 when it never started.
int serve(int in, int out, const Options& options);

// kestrune-mcp's arguments after "lazy": the answers file then the command. None when too few.
std::optional<Options> parse_arguments(const std::vector<std::string>& args);

} // namespace app::mcp::lazy
