#pragma once
// When a window's page is loaded again after its web process ended: at once, unless the page had
// not lasted `steady` since it was last loaded; then after each of `waits` in turn, as long as each
// load ends as soon again; past the last one the window gives up until the person loads the page.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/clock.hpp"

namespace app::gtk {

struct ReloadPlan {
    enum class Kind { now, later, give_up };
    Kind kind = Kind::now;
    std::chrono::milliseconds after{0}; // for later
    bool operator==(const ReloadPlan&) const = default;
};

class ReloadBackoff {
public:
    static constexpr std::chrono::milliseconds STEADY{10'000};
    static std::vector<std::chrono::milliseconds> usual_waits();

    ReloadBackoff(const common::Clock& clock, std::vector<std::chrono::milliseconds> waits, std::chrono::milliseconds steady = STEADY);
    // The web process ended.
    ReloadPlan ended();
    // The page is being loaded again, by the window.
    void loading();
    // The person asked for the page again: a fresh start of the waits.
    void asked();

private:
    const common::Clock& clock_;
    std::vector<std::chrono::milliseconds> waits_;
    std::chrono::milliseconds steady_;
    std::optional<std::chrono::steady_clock::time_point> loaded_at_;
    std::size_t streak_ = 0;
};

} // namespace app::gtk
