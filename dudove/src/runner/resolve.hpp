#pragma once
// Answers to permission requests that do not need a runner's live process: the write of a control
// line to a one-shot pass, the decision journal and the refusal of an orphaned request.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "policy/approvals.hpp"

namespace dudove::runner {

struct Ctx;

inline constexpr std::string_view ORPHAN_DENY = "Agent supprimé : refusé.";

// Writes one whole line under the handle's lock.
std::expected<void, common::Error> write_to(permissions::PassStdin& in, std::string_view line);

// One journal record; failures are the index's to log.
void journal_decision(const Ctx& ctx, const permissions::Pending& p, std::string_view decision,
                      std::string_view outcome, std::string_view by, const std::optional<std::string>& sha);

// The agent has no runner: refuses the request to the one-shot pass that asked it, if any.
// True when the refusal reached that pass's `claude`.
bool deny_orphan_oneshot(const Ctx& ctx, const permissions::Pending& p, std::string_view outcome,
                         std::string_view by);

} // namespace dudove::runner
