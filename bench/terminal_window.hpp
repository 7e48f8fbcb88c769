#pragma once
// What the terminal window benchmarks share: a home whose one project opens shells in its tabs,
// the bare xterm.js page they are measured against (the same pinned @xterm/xterm as the app's page,
// read from local files, with the pane's options), and the probes both pages get, so that each
// screen is timed the same way: from the keystroke (or the first byte read) to the end of the
// rendering of the frame that shows the awaited text.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "webdriver.hpp"

namespace bench::terminal_window {

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
using namespace std::chrono_literals;

inline constexpr const char* ENTER = "\xee\x80\x87";

// The run's folder, removed however the run ends (declared before the windows, it goes after them).
struct RemovedAtEnd {
    fs::path root;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// One project, active, in `home`; its folder.
inline fs::path prepare_project(const fs::path& home) {
    const fs::path project = home / "work" / "bench";
    fs::create_directories(project);
    fs::create_directories(home / ".kestrune");
    std::ofstream(home / ".kestrune" / "projects.json")
        << R"({"projects":[{"id":"p0","path":")" << project.native()
        << R"(","name":"bench","last_opened_unix_ms":1}],"active_project_id":"p0"})";
    return project;
}

// About `bytes` of terminal output as builds and tests print it: plain lines with wide and accented
// characters, coloured ones, each ended by CR LF; the last line is `marker`. Answers what it wrote.
inline std::size_t write_data(const fs::path& file, std::size_t bytes, const std::string& marker) {
    std::ofstream out(file, std::ios::binary);
    const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyz \xc3\xa9 \xc3\xbc \xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 "
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
    std::size_t written = 0;
    char line[160];
    for (int i = 0; written < bytes; ++i) {
        const int n = std::snprintf(line, sizeof line,
                                    "\x1b[32mok\x1b[0m test_case_%07d \x1b[1;34mpassed\x1b[0m in %d ms\r\n", i, i % 97);
        out.write(line, n);
        out << plain;
        written += static_cast<std::size_t>(n) + plain.size();
    }
    out << marker << "\r\n";
    return written + marker.size() + 2;
}

// The bare page in `dir`: xterm.js with the options of the app's terminal pane, the size given
// by `benchOpen(cols, rows)`, keys echoed by the page itself, and a local file streamed in by `benchStream`.
inline fs::path write_bare_page(const fs::path& dir, const fs::path& xterm) {
    fs::create_directories(dir);
    const std::string lib = "file://" + (xterm / "lib" / "xterm.js").native();
    const std::string css = "file://" + (xterm / "css" / "xterm.css").native();
    std::ofstream(dir / "index.html") << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare xterm.js</title>"
                                      << "<link rel=\"stylesheet\" href=\"" << css << "\">"
                                      << "<style>body{margin:16px 20px} #screen{padding:4px}</style></head><body>"
                                      << "<div id=\"screen\"></div><script src=\"" << lib << "\"></script>"
                                      << "<script src=\"bench.js\"></script></body></html>";
    std::ofstream(dir / "bench.js") << R"js(
window.benchOpen = (cols, rows) => {
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  const term = new Terminal({
    cols, rows, scrollback: 5000, fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
    fontSize: 13, lineHeight: 1, cursorBlink: false, minimumContrastRatio: 4.5,
    theme: dark ? { background: '#111315', foreground: '#e4e6e9' } : { background: '#fbfbfa', foreground: '#1f2328', cursor: '#1f2328', selectionBackground: '#b6cdf5' },
  });
  term.open(document.getElementById('screen'));
  // Keys come back as a shell's terminal echoes them; Enter gives a new line, what an echo
  // command prints, and a prompt: the screen fills and scrolls as the shell's does.
  let line = '';
  term.onData((d) => {
    if (d !== '\r') return (line += d), term.write(d);
    const printed = line.startsWith('echo ') ? `\r\n${line.slice(5)}` : '';
    line = '';
    term.write(`${printed}\r\n# `);
  });
  term.focus();
  window.benchTerm = term;
};
// The file's bytes as they are read, each piece decoded to text as the app's events carry it.
window.benchStream = async (url) => {
  const reader = (await fetch(url)).body.getReader();
  const text = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    window.benchTerm.write(text.decode(value, { stream: true }));
  }
};
// The same, each piece read once the screen took the one before, as a pty's reader waits for a
// slow terminal: a flood then never holds more than a piece in the page.
window.benchStreamPaced = async (url) => {
  const reader = (await fetch(url)).body.getReader();
  const text = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    await new Promise((r) => window.benchTerm.write(text.decode(value, { stream: true }), r));
  }
};
)js";
    return dir / "index.html";
}

// Installed once in a page: watches one terminal's rows. `armEcho(sel, want)` waits for the text
// left of the cursor to end with `want` after the next keydown; `armEnd(sel, marker)` for `marker`
// on the screen. Each records when the frame that shows it has been rendered: the observer runs
// within the renderer's animation frame, and a message posted then is handled once that frame's
// style, layout and paint are done.
inline constexpr const char* PROBES = R"js(
if (!window.__bench) {
  const b = (window.__bench = { rows: null, mo: null, want: null, seen: false, marker: null, keyAt: null, echoAt: null, endAt: null, t0: null,
    eventAt: null, inDocAt: null, splits: [] });
  // In the app, when the echo's output reached the page (a short chunk after the keydown).
  window.__KESTRUNE__?.listen('pty_data', (e) => {
    const d = e.payload.data;
    if (b.want !== null && b.keyAt !== null && b.eventAt === null && d.length < 4) b.eventAt = performance.now();
  });
  // The channel is held until its message is handled, or WebKit may collect it with the message.
  const held = new Set();
  const afterPaint = (f) => {
    const c = new MessageChannel();
    held.add(c);
    c.port1.onmessage = () => { held.delete(c); f(performance.now()); };
    c.port2.postMessage(0);
  };
  b.beforeCursor = () => {
    const cur = b.rows && b.rows.querySelector('.xterm-cursor');
    if (!cur) return null;
    let s = '';
    for (const n of cur.parentElement.childNodes) { if (n === cur) break; s += n.textContent; }
    return s.replace(/\u00a0/g, ' ');
  };
  const check = () => {
    if (b.want !== null && b.keyAt !== null && !b.seen && (b.beforeCursor() ?? '').endsWith(b.want)) {
      b.seen = true;
      b.inDocAt = performance.now();
      afterPaint((now) => {
        b.echoAt = now;
        b.splits.push([b.eventAt === null ? null : b.eventAt - b.keyAt, b.inDocAt - b.keyAt, now - b.keyAt]);
      });
    }
    if (b.marker !== null && b.rows.textContent.includes(b.marker)) {
      b.marker = null;
      afterPaint((now) => (b.endAt = now));
    }
  };
  b.watch = (sel) => {
    const rows = document.querySelector(sel);
    if (rows === b.rows) return;
    b.mo?.disconnect();
    b.rows = rows;
    b.mo = new MutationObserver(check);
    b.mo.observe(rows, { childList: true, subtree: true, characterData: true });
  };
  addEventListener('keydown', () => { if (b.keyAt === null && (b.want !== null || b.marker !== null)) b.keyAt = performance.now(); }, true);
  b.armEcho = (sel, want) => { b.watch(sel); b.want = want; b.seen = false; b.keyAt = null; b.echoAt = null; b.eventAt = null; b.inDocAt = null; };
  b.armEnd = (sel, marker) => { b.watch(sel); b.marker = marker; b.keyAt = null; b.endAt = null; b.t0 = null; };
  b.disarm = () => { b.want = null; b.marker = null; };
}
)js";

// Resolves with the echo's time (ms from the keydown), null past 5 s.
inline constexpr const char* ECHO_WAIT = R"js(
const done = arguments[arguments.length - 1];
const b = window.__bench;
const until = performance.now() + 5000;
(function poll() {
  if (b.echoAt !== null) { const ms = b.echoAt - b.keyAt; b.disarm(); return done(ms); }
  if (performance.now() > until) { b.disarm(); return done(null); }
  setTimeout(poll, 2);
})();
)js";

// Resolves with the time from `t0` (the keydown when none was set) to the marker drawn.
inline constexpr const char* END_WAIT = R"js(
const done = arguments[arguments.length - 1];
const b = window.__bench;
const until = performance.now() + 160000;
(function poll() {
  if (b.endAt !== null) { const ms = b.endAt - (b.t0 ?? b.keyAt); b.disarm(); return done(ms); }
  if (performance.now() > until) { b.disarm(); return done(null); }
  setTimeout(poll, 20);
})();
)js";

// The rows of the app's pane `name`.
inline std::string rows_of(const std::string& name) {
    return "section[aria-label=\"Terminal: " + name + "\"] .xterm-rows";
}

// Waits up to `limit` for a script's answer to be true.
inline bool until_true(wd::Session& s, const std::string& script, const wd::Json& args,
                       std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto got = s.script(script, args); got && got->is_boolean() && got->get<bool>()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The text left of the cursor in the rows `sel`, waited for until it ends with `tail`.
inline bool cursor_after(wd::Session& s, const std::string& sel, const std::string& tail,
                         std::chrono::milliseconds limit = 30s) {
    s.script(PROBES);
    return until_true(s, "__bench.watch(arguments[0]); return (__bench.beforeCursor() ?? '').endsWith(arguments[1]);",
                      {sel, tail}, limit);
}

// Opens a new shell tab from the Tabs view: its prompt drawn, the keyboard's focus in it.
inline bool open_shell(wd::Session& s, const std::string& name) {
    const auto failed = [&](const char* what) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), what);
        return false;
    };
    const auto button = s.wait_find("xpath", "//button[normalize-space(.)='New terminal' and not(@disabled)]");
    if (button.empty() || !s.click(button)) return failed("no New terminal button");
    const std::string sel = rows_of(name);
    if (s.wait_element(sel).empty()) return failed("no pane");
    // The focus first: xterm.js draws its cursor once the terminal had it.
    if (!s.click(s.element("section[aria-label=\"Terminal: " + name + "\"] .xterm-screen")))
        return failed("its screen cannot be clicked");
    s.script(PROBES);
    if (!until_true(s, "__bench.watch(arguments[0]); return /[#$] $/.test(__bench.beforeCursor() ?? '');", {sel}))
        return failed("no prompt");
    return true;
}

// Opens "Terminal 1" from the Tabs view and the bare terminal at the size that pane's shell sees,
// with the probes; that size (columns, rows), or nullopt when either fails.
inline std::optional<std::pair<int, int>> open_first_pane(wd::Session& agent, wd::Session& bare, const fs::path& scratch) {
    if (!agent.click(agent.wait_element(R"(nav a[href="#/tabs"])")) || !open_shell(agent, "Terminal 1")) {
        std::fprintf(stderr, "kestrune-agent: no shell tab\n");
        return std::nullopt;
    }
    const fs::path size_file = scratch / "size";
    agent.keys("stty size > " + size_file.native() + ENTER);
    int rows = 0, cols = 0;
    for (int i = 0; i < 200 && !(std::ifstream(size_file) >> rows >> cols); ++i) std::this_thread::sleep_for(50ms);
    if (rows <= 0 || cols <= 0) {
        std::fprintf(stderr, "the shell told no size\n");
        return std::nullopt;
    }
    if (!bare.script(std::string("benchOpen(arguments[0], arguments[1]);") + PROBES, {cols, rows})) return std::nullopt;
    return std::pair{cols, rows};
}

} // namespace bench::terminal_window
