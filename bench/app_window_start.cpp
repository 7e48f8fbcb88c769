// From the start of kestrune-agent to the first frame that shows its office, over a home with 50
// projects whose active one has 20 open sessions (or as many desks as asked), against a bare
// WebKitGTK window started the same way showing the same office as a static page: the document
// and the style sheets the app had drawn, copied from an untimed start, with no script but one
// that notes its own first frame. A WebDriver session asks WebKitWebDriver for the window; each
// start is timed from that request to the end of the rendering of the first frame in which the
// desks are in the document (a task posted in that frame runs once it is rendered). Runs
// alternate between the two. Each start is split where the page's navigation starts (its
// performance.timeOrigin) and where the desks are in the document. Needs a display (xvfb-run -a).
// Usage: bench_app_window_start [runs] [desks] [kestrune-agent]; the goal is 1.25× with 20
// sessions, 1.3× with 100.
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
    std::vector<double> ms, navigation_ms, in_document_ms;
    int late = 0; // starts whose desks were drawn before the probe came: timed at the next frame
    std::string timeline; // of the last start
};

double epoch_ms() { return duration<double, std::milli>(system_clock::now().time_since_epoch()).count(); }

const std::string DESKS = R"(ul[aria-label^="Sessions of"] > li)";

// Answers {at, inDocument, count, late}, page times as epoch ms. The static copy notes its own first
// frame; the app's is the first frame after `count` desks are in the document.
constexpr const char* FIRST_FRAME = R"js(
const [selector, count, done] = arguments;
const now = () => performance.timeOrigin + performance.now();
const answer = (at, inDocument, late) => done({ at, inDocument, late, count: document.querySelectorAll(selector).length });
if ('__firstFrame' in window) {
  if (window.__firstFrame !== null) return answer(window.__firstFrame, window.__firstFrame, false);
  window.__onFirstFrame = () => answer(window.__firstFrame, window.__firstFrame, false);
  return;
}
const framed = (late) => {
  const inDocument = now();
  requestAnimationFrame(() => {
    const c = new MessageChannel();
    window.__held = c;
    c.port1.onmessage = () => answer(now(), inDocument, late);
    c.port2.postMessage(0);
  });
};
if (document.querySelectorAll(selector).length >= count) return framed(true);
const watch = new MutationObserver(() => {
  if (document.querySelectorAll(selector).length < count) return;
  watch.disconnect();
  framed(false);
});
watch.observe(document, { childList: true, subtree: true });
)js";

// The drawn document with every style sheet's rules inlined and no script: what a static page of
// the same office is.
constexpr const char* COPY = R"js(
const css = [...document.styleSheets].map((s) => [...s.cssRules].map((r) => r.cssText).join('\n')).join('\n');
const root = document.documentElement.cloneNode(true);
for (const n of root.querySelectorAll('script, style, link')) n.remove();
const style = document.createElement('style');
style.textContent = css;
root.querySelector('head').append(style);
return '<!doctype html>' + root.outerHTML;
)js";

// Put at the end of the static copy: when its first frame was rendered.
constexpr const char* FIRST_FRAME_NOTE = R"(<script>window.__firstFrame = null; requestAnimationFrame(() => {
const c = new MessageChannel(); window.__held = c;
c.port1.onmessage = () => { window.__firstFrame = performance.timeOrigin + performance.now(); window.__onFirstFrame?.(); };
c.port2.postMessage(0); });</script>)";

// Where the page's part of a start went, from its navigation (ms): its document, its scripts and
// other loads, its paints.
constexpr const char* TIMELINE = R"js(
const nav = performance.getEntriesByType('navigation')[0];
const at = (x) => Math.round(x);
const out = [];
if (nav) out.push(`document ${at(nav.responseEnd)}`, `interactive ${at(nav.domInteractive)}`,
  `DOMContentLoaded ${at(nav.domContentLoadedEventEnd)}`, `load ${at(nav.loadEventEnd)}`);
for (const r of performance.getEntriesByType('resource'))
  out.push(`${r.name.replace(/^.*\//, '')} ${at(r.startTime)}-${at(r.responseEnd)}`);
for (const p of performance.getEntriesByType('paint')) out.push(`${p.name} ${at(p.startTime)}`);
return out.join(', ');
)js";

struct Drawn {
    double at, in_document, origin;
    bool late;
};

// One start: a fresh driver, then the clock runs from the session's request to the first frame
// showing `count` desks; `keep` is given the session before it closes.
template <class Keep>
std::optional<Drawn> start_once(Subject& s, int count, const std::map<std::string, std::optional<std::string>>& env, Keep&& keep) {
    auto driver = wd::Driver::start(wd::free_port(), env);
    if (!driver) return std::nullopt;
    const double asked_at = epoch_ms();
    auto session = wd::Session::open(*driver, s.browser, s.binary, s.args);
    if (!session) return std::nullopt;
    auto drawn = session->script(FIRST_FRAME, {DESKS, count}, true);
    if (!drawn || !drawn->is_object() || (*drawn)["count"].get<int>() < count) {
        std::fprintf(stderr, "%s: %d desks not drawn\n", s.name, count);
        return std::nullopt;
    }
    auto origin = session->script("return performance.timeOrigin;");
    if (!origin || !origin->is_number()) return std::nullopt;
    if (auto line = session->script(TIMELINE); line && line->is_string()) s.timeline = line->get<std::string>();
    keep(*session);
    return Drawn{(*drawn)["at"].get<double>() - asked_at, (*drawn)["inDocument"].get<double>() - asked_at,
                 origin->get<double>() - asked_at, (*drawn)["late"].get<bool>()};
}

bool time_one(Subject& s, int count, const std::map<std::string, std::optional<std::string>>& env) {
    const auto drawn = start_once(s, count, env, [](wd::Session&) {});
    if (!drawn) return false;
    s.ms.push_back(drawn->at);
    s.navigation_ms.push_back(drawn->origin);
    s.in_document_ms.push_back(drawn->in_document);
    s.late += drawn->late;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const int desks = argc > 2 ? std::atoi(argv[2]) : bench::office::SESSIONS;
    const double goal = desks > bench::office::SESSIONS ? 1.3 : 1.25;
    if (runs < 1 || desks < 1) return 2;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    if (!bench::office::prepare(home, desks)) return 2;
    const auto env = wd::window_env(home, bin);
    const fs::path copy = scratch / "office" / "index.html";

    Subject agent{"kestrune-agent", "kestrune-agent", argc > 3 ? argv[3] : KESTRUNE_AGENT_BIN, {}, {}, {}, {}, 0, {}};
    Subject bare{"bare WebKitGTK window, the same office as a static page", "bare-window", BARE_WINDOW_BIN,
                 {"--page", copy.native()}, {}, {}, {}, 0, {}};
    bench::print_load("before");
    // A first start of each fills the caches the later ones read and makes what a first start of
    // the app writes once (its signing key, CLAUDE.md blocks, logs): the timed ones are a returning
    // user's. It is not counted. The app's gives the static copy.
    std::string page;
    if (!start_once(agent, desks, env, [&](wd::Session& s) {
            if (auto got = s.script(COPY); got && got->is_string()) page = got->get<std::string>();
        }))
        return 2;
    const std::size_t body_end = page.rfind("</body>");
    if (body_end == std::string::npos) return 2;
    page.insert(body_end, FIRST_FRAME_NOTE);
    fs::create_directories(copy.parent_path());
    std::ofstream(copy) << page;
    if (!start_once(bare, desks, env, [](wd::Session&) {})) return 2;
    std::printf("one untimed start of each made the home, the caches and the static copy (%zu bytes): every timed start is a "
                "returning one\n",
                page.size());
    for (int run = 0; run < runs; ++run) {
        Subject* order[2] = {&bare, &agent};
        if (run % 2) std::swap(order[0], order[1]);
        for (Subject* s : order)
            if (!time_one(*s, desks, env)) return 2;
    }
    bench::print_load("after");
    fs::remove_all(scratch);
    for (const Subject* s : {&bare, &agent}) {
        std::vector<double> page_part;
        for (std::size_t i = 0; i < s->ms.size(); ++i) page_part.push_back(s->ms[i] - s->navigation_ms[i]);
        std::printf("%s, %d desks, %d runs: median %.0f ms, p90 %.0f ms, min %.0f ms; to the page's navigation median %.0f ms, the "
                    "desks in the document at %.0f ms, from the navigation to the frame median %.0f ms",
                    s->name, desks, runs, wd::quantile(s->ms, 0.5), wd::quantile(s->ms, 0.9), wd::quantile(s->ms, 0.0),
                    wd::quantile(s->navigation_ms, 0.5), wd::quantile(s->in_document_ms, 0.5), wd::quantile(page_part, 0.5));
        if (s->late) std::printf(" (%d drawn before the probe came, timed at the next frame)", s->late);
        std::printf("\n  the last start's page, ms from its navigation: %s\n", s->timeline.c_str());
    }
    const double ratio = wd::quantile(agent.ms, 0.5) / wd::quantile(bare.ms, 0.5);
    std::printf("start to the first frame showing %d desks, median against median: %.2f× the bare window (goal %.2f×)\n", desks,
                ratio, goal);
    return ratio <= goal ? 0 : bench::GOAL_MISSED;
}
