#pragma once
// The confinement of the Chief's job passes (tools = Job): nobody is ever asked during such a
// pass; it reads only its own folder, reaches only hosts already granted, and hands back the
// hosts it was refused and those it found blocked. For any other pass the gates give no decision.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "claude/claude_cli.hpp"
#include "base/home.hpp"
#include "policy/net_refusal.hpp"
#include "runner/ask.hpp"

namespace dudove::oneshot {

inline constexpr std::string_view JOB_REFUSAL = "refusé : l'atelier reste dans son dossier";

// Reads (LS, Read, Grep, Glob) reaching outside the pass folder are refused.
std::optional<runner::AskDecision> job_read_gate(claude_cli::PassTools tools, const std::filesystem::path& folder,
                                                 std::string_view tool, const nlohmann::json& input);
// SandboxNetworkAccess: allowed for a host already granted to the agent, refused otherwise.
std::optional<runner::AskDecision> job_network_gate(const home::Home& home, std::string_view agent,
                                                    claude_cli::PassTools tools, std::string_view tool,
                                                    const std::optional<std::string>& host);
// After the network gate refused: lists the host (the request's, else the input's "host" cleaned).
void note_refused_host(std::vector<std::string>& refused, std::string_view agent,
                       const std::optional<std::string>& host, const nlohmann::json& input);
// A request that would ask the owner: its host is listed and it is refused.
runner::AskDecision job_sensitive(std::vector<std::string>& refused, std::string_view agent, std::string_view tool,
                                  const std::optional<std::string>& host);
// Hosts the tracker saw refused and those declared in blocking notes of "out/", none of them
// already in `refused`.
std::vector<std::string> signaled_hosts(std::string_view agent, std::string_view kind,
                                        const std::filesystem::path& folder, const net_refusal::Tracker& tracker,
                                        const std::vector<std::string>& refused);

} // namespace dudove::oneshot
