#pragma once
// Which agent is the Chief, read afresh from its record each time.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/record.hpp"

#include "base/home.hpp"

namespace dudove::chief {

// An unreadable record counts as the Chief: the stricter rules then apply to it.
bool is_chief(const home::Home& home, std::string_view agent);

// The record of the agent whose `chief` flag is set, none, or why the records cannot be read.
std::expected<std::optional<store::AgentConfig>, common::Error> designated(const home::Home& home);

} // namespace dudove::chief
