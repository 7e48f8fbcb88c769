// Prints the MCP configuration the daemon writes for an agent's claude, so that the SDK client
// test starts the server from the very bytes the daemon would hand to claude.
//   mcp_config_dump <executable> <agent> <home> [full|review|task]
#include <cstdio>
#include <string>

#include "base/home.hpp"
#include "common/json.hpp"
#include "mcp/mcp.hpp"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: mcp_config_dump <executable> <agent> <home> [full|review|task]\n", stderr);
        return 2;
    }
    auto profile = argc == 5 ? dudove::mcp::parse_profile(argv[4]) : dudove::mcp::Profile::Full;
    if (!profile) {
        std::fprintf(stderr, "mcp_config_dump: unknown profile %s\n", argv[4]);
        return 2;
    }
    const dudove::home::Home home{argv[3]};
    const std::string text =
        common::json::compact(dudove::claude_cli::mcp_config_json_for(argv[1], argv[2], home, *profile));
    std::fputs(text.c_str(), stdout);
    return 0;
}
