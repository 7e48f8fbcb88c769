// The app's live panel of one tab of the owner's Chrome. Its orders ride the relay's own link to
// the bridge, so that the panel needs no link, token or handshake of its own; the images of the
// tab it streams arrive as the extension's "frame" events on that link and go to the page.
#include <array>
#include <algorithm>

#include "base/log.hpp"
#include "browser_relay/browser_sync.hpp"

namespace app::link::browser_sync {

namespace {

// What the panel may ask: the extension's other actions are the daemon's and the relay's.
constexpr std::array<std::string_view, 4> PANEL_ACTIONS{"tabs", "input", "screencast_start", "screencast_stop"};

std::mutex panel_sink_mu;
std::function<void(const json&)> panel_sink;

std::optional<std::int64_t> tab_of(const json& payload) {
    const auto it = payload.is_object() ? payload.find("tabId") : payload.end();
    if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

} // namespace

void set_panel_sink(std::function<void(const json&)> to) {
    std::lock_guard lock(panel_sink_mu);
    panel_sink = std::move(to);
}

std::expected<json, common::Error> panel_order(Sync& sync, std::string_view action, const json& payload) {
    if (std::ranges::find(PANEL_ACTIONS, action) == PANEL_ACTIONS.end())
        return std::unexpected(common::Error::invalid("action du panneau inconnue"));
    const auto tab = tab_of(payload);
    // Named before the order is sent: the first image may come before its answer.
    if (action == "screencast_start") {
        std::lock_guard lock(sync.panel_mu);
        sync.panel_tab = tab;
    }
    std::expected<json, common::Error> answer;
    {
        std::lock_guard io(sync.io_mu);
        if (!sync.io.socket) ensure(sync, sync.io);
        answer = order(sync, sync.io, action, payload);
    }
    if (action == "screencast_stop" || (action == "screencast_start" && !answer)) {
        std::lock_guard lock(sync.panel_mu);
        if (sync.panel_tab == tab) sync.panel_tab.reset();
    }
    if (!answer) log::warn(LOG, "panneau : ordre refusé", {{"action", action}, {"error", answer.error().text}});
    return answer;
}

std::expected<json, common::Error> panel_order(std::string_view action, const json& payload) {
    auto sync = shared();
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    return panel_order(*sync, action, payload);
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
    std::function<void(const json&)> to;
    {
        std::lock_guard lock(panel_sink_mu);
        to = panel_sink;
    }
    if (to) to(frame);
}

} // namespace app::link::browser_sync
