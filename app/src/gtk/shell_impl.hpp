#pragma once
// The window shell's own state, shared by its parts: the loop and its windows (gtk_shell.cpp), the
// message bridge to and from the pages (message_bridge.cpp), the app scheme (scheme_handler.cpp) and
// the file picker (file_picker.cpp). Everything here is the loop thread's unless it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "common/fd.hpp"
#include "gtk/gtk_shell.hpp"
#include "gtk/message_queue.hpp"
#include "gtk/page.hpp"
#include "gtk/reload_backoff.hpp"

namespace app::gtk {

inline constexpr std::string_view LOOP_ENDED = "the event loop has ended";
inline constexpr std::string_view CLOSED_CHANNEL = "receiving on a closed channel";
// Finds the shell from a web view when one of its batches comes back.
inline constexpr const char* SHELL_KEY = "kestrune-shell";

// Calls keep the key order the front end gave when the core keeps it.
using PayloadJson = std::variant_alternative_t<0, shell::Payload>;

// The text, freed.
inline std::string take_gstring(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

struct Window {
    Shell::Impl* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The document on show: a reply goes only to the document that made the call.
    std::uint64_t document = 0;
    bool dropping = false;
    MessageQueue messages;
    // Tells this window and its page's process from later ones when a batch comes back.
    std::uint64_t serial = 0;
    // The page was reloaded after its web process ended, not yet told.
    bool reloaded = false;
    // When the page is loaded again after its web process ended, the load waited for, and the
    // bar that says so in the window with a button to load it at once.
    std::unique_ptr<ReloadBackoff> backoff;
    guint reload_timer = 0;
    GtkWidget* bar = nullptr;
    GtkWidget* bar_text = nullptr;
};

// A batch with a page, until it comes back.
struct Ticket {
    std::string label;
    std::uint64_t serial = 0;
    std::uint64_t batch = 0;
};

// A picker's answer, awaited by the thread that asked for it.
struct PickWait;

struct Shell::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    shell::Host* host = nullptr;
    std::thread::id loop_thread;

    // Work of other threads for the loop.
    std::mutex mu;
    std::deque<std::move_only_function<void()>> queue;
    bool ended = false;
    bool drain_scheduled = false;
    // Bytes of event messages posted and not yet handed to a window, and per window what its
    // queue holds; `room` is told whenever they change.
    std::size_t posted = 0;
    std::map<std::string, std::size_t, std::less<>> held;
    std::condition_variable_any room;

    // The loop's own.
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    common::UniqueFd page_dir;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::uint64_t next_document = 0;
    std::uint64_t next_serial = 0, next_ticket = 0;
    std::map<std::uint64_t, Ticket> tickets;
    // While a drain runs, the messages it queues wait for its end to go as one batch.
    bool draining = false;
    bool tearing_down = false;
    std::map<GtkFileChooserNative*, std::shared_ptr<PickWait>> picks;
    guint selftest_timer = 0;
    unsigned key_code = 0, key_mods = 0;
    bool key_held = false, filter_installed = false;
    int status = 0;
    bool restart = false;

    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }

    bool loop_ended() {
        std::lock_guard lock(mu);
        return ended;
    }

    // Runs `work` on the loop and waits for its result.
    template <class T>
    std::expected<T, std::string> on_loop(std::move_only_function<std::expected<T, std::string>()> work) {
        if (loop_ended()) return std::unexpected(std::string(LOOP_ENDED));
        if (on_loop_thread()) return work();
        std::promise<std::expected<T, std::string>> promise;
        auto future = promise.get_future();
        if (!post([p = std::move(promise), w = std::move(work)]() mutable { p.set_value(w()); }))
            return std::unexpected(std::string(LOOP_ENDED));
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string(LOOP_ENDED));
        }
    }

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // --- the loop and its windows (gtk_shell.cpp)

    bool post(std::move_only_function<void()> work);
    static gboolean drain(gpointer data);
    // Refuses later work; work still queued is dropped, which fails its waiter.
    void end_queue();
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    // The page loaded again in a new web process; `asked` when the person pressed the bar's button.
    static void reload_page(Window& w, bool asked);
    static gboolean on_reload_timer(gpointer data);
    static void on_bar_response(GtkInfoBar*, gint, gpointer data);
    // The page in the window gives way to the bar's words until it is loaded again.
    static void show_bar(Window& w, const std::string& words);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    // The app's own page may open the microphone, which it does only when the person presses
    // Dictate; a camera, the screen or any other page is refused.
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
    // Files dropped from outside reach the core as paths; the page's own drags stay the page's.
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                      guint time, gpointer user);
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    void window_gone(const std::string& label);
    std::expected<void, std::string> make_window(const shell::WindowSpec& wanted);
    std::expected<void, std::string> grab(std::string_view accelerator);
    void ungrab();
    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    // The session drives the app's own window: it gets the main view, never one of its own.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);
    void finish_selftest(const std::string& verdict);
    static gboolean on_selftest_timeout(gpointer data);
    static gboolean on_quit_signal(gpointer);
    static gboolean on_setup(gpointer data);

    // --- the message bridge (message_bridge.cpp)

    // An event for the loop's windows, counted until they have it.
    bool post_event(std::string to, std::string message);
    // Under `mu`.
    bool has_room() const;
    void deliver(std::string_view to, std::string message);
    // The page takes messages in the order they were queued, each whole.
    void hand(Window& w, std::string message);
    void note_held(const Window& w);
    void send(Window& w);
    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer data);
    void batch_done(std::uint64_t ticket);
    // The shell's own call: whether this page was reloaded after its web process ended, true to
    // the first document that asks.
    bool answer_own(Window& w, const PayloadJson& m);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    void message(Window& w, JSCValue* value);

    // --- the app scheme (scheme_handler.cpp)

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    void serve(WebKitURISchemeRequest* request);

    // --- the file picker (file_picker.cpp)

    std::expected<void, std::string> open_picker(shell::Pick kind, std::shared_ptr<PickWait> wait);
    static void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data);
    void close_pickers();
};

} // namespace app::gtk
