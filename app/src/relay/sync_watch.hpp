#pragma once
// The skills-sync request watcher: daemons never call each other, so the app serves the requests
// agents file on any machine. Every minute it reads each daemon's /status; a pending request runs
// the skills sync over all machines without owner decisions (a VPS's changes are then only
// proposed), is acknowledged where it was served, and the front end is told.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "link/daemon_link.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::relay {
struct RelayState;
} // namespace app::relay

namespace app::relay::sync_watch {

using json = nlohmann::json;
using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

struct Req {
    std::string machine;
    std::string id;
    std::string agent;
    bool operator==(const Req&) const = default;
};

struct Failed {
    std::string id;
    Instant at;
};

struct Backoff {
    Instant until;
    milliseconds pause{0};
};

// Per machine, its /status or why it did not answer.
using StatusList = std::vector<std::pair<std::string, std::expected<json, link::LinkError>>>;
// Per machine, its sync report as the front end receives it, or why it failed.
using Results = std::map<std::string, std::expected<json, link::LinkError>>;

// How a cycle reaches the daemons.
class Machines {
public:
    virtual ~Machines() = default;
    virtual std::expected<StatusList, common::Error> statuses(const std::set<std::string>& skip) = 0;
    virtual std::expected<Results, common::Error> sync() = 0;
    virtual std::expected<bool, common::Error> done(const std::string& machine, const std::string& id) = 0;
};

using Emit = std::function<std::expected<void, common::Error>(std::string_view event, const json& payload)>;

struct Outcome {
    std::vector<Req> found;
    std::vector<std::pair<std::string, std::string>> acknowledged;
    bool synced = false;
};

struct Watch {
    std::vector<Req> reqs;
    milliseconds failure_pause{600'000};
    milliseconds first_pause{300'000};
    milliseconds longest_pause{1'800'000};
    std::map<std::string, bool> reachability;
    std::map<std::string, Failed> failed;
    std::map<std::string, Backoff> backoff;
    bool started = false;

    Outcome tick(Machines& machines, const Emit& emit, const common::Clock& clock);
    void note_reachability(const StatusList& list);
    void note_backoff(const StatusList& list, const std::set<std::string>& skipped, Instant now);
    void note_outcome(const Req& req, const std::optional<link::LinkError>& failure, Instant began);
};

// The requests of the machines that answered; a malformed id is left out.
std::vector<Req> pending(const StatusList& list);
// machine → {"ok": report} or {"error": text}.
json result_json(const Results& results);

// Runs the thread once per relay state, which owns it; `emit` sends front-end events.
void start(RelayState& relay, std::shared_ptr<const link::LinkState> link, Emit emit);

} // namespace app::relay::sync_watch
