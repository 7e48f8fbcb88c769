// The tests' loopback model server as a program, for the window's end-to-end tests: each argument
// is the text of one user turn's answer. Prints its base address on one line, then serves until
// its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "model_server.hpp"

int main(int argc, char** argv) {
    std::vector<test_support::ModelTurn> script;
    for (int i = 1; i < argc; ++i) script.push_back({test_support::ModelStep::say(argv[i])});
    auto server = test_support::ModelServer::start(std::move(script));
    if (!server) {
        std::fprintf(stderr, "model server: %s\n", server.error().c_str());
        return 1;
    }
    std::cout << (*server)->base_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
