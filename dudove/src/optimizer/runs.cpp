#include "optimizer/runs.hpp"

namespace dudove::optimizer::runs {

std::optional<common::json::Json> waiting_item(const home::Home&) { return std::nullopt; }

} // namespace dudove::optimizer::runs
