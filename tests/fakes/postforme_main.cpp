// fake-postforme: serves the Post for Me stand-in on a loopback port for tests that start real
// programs.
//   fake-postforme --key <key> [--account <platform>:<username>[:<external id>]…]
// Prints the port on its first line, then reads commands on stdin, one a line:
//   requests                            prints every request so far as JSON lines, then "end"
//   force <method> <path> <status> <body>   answers every later such call with that status and body
// and stops at the end of stdin.
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>

#include "common/text.hpp"
#include "postforme.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string key;
    std::vector<fakes::PostForMeAccount> accounts;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--key") {
            key = value;
        } else if (flag == "--account") {
            auto parts = common::text::split(value, ':');
            if (parts.size() < 2) {
                std::cerr << "fake-postforme: compte attendu plateforme:nom[:id]\n";
                return 2;
            }
            accounts.push_back({std::string(parts[0]), std::string(parts[1]),
                                parts.size() > 2 ? std::string(parts[2]) : std::string()});
        } else {
            std::cerr << "fake-postforme: option inconnue " << flag << "\n";
            return 2;
        }
    }
    auto server = fakes::FakePostForMe::start(key);
    if (!server) {
        std::cerr << "fake-postforme: " << server.error() << "\n";
        return 1;
    }
    for (auto& a : accounts) (*server)->add_account(std::move(a));
    std::cout << (*server)->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "requests") {
            for (const auto& r : (*server)->requests()) {
                common::json::Json headers = common::json::Json::object();
                for (const auto& [k, v] : r.headers) headers[k] = v;
                std::cout << common::json::compact(common::json::Json{
                                 {"method", r.method}, {"target", r.target}, {"headers", headers}, {"json", r.json}})
                          << "\n";
            }
            std::cout << "end" << std::endl;
        } else if (line.starts_with("force ")) {
            std::istringstream in(line.substr(6));
            std::string method, path;
            int status = 0;
            in >> method >> path >> status;
            std::string body;
            std::getline(in >> std::ws, body);
            (*server)->force(method, path, status, body);
        }
    }
    return 0;
}
