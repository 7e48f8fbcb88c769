#pragma once
// The daemon's whole live state behind the local API: the runner context, one runner per agent,
// the Telegram gateway, the API's connection caps and the small registries only routes use. Built
// once at start; shared by the server's threads; it owns its timers, which its end stops.
//
// Lock order: the Chief's wake lock may be held while the runners' lock and a runner's own are
// taken, never the other way round. No other two of the daemon's locks are ever held together.
#include <chrono>
#include <condition_variable>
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
#include <thread>
#include <utility>
#include <vector>

#include "api/session_rate.hpp"
#include "chief/wake.hpp"
#include "common/thread.hpp"

// Only named here: every route file includes this header, and a change to any of these must not
// recompile them all.
namespace common {
class Clock;
}
namespace dudove::avatar {
class AvatarRate;
}
namespace dudove::api {
class StatusCache;
}
namespace dudove::chief::jobs {
class Jobs;
}
namespace dudove::fil_files {
class Uploads;
}
namespace dudove::login {
class Logins;
struct Timing;
}
namespace dudove::quota {
struct Transition;
}
namespace dudove::repos {
struct Endpoints;
}
namespace dudove::runner {
struct Ctx;
class Runner;
struct Runners;
}
namespace dudove::scheduler {
class Scheduler;
}
namespace dudove::telegram {
class Gateway;
struct TgEnv;
}

namespace dudove::api {

// The timers' periods; tests shorten them.
struct Timing {
    std::chrono::milliseconds quota_first{10'000};
    std::chrono::milliseconds quota_period{300'000}; // after the end of the previous pass
    std::chrono::milliseconds first_deadline{70'100};
    std::chrono::milliseconds sweep_every{30'000};
    std::chrono::milliseconds team_every{60'000}; // the team cards' deadlines, first pass after one period
    std::chrono::milliseconds deploy_poll{5'000};      // a filed deployment's status is read this often
    std::chrono::milliseconds deploy_limit{4'500'000}; // and followed this long
    std::chrono::milliseconds scheduler_every{30'000}; // after the end of the previous pass
    std::chrono::milliseconds quota_wait{60'000};      // the scheduler's first pass waits this for the quota guard
    std::chrono::milliseconds flush_every{60'000};     // the held digests of the team leads
    std::chrono::milliseconds optimizer_pass{900'000}; // an analysis pass is stopped after this
};

// Replies already given to app messages, by (agent, client message id): (time in ms, body).
struct ClientMsgs {
    using Key = std::pair<std::string, std::string>; // agent, client_msg_id
    std::mutex mu; // never held across a delivery
    std::condition_variable settled; // a delivery in flight ended
    std::map<Key, std::pair<std::int64_t, std::string>> replies;
    std::set<Key> in_flight;
};

// The owner launch key the app registers: none yet, one key, or revoked (two different keys
// were offered) until the daemon restarts. Only a set key opens the owner's routes.
struct OwnerKey {
    enum class State { none, set, revoked };
    // The app process that set the key, as it named itself: its pid and start (clock ticks since
    // boot). Once no such process runs here, a new launch's key takes its place.
    struct Holder {
        std::int64_t pid = 0;
        std::uint64_t start = 0;
    };
    std::mutex mu;
    State state = State::none;
    std::string key; // empty unless set
    std::optional<Holder> holder;
};

// The Chief's wake-ups for its mail, for this daemon run.
struct ChiefWake {
    std::mutex mu; // held from the pending check to the decision of a flush
    chief::wake::Wake state;
};

class Timers;
struct Slots;

class Daemon {
public:
    // Reads the Telegram environment and builds the daemon. Never fails the start.
    static std::shared_ptr<Daemon> create(std::shared_ptr<runner::Ctx> ctx);
    // The same with the given environment; the logins' timing and GitHub's endpoints are the
    // build's own unless given.
    static std::shared_ptr<Daemon> with_telegram(std::shared_ptr<runner::Ctx> ctx, telegram::TgEnv env,
                                                 Timing timing = {});
    static std::shared_ptr<Daemon> with_telegram(std::shared_ptr<runner::Ctx> ctx, telegram::TgEnv env,
                                                 Timing timing, login::Timing login_timing);
    static std::shared_ptr<Daemon> with_telegram(std::shared_ptr<runner::Ctx> ctx, telegram::TgEnv env,
                                                 Timing timing, login::Timing login_timing,
                                                 repos::Endpoints github);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The agent's runner, or "agent {} introuvable".
    std::expected<std::shared_ptr<runner::Runner>, std::string> runner(std::string_view agent) const;

    // One pass of the quota guard; the switches it acted on.
    std::vector<quota::Transition> quota_tick(std::int64_t now_ms);

    // Stops every runner in parallel within `limit`; turns in progress stay recorded.
    void shutdown_all(std::chrono::milliseconds limit);

    const std::shared_ptr<runner::Ctx>& ctx() const { return ctx_; }
    const std::shared_ptr<runner::Runners>& runners() const { return runners_; }
    const std::shared_ptr<telegram::Gateway>& gateway() const { return gateway_; }
    const std::shared_ptr<scheduler::Scheduler>& scheduler() const { return scheduler_; }
    const std::shared_ptr<login::Logins>& logins() const { return logins_; }
    // The caps on the API's connections, one set for the daemon.
    const std::shared_ptr<Slots>& slots() const { return slots_; }
    SessionRate& session_rate() { return session_rate_; }
    ChiefWake& chief_wake() { return chief_wake_; }
    fil_files::Uploads& uploads() { return *uploads_; }
    // The Chief's passes of this daemon run; their threads are joined when the daemon goes.
    chief::jobs::Jobs& jobs() { return *jobs_; }
    // The agents' own avatar changes of the last hour.
    avatar::AvatarRate& avatar_rate() { return *avatar_rate_; }
    // The background deliveries of app messages with attachments; joined when the daemon goes.
    common::ThreadGroup& deliveries() { return deliveries_; }
    // The owner's analysis runs; joined when the daemon goes.
    common::ThreadGroup& optimizer_runs() { return optimizer_runs_; }
    ClientMsgs& client_msg_cache() { return client_msg_cache_; }
    OwnerKey& owner_key() { return owner_key_; }
    // How the Chief's host routes judge a host the executor of passes may reach: by resolving it,
    // unless a test sets a stand-in before serving.
    void set_host_check(std::function<bool(std::string_view)> check) { host_check_ = std::move(check); }
    const std::function<bool(std::string_view)>& host_check() const { return host_check_; }
    const common::Clock& clock() const;
    // Where the repository routes reach GitHub: the build's endpoints, a test's stand-ins.
    const repos::Endpoints& github() const { return *github_; }
    const Timing& timing() const { return timing_; }
    StatusCache& status_cache() { return *status_cache_; }
    // The follow-ups of filed deployments; closed (stopped and joined) before the daemon goes.
    common::ThreadGroup& deploys() { return deploys_; }

private:
    explicit Daemon(std::shared_ptr<runner::Ctx> ctx);

    std::shared_ptr<runner::Ctx> ctx_;
    std::shared_ptr<runner::Runners> runners_;
    std::shared_ptr<telegram::Gateway> gateway_;
    std::shared_ptr<scheduler::Scheduler> scheduler_;
    std::jthread flusher_; // the "proactive" thread
    std::shared_ptr<login::Logins> logins_;
    std::shared_ptr<Slots> slots_;
    SessionRate session_rate_;
    ChiefWake chief_wake_;
    std::unique_ptr<fil_files::Uploads> uploads_;
    std::unique_ptr<chief::jobs::Jobs> jobs_;
    std::unique_ptr<avatar::AvatarRate> avatar_rate_;
    std::unique_ptr<StatusCache> status_cache_;
    ClientMsgs client_msg_cache_;
    OwnerKey owner_key_;
    std::function<bool(std::string_view)> host_check_;
    std::unique_ptr<repos::Endpoints> github_;
    Timing timing_;
    common::ThreadGroup deploys_;
    common::ThreadGroup deliveries_;
    common::ThreadGroup optimizer_runs_;
    std::unique_ptr<Timers> timers_; // stopped first when the daemon goes
};

// One pass of the approval sweeper: refuses every approval left unanswered more than 30 minutes;
// the number refused.
std::size_t expire_once(Daemon& daemon, std::int64_t now_ms);

} // namespace dudove::api
