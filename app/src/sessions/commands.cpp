/*
 * Adapts the front end's session calls to the tabs, scrollback and drafts modules: each handler
 * reads its named arguments, calls one of them and turns the result into JSON or passes the error
 * on. The handlers keep no state of their own; only clearing a scrollback also reaches into the
 * running terminals.
 */
#include "sessions/commands.hpp"

#include "sessions/drafts.hpp"
#include "sessions/scrollback.hpp"
#include "sessions/tabs.hpp"
#include "sessions/terminals.hpp"

namespace app::sessions::commands {

using shell::Args;
using shell::Ctx;
using shell::Outcome;
using shell::Value;

namespace {
// Success without data becomes JSON null; an error goes through unchanged.
Outcome done(const std::expected<void, common::Error>& r) {
    if (!r) return std::unexpected(r.error());
    return Value(nullptr);
}
} // namespace

// Returns the complaint, not a yes: none means the value is a valid session list. It uses the same
// parser as save_sessions, so both accept the same input.
std::optional<std::string> is_sessions(const nlohmann::ordered_json& value) {
    auto list = tabs::list_from_json(value);
    if (!list) return std::move(list.error().text);
    return std::nullopt;
}

Outcome load_sessions(Ctx&, const Args& args) {
    auto list = tabs::load_sessions(args.text("projectId"));
    if (!list) return std::unexpected(list.error());
    Value out = Value::array();
    for (const auto& s : *list) out.push_back(tabs::to_json(s));
    return out;
}

// The list is parsed in full before anything is saved, so one bad entry rejects the call and
// leaves the stored tabs as they were.
Outcome save_sessions(Ctx&, const Args& args) {
    auto list = tabs::list_from_json(args.value("sessions"));
    if (!list) return std::unexpected(list.error());
    return done(tabs::save_sessions(args.text("projectId"), std::move(*list)));
}

Outcome remove_session(Ctx&, const Args& args) {
    return done(tabs::remove_session(args.text("projectId"), args.text("sessionId"),
                                     args.value("keepName").get<bool>()));
}

Outcome set_session_label(Ctx&, const Args& args) {
    return done(tabs::set_session_label(args.text("projectId"), args.text("sessionId"), args.text("label")));
}

Outcome save_terminal_scrollback(Ctx&, const Args& args) {
    return done(scrollback::save(args.text("projectId"), args.text("sessionId"), args.text("content")));
}

Outcome load_terminal_scrollback(Ctx&, const Args& args) {
    auto text = scrollback::load(args.text("projectId"), args.text("sessionId"));
    if (!text) return std::unexpected(text.error());
    // Three outcomes stay apart: a failed load is an error, no stored scrollback is null, and an
    // empty one is "".
    return *text ? Value(**text) : Value(nullptr);
}

Outcome clear_terminal_scrollback(Ctx& ctx, const Args& args) {
    // A terminal still running the tab writes its history no more: the delete is the last word.
    ctx.state<TerminalManager>().forget_history(args.text("projectId"), args.text("sessionId"));
    return done(scrollback::clear(args.text("projectId"), args.text("sessionId")));
}

// Size and time come from one call and are returned together, under the snake_case keys size_bytes
// and mtime_ms.
Outcome jsonl_mtime_ms(Ctx&, const Args& args) {
    auto stat = scrollback::jsonl_mtime_ms(args.text("projectCwd"), args.text("sessionId"));
    if (!stat) return std::unexpected(stat.error());
    Value out = Value::object();
    out["size_bytes"] = stat->size_bytes;
    out["mtime_ms"] = stat->mtime_ms;
    return out;
}

Outcome file_draft_save(Ctx&, const Args& args) {
    return done(drafts::save(args.text("path"), args.text("text"), args.opt_text("base")));
}

Outcome file_draft_list(Ctx&, const Args&) {
    auto dir = drafts::drafts_dir();
    if (!dir) return std::unexpected(dir.error());
    Value out = Value::array();
    // Each draft is encoded to text and parsed back, so the front end sees exactly the fields that
    // drafts::encode writes, with no second mapping to keep in step.
    for (const auto& d : drafts::list_in(*dir)) out.push_back(Value::parse(drafts::encode(d)));
    return out;
}

// The folder is resolved first, and a failure there is returned before any delete is tried. The
// draft is identified by the path of the file it belongs to.
Outcome file_draft_delete(Ctx&, const Args& args) {
    auto dir = drafts::drafts_dir();
    if (!dir) return std::unexpected(dir.error());
    return done(drafts::delete_in(*dir, args.text("path")));
}

} // namespace app::sessions::commands
