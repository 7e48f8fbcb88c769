// The GTK shell on a display of its own (the tests run under xvfb-run): windows made, focused and
// destroyed from another thread as the core does, the loop's end with a picker open, and the
// global shortcut's key grab.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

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
    void call(app::shell::Call, app::shell::ReplyFn reply) override { reply("null"); }
    void window_event(std::string label, app::shell::WindowEvent event) override {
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
    bool exited_ = false;
};

class GtkShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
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

// A window of the test's own, on the loop's thread, that drags two files out when pulled.
gboolean show_drag_source(gpointer done) {
    GtkWidget* source = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(source), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(source), 60, 60);
    static const GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
    g_signal_connect(source, "drag-data-get", G_CALLBACK(give_uris), nullptr);
    gtk_widget_show_all(source);
    static_cast<std::atomic<bool>*>(done)->store(true);
    return G_SOURCE_REMOVE;
}

TEST_F(GtkShell, FilesDroppedOnAWindowReachTheCoreAsTheirPathsOncePerDrop) {
    auto& s = shell_;
    Host* host = nullptr;
    std::atomic<bool> shown = false;
    Host h([&] {
        g_idle_add(show_drag_source, &shown);
        for (int i = 0; i < 200 && !shown; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(shown);
        std::this_thread::sleep_for(200ms); // mapped by the server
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

} // namespace
