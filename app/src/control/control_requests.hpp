#pragma once
// Owner requests: the machine-changing actions a Claude session asks for (a daemon update, a
// server install, an agent deletion, a server removal), kept in the app run's one book until they
// are decided, and carried out once accepted. The book's lock is held only for work in memory.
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
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/machines.hpp"

namespace app::link::ssh {
class Runner;
}
namespace app::link::remote {
struct Ctx;
}
namespace app::control {
struct Deps;
struct ControlRequest;
} // namespace app::control

namespace app::control::control_requests {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;
using Json = nlohmann::json;

inline constexpr std::size_t MAX_WAITING = 20;
inline constexpr std::size_t MAX_KEPT = 100;
inline constexpr std::chrono::seconds DECIDE_WINDOW{900};

// A server as the registry described it when the request was filed.
struct Target {
    std::string id;
    std::string host;
    std::optional<std::string> identity_file;
    // The name the owner gave the machine: the words of a request, never its checks.
    std::string label;

    static Target of(const link::machines::Machine& machine);
    // Fails when the registry no longer holds the same machine, host and key.
    std::expected<void, common::Error> check(const fs::path& registry) const;
    bool operator==(const Target&) const = default;
};

// An install or update plan as the control point shows and runs it; `native` is the
// installer's own plan, handed back to it unopened.
struct Plan {
    struct Step {
        std::string label;
        bool optional = false;
        std::string display; // the command line as shown to the owner
    };
    std::string id;
    std::vector<Step> steps;
    std::shared_ptr<const void> native;
};

struct RunPlan {
    Target target;
    Plan plan;
};
struct UpdateLocal {};
struct RemoveMachine {
    Target target;
};
struct DeleteAgent {
    std::string agent;
    std::optional<Target> target; // none: this Mac
};
using Action = std::variant<RunPlan, UpdateLocal, RemoveMachine, DeleteAgent>;

enum class ReqState { waiting, running, done, refused, expired, failed };
std::string_view state_name(ReqState state);
// A record's object with its keys in byte order, as the tools answer.
Json to_sorted(const nlohmann::ordered_json& record);

struct OwnerRequest {
    std::string id;
    std::string tool;
    std::string machine;
    std::optional<std::string> host;
    std::optional<std::string> agent;
    std::string session;
    std::string summary;
    std::int64_t created_ms = 0;
    std::int64_t expires_ms = 0;
    std::optional<std::string> commands;
    std::optional<std::string> plan_id;
    std::optional<bool> full;
    std::optional<std::vector<std::string>> step_labels;
    // A plan run's steps as the run reported them, null until then: a reloaded page reads them here.
    std::vector<Json> steps;
    std::optional<Json> result;
    ReqState state = ReqState::waiting;
    std::optional<std::string> reason; // expired
    std::optional<std::string> error;  // failed

    nlohmann::ordered_json to_json() const;
};

// The one book of the process.
class Requests {
public:
    struct Book {
        std::vector<OwnerRequest> list; // filing order
        std::map<std::string, Action, std::less<>> actions;
        std::map<std::string, Instant, std::less<>> deadlines;

        OwnerRequest* find(std::string_view id);
    };
    // The book under its lock, overdue requests expired first.
    class Locked {
    public:
        Book* operator->() { return &book_; }
        Book& operator*() { return book_; }

    private:
        friend class Requests;
        Locked(std::unique_lock<std::mutex> lock, Book& book) : lock_(std::move(lock)), book_(book) {}
        std::unique_lock<std::mutex> lock_;
        Book& book_;
    };

    Locked locked(Instant now);
    // The requests' JSON objects, the most recently filed first.
    std::vector<nlohmann::ordered_json> views(Instant now);
    // Expires the waiting requests of that machine; copies of them, in list order.
    std::vector<OwnerRequest> expire_machine(std::string_view machine, Instant now);
    // Under the book's lock, waits until the request `id` no longer runs or left the book.
    void wait_run_end(Locked& book, std::string_view id);
    // Wakes those waiting for a run's end; called once its outcome is in the book.
    void run_ended();

private:
    std::mutex mu_;
    std::condition_variable ran_;
    Book book_;
};

// What an install run gave: the machine's status and the optional parts that failed.
struct RunOutcome {
    struct Failed {
        std::string step, error;
    };
    Json status;
    std::optional<Failed> voice, faster_whisper, browser;
};

// The daemon install and machine removal the actions use.
class Installer {
public:
    virtual ~Installer() = default;
    // The install report and, when installing can go ahead, the plan.
    struct Prepared {
        Json view;
        std::optional<Plan> plan;
    };
    virtual std::expected<Prepared, common::Error> prepare(link::ssh::Runner& runner, const link::remote::Ctx& ctx,
                                                         const std::string& machine, std::optional<bool> full,
                                                         bool claude, bool sandbox, bool voice, bool browser,
                                                         const std::optional<fs::path>& resource_dir) = 0;
    virtual std::expected<RunOutcome, common::Error> run(link::ssh::Runner& runner, const link::remote::Ctx& ctx,
                                                       const std::string& machine, const Plan& plan,
                                                       const std::function<void(const Json&)>& progress,
                                                       std::chrono::milliseconds wait) = 0;
    virtual std::expected<void, common::Error> remove_machine(const link::remote::Ctx& ctx, Requests& book,
                                                            const std::function<void(const Json&)>& emit,
                                                            const std::string& machine) = 0;
};

// The session label of a request: its printable ASCII without space, first 64; `fallback` when none.
std::string label_of(const std::optional<std::string>& session, std::string_view fallback);

std::expected<Target, common::Error> vps(const control::Deps& deps, std::string_view machine);
struct Planned {
    Plan plan;
    bool full = false;
};
std::expected<Planned, common::Error> plan_for(const control::Deps& deps, const std::string& machine,
                                             std::optional<bool> full, bool claude, bool sandbox, bool voice,
                                             bool browser);
std::string plan_text(const std::vector<Plan::Step>& steps);

std::expected<Json, common::Error> ask(const control::Deps& deps, const control::ControlRequest& request,
                                     std::optional<std::string> agent, std::string summary,
                                     std::optional<std::string> commands, std::optional<std::string> plan_id,
                                     std::optional<bool> full, Action action);

std::expected<Json, common::Error> ask_update(const control::Deps& deps, const control::ControlRequest& request);
std::expected<Json, common::Error> ask_vps_install(const control::Deps& deps, const control::ControlRequest& request);
std::expected<Json, common::Error> ask_agent_delete(const control::Deps& deps, const control::ControlRequest& request);
std::expected<Json, common::Error> ask_machine_remove(const control::Deps& deps, const control::ControlRequest& request);
std::expected<Json, common::Error> request_status(const control::Deps& deps, const Json& args);

// The owner's decision on one request: its JSON object afterwards, or why nothing was done.
std::expected<Json, common::Error> decide(const control::Deps& deps, std::string_view id, bool accept);
// What the session gets from an asking tool: its request accepted at once and carried out.
std::expected<Json, common::Error> run_now(const control::Deps& deps, const control::ControlRequest& request,
                                         std::expected<Json, common::Error> asked);

} // namespace app::control::control_requests
