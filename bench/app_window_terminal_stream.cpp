// 50 MB through one terminal pane of kestrune-agent to its screen, against the same bytes through
// a bare xterm.js page (the app's pinned @xterm/xterm, the pane's options and size) fed from the
// local file, side by side: both windows stay open and the runs alternate. The pane's shell cats
// the file with output processing off, so both screens get the same bytes; each is timed from the
// keystroke that starts the cat (the first read of the file) to the rendered frame that shows the
// file's last line. Needs a display (xvfb-run -a). Usage: bench_app_window_terminal_stream [runs];
// the goal is 1.5×.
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

constexpr std::size_t BYTES = 50'000'000;
constexpr const char* MARKER = "kestrune-stream-end";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Side {
    const char* name;
    const char* program; // its process's name
    std::vector<double> ms;
    double program_cpu = 0, web_cpu = 0; // ms over the counted runs
};

// The app's pane: its screen cleared, the cat typed, then timed from the Enter.
std::optional<double> agent_run(wd::Session& s, const fs::path& data) {
    const std::string sel = tw::rows_of("Terminal 1");
    if (!s.keys(std::string("printf '\\033[H\\033[2J\\033[3J'") + tw::ENTER)) return std::nullopt;
    if (!tw::until_true(s, "__bench.watch(arguments[0]); return !__bench.rows.textContent.includes(arguments[1]) && /[#$] $/.test(__bench.beforeCursor() ?? '');",
                        {sel, MARKER}))
        return std::nullopt;
    const std::string command = "stty -opost; cat " + data.native() + "; stty opost";
    if (!s.keys(command) || !tw::cursor_after(s, sel, "; stty opost")) return std::nullopt;
    s.script("__bench.armEnd(arguments[0], arguments[1]);", {sel, MARKER});
    if (!s.keys(tw::ENTER)) return std::nullopt;
    auto ms = s.script(tw::END_WAIT, wd::Json::array(), true);
    if (!ms || !ms->is_number()) return std::nullopt;
    return ms->get<double>();
}

// The bare page: its screen cleared, then timed from the file's first read.
std::optional<double> bare_run(wd::Session& s, const fs::path& data) {
    s.script("benchTerm.write('\\x1b[H\\x1b[2J\\x1b[3J');");
    if (!tw::until_true(s, "__bench.watch('.xterm-rows'); return !__bench.rows.textContent.includes(arguments[0]);", {MARKER}))
        return std::nullopt;
    const std::string start =
        "__bench.armEnd('.xterm-rows', arguments[1]); __bench.t0 = performance.now(); benchStream(arguments[0]);\n";
    auto ms = s.script(start + tw::END_WAIT, {"file://" + data.native(), MARKER}, true);
    if (!ms || !ms->is_number()) return std::nullopt;
    return ms->get<double>();
}

} // namespace

int main(int argc, char** argv) {
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    const tw::RemovedAtEnd cleanup{scratch};
    tw::prepare_project(home);
    const fs::path data = scratch / "stream.txt";
    const std::size_t bytes = tw::write_data(data, BYTES, MARKER);
    const fs::path page = tw::write_bare_page(scratch / "bare", BENCH_XTERM_DIR);
    auto env = wd::window_env(home, bin);
    env["SHELL"] = "/bin/sh";

    auto windows = wd::open_side_by_side(env, {"--page", page.native()});
    if (!windows) return 2;
    auto& agent = windows->agent;
    auto& bare = windows->bare;

    // The pane's size, as its shell sees it, is the bare terminal's.
    const auto size = tw::open_first_pane(*agent, *bare, scratch);
    if (!size) return 2;
    const auto [cols, rows] = *size;

    Side app{"kestrune-agent, one terminal pane", "kestrune-agent", {}}, anchor{"bare xterm.js page, fed from the file", "bare-window", {}};
    bench::print_load("before");
    for (int run = -1; run < runs; ++run) {
        const bool bare_first = run % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool is_bare = (k == 0) == bare_first;
            Side& side = is_bare ? anchor : app;
            const pid_t driver = is_bare ? windows->bare_driver->pid() : windows->agent_driver->pid();
            const double program0 = wd::cpu_ms_of(driver, side.program), web0 = wd::cpu_ms_of(driver, "WebKitWebProces");
            const auto ms = is_bare ? bare_run(*bare, data) : agent_run(*agent, data);
            if (!ms) {
                std::fprintf(stderr, "%s: the stream did not end on screen\n", is_bare ? anchor.name : app.name);
                return 2;
            }
            // The first run of each fills the caches the later ones read; it is not counted.
            if (run >= 0) {
                side.ms.push_back(*ms);
                side.program_cpu += wd::cpu_ms_of(driver, side.program) - program0;
                side.web_cpu += wd::cpu_ms_of(driver, "WebKitWebProces") - web0;
            }
        }
    }
    bench::print_load("after");
    agent->close();
    bare->close();
    const double mb = static_cast<double>(bytes) / 1e6;
    for (const Side* s : {&anchor, &app})
        std::printf("%s, %d runs, %.0f MB on a %dx%d screen: median %.0f ms (%.1f MB/s), min %.0f ms; CPU a run: %s "
                    "%.0f ms, its web process %.0f ms\n",
                    s->name, runs, mb, cols, rows, median(s->ms), mb / median(s->ms) * 1000.0,
                    *std::min_element(s->ms.begin(), s->ms.end()), s->program, s->program_cpu / runs, s->web_cpu / runs);
    const double ratio = median(app.ms) / median(anchor.ms);
    std::printf("keystroke to last line drawn, median against median: %.2f× the bare page (goal 1.5×)\n", ratio);
    return ratio <= 1.5 ? 0 : bench::GOAL_MISSED;
}
