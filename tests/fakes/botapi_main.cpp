// fake-botapi: serves the Bot API stand-in on a loopback port for tests that start real programs.
//   fake-botapi --bot <token> [--bot <token>…]
// Prints the port on its first line, then reads commands on stdin, one a line:
//   update <token> <update JSON>   queues an update for that bot
//   requests                       prints every request so far as JSON lines, then "end"
// and stops at the end of stdin.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "botapi.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    auto server = fakes::FakeBotApi::start();
    if (!server) {
        std::cerr << "fake-botapi: " << server.error() << "\n";
        return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], token = argv[i + 1];
        if (flag != "--bot") {
            std::cerr << "fake-botapi: option inconnue " << flag << "\n";
            return 2;
        }
        const std::int64_t id = std::strtoll(token.substr(0, token.find(':')).c_str(), nullptr, 10);
        (*server)->add_bot(token, {.id = id, .username = "bot" + std::to_string(id)});
    }
    std::cout << (*server)->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("update ")) {
            const std::size_t space = line.find(' ', 7);
            if (space == std::string::npos) continue;
            auto update = common::json::parse(std::string_view(line).substr(space + 1));
            if (update) (*server)->push_update(line.substr(7, space - 7), std::move(*update));
        } else if (line == "requests") {
            for (const auto& r : (*server)->requests()) {
                fakes::Json fields = fakes::Json::object();
                for (const auto& [k, v] : r.fields) fields[k] = v;
                std::cout << common::json::compact(fakes::Json{{"method", r.method},
                                                               {"json", r.json},
                                                               {"fields", fields},
                                                               {"file", r.upload ? r.upload->filename : ""}})
                          << "\n";
            }
            std::cout << "end" << std::endl;
        }
    }
    return 0;
}
