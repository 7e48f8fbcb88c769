#include "link/daemon_link.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "base/log.hpp"

namespace app::link {

namespace {
std::mutex drops_mu;
std::vector<std::string> drops;
} // namespace

Tunnels& Tunnels::get() {
    static Tunnels tunnels;
    return tunnels;
}

void Tunnels::close_all() {}

void handoff_clock() {
    static const auto started = std::chrono::steady_clock::now();
    (void)started;
}

void run_reconcile_now(std::string_view) {}

void note_native_drop(const std::vector<std::string>& paths) {
    std::lock_guard lock(drops_mu);
    drops.insert(drops.end(), paths.begin(), paths.end());
}

std::vector<std::string> noted_drops() {
    std::lock_guard lock(drops_mu);
    return drops;
}

bool stop_relay() { return false; }

void kill_running() { log::info("kestrune::link", "sortie de l'app : commandes ssh en cours tuées"); }

void control::start() {}
void chief_watch::start() {}
void sync_watch::start() {}
void browser_sync::start() {}

} // namespace app::link
