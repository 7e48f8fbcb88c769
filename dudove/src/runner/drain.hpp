#pragma once
#include <string_view>

#include "common/fd.hpp"

namespace dudove::runner {

// Reads a child's standard error to its end so that the pipe never fills; what it says is
// dropped. Blocks until the child closes it.
void drain_stderr(std::string_view label, common::UniqueFd err);

} // namespace dudove::runner
