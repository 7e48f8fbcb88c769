#pragma once
// Subscription login flows: `claude setup-token` or `claude auth login` runs in a pseudo-terminal;
// its sign-in link is shown to the owner, the owner's code is typed into it, and the result (a
// long-lived token, or `claude`'s own login confirmed by `auth status`) is kept for the
// subscription. At most one flow per subscription; every visible change is an "account_login"
// event. A refused code makes `claude` show its link again, or starts it again, a bounded number
// of times.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <string_view>
#include <thread>

#include "store/accounts.hpp"
#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/thread.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "base/home.hpp"
#include "passes/login_scanner.hpp"

namespace dudove::runner {
struct Ctx;
}

namespace dudove::login {

namespace fs = std::filesystem;

// A flow signs a subscription in the way its account will run: its kind.
using Method = accounts::Kind;
std::optional<Method> parse_method(std::string_view text); // "token", "login"

// Where a flow stands.
enum class FlowState { starting, waiting_code, verifying, done, failed };

// "starting", "waiting_code", "verifying", "done", "failed": the text of the views and the events.
std::string_view name(FlowState state);
// The state of that exact text; none for any other.
std::optional<FlowState> flow_state_named(std::string_view text);

inline std::ostream& operator<<(std::ostream& out, FlowState state) { return out << name(state); }

struct FlowView {
    std::string account;
    Method method = Method::Token;
    FlowState state = FlowState::starting;
    std::optional<std::string> url;
    std::optional<std::string> error;
    std::int64_t started_ms = 0;

    common::json::Json to_json() const; // keys sorted
    bool operator==(const FlowView&) const = default;
};

// One run of `claude` for one account.
struct Flow {
    std::mutex view_mu;
    FlowView view;
    std::mutex writer_mu;
    common::UniqueFd writer; // the terminal's master side; closed = none
    std::mutex child_mu;
    std::optional<common::process::Child> child;
    std::atomic<std::uint64_t> submissions{0};
    std::uint32_t restarts = 0;
    std::uint32_t refused = 0;
    std::atomic<bool> code_pending{false};
};

// The waits of a flow; tests shorten them.
struct Timing {
    std::chrono::milliseconds run_limit{900'000};
    std::chrono::milliseconds link_limit{120'000};
    std::chrono::milliseconds relink_limit{8'000};
    std::chrono::milliseconds turn{200};
    std::chrono::milliseconds drain{2'000};
    std::chrono::milliseconds drain_step{100};
    std::chrono::milliseconds code_pause{350};
    std::chrono::milliseconds auth_status_limit{30'000};
};

class Logins {
public:
    using Relinked = std::function<void(const std::string& account)>;

    // Flow durations are measured on `clock` (steady time), start times on its wall time.
    static std::shared_ptr<Logins> create(Timing timing = {},
                                          const common::Clock& clock = common::SystemClock::instance());

    // The context must outlive this object, whose end stops and joins every flow's thread.
    std::expected<FlowView, std::string> start_with(runner::Ctx& ctx, const std::string& account, Method method,
                                                    std::optional<std::string> initial_error = std::nullopt,
                                                    std::uint32_t restarts = 0, std::uint32_t refused = 0);
    std::expected<FlowView, std::string> submit_code(const std::string& account, std::string_view code);
    std::optional<FlowView> view(const std::string& account) const;
    bool cancel(const std::string& account);
    std::expected<fs::path, accounts::Error> remove_account(const home::Home& home, const std::string& account);
    void set_on_relinked(Relinked callback);
    // Applies the change to the flow's view and publishes it.
    void set(runner::Ctx& ctx, Flow& flow, const std::function<void(FlowView&)>& change);

    // Until no flow thread runs (tests).
    bool wait_idle(std::chrono::milliseconds limit);

    Logins(Timing timing, const common::Clock& clock);
    ~Logins();
    Logins(const Logins&) = delete;
    Logins& operator=(const Logins&) = delete;

    // The terminal's output on its way to a flow's thread.
    struct Channel;

private:
    struct Run;
    // How watching a flow's terminal ended.
    enum class End { finished, stopped, output_closed, timeout, no_link, restart };
    // One flow from its claude's start to its outcome: watch the terminal, read what is left once
    // it closes, then conclude.
    void drive(runner::Ctx& ctx, std::shared_ptr<Flow> flow, common::UniqueFd reader, std::stop_token stop);
    End watch(runner::Ctx& ctx, Run& run, Channel& channel, const std::stop_token& stop);
    // One chunk of the terminal's output; true when the flow has what it waited for.
    bool take_output(runner::Ctx& ctx, Run& run, const std::string& chunk);
    void read_what_is_left(runner::Ctx& ctx, Run& run, Channel& channel);
    void conclude(runner::Ctx& ctx, Run& run, End end);
    bool holds(const std::string& account, const Flow& flow) const;
    void succeed(runner::Ctx& ctx, Run& run);
    void fail(runner::Ctx& ctx, Run& run, const std::string& message);
    void restart(runner::Ctx& ctx, Run& run);

    const Timing timing_;
    const common::Clock& clock_;
    std::mutex start_mu_;
    mutable std::mutex registry_mu_;
    std::map<std::string, std::shared_ptr<Flow>> flows_;
    std::mutex relinked_mu_;
    Relinked on_relinked_;

    std::mutex idle_mu_;
    std::condition_variable idle_cv_;
    int running_ = 0;

    // The flows' threads; a thread that ended is joined by the next start.
    common::ThreadGroup threads_;
};

// The trimmed code, or why it cannot be one.
std::expected<std::string, std::string> validate_code(std::string_view code);
// Runs `claude auth status` under the launch's environment; true for exit code 0.
std::expected<bool, std::string> auth_status(const fs::path& claude, const accounts::Launch& launch,
                                             const fs::path& cwd,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30));
void kill_and_reap(common::process::Child& child);
void stop_flow(Flow& flow);
std::string no_link_message();

} // namespace dudove::login
