#pragma once
// The decision on one permission request of an agent's `claude`: run it now, refuse it with a
// French reason, or ask the owner with a new pending approval. Shared by the agent's own
// conversation and its one-shot passes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/home.hpp"
#include "policy/approvals.hpp"
#include "runner/settings.hpp"

namespace dudove::runner {

struct AskDecision {
    enum class Kind : std::uint8_t { Allow, Deny, Ask };
    Kind kind = Kind::Allow;
    std::string message;                         // Deny: the reason written back to claude
    std::optional<permissions::Pending> pending; // Ask

    static AskDecision allow() { return {}; }
    static AskDecision deny(std::string message) { return {Kind::Deny, std::move(message), std::nullopt}; }
    static AskDecision ask(permissions::Pending pending) { return {Kind::Ask, {}, std::move(pending)}; }
};

struct Ctx;

// The agent's own `claude`: the Chief's session is marked before it reads outside content, and a
// mark that cannot be written refuses the use.
AskDecision decide_ask_turn(const Ctx& ctx, std::string_view agent, std::string_view request_id,
                            std::string_view tool, const nlohmann::json& input,
                            SandboxProbe& probe = SandboxProbe::shared());
// Never fails: an unreadable record refuses. Shell commands are judged as confined when the
// probe finds the sandbox working.
AskDecision decide_ask(const Ctx& ctx, std::string_view agent, std::string_view request_id,
                       std::string_view tool, const nlohmann::json& input,
                       SandboxProbe& probe = SandboxProbe::shared());
// The same with the sandbox flag given: a confined shell command is judged by the sandbox rules.
AskDecision decide_ask_with(const Ctx& ctx, std::string_view agent, std::string_view request_id,
                            std::string_view tool, const nlohmann::json& input, bool confined);

} // namespace dudove::runner
