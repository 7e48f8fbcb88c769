// The GTK shell on a display of its own (the tests run under Xvfb): windows made, focused and
// destroyed from another thread as the core does, the loop's end with a picker open, and the
// global shortcut's key grab.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "gtk/gtk_shell.hpp"
#include "temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using app::shell::WindowSpec;

// The core's part, played by one script thread that setup starts and exiting joins.
class Host final : public app::shell::Host {
public:
    explicit Host(std::function<void()> script) : script_(std::move(script)) {}

    void setup() override { thread_ = std::jthread(std::move(script_)); }
    void call(app::shell::Call call, app::shell::ReplyFn reply) override {
        {
            std::lock_guard lock(mu_);
            if (auto* args = std::get_if<0>(&call.payload)) calls_.push_back(call.cmd + " " + args->dump());
            cv_.notify_all();
            // "hold" stays unanswered until "release": a call the page waits on meanwhile.
            if (call.cmd == "hold") {
                held_ = std::move(reply);
                return;
            }
            if (call.cmd == "release" && held_) std::exchange(held_, nullptr)("null");
        }
        reply("null");
    }
    void window_event(std::string label, app::shell::WindowEvent event) override {
        // A page loaded in a window is the browser panel's concern, followed by its own tests.
        if (std::holds_alternative<app::shell::Loaded>(event)) return;
        std::lock_guard lock(mu_);
        std::string seen = label + (std::holds_alternative<app::shell::Destroyed>(event) ? " destroyed" : " dropped");
        if (auto* drop = std::get_if<app::shell::Dropped>(&event))
            for (const auto& path : drop->paths) seen += " [" + path + "]";
        events_.push_back(std::move(seen));
        cv_.notify_all();
    }
    void shortcut(bool pressed) override {
        std::lock_guard lock(mu_);
        presses_.push_back(pressed);
        cv_.notify_all();
    }
    void exiting() override {
        exited_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool wait_event(const std::string& event) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    bool wait_presses(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return presses_.size() >= n; });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The first call of `cmd`, with its arguments' JSON text.
    std::optional<std::string> wait_call(const std::string& cmd, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        std::optional<std::string> found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto& c : calls_)
                if (c.starts_with(cmd + " ")) found = c.substr(cmd.size() + 1);
            return found.has_value();
        });
        return found;
    }
    // Until `cmd` has been called `n` times.
    bool wait_calls(const std::string& cmd, std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
                       return c.starts_with(cmd + " ");
                   })) >= n;
        });
    }
    // The arguments of every call of `cmd`, in order.
    std::vector<std::string> calls_of(const std::string& cmd) {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& c : calls_)
            if (c.starts_with(cmd + " ")) out.push_back(c.substr(cmd.size() + 1));
        return out;
    }
    std::vector<bool> presses() {
        std::lock_guard lock(mu_);
        return presses_;
    }
    bool exited() const { return exited_; }

private:
    std::function<void()> script_;
    std::jthread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<bool> presses_;
    std::vector<std::string> calls_;
    app::shell::ReplyFn held_;
    bool exited_ = false;
};

class GtkShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under Xvfb";
        // WebKit keeps its caches under the home.
        ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
        ASSERT_EQ(::setenv("XDG_CACHE_HOME", (home_.path() / ".cache").c_str(), 1), 0);
        ASSERT_EQ(::setenv("XDG_DATA_HOME", (home_.path() / ".local/share").c_str(), 1), 0);
        ASSERT_TRUE(shell_.prepare().has_value());
    }
    test_support::TempDir home_;
    app::gtk::Shell shell_{{}};
};

WindowSpec secondary() {
    return {.label = "secondary", .page = "index.html?window=secondary&entry=%7B%7D", .title = "Terminal A",
            .width = 800, .height = 640, .min_width = 420, .min_height = 360};
}

TEST_F(GtkShell, WindowsAreMadeFocusedAndDestroyedFromOtherThreadsAndTheLastOneEndsTheLoop) {
    auto& s = shell_;
    Host* host = nullptr;
    Host h([&] {
        EXPECT_TRUE(s.window_exists("main"));
        EXPECT_FALSE(s.window_exists("secondary"));
        ASSERT_TRUE(s.build_window(secondary()).has_value());
        EXPECT_TRUE(s.window_exists("secondary"));
        EXPECT_EQ(s.build_window(secondary()), std::unexpected(std::string("a window labelled secondary already exists")));
        EXPECT_TRUE(s.focus_window("secondary").has_value());
        EXPECT_EQ(s.focus_window("other"), std::unexpected(std::string("no window labelled other")));
        EXPECT_TRUE(s.emit("secondary_window_closed", "main", R"({"term_id":"A"})").has_value());
        EXPECT_TRUE(s.emit("kestrune-notification", "*", "{}").has_value());
        EXPECT_EQ(s.hold_activity(0xEFFFFF, "Agent sessions keep streaming while the window is occluded"), false);

        ASSERT_TRUE(s.destroy_window("secondary").has_value());
        EXPECT_TRUE(host->wait_event("secondary destroyed"));
        EXPECT_FALSE(s.window_exists("secondary"));
        EXPECT_EQ(s.destroy_window("secondary"), std::unexpected(std::string("no window labelled secondary")));
        ASSERT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    EXPECT_TRUE(h.exited());
    EXPECT_EQ(h.events(), (std::vector<std::string>{"secondary destroyed", "main destroyed"}));
    // Once the loop has ended, every operation fails at once instead of waiting for it.
    EXPECT_EQ(s.build_window(secondary()), std::unexpected(std::string("the event loop has ended")));
    EXPECT_FALSE(s.window_exists("main"));
    EXPECT_EQ(s.pick(app::shell::Pick::File), std::unexpected(std::string("receiving on a closed channel")));
}

TEST_F(GtkShell, APickerStillOpenWhenTheAppQuitsAnswersTheClosedChannel) {
    auto& s = shell_;
    std::expected<std::optional<std::vector<std::string>>, std::string> picked;
    Host h([&] {
        std::jthread picker([&] { picked = s.pick(app::shell::Pick::Files); });
        // Work reaches the loop in order: with the picker's request sent first, the picker is
        // showing once this call is answered. Were it still queued, the answer would be the same.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(s.window_exists("main"));
        ASSERT_TRUE(s.destroy_window("main").has_value());
        picker.join();
    });
    EXPECT_EQ(s.run(h), 0);
    EXPECT_EQ(picked, std::unexpected(std::string("receiving on a closed channel")));
}

TEST_F(GtkShell, TheShortcutIsAKeyGrabThatReportsPressAndReleaseOnce) {
    auto& s = shell_;
    Host* host = nullptr;
    Host h([&] {
        Display* other = XOpenDisplay(nullptr);
        ASSERT_NE(other, nullptr);
        const KeyCode ctrl = XKeysymToKeycode(other, XK_Control_L), alt = XKeysymToKeycode(other, XK_Alt_L),
                      r = XKeysymToKeycode(other, XK_r), k = XKeysymToKeycode(other, XK_k);
        // A combination another client holds is refused.
        XGrabKey(other, k, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        XSync(other, False);
        EXPECT_EQ(s.register_shortcut("Ctrl+Shift+K"),
                  std::unexpected(std::string("the shortcut is taken by another application")));
        EXPECT_EQ(s.register_shortcut("CmdOrCtrl+Alt+F13"),
                  std::unexpected(std::string("unsupported shortcut: CmdOrCtrl+Alt+F13")));

        ASSERT_TRUE(s.register_shortcut("CmdOrCtrl+Alt+R").has_value());
        for (auto [key, down] : {std::pair{ctrl, true}, {alt, true}, {r, true}, {r, true}, {r, false}, {alt, false},
                                 {ctrl, false}, {r, true}, {r, false}})
            XTestFakeKeyEvent(other, key, down, CurrentTime);
        XSync(other, False);
        // The repeated press counts once; R alone, without its modifiers, is not the shortcut.
        EXPECT_TRUE(host->wait_presses(2));
        XCloseDisplay(other);
        ASSERT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    EXPECT_EQ(h.presses(), (std::vector<bool>{true, false}));
}

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* list[] = {"file:///tmp/plan%20v2.txt", "file:///tmp/notes.md", nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(list));
}

// What the test's drag source has seen: shown by the server, and its drag taken by a window.
struct DragSeen {
    std::atomic<bool> mapped = false;
    std::atomic<bool> taken = false;
};

// A window of the test's own, on the loop's thread, that drags two files out when pulled.
gboolean show_drag_source(gpointer seen) {
    GtkWidget* source = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(source), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(source), 60, 60);
    static const GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
    g_signal_connect(source, "drag-data-get", G_CALLBACK(give_uris), nullptr);
    // Pulled only once the server shows it: on a loaded machine mapping takes longer than any sleep.
    g_signal_connect(source, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer mapped) -> gboolean {
                         static_cast<DragSeen*>(mapped)->mapped = true;
                         return FALSE;
                     }),
                     seen);
    // The window under the pointer answers the drag's first moves after a round trip of its own:
    // released before it did, the drop goes nowhere.
    g_signal_connect(source, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gpointer seen) {
                         g_signal_connect(drag, "action-changed", G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer seen) {
                                              if (action != 0) static_cast<DragSeen*>(seen)->taken = true;
                                          }),
                                          seen);
                     }),
                     seen);
    gtk_widget_show_all(source);
    return G_SOURCE_REMOVE;
}

TEST_F(GtkShell, FilesDroppedOnAWindowReachTheCoreAsTheirPathsOncePerDrop) {
    auto& s = shell_;
    Host* host = nullptr;
    DragSeen seen;
    Host h([&] {
        g_idle_add(show_drag_source, &seen);
        for (int i = 0; i < 2'000 && !seen.mapped; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(seen.mapped);
        std::this_thread::sleep_for(200ms); // the drag source settles under the pointer
        Display* other = XOpenDisplay(nullptr);
        ASSERT_NE(other, nullptr);
        // Pulled from the source onto the main window (at the screen's origin, under the source).
        XTestFakeMotionEvent(other, -1, 30, 30, CurrentTime);
        XTestFakeButtonEvent(other, 1, True, CurrentTime);
        XSync(other, False);
        for (int step = 1; step <= 30; ++step) {
            XTestFakeMotionEvent(other, -1, 30 + step * 9, 30 + step * 9, CurrentTime);
            XSync(other, False);
            std::this_thread::sleep_for(15ms);
        }
        // Small moves over the window until it takes the drag.
        for (int i = 0; i < 1'000 && !seen.taken; ++i) {
            XTestFakeMotionEvent(other, -1, 300 + i % 2, 300, CurrentTime);
            XSync(other, False);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(seen.taken) << "no window took the drag";
        XTestFakeButtonEvent(other, 1, False, CurrentTime);
        XSync(other, False);
        XCloseDisplay(other);
        EXPECT_TRUE(host->wait_event("main dropped [/tmp/plan v2.txt] [/tmp/notes.md]"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    // Moving over the window before the drop tells the core nothing.
    EXPECT_EQ(h.events(), (std::vector<std::string>{"main dropped [/tmp/plan v2.txt] [/tmp/notes.md]", "main destroyed"}));
}

// A page that answers, once the last "burst" event has come, each event's number, length and sum of
// character codes, in the order it heard them. Beside it, a listener that fails now and then, and
// one that takes some events later.
constexpr std::string_view BURST_PAGE = R"(<!doctype html><html><body><script src="burst.js"></script></body></html>)";
constexpr std::string_view BURST_SCRIPT = R"js(
const heard = [];
window.__KESTRUNE__.listen('burst', ({ payload }) => {
  let sum = 0;
  for (let i = 0; i < payload.data.length; i++) sum = (sum + payload.data.charCodeAt(i)) % 1000000007;
  heard.push([payload.n, payload.data.length, sum]);
  if (payload.last) window.__KESTRUNE__.invoke('heard', heard);
});
window.__KESTRUNE__.listen('burst', ({ payload }) => { if (payload.n % 97 === 0) throw new Error('a failing listener'); });
window.__KESTRUNE__.listen('burst', ({ payload }) => payload.n % 10 === 0 ? new Promise((r) => setTimeout(r, 1)) : undefined);
window.__KESTRUNE__.listen('hang', () => { for (;;) {} });
window.__KESTRUNE__.invoke('ready', {});
)js";

// Text a page must take as it is: quotes, backslashes, line ends of JSON and of JavaScript.
std::u16string burst_text(int n) {
    static const std::u16string fragments[] = {u"plain ", u"\"quoted\" ", u"back\\slash ", u"line\n", u"\u2028sep ",
                                            u"</script> ", u"\u00e9t\u00e9 "};
    std::u16string out;
    const std::size_t length = static_cast<std::size_t>(n * 7919 % 24000);
    for (std::size_t i = 0; out.size() < length; ++i) out += fragments[(i + n) % std::size(fragments)];
    return out;
}

TEST_F(GtkShell, EventsFasterThanThePageTakesThemArriveWholeAndInOrder) {
    test_support::TempDir pages;
    test_support::spit(pages.path() / "index.html", BURST_PAGE);
    test_support::spit(pages.path() / "burst.js", BURST_SCRIPT);
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}}};
    ASSERT_TRUE(s.prepare().has_value());
    // Well past the bytes a window may hold before its producer, which paces itself, waits.
    constexpr int EVENTS = 1200;
    std::stop_source never;
    nlohmann::json expected = nlohmann::json::array();
    Host* host = nullptr;
    Host h([&] {
        ASSERT_TRUE(host->wait_call("ready", 60s));
        for (int n = 0; n < EVENTS; ++n) {
            const std::u16string text = burst_text(n);
            std::string utf8;
            long long sum = 0;
            for (char16_t c : text) {
                sum = (sum + c) % 1000000007;
                if (c < 0x80) utf8 += static_cast<char>(c);
                else if (c < 0x800) utf8 += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
                else utf8 += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
            }
            expected.push_back({n, text.size(), sum});
            const nlohmann::json payload = {{"n", n}, {"data", utf8}, {"last", n == EVENTS - 1}};
            ASSERT_TRUE(s.emit("burst", "main", payload.dump()).has_value());
            s.wait_for_room(never.get_token());
        }
        const auto heard = host->wait_call("heard", 60s);
        ASSERT_TRUE(heard.has_value());
        EXPECT_EQ(nlohmann::json::parse(*heard), expected);
        ASSERT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
}

// Under the sanitizers their allocator counts what is live; elsewhere glibc's does.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

std::size_t live_heap_bytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What the window hands its page is freed once the page has it: a flood through the window
// leaves the heap where it was.
TEST_F(GtkShell, WhatThePageWasGivenIsFreedOnceItHasIt) {
    test_support::TempDir pages;
    test_support::spit(pages.path() / "index.html", BURST_PAGE);
    test_support::spit(pages.path() / "burst.js", BURST_SCRIPT);
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}}};
    ASSERT_TRUE(s.prepare().has_value());
    constexpr int EVENTS = 320;
    constexpr std::size_t EACH = 256u << 10;
    constexpr std::size_t SLACK = 24u << 20;
    std::stop_source never;
    std::size_t before = 0, after = 0;
    Host* host = nullptr;
    Host h([&] {
        ASSERT_TRUE(host->wait_call("ready", 60s));
        // A first event settles what a window allocates once.
        ASSERT_TRUE(s.emit("burst", "main", nlohmann::json{{"n", -1}, {"data", "x"}, {"last", false}}.dump()));
        std::this_thread::sleep_for(500ms);
        before = live_heap_bytes();
        const std::string data(EACH, 'o');
        for (int n = 0; n < EVENTS; ++n) {
            ASSERT_TRUE(s.emit("burst", "main", nlohmann::json{{"n", n}, {"data", data}, {"last", n == EVENTS - 1}}.dump()));
            s.wait_for_room(never.get_token());
        }
        ASSERT_TRUE(host->wait_call("heard", 120s).has_value());
        // The last batch comes back once its listeners have run.
        std::this_thread::sleep_for(1s);
        after = live_heap_bytes();
        ASSERT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    EXPECT_LT(after, before + SLACK) << (after - before) / (1u << 20) << " MB still held after "
                                     << EVENTS * EACH / (1u << 20) << " MB were handed to the page";
}

// What the page is lent of the capture devices (the window's synthetic ones, so that no hardware
// is needed): its microphone alone, never a camera. (The screen is asked for only from a click.)
constexpr std::string_view MEDIA_PAGE = R"(<!doctype html><html><body><script src="media.js"></script></body></html>)";
constexpr std::string_view MEDIA_SCRIPT = R"js(
const ask = (what, open) => open().then(
  (s) => { const kinds = s.getTracks().map((t) => t.kind); s.getTracks().forEach((t) => t.stop()); return [what, kinds.join('+')]; },
  (e) => [what, e.name]);
(async () => {
  const got = [];
  got.push(await ask('microphone', () => navigator.mediaDevices.getUserMedia({ audio: true })));
  got.push(await ask('camera', () => navigator.mediaDevices.getUserMedia({ video: true })));
  got.push(await ask('both', () => navigator.mediaDevices.getUserMedia({ audio: true, video: true })));
  window.__KESTRUNE__.invoke('media', got);
})();
)js";

TEST_F(GtkShell, ThePageIsLentTheMicrophoneAndNoOtherCaptureDevice) {
    test_support::TempDir pages;
    test_support::spit(pages.path() / "index.html", MEDIA_PAGE);
    test_support::spit(pages.path() / "media.js", MEDIA_SCRIPT);
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}, .mock_microphone = true}};
    ASSERT_TRUE(s.prepare().has_value());
    std::optional<std::string> media;
    Host* host = nullptr;
    Host h([&] {
        media = host->wait_call("media", 60s);
        ASSERT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(nlohmann::json::parse(*media),
              nlohmann::json::parse(R"([["microphone", "audio"], ["camera", "NotAllowedError"], ["both", "NotAllowedError"]])"));
}

// A frame of the page's own origin (a srcdoc frame without a sandbox, one the page's script made)
// finds no command bridge once the page has claimed it, and no microphone of its own or through the
// page's; a blob: frame is not loaded at all. The page itself keeps both.
constexpr std::string_view FRAMES_PAGE = R"(<!doctype html><html><body><script src="frames.js"></script></body></html>)";
constexpr std::string_view FRAMES_SCRIPT = R"js(
const bridge = window.__KESTRUNE__.claim();
const microphone = (open) => open().then((s) => { s.getTracks().forEach((t) => t.stop()); return 'audio'; }, (e) => e.name);
const loaded = (frame) => new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
(async () => {
  const got = { again: window.__KESTRUNE__.claim(), left: Object.keys(window.__KESTRUNE__).sort() };
  got.page = await microphone(() => navigator.mediaDevices.getUserMedia({ audio: true }));
  const frame = document.createElement('iframe');
  frame.srcdoc = '<script src="frame.js"></script>';
  const ready = loaded(frame);
  document.body.appendChild(frame);
  await ready;
  got.frame = await frame.contentWindow.probe;
  const violated = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }));
  const blob = document.createElement('iframe');
  blob.src = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' }));
  document.body.appendChild(blob);
  await Promise.race([violated, new Promise((r) => setTimeout(r, 3000))]);
  got.blob = blob.contentDocument?.body?.textContent ?? null;
  bridge.invoke('frames', got);
})().catch((e) => bridge.invoke('frames', { failed: String(e) }));
)js";
constexpr std::string_view FRAME_SCRIPT = R"js(
const tried = (f) => { try { return f(); } catch (e) { return e.name; } };
const microphone = (open) => Promise.resolve(tried(open)).then((s) => s && s.getTracks ? (s.getTracks().forEach((t) => t.stop()), 'audio') : String(s), (e) => e.name);
window.probe = (async () => {
  const b = top.__KESTRUNE__;
  const out = { invoke: typeof b.invoke, claim: b.claim(), wrote: tried(() => b.invoke('write_file', { path: '/tmp/x', content: 'x' })) };
  out.own = await microphone(() => navigator.mediaDevices.getUserMedia({ audio: true }));
  out.borrowed = await microphone(() => top.navigator.mediaDevices.getUserMedia.call(navigator.mediaDevices, { audio: true }));
  const inner = document.createElement('iframe');
  document.documentElement.appendChild(inner);
  out.inner = await microphone(() => inner.contentWindow.navigator.mediaDevices.getUserMedia({ audio: true }));
  return out;
})();
)js";

// A page of these files (its index.html among them) in a window lent the synthetic microphone, until
// it calls "frames": what it said, and whether any of its documents had a file written.
struct FramesSaid {
    std::optional<std::string> got;
    bool wrote = false;
};
FramesSaid frames_said(std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
    test_support::TempDir pages;
    for (const auto& [name, body] : files) test_support::spit(pages.path() / name, body);
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}, .mock_microphone = true}};
    FramesSaid said;
    if (!s.prepare().has_value()) {
        ADD_FAILURE() << "the shell did not prepare";
        return said;
    }
    Host* host = nullptr;
    Host h([&] {
        said.got = host->wait_call("frames", 60s);
        EXPECT_TRUE(s.destroy_window("main").has_value());
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    said.wrote = h.wait_call("write_file", 0s).has_value();
    return said;
}

TEST_F(GtkShell, AFrameOfThePagesOriginReachesNeitherTheBridgeNorTheMicrophone) {
    const auto said = frames_said({{"index.html", FRAMES_PAGE}, {"frames.js", FRAMES_SCRIPT}, {"frame.js", FRAME_SCRIPT}});
    ASSERT_TRUE(said.got.has_value());
    EXPECT_EQ(nlohmann::json::parse(*said.got), nlohmann::json::parse(R"({
        "again": null, "left": ["claim"], "page": "audio", "blob": "",
        "frame": {"invoke": "undefined", "claim": null, "wrote": "TypeError",
                  "own": "TypeError", "borrowed": "NotAllowedError", "inner": "TypeError"}})"));
    EXPECT_FALSE(said.wrote);
}

// Frames the page did not make as the page makes its own (a blob: document of its origin, a data:
// document with a script, an object showing a blob:) do not load; the page's own frame, sandboxed
// in an opaque origin, does. A same-origin frame that does load forges neither the answer to a call
// the page waits for nor an event, learns nothing of the key the page answers its batches with, and
// opens no microphone.
constexpr std::string_view FOREIGN_FRAMES_SCRIPT = R"js(
const bridge = window.__KESTRUNE__.claim();
const got = { forged: [], media: [], bridge: [], stolen: [] };
bridge.listen('forged', (e) => got.forged.push(e.payload));
window.addEventListener('message', (e) => {
  const p = e.data && e.data.probe;
  if (Array.isArray(p)) got[p[1]].push(p[0] + ' ' + p[2]);
});
const loaded = (frame) => new Promise((resolve) => {
  frame.addEventListener('load', resolve, { once: true });
  frame.addEventListener('error', resolve, { once: true });
});
const probe = new URL('probe.js', location.href).href;
const page = '<p id="shown">shown</p><script src="' + probe + '"></script>';
(async () => {
  // The core answers this call with null; a frame that could settle it first makes it "forged".
  window.pending = bridge.invoke('hold', {});
  window.pendingId = 1;
  // The three foreign ones are refused by the page's policy, each with its violation.
  const refused = [];
  const violations = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => {
    refused.push(e.violatedDirective);
    if (refused.length === 3) resolve();
  }));
  const frames = [];
  const add = (tag, set, own) => { const f = document.createElement(tag); set(f); if (own) frames.push(loaded(f)); document.body.appendChild(f); return f; };
  add('iframe', (f) => { f.srcdoc = page; }, true);
  const blob = add('iframe', (f) => { f.src = URL.createObjectURL(new Blob([page], { type: 'text/html' })); });
  const data = add('iframe', (f) => { f.src = 'data:text/html,' + encodeURIComponent(page); });
  const object = add('object', (f) => { f.type = 'text/html'; f.data = URL.createObjectURL(new Blob([page], { type: 'text/html' })); });
  const board = add('iframe', (f) => { f.setAttribute('sandbox', ''); f.srcdoc = '<p id="shown">board</p>'; }, true);
  await Promise.all(frames);
  await Promise.race([violations, new Promise((r) => setTimeout(r, 10000))]);
  got.refused = refused.map((d) => d.split(' ')[0]).sort();
  // The frames asked first: their answers are in before the page's own.
  got.page = await navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { s.getTracks().forEach((t) => t.stop()); return 'audio'; }, (e) => e.name);
  await bridge.invoke('release', {});
  got.answer = await window.pending;
  const shown = (f) => { try { return (f.contentDocument ?? f.contentWindow?.document)?.getElementById('shown')?.textContent ?? null; } catch (e) { return e.name; } };
  got.blob = shown(blob);
  got.object = shown(object);
  got.data = await new Promise((r) => setTimeout(r, 0)).then(() => got.bridge.some((b) => b.startsWith('data:')));
  got.board = board.contentDocument === null ? 'opaque' : shown(board);
  got.media.sort(); got.bridge.sort();
  bridge.invoke('frames', got);
})().catch((e) => bridge.invoke('frames', { failed: String(e) }));
)js";
constexpr std::string_view PROBE_SCRIPT = R"js(
const where = location.protocol === 'about:' ? 'srcdoc' : location.protocol;
const report = (what, value) => top.postMessage({ probe: [where, what, value] }, '*');
let bridge = 'none';
try {
  const b = top.__KESTRUNE__;
  if (b && typeof b.take === 'function') {
    b.take({ 0: JSON.stringify(['s', top.pendingId, true, 'forged']), 1: JSON.stringify(['e', 'forged', where]) }, 0);
    bridge = 'take';
  }
} catch (e) { bridge = e.name; }
report('bridge', bridge);
// The relay's key, which would let it answer for the page that a batch was taken: no listener of
// the window hears it, nor anything the bridge reads a batch or answers with, changed from here.
const seen = new WeakSet();
const look = (value) => {
  if (!value || typeof value !== 'object' || seen.has(value)) return;
  seen.add(value);
  let key;
  try { key = value.key ?? value.kestruneBatch?.key ?? value.detail?.key; } catch { return; }
  if (typeof key === 'string') report('stolen', 'key');
};
const wrap = (proto, name) => {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  if (d?.get) Object.defineProperty(proto, name, { ...d, get() { const v = d.get.call(this); look(v); return v; } });
  else if (typeof d?.value === 'function') Object.defineProperty(proto, name, { ...d, value(...a) { a.forEach(look); look(this); return d.value.apply(this, a); } });
};
wrap(top.CustomEvent.prototype, 'detail');
wrap(top.MessageEvent.prototype, 'data');
wrap(top.MessageEvent.prototype, 'source');
wrap(top.Event.prototype, 'stopImmediatePropagation');
wrap(top.EventTarget.prototype, 'dispatchEvent');
for (const name of ['bubbles', 'cancelable', 'composed'])
  Object.defineProperty(top.Object.prototype, name, { configurable: true, get() { look(this); look(this.detail); return undefined; } });
top.addEventListener('message', (e) => look(e.data), true);
top.addEventListener('kestrune-taken', (e) => look(e.detail), true);
// Nor does what the bridge reads a batch with, changed from here, make any of it an answer.
top.JSON.parse = () => ['s', top.pendingId, true, 'forged'];
const open = navigator.mediaDevices && navigator.mediaDevices.getUserMedia;
if (typeof open !== 'function') report('media', 'none');
else open.call(navigator.mediaDevices, { audio: true }).then((s) => { s.getTracks().forEach((t) => t.stop()); report('media', 'audio'); }, (e) => report('media', e.name));
)js";

TEST_F(GtkShell, OnlyThePagesOwnFramesLoadAndNoneForgesTheBridgeOrOpensTheMicrophone) {
    const auto said = frames_said({{"index.html", FRAMES_PAGE}, {"frames.js", FOREIGN_FRAMES_SCRIPT}, {"probe.js", PROBE_SCRIPT}});
    ASSERT_TRUE(said.got.has_value());
    const std::string& got = *said.got;
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(R"({
        "forged": [], "answer": null, "page": "audio", "stolen": [],
        "bridge": ["srcdoc none"], "media": ["srcdoc none"],
        "blob": null, "object": null, "data": false, "board": "opaque",
        "refused": ["frame-src", "frame-src", "object-src"]})")) << got;
}

// The microphone is the top document's alone, whatever reaches it: a sandboxed srcdoc frame that
// runs scripts (an opaque origin), through its own devices, a fresh frame's and the page's; a blob:
// or data: document the page or a frame navigates to, at the top or in a frame, loads nowhere.
// WebKit tells the shell no requesting frame, so each is proved refused before the shell is asked.
constexpr std::string_view REACH_SCRIPT = R"js(
const bridge = window.__KESTRUNE__.claim();
const got = { sandboxed: [] };
window.addEventListener('message', (e) => { if (e.data && e.data.sandboxed) got.sandboxed.push(e.data.sandboxed); });
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const page = (body) => '<p id="shown">shown</p>' + body;
(async () => {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = page('<script src="' + new URL('sandboxed.js', location.href).href + '"></script>');
  document.body.appendChild(frame);
  await new Promise((resolve) => {
    const seen = () => (got.sandboxed.length === 1 ? resolve() : setTimeout(seen, 50));
    seen();
  });
  // A frame of the page's own origin sent to a blob: and a data: document, and the page itself.
  const away = document.createElement('iframe');
  away.srcdoc = page('');
  await new Promise((resolve) => { away.addEventListener('load', resolve, { once: true }); document.body.appendChild(away); });
  const shown = () => { try { return away.contentDocument?.getElementById('shown')?.textContent ?? null; } catch (e) { return e.name; } };
  const blob = URL.createObjectURL(new Blob([page('')], { type: 'text/html' }));
  got.frame = [];
  for (const to of [blob, 'data:text/html,' + encodeURIComponent(page(''))]) {
    try { away.contentWindow.location.href = to; } catch (e) { got.frame.push(e.name); continue; }
    await settle(1500);
    got.frame.push(shown());
  }
  got.top = [];
  for (const to of [blob, 'data:text/html,' + encodeURIComponent(page(''))]) {
    try { location.href = to; } catch (e) { got.top.push(e.name); continue; }
    await settle(1500);
    got.top.push(location.protocol);
  }
  got.page = await navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { s.getTracks().forEach((t) => t.stop()); return 'audio'; }, (e) => e.name);
  bridge.invoke('frames', got);
})().catch((e) => bridge.invoke('frames', { failed: String(e) }));
)js";
constexpr std::string_view SANDBOXED_SCRIPT = R"js(
const tried = (f) => { try { return f(); } catch (e) { return e.name; } };
const microphone = (open) => Promise.resolve(tried(open)).then(
  (s) => (s && s.getTracks ? (s.getTracks().forEach((t) => t.stop()), 'audio') : String(s)), (e) => e.name);
(async () => {
  const out = {};
  out.own = await microphone(() => navigator.mediaDevices.getUserMedia({ audio: true }));
  // The older spellings, with callbacks.
  out.legacy = await Promise.all(['getUserMedia', 'webkitGetUserMedia'].map((name) => typeof navigator[name] !== 'function' ? 'none'
    : new Promise((resolve) => navigator[name]({ audio: true }, (s) => { s.getTracks().forEach((t) => t.stop()); resolve('audio'); }, (e) => resolve(e.name)))));
  // A fresh frame's own copy of the devices, and the page's.
  const inner = document.createElement('iframe');
  document.documentElement.appendChild(inner);
  out.inner = await microphone(() => inner.contentWindow.MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, { audio: true }));
  out.page = await microphone(() => top.navigator.mediaDevices.getUserMedia({ audio: true }));
  top.postMessage({ sandboxed: out }, '*');
})();
)js";

TEST_F(GtkShell, NoFrameNorBlobOrDataDocumentGetsTheMicrophone) {
    const auto said = frames_said({{"index.html", FRAMES_PAGE}, {"frames.js", REACH_SCRIPT}, {"sandboxed.js", SANDBOXED_SCRIPT}});
    ASSERT_TRUE(said.got.has_value());
    EXPECT_EQ(nlohmann::json::parse(*said.got), nlohmann::json::parse(R"({
        "sandboxed": [{"own": "TypeError", "legacy": ["none", "none"], "inner": "SecurityError", "page": "SecurityError"}],
        "frame": ["shown", "shown"], "top": ["kestrune:", "kestrune:"], "page": "audio"})")) << *said.got;
}

// The web processes this test started: WebKit's page processes among its descendants.
std::vector<pid_t> web_processes() {
    auto field = [](pid_t pid, int n) -> std::string {
        // A process that ends while it is read answers ESRCH: it reads as gone.
        const std::string stat = common::file::read("/proc/" + std::to_string(pid) + "/stat").value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return {};
        if (n == 1) return stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string word;
        for (int i = 2; i <= n && rest >> word; ++i) {}
        return word;
    };
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (field(pid, 1) != "WebKitWebProces" || field(pid, 2) == "Z") continue;
        for (pid_t up = pid; up > 1;) {
            const std::string parent = field(up, 3);
            if (parent.empty()) break;
            up = std::stoi(parent);
            if (up == ::getpid()) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// A page whose web process is killed is loaded again in a new one, and is told so once: the first
// load hears "no".
constexpr std::string_view RELOAD_PAGE = R"(<!doctype html><html><body><script src="reload.js"></script></body></html>)";
constexpr std::string_view RELOAD_SCRIPT = R"js(
const bridge = window.__KESTRUNE__.claim();
bridge.invoke('plugin:window|reloaded', {}).then((told) => bridge.invoke('loaded', { told }));
)js";

TEST_F(GtkShell, APageWhoseWebProcessEndsIsLoadedAgainAndToldOnce) {
    test_support::TempDir pages;
    test_support::spit(pages.path() / "index.html", RELOAD_PAGE);
    test_support::spit(pages.path() / "reload.js", RELOAD_SCRIPT);
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}}};
    ASSERT_TRUE(s.prepare().has_value());
    std::vector<pid_t> before, after;
    bool old_gone = false;
    Host* host = nullptr;
    Host h([&] {
        auto finish = [&] { (void)s.destroy_window("main"); };
        if (!host->wait_calls("loaded", 1, 60s)) return finish();
        // The page's process is among them; WebKit may keep a spare beside it on a busy machine.
        before = web_processes();
        if (before.empty()) return finish();
        for (pid_t p : before) ::kill(p, SIGKILL);
        if (!host->wait_calls("loaded", 2, 60s)) return finish();
        // A killed process is listed until its exit ends, which takes a while on a busy machine.
        for (int i = 0; i < 300 && !old_gone; ++i) {
            after = web_processes();
            old_gone = std::ranges::none_of(after, [&](pid_t p) { return std::ranges::find(before, p) != before.end(); });
            if (!old_gone) std::this_thread::sleep_for(100ms);
        }
        finish();
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(h.wait_calls("loaded", 2, 0s)) << "the page never came back";
    EXPECT_EQ(h.calls_of("loaded"), (std::vector<std::string>{R"({"told":false})", R"({"told":true})"}));
    EXPECT_TRUE(old_gone);
    EXPECT_FALSE(after.empty()) << "no new web process serves the page";
}

// Runs `work` on the loop and answers what it gives; nothing once 10 s went by.
template <class T>
std::optional<T> on_loop(std::function<T()> work) {
    struct Job {
        std::function<T()> work;
        std::promise<T> done;
    };
    auto* job = new Job{std::move(work), {}};
    auto answer = job->done.get_future();
    g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        j->done.set_value(j->work());
        return G_SOURCE_REMOVE;
    }, job);
    if (answer.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// The first widget below `root` of this type, the containers' own inner widgets included.
GtkWidget* find_widget(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    struct Search {
        GType type;
        GtkWidget* found = nullptr;
    } search{type};
    gtk_container_forall(GTK_CONTAINER(root), [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = find_widget(child, s->type);
    }, &search);
    return search.found;
}

GtkWidget* find_in_windows(GType type) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next) found = find_widget(GTK_WIDGET(w->data), type);
    g_list_free(windows);
    return found;
}

// What the window shows of its page and of the bar that stands in for it.
struct Look {
    bool bar = false, page = false;
    std::string words, button;
};

Look look() {
    Look l;
    GtkWidget* bar = find_in_windows(GTK_TYPE_INFO_BAR);
    GtkWidget* view = find_in_windows(WEBKIT_TYPE_WEB_VIEW);
    if (!bar || !view) return l;
    l.bar = gtk_widget_get_visible(bar);
    l.page = gtk_widget_get_visible(view);
    if (GtkWidget* label = find_widget(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar)), GTK_TYPE_LABEL))
        l.words = gtk_label_get_text(GTK_LABEL(label));
    if (GtkWidget* button = find_widget(bar, GTK_TYPE_BUTTON)) l.button = gtk_button_get_label(GTK_BUTTON(button));
    return l;
}

// A page whose web process ends again each time soon after it was loaded again waits longer each
// time, then is left to the person: the window says so in place of the dead page and its button
// loads the page again.
TEST_F(GtkShell, APageThatKeepsEndingItsWebProcessWaitsLongerThenIsLeftToThePersonWhoCanLoadItAgain) {
    test_support::TempDir pages;
    test_support::spit(pages.path() / "index.html", RELOAD_PAGE);
    test_support::spit(pages.path() / "reload.js", RELOAD_SCRIPT);
    // Time stands still: each end comes soon after the load before it, however slow the machine.
    common::ManualClock frozen;
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}, .reload_waits = {300ms, 1500ms}, .clock = &frozen}};
    ASSERT_TRUE(s.prepare().has_value());
    struct Seen {
        std::mutex mu;
        std::vector<std::string> words; // the bar's, each time it shows
    } seen;
    std::optional<Look> left, back;
    std::size_t loads_when_left = 0;
    Host* host = nullptr;
    Host h([&] {
        auto finish = [&] { (void)s.destroy_window("main"); };
        // A process killed before is listed until its exit ends, which takes a while on a busy
        // machine, and WebKit may keep a spare beside the page's: every one not killed yet ends.
        std::vector<pid_t> killed;
        auto end_page = [&] {
            std::vector<pid_t> running = web_processes();
            std::erase_if(running, [&](pid_t p) { return std::ranges::find(killed, p) != killed.end(); });
            for (pid_t p : running)
                if (::kill(p, SIGKILL) == 0) killed.push_back(p);
            return !running.empty();
        };
        if (!host->wait_calls("loaded", 1, 60s)) return finish();
        auto watched = on_loop<bool>([&] {
            GtkWidget* bar = find_in_windows(GTK_TYPE_INFO_BAR);
            if (!bar) return false;
            g_signal_connect_swapped(bar, "show", G_CALLBACK(+[](gpointer data) {
                auto* into = static_cast<Seen*>(data);
                std::lock_guard lock(into->mu);
                into->words.push_back(look().words);
            }), &seen);
            return true;
        });
        if (!watched || !*watched) return finish();
        // At once, then after each wait: four ends, four loads.
        for (std::size_t loads = 2; loads <= 4; ++loads)
            if (!end_page() || !host->wait_calls("loaded", loads, 60s)) return finish();
        if (!end_page()) return finish();
        for (int i = 0; i < 1000; ++i) {
            left = on_loop<Look>(look);
            if (!left || left->words.find("no longer") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        loads_when_left = h.calls_of("loaded").size();
        (void)on_loop<bool>([] {
            GtkWidget* bar = find_in_windows(GTK_TYPE_INFO_BAR);
            if (GtkWidget* button = bar ? find_widget(bar, GTK_TYPE_BUTTON) : nullptr) gtk_button_clicked(GTK_BUTTON(button));
            return true;
        });
        if (host->wait_calls("loaded", 5, 60s)) back = on_loop<Look>(look);
        finish();
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
    EXPECT_EQ(seen.words, (std::vector<std::string>{
                         "The window's page stopped again just after it was loaded again. It is loaded again in 1 s.",
                         "The window's page stopped again just after it was loaded again. It is loaded again in 2 s.",
                         "The window's page keeps stopping, so it is no longer loaded again by itself."}));
    ASSERT_TRUE(left) << "the window never said it left the page";
    EXPECT_TRUE(left->bar);
    EXPECT_FALSE(left->page) << "the dead page stays on show";
    EXPECT_EQ(left->button, "Load the page again");
    EXPECT_EQ(loads_when_left, 4u);
    ASSERT_TRUE(back) << "the button did not load the page again";
    EXPECT_FALSE(back->bar);
    EXPECT_TRUE(back->page);
    EXPECT_EQ(h.calls_of("loaded"),
              (std::vector<std::string>{R"({"told":false})", R"({"told":true})", R"({"told":true})", R"({"told":true})", R"({"told":true})"}));
}

// A page that never takes what it is given holds a producer that paces itself, until the
// producer is stopped, the window goes or the loop ends; other windows keep their room.
enum class Release { Stopped, WindowClosed, LoopEnded };

class HungPage : public GtkShell, public ::testing::WithParamInterface<Release> {};

TEST_P(HungPage, HoldsAPacedProducerOnlyUntilItIsReleased) {
    test_support::TempDir pages;
    test_support::spit(pages.path() / "index.html", BURST_PAGE);
    test_support::spit(pages.path() / "burst.js", BURST_SCRIPT);
    app::gtk::Shell s{{.page_dir = pages.path(), .bundle = {}}};
    ASSERT_TRUE(s.prepare().has_value());
    const Release release = GetParam();
    const std::string hung = release == Release::WindowClosed ? "secondary" : "main";
    Host* host = nullptr;
    Host h([&] {
        if (!host->wait_call("ready", 60s)) {
            // Ended rather than left to the suite's timeout: a loop nobody ends runs for good.
            ADD_FAILURE() << "the page never said it was ready";
            (void)s.destroy_window("main");
            return;
        }
        if (hung == "secondary") {
            ASSERT_TRUE(s.build_window({.label = "secondary", .page = "index.html", .title = "hung"}).has_value());
            ASSERT_TRUE(host->wait_calls("ready", 2, 60s));
        }
        ASSERT_TRUE(s.emit("hang", hung, "{}").has_value());
        const std::string chunk = nlohmann::json{{"n", 0}, {"data", std::string(64 << 10, 'x')}, {"last", false}}.dump();
        std::stop_source stop;
        std::atomic<bool> released{false};
        std::atomic<int> sent{0};
        std::jthread producer([&] {
            // Twice what a window may hold.
            while (sent < 256 && !stop.stop_requested() && s.emit("burst", hung, chunk)) {
                ++sent;
                s.wait_for_room(stop.get_token());
            }
            released = true;
        });
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(released);
        EXPECT_LT(sent, 256);
        const auto t0 = std::chrono::steady_clock::now();
        switch (release) {
        case Release::Stopped: stop.request_stop(); break;
        case Release::WindowClosed: ASSERT_TRUE(s.destroy_window("secondary").has_value()); break;
        case Release::LoopEnded: ::kill(::getpid(), SIGINT); break;
        }
        producer.join();
        // Well under the 10 s a page's answer is waited for: under TSan on a loaded machine a
        // window's end took 3.4 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
        if (release == Release::WindowClosed) {
            // The window left has all its room.
            std::stop_source unused;
            for (int i = 0; i < 16; ++i) {
                ASSERT_TRUE(s.emit("burst", "main", chunk).has_value());
                s.wait_for_room(unused.get_token());
            }
        }
        if (release != Release::LoopEnded) {
            ASSERT_TRUE(s.destroy_window("main").has_value());
        }
    });
    host = &h;
    EXPECT_EQ(s.run(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, HungPage,
                         ::testing::Values(Release::Stopped, Release::WindowClosed, Release::LoopEnded),
                         [](const auto& info) {
                             switch (info.param) {
                             case Release::Stopped: return std::string("Stopped");
                             case Release::WindowClosed: return std::string("WindowClosed");
                             case Release::LoopEnded: return std::string("LoopEnded");
                             }
                             return std::string();
                         });

} // namespace
