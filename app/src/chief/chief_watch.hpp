#pragma once
// The Chief watcher: the app's one courier between daemons, which never talk to each other. Every
// 30 s one tick visits this Mac's daemon (where the Chief lives, machine "local") and every
// registered machine: requests and their passes, notices, decisions, escalations, retries, mail and
// the Chief's actions. Every daemon call of a tick goes through `Link`, the seam the tests script.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread.hpp"
#include "link/daemon_link.hpp"
#include "link/remote.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::chief::chief_actions {
class Sessions;
}

namespace app::chief::chief_watch {

using Json = nlohmann::json;
using Reply = link::ApiReply;

// One wait for an agent's answer to a message the Chief sent (chief-pending-replies.json).
struct Pending {
    std::string machine;
    std::string dest;
    std::uint64_t after_id = 0;
    std::optional<std::uint64_t> msg;
    std::int64_t sent_ms = 0;
    std::string outbox;
    std::optional<std::int64_t> down_since;
    bool down_told = false;
    bool quiet_seen = false;
    bool no_wake = false;

    bool operator==(const Pending&) const = default;
};

struct MailState {
    std::vector<Pending> pending;
    std::vector<std::string> waiting_told;

    bool operator==(const MailState&) const = default;
};

// The state file's bytes: pretty, two-space indent, "pending" then "waiting_told".
std::string dump_mail_state(const MailState& state);
// A wait lacking a required key or giving one twice makes the whole text unreadable.
std::expected<MailState, common::Error> parse_mail_state(std::string_view text);

// A claim refused on a machine keeps that request out of the choice for 10 minutes, so one request
// that can never be taken does not starve every other. The latest 256 are kept.
class RefusedClaims {
public:
    RefusedClaims() = default;
    // A link handed over keeps what it remembered.
    RefusedClaims(const RefusedClaims& other);
    RefusedClaims& operator=(const RefusedClaims& other);

    void remember(const std::string& machine, const std::string& id);
    bool recent(const std::string& machine, const std::string& id) const;

private:
    struct Claim {
        std::string machine;
        std::string id;
        std::int64_t at_ms = 0;
    };
    mutable std::mutex mu_;
    std::deque<Claim> claims_;
};

class Link {
public:
    virtual ~Link() = default;
    // Kept across ticks by whoever owns the link: the watcher's lives in the app's services.
    RefusedClaims refused;
    // "local" first, then the registered machines in registry order.
    virtual std::expected<std::vector<std::string>, common::Error> machines() = 0;
    // Any reply with a status is a success; the caller judges the status.
    virtual std::expected<Reply, common::Error> call(const std::string& machine, std::string_view method,
                                                   std::string_view path, const std::optional<Json>& body) = 0;
    // The 10 s wait between two polls of a running pass.
    virtual void pause() = 0;
    virtual MailState mail_state() = 0;
    virtual void save_mail_state(const MailState& state) = 0;
};

class CtxLink final : public Link {
public:
    explicit CtxLink(link::remote::Ctx ctx) : ctx_(std::move(ctx)) {}

    std::expected<std::vector<std::string>, common::Error> machines() override;
    std::expected<Reply, common::Error> call(const std::string& machine, std::string_view method, std::string_view path,
                                           const std::optional<Json>& body) override;
    void pause() override;
    MailState mail_state() override;
    void save_mail_state(const MailState& state) override;

    // chief-pending-replies.json, beside the machine registry.
    std::filesystem::path mail_state_path() const;

private:
    link::remote::Ctx ctx_;
};

// Each machine's agents list (GET /agents), fetched at most once a tick; nothing when a machine
// did not give it.
using AgentsCache = std::map<std::string, std::optional<Json>>;
// A machine's requests as its GET /chief/tasks listed them.
using MachineTasks = std::vector<std::pair<std::string, Json>>;

// --- the loop (chief_watch.cpp) ---

// The watcher of the app's run: its link slot and the sessions it lends every tick, its thread.
// The mutex is held for a whole tick, so ticks of the thread and of dev.chief_tick never overlap.
struct Watcher {
    std::mutex mu;
    std::optional<CtxLink> link;
    std::shared_ptr<chief_actions::Sessions> sessions;
    std::shared_ptr<const link::LinkState> links;
    std::atomic<bool> started{false};
    // Last: stopped and joined before the rest goes.
    common::ThreadGroup threads;
};

// Starts the watcher's one thread "agents-chief-watch"; a second call does nothing.
void start(Watcher& watcher, std::shared_ptr<const link::LinkState> links, std::shared_ptr<chief_actions::Sessions> sessions);
// One tick at once, under the link slot (appcore's dev.chief_tick).
std::expected<void, common::Error> tick_now(Watcher& watcher);
std::expected<void, common::Error> tick_with(Link& link, chief_actions::Sessions& sessions);
// A tick under the panic guard: an exception is logged and becomes the tick's error.
std::expected<void, common::Error> guarded_tick(Link& link, chief_actions::Sessions& sessions);
bool register_owner_key(Link& link);
std::int64_t now_ms();

// The one request a tick serves, with the two flags its latest host card gives.
struct Chosen {
    std::string machine;
    Json request;
    bool hosts_refused = false;
    bool hosts_settled = false;
};
// Machines in order, each one's requests from the last listed to the first: the first "attente"
// whose latest host card does not wait for the owner and whose claim was not refused lately.
std::optional<Chosen> choose(const MachineTasks& kept, const Json& hostcards, const RefusedClaims& refused = {});

// Ids from a daemon go into a route path only when they are 1 to 64 ASCII letters, digits, "-", "_".
bool safe_id(std::string_view id);

// --- decisions, escalations, cards, retries, host additions, wake (chief_decisions.cpp) ---

std::expected<void, common::Error> decisions(Link& link);
void escalations(Link& link, const std::vector<std::string>& machines);
void cards(Link& link, const std::string& machine, const Json& requests);
void retry_requested(Link& link, const std::vector<std::string>& machines);
void retry_on_host_added(Link& link, const MachineTasks& kept);
void wake(Link& link);
std::string lead_name(const Json& escalation);
bool task_cites(const Json& request, std::string_view host);

// --- request notices (chief_notices.cpp) ---

// Both passes over one machine's listed requests.
void notices(Link& link, const std::string& machine, const Json& requests);
void notice_with(Link& link, const std::string& machine, const Json& request, std::string_view step, const Json& extra);
void notice(Link& link, const std::string& machine, const Json& request, std::string_view step,
            const std::optional<std::string>& raison);

// --- serving a request (chief_serve.cpp) ---

void run_task(Link& link, const std::string& machine, const Json& request, bool hosts_refused, bool hosts_settled);
void finish_with(Link& link, const std::string& machine, const std::string& id, const Json& request,
                 std::string_view etat, const std::string& note, const Json& extra);
void finish(Link& link, const std::string& machine, const std::string& id, const Json& request,
            const std::string& note, const std::string& raison);
std::string defang(std::string_view text);

// --- the pass (chief_pass.cpp) ---

struct Blocage {
    std::string raison;
    std::optional<std::string> il_faut;
};

struct Outcome {
    std::string note;
    std::vector<std::string> livrables;
    std::vector<std::string> hotes_signales;
    std::optional<Blocage> blocage;
};

struct Refused {
    std::vector<std::string> hosts;
    std::optional<Blocage> blocage;
};
struct Changed {};
struct Other {
    std::string text;
    bool pass = false; // the pass itself failed, not the relay around it
};
using Failure = std::variant<Refused, Changed, Other>;

std::expected<Outcome, Failure> job(Link& link, const std::string& machine, const std::string& id, const Json& request);
bool is_changed(const Reply& reply);
std::expected<Json, common::Error> ok(const Reply& reply, std::string_view step);
bool host_shape_ok(std::string_view text);

// --- the mail courier (chief_mail.cpp) ---

std::expected<void, common::Error> mail(Link& link, chief_actions::Sessions& sessions,
                                      const std::vector<std::string>& machines, MailState& state, std::int64_t now,
                                      AgentsCache& agents);
std::expected<void, common::Error> post_inbox(Link& link, const std::string& machine, const std::string& from,
                                            const std::string& text, bool wake);
void tell_waiting(Link& link, MailState& state, const Json& entry, const std::string& machine, std::int64_t now);
std::optional<Json> agents_of(Link& link, const std::string& machine);
// The cached list of `machine`, fetched on a miss.
std::optional<Json> cached_agents(Link& link, AgentsCache& agents, const std::string& machine);
// The agent's id: by id, then by id without regard to ASCII case, then by display name. invalid
// for an unsafe id, not_found for no match, conflict for a name several agents carry.
std::expected<std::string, common::Error> resolve_agent(const Json& agents, std::string_view name);
std::string name_key(std::string_view text);
bool is_report_name(std::string_view name);

// --- the replies (chief_replies.cpp) ---

void replies(Link& link, MailState& state, std::int64_t now, AgentsCache& agents);
// No answer yet (no anchor, or the agent's turn still running), or the answer's text (maybe empty).
std::optional<std::string> reply_of(const Pending& wait, const Json& messages, bool quiet);

} // namespace app::chief::chief_watch
