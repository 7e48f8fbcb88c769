/*
 * Builds the callbacks and values through which the control point reaches the app. The callbacks
 * look up the chat and terminal managers in the shared states on each call, so they report what
 * runs at that moment, and a manager that is absent adds nothing. They hold the shell and the
 * states by reference, so both must outlive the returned host.
 */
#include "app/control_host.hpp"

#include <fmt/format.h>

#include "accounts/usage_snapshot.hpp"
#include "base/log.hpp"
#include "base/state.hpp"
#include "chat/chat.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "sessions/sessions.hpp"
#include "sessions/tabs.hpp"
#include "workspace/processes.hpp"

namespace app::control_host {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

// A tab's own label wins over the project's label map. A blank or default label doesn't end the
// search: later tabs with the same session id are tried, then the map. A terminal without a
// session id has no name.
std::optional<std::string> saved_name(const chat::TermIdentity& term) {
    if (!term.session_id) return std::nullopt;
    const std::string project = state::project_id_for_path(term.cwd);
    if (auto tabs = sessions::tabs::load_sessions(project)) {
        for (const auto& tab : *tabs) {
            if (tab.session_id != *term.session_id) continue;
            const std::string label(common::text::trim(tab.label));
            if (!label.empty() && !sessions::tabs::is_default_label(label)) return label;
        }
    }
    const auto labels = sessions::tabs::read_session_labels(project);
    if (auto it = labels.find(*term.session_id); it != labels.end()) return it->second;
    return std::nullopt;
}

} // namespace

control::control_talk::SessionInfo system_session_info(const shell::States& states, const std::string& term_id) {
    control::control_talk::SessionInfo info;
    // Asked before the manager lookup, so the flag is set even when no chat manager or identity is
    // found; either source alone is enough to make it true.
    info.assistant = chat::term_is_locked(term_id);
    if (auto* chat = states.get<chat::ChatManager>())
        if (auto term = chat->term_identity(term_id)) {
            info.assistant = info.assistant || term->locked;
            info.name = saved_name(*term);
        }
    // Logs only whether a name was found, not the name itself.
    log::debug(TARGET, "session de l'appel résolue", {{"named", info.name.has_value()}, {"assistant", info.assistant}});
    return info;
}

control::Host make(shell::Shell& shell, const shell::States& states) {
    control::Host host;
    host.emit = [&shell](std::string_view event, const nlohmann::ordered_json& payload) {
        // A failed send ends in the log; the caller isn't told.
        if (auto sent = shell.emit(event, shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
            log::warn("kestrune::agents::control", "évènement non envoyé à la webview", {{"event", event}, {"error", sent.error()}});
    };
    host.session_info = [&states](const std::string& term_id) { return system_session_info(states, term_id); };
    // An engine's own children alone: a shell tab runs whatever the owner or a script types, and
    // a server under it would hold a session's key that no session's card guards.
    host.session_children = [&states] {
        std::vector<control::SessionChild> out;
        if (auto* chat = states.get<chat::ChatManager>())
            for (auto& [term, pid] : chat->child_pids()) out.push_back({std::move(term), pid});
        if (auto* terminals = states.get<sessions::TerminalManager>())
            for (auto& [term, pid] : terminals->claude_pids()) out.push_back({std::move(term), pid});
        return out;
    };
    // Read once here, unlike the callbacks: a host keeps this value for its whole life.
    host.session_server = usage_snapshot::session_mcp_server();
    host.resource_dir = shell.resource_dir();
    host.open_url = [](const std::string& url) -> std::expected<void, common::Error> {
        if (auto opened = workspace::processes::open_external_url(desktop::system_programs(), url); !opened)
            return std::unexpected(std::move(opened.error()));
        return {};
    };
    return host;
}

} // namespace app::control_host
