#include "runner/questions.hpp"

namespace dudove::waiting {

std::vector<common::json::Json> questions(const home::Home&, const OwnerReplyLookup&) { return {}; }

} // namespace dudove::waiting
