#pragma once
// The one handle through which the app calls any daemon: a machine argument becomes a Peer whose
// call goes over a verified link; a transport failure or a 401 forgets that link (and its tunnel)
// so the next call builds both again. "local", empty or absent is this Mac.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/platform.hpp"
#include "common/thread.hpp"
#include "link/daemon_link.hpp"
#include "link/tunnel.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::link::remote {

namespace fs = std::filesystem;

inline constexpr std::string_view DUDOVE_VERSION = "2.8.117";
inline constexpr std::string_view MIN_CLAUDE_VERSION = "2.1.270";

std::string machine_id(const std::optional<std::string>& machine);
// How the owner reads a machine: an id of the list as it is, this one as what it is, a Mac only
// where the app runs on one ("Ce Mac", "Cette machine").
std::string machine_label(std::string_view id, common::platform::Platform platform = common::platform::HOST);

// A pass of the bot hand-off reconciliation after a wait; the relay layer above runs it.
using Schedule = std::function<void(std::chrono::milliseconds)>;

// Machines linked at least once since the app started, and the pass such a first link schedules.
struct Seen {
    std::mutex mu;
    std::set<std::string> ids;
    Schedule reconcile;
};

class Peer {
public:
    using Resolver = std::function<std::expected<LinkInfo, LinkError>()>;
    using Lost = std::function<void(const LinkInfo&)>;
    Peer(std::string id, Resolver resolve, Lost lost) : id_(std::move(id)), resolve_(std::move(resolve)), lost_(std::move(lost)) {}

    const std::string& id() const { return id_; }
    // The cached link, or one resolved under the cache lock, so concurrent callers share one.
    std::expected<LinkInfo, LinkError> info();
    // upstream when no link was made or the daemon did not answer (the link is then forgotten),
    // invalid for a refused method or path, too_large for a body over its limit.
    std::expected<ApiReply, common::Error> call(std::string_view method, std::string_view path,
                                                const std::optional<nlohmann::json>& body, std::chrono::milliseconds limit);

private:
    void forget(const LinkInfo& failed);

    std::string id_;
    Resolver resolve_;
    Lost lost_;
    std::mutex mu_;
    std::optional<LinkInfo> cached_;
};

// One machine's state for the front end, keys in this order.
struct MachineStatus {
    std::string id;
    bool reachable = false;
    std::optional<std::string> version;
    std::optional<std::uint64_t> agents;
    std::optional<std::uint64_t> pending;
    std::optional<std::string> error;
    std::optional<bool> installed;
    std::string state;
    std::optional<std::string> reason;
    bool update_available = false;
    std::optional<std::string> claude_version;
    std::optional<bool> claude_ok;

    nlohmann::ordered_json to_json() const;
};

struct Ctx {
    fs::path machines_path;
    fs::path sync_bases_path;
    fs::path home;
    std::shared_ptr<Tunnels> tunnels;
    std::shared_ptr<Seen> seen;
    Schedule schedule_reconcile;
    // The work its users run in the background over these links (relay passes, event streams,
    // views read side by side), joined by its owner at exit.
    std::shared_ptr<common::ThreadGroup> background = std::make_shared<common::ThreadGroup>();

    // This user's files, and the tunnels and first-link hook of the app's run.
    static std::expected<Ctx, common::Error> from_system(const LinkState& state);

    std::expected<LinkInfo, LinkError> link(const std::optional<std::string>& machine) const;
    void lost(const std::optional<std::string>& machine, const LinkInfo& failed) const;
    // not_found for a machine the registry does not hold, unreadable when it cannot be read.
    std::expected<std::shared_ptr<Peer>, common::Error> peer(const std::optional<std::string>& machine) const;
    // Never fails: every failure is a state of the result.
    MachineStatus status(const std::string& machine) const;
};

} // namespace app::link::remote
