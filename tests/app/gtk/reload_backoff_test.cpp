// When a window's page is loaded again after its web process ended, on a clock that moves when told.
#include "gtk/reload_backoff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using app::gtk::ReloadBackoff;
using app::gtk::ReloadPlan;
using Kind = ReloadPlan::Kind;

// One thing that happens, `ms` after the one before: the web process ends (and what the window
// plans), the window loads the page again, or the person asks for it.
struct Step {
    std::int64_t ms;
    enum { ends, loads, asks } what;
    ReloadPlan plan = {};
};

TEST(ReloadBackoff, APageThatEndsSoonAfterEachLoadWaitsLongerEachTimeThenIsLeftToThePerson) {
    const ReloadPlan now{}, give_up{.kind = Kind::give_up};
    auto later = [](std::chrono::milliseconds after) { return ReloadPlan{.kind = Kind::later, .after = after}; };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a first end reloads at once", {{0, Step::ends, now}}},
        {"an end soon after a reload waits the first wait, then the next",
         {{0, Step::ends, now}, {0, Step::loads}, {3000, Step::ends, later(10s)}, {10000, Step::loads}, {9999, Step::ends, later(30s)},
          {30000, Step::loads}, {1, Step::ends, later(90s)}, {90000, Step::loads}, {1, Step::ends, give_up}}},
        {"a page that lasted is reloaded at once again",
         {{0, Step::ends, now}, {0, Step::loads}, {1, Step::ends, later(10s)}, {10000, Step::loads}, {10000, Step::ends, now},
          {0, Step::loads}, {1, Step::ends, later(10s)}}},
        {"the person's load starts the waits afresh",
         {{0, Step::ends, now}, {0, Step::loads}, {1, Step::ends, later(10s)}, {10000, Step::loads}, {1, Step::ends, later(30s)},
          {30000, Step::loads}, {1, Step::ends, later(90s)}, {90000, Step::loads}, {1, Step::ends, give_up}, {600000, Step::asks},
          {1, Step::ends, later(10s)}}},
    };
    for (const auto& c : cases) {
        common::ManualClock clock;
        ReloadBackoff backoff(clock, ReloadBackoff::usual_waits());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            clock.advance_ms(s.ms);
            if (s.what == Step::loads) backoff.loading();
            else if (s.what == Step::asks) backoff.asked();
            else {
                const ReloadPlan got = backoff.ended();
                EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(s.plan.kind)) << c.name << ", step " << i;
                EXPECT_EQ(got.after, s.plan.after) << c.name << ", step " << i;
            }
        }
    }
}

} // namespace
