#pragma once
// The daemon's one registry of tool uses waiting for the owner, and of the grants that the
// owner's answers produce for shared writes and browser steps. Memory only: nothing survives a
// restart. Each collection has its own lock so that a slow caller on one never stalls the others.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"

namespace dudove::permissions {

// One tool use waiting for the owner.
struct Pending {
    std::string id; // random v4 UUID made by the creator
    std::string agent;
    std::string request_id; // the claude control request the answer goes back under
    std::string tool;
    std::string summary;
    std::int64_t asked_ms = 0;
    std::string detail;
    std::string digest; // never serialised: the runner derives "always" rules from it

    // The seven public members in their fixed order.
    common::json::Ordered to_json() const;
};

enum class Decision { Allow, Deny, Always };

// "allow", "deny" or "always", or an object with that one key and a null value.
std::expected<Decision, std::string> decision_from_json(const common::json::Json& value);
std::string_view decision_name(Decision d);

// What the owner allowed for one concrete write or browser step.
struct Grant {
    std::string agent;
    std::string target;   // "skill:<name>", "task", "browser-site:<site>", "browser:<site>"
    std::string base_sha; // empty for a task and a browser site
    std::string sha;
    std::int64_t at_ms = 0; // time of the ask while noted, of the grant once granted
    bool operator==(const Grant&) const = default;
};

// The standard input of a one-shot pass's claude, shared with the answering threads; one whole
// line is written under `mu`.
struct PassStdin {
    std::mutex mu;
    common::UniqueFd fd;
};
using StdinHandle = std::shared_ptr<PassStdin>;

class Approvals {
public:
    static constexpr std::int64_t pending_ttl_ms = 1'800'000; // strictly older expires
    static constexpr std::int64_t ask_ttl_ms = 3'600'000;     // that old or older is purged
    static constexpr std::int64_t grant_ttl_ms = 900'000;     // that old or older is discarded

    explicit Approvals(const common::Clock& clock = common::SystemClock::instance()) : clock_(clock) {}

    void add(Pending p);
    void add_oneshot(Pending p, std::string run, StdinHandle stdin_handle);
    std::vector<Pending> list() const;
    // How many wait, without copying them.
    std::size_t count() const;
    std::optional<Pending> find(std::string_view id) const;
    std::optional<Pending> take(std::string_view id);
    std::vector<Pending> expired(std::int64_t now_ms);

    bool is_oneshot(std::string_view id) const;
    std::set<std::string> oneshot_ids() const;
    StdinHandle take_oneshot(std::string_view id);

    std::vector<Pending> drop_agent(std::string_view agent);
    std::optional<Pending> drop_agent_request(std::string_view agent, std::string_view request_id);
    std::vector<Pending> drop_run(std::string_view run);
    std::optional<Pending> drop_run_request(std::string_view run, std::string_view request_id);

    void note_shared_ask(std::string id, Grant grant);
    void forget_shared_ask(std::string_view id);
    std::optional<std::string> shared_sha(std::string_view id) const;
    void grant_shared(std::string_view id);
    void revoke_shared(std::string_view id);
    std::expected<void, std::string> consume_grant(std::string_view agent, std::string_view target,
                                                   std::string_view base_sha, std::string_view sha,
                                                   std::int64_t now_ms);
    std::optional<std::pair<std::string, Grant>> take_grant(std::int64_t now_ms, std::string_view agent,
                                                            std::string_view action_sha);
    std::size_t void_targets(const std::optional<std::string>& first, const std::optional<std::string>& second);

private:
    struct Oneshot {
        std::string run;
        StdinHandle stdin_handle;
    };
    // A std::mutex is not poisoned by a thread that dies holding it: the data stays usable.
    using Lock = std::lock_guard<std::mutex>;

    void forget_asks(const std::vector<Pending>& removed);
    void discard_old_grants(std::int64_t now_ms); // grants lock held

    const common::Clock& clock_;
    mutable std::mutex pending_mu_;
    std::map<std::string, Pending, std::less<>> pending_;
    mutable std::mutex oneshot_mu_;
    std::map<std::string, Oneshot, std::less<>> oneshot_;
    mutable std::mutex asks_mu_;
    std::map<std::string, Grant, std::less<>> asks_;
    mutable std::mutex grants_mu_;
    std::vector<std::pair<std::string, Grant>> grants_;
};

} // namespace dudove::permissions
