// The general cut: every daemon destroys the copies it holds and the extension copies nothing
// more. A machine that cannot be cut keeps a pending cut, saved, retried with a growing delay.
#include <fmt/format.h>

#include "base/log.hpp"
#include "browser_relay/browser_sync.hpp"

namespace app::browser_relay::browser_sync {

ordered_json CutReport::to_json() const { return {{"cut", cut}, {"failed", failed}}; }

std::expected<std::optional<std::uint64_t>, common::Error> cut_one(Sync& sync, const std::string& machine,
                                                                  std::string_view by) {
    auto reply = sync.dudoves->call(machine, "POST", "/browser/cut-all", json{{"by", by}}, sync.timing.cut_call);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(common::Error::upstream(fmt::format("dudove répond {}", reply->status)));
    return unsigned_of(reply->body, "version");
}

bool cut_done(Sync& sync, const std::string& machine, const std::string& label,
              const std::expected<std::optional<std::uint64_t>, common::Error>& result, bool remember) {
    std::lock_guard lock(sync.state_mu);
    State& st = sync.state;
    if (!result) {
        log::warn(LOG, "coupure non faite — reprise avec attente", {{"machine", machine}, {"label", label}, {"error", result.error()}});
        st.pending_cuts[machine] = label;
        save_cuts(sync.dir, st);
        st.machine(machine).cut_pending = true;
        return false;
    }
    log::warn(LOG, "coupure faite", {{"machine", machine}, {"label", label}});
    if (remember && *result) {
        auto& handled = st.handled_cuts[machine];
        handled = std::max(handled, **result);
        save(sync.dir, st);
    }
    if (st.pending_cuts.erase(machine) > 0) save_cuts(sync.dir, st);
    st.machine(machine).cut_pending = false;
    return true;
}

void retry_cuts(Sync& sync) {
    const Instant now = sync.clock->steady_now();
    std::vector<std::string> due;
    {
        std::lock_guard lock(sync.state_mu);
        for (const auto& [machine, label] : sync.state.pending_cuts) {
            const auto backoff = sync.state.cut_backoff.find(machine);
            if (backoff == sync.state.cut_backoff.end() || backoff->second.next <= now) due.push_back(machine);
        }
    }
    for (const auto& machine : due) {
        const auto result = cut_one(sync, machine, "reprise-auto");
        std::string label = "reprise-auto";
        {
            std::lock_guard lock(sync.state_mu);
            if (auto it = sync.state.pending_cuts.find(machine); it != sync.state.pending_cuts.end()) label = it->second;
        }
        const bool done = cut_done(sync, machine, label, result, false);
        std::lock_guard lock(sync.state_mu);
        auto& backoffs = sync.state.cut_backoff;
        if (done) {
            backoffs.erase(machine);
            continue;
        }
        const auto previous = backoffs.find(machine);
        const milliseconds delay =
            previous == backoffs.end() ? sync.timing.cut_first : std::min(previous->second.delay * 2, sync.timing.cut_longest);
        backoffs[machine] = CutBackoff{sync.clock->steady_now() + delay, delay};
    }
}

CutReport cut_all(Sync& sync) {
    CutReport report;
    std::vector<std::string> machines{"local"};
    if (auto vps = sync.dudoves->vps(); !vps) {
        log::error(LOG, "coupure : liste des machines illisible", {{"error", vps.error()}});
        report.failed.emplace_back("(liste des machines illisible)");
    } else {
        machines.insert(machines.end(), vps->begin(), vps->end());
    }
    for (const auto& machine : machines) {
        const bool done = cut_done(sync, machine, "app", cut_one(sync, machine, "app"), true);
        (done ? report.cut : report.failed).push_back(machine);
    }
    {
        std::lock_guard io(sync.io_mu);
        push_empty(sync, sync.io);
    }
    kick(sync);
    log::warn(LOG, "coupure générale demandée depuis l'app", {{"cut", report.cut.size()}, {"failed", report.failed.size()}});
    return report;
}

std::expected<CutReport, common::Error> cut_all(Relay& relay) {
    auto sync = shared(relay);
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    return cut_all(*sync);
}

} // namespace app::browser_relay::browser_sync
