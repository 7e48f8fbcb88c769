// The least of the job confinement: every network request and every sensitive request of a job
// pass is refused, and only the hosts seen refused are handed back. The full rules replace it.
#include "oneshot/job.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "net_refusal.hpp"

namespace dudove::oneshot {

// No opinion on any read: the arguments are ignored and the empty result means that this gate
// decides nothing.
std::optional<runner::AskDecision> job_read_gate(claude_cli::PassTools, const std::filesystem::path&,
                                                 std::string_view, const nlohmann::json&) {
    return std::nullopt;
}

// Only a Job pass asking for exactly this tool is denied, whether or not a host is known; anything
// else gets no decision from this gate.
std::optional<runner::AskDecision> job_network_gate(const home::Home&, std::string_view, claude_cli::PassTools tools,
                                                    std::string_view tool, const std::optional<std::string>&) {
    if (tools != claude_cli::PassTools::Job || tool != "SandboxNetworkAccess") return std::nullopt;
    return runner::AskDecision::deny(std::string(JOB_REFUSAL));
}

// A request without a host leaves the list unchanged; the list belongs to the caller and MAX_HOSTS
// is passed as its bound.
void note_refused_host(std::vector<std::string>& refused, std::string_view, const std::optional<std::string>& host,
                       const nlohmann::json&) {
    if (host) net_refusal::push(refused, *host, net_refusal::MAX_HOSTS);
}

// The host is noted before the denial, and the denial stands even when there is none to note.
runner::AskDecision job_sensitive(std::vector<std::string>& refused, std::string_view, std::string_view,
                                  const std::optional<std::string>& host) {
    if (host) net_refusal::push(refused, *host, net_refusal::MAX_HOSTS);
    return runner::AskDecision::deny(std::string(JOB_REFUSAL));
}

// Gives the tracker's hosts that are not already in the refused list, in the tracker's order, so a
// host is not reported through both.
std::vector<std::string> signaled_hosts(std::string_view, std::string_view, const std::filesystem::path&,
                                        const net_refusal::Tracker& tracker, const std::vector<std::string>& refused) {
    std::vector<std::string> out;
    for (const auto& host : tracker.hosts())
        if (std::find(refused.begin(), refused.end(), host) == refused.end()) net_refusal::push(out, host, net_refusal::MAX_HOSTS);
    return out;
}

} // namespace dudove::oneshot
