#pragma once
// The one shared `codex app-server` child of every Codex chat: started on first need with its
// initialize handshake, refused for a while after a failed start, killed with its process group
// on exit, and brought back after a crash with the threads of its sessions resumed.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "engines/codex_approvals.hpp"
#include "engines/codex_sessions.hpp"
#include "engines/events.hpp"
#include "engines/rpc.hpp"
#include "shell/shell.hpp"

namespace app::engines {

struct AppServerTiming {
    std::chrono::milliseconds handshake{20'000};
    std::chrono::milliseconds block{120'000};
    std::array<std::chrono::milliseconds, 3> reconnect{std::chrono::milliseconds(1'000), std::chrono::milliseconds(2'000),
                                                       std::chrono::milliseconds(4'000)};
    std::chrono::milliseconds request{30'000};
    std::chrono::milliseconds overload_base{200};
};

// Waits `d` unless the stop comes first (false then); tests record the waits instead.
using Sleep = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

// Attempts numbered from 0; only -32001 (overloaded) is tried again, after 200·2^k ms plus a
// jitter taken from the wall clock's sub-second nanoseconds.
RpcResult retry_on_overload(std::uint32_t max_tries, const std::function<RpcResult(std::uint32_t)>& attempt, const Sleep& sleep,
                            std::stop_token stop, std::chrono::milliseconds base = std::chrono::milliseconds(200),
                            const std::function<std::int64_t()>& wall_nanos = {});

class AppServerProcess {
public:
    struct Options {
        std::shared_ptr<CodexRegistry> registry{};
        const common::Clock* clock = nullptr; // the system clock when none
        AppServerTiming timing{};
        Sleep sleep{};                        // a real, stoppable wait when none
        // The installed codex version the CLI update check knows, when it knows one.
        std::function<std::optional<std::string>()> codex_version{};
    };
    AppServerProcess();
    explicit AppServerProcess(Options options);
    ~AppServerProcess();
    AppServerProcess(const AppServerProcess&) = delete;
    AppServerProcess& operator=(const AppServerProcess&) = delete;

    std::expected<RpcClient, common::Error> ensure_started(shell::Shell& shell);
    // Never starts anything; waits while a start is in progress.
    std::optional<RpcClient> current_client();
    RpcResult request_with_retry(shell::Shell& shell, std::string_view method, const nlohmann::json& params);
    // The exit handler's: SIGKILL to the adopted child's group; the end of its output is then ignored.
    void kill_blocking();
    void on_app_server_disconnected(shell::Shell& shell, std::uint32_t dying_pid);

    CodexRegistry& registry() { return *registry_; }
    ApprovalIds& approval_ids() { return approval_ids_; }
    const common::Clock& clock() const { return clock_; }
    const AppServerTiming& timing() const { return timing_; }
    std::optional<std::string> codex_version() const { return codex_version_ ? codex_version_() : std::nullopt; }
    void set_codex_version(std::function<std::optional<std::string>()> source) { codex_version_ = std::move(source); }
    // A follow-up that must not run on the reader (an account re-read, an interrupt): a thread
    // of this object's group, joined at the latest when it goes.
    void run_detached_work(std::string name, std::function<void(std::stop_token)> work);
    // The adopted child's pid, for tests.
    std::optional<std::uint32_t> pid();

private:
    std::expected<RpcClient, common::Error> start_locked(shell::Shell& shell);
    void record_failure(std::string_view error);
    void kill_and_reap(std::shared_ptr<common::process::Child> child, std::uint32_t pid, std::string reason);
    bool wait(std::chrono::milliseconds d);

    std::shared_ptr<CodexRegistry> registry_;
    const common::Clock& clock_;
    AppServerTiming timing_;
    Sleep sleep_;
    std::function<std::optional<std::string>()> codex_version_;
    ApprovalIds approval_ids_;

    std::mutex client_mu_;
    std::optional<RpcClient> client_;
    std::mutex failure_mu_;
    std::optional<std::chrono::steady_clock::time_point> last_failure_;
    std::mutex pid_mu_;
    std::optional<std::uint32_t> pid_;

    std::stop_source stop_;
    common::ThreadGroup threads_; // last: joined before the rest goes
};

void kill_group(std::uint32_t pid);

// Never fails: a missing program is not installed; a failed start or account read is installed,
// not logged in, with the error as detail.
EngineAvailability codex_available(shell::Shell& shell, AppServerProcess& server);

} // namespace app::engines
