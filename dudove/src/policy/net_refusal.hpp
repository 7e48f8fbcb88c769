#pragma once
// Which hosts a sandboxed pass was refused. The sandbox says so only in the error texts of tool
// results, so the pass's stream-json output is read line by line: the hosts each tool use names
// are remembered, and a result that reads as a network refusal reports them. Hosts found here
// are reported, never added to any allow list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dudove::net_refusal {

inline constexpr std::size_t MAX_HOSTS = 32;
inline constexpr std::size_t MAX_PENDING = 256;

// One per pass; the caller shares it behind its own mutex.
class Tracker {
public:
    void feed(std::string_view line);

    const std::vector<std::string>& hosts() const { return hosts_; }
    std::uint64_t refusals() const { return refusals_; }

private:
    std::vector<std::string> hosts_;
    std::uint64_t refusals_ = 0;
    std::map<std::string, std::vector<std::string>, std::less<>> pending_; // tool-use id → its hosts
};

bool is_refusal(std::string_view text);
std::vector<std::string> text_hosts(std::string_view text);
std::vector<std::string> command_hosts(std::string_view command);
// Hosts a pass declared in a blocking note ("Hôtes : a.example, b.example").
std::vector<std::string> blocage_hosts(std::string_view text);
// The bare host name of a host or URL text; none when no plausible name is left.
std::optional<std::string> clean_host(std::string_view text);
// Appends when absent and the list holds fewer than `limit`.
void push(std::vector<std::string>& list, std::string host, std::size_t limit);
std::string result_text(const nlohmann::json& content);

} // namespace dudove::net_refusal
