// The agents view of kestrune-agent over 5 machines of 20 agents each: this machine's real daemon,
// and 4 throwaway machines of the SSH tests (a real sshd and the real daemon behind it) reached
// through their tunnels. The view follows one machine at a time: each is shown in turn, and timed
// from its daemon's answer reaching the page (the view's own "agents-answered" mark) to the end of
// the rendering of the frame that shows its 20 cards. Against it, side by side and alternating: a
// bare WebKitGTK window given the same 20 records, timed from their arrival to its frame with 20
// plain cards. Needs root (the machines' namespaces), sshd and a display (xvfb-run -a).
// Usage: bench_app_window_agents [rounds]; the goal is 300 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agents_window.hpp"
#include "machine.hpp"
#include "webdriver.hpp"

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
namespace aw = bench::agents_window;

namespace {

constexpr int AGENTS = 20;

// Shows the machine's view (a sync script: a change of address ends an async one's wait); from
// its daemon's answer to the rendered frame with `count` cards, where a task queued in the next
// animation frame runs once that frame is rendered. AGENT_WAIT reads the figure.
constexpr const char* AGENT_SHOW = R"js(
const [hash, count] = arguments;
window.__drawn = undefined;
const before = performance.getEntriesByName('agents-answered').length;
let settled = false;
// The cards may be drawn before the answer (the view shows what the store holds) or after it.
const check = () => {
  const marks = performance.getEntriesByName('agents-answered');
  if (settled || marks.length <= before || document.querySelectorAll('ul[aria-label^="Agents de"] > li > a').length < count) return;
  settled = true;
  watch.disconnect();
  marked.disconnect();
  const answered = marks[marks.length - 1].startTime;
  requestAnimationFrame(() => setTimeout(() => (window.__drawn = performance.now() - answered), 0));
};
const watch = new MutationObserver(check);
watch.observe(document.body, { childList: true, subtree: true });
const marked = new PerformanceObserver(check);
marked.observe({ entryTypes: ['mark'] });
location.hash = hash;
)js";
constexpr const char* AGENT_WAIT = R"js(
const done = arguments[arguments.length - 1];
const until = performance.now() + 60000;
(function poll() {
  if (window.__drawn !== undefined) return done(window.__drawn);
  if (performance.now() > until) return done(null);
  setTimeout(poll, 10);
})();
)js";

// The same records drawn as plain cards by the page alone.
constexpr const char* BARE_DRAWN = R"js(
const [agents, done] = arguments;
const t0 = performance.now();
let grid = document.getElementById('grid');
if (!grid) {
  const style = document.createElement('style');
  style.textContent = '#grid{list-style:none;display:grid;grid-template-columns:repeat(auto-fill,minmax(190px,1fr));gap:8px;padding:0}' +
    '#grid a{display:grid;grid-template-columns:40px 1fr;padding:8px;border:1px solid #ccc;border-radius:8px;text-decoration:none;color:#222}' +
    '#grid .avatar{grid-row:1/4;width:40px;height:40px;border-radius:50%;display:inline-grid;place-items:center;background:#eef}';
  document.head.append(style);
  grid = document.createElement('ul');
  grid.id = 'grid';
  document.body.append(grid);
}
const span = (cls, text) => { const s = document.createElement('span'); s.className = cls; s.textContent = text; return s; };
grid.replaceChildren(...agents.map((a) => {
  const li = document.createElement('li');
  const link = document.createElement('a');
  link.href = '#' + a.id;
  link.setAttribute('aria-label', a.name + ': idle');
  link.append(span('avatar', a.name.slice(0, 1)), span('name', a.name), span('state', 'idle'), span('quiet', a.model ?? ''));
  li.append(link);
  return li;
}));
requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
)js";

struct Machine {
    std::string id, hash;
    wd::Json agents;
    std::vector<double> app, bare;
};

// 20 agents on the machine, created through the app as the view's form does.
bool populate(wd::Session& s, Machine& m) {
    for (int i = 1; i <= AGENTS; ++i)
        if (!aw::api(s, m.id, "POST", "/agents", {{"name", "Agent " + std::to_string(i)}, {"role", "banc"}}, 201))
            return false;
    auto listed = aw::api(s, m.id, "GET", "/agents", nullptr, 200);
    if (!listed || listed->size() != AGENTS) return false;
    m.agents = *listed;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
    const int REMOTE = argc > 2 ? std::atoi(argv[2]) : 4;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the machines run in namespaces of their own\n");
        return 2;
    }
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    auto status = [&] {
        auto daemon = aw::LocalDaemon::start(scratch / "daemon");
        if (!daemon) return 2;
        aw::Labs labs(scratch, bin);
        if (!labs.up(REMOTE)) return 2;
        auto env = wd::window_env(home, bin);
        env["KESTRUNE_AGENTS_HOME"] = daemon->agents_home().native();

        auto windows = wd::open_side_by_side(env, {"--empty"});
        if (!windows) return 2;
        auto& agent = windows->agent;
        auto& bare = windows->bare;
        if (!agent->script(wd::DRAWN_SCRIPT, {"nav", 1}, true)) return 2;

        std::vector<Machine> machines{{"local", "#/agents", {}, {}, {}}};
        for (int n = 1; n <= REMOTE; ++n) {
            const std::string host = "kt-vps-" + std::to_string(n);
            auto added = aw::invoke(*agent, "agents_machine_add",
                                    {{"host", host}, {"label", "VPS " + std::to_string(n)}, {"identityFile", labs.key(n).native()}});
            if (!added || !added->contains("id")) return 2;
            const std::string id = (*added)["id"].get<std::string>();
            machines.push_back({id, "#/agents/" + id, {}, {}, {}});
        }
        for (auto& m : machines)
            if (!populate(*agent, m)) return 2;

        bench::print_load("before");
        // A first round of each is not counted: it opens the tunnels and fills the caches.
        for (int round = -1; round < rounds; ++round) {
            for (auto& m : machines) {
                for (int k = 0; k < 2; ++k) {
                    const bool is_bare = (k == 0) == (round % 2 == 0);
                    auto ms = is_bare ? bare->script(BARE_DRAWN, wd::Json::array({m.agents}), true)
                                      : (agent->script(AGENT_SHOW, {m.hash, AGENTS}),
                                         agent->script(AGENT_WAIT, wd::Json::array(), true));
                    if (!ms || !ms->is_number()) {
                        std::fprintf(stderr, "%s: the agents of %s were not drawn (%s)\n", is_bare ? "bare" : "agent",
                                     m.id.c_str(), ms ? ms->dump().c_str() : "no answer");
                        return 2;
                    }
                    if (round >= 0) (is_bare ? m.bare : m.app).push_back(ms->get<double>());
                }
                // Another view between machines; the next machine's view starts empty (the store
                // held another machine's agents) and is drawn from its daemon's answer.
                agent->script("location.hash = '#/projects';");
            }
        }
        bench::print_load("after");
        std::vector<double> app, anchor;
        for (const auto& m : machines) {
            std::printf("%s, %d agents, %d rounds: kestrune-agent median %.1f ms, max %.1f ms; bare window median %.1f ms\n",
                        m.id == "local" ? "this machine" : m.id.c_str(), AGENTS, rounds, wd::quantile(m.app, 0.5), wd::quantile(m.app, 1.0),
                        wd::quantile(m.bare, 0.5));
            app.insert(app.end(), m.app.begin(), m.app.end());
            anchor.insert(anchor.end(), m.bare.begin(), m.bare.end());
        }
        const double worst = wd::quantile(app, 1.0);
        std::printf("%d machines x %d agents, answer to drawn: median %.1f ms, p90 %.1f ms, max %.1f ms (goal 300 ms); "
                    "the bare window median %.1f ms, %.2f× on the medians\n",
                    REMOTE + 1, AGENTS, wd::quantile(app, 0.5), wd::quantile(app, 0.9), worst, wd::quantile(anchor, 0.5), wd::quantile(app, 0.5) / wd::quantile(anchor, 0.5));
        agent->close();
        bare->close();
        return worst <= 300.0 ? 0 : bench::GOAL_MISSED;
    }();
    fs::remove_all(scratch);
    return status;
}
