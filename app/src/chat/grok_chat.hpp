#pragma once
// The Grok branches of the chat commands: a Grok terminal has no process between messages; its
// turns run in the Grok engine, fed into the terminal's tracker through a port of this layer.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat.hpp"
#include "chat/session_state.hpp"
#include "common/error.hpp"


namespace app::engines::grok {
class GrokRegistry;
}

namespace app::chat::grok_chat {

// The launch of a Grok terminal (its id chosen, its former engine retired): the session record,
// no process. Answers {term_id, session_id, resumed}.
std::expected<nlohmann::ordered_json, common::Error> spawn(shell::Shell& shell, const GrokContext& context, const ChatSpawnArgs& args,
                                                         const std::string& term_id, std::shared_ptr<session_state::Tracker> reusable);

// Removes the terminal's Grok session: exit requested, its turn's process killed; its tracker.
std::shared_ptr<session_state::Tracker> retire(engines::grok::GrokRegistry& registry, std::string_view term_id);

// The interrupt that ends a Grok turn for good: "stopping", "chat_exit", then the turn's process
// tree killed, or the next waiting message started when no process runs. False when the terminal
// has no Grok session.
bool interrupt(shell::Shell& shell, engines::grok::GrokRegistry& registry, std::string_view term_id);

// One row of the session snapshot per Grok terminal.
struct SnapshotRow {
    std::string term;
    std::shared_ptr<session_state::Tracker> tracker;
    std::int64_t activity = 0, input = 0;
    bool alive = false;
};
std::vector<SnapshotRow> snapshot_rows(engines::grok::GrokRegistry& registry);

// The text, then when paths are given a blank line, "Fichiers joints (lis-les si besoin) :" and one
// "- <path>" line each.
std::string text_with_attachments(std::string_view text, const std::vector<std::string>& paths);

} // namespace app::chat::grok_chat
