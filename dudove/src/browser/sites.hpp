#pragma once
// The daemon's browser manager: keeps its state in the home's `browser` folder and drives the
// platform's backend, reporting on the event bus and asking through the approvals registry.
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

#include "browser/backend.hpp"
#include "common/json.hpp"
#include "browser/shots.hpp"
#include "base/home.hpp"
#include "policy/approvals.hpp"
#include "store/record.hpp"
#include "base/outside_text.hpp"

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

class BrowserManager {
public:
    // A manager over the given backend; nothing is started.
    static std::shared_ptr<BrowserManager> with_backend(const home::Home& home, std::shared_ptr<Backend> backend);
    // The daemon's manager, with the backend chosen for the platform, wired to the bus and the
    // approvals. Never fails the start.
    static std::shared_ptr<BrowserManager> for_daemon(const home::Home& home, std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<permissions::Approvals> approvals);

    void set_bus(std::shared_ptr<events::Bus> bus);
    void set_approvals(std::shared_ptr<permissions::Approvals> approvals);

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
    // Moves the screenshots that no pending approval uses any more to the trash.
    void sweep_shots(std::int64_t now_ms);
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

private:
    BrowserManager(fs::path state_dir, std::shared_ptr<Backend> backend)
        : state_dir_(std::move(state_dir)), backend_(std::move(backend)), shots_(state_dir_ / "shots") {}

    fs::path state_dir_;
    std::shared_ptr<Backend> backend_;
    Shots shots_;
    mutable std::mutex mu_;
    std::shared_ptr<events::Bus> bus_;
    std::shared_ptr<permissions::Approvals> approvals_;
    Denier denier_;
    mutable std::mutex requests_mu_;
    std::map<std::string, SiteRequest, std::less<>> requests_; // by approval id
#ifdef __APPLE__
    static constexpr bool copies_ = false;
#else
    static constexpr bool copies_ = true;
#endif
};

// The sites where the agent acts without validation, sorted and without duplicates: every site
// granted to it, autonomy being a grant's default (no site can be switched back to manual here
// yet); none while its browser is off or a general cut is pending.
std::vector<std::string> autonomous_sites(const home::Home& home, const store::AgentConfig& agent);

// The grant a site request passing the gate gets, which the call that files it then proves:
// target "browser-site:{site}", the site's SHA-256.
permissions::Grant site_grant(std::string_view agent, std::string_view site, std::int64_t now_ms);

} // namespace dudove::browser::sites
