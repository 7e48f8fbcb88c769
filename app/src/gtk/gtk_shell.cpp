#include "gtk/gtk_shell.hpp"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gtk/page.hpp"
#include "gtk/message_queue.hpp"

namespace app::gtk {

namespace {

constexpr std::string_view LOOP_ENDED = "the event loop has ended";
constexpr std::string_view CLOSED_CHANNEL = "receiving on a closed channel";
// WebKit starts a web process for the first page: slow machines and sanitizer builds need time.
constexpr guint SELFTEST_SECONDS = 60;
// How often the web process compares its own footprint with its thresholds (WebKit's default: 30).
constexpr double MEMORY_POLL_SECONDS = 120;
// A desktop notification server answers at once; a hung one must not hold the caller for long.
constexpr gint NOTIFY_TIMEOUT_MS = 2000;
// What one window may hold of the messages sent to it and not yet taken by its page before a
// producer that paces itself (a terminal's reader) waits.
constexpr std::size_t WINDOW_ROOM = 8u << 20;
// Finds the shell from a web view when one of its batches comes back.
constexpr const char* SHELL_KEY = "kestrune-shell";
// The page asks the shell itself whether it was reloaded after its web process ended.
constexpr std::string_view RELOADED_CALL = "plugin:window|reloaded";
// A web process that ends again this soon after a reload leaves its page as it is.
constexpr gint64 RELOAD_AGAIN_US = 10'000'000;

// Calls keep the key order the front end gave when the core keeps it.
using PayloadJson = std::variant_alternative_t<0, shell::Payload>;

std::expected<PayloadJson, std::string> parse_message(std::string_view text) {
    if constexpr (std::is_same_v<PayloadJson, nlohmann::ordered_json>) return common::json::parse_ordered(text);
    else return common::json::parse(text);
}

std::string take_gstring(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string error_text(GError* error) {
    std::string out = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return out;
}

// A blob: document is none of these: it would share the page's origin, and its bridge with it.
bool allowed_navigation(std::string_view uri) {
    return uri.starts_with(page::ORIGIN) || uri.starts_with("about:") || uri.starts_with("data:");
}

// The modifier masks of an accelerator such as "CmdOrCtrl+Alt+R" and the key's X keysym.
std::expected<std::pair<unsigned, KeySym>, std::string> parse_accelerator(std::string_view accelerator) {
    unsigned mods = 0;
    KeySym key = NoSymbol;
    for (auto part : common::text::split(accelerator, '+')) {
        const std::string word = common::text::ascii_lower(part);
        if (word == "cmdorctrl" || word == "commandorcontrol" || word == "ctrl" || word == "control") mods |= ControlMask;
        else if (word == "alt" || word == "option") mods |= Mod1Mask;
        else if (word == "shift") mods |= ShiftMask;
        else if (word == "super" || word == "meta" || word == "cmd" || word == "command") mods |= Mod4Mask;
        else if (key == NoSymbol && word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])))
            key = XStringToKeysym(word.c_str());
        else return std::unexpected("unsupported shortcut: " + std::string(accelerator));
    }
    if (key == NoSymbol) return std::unexpected("unsupported shortcut: " + std::string(accelerator));
    return std::pair{mods, key};
}

constexpr unsigned SHORTCUT_MODS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct PickWait {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::expected<std::optional<std::vector<std::string>>, std::string> result;

    void answer(std::expected<std::optional<std::vector<std::string>>, std::string> r) {
        {
            std::lock_guard lock(mu);
            if (answered) return;
            result = std::move(r);
            answered = true;
        }
        cv.notify_all();
    }
};

} // namespace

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
    // The page was reloaded after its web process ended, not yet told; when that was (µs).
    bool reloaded = false;
    gint64 reloaded_at = 0;
};

// A batch with a page, until it comes back.
struct Ticket {
    std::string label;
    std::uint64_t serial = 0;
    std::uint64_t batch = 0;
};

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

    bool post(std::move_only_function<void()> work) {
        std::lock_guard lock(mu);
        if (ended) return false;
        queue.push_back(std::move(work));
        if (!drain_scheduled) {
            drain_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
        }
        return true;
    }

    static gboolean drain(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::deque<std::move_only_function<void()>> batch;
        {
            std::lock_guard lock(self->mu);
            batch.swap(self->queue);
            self->drain_scheduled = false;
        }
        self->draining = true;
        for (auto& work : batch) {
            try {
                work();
            } catch (const std::exception& e) {
                common::log::error("window shell task failed", {{"error", e.what()}});
            }
        }
        self->draining = false;
        for (auto& [_, w] : self->windows) self->send(*w);
        return G_SOURCE_REMOVE;
    }

    // Refuses later work; work still queued is dropped, which fails its waiter.
    void end_queue() {
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(mu);
            ended = true;
            dropped.swap(queue);
        }
        room.notify_all();
    }

    // An event for the loop's windows, counted until they have it.
    bool post_event(std::string to, std::string message) {
        const std::size_t bytes = message.size();
        std::lock_guard lock(mu);
        if (ended) return false;
        posted += bytes;
        queue.push_back([this, to = std::move(to), message = std::move(message), bytes]() mutable {
            {
                std::lock_guard counted(mu);
                posted -= bytes;
            }
            deliver(to, std::move(message));
        });
        if (!drain_scheduled) {
            drain_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
        }
        return true;
    }

    // Under `mu`.
    bool has_room() const {
        std::size_t most = 0;
        for (const auto& [_, bytes] : held) most = std::max(most, bytes);
        return posted + most <= WINDOW_ROOM;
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

    void deliver(std::string_view to, std::string message) {
        std::vector<Window*> targets;
        for (auto& [label, w] : windows)
            if (to == shell::ALL_WINDOWS || label == to) targets.push_back(w.get());
        for (std::size_t i = 0; i < targets.size(); ++i)
            hand(*targets[i], i + 1 == targets.size() ? std::move(message) : message);
    }

    // The page takes messages in the order they were queued, each whole.
    void hand(Window& w, std::string message) {
        w.messages.add(std::move(message));
        note_held(w);
        if (!draining) send(w);
    }

    void note_held(const Window& w) {
        {
            std::lock_guard lock(mu);
            held[w.label] = w.messages.held();
        }
        room.notify_all();
    }

    void send(Window& w) {
        const std::string_view body = page::batch_function();
        while (auto batch = w.messages.take()) {
            const std::uint64_t ticket = ++next_ticket;
            tickets.emplace(ticket, Ticket{w.label, w.serial, batch->id});
            // WebKit copies the arguments and takes no reference: a floating one would keep every
            // batch, and its serialized copy, for the life of the process.
            GVariant* arguments = g_variant_ref_sink(page::batch_arguments(batch->messages));
            webkit_web_view_call_async_javascript_function(w.view, body.data(), static_cast<gssize>(body.size()),
                                                           arguments, nullptr, nullptr, nullptr, on_batch_done,
                                                           GSIZE_TO_POINTER(ticket));
            g_variant_unref(arguments);
        }
    }

    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
        if (error) g_error_free(error); // the page's own fault, or its document gone
        if (auto* self = static_cast<Impl*>(g_object_get_data(view, SHELL_KEY)))
            self->batch_done(GPOINTER_TO_SIZE(data));
    }

    void batch_done(std::uint64_t ticket) {
        auto it = tickets.find(ticket);
        if (it == tickets.end()) return;
        const Ticket t = std::move(it->second);
        tickets.erase(it);
        Window* w = find(t.label);
        if (!w || w->serial != t.serial) return;
        w->messages.done(t.batch);
        note_held(*w);
        send(*w);
    }

    // --- the app scheme

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        auto refuse = [&](std::string why) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        };
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!uri || !std::string_view(uri).starts_with(page::ORIGIN)) return refuse("not an app address");
        const char* raw = webkit_uri_scheme_request_get_path(request);
        // An escaped "/" or NUL gives nothing: no name of ours holds one.
        gchar* unescaped = g_uri_unescape_string(raw ? raw : "", "/");
        if (!unescaped) return refuse("not found");
        const auto relative = page::relative_path(take_gstring(unescaped));
        if (!relative) return refuse("not found");

        std::string body;
        std::string type = "text/html";
        if (options.selftest && *relative == "selftest.js") {
            body = page::selftest_script();
            type = "text/javascript";
        } else if (options.selftest || (!page_dir && options.bundle.empty())) {
            if (*relative != "index.html") return refuse("not found: " + *relative);
            body = options.selftest ? page::selftest_page() : page::placeholder_page();
        } else if (!page_dir) {
            auto found = page::find(options.bundle, *relative);
            if (!found) return refuse("not found: " + *relative);
            body = *found;
            type = page::mime_type(*relative);
        } else {
            auto read = page::read_beneath(page_dir.get(), *relative);
            if (!read) return refuse(*relative + ": " + std::strerror(read.error()));
            body = std::move(*read);
            type = page::mime_type(*relative);
        }
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // --- calls from the page

    // The shell's own call: whether this page was reloaded after its web process ended, true to
    // the first document that asks.
    bool answer_own(Window& w, const PayloadJson& m) {
        auto cmd = m.find("cmd");
        auto id = m.find("id");
        if (cmd == m.end() || !cmd->is_string() || cmd->template get<std::string>() != RELOADED_CALL) return false;
        if (id == m.end() || !id->is_number_unsigned()) return false;
        const bool told = std::exchange(w.reloaded, false);
        hand(w, page::settle_message(id->template get<std::uint64_t>(), true, told ? "true" : "false"));
        return true;
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<Window*>(data);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
        w->shell->message(*w, value);
    }

    void message(Window& w, JSCValue* value) {
        // Only the top document of the app scheme reaches the core: navigation elsewhere is refused,
        // frames inside it cannot reach the handler, and a message of any other document is dropped.
        const char* uri = webkit_web_view_get_uri(w.view);
        if (!uri || !std::string_view(uri).starts_with(page::ORIGIN)) {
            common::log::warn("bridge message refused: not an app page", {{"window", w.label}});
            return;
        }
        if (!jsc_value_is_string(value)) return;
        auto parsed = parse_message(take_gstring(jsc_value_to_string(value)));
        if (!parsed || !parsed->is_object()) {
            common::log::warn("malformed bridge message", {{"window", w.label}});
            return;
        }
        const auto& m = *parsed;
        if (answer_own(w, m)) return;
        if (auto verdict = m.find("selftest"); verdict != m.end()) {
            if (options.selftest && verdict->is_string()) finish_selftest(verdict->template get<std::string>());
            return;
        }
        auto id = m.find("id");
        auto cmd = m.find("cmd");
        if (id == m.end() || !id->is_number_unsigned() || cmd == m.end() || !cmd->is_string()) {
            common::log::warn("malformed bridge message", {{"window", w.label}});
            return;
        }
        shell::Call call;
        call.cmd = cmd->template get<std::string>();
        call.window = w.label;
        if (auto bytes = m.find("bytes"); bytes != m.end() && bytes->is_array()) {
            shell::Bytes body;
            for (const auto& b : *bytes)
                if (b.is_number_unsigned() && b.template get<std::uint64_t>() < 256)
                    body.data.push_back(static_cast<char>(b.template get<std::uint64_t>()));
            call.payload = std::move(body);
        } else if (auto args = m.find("args"); args != m.end()) {
            call.payload = *args;
        }
        host->call(std::move(call), [this, label = w.label, document = w.document,
                                     id = id->template get<std::uint64_t>()](shell::Reply reply) mutable {
            post([this, label = std::move(label), document, id, reply = std::move(reply)] {
                Window* target = find(label);
                if (!target || target->document != document) return; // that page is gone
                hand(*target, page::settle_message(id, reply.has_value(), reply ? *reply : reply.error()));
            });
        });
    }

    // --- windows

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) w->document = ++w->shell->next_document;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* w = static_cast<Window*>(data);
        common::log::warn("page load failed", {{"window", w->label}, {"uri", uri ? uri : ""},
                                               {"error", error ? error->message : ""}});
        if (w->shell->options.selftest) w->shell->finish_selftest(std::string("failed: the page did not load: ") +
                                                                  (error ? error->message : ""));
        return FALSE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* w = static_cast<Window*>(data);
        common::log::warn("web process terminated", {{"window", w->label}});
        // What the ended process was running will not come back.
        w->messages.forget_in_flight();
        w->serial = ++w->shell->next_serial;
        w->shell->note_held(*w);
        w->shell->send(*w);
        if (w->shell->options.selftest) {
            w->shell->finish_selftest("failed: the web process ended");
            return;
        }
        if (w->shell->tearing_down) return;
        // A new process with the page rebuilt from the core; a page that ends its process again at
        // once is left as it is rather than reloaded in a loop.
        const gint64 now = g_get_monotonic_time();
        if (w->reloaded_at != 0 && now - w->reloaded_at < RELOAD_AGAIN_US) {
            common::log::warn("web process ended again at once: page not reloaded", {{"window", w->label}});
            return;
        }
        w->reloaded = true;
        w->reloaded_at = now;
        common::log::info("page reloaded after its web process ended", {{"window", w->label}});
        webkit_web_view_reload(w->view);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && allowed_navigation(uri)) return FALSE;
        common::log::warn("navigation refused", {{"uri", uri ? uri : ""}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // The app's own page may open the microphone, which it does only when the person presses
    // Dictate; a camera, the screen or any other page is refused.
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const char* uri = webkit_web_view_get_uri(view);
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

    // Files dropped from outside reach the core as paths; the page's own drags stay the page's.
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
        auto* w = static_cast<Window*>(data);
        const GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
        for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
            if (GDK_POINTER_TO_ATOM(t->data) == uris) {
                w->dropping = true;
                gtk_drag_get_data(widget, ctx, uris, time);
                return TRUE;
            }
        return FALSE;
    }

    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                      guint time, gpointer user) {
        auto* w = static_cast<Window*>(user);
        if (!w->dropping) return; // the view asks for data while a drag moves over it
        w->dropping = false;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        shell::Dropped drop;
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** u = uris; *u; ++u)
                if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) drop.paths.push_back(take_gstring(path));
            g_strfreev(uris);
        }
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        if (!drop.paths.empty() && !w->shell->tearing_down) w->shell->host->window_event(w->label, std::move(drop));
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->shell->window_gone(w->label);
    }

    void window_gone(const std::string& label) {
        auto it = windows.find(label);
        if (it == windows.end()) return;
        std::unique_ptr<Window> w = std::move(it->second);
        windows.erase(it);
        {
            std::lock_guard lock(mu);
            held.erase(label);
        }
        room.notify_all();
        g_signal_handlers_disconnect_by_data(w->content, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        // The view may outlive the shell while its page still runs batches.
        g_object_set_data(G_OBJECT(w->view), SHELL_KEY, nullptr);
        g_object_unref(w->content);
        if (tearing_down) return;
        host->window_event(label, shell::Destroyed{});
        if (windows.empty()) gtk_main_quit(); // the app lives as long as one of its windows
    }

    std::expected<void, std::string> make_window(const shell::WindowSpec& wanted) {
        if (tearing_down) return std::unexpected(std::string(LOOP_ENDED));
        if (find(wanted.label)) return std::unexpected("a window labelled " + wanted.label + " already exists");
        auto w = std::make_unique<Window>();
        w->shell = this;
        w->label = wanted.label;
        w->document = ++next_document;
        w->serial = ++next_serial;
        w->content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(
            std::string(page::bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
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
        g_signal_connect(w->content, "script-message-received::kestrune", G_CALLBACK(on_message), w.get());
        webkit_user_content_manager_register_script_message_handler_in_world(w->content, "kestrune", world.c_str());

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                               "user-content-manager", w->content, "default-content-security-policy",
                                               std::string(page::content_security_policy()).c_str(),
                                               "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                               nullptr));
        g_object_set_data(G_OBJECT(w->view), SHELL_KEY, this);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
        g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
        g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());
        if (wanted.min_width > 0 || wanted.min_height > 0)
            gtk_widget_set_size_request(GTK_WIDGET(w->view), wanted.min_width, wanted.min_height);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), wanted.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), wanted.width, wanted.height);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

        const std::string address = std::string(page::ORIGIN) + wanted.page;
        Window& made = *w;
        windows.emplace(wanted.label, std::move(w));
        webkit_web_view_load_uri(made.view, address.c_str());
        gtk_widget_show_all(made.window);
        return {};
    }

    // --- pickers

    std::expected<void, std::string> open_picker(shell::Pick kind, std::shared_ptr<PickWait> wait) {
        if (tearing_down) return std::unexpected(std::string(CLOSED_CHANNEL));
        Window* main = find("main");
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            nullptr, main ? GTK_WINDOW(main->window) : nullptr,
            kind == shell::Pick::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), kind == shell::Pick::Files);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        g_signal_connect(native, "response", G_CALLBACK(on_pick_response), this);
        picks.emplace(native, std::move(wait));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
        return {};
    }

    static void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* native = GTK_FILE_CHOOSER_NATIVE(dialog);
        auto it = self->picks.find(native);
        if (it == self->picks.end()) return;
        std::shared_ptr<PickWait> wait = std::move(it->second);
        self->picks.erase(it);
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            std::vector<std::string> entries;
            GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
            for (GSList* f = files; f; f = f->next) {
                auto* file = static_cast<GFile*>(f->data);
                gchar* path = g_file_get_path(file);
                entries.push_back(path ? take_gstring(path) : take_gstring(g_file_get_uri(file)));
            }
            g_slist_free_full(files, g_object_unref);
            if (!entries.empty()) chosen = std::move(entries);
        }
        wait->answer(std::move(chosen));
        g_object_unref(native);
    }

    void close_pickers() {
        auto open = std::move(picks);
        picks.clear();
        for (auto& [native, wait] : open) {
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
            wait->answer(std::unexpected(std::string(CLOSED_CHANNEL)));
            g_object_unref(native);
        }
    }

    // --- the global shortcut

    std::expected<void, std::string> grab(std::string_view accelerator) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display))
            return std::unexpected(std::string("global shortcuts need an X11 display"));
        auto parsed = parse_accelerator(accelerator);
        if (!parsed) return std::unexpected(parsed.error());
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        const unsigned code = XKeysymToKeycode(x, parsed->second);
        if (!code) return std::unexpected("no key for the shortcut " + std::string(accelerator));
        ungrab();
        // A grab holds for one exact modifier state: the same keys with Caps Lock or Num Lock on
        // are grabbed too.
        const ::Window root = DefaultRootWindow(x);
        gdk_x11_display_error_trap_push(display);
        for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(x, static_cast<int>(code), parsed->first | lock, root, False, GrabModeAsync, GrabModeAsync);
        if (int failure = gdk_x11_display_error_trap_pop(display)) {
            key_code = code;
            key_mods = parsed->first;
            ungrab();
            return std::unexpected(failure == BadAccess ? std::string("the shortcut is taken by another application")
                                                        : "the X server refused the shortcut (error " +
                                                              std::to_string(failure) + ")");
        }
        XkbSetDetectableAutoRepeat(x, True, nullptr);
        key_code = code;
        key_mods = parsed->first;
        key_held = false;
        if (!filter_installed) {
            gdk_window_add_filter(nullptr, on_x_event, this);
            filter_installed = true;
        }
        return {};
    }

    void ungrab() {
        if (!key_code) return;
        GdkDisplay* display = gdk_display_get_default();
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        gdk_x11_display_error_trap_push(display);
        for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XUngrabKey(x, static_cast<int>(key_code), key_mods | lock, DefaultRootWindow(x));
        gdk_x11_display_error_trap_pop_ignored(display);
        key_code = 0;
    }

    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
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

    // --- automation

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kestrune-agent");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    }

    // The session drives the app's own window: it gets the main view, never one of its own.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        Window* main = static_cast<Impl*>(data)->find("main");
        return main ? main->view : nullptr;
    }

    // --- the self-test

    void finish_selftest(const std::string& verdict) {
        if (tearing_down) return;
        if (verdict == "passed") {
            std::printf("kestrune-agent: selftest passed\n");
            status = 0;
        } else {
            std::fprintf(stderr, "kestrune-agent: selftest %s\n", verdict.c_str());
            status = 1;
        }
        std::fflush(nullptr);
        tearing_down = true;
        gtk_main_quit();
    }

    static gboolean on_selftest_timeout(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->selftest_timer = 0;
        self->finish_selftest("failed: no verdict in time");
        return G_SOURCE_REMOVE;
    }

    static gboolean on_quit_signal(gpointer) {
        gtk_main_quit();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_setup(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->host->setup();
        return G_SOURCE_REMOVE;
    }
};

Shell::Shell(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Shell::~Shell() = default;

std::expected<void, std::string> Shell::prepare() {
    impl_->loop_thread = std::this_thread::get_id();
    static std::once_flag named;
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
    s.host = &host;
    // The web process measures its own footprint from /proc/self/smaps every 30 s by default: a
    // walk of its ~1 900 mappings, 20-40 ms of its main thread each time, a third of what an idle
    // page spent. Past its thresholds (a third and half of 3 GB) that measure only frees caches
    // sooner; the system's own memory pressure still reaches it within a second (the UI process
    // reads /proc/meminfo every second).
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, MEMORY_POLL_SECONDS);
    s.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    webkit_web_context_register_uri_scheme(s.context, std::string(page::SCHEME).c_str(), Impl::on_scheme_request, &s,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page::SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page::SCHEME).c_str());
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
        if (s.selftest_timer) g_source_remove(s.selftest_timer);
        exit_status = s.status;
    }

    // Nothing reaches the core from the windows any more; its threads' waits on the loop fail.
    s.tearing_down = true;
    s.close_pickers();
    s.end_queue();
    host.exiting();

    s.ungrab();
    if (s.filter_installed) gdk_window_remove_filter(nullptr, Impl::on_x_event, &s);
    std::vector<GtkWidget*> open;
    for (auto& [_, w] : s.windows) open.push_back(w->window);
    for (GtkWidget* w : open) gtk_widget_destroy(w);
    g_object_unref(s.settings);
    g_object_unref(s.context);
    return exit_status;
}

std::expected<void, std::string> Shell::emit(std::string_view event, std::string_view to, std::string payload) {
    std::string message = page::event_message(event, payload);
    if (impl_->loop_ended()) return std::unexpected(std::string(LOOP_ENDED));
    if (impl_->on_loop_thread()) {
        impl_->deliver(to, std::move(message));
        return {};
    }
    // Posted in order, not waited for: the loop hands it to the windows before any later work.
    if (!impl_->post_event(std::string(to), std::move(message))) return std::unexpected(std::string(LOOP_ENDED));
    return {};
}

void Shell::wait_for_room(std::stop_token stop) {
    if (impl_->on_loop_thread()) return; // the loop feeds the pages: it cannot wait for them
    std::unique_lock lock(impl_->mu);
    impl_->room.wait(lock, stop, [&] { return impl_->ended || impl_->has_room(); });
}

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
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Kestrune Agent", 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected(error_text(error));
    g_variant_unref(reply);
    return {};
}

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
        impl_->status = status;
        impl_->restart = restart;
        gtk_main_quit();
        return {};
    });
}

bool Shell::restart_requested() const { return impl_->restart; }

std::expected<void, std::string> Shell::focus_window(std::string_view label) {
    return impl_->on_loop<void>([this, label = std::string(label)]() -> std::expected<void, std::string> {
        Window* w = impl_->find(label);
        if (!w) return std::unexpected("no window labelled " + label);
        gtk_window_present(GTK_WINDOW(w->window));
        return {};
    });
}

std::expected<void, std::string> Shell::destroy_window(std::string_view label) {
    return impl_->on_loop<void>([this, label = std::string(label)]() -> std::expected<void, std::string> {
        Window* w = impl_->find(label);
        if (!w) return std::unexpected("no window labelled " + label);
        gtk_widget_destroy(w->window); // the destroy handler reports it to the core
        return {};
    });
}

std::expected<std::optional<std::vector<std::string>>, std::string> Shell::pick(shell::Pick kind) {
    if (impl_->loop_ended()) return std::unexpected(std::string(CLOSED_CHANNEL));
    // The answer comes from the loop itself: waiting for it there would stop it.
    if (impl_->on_loop_thread()) return std::unexpected(std::string("a picker cannot be awaited on the window loop"));
    auto wait = std::make_shared<PickWait>();
    auto opened = impl_->on_loop<void>([this, kind, wait] { return impl_->open_picker(kind, wait); });
    if (!opened) return std::unexpected(std::string(CLOSED_CHANNEL));
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->answered; });
    return std::move(wait->result);
}

std::expected<void, std::string> Shell::register_shortcut(std::string_view accelerator) {
    return impl_->on_loop<void>(
        [this, accelerator = std::string(accelerator)]() { return impl_->grab(accelerator); });
}

std::expected<bool, std::string> Shell::hold_activity(std::uint64_t, std::string_view) {
    return false; // Linux does not throttle a hidden window's process
}

} // namespace app::gtk
