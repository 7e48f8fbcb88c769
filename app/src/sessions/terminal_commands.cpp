#include "sessions/terminal_commands.hpp"

#include <memory>

#include "base/claude_paths.hpp"
#include "base/jsonl_watcher.hpp"
#include "base/log.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "sessions/scrollback.hpp"
#include "sessions/sessions.hpp"

namespace app::sessions::terminal_commands {

using shell::Args;
using shell::Ctx;
using shell::Outcome;
using shell::Value;

namespace {
constexpr std::string_view T = "kestrune::pty";

std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
}

std::string make_term_id() {
    std::string id = "term-";
    for (char c : common::uuid::v4())
        if (c != '-') id += c;
    return id;
}
} // namespace

std::string decode_chunk(std::string& carry, std::string_view bytes) {
    std::string all = std::move(carry);
    carry.clear();
    all.append(bytes);
    const std::size_t n = all.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(all[n - back]);
        if ((c & 0xC0) == 0x80) continue; // a continuation byte: look further back
        if (c >= 0xC2 && sequence_length(c) > back) {
            carry.assign(all, n - back);
            all.resize(n - back);
        }
        break;
    }
    return common::text::utf8_lossy(all);
}

std::optional<std::string> is_kind(const nlohmann::ordered_json& value) {
    if (value.is_string() && (value == "shell" || value == "claude")) return std::nullopt;
    return std::string("unknown variant, expected `shell` or `claude`");
}

namespace {

// The running terminal's output so far to the window that asks for it, before its next chunk: no
// more than the `lines` its pane keeps (all when 0).
void replay_to(shell::Shell& sh, std::string_view window, const std::string& id, OutputReplay& replay, std::size_t lines) {
    replay.replay([&](std::string_view kept) {
        Value payload = Value::object();
        payload["id"] = id;
        payload["data"] = std::string(kept);
        payload["replay"] = true;
        if (auto sent = sh.emit("pty_data", window, common::json::compact(payload)); !sent)
            log::warn(T, "emit pty_data failed", {{"id", id}, {"error", sent.error()}});
    }, lines);
}

// The transcript lines the terminal's watcher handed on so far, in one event to the window that
// opens it, before its next line: the page's list is those, then the next ones.
void replay_lines_to(shell::Shell& sh, std::string_view window, const std::string& id, const std::string& session,
                     TranscriptReplay& lines) {
    lines.replay([&](std::size_t before, const std::deque<std::string>& kept) {
        Value payload = Value::object();
        payload["id"] = id;
        payload["session_id"] = session;
        payload["before"] = before;
        payload["lines"] = Value::array();
        for (const auto& line : kept) payload["lines"].push_back(line);
        if (auto sent = sh.emit("agent_jsonl_replay", window, common::json::compact(payload)); !sent)
            log::warn(T, "emit agent_jsonl_replay failed", {{"id", id}, {"error", sent.error()}});
    });
}

// What the tab showed before, then a line of its own for the new child's first words.
std::string seed_of(const std::optional<std::string>& project, const std::optional<std::string>& tab) {
    if (!project || !tab) return {};
    auto stored = scrollback::load(*project, *tab);
    if (!stored || !*stored || (*stored)->empty()) return {};
    return std::move(**stored) + "\r\n";
}

} // namespace

Outcome spawn_terminal(Ctx& ctx, const Args& args) {
    auto& terminals = ctx.state<TerminalManager>();
    auto& watchers = ctx.state<WatcherRegistry>();
    const std::filesystem::path cwd = args.text("cwd");
    const auto cols = static_cast<std::uint16_t>(args.opt_count("cols").value_or(80));
    const auto rows = static_cast<std::uint16_t>(args.opt_count("rows").value_or(24));
    const auto kind = args.opt_text("kind").value_or("shell") == "claude" ? TerminalKind::claude : TerminalKind::shell;
    const bool skip = args.opt_flag("skipPermissions").value_or(false);
    const auto resume = args.opt_text("resumeSessionId");
    const auto project = args.opt_text("projectId");
    const std::size_t lines = args.opt_count("scrollback").value_or(0);
    shell::Shell& sh = ctx.shell;
    // One child per tab and per conversation: the one that runs is the answer, a reloaded page
    // draws what it printed and goes on with it.
    if (resume)
        if (auto running = terminals.find_running(kind, *resume)) {
            log::info(T, "spawn_terminal: the tab's terminal runs, it is answered", {{"id", *running}});
            if (auto replay = terminals.replay_of(*running)) replay_to(sh, ctx.window, *running, *replay, lines);
            if (kind == TerminalKind::claude)
                if (auto lines = watchers.lines_of(*running))
                    replay_lines_to(sh, ctx.window, *running, terminals.get_session_id(*running).value_or(*resume), *lines);
            Value out = Value::object();
            out["id"] = *running;
            out["session_id"] = kind == TerminalKind::claude ? Value(*resume) : Value(nullptr);
            return out;
        }
    if (resume && kind == TerminalKind::claude)
        if (auto refused = terminals.held_elsewhere(*resume)) {
            log::warn(T, "spawn_terminal refused: a chat runs the conversation", {{"session_id", *resume}});
            return std::unexpected(std::move(*refused));
        }
    const std::string id = make_term_id();
    log::info(T, "spawn_terminal",
              {{"id", id}, {"cwd", cwd.native()}, {"kind", kind == TerminalKind::claude ? "claude" : "shell"},
               {"cols", cols}, {"rows", rows}, {"skip_permissions", skip},
               {"resume_session_id", common::log::Bare{resume ? "Some(" + common::log::quoted(*resume) + ")" : "None"}}});
    auto replay = std::make_shared<OutputReplay>(seed_of(project, resume));
    // One reader thread per terminal calls this: the carry is its own.
    auto carry = std::make_shared<std::string>();
    DataCallback on_data = [&sh, carry, replay](const std::string& term, std::string_view bytes, std::stop_token stop) {
        const std::string text = decode_chunk(*carry, bytes);
        if (text.empty()) return;
        replay->add(text, [&](std::string_view chunk) {
            Value payload = Value::object();
            payload["id"] = term;
            payload["data"] = std::string(chunk);
            if (auto sent = sh.emit("pty_data", shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
                log::warn(T, "emit pty_data failed", {{"id", term}, {"error", sent.error()}});
        });
        // A page slower than the child holds the child back, as a terminal does.
        sh.wait_for_room(stop);
    };
    if (auto spawned = terminals.spawn_with_kind(id, cwd, cols, rows, kind, skip, resume, std::move(on_data), replay); !spawned) {
        log::error(T, "spawn_terminal failed", {{"id", id}, {"error", spawned.error()}});
        return std::unexpected(spawned.error());
    }
    // The core alone writes a tab's history: a Claude terminal's under its conversation, a
    // shell's under the tab the page named.
    const auto key = kind == TerminalKind::claude ? terminals.get_session_id(id) : resume;
    if (project && key) replay->store_as(*project, *key);
    Value out = Value::object();
    out["id"] = id;
    out["session_id"] = nullptr;
    if (kind == TerminalKind::claude) {
        const std::string session = terminals.get_session_id(id).value_or("");
        const auto jsonl = claude_paths::predict_jsonl_path(cwd, session);
        log::info(T, "watching jsonl", {{"id", id}, {"session_id", session}, {"jsonl", jsonl.native()}});
        auto lines = std::make_shared<TranscriptReplay>();
        auto watcher = jsonl_watcher::JsonlWatcher::start(
            jsonl,
            [&sh, id, session, lines](std::string_view line) {
                lines->add(line, [&](std::string_view kept) {
                    Value payload = Value::object();
                    payload["id"] = id;
                    payload["session_id"] = session;
                    payload["line"] = std::string(kept);
                    if (auto sent = sh.emit("agent_jsonl_line", shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
                        log::warn(T, "emit agent_jsonl_line failed", {{"id", id}, {"error", sent.error()}});
                });
            },
            jsonl_watcher::From::Beginning, watchers.period());
        if (!watcher) {
            terminals.kill(id);
            return std::unexpected(common::Error::io(std::move(watcher.error())));
        }
        log::debug(T, "watcher registered", {{"id", id}});
        watchers.put(id, std::make_unique<jsonl_watcher::JsonlWatcher>(std::move(*watcher)), lines);
        out["session_id"] = session;
    }
    log::info(T, "spawn_terminal ok", {{"id", id}});
    // The seed and what came before this answer, to the window that opens the terminal.
    replay_to(sh, ctx.window, id, *replay, lines);
    return out;
}

Outcome replay_terminal(Ctx& ctx, const Args& args) {
    const auto& id = args.text("id");
    auto replay = ctx.state<TerminalManager>().replay_of(id);
    if (!replay) return std::unexpected(common::Error::not_found("no such terminal"));
    replay_to(ctx.shell, ctx.window, id, *replay, args.opt_count("scrollback").value_or(0));
    return Value(nullptr);
}

Outcome pty_write(Ctx& ctx, const Args& args) {
    const auto& id = args.text("id");
    const auto& data = args.text("data");
    if (auto written = ctx.state<TerminalManager>().write(id, data); !written) {
        log::warn(T, "pty_write failed", {{"id", id}, {"error", written.error()}});
        return std::unexpected(written.error());
    }
    return Value(nullptr);
}

Outcome pty_prompt(Ctx& ctx, const Args& args) {
    const auto& id = args.text("id");
    if (auto typed = ctx.state<TerminalManager>().type_prompt(id, args.text("prompt")); !typed) {
        log::warn(T, "pty_prompt failed", {{"id", id}, {"error", typed.error()}});
        return std::unexpected(typed.error());
    }
    return Value(nullptr);
}

Outcome pty_resize(Ctx& ctx, const Args& args) {
    const auto& id = args.text("id");
    const auto cols = static_cast<std::uint16_t>(args.value("cols").get<std::uint64_t>());
    const auto rows = static_cast<std::uint16_t>(args.value("rows").get<std::uint64_t>());
    log::debug(T, "pty_resize", {{"id", id}, {"cols", cols}, {"rows", rows}});
    ctx.state<TerminalManager>().resize(id, cols, rows);
    return Value(nullptr);
}

Outcome kill_terminal(Ctx& ctx, const Args& args) {
    const auto& id = args.text("id");
    log::info(T, "kill_terminal", {{"id", id}});
    ctx.state<TerminalManager>().kill(id);
    if (ctx.state<WatcherRegistry>().remove(id)) log::debug(T, "watcher removed", {{"id", id}});
    return Value(nullptr);
}

Outcome list_terminals(Ctx& ctx, const Args&) {
    Value out = Value::array();
    for (const auto& t : ctx.state<TerminalManager>().running()) {
        Value row = Value::object();
        row["id"] = t.id;
        row["kind"] = t.kind == TerminalKind::claude ? "claude" : "shell";
        row["tab"] = t.tab;
        row["cwd"] = t.cwd.native();
        row["skip_permissions"] = t.skip_permissions;
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace app::sessions::terminal_commands
