#pragma once
// The Linux daemon's browser: one headless Chromium, started on first use, driven over the
// DevTools pipe, one browser context per agent, every request of every page vetted before it
// leaves, and all of its traffic through the egress proxy.
//
// Threads: the callers', "cdp-contexts" (one per backend), "cdp-events" (one per Chromium), and
// the transport's and the proxy's own. Lock order: ops_lock, then the St lock; the St lock is
// never held across a DevTools command or a wait. Every DevTools step carries the epoch of the
// Chromium it began with, so late work for a dead Chromium never touches its successor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "browser/backend.hpp"
#include "browser/cdp.hpp"
#include "browser/egress.hpp"
#include "common/clock.hpp"
#include "common/thread.hpp"

namespace dudove::browser::headless {

using cdp::CdpTransport;
using cdp::Json;
using egress::Egress;

struct Tab {
    std::string agent, target, session;
};

// (site, its cookies), in order.
using CookieBatch = std::vector<std::pair<std::string, std::vector<CdpCookie>>>;

struct AgentSt {
    std::vector<std::string> sites;
    std::optional<std::string> context;
    std::uint64_t generation = 0;
    std::set<std::string> context_sites, cookie_sites;
};

namespace cmd {
struct CreateContext {
    std::string agent;
    CookieBatch cookies;
    std::uint64_t generation = 0, epoch = 0;
};
struct Inject {
    std::string agent, context;
    CookieBatch cookies;
    std::uint64_t epoch = 0;
};
struct Dispose {
    std::string context;
    std::uint64_t epoch = 0;
};
} // namespace cmd
using Cmd = std::variant<cmd::CreateContext, cmd::Inject, cmd::Dispose>;

// An unbounded channel of Cmd: many senders, the contexts worker receives.
struct CmdChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Cmd> queue;
    bool closed = false;
    bool send(Cmd c);
    std::optional<Cmd> recv();
    void close();
};

// The attach of a new target, handed from the event loop to the opening that waits (4 slots).
struct AttachChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> queue; // (target id, session id)
    bool closed = false;
    bool try_send(std::pair<std::string, std::string> v);
    // Nothing when the deadline passed or the channel closed.
    std::optional<std::pair<std::string, std::string>> recv_until(std::chrono::steady_clock::time_point deadline);
    void close();
};

// A tab's load signal: one slot of nothing.
struct LoadSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false, closed = false;
    void post();
    void close();
    bool wait_for(std::chrono::milliseconds limit); // true when a load came
};

struct St {
    std::optional<std::pair<std::shared_ptr<AttachChannel>, std::string>> waiter;
    std::deque<std::chrono::steady_clock::time_point> launches;
    std::unique_ptr<Egress> egress;
    std::map<std::string, AgentSt> agents;
    std::map<std::string, Tab> tabs;
    std::map<std::string, std::string> sessions;
    std::map<std::string, std::shared_ptr<LoadSignal>> loads;
    std::map<std::string, std::int64_t> worlds;
    std::shared_ptr<CdpTransport> transport;
    std::uint64_t epoch = 0;
    std::uint64_t next_gen = 0;
    bool free_relaunch = false;

    std::optional<Tab> remove_tab(const std::string& tab_id);
    std::optional<std::string> take_context(const std::string& agent);
    void clear_waiter();
};

struct Launched {
    std::shared_ptr<CdpTransport> transport;
    std::unique_ptr<Egress> egress;
};
using Launcher = std::function<Result<Launched>()>;

struct Shared : std::enable_shared_from_this<Shared> {
    std::mutex st_mu;
    St st;
    Launcher launcher;
    std::mutex ops_lock;
    std::mutex source_mu;
    std::optional<Source> source;
    std::mutex commands_mu;
    std::shared_ptr<CmdChannel> commands;
    egress::LogLimiter log_limiter;
    const common::Clock& clock;
    // The event loops, one per Chromium; joined by the backend as it goes.
    common::ThreadGroup loops;

    Shared(Launcher l, const common::Clock& c) : launcher(std::move(l)), log_limiter(c), clock(c) {}

    // Contexts.
    static void run(std::weak_ptr<Shared> weak, std::shared_ptr<CmdChannel> channel);
    std::shared_ptr<CdpTransport> transport_for(std::uint64_t epoch);
    Result<std::pair<std::string, std::set<std::string>>> create_context(const std::shared_ptr<CdpTransport>& t,
                                                                         std::uint64_t epoch, const std::string& agent,
                                                                         const CookieBatch& batch);
    Result<std::set<std::string>> put_cookies(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch,
                                              const std::string& agent, const std::string& context,
                                              const CookieBatch& batch);
    void dispose(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const std::string& context);
    void chromium_lost(std::uint64_t epoch);

    // Launch.
    Result<std::pair<std::shared_ptr<CdpTransport>, std::uint64_t>> ensure_transport();
    std::uint64_t adopt(std::shared_ptr<CdpTransport> transport, std::unique_ptr<Egress> egress);
    // Events: each DevTools event has one member, found in the table of headless_events.cpp.
    void handle_event(const std::shared_ptr<CdpTransport>& t, const std::string& method, const Json& params,
                      const std::optional<std::string>& session);
    using EventFn = void (Shared::*)(const std::shared_ptr<CdpTransport>&, const Json&, const std::optional<std::string>&);
    void on_detached(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void on_destroyed(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void on_load(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void on_navigated(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void on_attached(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void on_auth(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void on_request(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session);
    void close_unrequested(const std::shared_ptr<CdpTransport>& t, const std::string& target);
    void resync(const std::shared_ptr<CdpTransport>& t);
    Done setup_target(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const std::string& session);

    // Primitives.
    std::optional<std::pair<std::shared_ptr<CdpTransport>, std::uint64_t>> live_transport();
    void post_cmd(Cmd c);
    std::vector<std::string> agent_sites(const std::string& agent);
    Result<std::pair<std::string, std::string>> target_info(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch,
                                                           const std::string& target);
    void close_target(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const std::string& tab_id,
                      const std::string& target);
    Result<Json> tab_call(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, std::string_view method,
                          const Json& params, const std::string& session,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    Done enforce_sites(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const Tab& tab,
                       const std::string& agent, std::string_view op);
    Result<Json> eval_isolated(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const Tab& tab,
                               const std::string& script);
    Result<std::optional<std::string>> eval_handle(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch,
                                                   const Tab& tab, const std::string& script);
    // After a failed command: a dead transport is Chromium lost.
    void check_dead(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch);
};

struct OpenedTab {
    Tab tab;
    std::string site, url;
    std::shared_ptr<CdpTransport> transport;
    std::uint64_t epoch = 0;
    std::shared_ptr<LoadSignal> load;
};

struct TabHandle {
    std::shared_ptr<CdpTransport> transport;
    std::uint64_t epoch = 0;
    Tab tab;
};

class HeadlessBackend final : public Backend {
public:
    static std::shared_ptr<HeadlessBackend> build(Launcher launcher,
                                                  const common::Clock& clock = common::SystemClock::instance());
    ~HeadlessBackend() override;

    std::string_view kind() const override { return "headless"; }
    Done ready() override;
    Done set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                         const CookieLookup& lookup) override;
    Done inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) override;
    void forget_agent(const std::string& agent) override;
    Done reset_all() override;
    Result<TabInfo> open(const std::string& agent, const std::string& url) override;
    Result<std::vector<TabInfo>> tabs(const std::string& agent) override;
    Done close(const std::string& agent, const std::string& tab) override;
    Result<std::string> screenshot(const std::string& agent, const std::string& tab) override;
    Result<std::string> screenshot_jpeg(const std::string& agent, const std::string& tab, std::uint8_t quality) override;
    Result<PageText> read(const std::string& agent, const std::string& tab) override;
    Result<std::string> label_at(const std::string& agent, const std::string& tab, const ActTarget& target) override;
    Result<TargetFacts> label_info(const std::string& agent, const std::string& tab, const ActTarget& target) override;
    bool labels_at_point() const override { return true; }
    bool reads_fields() const override { return true; }
    Result<std::string> approval_shot(const std::string& agent, const std::string& tab,
                                      std::optional<target::Point> point) override;
    Done act(const std::string& agent, const std::string& tab, const Action& action) override;
    bool uploads_files() const override { return true; }
    Result<TargetFacts> upload_target(const std::string& agent, const std::string& tab,
                                      const ActTarget& target) override;
    Result<std::string> current_url(const std::string& agent, const std::string& tab) override;
    void set_source(Source source) override;

    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    HeadlessBackend() = default;
    Result<OpenedTab> new_tab(const std::string& agent, const std::string& url);
    Result<TabHandle> tab_for(const std::string& agent, const std::string& tab);
    Result<std::string> capture(const std::string& agent, const std::string& tab, const Json& params,
                                std::string_view log_line, std::optional<int> quality);

    std::shared_ptr<Shared> shared_;
    std::jthread contexts_;
};

// The "cdp-events" thread of one Chromium: its events until its reader ends.
void event_loop(std::weak_ptr<Shared> weak_shared, std::weak_ptr<CdpTransport> weak_t, cdp::EventReceiver events);

// KESTRUNE_CHROME when set and not empty, else the installer's path.
std::filesystem::path chrome_bin();
// Starts one Chromium over the browser folder with its own egress proxy.
Launcher launch_chromium(std::filesystem::path browser_dir, std::filesystem::path bin, egress::Seams seams = {});
// The backend of this machine: headless when the Chromium file is there, else a NullBackend.
std::shared_ptr<Backend> daemon_backend(const std::filesystem::path& browser_dir);

// The request filter's rules.
bool blocked_destination(std::string_view url);

// One request Chromium paused before sending it.
struct PausedRequest {
    bool unreadable = false;         // the event could not be read whole
    std::string_view resource_type;  // "Document", "Script"…
    std::string_view frame;          // the frame that asked
    std::string_view url;
};

struct Blocked {
    std::string_view reason;  // logged after "navigateur: "
    bool navigation = false;  // the tab's own page left its sites: the tab goes back to a blank page
};

// Where an agent's page may go: a tab's own navigation stays on the agent's sites, any other
// request of a tracked tab stays off private addresses, and an unreadable request or one of a tab
// no longer tracked never leaves. None: the request goes on.
std::optional<Blocked> filter_request(const PausedRequest& request, const std::optional<Tab>& tab,
                                      const std::vector<std::string>& sites);
std::optional<std::string> site_of(const std::vector<std::string>& sites, std::string_view url);
bool is_sign_in_page(std::string_view site, std::string_view url);
bool is_sign_in_path(std::string_view path);

} // namespace dudove::browser::headless
