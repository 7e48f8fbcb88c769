// The message bridge: the page's calls to the core and their replies, the core's events, each
// handed to its windows' pages in batches the page takes at its own pace.
#include <algorithm>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "gtk/shell_impl.hpp"

namespace app::gtk {

namespace {

// What one window may hold of the messages sent to it and not yet taken by its page before a
// producer that paces itself (a terminal's reader) waits.
constexpr std::size_t WINDOW_ROOM = 8u << 20;
// The page asks the shell itself whether it was reloaded after its web process ended.
constexpr std::string_view RELOADED_CALL = "plugin:window|reloaded";

std::expected<PayloadJson, std::string> parse_message(std::string_view text) {
    if constexpr (std::is_same_v<PayloadJson, nlohmann::ordered_json>) return common::json::parse_ordered(text);
    else return common::json::parse(text);
}

} // namespace

bool Shell::Impl::post_event(std::string to, std::string message) {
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

bool Shell::Impl::has_room() const {
    std::size_t most = 0;
    for (const auto& [_, bytes] : held) most = std::max(most, bytes);
    return posted + most <= WINDOW_ROOM;
}

void Shell::Impl::deliver(std::string_view to, std::string message) {
    std::vector<Window*> targets;
    for (auto& [label, w] : windows)
        if (to == shell::ALL_WINDOWS || label == to) targets.push_back(w.get());
    for (std::size_t i = 0; i < targets.size(); ++i)
        hand(*targets[i], i + 1 == targets.size() ? std::move(message) : message);
}

void Shell::Impl::hand(Window& w, std::string message) {
    w.messages.add(std::move(message));
    note_held(w);
    if (!draining) send(w);
}

void Shell::Impl::note_held(const Window& w) {
    {
        std::lock_guard lock(mu);
        held[w.label] = w.messages.held();
    }
    room.notify_all();
}

void Shell::Impl::send(Window& w) {
    const std::string_view body = page::batch_function();
    while (auto batch = w.messages.take()) {
        const std::uint64_t ticket = ++next_ticket;
        tickets.emplace(ticket, Ticket{w.label, w.serial, batch->id});
        // WebKit copies the arguments and takes no reference: a floating one would keep every
        // batch, and its serialized copy, for the life of the process.
        GVariant* arguments = g_variant_ref_sink(page::batch_arguments(batch->messages));
        webkit_web_view_call_async_javascript_function(w.view, body.data(), static_cast<gssize>(body.size()),
                                                       arguments, page::BRIDGE_WORLD.data(), nullptr, nullptr, on_batch_done,
                                                       GSIZE_TO_POINTER(ticket));
        g_variant_unref(arguments);
    }
}

void Shell::Impl::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error); // the page's own fault, or its document gone
    if (auto* self = static_cast<Impl*>(g_object_get_data(view, SHELL_KEY)))
        self->batch_done(GPOINTER_TO_SIZE(data));
}

void Shell::Impl::batch_done(std::uint64_t ticket) {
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

bool Shell::Impl::answer_own(Window& w, const PayloadJson& m) {
    auto cmd = m.find("cmd");
    auto id = m.find("id");
    if (cmd == m.end() || !cmd->is_string() || cmd->template get<std::string>() != RELOADED_CALL) return false;
    if (id == m.end() || !id->is_number_unsigned()) return false;
    const bool told = std::exchange(w.reloaded, false);
    hand(w, page::settle_message(id->template get<std::uint64_t>(), true, told ? "true" : "false"));
    return true;
}

void Shell::Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
    w->shell->message(*w, value);
}

void Shell::Impl::message(Window& w, JSCValue* value) {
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

} // namespace app::gtk
