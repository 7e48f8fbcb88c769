#pragma once
// The daemon's browser manager: keeps its state in the home's `browser` folder and drives the
// platform's backend, reporting on the event bus and asking through the approvals registry.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "browser/autonomy.hpp"
#include "browser/backend.hpp"
#include "browser/seal.hpp"
#include "browser/vault.hpp"
#include "common/json.hpp"
#include "browser/shots.hpp"
#include "base/home.hpp"
#include "policy/approvals.hpp"
#include "store/record.hpp"
#include "base/outside_text.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/platform.hpp"

namespace dudove::events {
class Bus;
}
namespace dudove::permissions {
class Approvals;
}
namespace dudove::browser::sites {

namespace fs = std::filesystem;

// One cleaning for every outside text shown to the owner, Telegram's notices and the browser's
// requests alike.
using base::outside_text::clean_line;
using base::outside_text::sanitize_lines;

// A site request that passed the checks, waiting for the owner's answer.
struct SiteRequest {
    std::string agent;
    std::string site;      // normalised: the domain granted
    std::string requested; // what the agent wrote, on one line of at most 80 characters
    std::string reason;    // cleaned
    std::int64_t asked_ms = 0;
    bool operator==(const SiteRequest&) const = default;
};

// The last general cut.
struct LastCut {
    std::uint64_t version = 0;
    std::string by;
    std::int64_t ms = 0;
    bool operator==(const LastCut&) const = default;
};

// sites.json: the machine's approved sites and what goes with them.
struct SitesFile {
    std::uint64_t version = 0;
    std::vector<std::string> sites; // ascending, no duplicates
    std::map<std::string, std::int64_t> rejected;              // site → when it refused the copied session
    std::map<std::string, std::int64_t> refusals;              // "agent|site" → asking again not before
    std::optional<LastCut> last_cut;
    std::map<std::string, std::vector<std::string>> manual;    // agent → sites with autonomy off
    bool operator==(const SitesFile&) const = default;

    bool is_manual(std::string_view agent, std::string_view site) const;
    // Every key optional, unknown keys ignored; anything else is "sites.json illisible".
    static std::expected<SitesFile, std::string> parse(std::string_view text);
    // Pretty JSON, keys in their declared order, last_cut null when absent.
    std::string to_json() const;
};

// Every change of sites, grants or autonomy: the larger of version + 1 and the time, so that the
// version never goes back and stays near the wall clock.
std::uint64_t next_version(std::uint64_t version, std::int64_t now_ms);

// The state under the state lock, loaded once.
struct Inner {
    std::optional<std::string> error; // the load's failure: every state operation is refused
    std::optional<TransportKey> transport;
    std::optional<Signers> signers;
    std::optional<Vault> vault;
    SitesFile file;
    bool loaded = false;
    bool cut_pending = false;
};

class BrowserManager : public std::enable_shared_from_this<BrowserManager> {
public:
    // A manager over the given backend; nothing is started and no file is touched.
    static std::shared_ptr<BrowserManager> with_backend(const home::Home& home, bool copies,
                                                        std::shared_ptr<Backend> backend);
    // The same with this platform's `copies`.
    static std::shared_ptr<BrowserManager> with_backend(const home::Home& home, std::shared_ptr<Backend> backend);
    // The daemon's manager, with the backend chosen for the platform, wired to the bus and the
    // approvals. Never fails the start.
    static std::shared_ptr<BrowserManager> for_daemon(const home::Home& home, std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<permissions::Approvals> approvals,
                                                      common::platform::Platform platform = common::platform::HOST);

    void set_bus(std::shared_ptr<events::Bus> bus);
    void set_approvals(std::shared_ptr<permissions::Approvals> approvals);
    // Gives the backend its way back to this manager, held weakly.
    void wire();
    // Publishes "browser_changed" with the version, when a bus is attached.
    void emit(std::uint64_t version);
    // A site refused the copied session: noted in sites.json, version unchanged.
    std::expected<void, std::string> mark_rejected(std::string_view site);

    // The state lock held, the state loaded on the first call (once per process, whatever the
    // outcome).
    struct State {
        std::unique_lock<std::mutex> lock;
        Inner& inner;
        Inner* operator->() const { return &inner; }
    };
    State lock();
    // Writes sites.json.
    std::expected<void, std::string> persist(const SitesFile& file) const;
    // Every stored cookie value masked, when the vault is loaded.
    std::string mask(std::string_view text);
    // The site's stored cookies in DevTools form; none without a vault or a copy.
    std::vector<CdpCookie> cookies_for(std::string_view site);
    // The folders of the home's agents folder, in listing order; problems go to `errors`.
    static std::vector<std::string> agent_ids(const fs::path& home, std::vector<std::string>& errors);

    std::string_view backend_name() const { return backend_->kind(); }
    const fs::path& state_dir() const { return state_dir_; }
    // The screenshots of browser actions waiting for approval.
    Shots& shots() { return shots_; }

    // Who refuses the pending site requests that a general cut or a site removal voids.
    using Denier = std::function<void(std::vector<permissions::Pending>)>;
    void set_denier(Denier denier);
    void deny(std::vector<permissions::Pending> voided) { deny_voided(std::move(voided)); }

    // The clock of versions, cool-downs, the cut's retries and the screenshots: the system's unless
    // one is set.
    void set_clock(const common::Clock& clock);
    const common::Clock& clock() const { return *clock_.load(); }
    std::int64_t now_ms() const;

    // Grants, the per-agent switch and the status. The state lock is taken by each, except those
    // given the held state.
    // Spends the owner's validation recorded for this agent and this very site.
    std::expected<void, common::Error> grant_inner(std::string_view agent, std::string_view site);
    std::expected<void, std::string> grant_locked(State& state, std::string_view agent, std::string_view site);
    // What the agent may browse now: none while its browser is off, the state unreadable or a cut
    // pending; with copies, only the machine's approved sites.
    std::vector<std::string> effective_sites(std::string_view agent);
    std::vector<std::string> effective_of(const store::AgentConfig& agent, const Inner& inner) const;
    void push_agent(const Inner& inner, std::string_view agent);
    // Pushes every switched-on agent's effective sites to the backend, once at start.
    void push_all();
    std::expected<void, std::string> set_enabled(std::string_view agent, bool on);
    std::expected<void, std::string> remove_site(std::string_view site, std::string_view by);
    std::expected<void, std::string> revoke_agent_site(std::string_view agent, std::string_view site);
    // Forgets a deleted agent: the backend's tabs, its manual sites, and the sites only it used.
    std::expected<void, std::string> agent_removed(std::string_view agent);
    // Drops from the machine's list and the vault the sites no agent lists any more.
    std::expected<void, std::string> drop_unused(Inner& inner);
    // The browser status the app shows, keys in byte order.
    common::json::Json status();

    // Site requests and the owner's refusals.
    static constexpr std::int64_t refused_cooldown_ms = 604'800'000;
    static constexpr std::int64_t expired_cooldown_ms = 86'400'000;
    // What an agent's site request comes to when it is not refused (the error is the text for the
    // agent): the site already granted, or a request to put to the owner.
    struct SiteCheck {
        bool granted = false;
        std::string site;    // normalised
        SiteRequest request; // when not granted
    };
    std::expected<SiteCheck, std::string> check_request(std::string_view agent, const common::json::Json& input,
                                                        std::int64_t now_ms);
    // The end of the agent's running cool-down for the site (for Google, for its whole domain).
    std::optional<std::int64_t> refused_until(std::string_view agent, std::string_view site, std::int64_t now_ms);
    std::expected<void, std::string> note_refusal(std::string_view agent, std::string_view site,
                                                  std::int64_t until_ms);
    // The owner answered a site request, or it was dropped: forgotten, and a refusal or an expiry
    // remembered as a cool-down.
    void on_request_resolved(std::string_view approval_id, bool granted, std::string_view outcome);
    // Whoever asks the owner about a site request keeps it here under the approval's id, before
    // the owner can answer. Memory only: a restart forgets every request.
    void register_request(std::string_view approval_id, SiteRequest request);
    // The site request behind an approval, while it waits.
    std::optional<SiteRequest> request_for(std::string_view approval_id) const;
    // With the state lock held: drops the validations, asks and pending approvals that concern the
    // site (every browser one without a site) and returns the approvals taken.
    std::vector<permissions::Pending> void_requests(const std::optional<std::string>& site);
    // After the state lock is released: hands the voided approvals to the denier.
    void deny_voided(std::vector<permissions::Pending> voided);

    // The general cut, cookie intake and the relay configuration.
    static constexpr std::int64_t cut_retry_first_ms = 30'000;
    static constexpr std::int64_t cut_retry_max_ms = 1'800'000;
    // Withdraws every site and every copied session; nothing, or why it stays unfinished (it then
    // stays in force and is retried).
    std::expected<void, std::string> cut_all(std::string_view by);
    bool cut_pending();
    // Runs the unfinished cut again once its delay has passed; whether it ran.
    bool retry_cut_if_pending_at(std::int64_t now_ms);
    // What the app's cookie relay reads: the transport key, the pinned extensions, the sites to copy.
    common::json::Json sync_config();
    // Takes in one sealed copy: {"dropped", "kept", "site"}, or the refusal with its kind.
    std::expected<common::json::Json, common::Error> ingest(const Sealed& copy);
    struct Paired {
        bool fresh = false;
        std::size_t dropped = 0;
    };
    // Pins the extension's key and unpins every other one.
    std::expected<Paired, std::string> pair_extension(std::string_view sid, std::string_view key_text);

    // Moves the screenshots that no pending approval uses any more to the trash; how many moved.
    std::size_t sweep_shots(std::int64_t now_ms);
    // Whether granted sites get sign-in copies taken from the owner's Chrome (the Linux daemon),
    // rather than being allowed in the owner's own Chrome (the Mac).
    bool copies() const { return copies_; }

    // Acting on pages: what the action gate and the agents' tools reach.
    home::Home home() const { return {state_dir_.parent_path()}; }
    std::shared_ptr<Backend> backend() const { return backend_; }
    std::shared_ptr<permissions::Approvals> approvals() const;
    ActionLog& actions() { return actions_; }
    // The owner's switch of an agent's autonomy on one of its sites.
    std::expected<void, std::string> set_autonomy(std::string_view agent, std::string_view site, bool on);
    bool is_autonomous(std::string_view agent, std::string_view site);
    // The screenshot of one journaled autonomous action, while its file exists.
    std::optional<fs::path> action_shot(std::string_view agent, std::string_view action_id);

private:
    BrowserManager(fs::path state_dir, std::shared_ptr<Backend> backend, bool copies)
        : state_dir_(std::move(state_dir)), backend_(std::move(backend)), copies_(copies) {}
    void load(Inner& inner);

    fs::path state_dir_;
    std::shared_ptr<Backend> backend_;
    Shots shots_;
    ActionLog actions_;
    std::atomic<const common::Clock*> clock_{&common::SystemClock::instance()};
    mutable std::mutex mu_;
    std::shared_ptr<events::Bus> bus_;
    std::shared_ptr<permissions::Approvals> approvals_;
    Denier denier_;
    mutable std::mutex requests_mu_;
    std::map<std::string, SiteRequest, std::less<>> requests_; // by approval id
    // Outermost of the manager's locks.
    std::mutex state_mu_;
    Inner inner_;
    const bool copies_;
    // The automatic retry of an unfinished cut; never held with the state lock.
    struct CutRetry {
        std::int64_t next_ms = 0;
        std::int64_t delay_ms = 0;
    };
    std::mutex retry_mu_;
    CutRetry retry_;
    std::mutex cut_error_mu_;
    std::optional<std::string> cut_error_;
};

// The sites where the agent acts without validation, sorted and without duplicates: every site
// granted to it that the owner did not switch to manual; none while its browser is off, a general
// cut is pending or sites.json cannot be read. Reads the files as they are, without a lock.
std::vector<std::string> autonomous_sites(const home::Home& home, const store::AgentConfig& agent);

// The grant a site request passing the gate gets, which the call that files it then proves:
// target "browser-site:{site}", the site's SHA-256.
permissions::Grant site_grant(std::string_view agent, std::string_view site, std::int64_t now_ms);

} // namespace dudove::browser::sites
