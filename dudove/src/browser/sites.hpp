#pragma once
// The daemon's browser manager: keeps its state in the home's `browser` folder and drives the
// platform's backend, reporting on the event bus and asking through the approvals registry.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <filesystem>
#include <expected>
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
                                                      std::shared_ptr<permissions::Approvals> approvals);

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
    // Hands voided site requests to the denier (none set: they are dropped).
    void deny(std::vector<permissions::Pending> voided);
    // Cuts every copied sign-in of the machine for every agent; the author is "telegram:{id}" or
    // the app. Nothing, or why the cut stayed incomplete. No copies are kept yet: the cut is whole.
    std::expected<void, std::string> cut_all(std::string_view author);
    // Resumes a general cut left unfinished; this backend never leaves one.
    void retry_cut_if_pending_at(std::int64_t now_ms);
    // Moves the screenshots that no pending approval uses any more to the trash; how many moved.
    std::size_t sweep_shots(std::int64_t now_ms);
    // Pushes every agent's effective sites to the backend; the null backend takes none.
    void push_all();
    // The owner answered a browser approval, or it was dropped: its site request is forgotten.
    void on_request_resolved(std::string_view approval_id, bool granted, std::string_view outcome);
    // Whoever asks the owner about a site request keeps it here under the approval's id, before
    // the owner can answer. Memory only: a restart forgets every request.
    void register_request(std::string_view approval_id, SiteRequest request);
    // The site request behind an approval, while it waits.
    std::optional<SiteRequest> request_for(std::string_view approval_id) const;
    // Whether granted sites get sign-in copies taken from the owner's Chrome (the Linux daemon),
    // rather than being allowed in the owner's own Chrome (the Mac).
    bool copies() const { return copies_; }
    // Forgets a deleted agent: its grants and pending site requests, and the sites only it used.
    // The manager keeps no per-agent state yet: there is nothing to forget.
    std::expected<void, std::string> agent_removed(std::string_view agent);

    // What an agent's site request comes to when it is not refused: the site already granted, or a
    // request to file.
    struct SiteCheck {
        bool granted = false;
        std::string site;   // normalised
        std::string reason; // the request's cleaned reason, when it is to be filed
    };
    // Sites and their grants are not kept by this daemon yet: every request is refused with that
    // reason.
    std::expected<SiteCheck, std::string> check_request(std::string_view agent, const common::json::Json& input,
                                                        std::int64_t now_ms) const;

    // Acting on pages: what the action gate and the agents' tools reach.
    void set_clock(const common::Clock& clock);
    const common::Clock& clock() const { return *clock_.load(); }
    home::Home home() const { return {state_dir_.parent_path()}; }
    std::shared_ptr<Backend> backend() const { return backend_; }
    std::shared_ptr<permissions::Approvals> approvals() const;
    ActionLog& actions() { return actions_; }
    // What the agent may browse now: none while the state failed to load, its browser is off or a
    // general cut is pending; else its exact site names (and, with copies, only the machine's).
    std::vector<std::string> effective_of(const store::AgentConfig& agent, const Inner& inner) const;
    std::vector<std::string> effective_sites(std::string_view agent);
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
};

// The sites where the agent acts without validation, sorted and without duplicates: every site
// granted to it that the owner did not switch to manual; none while its browser is off, a general
// cut is pending or sites.json cannot be read. Reads the files as they are, without a lock.
std::vector<std::string> autonomous_sites(const home::Home& home, const store::AgentConfig& agent);

// The grant a site request passing the gate gets, which the call that files it then proves:
// target "browser-site:{site}", the site's SHA-256.
permissions::Grant site_grant(std::string_view agent, std::string_view site, std::int64_t now_ms);

} // namespace dudove::browser::sites
