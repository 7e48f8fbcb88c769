// Typing in kestrune-agent with 30 terminal panes open: each key's echo, from its keydown in the
// page to the rendered frame that shows it (the shell's terminal echoes it back through the core),
// against the same keys echoed by a bare xterm.js page itself (the app's pinned @xterm/xterm, the
// pane's options and size), side by side, alternating. Twice: while the 29 hidden panes are quiet,
// then while each of them prints a line every 250 ms; meanwhile their screens are watched, to show
// that a hidden pane's output costs no rendering (it is parsed, and drawn once shown). Needs a
// display (xvfb-run -a). Usage: bench_app_window_terminal_echo [runs] [keys a run]; the goal is a
// p99 of 16 ms.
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
};

void print(const Series& s) {
    std::printf("%s, %zu keys: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms\n", s.name, s.ms.size(), wd::quantile(s.ms, 0.5),
                wd::quantile(s.ms, 0.95), wd::quantile(s.ms, 0.99), wd::quantile(s.ms, 1.0));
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

    // 30 shells, each drawn once; the first 29 get a printer that starts when `go` exists.
    if (!agent->click(agent->wait_element(R"(nav a[href="#/tabs"])"))) return 2;
    for (int k = 1; k <= PANES; ++k) {
        const std::string name = "Terminal " + std::to_string(k);
        if (!tw::open_shell(*agent, name)) {
            std::fprintf(stderr, "kestrune-agent: no shell tab %s\n", name.c_str());
            return 2;
        }
        if (k == PANES) break;
        agent->keys("(while [ ! -e " + go.native() + " ]; do sleep 0.2; done; while :; do echo tick-" + std::to_string(k) +
                    "; sleep 0.25; done) &" + tw::ENTER);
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

    Series anchor{"bare xterm.js page, its own echo (beside both)", {}}, quiet{"kestrune-agent, 29 hidden panes quiet", {}},
        busy{"kestrune-agent, 29 hidden panes printing", {}};
    int word = 0;
    // One round: the bare page and the app alternate, each typing `keys` keys.
    const auto round = [&](Series& app, int run) {
        for (int k = 0; k < 2; ++k) {
            const bool is_bare = (k == 0) == (run % 2 == 0);
            auto got = is_bare ? type_series(*bare, ".xterm-rows", keys, word) : type_series(*agent, shown, keys, word);
            if (!got) return false;
            auto& into = is_bare ? anchor.ms : app.ms;
            into.insert(into.end(), got->begin(), got->end());
        }
        return true;
    };

    bench::print_load("before");
    // A first series of each is not counted: it fills the caches the later ones read.
    int warm = 0;
    if (!type_series(*bare, ".xterm-rows", 20, warm) || !type_series(*agent, shown, 20, warm)) return 2;
    double cpu0 = wd::cpu_ms_of(windows->agent_driver->pid(), "WebKitWebProces");
    auto t0 = steady_clock::now();
    for (int run = 0; run < runs; ++run)
        if (!round(quiet, run)) return 2;
    const double quiet_cpu = (wd::cpu_ms_of(windows->agent_driver->pid(), "WebKitWebProces") - cpu0) / duration<double>(steady_clock::now() - t0).count();

    std::ofstream(go) << "go\n";
    std::this_thread::sleep_for(1s);
    agent->script(WATCH_HIDDEN, wd::Json::array({wd::Json(hidden_rows())}));
    cpu0 = wd::cpu_ms_of(windows->agent_driver->pid(), "WebKitWebProces");
    t0 = steady_clock::now();
    for (int run = 0; run < runs; ++run)
        if (!round(busy, run)) return 2;
    const double busy_s = duration<double>(steady_clock::now() - t0).count();
    const double busy_cpu = (wd::cpu_ms_of(windows->agent_driver->pid(), "WebKitWebProces") - cpu0) / busy_s;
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
    for (const Series* s : {&anchor, &quiet, &busy}) print(*s);
    std::printf("web process CPU: %.0f ms/s while typing with the hidden panes quiet, %.0f ms/s while they print "
                "(%.0f lines in %.0f s)\n",
                quiet_cpu, busy_cpu, busy_s * 4 * (PANES - 1), busy_s);
    const long hidden_changes = changes && changes->is_number() ? changes->get<long>() : -1;
    std::printf("hidden panes' screens changed %ld times while they printed; shown again, Terminal 1 has its output: %s\n",
                hidden_changes, kept ? "yes" : "no");
    const double worst = std::max(wd::quantile(quiet.ms, 0.99), wd::quantile(busy.ms, 0.99));
    std::printf("echo p99: %.1f ms (goal 16 ms), %.2f× the bare page's p99\n", worst, worst / wd::quantile(anchor.ms, 0.99));
    return worst <= 16.0 && hidden_changes == 0 && kept ? 0 : 1;
}
