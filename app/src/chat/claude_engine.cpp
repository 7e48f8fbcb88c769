// The Claude engine as the chat commands see it, and the search of a terminal's engine.
#include "base/log.hpp"
#include "common/stream_json.hpp"
#include "chat/chat.hpp"
#include "chat/engine.hpp"
#include "chat/grok_chat.hpp"
#include "engines/codex_sessions.hpp"
#include "engines/app_server.hpp"
#include "engines/events.hpp"
#include "engines/grok.hpp"

namespace app::chat {

namespace {

// A Claude terminal: its `claude` child's stdin, through the turn queue for the person's turns.
// Every terminal no other engine serves is one: a command then says it has no child.
class ClaudeEngine final : public Engine {
public:
    // The shell and the manager are held by reference, so an engine must not outlive them; the
    // terminal id is an own copy, so the view it came from may go first.
    ClaudeEngine(shell::Shell& shell, ChatManager& manager, codex::Engines codex, std::string term_id)
        : shell_(shell), manager_(manager), codex_(codex), term_(std::move(term_id)) {}

    // The text is wrapped as a user message before it meets the queue, so a failure to build the
    // line is answered at once and nothing is queued. In queue mode the finished line may wait
    // there for a free slot.
    std::expected<void, common::Error> send_text(std::string_view text) override {
        auto line = common::stream_json::user_message_line(nlohmann::json{{"content", text}, {"role", "user"}});
        if (!line) return std::unexpected(std::move(line.error()));
        return manager_.queue.send_or_queue(term_, std::move(*line), TurnSource::user);
    }
    std::expected<void, common::Error> send_with_attachments(std::string_view text, const std::vector<std::string>& paths) override {
        return chat::send_with_attachments(manager_, term_, text, paths);
    }
    // A tool result goes to deliver directly and skips the turn queue. It belongs to a turn
    // already open: held back for a slot, it could wait on the very turn that is waiting for it.
    std::expected<void, common::Error> send_tool_result(std::string_view tool_use_id, std::string_view content) override {
        nlohmann::json block{{"content", content}, {"tool_use_id", tool_use_id}, {"type", "tool_result"}};
        // The explicit array call matters: bare braces around a single json value can be read as a
        // copy of it instead of a list of one.
        auto line = common::stream_json::user_message_line(nlohmann::json{{"content", nlohmann::json::array({block})}, {"role", "user"}});
        if (!line) return std::unexpected(std::move(line.error()));
        return manager_.deliver(term_, std::move(*line), TurnSource::tool_result);
    }
    std::expected<void, common::Error> answer_permission(std::string_view request_id, std::string_view decision) override {
        return chat::answer_permission(manager_, term_, request_id, decision);
    }
    std::expected<void, common::Error> interrupt_and_resume(const std::optional<std::string>& model) override {
        return chat::interrupt_and_resume(shell_, manager_, codex_, term_, model);
    }
    // Blocks while the child is stopped and reaped, about 3 s at worst (STOP_GRACE 1000 ms, then
    // REAP_WAIT 2000 ms). The tracker is shared, so it survives the child's record.
    std::shared_ptr<session_state::Tracker> retire() override {
        auto old = manager_.retire(term_);
        return old ? old->tracker : nullptr;
    }
    // Being the engine for unknown terminals too, this one has to look for a child before it
    // claims the terminal.
    std::optional<session_state::Provider> provider() const override {
        if (!manager_.has_child(term_)) return std::nullopt;
        return session_state::Provider::claude;
    }

private:
    shell::Shell& shell_;
    ChatManager& manager_;
    const codex::Engines codex_;
    const std::string term_;
};

} // namespace

std::unique_ptr<Engine> claude_engine(shell::Shell& shell, ChatManager& manager, codex::Engines codex, std::string_view term_id) {
    return std::make_unique<ClaudeEngine>(shell, manager, codex, std::string(term_id));
}

// The manager is a reference and must exist; the Codex server, the Codex registry and the Grok
// registry are pointers that may be null, which the functions below check before use.
EngineSet engine_set(shell::Ctx& ctx) {
    return {ctx.shell, ctx.state<ChatManager>(), codex::engines_of(ctx.states), ctx.states.get<engines::GrokRegistry>()};
}

// Claude has to come last: it accepts any id, while the other two answer null for a terminal they
// don't serve. The result is therefore never null.
std::unique_ptr<Engine> engine_for(const EngineSet& set, std::string_view term_id) {
    if (auto codex = codex::engine(set.shell, set.codex, term_id)) return codex;
    if (set.grok)
        if (auto grok = grok_chat::engine(set.shell, *set.grok, term_id)) return grok;
    return claude_engine(set.shell, set.manager, set.codex, term_id);
}

std::shared_ptr<session_state::Tracker> retire_term(const EngineSet& set, std::string_view term_id) {
    auto tracker = engine_for(set, term_id)->retire();
    if (set.codex.registry) set.codex.registry->unregister(term_id);
    // Told only after the engine has let the terminal go, and skipped when there was no tracker to
    // tell.
    if (tracker) tracker->emit_for(term_id, session_state::edge::Killed{});
    return tracker;
}

std::optional<std::string> term_running(const EngineSet& set, std::string_view session_id, std::string_view except) {
    if (session_id.empty()) return std::nullopt;
    {
        // The lock is needed by holder_locked and ends with this block, so the Codex and Grok
        // registries are searched without it.
        std::lock_guard lock(set.manager.mu);
        // The false says this is not the assistant's conversation. The holder may be a launch
        // still under way, so the terminal found need not have a child yet.
        if (auto held = set.manager.holder_locked({std::string(session_id), false}, except)) return held;
    }
    // A match on the excepted terminal does not end the search: Grok's entries are still looked
    // at.
    if (set.codex.server)
        if (auto entry = set.codex.server->registry().find_by_thread_id(session_id); entry && entry->first != except) return entry->first;
    if (set.grok)
        for (auto& [term, spec] : set.grok->entries())
            if (term != except && spec->session_id() == session_id) return term;
    return std::nullopt;
}

std::optional<std::string> end_conversation(const EngineSet& set, std::string_view session_id) {
    auto term = term_running(set, session_id);
    if (!term) return std::nullopt;
    log::info("kestrune::chat", "the chat of a closed tab ends", {{"term_id", *term}, {"session_id", session_id}});
    (void)retire_term(set, *term);
    return term;
}

} // namespace app::chat
