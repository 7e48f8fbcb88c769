#pragma once
// The Mac's browser backend: the owner's own Chrome, driven through the local WebSocket bridge
// under the role agent. One connection carries every agent's commands, one at a time; an agent
// touches only the tabs the daemon opened for it, and only while they stay on its sites.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/backend.hpp"

namespace dudove::browser {

namespace macbridge {

// Where to connect: a loopback address and the bridge's port.
struct BridgeAddr {
    std::string ip; // "127.0.0.1", "::1"
    std::uint16_t port = 0;
    bool operator==(const BridgeAddr&) const = default;
};

// The socket address of a ws:// URL with an explicit port on the loopback interface, or the
// refusal text.
std::expected<BridgeAddr, std::string> loopback_addr(std::string_view url);

// The French text of a bridge error ("code" or "code:details"); the details never reach the agent.
std::string bridge_error(std::string_view error);

// One message of the bridge read as the answer to the command `id`: none when it is not a JSON
// object answering that command, else its payload or the bridge's refusal in French.
std::optional<std::expected<nlohmann::json, std::string>> read_reply(std::string_view message, std::string_view id);

// The bridge's actions, by their number inside the daemon.
enum class Order {
    Status, Open, Tabs, CloseTab, ReadPage, Screenshot, Scroll, ClickText, Fill, Key, Navigate, NavGuard, FieldInfo,
    Type,
};
std::string_view order_name(Order order);

// "chrome:" and 1 to 12 digits.
bool tab_key_ok(std::string_view key);

// How long a connection may take, and a reply.
struct Limits {
    std::chrono::milliseconds connect{3'000};
    std::chrono::milliseconds reply{22'000};
};

} // namespace macbridge

class MacBridgeBackend final : public Backend {
public:
    using Limits = macbridge::Limits;
    static constexpr std::uint64_t MIN_PROTOCOL = 6;

    // Without a token: the handshake then carries no token header.
    static std::shared_ptr<MacBridgeBackend> create(std::string url, Limits limits = {});
    // With a new token written to "browser-dudove.token" in `token_dir`; a failure is logged and
    // reported by `ready` until a link is made.
    static std::shared_ptr<MacBridgeBackend> with_token_dir(std::string url, const std::filesystem::path& token_dir,
                                                            Limits limits = {});
    ~MacBridgeBackend() override;
    MacBridgeBackend(const MacBridgeBackend&) = delete;
    MacBridgeBackend& operator=(const MacBridgeBackend&) = delete;

    // One command's reply payload and the link that carried it.
    struct Reply {
        nlohmann::json payload;
        std::uint64_t epoch = 0;
    };
    Result<Reply> request_e(macbridge::Order order, const nlohmann::json& payload);

    // Tab bookkeeping and the navigation guard.
    bool owns(const std::string& agent, const std::string& tab) const;
    void forget_tab(const std::string& agent, const std::string& tab);
    std::vector<std::string> sites_of(const std::string& agent) const;
    static bool opened_by(const nlohmann::json& tab, const std::string& agent);
    Result<nlohmann::json> tab_order(const std::string& agent, const std::string& tab, macbridge::Order order,
                                     const nlohmann::json& payload);
    // The tab's address; none when it has no window.
    Result<std::optional<std::string>> live_url(const std::string& agent, const std::string& tab);
    // The tab's address once its guard matches the agent's sites and the address lies on them.
    Result<std::string> guard(const std::string& agent, const std::string& tab, std::string_view op);
    Result<std::string> capture(const std::string& agent, const std::string& tab, const nlohmann::json& payload);
    void drop_tab(const std::string& agent, const std::string& tab);

    std::uint64_t epoch() const;

    std::string_view kind() const override { return "mac_bridge"; }
    Done ready() override;
    Done set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                         const CookieLookup& lookup) override;
    Done inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) override;
    void forget_agent(const std::string& agent) override;
    Done reset_all() override;
    Result<TabInfo> open(const std::string& agent, const std::string& url) override;
    Result<std::vector<TabInfo>> tabs(const std::string& agent) override;
    Done close(const std::string& agent, const std::string& tab) override;
    Result<std::string> screenshot(const std::string& agent, const std::string& tab) override;
    Result<std::string> screenshot_jpeg(const std::string& agent, const std::string& tab,
                                        std::uint8_t quality) override;
    Result<PageText> read(const std::string& agent, const std::string& tab) override;
    Result<std::string> label_at(const std::string& agent, const std::string& tab, const ActTarget& target) override;
    Result<TargetFacts> label_info(const std::string& agent, const std::string& tab,
                                   const ActTarget& target) override;
    bool labels_at_point() const override { return false; }
    bool reads_fields() const override { return true; }
    Done act(const std::string& agent, const std::string& tab, const Action& action) override;
    Result<std::string> current_url(const std::string& agent, const std::string& tab) override;

private:
    struct Conn;
    struct St {
        std::optional<std::string> last_error;
        std::map<std::string, std::vector<std::string>> sites;
        std::map<std::string, std::set<std::string>> tabs;
        std::map<std::string, std::vector<std::string>> guards;
        std::uint64_t epoch = 0;
        std::uint64_t protocol = 0;
    };
    struct Failure {
        bool link = false; // the connection is unusable
        std::string text;
        bool unsent = false; // the order never left: it may go again on a new link
    };

    MacBridgeBackend(std::string url, Limits limits);
    std::expected<std::unique_ptr<Conn>, std::string> establish();
    std::expected<nlohmann::json, Failure> exchange(Conn& conn, macbridge::Order order, const nlohmann::json& payload);
    void fail_link(const std::string& text);

    const std::string url_;
    const Limits limits_;
    std::optional<std::string> addr_error_;
    std::optional<std::string> token_;

    std::mutex conn_mu_; // held for a whole command; taken before st_mu_
    std::unique_ptr<Conn> conn_;
    mutable std::mutex st_mu_;
    St st_;
    std::atomic<std::uint64_t> next_id_{1};
};

} // namespace dudove::browser
