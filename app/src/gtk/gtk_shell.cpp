/*
 * Runs the app's windows on one GTK loop and carries calls and events between them and the host.
 * prepare() comes first, on the thread that will call run(); run() then makes the WebKit context
 * and the main window, turns the loop and takes everything down in a fixed order. Calls that touch
 * windows are handed to the loop through on_loop, while GTK and WebKit callbacks get their Window
 * or the Impl as a data pointer and report to the host from there. Window state belongs to the
 * loop; the work queue and `held` are shared between threads under `mu`. Once tearing_down is set,
 * callbacks stop reporting to the host.
 */
#include "gtk/gtk_shell.hpp"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gtk/shell_impl.hpp"

namespace app::gtk {

namespace {

// WebKit starts a web process for the first page: slow machines and sanitizer builds need time.
constexpr guint SELFTEST_SECONDS = 60;
// How often the web process compares its own footprint with its thresholds (WebKit's default: 30).
constexpr double MEMORY_POLL_SECONDS = 120;
// A desktop notification server answers at once; a hung one must not hold the caller for long.
constexpr gint NOTIFY_TIMEOUT_MS = 2000;
// What the window says while its page waits to be loaded again, or once it is left to the person.
constexpr const char* LOAD_AGAIN = "Load the page again";
// Rounds up to whole seconds, so a short wait never reads as 0 s: 1 ms gives 1, 1500 ms gives
// (1500 + 999) / 1000 = 2, and 2000 ms stays 2.
std::string waiting_words(std::chrono::milliseconds after) {
    const auto seconds = (after.count() + 999) / 1000;
    return "The window's page stopped again just after it was loaded again. It is loaded again in " + std::to_string(seconds) +
           " s.";
}
constexpr const char* GAVE_UP_WORDS = "The window's page keeps stopping, so it is no longer loaded again by itself.";

// Frees the error it is given, so the caller must not touch it afterwards. Null is accepted and
// gives the general words.
std::string error_text(GError* error) {
    std::string out = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return out;
}

// A blob: document is none of these: it would share the page's origin, and its bridge with it; a
// data: one is nothing the page shows, in any frame, and would run its own scripts.
bool allowed_navigation(std::string_view uri) { return uri.starts_with(page::ORIGIN) || uri.starts_with("about:"); }

// The modifier masks of an accelerator such as "CmdOrCtrl+Alt+R" and the key's X keysym.
std::expected<std::pair<unsigned, KeySym>, std::string> parse_accelerator(std::string_view accelerator) {
    unsigned mods = 0;
    KeySym key = NoSymbol;
    for (auto part : common::text::split(accelerator, '+')) {
        const std::string word = common::text::ascii_lower(part);
        // "cmdorctrl" is Control here, while "cmd" alone is the Super key, Mod4Mask.
        if (word == "cmdorctrl" || word == "commandorcontrol" || word == "ctrl" || word == "control") mods |= ControlMask;
        else if (word == "alt" || word == "option") mods |= Mod1Mask;
        else if (word == "shift") mods |= ShiftMask;
        else if (word == "super" || word == "meta" || word == "cmd" || word == "command") mods |= Mod4Mask;
        else if (key == NoSymbol && word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])))
            key = XStringToKeysym(word.c_str());
        else return std::unexpected("unsupported shortcut: " + std::string(accelerator));
    }
    // Modifiers alone, as in "Ctrl+Alt", name no key to grab. A key without modifiers passes, with
    // a mask of 0.
    if (key == NoSymbol) return std::unexpected("unsupported shortcut: " + std::string(accelerator));
    return std::pair{mods, key};
}

// The state bits compared when the key is pressed. Caps Lock, Num Lock and the mouse buttons are
// left out, so they cannot spoil a match.
constexpr unsigned SHORTCUT_MODS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

} // namespace

// Hands work to the loop from any thread. False means that the queue has ended and the work will
// not run.
bool Shell::Impl::post(std::move_only_function<void()> work) {
    std::lock_guard lock(mu);
    if (ended) return false;
    queue.push_back(std::move(work));
    // One idle source serves everything queued before it runs: ten posts in a row add a single
    // drain. Its default priority puts it ahead of GTK's redraws and ordinary idle work.
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    }
    return true;
}

gboolean Shell::Impl::drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::move_only_function<void()>> batch;
    {
        std::lock_guard lock(self->mu);
        // The batch is taken out whole so that the work runs without the lock and may itself call
        // post(). The flag is cleared under the same lock: work posted from here on schedules a
        // drain of its own instead of waiting for one that has already passed.
        batch.swap(self->queue);
        self->drain_scheduled = false;
    }
    self->draining = true;
    for (auto& work : batch) {
        // An exception must not unwind through GLib's C frames. It is caught around each piece of
        // work, so a failure does not cost the rest of the batch.
        try {
            work();
        } catch (const std::exception& e) {
            common::log::error("window shell task failed", {{"error", e.what()}});
        }
    }
    self->draining = false;
    // Runs once for each window after the whole batch, not after each piece of work, and with
    // `draining` already cleared.
    for (auto& [_, w] : self->windows) self->send(*w);
    return G_SOURCE_REMOVE;
}

void Shell::Impl::end_queue() {
    // Declared outside the locked block so that the dropped work is destroyed after `mu` is
    // released: the destructors of what it captured may run code that needs the lock.
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mu);
        ended = true;
        dropped.swap(queue);
    }
    // Woken after `ended` is set, so that a waiter looking again sees the end instead of sleeping
    // on.
    room.notify_all();
}

void Shell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Commit is the moment the new document replaces the old one; the earlier load events still
    // belong to the page being left. The number comes from the shell's counter, so a document in
    // another window does not get the same one.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    w->document = ++w->shell->next_document;
    if (w->shell->host && !w->shell->tearing_down) w->shell->host->window_event(w->label, shell::Loaded{});
}

gboolean Shell::Impl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    common::log::warn("page load failed", {{"window", w->label}, {"uri", uri ? uri : ""},
                                           {"error", error ? error->message : ""}});
    // A selftest fails here at once instead of waiting for its timer to run out.
    if (w->shell->options.selftest) w->shell->finish_selftest(std::string("failed: the page did not load: ") +
                                                              (error ? error->message : ""));
    // Leaves the failure to WebKit's own handling, which shows its error page.
    return FALSE;
}

// Runs on the loop when a window's web process is gone. It first resets the window's message
// state, then lets the backoff choose between a reload now, one after a wait, and leaving it to
// the person.
void Shell::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Why it ended is the one clue to a crash, a memory limit or a kill seen later in the log.
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                            : "ended by the shell";
    common::log::warn("web process terminated", {{"window", w->label}, {"reason", why}});
    // What the ended process was running will not come back.
    w->messages.forget_in_flight();
    w->serial = ++w->shell->next_serial;
    w->shell->note_held(*w);
    w->shell->send(*w);
    // For a selftest the ended process is the verdict, so no reload is planned.
    if (w->shell->options.selftest) {
        w->shell->finish_selftest("failed: the web process ended");
        return;
    }
    if (w->shell->tearing_down) return;
    // A new process with the page rebuilt from the core; a page that ends its process again at
    // once waits longer each time rather than being reloaded in a loop, and is at last left to the
    // person, who is told in the window.
    const ReloadPlan plan = w->backoff->ended();
    switch (plan.kind) {
    case ReloadPlan::Kind::now: return reload_page(*w, false);
    case ReloadPlan::Kind::later:
        common::log::warn("web process ended again at once: page reloaded later",
                          {{"window", w->label}, {"after_ms", static_cast<std::int64_t>(plan.after.count())}});
        show_bar(*w, waiting_words(plan.after));
        // A window has one reload timer at most. Overwriting the id of a running one would leave
        // it to fire as well, and the page would be loaded twice.
        if (w->reload_timer) g_source_remove(w->reload_timer);
        w->reload_timer = g_timeout_add(static_cast<guint>(plan.after.count()), on_reload_timer, w);
        return;
    case ReloadPlan::Kind::give_up:
        common::log::warn("web process keeps ending: page left to the person", {{"window", w->label}});
        show_bar(*w, GAVE_UP_WORDS);
        return;
    }
}

// The one way back to a live page, for an immediate reload, a timed one and a click on the bar.
// `asked` is true just for the click, and the backoff is told which kind it was.
void Shell::Impl::reload_page(Window& w, bool asked) {
    // A click during the wait cancels the timer, which would otherwise reload the fresh page a
    // second time.
    if (w.reload_timer) {
        g_source_remove(w.reload_timer);
        w.reload_timer = 0;
    }
    if (asked) w.backoff->asked();
    else w.backoff->loading();
    // Undoes show_bar: the bar goes and the view comes back.
    gtk_widget_hide(w.bar);
    gtk_widget_show(GTK_WIDGET(w.view));
    w.reloaded = true;
    common::log::info("page reloaded after its web process ended", {{"window", w.label}, {"asked", asked}});
    webkit_web_view_reload(w.view);
}

gboolean Shell::Impl::on_reload_timer(gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The source is removed by this callback's return value. With the id still set, reload_page
    // would remove it first and GLib would then be handling a source already gone.
    w->reload_timer = 0;
    reload_page(*w, false);
    return G_SOURCE_REMOVE;
}

// The response id is not looked at: the bar has a single button, and whatever response it gives
// means a reload.
void Shell::Impl::on_bar_response(GtkInfoBar*, gint, gpointer data) { reload_page(*static_cast<Window*>(data), true); }

// Swaps the view for the bar, with the bar's text set before it is seen. reload_page swaps them
// back.
void Shell::Impl::show_bar(Window& w, const std::string& words) {
    gtk_label_set_text(GTK_LABEL(w.bar_text), words.c_str());
    // The ended page's last picture answers no click: it is not left on show.
    gtk_widget_hide(GTK_WIDGET(w.view));
    gtk_widget_show(w.bar);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit, which by default goes ahead.
// So a link that wants a new window is dropped, a move to "about:blank" goes on, and one to an
// https page is logged and refused.
gboolean Shell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // What is left is the decision about a response, which WebKit takes itself.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && allowed_navigation(uri)) return FALSE;
    common::log::warn("navigation refused", {{"uri", uri ? uri : ""}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean Shell::Impl::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // Other kinds of request are left to WebKit's default, which is to deny them.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    // A request is judged as a whole: one for microphone and camera together is refused, not cut
    // down to the microphone.
    const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                                 !webkit_user_media_permission_is_for_video_device(media) &&
                                 !webkit_user_media_permission_is_for_display_device(media);
    if (microphone_only && uri && std::string_view(uri).starts_with(page::ORIGIN)) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    common::log::warn("media capture refused", {{"uri", uri ? uri : ""}});
    webkit_permission_request_deny(request);
    return TRUE;
}

// The first half of a file drop: it claims a drop that offers a URI list and asks for the data,
// which reaches on_drag_data_received. A drop without such a list, plain text for instance, is
// left to WebKit's own handler.
gboolean Shell::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uris) {
            // Set before the data is asked for, because the receiver tells a drop's data from a
            // passing drag's by this flag alone.
            w->dropping = true;
            gtk_drag_get_data(widget, ctx, uris, time);
            return TRUE;
        }
    return FALSE;
}

void Shell::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
    auto* w = static_cast<Window*>(user);
    if (!w->dropping) return; // the view asks for data while a drag moves over it
    w->dropping = false;
    // Keeps WebKit's own handler, which would run next, from taking the same drop into the page.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    shell::Dropped drop;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u)
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) drop.paths.push_back(take_gstring(path));
        g_strfreev(uris);
    }
    // Sent even when no path was found, so that the source learns the drop is over. The first flag
    // reports success, the second tells the source not to delete its data.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    if (!drop.paths.empty() && !w->shell->tearing_down) w->shell->host->window_event(w->label, std::move(drop));
}

// A close asked of the page (a driven session's end, the page's own close) closes its window as a
// person's click does: the last one ends the app through its exit path. Left unanswered, a
// driver that ends its session kills the app, and its terminals' last output is never written.
void Shell::Impl::on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->shell->tearing_down) gtk_widget_destroy(w->window);
}

// Reached however the window ends: a person's click, the page's close, destroy_window or the
// teardown in run(). The bookkeeping therefore lives behind this signal and not in the callers.
void Shell::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_gone(w->label);
}

void Shell::Impl::window_gone(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    // `label` may be a reference into this very Window, as it is from on_destroy. The local
    // pointer keeps both alive until the return, while lookups by label already find nothing.
    std::unique_ptr<Window> w = std::move(it->second);
    windows.erase(it);
    {
        std::lock_guard lock(mu);
        // `held` is shared with other threads, hence the lock. Waiters are woken once the entry is
        // gone, so that they check again.
        held.erase(label);
    }
    room.notify_all();
    // The timer carries a pointer to the Window, which is freed at the end of this method.
    if (w->reload_timer) g_source_remove(w->reload_timer);
    // The content manager and the view are reference counted and can outlive the Window, so their
    // handlers must not keep pointing at it.
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    // The view may outlive the shell while its page still runs batches.
    g_object_set_data(G_OBJECT(w->view), SHELL_KEY, nullptr);
    // Drops the reference that make_window got when it created the content manager.
    g_object_unref(w->content);
    // During teardown the loop has already been told to quit, and the host hears of no more window
    // events.
    if (tearing_down) return;
    host->window_event(label, shell::Destroyed{});
    if (windows.empty()) gtk_main_quit(); // the app lives as long as one of its windows
}

// Builds a window from the inside out: scripts and message handler, view, bar, then the toplevel.
// Both refusals come before anything is created, so they leave nothing to undo.
std::expected<void, std::string> Shell::Impl::make_window(const shell::WindowSpec& wanted) {
    if (tearing_down) return std::unexpected(std::string(LOOP_ENDED));
    if (find(wanted.label)) return std::unexpected("a window labelled " + wanted.label + " already exists");
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = wanted.label;
    // A window has a document number before its first page commits; on_load_changed replaces it
    // with a higher one.
    w->document = ++next_document;
    w->serial = ++next_serial;
    w->content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(page::bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The content manager takes its own reference, so the script is released straight after it is
    // added.
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    // Unlike the bridge and the relay, which go into the top frame only, this script runs in every
    // frame.
    WebKitUserScript* frames = webkit_user_script_new(std::string(page::frames_script()).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, frames);
    webkit_user_script_unref(frames);
    // The handler is seen only in a world of the shell's own, where nothing but the relay runs,
    // and only in the top frame of an app document: a frame inside the page cannot post to it.
    const std::string world(page::BRIDGE_WORLD), app_pages = std::string(page::ORIGIN) + "*";
    const char* const allowed[] = {app_pages.c_str(), nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        std::string(page::relay_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allowed, nullptr);
    webkit_user_content_manager_add_script(w->content, relay);
    webkit_user_script_unref(relay);
    // The detail after "::" must equal the handler name registered below, or no message arrives.
    // It is connected first, so no message can come before there is a listener.
    g_signal_connect(w->content, "script-message-received::kestrune", G_CALLBACK(on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_in_world(w->content, "kestrune", world.c_str());

    // The context, content manager, policy and automation flag can be given to a view only at
    // construction, which is why setters are not used.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                           "user-content-manager", w->content, "default-content-security-policy",
                                           std::string(page::content_security_policy()).c_str(),
                                           "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                           nullptr));
    // A bare pointer that keeps nothing alive; window_gone sets it to null when the Window goes.
    g_object_set_data(G_OBJECT(w->view), SHELL_KEY, this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());
    if (wanted.min_width > 0 || wanted.min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(w->view), wanted.min_width, wanted.min_height);

    // The options can supply another clock and other waits; without a clock the system's is used.
    w->backoff = std::make_unique<ReloadBackoff>(options.clock ? *options.clock : common::SystemClock::instance(), options.reload_waits);
    w->bar = gtk_info_bar_new_with_buttons(LOAD_AGAIN, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(w->bar), GTK_MESSAGE_WARNING);
    w->bar_text = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(w->bar_text), TRUE);
    gtk_widget_show(w->bar_text);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(w->bar))), w->bar_text);
    // gtk_widget_show_all at the end would otherwise put up the bar with no words in it. It passes
    // over the bar's children too, so the label is shown by hand.
    gtk_widget_set_no_show_all(w->bar, TRUE);
    g_signal_connect(w->bar, "response", G_CALLBACK(on_bar_response), w.get());
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), w->bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(w->view), TRUE, TRUE, 0);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), wanted.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), wanted.width, wanted.height);
    gtk_container_add(GTK_CONTAINER(w->window), column);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

    const std::string address = std::string(page::ORIGIN) + wanted.page;
    // The map takes over the pointer but the Window stays at the same address, so this reference
    // and the data pointers given to the signals remain valid.
    Window& made = *w;
    windows.emplace(wanted.label, std::move(w));
    // Loading starts once the window is in the map, so that whatever the page sets off can find it
    // by its label.
    webkit_web_view_load_uri(made.view, address.c_str());
    gtk_widget_show_all(made.window);
    return {};
}

// Makes this accelerator the one global shortcut, replacing the one before. The X11 check comes
// first because everything after it speaks to the X server directly.
std::expected<void, std::string> Shell::Impl::grab(std::string_view accelerator) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return std::unexpected(std::string("global shortcuts need an X11 display"));
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const unsigned code = XKeysymToKeycode(x, parsed->second);
    if (!code) return std::unexpected("no key for the shortcut " + std::string(accelerator));
    // The old shortcut is given up only now, so a misspelt accelerator or one without a key leaves
    // it working. If the X server then refuses the new one, no shortcut is left.
    ungrab();
    // A grab holds for one exact modifier state: the same keys with Caps Lock or Num Lock on
    // are grabbed too.
    const ::Window root = DefaultRootWindow(x);
    // The X server reports errors later, and GDK ends the program on one that is not trapped. The
    // pop waits for the replies and returns the error code, or 0.
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(x, static_cast<int>(code), parsed->first | lock, root, False, GrabModeAsync, GrabModeAsync);
    if (int failure = gdk_x11_display_error_trap_pop(display)) {
        // Some of the four grabs may have succeeded. ungrab() works from these two fields, so they
        // are filled in first to have all four released.
        key_code = code;
        key_mods = parsed->first;
        ungrab();
        return std::unexpected(failure == BadAccess ? std::string("the shortcut is taken by another application")
                                                    : "the X server refused the shortcut (error " +
                                                          std::to_string(failure) + ")");
    }
    // With this a held key sends repeated presses with no releases between them, which lets
    // on_x_event recognise repeats by key_held.
    XkbSetDetectableAutoRepeat(x, True, nullptr);
    key_code = code;
    key_mods = parsed->first;
    key_held = false;
    // Null stands for the events of all windows. The filter is added once and stays through later
    // grabs until run() removes it.
    if (!filter_installed) {
        gdk_window_add_filter(nullptr, on_x_event, this);
        filter_installed = true;
    }
    return {};
}

void Shell::Impl::ungrab() {
    // A key code of 0 stands for no grab, so this may be called at any time, also twice or before
    // the first grab.
    if (!key_code) return;
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XUngrabKey(x, static_cast<int>(key_code), key_mods | lock, DefaultRootWindow(x));
    gdk_x11_display_error_trap_pop_ignored(display);
    key_code = 0;
}

// Sees X events before GDK does. GDK_FILTER_CONTINUE passes an event on, GDK_FILTER_REMOVE uses it
// up. Holding the key gives press, press, release, of which the host hears shortcut(true) once and
// then shortcut(false).
GdkFilterReturn Shell::Impl::on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* e = static_cast<XEvent*>(native);
    if ((e->type != KeyPress && e->type != KeyRelease) || !self->key_code || e->xkey.keycode != self->key_code)
        return GDK_FILTER_CONTINUE;
    const bool pressed = e->type == KeyPress;
    // The grab holds the keyboard until the key goes up, whatever modifiers were let go first.
    if (pressed && (e->xkey.state & SHORTCUT_MODS) != self->key_mods) return GDK_FILTER_CONTINUE;
    if (pressed == self->key_held) return GDK_FILTER_REMOVE; // a repeat of a held key
    self->key_held = pressed;
    if (!self->tearing_down) self->host->shortcut(pressed);
    return GDK_FILTER_REMOVE;
}

void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kestrune-agent");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // `data` is the Impl, handed on so that on_automation_view can look up the main window.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// The driver is given the view already on show in the main window, not a new one, and null once
// that window is gone.
WebKitWebView* Shell::Impl::on_automation_view(WebKitAutomationSession*, gpointer data) {
    Window* main = static_cast<Impl*>(data)->find("main");
    return main ? main->view : nullptr;
}

// The first verdict counts, since tearing_down turns later ones away. "passed" gives exit status
// 0; other text is printed to stderr and gives 1.
void Shell::Impl::finish_selftest(const std::string& verdict) {
    if (tearing_down) return;
    if (verdict == "passed") {
        std::printf("kestrune-agent: selftest passed\n");
        status = 0;
    } else {
        std::fprintf(stderr, "kestrune-agent: selftest %s\n", verdict.c_str());
        status = 1;
    }
    std::fflush(nullptr);
    // Set before the loop is asked to quit, so that callbacks still to come leave the host alone.
    tearing_down = true;
    gtk_main_quit();
}

gboolean Shell::Impl::on_selftest_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The source ends with this call; a zero id keeps run() from removing it again.
    self->selftest_timer = 0;
    self->finish_selftest("failed: no verdict in time");
    return G_SOURCE_REMOVE;
}

// GLib calls this from the loop and not inside the signal handler, so GTK may be used here. The
// source is kept, because run() removes it by its id.
gboolean Shell::Impl::on_quit_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

gboolean Shell::Impl::on_setup(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->host->setup();
    return G_SOURCE_REMOVE;
}

Shell::Shell(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
Shell::~Shell() = default;

std::expected<void, std::string> Shell::prepare() {
    // The calling thread is recorded as the loop's own, so run() has to be called on it too.
    impl_->loop_thread = std::this_thread::get_id();
    static std::once_flag named;
    // Both names belong to the process, and GLib warns when the application name is set twice, so
    // a second Shell leaves them alone.
    std::call_once(named, [] {
        g_set_prgname("kestrune-agent");
        g_set_application_name("Kestrune Agent");
    });
    // The global shortcut is an X key grab: X first, where both are offered.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the display") + (display ? std::string(" ") + display : ""));
    }
    if (impl_->options.page_dir) {
        // The folder is opened once and kept as a descriptor. O_DIRECTORY makes a plain file fail
        // here, and O_CLOEXEC keeps the descriptor from child programs.
        int fd = ::open(impl_->options.page_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected("cannot open the front-end folder " + impl_->options.page_dir->string() + ": " +
                                   std::strerror(errno));
        impl_->page_dir.reset(fd);
    }
    return {};
}

int Shell::run(shell::Host& host) {
    Impl& s = *impl_;
    // Set before any window exists, since the callbacks use it.
    s.host = &host;
    // The web process measures its own footprint from /proc/self/smaps every 30 s by default: a
    // walk of its ~1 900 mappings, 20-40 ms of its main thread each time, a third of what an idle
    // page spent. Past its thresholds (a third and half of 3 GB) that measure only frees caches
    // sooner; the system's own memory pressure still reaches it within a second (the UI process
    // reads /proc/meminfo every second).
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, MEMORY_POLL_SECONDS);
    // The memory settings are a construct-only property, so they cannot be put on a context that
    // already exists.
    s.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    webkit_web_context_register_uri_scheme(s.context, std::string(page::SCHEME).c_str(), Impl::on_scheme_request, &s,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page::SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page::SCHEME).c_str());
    // Automation has to be allowed on the context as well as flagged on the view, which
    // make_window does from the same option.
    if (s.options.automation) {
        webkit_web_context_set_automation_allowed(s.context, TRUE);
        g_signal_connect(s.context, "automation-started", G_CALLBACK(Impl::on_automation_started), &s);
    }
    s.settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(s.settings, FALSE);
    if (s.options.selftest) webkit_settings_set_enable_write_console_messages_to_stdout(s.settings, TRUE);
    // Dictation records the microphone through getUserMedia.
    webkit_settings_set_enable_media_stream(s.settings, TRUE);
    if (s.options.mock_microphone) webkit_settings_set_enable_mock_capture_devices(s.settings, TRUE);

    // Without a main window the loop is never turned, but the teardown below still runs, so both
    // outcomes end the same way.
    int exit_status = 0;
    if (auto made = s.make_window({.label = "main", .page = "index.html", .title = "Kestrune Agent v2",
                                   .width = 1280, .height = 800});
        !made) {
        std::fprintf(stderr, "kestrune-agent: the main window could not be made: %s\n", made.error().c_str());
        exit_status = 1;
    } else {
        // The core's setup runs once the loop turns, as the loop's first work.
        g_idle_add_full(G_PRIORITY_HIGH, Impl::on_setup, &s, nullptr);
        const guint sigint = g_unix_signal_add(SIGINT, Impl::on_quit_signal, nullptr);
        const guint sigterm = g_unix_signal_add(SIGTERM, Impl::on_quit_signal, nullptr);
        if (s.options.selftest) s.selftest_timer = g_timeout_add_seconds(SELFTEST_SECONDS, Impl::on_selftest_timeout, &s);
        gtk_main();
        g_source_remove(sigint);
        g_source_remove(sigterm);
        // The id is 0 when there was no timer or it has already fired.
        if (s.selftest_timer) g_source_remove(s.selftest_timer);
        exit_status = s.status;
    }

    // Nothing reaches the core from the windows any more; its threads' waits on the loop fail.
    s.tearing_down = true;
    // A thread blocked in pick() is woken only by an answer, so the pickers are closed before the
    // host is told. With tearing_down set, open_picker refuses new ones.
    s.close_pickers();
    s.end_queue();
    // Comes after the pickers are answered and the queue is ended, so by now no thread is left
    // waiting for a chooser.
    host.exiting();

    s.ungrab();
    if (s.filter_installed) gdk_window_remove_filter(nullptr, Impl::on_x_event, &s);
    // Destroying a window runs window_gone, which erases it from `windows`. The widgets are
    // collected first, as the erase would invalidate the iterator of a loop over the map.
    std::vector<GtkWidget*> open;
    for (auto& [_, w] : s.windows) open.push_back(w->window);
    for (GtkWidget* w : open) gtk_widget_destroy(w);
    g_object_unref(s.settings);
    g_object_unref(s.context);
    return exit_status;
}

// Runs on the calling thread, which waits for the server's answer up to the timeout. The loop is
// not involved beyond the check that it has not ended.
std::expected<void, std::string> Shell::notify(std::string_view title, std::string_view body) {
    if (impl_->loop_ended()) return std::unexpected(std::string(LOOP_ENDED));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected("no session bus: " + error_text(error));
    // D-Bus strings are UTF-8.
    const std::string summary = common::text::utf8_lossy(title), text = common::text::utf8_lossy(body);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 asks for a new notification instead of replacing an earlier one, and the -1 leaves its
    // lifetime to the server. g_variant_new uses up both builders, so they need no clearing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Kestrune Agent", 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    // A timeout or a missing server ends up here; error_text also frees the error.
    if (!reply) return std::unexpected(error_text(error));
    g_variant_unref(reply);
    return {};
}

// False also when the loop could not be asked, so it does not prove that the window is gone. The
// label is copied into the task, which then does not rest on the caller's view.
bool Shell::window_exists(std::string_view label) {
    return impl_
        ->on_loop<bool>([this, label = std::string(label)]() -> std::expected<bool, std::string> {
            return impl_->find(label) != nullptr;
        })
        .value_or(false);
}

std::expected<void, std::string> Shell::build_window(const shell::WindowSpec& wanted) {
    return impl_->on_loop<void>([this, wanted]() { return impl_->make_window(wanted); });
}

std::expected<void, std::string> Shell::quit(int status, bool restart) {
    return impl_->on_loop<void>([this, status, restart]() -> std::expected<void, std::string> {
        // Both values are stored before the loop is told to quit: run() reads the status as soon
        // as gtk_main returns.
        impl_->status = status;
        impl_->restart = restart;
        gtk_main_quit();
        return {};
    });
}

// Meant to be read after run() has returned; the Impl keeps the value for as long as the Shell
// lives.
bool Shell::restart_requested() const { return impl_->restart; }

std::expected<void, std::string> Shell::focus_window(std::string_view label) {
    return impl_->on_loop<void>([this, label = std::string(label)]() -> std::expected<void, std::string> {
        Window* w = impl_->find(label);
        if (!w) return std::unexpected("no window labelled " + label);
        // Also brings back a minimised window, besides raising it and giving it the focus.
        gtk_window_present(GTK_WINDOW(w->window));
        return {};
    });
}

std::expected<void, std::string> Shell::destroy_window(std::string_view label) {
    return impl_->on_loop<void>([this, label = std::string(label)]() -> std::expected<void, std::string> {
        Window* w = impl_->find(label);
        if (!w) return std::unexpected("no window labelled " + label);
        // The destroy signal is handled before this call returns, so the label is free again
        // afterwards. Destroying the last window ends the loop.
        gtk_widget_destroy(w->window); // the destroy handler reports it to the core
        return {};
    });
}

std::expected<void, std::string> Shell::register_shortcut(std::string_view accelerator) {
    return impl_->on_loop<void>(
        [this, accelerator = std::string(accelerator)]() { return impl_->grab(accelerator); });
}

std::expected<bool, std::string> Shell::hold_activity(std::uint64_t, std::string_view) {
    // False is a plain answer that nothing is held, not a failure; both arguments are ignored.
    return false; // Linux does not throttle a hidden window's process
}

} // namespace app::gtk
