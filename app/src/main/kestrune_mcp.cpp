// kestrune-mcp: the session MCP server each Claude session of the app starts. No argument, no
// configuration: its environment and the app's data root say everything.
//   kestrune-mcp lazy ANSWERS PROGRAM [ARGS...]   another stdio MCP server, started when first needed
//   kestrune-mcp guard CODE [--in FOLDER] [FILE EXPECTED]... [-- PROGRAM [ARGS...]]
//                                                 a trusted folder's command, run only while the
//                                                 files it names are as trusted
#include <csignal>
#include <cstdio>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "base/hook_guard.hpp"
#include "common/process.hpp"
#include "mcp/lazy_server.hpp"
#include "mcp/relay.hpp"
#include "mcp/server.hpp"

int main(int argc, char** argv) {
    // Before anything of the server's own is set: the guard becomes the command it guards, which
    // must start as the CLI started the guard (its signals, its parent, its descriptors).
    if (argc > 1 && std::string_view(argv[1]) == "guard") return app::hook_guard::main(std::vector<std::string>(argv + 2, argv + argc));
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries the protocol: what a layer logs goes to the session's stderr.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("kestrune-mcp", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    // Gone with the session that started it, and the CLIs it starts gone with it.
    (void)common::process::end_with_parent();
    (void)common::process::end_children_with_us();
    if (argc > 1 && std::string_view(argv[1]) == "lazy") {
        auto options = app::mcp::lazy::parse_arguments(std::vector<std::string>(argv + 2, argv + argc));
        if (!options) {
            std::fprintf(stderr, "usage : kestrune-mcp lazy RÉPONSES PROGRAMME [ARGUMENTS...]\n");
            return 2;
        }
        return app::mcp::lazy::serve(STDIN_FILENO, STDOUT_FILENO, *options);
    }
    // Its key and its input stay its own once it holds one: the session's other processes, the
    // same user's, may then neither read its memory and descriptors nor write to its input. Until
    // then it stays readable, for the app proves the greeting server by its program file, which
    // the kernel shows the same user only of a dumpable process.
    app::mcp::on_key([] { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); });
    // Asked before the session can run anything: the first server under a session gets its key.
    // With no app open (a server started outside the app) there is no one to ask yet: the first
    // agents call asks, and says how it went; an open app's refusal is said once, here.
    if (auto greeted = app::mcp::greet(); !greeted && greeted.error().kind != common::ErrorKind::not_found)
        std::fprintf(stderr, "[kestrune-mcp] clé du point de contrôle non reçue : %s\n", greeted.error().text.c_str());
    app::mcp::serve(STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
