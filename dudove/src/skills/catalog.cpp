#include "skills/catalog.hpp"

namespace dudove::skills {

std::string catalog(const home::Home&) { return std::string(NO_SKILL); }

} // namespace dudove::skills
