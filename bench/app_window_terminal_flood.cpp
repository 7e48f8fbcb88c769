// A flood through one terminal pane of kestrune-agent: 200 MB cat by its shell, and while it
// streams, a click on the pane every 300 ms, timed from the click sent to the rendered frame after
// the page took it; against the same clicks on a bare xterm.js page streaming the same file (each
// piece read once its screen took the one before, as a pty's reader waits). Beside
// it, the resident memory of each window's program and web process before the flood, at its end
// and 10 s after. Needs a display (xvfb-run -a). Usage: bench_app_window_terminal_flood [runs] [MB];
// the goal is a click answered within 200 ms and the memory back after the flood.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "terminal_window.hpp"
#include "webdriver.hpp"

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
namespace tw = bench::terminal_window;
using namespace std::chrono;

namespace {

constexpr const char* MARKER = "kestrune-flood-end";

// Installed once in a page: a click's answer is the end of the rendering of the frame after it.
constexpr const char* CLICK_PROBE = R"js(
if (!window.__click) {
  const c = (window.__click = { took: null, answered: null, channel: null });
  addEventListener('click', () => {
    c.took = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      c.channel = ch;
      ch.port1.onmessage = () => (c.answered = performance.timeOrigin + performance.now());
      ch.port2.postMessage(0);
    });
  }, true);
}
)js";

constexpr const char* ANSWERED = R"js(
const done = arguments[arguments.length - 1];
(function poll() {
  const c = window.__click;
  if (c.answered === null) return setTimeout(poll, 2);
  const at = c.answered;
  c.answered = null;
  done({ at, took: c.took, ended: window.__bench.endAt !== null });
})();
)js";

double now_epoch_ms() { return duration<double, std::milli>(system_clock::now().time_since_epoch()).count(); }

struct Side {
    const char* name;
    const char* program;
    std::vector<double> clicks;
    // From the click sent to the page's handler: where an answer's time goes, before or after it.
    std::vector<double> taken;
    long rss_before = 0, rss_end = 0, rss_after = 0, web_before = 0, web_end = 0, web_after = 0; // KiB, last run
};

long rss_of(pid_t driver, std::string_view comm) {
    long sum = 0;
    for (pid_t pid : wd::descendants(driver))
        if (wd::comm_of(pid).starts_with(comm)) sum += wd::memory_of(pid).rss_kib;
    return sum;
}

// Clicks `target` every 300 ms until the flood's marker is drawn; false if a click went unanswered.
bool click_through(wd::Session& s, const std::string& target, Side& side) {
    // Found before the flood: a lookup during it would wait for the page as the click does.
    const std::string el = s.element(target);
    if (el.empty()) return false;
    for (int i = 0; i < 2000; ++i) {
        std::this_thread::sleep_for(300ms);
        const double sent = now_epoch_ms();
        if (!s.click(el)) return false;
        auto got = s.script(ANSWERED, wd::Json::array(), true);
        if (!got || !got->contains("at")) return false;
        // A click the page takes only once the flood is drawn counts with all its wait.
        side.clicks.push_back((*got)["at"].get<double>() - sent);
        side.taken.push_back((*got)["took"].get<double>() - sent);
        if ((*got)["ended"].get<bool>()) return true;
    }
    return false;
}

bool agent_run(wd::Session& s, const fs::path& data, Side& side, pid_t driver) {
    const std::string sel = tw::rows_of("Terminal 1");
    if (!s.keys(std::string("printf '\\033[H\\033[2J\\033[3J'") + tw::ENTER)) return false;
    const std::string command = "stty -opost; cat " + data.native() + "; stty opost";
    if (!s.keys(command) || !tw::cursor_after(s, sel, "; stty opost")) return false;
    side.rss_before = rss_of(driver, side.program), side.web_before = rss_of(driver, "WebKitWebProces");
    if (!s.script(CLICK_PROBE)) return false;
    s.script("__bench.armEnd(arguments[0], arguments[1]);", {sel, MARKER});
    if (!s.keys(tw::ENTER)) return false;
    return click_through(s, "section[aria-label=\"Terminal: Terminal 1\"] .xterm-screen", side);
}

bool bare_run(wd::Session& s, const fs::path& data, Side& side, pid_t driver) {
    s.script("benchTerm.write('\\x1b[H\\x1b[2J\\x1b[3J');");
    side.rss_before = rss_of(driver, side.program), side.web_before = rss_of(driver, "WebKitWebProces");
    if (!s.script(CLICK_PROBE)) return false;
    if (!s.script("__bench.armEnd('.xterm-rows', arguments[1]); __bench.t0 = performance.now(); benchStreamPaced(arguments[0]);",
                  {"file://" + data.native(), MARKER}))
        return false;
    return click_through(s, "#screen .xterm-screen", side);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 2);
    const std::size_t BYTES = static_cast<std::size_t>(std::max(1, argc > 2 ? std::atoi(argv[2]) : 200)) * 1'000'000;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    const tw::RemovedAtEnd cleanup{scratch};
    tw::prepare_project(home);
    const fs::path data = scratch / "flood.txt";
    tw::write_data(data, BYTES, MARKER);
    const fs::path page = tw::write_bare_page(scratch / "bare", BENCH_XTERM_DIR);
    auto env = wd::window_env(home, bin);
    env["SHELL"] = "/bin/sh";

    auto windows = wd::open_side_by_side(env, {"--page", page.native()});
    if (!windows) return 2;
    auto& agent = windows->agent;
    auto& bare = windows->bare;
    if (!tw::open_first_pane(*agent, *bare, scratch)) return 2;

    Side app{"kestrune-agent, one terminal pane", "kestrune-agent", {}, {}}, anchor{"bare xterm.js page, fed from the file", "bare-window", {}, {}};
    bench::print_load("before");
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            const bool is_bare = (k == 0) == (run % 2 == 0);
            Side& side = is_bare ? anchor : app;
            const pid_t driver = is_bare ? windows->bare_driver->pid() : windows->agent_driver->pid();
            const bool ok = is_bare ? bare_run(*bare, data, side, driver) : agent_run(*agent, data, side, driver);
            if (!ok) {
                std::fprintf(stderr, "%s: a click went unanswered or the flood did not end on screen\n", side.name);
                return 2;
            }
            side.rss_end = rss_of(driver, side.program), side.web_end = rss_of(driver, "WebKitWebProces");
            std::this_thread::sleep_for(10s);
            side.rss_after = rss_of(driver, side.program), side.web_after = rss_of(driver, "WebKitWebProces");
        }
    }
    bench::print_load("after");
    agent->close();
    bare->close();
    for (const Side* s : {&anchor, &app}) {
        if (s->clicks.empty()) continue;
        std::printf("%s, %d runs of %.0f MB: %zu clicks, answered p50 %.0f ms, p90 %.0f ms, max %.0f ms (in the page's "
                    "handler p50 %.0f ms, p90 %.0f ms); RSS %s %ld → %ld → %ld MB (before, end, 10 s after), its web process "
                    "%ld → %ld → %ld MB\n",
                    s->name, runs, BYTES / 1e6, s->clicks.size(), wd::quantile(s->clicks, 0.5), wd::quantile(s->clicks, 0.9),
                    *std::max_element(s->clicks.begin(), s->clicks.end()), wd::quantile(s->taken, 0.5),
                    wd::quantile(s->taken, 0.9), s->program, s->rss_before / 1024, s->rss_end / 1024,
                    s->rss_after / 1024, s->web_before / 1024, s->web_end / 1024, s->web_after / 1024);
    }
    if (app.clicks.empty() || anchor.clicks.empty()) return 2;
    std::printf("click answered, p50 against p50: %.2f× the bare page (goal: within 200 ms)\n",
                wd::quantile(app.clicks, 0.5) / wd::quantile(anchor.clicks, 0.5));
    return wd::quantile(app.clicks, 0.5) <= 200 ? 0 : bench::GOAL_MISSED;
}
