// Typing in kestrune-agent with 30 terminal panes open: each key's echo, from its keydown in the
// page to the rendered frame that shows it (the shell's terminal echoes it back through the core),
// against the same keys echoed by a bare xterm.js page itself (the app's pinned @xterm/xterm, the
// pane's options and size), side by side, alternating. Twice: while the 29 hidden panes are quiet,
// then while each of them prints a line every 250 ms; meanwhile their screens are watched, to show
// that a hidden pane's output costs no rendering (it is held, and drawn once shown). Each phase has
// its own anchor: the printers' shells load the machine for both windows. Each key's time is split
// where the page can see it: its echo's output reaching the page (the app), its echo in the
// document. Needs a display (xvfb-run -a). Usage: bench_app_window_terminal_echo [runs] [keys a
// run]; the goal is a p99 of at most 1.1× the bare page's in each phase.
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

constexpr int PANES = 30;
const std::string SHOWN = "Terminal " + std::to_string(PANES);

// `count` keys typed as echo commands in the rows `sel`, each key's echo timed; Enter ends each
// command (not timed) and its prompt is waited for.
std::optional<std::vector<double>> type_series(wd::Session& s, const std::string& sel, int count, int& word) {
    std::vector<double> ms;
    s.script(tw::PROBES);
    while (static_cast<int>(ms.size()) < count) {
        std::string line = "echo k";
        for (int n = ++word; n > 0; n /= 26) line += static_cast<char>('a' + n % 26);
        std::string typed;
        for (char c : line) {
            typed += c;
            s.script("__bench.armEcho(arguments[0], arguments[1]);", {sel, typed});
            if (!s.keys(std::string(1, c))) return std::nullopt;
            const auto got = s.script(tw::ECHO_WAIT, wd::Json::array(), true);
            if (!got || !got->is_number()) {
                std::fprintf(stderr, "no echo of %c in %s\n", c, sel.c_str());
                return std::nullopt;
            }
            ms.push_back(got->get<double>());
        }
        if (!s.keys(tw::ENTER) ||
            !tw::until_true(s, "__bench.watch(arguments[0]); return /[#$] $/.test(__bench.beforeCursor() ?? '');", {sel}, 10s))
            return std::nullopt;
    }
    return ms;
}

struct Series {
    const char* name;
    std::vector<double> ms;
    // Per key, from its keydown: its echo's output in the page (the app only), its echo in the document.
    std::vector<double> event, in_doc;
};

// What the page timed of the keys since the last call: each key's splits, then none kept.
void take_splits(wd::Session& s, Series& into) {
    const auto got = s.script("const s = window.__bench.splits; window.__bench.splits = []; return s;");
    if (!got || !got->is_array()) return;
    for (const auto& k : *got) {
        if (!k.is_array() || k.size() != 3) continue;
        if (k[0].is_number()) into.event.push_back(k[0].get<double>());
        if (k[1].is_number()) into.in_doc.push_back(k[1].get<double>());
    }
}

void print(const Series& s) {
    std::printf("%s, %zu keys: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms\n", s.name, s.ms.size(), wd::quantile(s.ms, 0.5),
                wd::quantile(s.ms, 0.95), wd::quantile(s.ms, 0.99), wd::quantile(s.ms, 1.0));
    std::string slow;
    for (std::size_t i = 0; i < s.ms.size(); ++i)
        if (s.ms[i] > 100) slow += " " + std::to_string(i) + " (" + std::to_string(static_cast<int>(s.ms[i])) + " ms)";
    if (!slow.empty()) std::printf("  keys over 100 ms, by their place in the phase:%s\n", slow.c_str());
    if (!s.event.empty())
        std::printf("  the echo's output in the page: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", wd::quantile(s.event, 0.5),
                    wd::quantile(s.event, 0.99), wd::quantile(s.event, 1.0));
    if (!s.in_doc.empty())
        std::printf("  the echo in the document: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", wd::quantile(s.in_doc, 0.5),
                    wd::quantile(s.in_doc, 0.99), wd::quantile(s.in_doc, 1.0));
}

std::vector<std::string> hidden_rows() {
    std::vector<std::string> out;
    for (int k = 1; k < PANES; ++k) out.push_back(tw::rows_of("Terminal " + std::to_string(k)));
    return out;
}

// Counts every change of the hidden panes' screens from now on.
constexpr const char* WATCH_HIDDEN = R"js(
window.__hidden = { changes: 0 };
for (const sel of arguments[0]) {
  new MutationObserver((list) => (window.__hidden.changes += list.length))
    .observe(document.querySelector(sel), { childList: true, subtree: true, characterData: true });
}
)js";

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2;
    const int keys = argc > 2 ? std::atoi(argv[2]) : 100;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    const tw::RemovedAtEnd cleanup{scratch};
    tw::prepare_project(home);
    const fs::path page = tw::write_bare_page(scratch / "bare", BENCH_XTERM_DIR);
    const fs::path go = scratch / "go";
    auto env = wd::window_env(home, bin);
    env["SHELL"] = "/bin/sh";

    auto windows = wd::open_side_by_side(env, {"--page", page.native()});
    if (!windows) return 2;
    auto& agent = windows->agent;
    auto& bare = windows->bare;

    // 30 shells, each drawn once; the first 29 get a printer that runs while `go` exists.
    if (!agent->click(agent->wait_element(R"(nav a[href="#/tabs"])"))) return 2;
    for (int k = 1; k <= PANES; ++k) {
        const std::string name = "Terminal " + std::to_string(k);
        if (!tw::open_shell(*agent, name)) {
            std::fprintf(stderr, "kestrune-agent: no shell tab %s\n", name.c_str());
            return 2;
        }
        if (k == PANES) break;
        // Each ends once the run's folder is gone: a background job outlives its shell.
        agent->keys("(while [ -d " + scratch.native() + " ] && [ ! -e " + go.native() + " ]; do sleep 0.2; done; while [ -e " +
                    go.native() + " ]; do echo tick-" + std::to_string(k) + "; sleep 0.25; done) &" + tw::ENTER);
    }
    const fs::path size_file = scratch / "size";
    agent->keys("stty size > " + size_file.native() + tw::ENTER);
    int rows = 0, cols = 0;
    for (int i = 0; i < 200 && !(std::ifstream(size_file) >> rows >> cols); ++i) std::this_thread::sleep_for(50ms);
    if (rows <= 0 || cols <= 0 || !bare->script(std::string("benchOpen(arguments[0], arguments[1]);") + tw::PROBES, {cols, rows}))
        return 2;
    const std::string shown = tw::rows_of(SHOWN);
    if (!tw::until_true(*agent, "__bench.watch(arguments[0]); return /[#$] $/.test(__bench.beforeCursor() ?? '');", {shown}))
        return 2;

    // The bare page's keys of each phase are its own anchor: the printers load the machine for both windows.
    Series anchor_quiet{"bare xterm.js page, its own echo, the app's hidden panes quiet", {}, {}, {}},
        anchor_busy{"bare xterm.js page, its own echo, the app's hidden panes printing", {}, {}, {}},
        quiet{"kestrune-agent, 29 hidden panes quiet", {}, {}, {}}, busy{"kestrune-agent, 29 hidden panes printing", {}, {}, {}};
    int word = 0;
    // One round: the bare page and the app alternate, each typing `keys` keys.
    const auto round = [&](Series& app, Series& anchor, int run) {
        for (int k = 0; k < 2; ++k) {
            const bool is_bare = (k == 0) == (run % 2 == 0);
            auto got = is_bare ? type_series(*bare, ".xterm-rows", keys, word) : type_series(*agent, shown, keys, word);
            if (!got) return false;
            Series& into = is_bare ? anchor : app;
            into.ms.insert(into.ms.end(), got->begin(), got->end());
            take_splits(is_bare ? *bare : *agent, into);
        }
        return true;
    };

    bench::print_load("before");
    // A first series of each is not counted: it fills the caches the later ones read.
    int warm = 0;
    if (!type_series(*bare, ".xterm-rows", 20, warm) || !type_series(*agent, shown, 20, warm)) return 2;
    Series unused{"", {}, {}, {}};
    take_splits(*bare, unused);
    take_splits(*agent, unused);
    // CPU a second of the app's web process, the app's own process, and the bare window's web process.
    struct Cpu {
        double web = 0, app = 0, bare = 0;
    };
    const auto cpu_now = [&] {
        return Cpu{wd::cpu_ms_of(windows->agent_driver->pid(), "WebKitWebProces"), wd::cpu_ms_of(windows->agent_driver->pid(), "kestrune-agent"),
                   wd::cpu_ms_of(windows->bare_driver->pid(), "WebKitWebProces")};
    };
    const auto per_second = [](Cpu a, Cpu b, double s) { return Cpu{(b.web - a.web) / s, (b.app - a.app) / s, (b.bare - a.bare) / s}; };
    Cpu cpu0 = cpu_now();
    auto t0 = steady_clock::now();
    for (int run = 0; run < runs; ++run)
        if (!round(quiet, anchor_quiet, run)) return 2;
    const Cpu quiet_cpu = per_second(cpu0, cpu_now(), duration<double>(steady_clock::now() - t0).count());

    std::ofstream(go) << "go\n";
    std::this_thread::sleep_for(1s);
    agent->script(WATCH_HIDDEN, wd::Json::array({wd::Json(hidden_rows())}));
    cpu0 = cpu_now();
    t0 = steady_clock::now();
    for (int run = 0; run < runs; ++run)
        if (!round(busy, anchor_busy, run)) return 2;
    const double busy_s = duration<double>(steady_clock::now() - t0).count();
    const Cpu busy_cpu = per_second(cpu0, cpu_now(), busy_s);
    const auto changes = agent->script("return window.__hidden.changes;");
    bench::print_load("after");

    // A hidden pane's output was kept: shown, its screen has it.
    const auto tab = agent->find("xpath", "//button[@role='tab' and normalize-space(.)='Terminal 1']");
    const bool kept = agent->click(tab) &&
                      tw::until_true(*agent, "return document.querySelector(arguments[0]).textContent.includes('tick-1');",
                                     {tw::rows_of("Terminal 1")}, 10s);
    agent->close();
    bare->close();

    std::printf("%d panes open, screens of %dx%d, %d runs of %d keys each:\n", PANES, cols, rows, runs, keys);
    for (const Series* s : {&anchor_quiet, &quiet, &anchor_busy, &busy}) print(*s);
    std::printf("CPU while typing, hidden panes quiet / printing (%.0f lines in %.0f s): the app's web process %.0f / %.0f ms/s, "
                "the app's process %.0f / %.0f ms/s, the bare window's web process %.0f / %.0f ms/s\n",
                busy_s * 4 * (PANES - 1), busy_s, quiet_cpu.web, busy_cpu.web, quiet_cpu.app, busy_cpu.app, quiet_cpu.bare, busy_cpu.bare);
    const long hidden_changes = changes && changes->is_number() ? changes->get<long>() : -1;
    std::printf("hidden panes' screens changed %ld times while they printed; shown again, Terminal 1 has its output: %s\n",
                hidden_changes, kept ? "yes" : "no");
    const double quiet_ratio = wd::quantile(quiet.ms, 0.99) / wd::quantile(anchor_quiet.ms, 0.99),
                 busy_ratio = wd::quantile(busy.ms, 0.99) / wd::quantile(anchor_busy.ms, 0.99);
    std::printf("echo p99 against the bare page's in the same phase (goal 1.1×): %.2f× with the hidden panes quiet, %.2f× with them "
                "printing\n",
                quiet_ratio, busy_ratio);
    // A hidden pane that draws or loses its output is a fault of the app, whatever the figures.
    if (hidden_changes != 0 || !kept) return 2;
    return std::max(quiet_ratio, busy_ratio) <= 1.1 ? 0 : bench::GOAL_MISSED;
}
