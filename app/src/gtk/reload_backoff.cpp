#include "gtk/reload_backoff.hpp"

namespace app::gtk {

using namespace std::chrono_literals;

std::vector<std::chrono::milliseconds> ReloadBackoff::usual_waits() { return {10s, 30s, 90s}; }

ReloadBackoff::ReloadBackoff(const common::Clock& clock, std::vector<std::chrono::milliseconds> waits, std::chrono::milliseconds steady)
    : clock_(clock), waits_(std::move(waits)), steady_(steady) {}

ReloadPlan ReloadBackoff::ended() {
    const auto now = clock_.steady_now();
    // A page that lasted is reloaded at once, whatever ended before.
    if (!loaded_at_ || now - *loaded_at_ >= steady_) streak_ = 0;
    else ++streak_;
    if (streak_ == 0) return {};
    if (streak_ > waits_.size()) return {.kind = ReloadPlan::Kind::give_up};
    return {.kind = ReloadPlan::Kind::later, .after = waits_[streak_ - 1]};
}

void ReloadBackoff::loading() { loaded_at_ = clock_.steady_now(); }

void ReloadBackoff::asked() {
    streak_ = 0;
    loading();
}

} // namespace app::gtk
