// The app's live panel of one tab of the owner's Chrome. Its orders ride the relay's own link to
// the bridge, so that the panel needs no link, token or handshake of its own; the images of the
// tab it streams arrive as the extension's "frame" events on that link and go to the page.
#include <array>
#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "browser_relay/browser_sync.hpp"

namespace app::browser_relay::browser_sync {

namespace {

// What the panel may ask: the extension's other actions are the daemon's and the relay's.
constexpr std::array<std::string_view, 4> PANEL_ACTIONS{"tabs", "input", "screencast_start", "screencast_stop"};

std::optional<std::int64_t> tab_of(const json& payload) {
    const auto it = payload.is_object() ? payload.find("tabId") : payload.end();
    if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::expected<json, common::Error> send_order(Sync& sync, std::string_view action, const json& payload) {
    std::lock_guard io(sync.io_mu);
    if (!sync.io.socket) ensure(sync, sync.io);
    return order(sync, sync.io, action, payload);
}

void stop_stream(Sync& sync, std::int64_t tab) {
    log::info(LOG, "panneau : direct arrêté, sa page est partie", {{"tab", tab}});
    if (auto stopped = send_order(sync, "screencast_stop", json{{"tabId", tab}}); !stopped)
        log::warn(LOG, "panneau : arrêt du direct refusé", {{"tab", tab}, {"error", stopped.error().text}});
}

} // namespace

std::expected<json, common::Error> panel_order(Sync& sync, std::string_view action, const json& payload, std::string_view window,
                                               std::uint64_t page) {
    if (std::ranges::find(PANEL_ACTIONS, action) == PANEL_ACTIONS.end())
        return std::unexpected(common::Error::invalid("action du panneau inconnue"));
    const auto tab = tab_of(payload);
    // Named before the order is sent: the first image may come before its answer, and a page
    // that goes meanwhile stops it (its stop waits for this order's answer).
    if (action == "screencast_start") {
        std::lock_guard lock(sync.panel_mu);
        // The page that asked is gone (its start came after its reload): nobody would see or stop it.
        if (auto shown = sync.panel_pages.find(window); shown != sync.panel_pages.end() && page < shown->second)
            return std::unexpected(common::Error::conflict("panneau : la page qui l'a demandé est partie"));
        sync.panel_tab = tab;
        sync.panel_window = std::string(window);
    }
    auto answer = send_order(sync, action, payload);
    if (action == "screencast_stop" || (action == "screencast_start" && !answer)) {
        std::lock_guard lock(sync.panel_mu);
        if (sync.panel_tab == tab) sync.panel_tab.reset();
    }
    if (!answer) log::warn(LOG, "panneau : ordre refusé", {{"action", action}, {"error", answer.error().text}});
    return answer;
}

void panel_page_gone(Sync& sync, std::string_view window, std::uint64_t next) {
    std::optional<std::int64_t> tab;
    {
        std::lock_guard lock(sync.panel_mu);
        auto& shown = sync.panel_pages[std::string(window)];
        shown = std::max(shown, next);
        if (sync.panel_window != window) return;
        tab = std::exchange(sync.panel_tab, std::nullopt);
    }
    if (tab) stop_stream(sync, *tab);
}

std::expected<json, common::Error> panel_order(Relay& relay, std::string_view action, const json& payload, std::string_view window,
                                               std::uint64_t page) {
    auto sync = shared(relay);
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    return panel_order(*sync, action, payload, window, page);
}

void panel_page_gone(Relay& relay, std::string_view window, std::uint64_t next) {
    if (auto sync = shared(relay)) panel_page_gone(*sync, window, next);
}

// The extension's frame is {"id": tab id, "data": base64 JPEG, "metadata"}; only the streamed
// tab's reach the page (another client of the bridge may stream other tabs).
void on_frame(Sync& sync, const json& payload) {
    if (!payload.is_object()) return;
    const auto id = payload.find("id");
    if (id == payload.end() || !id->is_number_integer()) return;
    {
        std::lock_guard lock(sync.panel_mu);
        if (sync.panel_tab != id->get<std::int64_t>()) return;
    }
    const auto data = payload.find("data");
    if (data == payload.end() || !data->is_string()) return;
    const auto metadata = payload.find("metadata");
    const json frame{{"tabId", *id}, {"data", *data}, {"metadata", metadata != payload.end() && metadata->is_object() ? *metadata : json::object()}};
    if (sync.panel_sink) sync.panel_sink(frame);
}

} // namespace app::browser_relay::browser_sync
