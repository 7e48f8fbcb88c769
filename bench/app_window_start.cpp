// From the start of kestrune-agent to its office drawn, over a home with 50 projects whose active
// one has 20 open sessions, against a bare WebKitGTK window showing a static page, started the
// same way: a WebDriver session asks WebKitWebDriver for the window, and the page is drawn once
// the elements it waits for are there and two more frames are painted. Runs alternate between the
// two. Each start is split where the page's navigation starts (its performance.timeOrigin): before
// it, the program and WebKit's processes start; after it, the page loads, asks and draws. Needs a
// display (xvfb-run -a). Usage: bench_app_window_start [runs]; the goal is 1.5×.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine.hpp"
#include "office_home.hpp"
#include "webdriver.hpp"

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
using namespace std::chrono;

namespace {

struct Subject {
    const char* name;
    const char* browser;
    std::string binary;
    std::vector<std::string> args;
    const char* selector;
    int count;
    std::vector<double> ms, navigation_ms;
};

double epoch_ms() { return duration<double, std::milli>(system_clock::now().time_since_epoch()).count(); }

// One start: a fresh driver, then the clock runs from the session's request to the page drawn.
bool time_one(Subject& s, const std::map<std::string, std::optional<std::string>>& env) {
    auto driver = wd::Driver::start(wd::free_port(), env);
    if (!driver) return false;
    const double asked_at = epoch_ms();
    const auto t0 = steady_clock::now();
    auto session = wd::Session::open(*driver, s.browser, s.binary, s.args);
    if (!session) return false;
    auto drawn = session->script(wd::DRAWN_SCRIPT, {s.selector, s.count}, true);
    const auto t1 = steady_clock::now();
    if (!drawn || drawn->get<int>() < s.count) {
        std::fprintf(stderr, "%s: %s not drawn\n", s.name, s.selector);
        return false;
    }
    auto origin = session->script("return performance.timeOrigin;");
    if (!origin || !origin->is_number()) return false;
    s.ms.push_back(duration<double, std::milli>(t1 - t0).count());
    s.navigation_ms.push_back(origin->get<double>() - asked_at);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    if (!bench::office::prepare(home)) return 2;
    const auto env = wd::window_env(home, bin);

    Subject bare{"bare WebKitGTK window, static page", "bare-window", BARE_WINDOW_BIN, {}, "h1", 1, {}, {}};
    Subject agent{"kestrune-agent, office of 50 projects and 20 sessions", "kestrune-agent", KESTRUNE_AGENT_BIN, {},
                  R"(ul[aria-label^="Sessions of"] > li)", bench::office::SESSIONS, {}, {}};
    bench::print_load("before");
    // A first start of each fills the caches the later ones read and makes what a first start of
    // the app writes once (its signing key, CLAUDE.md blocks, logs): the timed ones are a returning
    // user's. It is not counted.
    for (Subject* s : {&bare, &agent}) {
        if (!time_one(*s, env)) return 2;
        s->ms.clear();
        s->navigation_ms.clear();
    }
    std::printf("one untimed start of each made the home and the caches: every timed start is a returning one\n");
    for (int run = 0; run < runs; ++run) {
        Subject* order[2] = {&bare, &agent};
        if (run % 2) std::swap(order[0], order[1]);
        for (Subject* s : order)
            if (!time_one(*s, env)) return 2;
    }
    bench::print_load("after");
    fs::remove_all(scratch);
    for (const Subject* s : {&bare, &agent}) {
        std::vector<double> page;
        for (std::size_t i = 0; i < s->ms.size(); ++i) page.push_back(s->ms[i] - s->navigation_ms[i]);
        std::printf("%s, %d runs: median %.0f ms, p90 %.0f ms, min %.0f ms; to the page's navigation median %.0f ms, "
                    "from there to drawn median %.0f ms\n",
                    s->name, runs, wd::quantile(s->ms, 0.5), wd::quantile(s->ms, 0.9), wd::quantile(s->ms, 0.0), wd::quantile(s->navigation_ms, 0.5),
                    wd::quantile(page, 0.5));
    }
    const double ratio = wd::quantile(agent.ms, 0.5) / wd::quantile(bare.ms, 0.5);
    std::printf("start to drawn, median against median: %.2f× the bare window (goal 1.5×)\n", ratio);
    return ratio <= 1.5 ? 0 : 1;
}
