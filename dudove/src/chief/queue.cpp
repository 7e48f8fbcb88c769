#include "chief/queue.hpp"

namespace dudove::chief {

std::string_view state_word(State state) {
    switch (state) {
    case State::Attente: return "attente";
    case State::Validation: return "validation";
    case State::EnCours: return "en_cours";
    case State::Faite: return "faite";
    case State::Bloquee: return "bloquee";
    case State::Echouee: return "echouee";
    case State::Refusee: return "refusee";
    case State::Expiree: return "expiree";
    }
    return "attente";
}

bool is_open(State state) {
    return state == State::Attente || state == State::Validation || state == State::EnCours;
}

} // namespace dudove::chief

namespace dudove::chief::queue {

std::expected<Counts, common::Error> counts(const home::Home&, std::int64_t) { return Counts{}; }

} // namespace dudove::chief::queue
