/*
 * Keeps a chat and a Claude terminal from running the same conversation by giving each manager a
 * callback that asks the other one. A callback answers nothing when the way is free, else a
 * conflict error worded with the name of the tab that holds the session. Both managers are looked
 * up in the shared states, where the terminals of a closed tab are found too.
 */
#include "app/one_conversation.hpp"

#include <mutex>

#include "base/log.hpp"
#include "chat/chat.hpp"
#include "sessions/session_titles.hpp"
#include "sessions/sessions.hpp"
#include "sessions/tabs.hpp"
#include "sessions/terminals.hpp"

namespace app::one_conversation {

std::optional<std::string> tab_name(std::string_view session_id) {
    if (auto label = sessions::tabs::tab_label(session_id)) return label;
    // An empty title counts as none, so the search goes on to the place name.
    if (auto titles = sessions::titles::global())
        if (auto title = titles->title_of(session_id); title && !title->empty()) return title;
    // The name its tab shows: a refusal never speaks of "another" tab the person sees named.
    return sessions::tabs::place_name(session_id);
}

void link(const shell::States& states) {
    auto* chat = states.get<chat::ChatManager>();
    auto* terminals = states.get<sessions::TerminalManager>();
    if (!chat || !terminals) return;
    // Both live as long as the states that hold them, which outlive every command.
    terminals->set_elsewhere([chat](std::string_view session_id) -> std::optional<common::Error> {
        {
            // The chat's lock covers the lookup alone and is released before tab_name goes through
            // the labels and titles.
            std::lock_guard lock(chat->mu);
            if (!chat->holder_locked({std::string(session_id), false}, {})) return std::nullopt;
        }
        return common::Error::conflict(chat::runs_in_words("chat", tab_name(session_id)));
    });
    chat->set_outside({.elsewhere = [terminals](std::string_view session_id) -> std::optional<common::Error> {
                           // Claude terminals alone count here: a plain shell open on the session
                           // does not hold up a chat.
                           if (!terminals->find_running(sessions::TerminalKind::claude, session_id)) return std::nullopt;
                           log::warn("kestrune::chat", "a Claude terminal runs the conversation: the chat is not started",
                                     {{"session_id", session_id}});
                           return common::Error::conflict(chat::runs_in_words("Claude terminal", tab_name(session_id)));
                       },
                       .tab_name = [](std::string_view session_id) { return tab_name(session_id); }});
}

void end_terminals_of(const shell::States& states, std::string_view session_id) {
    auto* terminals = states.get<sessions::TerminalManager>();
    auto* watchers = states.get<sessions::WatcherRegistry>();
    if (!terminals) return;
    // A session can have several terminals of one kind, so the search is repeated after each kill.
    // It moves on once find_running reports none, which relies on kill taking the terminal out of
    // the running ones.
    for (auto kind : {sessions::TerminalKind::claude, sessions::TerminalKind::shell})
        while (auto term = terminals->find_running(kind, session_id)) {
            log::info("kestrune::pty", "the terminal of a closed tab ends", {{"id", *term}});
            terminals->kill(*term);
            if (watchers) watchers->remove(*term);
        }
}

} // namespace app::one_conversation
