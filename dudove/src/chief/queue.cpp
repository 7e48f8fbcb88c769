#include "chief/queue.hpp"

namespace dudove::chief::queue {

std::expected<Counts, common::Error> counts(const home::Home&, std::int64_t) { return Counts{}; }

} // namespace dudove::chief::queue
