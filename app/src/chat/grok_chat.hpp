#pragma once
// The Grok branches of the chat commands: a Grok terminal has no process between messages; its
// turns run in the Grok engine, fed into the terminal's tracker through a port of this layer.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/chat.hpp"
#include "chat/session_state.hpp"


namespace app::chat::grok_chat {

// The launch of a Grok terminal (its id chosen, its former engine retired): the session record,
// no process. Answers {term_id, session_id, resumed}.
std::expected<nlohmann::ordered_json, std::string> spawn(shell::Shell& shell, const GrokContext& context, const ChatSpawnArgs& args,
                                                         const std::string& term_id, std::shared_ptr<session_state::Tracker> reusable);

// Removes the terminal's Grok session: exit requested, its turn's process killed; its tracker.
std::shared_ptr<session_state::Tracker> retire(engines::grok::GrokRegistry& registry, std::string_view term_id);

} // namespace app::chat::grok_chat
