// The tests' loopback model server as a program, for the window's end-to-end tests and the
// recording of chat streams: each argument is one user turn's answer, a text, or
//   use:NAME:JSON:TEXT   the tool NAME called with the JSON input, then TEXT once it ran
//   slow:MS:TEXT         TEXT after MS milliseconds
//   parts:N:TEXT         TEXT streamed in N deltas
// Prints its base address on one line, then serves until its standard input closes. A line
// "asked N" on its input is answered once N conversation requests have come ("asked N", or
// "not asked N" after two minutes): a test waits for the model to be asked, not for a time.
#include <cstdio>
#include <iostream>
#include <string>

#include "model_server.hpp"

namespace {

// The part of `arg` after `prefix` up to the next colon, and what follows it.
bool split(const std::string& arg, std::string_view prefix, std::string& head, std::string& rest) {
    if (!arg.starts_with(prefix)) return false;
    const auto colon = arg.find(':', prefix.size());
    if (colon == std::string::npos) return false;
    head = arg.substr(prefix.size(), colon - prefix.size());
    rest = arg.substr(colon + 1);
    return true;
}

std::optional<test_support::ModelTurn> turn_of(const std::string& arg) {
    using test_support::ModelStep;
    std::string head, rest;
    if (split(arg, "slow:", head, rest)) {
        auto step = ModelStep::say(rest);
        step.delay = std::chrono::milliseconds(std::stol(head));
        return test_support::ModelTurn{step};
    }
    if (split(arg, "parts:", head, rest)) {
        auto step = ModelStep::say(rest);
        step.parts = std::stoul(head);
        return test_support::ModelTurn{step};
    }
    if (split(arg, "use:", head, rest)) {
        // The input is JSON: the text is after its last top-level closing brace.
        const auto end = rest.rfind("}:");
        if (end == std::string::npos) return std::nullopt;
        auto input = common::json::Json::parse(rest.substr(0, end + 1), nullptr, false);
        if (input.is_discarded()) return std::nullopt;
        return test_support::ModelTurn{ModelStep::use(head, std::move(input)), ModelStep::say(rest.substr(end + 2))};
    }
    return test_support::ModelTurn{ModelStep::say(arg)};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<test_support::ModelTurn> script;
    for (int i = 1; i < argc; ++i) {
        auto turn = turn_of(argv[i]);
        if (!turn) {
            std::fprintf(stderr, "model server: cannot read the turn %s\n", argv[i]);
            return 2;
        }
        script.push_back(std::move(*turn));
    }
    auto server = test_support::ModelServer::start(std::move(script));
    if (!server) {
        std::fprintf(stderr, "model server: %s\n", server.error().c_str());
        return 1;
    }
    std::cout << (*server)->base_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.starts_with("asked ")) continue;
        const auto count = std::stoul(line.substr(6));
        const bool came = (*server)->wait_conversation(count, std::chrono::minutes(2));
        std::cout << (came ? "" : "not ") << "asked " << count << std::endl;
    }
    return 0;
}
