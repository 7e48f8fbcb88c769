#pragma once
// The Chief's read-only looks at a machine: one fixed command per kind, never anything taken from
// the request, with a time limit and caps on what is read and answered.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dudove::chief::mail {

struct LookCommand {
    std::string kind;
    std::string program; // found on the fixed search path
    std::vector<std::string> args;
};

// This platform's commands for "disque", "processus", "memoire" and "services".
std::vector<LookCommand> platform_looks();

// The commands and limits of a look; tests put their own.
struct Looks {
    std::vector<LookCommand> commands = platform_looks();
    std::chrono::milliseconds limit{5'000};
    std::size_t read_cap = 1 << 20;   // bytes of standard output read
    std::size_t answer_chars = 6'000; // characters answered
};

// The command's standard output (what it wrote before the limit, whatever its exit), cut and with
// secrets masked. Refusals: invalid "regard : disque, processus, memoire, services" for any other
// kind; io "regard non lancé : {why}" when it cannot start, "sortie absente" without its output.
std::expected<std::string, common::Error> look(std::string_view kind, const Looks& looks = {});

} // namespace dudove::chief::mail
