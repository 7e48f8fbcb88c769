#pragma once
// The requests agents file to the Chief, kept in `chief-queue.json` at the root of the home. The
// record and its words are read by the agents' tools and by the app's watcher: they are a wire
// format.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "chief/kind.hpp"
#include "common/error.hpp"

namespace dudove::chief {

enum class State : std::uint8_t { Attente, Validation, EnCours, Faite, Bloquee, Echouee, Refusee, Expiree };

// "attente", "validation", "en_cours"…
std::string_view state_word(State state);
// The three open states: attente, validation, en_cours.
bool is_open(State state);

} // namespace dudove::chief

namespace dudove::chief::queue {

// One attached file, relative to the requester's workspace.
struct TaskFile {
    std::string chemin;
    std::uint64_t octets = 0;
    std::string sha256; // 64 lower-case hexadecimal characters

    bool operator==(const TaskFile&) const = default;
};

struct Task {
    std::string id; // 16 lower-case hexadecimal characters
    Kind type = Kind::autre;
    std::string demandeur;
    std::string demandeur_nom;
    std::string besoin;
    std::string raison;
    std::vector<TaskFile> fichiers;
    State etat = State::Attente;
    bool accord = false;
    std::uint32_t prises = 0;
    std::optional<std::int64_t> claimed_ms;
    std::int64_t created_ms = 0;
    std::int64_t updated_ms = 0;
    std::optional<std::string> note;
    std::vector<std::string> hotes; // written only when not empty
    std::uint32_t relances = 0;

    bool operator==(const Task&) const = default;
};

struct Counts {
    std::uint64_t open = 0;
    std::uint64_t validation = 0;
};

std::expected<Counts, common::Error> counts(const home::Home& home, std::int64_t now_ms);

} // namespace dudove::chief::queue
