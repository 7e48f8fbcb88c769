/*
 * Delivers the user's answer to a pending tool permission to the terminal's child process. The
 * command checks the word and hands it to the terminal's engine; answer_permission finds the
 * child, takes the ask out of its tracker, writes the answer to stdin, and only then reports the
 * ask resolved. ChatManager's map is read under its mutex, while the write runs outside it on
 * shared pointers copied out first.
 */
#include <array>

#include "base/log.hpp"
#include "base/machine_codes.hpp"
#include "chat/chat.hpp"
#include "chat/engine.hpp"
#include "common/error.hpp"
#include "common/stream_json.hpp"

namespace app::chat {

namespace {

constexpr std::string_view PERMISSION_LOG = "kestrune::chat";
constexpr std::string_view REFUSED_TEXT = "The user refused this tool call in Kestrune. It was not run.";

// Exact, case-sensitive match. answer_permission treats whatever is not "deny" as an allow, so an
// unchecked word such as "Deny" would approve the tool.
bool is_decision(std::string_view word) {
    constexpr std::array<std::string_view, 3> words{"allow", "allow_session", "deny"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

std::expected<void, common::Error> answer_permission(ChatManager& manager, std::string_view term_id, std::string_view request_id,
                                                   std::string_view decision) {
    if (!is_decision(decision)) return std::unexpected(common::Error::invalid("bad decision: " + std::string(decision)));
    log::info(PERMISSION_LOG, "chat_answer_permission", {{"term_id", term_id}, {"request_id", request_id}, {"decision", decision}});
    const bool allow = decision != "deny";
    std::shared_ptr<ChildIo> io;
    std::shared_ptr<session_state::Tracker> tracker;
    {
        std::lock_guard lock(manager.mu);
        auto it = manager.children.find(term_id);
        if (it == manager.children.end()) return std::unexpected(session_dead("no chat session " + std::string(term_id)));
        auto& c = it->second;
        // A signalled child reads as code None, one that exited with 1 as Some(1).
        if (auto status = c.process->try_wait())
            return std::unexpected(
                session_dead("claude exited (code " + (c.process->signalled() ? std::string("None") : "Some(" + std::to_string(*status) + ")") + ")"));
        // Stamped before the ask is looked up, so an answer that comes too late still counts as
        // user input.
        c.io->last_user_input_ms = std::max<std::int64_t>(0, manager.clock().now_ms());
        io = c.io;
        tracker = c.tracker;
    }
    auto ask = tracker->take_permission(request_id);
    if (!ask) {
        log::warn(PERMISSION_LOG, "answer for an ask that is not pending", {{"term_id", term_id}, {"request_id", request_id}});
        return std::unexpected(codes::failure(common::ErrorKind::gone, codes::PERMISSION_GONE, std::string(request_id)));
    }
    const std::string line = common::stream_json::permission_line(request_id, allow, REFUSED_TEXT);
    if (const int error = io->write_line(line); error != 0) {
        const std::string text = common::errno_text(error);
        log::warn(PERMISSION_LOG, "answer_permission: stdin write failed", {{"term_id", term_id}, {"error", text}});
        // The ask goes back to pending, so it can be answered again. It is moved from here:
        // nothing later on this path may read it.
        tracker->restore_permission(std::move(*ask));
        return std::unexpected(session_dead("write stdin: " + text));
    }
    // Without a session key, allow_session acts as a plain allow for this one call.
    if (decision == "allow_session" && ask->session_key) tracker->allow_for_session(*ask->session_key);
    tracker->emit_for(term_id, session_state::edge::PermissionResolved{ask->request_id, ask->tool_use_id, allow ? "allowed" : "refused"});
    log::info(PERMISSION_LOG, "permission answered", {{"term_id", term_id}, {"tool", ask->tool_name}, {"allow", allow}});
    return {};
}

shell::Outcome chat_answer_permission(shell::Ctx& ctx, const shell::Args& args) {
    const auto& decision = args.text("decision");
    if (!is_decision(decision)) return std::unexpected(common::Error::invalid("bad decision: " + decision));
    if (auto done = engine_for(engine_set(ctx), args.text("termId"))->answer_permission(args.text("requestId"), decision); !done)
        return std::unexpected(done.error());
    return shell::Value(nullptr);
}

} // namespace app::chat
