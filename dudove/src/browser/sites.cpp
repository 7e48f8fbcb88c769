#include "browser/sites.hpp"

#include "common/log.hpp"
#include "runner/ctx.hpp"

namespace dudove::browser::sites {

std::shared_ptr<BrowserManager> BrowserManager::with_backend(const home::Home& home, std::shared_ptr<Backend> backend) {
    return std::shared_ptr<BrowserManager>(new BrowserManager(home.root / "browser", std::move(backend)));
}

std::shared_ptr<BrowserManager> BrowserManager::for_daemon(const runner::Ctx& ctx, std::shared_ptr<events::Bus> bus,
                                                           std::shared_ptr<permissions::Approvals> approvals) {
    // No real browser backend is built into this daemon yet.
    auto manager = with_backend(ctx.home, std::make_shared<NullBackend>());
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

void BrowserManager::set_approvals(std::shared_ptr<permissions::Approvals> approvals) {
    std::lock_guard lock(mu_);
    approvals_ = std::move(approvals);
}

} // namespace dudove::browser::sites
