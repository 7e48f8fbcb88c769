#pragma once
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "common/fd.hpp"

namespace dudove::runner {

// Reads a child's standard error to its end so that the pipe never fills, and logs its first 200
// lines (each masked and cut) under `label` and the launch `gen`. Blocks until the child closes
// it, or until `stop` once nothing is left to read.
void drain_stderr(std::string_view label, std::uint64_t gen, common::UniqueFd err, std::stop_token stop = {});

} // namespace dudove::runner
