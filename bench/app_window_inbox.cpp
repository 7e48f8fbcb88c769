// The owner's inbox of kestrune-agent holding 500 waiting permission requests (this machine's
// real daemon; its agent's stand-in claude asks them in one turn, as the inbox's window test does),
// scrolled from top to bottom 300 px a frame: the time between frames while it scrolls, and the
// rows drawn. Against it, side by side and alternating: a bare WebKitGTK window scrolling the same
// 500 items as a static page, every row in the document. Needs a display (xvfb-run -a).
// Usage: bench_app_window_inbox [rounds]; smooth is a p95 frame time under 25 ms (no frame of 60 Hz
// dropped in 95 of 100) with only the rows on screen drawn. Beside the frame times, each side's web
// process CPU time per frame, by thread: the part of a frame that load on the machine hides least.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agents_window.hpp"
#include "machine.hpp"
#include "webdriver.hpp"

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
namespace aw = bench::agents_window;
using namespace std::chrono;

namespace {

constexpr int ITEMS = 500;

// CPU time of one web process, by thread name (llvmpipe's rendering threads as one), from /proc.
namespace cpu {

using Ticks = std::map<std::string, long>;

struct Stat {
    std::string comm;
    int ppid = 0;
    long ticks = 0; // user + system
};

std::optional<Stat> stat_of(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    Stat st{line.substr(open + 1, close - open - 1)};
    std::istringstream rest(line.substr(close + 2));
    std::string field[13];
    for (auto& f : field) rest >> f;
    st.ppid = std::atoi(field[1].c_str());
    st.ticks = std::atol(field[11].c_str()) + std::atol(field[12].c_str());
    return st;
}

bool started_here(int pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        auto st = stat_of(fs::path("/proc") / std::to_string(pid) / "stat");
        if (!st) return false;
        pid = st->ppid;
        if (pid == ::getpid()) return true;
    }
    return false;
}

// The web process of the window program `parent` that this benchmark started; 0 if none.
int web_process(const std::string& parent) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto st = stat_of(e.path() / "stat");
        if (!st || st->comm != "WebKitWebProces") continue;
        auto up = stat_of(fs::path("/proc") / std::to_string(st->ppid) / "stat");
        if (up && up->comm == parent && started_here(st->ppid)) return std::stoi(name);
    }
    return 0;
}

Ticks by_thread(int pid) {
    Ticks out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        auto st = stat_of(e.path() / "stat");
        if (!st) continue;
        out[st->comm.starts_with("llvmpipe") ? "llvmpipe" : st->comm] += st->ticks;
    }
    return out;
}

} // namespace cpu

// One pass from the top to the bottom of the scroller `sel`, 300 px an animation frame: the gaps
// between frames, and the most rows `rows` ever in the document at once.
constexpr const char* SCROLL = R"js(
const [sel, rows, done] = arguments;
const box = document.querySelector(sel);
box.scrollTop = 0;
const gaps = [];
let most = 0, last = 0;
const step = (now) => {
  gaps.push(now - last);
  last = now;
  most = Math.max(most, box.querySelectorAll(rows).length);
  if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return done({ gaps, most });
  box.scrollTop += 300;
  requestAnimationFrame(step);
};
requestAnimationFrame(() => requestAnimationFrame((now) => { last = now; requestAnimationFrame(step); }));
)js";

// The same items as a static page: every row drawn, in a scroller of the inbox's height.
constexpr const char* BARE_PAGE = R"js(
const [items] = arguments;
const style = document.createElement('style');
style.textContent = 'body{font:14px system-ui,sans-serif;margin:16px 20px}' +
  '#box{overflow-y:auto;max-height:calc(100vh - 190px)}' +
  'article{height:150px;box-sizing:border-box;padding:8px 6px;border-bottom:1px solid #ddd;display:grid;grid-template-rows:auto auto 1fr auto;gap:2px}' +
  'article pre{margin:0;font:12px/1.35 monospace;white-space:pre-wrap;overflow:auto;color:#666}' +
  'article .title{font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}';
document.head.append(style);
const box = document.createElement('div');
box.id = 'box';
const el = (tag, text, cls) => { const e = document.createElement(tag); e.textContent = text; if (cls) e.className = cls; return e; };
for (const a of items) {
  const item = document.createElement('article');
  const meta = el('div', '');
  meta.append(el('span', 'Permission'), el('span', a.agent_name), el('span', 'on this machine'));
  const choices = el('div', '');
  choices.append(el('button', 'Allow'), el('span', "The agent's claude runs this once."), el('button', 'Deny'),
    el('span', 'The agent is told no and goes on without it.'));
  item.append(meta, el('div', a.summary_shown, 'title'), el('pre', a.detail_shown), choices);
  box.append(item);
}
document.body.append(box);
)js";

struct Side {
    const char* name;
    std::vector<double> gaps{};
    int most = 0;
    int web = 0; // its web process
    cpu::Ticks spent{};
};

bool pass(wd::Session& s, const char* sel, const char* rows, Side& into, bool counted) {
    const auto before = cpu::by_thread(into.web);
    auto got = s.script(SCROLL, {sel, rows}, true);
    if (!got || !got->is_object()) return false;
    if (!counted) return true;
    for (const auto& [thread, ticks] : cpu::by_thread(into.web))
        into.spent[thread] += ticks - (before.contains(thread) ? before.at(thread) : 0);
    const auto& gaps = (*got)["gaps"];
    into.gaps.insert(into.gaps.end(), gaps.begin(), gaps.end());
    into.most = std::max(into.most, (*got)["most"].get<int>());
    return true;
}

void print(const Side& s) {
    const auto over = std::count_if(s.gaps.begin(), s.gaps.end(), [](double g) { return g > 20.0; });
    std::printf("%s, %zu frames: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms, %.1f %% over 20 ms; "
                "at most %d rows in the document\n",
                s.name, s.gaps.size(), wd::quantile(s.gaps, 0.5), wd::quantile(s.gaps, 0.95), wd::quantile(s.gaps, 0.99), wd::quantile(s.gaps, 1.0),
                100.0 * static_cast<double>(over) / static_cast<double>(s.gaps.size()), s.most);
    const double per_frame = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / static_cast<double>(s.gaps.size());
    double all = 0;
    std::printf("  web process CPU per frame:");
    for (const auto& [thread, ticks] : s.spent) {
        all += static_cast<double>(ticks) * per_frame;
        if (static_cast<double>(ticks) * per_frame >= 0.1) std::printf(" %s %.1f ms,", thread.c_str(), static_cast<double>(ticks) * per_frame);
    }
    std::printf(" all %.1f ms\n", all);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    const int status = [&] {
        auto daemon = aw::LocalDaemon::start(scratch / "daemon");
        if (!daemon) return 2;
        auto env = wd::window_env(home, bin);
        env["KESTRUNE_AGENTS_HOME"] = daemon->agents_home().native();
        auto windows = wd::open_side_by_side(env, {"--empty"});
        if (!windows) return 2;
        auto& agent = windows->agent;
        auto& bare = windows->bare;
        if (!agent->script(wd::DRAWN_SCRIPT, {"nav", 1}, true)) return 2;

        // An agent whose claude asks 500 permissions in one turn, and waits.
        auto made_agent = aw::api(*agent, "local", "POST", "/agents", {{"name", "Beta"}}, 201);
        if (!made_agent) return 2;
        const std::string id = (*made_agent)["id"].get<std::string>();
        {
            std::ofstream steps(daemon->agents_home() / "agents" / id / "workspace" / "fake-claude-scenario");
            steps << "read\n";
            for (int i = 0; i < ITEMS; ++i)
                steps << R"(out {"type":"control_request","request_id":"r)" << i
                      << R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"sudo reboot )" << i
                      << R"("}}})" << "\n";
            steps << "hang\n";
        }
        if (!aw::api(*agent, "local", "POST", "/agents/" + id + "/message", {{"text", "tout"}}, 202)) return 2;
        wd::Json approvals;
        for (const auto deadline = steady_clock::now() + 300s; steady_clock::now() < deadline;) {
            auto got = aw::api(*agent, "local", "GET", "/approvals", nullptr, 200);
            if (got && got->size() == ITEMS) {
                approvals = *got;
                break;
            }
            std::this_thread::sleep_for(500ms);
        }
        if (approvals.size() != ITEMS) {
            std::fprintf(stderr, "the daemon did not hold %d approvals\n", ITEMS);
            return 2;
        }
        if (!bare->script(BARE_PAGE, wd::Json::array({approvals}))) return 2;
        agent->script("location.hash = '#/inbox';");
        const std::string waiting = std::to_string(ITEMS) + " en attente";
        bool shown = false;
        for (int i = 0; i < 600 && !shown; ++i) {
            auto got = agent->script("return document.body.innerText.includes(arguments[0]) && !!document.querySelector('[aria-label=\"En attente de toi\"]');", {waiting});
            shown = got && got->is_boolean() && got->get<bool>();
            if (!shown) std::this_thread::sleep_for(100ms);
        }
        if (!shown) {
            std::fprintf(stderr, "kestrune-agent: the inbox did not show %s\n", waiting.c_str());
            return 2;
        }

        Side app{.name = "kestrune-agent's inbox, 500 waiting"}, anchor{.name = "bare window, the same 500 items static"};
        app.web = cpu::web_process("kestrune-agent");
        anchor.web = cpu::web_process("bare-window");
        bench::print_load("before");
        // A first pass of each is not counted: it lays out and caches what the later ones reuse.
        for (int round = -1; round < rounds; ++round) {
            for (int k = 0; k < 2; ++k) {
                const bool is_bare = (k == 0) == (round % 2 == 0);
                const bool ok = is_bare ? pass(*bare, "#box", "article", anchor, round >= 0)
                                        : pass(*agent, "[aria-label=\"En attente de toi\"]", "[role=\"listitem\"]", app, round >= 0);
                if (!ok) {
                    std::fprintf(stderr, "%s: the scroll did not end\n", is_bare ? anchor.name : app.name);
                    return 2;
                }
            }
        }
        bench::print_load("after");
        print(anchor);
        print(app);
        const double p95 = wd::quantile(app.gaps, 0.95);
        std::printf("frame time while scrolling, p95: %.1f ms (smooth: under 25 ms), %.2f× the static page's; rows "
                    "drawn at most %d of %d\n",
                    p95, p95 / wd::quantile(anchor.gaps, 0.95), app.most, ITEMS);
        agent->close();
        bare->close();
        // Every row in the document is a list that stopped drawing only what is on screen: a fault.
        if (app.most >= 40) return 2;
        return p95 < 25.0 ? 0 : bench::GOAL_MISSED;
    }();
    fs::remove_all(scratch);
    return status;
}
