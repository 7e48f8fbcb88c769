#pragma once
// The context every agent runner shares: where the home is, which `claude` to start, the daemon's
// own executable, the shared services, and the cached `claude --version` verdict through which
// turns, passes, logins and the API refuse work while the installed `claude` is too old.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "claude/claude_cli.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"
#include "base/home.hpp"
#include "index/index.hpp"
#include "claude/pass.hpp"

// The shared services are built by their own modules; the context only holds them.
namespace dudove::events {
class Bus;
class MsgOrigin;
}
namespace dudove::permissions {
class Approvals;
}
namespace dudove::accounts {
class Generations;
}
namespace dudove::quota {
class QuotaGuard;
}
namespace dudove::browser::sites {
class BrowserManager;
}
namespace dudove::store {
struct AgentConfig;
}
namespace dudove::permissions {
struct Pending;
}

namespace dudove::runner {

namespace fs = std::filesystem;
using claude_cli::ClaudeCheck;

// How far a caller trusts the cached version check.
enum class CheckMode {
    Cached = 0,        // any cached value; check only when there is none
    Fresh = 1,         // re-check when the cached value is stale
    FreshIfBlocked = 2 // re-check only when the cached value is stale and not ok
};

// The waits at the end of a one-shot pass before its claude is killed: after a result (stdin
// closed), and after the SIGINT of a pass that gave none. Tests shorten them.
struct PassEnd {
    std::chrono::milliseconds answered_grace{10'000};
    std::chrono::milliseconds interrupt_grace{5'000};
};

// The runner's retry delays. Tests shorten them.
struct RunnerTiming {
    std::chrono::milliseconds settings_retry{3'000};
    std::chrono::milliseconds kill_after{5'000}; // from the interrupt of a stop to the kill
    std::chrono::milliseconds kill_wait{1'000};  // for the killed `claude`'s exit, before it is called alive
};

struct Ctx;

// Runs one one-shot pass to its end on the calling thread; set by the daemon, which sits above the
// passes layer. Without it no pass can run.
using PassRunner = std::function<std::expected<oneshot::Outcome, common::Error>(Ctx& ctx, const oneshot::OneShot& shot)>;

// Told when a turn that a teammate's message started has ended, with the turn's origin; set by the
// daemon, which sits above the teams layer.
using PeerTurnEnd = std::function<void(const std::string& agent, const events::MsgOrigin& origin)>;

// The line a lead's turn gets while requests of its members that it may decide wait; set by the
// daemon, which sits above the teams layer. Without it no such line.
using LeadPermNote = std::function<std::optional<std::string>(const store::AgentConfig& lead,
                                                              const std::vector<permissions::Pending>& pending)>;

// Starts a runner's worker thread; tests make it fail.
using Spawner = common::Spawner;

struct Ctx {
    using Checker = std::function<ClaudeCheck(const fs::path& bin, std::chrono::milliseconds limit)>;

    home::Home home;
    fs::path claude;
    fs::path exe;
    std::chrono::milliseconds check_ttl{60'000};

    std::shared_ptr<events::Bus> bus;
    std::shared_ptr<permissions::Approvals> approvals;
    std::shared_ptr<index::Index> index;
    std::shared_ptr<quota::QuotaGuard> quota;
    std::shared_ptr<accounts::Generations> generations;
    std::shared_ptr<browser::sites::BrowserManager> browser;

    // Seams for tests: the version probe and the monotonic clock of the cache.
    Checker checker = claude_cli::check_claude;
    const common::Clock* clock = &common::SystemClock::instance();
    PassEnd pass_end;
    RunnerTiming runner_timing;
    Spawner spawn = common::spawn_owned;
    PassRunner run_pass;
    PeerTurnEnd peer_turn_end;
    LeadPermNote lead_perm_note;

    // A new context with its own services, an empty version cache and a browser manager on the
    // empty backend. Never fails.
    static std::unique_ptr<Ctx> create(home::Home home, fs::path claude, fs::path exe);

    ClaudeCheck claude_check_with(CheckMode mode);
    ClaudeCheck claude_check() { return claude_check_with(CheckMode::Cached); }
    // The refusal text while the installed `claude` is too old (mode FreshIfBlocked).
    std::optional<std::string> claude_refusal();
    // The same for logins, which always re-read a stale version (mode Fresh).
    std::optional<std::string> claude_refusal_for_login();

private:
    struct Cached {
        ClaudeCheck check;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex check_mu_;
    std::optional<Cached> cached_;
    std::atomic<bool> checking_{false};
};

// The refusal text for a verdict that is not ok.
std::string too_old_text(const ClaudeCheck& check);

// The local date, "2026-03-09", as `date +%F` prints it; empty when that cannot be had.
std::string today();

} // namespace dudove::runner
