#pragma once
// The daemon's browser manager: keeps its state in the home's `browser` folder and drives the
// platform's backend, reporting on the event bus and asking through the approvals registry.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "browser/backend.hpp"
#include "browser/shots.hpp"
#include "home.hpp"

namespace dudove::events {
class Bus;
}
namespace dudove::permissions {
class Approvals;
}
namespace dudove::runner {
struct Ctx;
}

namespace dudove::browser::sites {

namespace fs = std::filesystem;

class BrowserManager {
public:
    // A manager over the given backend; nothing is started.
    static std::shared_ptr<BrowserManager> with_backend(const home::Home& home, std::shared_ptr<Backend> backend);
    // The daemon's manager, with the backend chosen for the platform, wired to the bus and the
    // approvals. Never fails the start.
    static std::shared_ptr<BrowserManager> for_daemon(const runner::Ctx& ctx, std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<permissions::Approvals> approvals);

    void set_bus(std::shared_ptr<events::Bus> bus);
    void set_approvals(std::shared_ptr<permissions::Approvals> approvals);

    std::string_view backend_name() const { return backend_->name(); }
    const fs::path& state_dir() const { return state_dir_; }
    // The screenshots of browser actions waiting for approval.
    Shots& shots() { return shots_; }

private:
    BrowserManager(fs::path state_dir, std::shared_ptr<Backend> backend)
        : state_dir_(std::move(state_dir)), backend_(std::move(backend)), shots_(state_dir_ / "shots") {}

    fs::path state_dir_;
    std::shared_ptr<Backend> backend_;
    Shots shots_;
    mutable std::mutex mu_;
    std::shared_ptr<events::Bus> bus_;
    std::shared_ptr<permissions::Approvals> approvals_;
};

} // namespace dudove::browser::sites
