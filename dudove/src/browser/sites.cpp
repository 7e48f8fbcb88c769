#include "browser/sites.hpp"

#include "common/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "common/log.hpp"

namespace dudove::browser::sites {

std::shared_ptr<BrowserManager> BrowserManager::with_backend(const home::Home& home, std::shared_ptr<Backend> backend) {
    return std::shared_ptr<BrowserManager>(new BrowserManager(home.root / "browser", std::move(backend)));
}

std::shared_ptr<BrowserManager> BrowserManager::for_daemon(const home::Home& home, std::shared_ptr<events::Bus> bus,
                                                           std::shared_ptr<permissions::Approvals> approvals) {
    // No real browser backend is built into this daemon yet.
    auto manager = with_backend(home, std::make_shared<NullBackend>());
    manager->set_bus(std::move(bus));
    manager->set_approvals(std::move(approvals));
    common::log::info("navigateur: navigateur du démon choisi",
                      {{"backend", common::log::Bare{std::string(manager->backend_name())}}});
    return manager;
}

void BrowserManager::set_bus(std::shared_ptr<events::Bus> bus) {
    std::lock_guard lock(mu_);
    bus_ = std::move(bus);
}

void BrowserManager::set_denier(Denier denier) {
    Denier old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(denier_, std::move(denier));
    }
    // The replaced hook goes outside the lock: it may hold what takes this lock on release.
}

void BrowserManager::deny(std::vector<permissions::Pending> voided) {
    Denier denier;
    {
        std::lock_guard lock(mu_);
        denier = denier_;
    }
    if (denier && !voided.empty()) denier(std::move(voided));
}

std::expected<void, std::string> BrowserManager::cut_all(std::string_view author) {
    common::log::info("navigateur: coupure générale des connexions copiées",
                      {{"author", author}, {"backend", common::log::Bare{std::string(backend_name())}}});
    return {};
}

void BrowserManager::retry_cut_if_pending_at(std::int64_t) {}

void BrowserManager::sweep_shots(std::int64_t now_ms) {
    std::shared_ptr<permissions::Approvals> approvals;
    {
        std::lock_guard lock(mu_);
        approvals = approvals_;
    }
    if (!approvals) return;
    std::set<std::string> live;
    for (const auto& p : approvals->list()) live.insert(p.id);
    shots_.sweep(live, state_dir_.parent_path() / "trash", now_ms);
}

void BrowserManager::push_all() {}

void BrowserManager::on_request_resolved(std::string_view approval_id, bool, std::string_view) {
    std::lock_guard lock(requests_mu_);
    if (auto it = requests_.find(approval_id); it != requests_.end()) requests_.erase(it);
}

void BrowserManager::register_request(std::string_view approval_id, SiteRequest request) {
    std::lock_guard lock(requests_mu_);
    requests_.insert_or_assign(std::string(approval_id), std::move(request));
}

std::optional<SiteRequest> BrowserManager::request_for(std::string_view approval_id) const {
    std::lock_guard lock(requests_mu_);
    auto it = requests_.find(approval_id);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
}

void BrowserManager::set_approvals(std::shared_ptr<permissions::Approvals> approvals) {
    std::lock_guard lock(mu_);
    approvals_ = std::move(approvals);
}

std::expected<void, std::string> BrowserManager::agent_removed(std::string_view) { return {}; }

std::expected<BrowserManager::SiteCheck, std::string> BrowserManager::check_request(std::string_view, const common::json::Json&,
                                                                      std::int64_t) const {
    return std::unexpected("navigateur indisponible sur ce démon : demande refusée");
}

std::vector<std::string> autonomous_sites(const home::Home& home, const store::AgentConfig& agent) {
    if (!agent.browser_enabled) return {};
    // The cut's marker counts by its presence alone, a link included.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(home.root / "browser" / "cut.json", ec))) return {};
    std::vector<std::string> sites = agent.browser_sites;
    std::ranges::sort(sites);
    sites.erase(std::ranges::unique(sites).begin(), sites.end());
    return sites;
}

permissions::Grant site_grant(std::string_view agent, std::string_view site, std::int64_t now_ms) {
    return {std::string(agent), "browser-site:" + std::string(site), "", common::crypto::hex(common::crypto::sha256(site)),
            now_ms};
}

} // namespace dudove::browser::sites
