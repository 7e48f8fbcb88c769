// One turn of the agent's conversation: a held message handed to the live `claude`, and what its
// output lines do until the result line closes the turn.
#include <algorithm>

#include <fmt/format.h>

#include "chief/designation.hpp"
#include "chief/trust.hpp"
#include "claude/quota.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "base/settings_files.hpp"
#include "runner/ask.hpp"
#include "runner/commands.hpp"
#include "runner/limits.hpp"
#include "runner/ctx.hpp"
#include "runner/queue.hpp"
#include "runner/quota_pause.hpp"
#include "runner/relay_prompts.hpp"
#include "runner/resolve.hpp"
#include "runner/runner.hpp"
#include "runner/sessions.hpp"
#include "store/store.hpp"
#include "store/team.hpp"

namespace dudove::runner {

namespace log = common::log;
using claude_cli::Line;
using events::MsgOrigin;
using events::Origin;

namespace {

// What `claude` receives for a message: relayed texts are framed so that they never read as
// the owner's own words.
std::string prompt_of(const std::string& text, const std::optional<MsgOrigin>& origin) {
    // Only session origins are framed. Telegram and shown origins, and a message without origin,
    // reach claude with their text unchanged.
    const events::SessionOrigin* from = origin ? origin->session() : nullptr;
    if (!from) return text;
    switch (from->kind) {
    case events::SessionKind::team: return team_prompt(from->name, text);
    case events::SessionKind::peer: return peer_prompt(from->name, text);
    case events::SessionKind::session: return session_prompt(from->name, text);
    case events::SessionKind::optimizer: return optimizer_prompt(text);
    // Kinds without a frame of their own, the system's among them, pass as they are.
    default: return text;
    }
}

// The origin as people see it: a Telegram origin by its display form, a display form without its
// files and voice flag, a relayed origin unchanged.
std::optional<MsgOrigin> shown_of(const std::optional<MsgOrigin>& origin) {
    // The result goes to the posted message and to turn_shown, while the raw origin is kept apart
    // in turn_origin for the checks that need its ids.
    if (!origin) return std::nullopt;
    if (const auto* tg = origin->telegram()) return MsgOrigin(tg->shown_origin());
    if (const auto* shown = origin->shown()) {
        events::ShownOrigin copy = *shown;
        copy.files.clear();
        copy.voice = false;
        return MsgOrigin(std::move(copy));
    }
    return origin;
}

// The origin an agent's reply carries: the shown origin without any of its texts.
std::optional<MsgOrigin> reply_origin(const std::optional<MsgOrigin>& shown) {
    // Works on what shown_of produced, so a Telegram origin is already in display form here.
    // Session origins and none come back unchanged; from a shown one, the files, the voice flag
    // and the quoted texts are dropped because they describe the incoming message, not the answer.
    if (!shown || !shown->shown()) return shown;
    events::ShownOrigin copy = *shown->shown();
    copy.files.clear();
    copy.voice = false;
    copy.shown.reset();
    copy.from.reset();
    return MsgOrigin(std::move(copy));
}

// Only the owner speaking in the app, in private on Telegram, or the system itself.
bool turn_from_owner(const home::Home& home, const std::optional<MsgOrigin>& origin) {
    // A message without origin counts as the owner's. Session origins count only when the kind is
    // system: text relayed by a team, a peer or an assistant session does not.
    if (!origin) return true;
    if (const auto* s = origin->session()) return s->kind == events::SessionKind::system;
    if (const auto* shown = origin->shown()) return shown->kind == events::ShownKind::app;
    const Origin* tg = origin->telegram();
    auto settings = telegram::config::load_settings(home);
    // Without readable settings or a known owner no Telegram message can be matched, so the answer
    // is no.
    if (!settings || !settings->owner_user_id) return false;
    const std::int64_t owner = *settings->owner_user_id;
    const auto& allowed = settings->allowed_users;
    const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const auto& u) { return u.id == owner; });
    // In a private Telegram chat the chat id equals the user's id, so the comparison with chat_id
    // rules out groups. With owner 42, a message from user 42 in chat 42 at depth 0 passes if 42
    // is still in the allowed list; the same user writing in chat -100 does not.
    return tg->user_id == owner && listed && tg->chat_id == owner && tg->depth == 0;
}

std::vector<events::FileRef> files_of(const std::optional<MsgOrigin>& origin) {
    if (!origin) return {};
    if (const auto* tg = origin->telegram()) return tg->files;
    if (const auto* shown = origin->shown()) return shown->files;
    return {};
}

bool voice_of(const std::optional<MsgOrigin>& origin) {
    if (!origin) return false;
    if (const auto* tg = origin->telegram()) return tg->voice;
    if (const auto* shown = origin->shown()) return shown->voice;
    return false;
}

} // namespace

// The text carried by the origin wins over the prompt text. Without it, the prompt text is shown
// only when there are no files: a message with one photo and no carried text is posted with an
// empty text and the photo.
events::Msg turn_user_msg(const std::string& text, const std::optional<MsgOrigin>& origin) {
    std::vector<events::FileRef> files = files_of(origin);
    std::string shown_text;
    if (auto carried = origin ? origin->carried_text() : std::nullopt) shown_text = *carried;
    else if (files.empty()) shown_text = text;
    return events::Msg{"user", std::move(shown_text), std::move(files), shown_of(origin), false, voice_of(origin)};
}

// The front, not the back, so that a message that could not start keeps its turn ahead of later
// ones. It takes mu_ itself; code already holding the lock pushes on st_.held directly.
void Runner::hold_front(HeldItem item) {
    std::lock_guard lock(mu_);
    st_.held.push_front(std::move(item));
}

// Tries to turn one held message into a running turn: check the model, make sure a process is
// there, build the prompt, record the turn, write it to claude, then announce it. Each refusal on
// the way puts the item back at the front of the queue, so the caller must not requeue it.
void Runner::start_turn(HeldItem item) {
    const std::optional<Origin> to = events::tg_of(item.origin);

    // A conversation whose model cannot be chosen while the quota guard is active waits.
    if (auto record = store::get(ctx_->home, agent_)) {
        // Checked before any process is started, so that a held turn costs no launch. If the
        // agent's record cannot be read, this check is skipped.
        if (!conversation_model_checked(*ctx_, *record)) {
            log::warn("tour tenu : garde-fou quota actif, réglages illisibles", {{"agent", agent_}});
            hold_front(std::move(item));
            sync_quota_pause();
            check_model();
            save_queue();
            // A paused runner keeps showing as paused rather than falling back to its rest state.
            if (!is_paused()) set_state(rest_state());
            return;
        }
    }

    bool live;
    {
        std::lock_guard lock(mu_);
        live = st_.proc.has_value();
    }
    if (!live) {
        // Asked only when a launch is needed; a process that is already running goes on taking
        // turns.
        if (auto refusal = ctx_->claude_refusal()) {
            bool first;
            {
                // The flag stays set until a line has been written to claude, so retries that meet
                // the same refusal log it again but do not repeat the notice.
                std::lock_guard lock(mu_);
                first = !st_.cli_too_old;
            }
            log::warn("tour refusé : Claude Code trop ancien — message gardé dans queue.json",
                      {{"agent", agent_}, {"first", first}});
            if (first)
                notice(fmt::format("⚠️ {} — ton message est gardé : il partira dès que Claude Code sera à jour.",
                                   *refusal),
                       to);
            {
                std::lock_guard lock(mu_);
                // Pushed here rather than through hold_front so that the item and the flag change
                // under one lock.
                st_.held.push_front(std::move(item));
                st_.cli_too_old = true;
            }
            if (!save_queue()) log::error("message refusé (Claude trop ancien) non gardé sur disque", {{"agent", agent_}});
            arm_cli_retry();
            set_state(State::dead);
            return;
        }
        if (auto launched = spawn(); !launched) {
            log::error("claude ne démarre pas", {{"agent", agent_}, {"error", launched.error()}});
            notice(fmt::format("⚠️ {}", launched.error()), to);
            hold_front(std::move(item));
            set_state(State::dead);
            return;
        }
    }

    // The frame and the notes go into the prompt only. The held turn below keeps item.text as
    // received, so a replay builds them afresh instead of stacking them.
    std::string prompt = prompt_of(item.text, item.origin);
    auto record = store::get(ctx_->home, agent_);
    if (record) {
        if (auto note = team::inbox::turn_note(ctx_->home, *record)) {
            prompt += "\n\n" + *note;
            log::info("[team] tour du sous-chef : points en attente signalés", {{"agent", agent_}});
        }
        if (record->lead && ctx_->lead_perm_note && ctx_->approvals) {
            if (auto note = ctx_->lead_perm_note(*record, ctx_->approvals->list())) {
                prompt += "\n\n" + *note;
                log::info("[team] tour du sous-chef : demandes de permission signalées", {{"agent", agent_}});
            }
        }
    }
    const std::string line = claude_cli::user_line(prompt);

    // A fresh turn posts its user line: the mark lets a restart see whether it got there.
    std::optional<std::uint64_t> mark;
    if (item.replays == 0) mark = events::id_mark(ctx_->home.agent_dir(agent_));
    {
        std::lock_guard lock(mu_);
        // Recorded before the queue is saved and before claude gets the line, so that the file
        // already knows of the turn when work begins. The tool count starts at 0 even for a
        // replay.
        st_.turn = HeldTurn{item.text, item.origin, item.replays, 0, mark};
        // Only a fresh message clears the retry count; a replay continues the one it belongs to.
        if (item.replays == 0) st_.rate_retries = 0;
    }
    // A fresh turn undone by a power cut leaves its message held, to be taken again: its line waits
    // for the next flush (the turn's end at the latest). A replay is flushed, so that it stays counted.
    const Flush flush = item.replays == 0 ? Flush::with_next : Flush::now;
    if (!save_queue(nullptr, flush))
        log::error("tour non gardé sur disque — il ne survivrait pas à un arrêt", {{"agent", agent_}});
    // Each turn starts outside the confinement registry: nothing in the daemon enrols an agent.
    chief::trust::set_process_wide(ctx_->home, agent_, false);

    // The mark is set before the line is written, so it is in place before claude can act on words
    // that are not the owner's. Only the Chief is concerned.
    if (!turn_from_owner(ctx_->home, item.origin) && chief::is_chief(ctx_->home, agent_)) {
        if (auto marked = chief::trust::taint(ctx_->home, "tour hors propriétaire"); !marked)
            log::error("chef : marque non écrite (gardée en mémoire)", {{"agent", agent_}, {"error", marked.error()}});
    }

    // Nothing has been announced or posted yet, so undoing the turn takes no more than clearing it
    // and putting the item back at the head.
    if (auto written = write_stdin(line); !written) {
        log::warn("écriture refusée — remis en file", {{"agent", agent_}, {"error", written.error()}});
        std::lock_guard lock(mu_);
        st_.turn.reset();
        st_.held.push_front(std::move(item));
        return;
    }
    const std::optional<MsgOrigin> shown = shown_of(item.origin);
    {
        std::lock_guard lock(mu_);
        // A line was accepted, so the period of refusals is over: a later one gives its notice
        // again.
        if (st_.cli_too_old) {
            st_.cli_too_old = false;
            st_.told_full.clear();
        }
        // Three views of one origin for the length of the turn: current gives the Telegram chat
        // for file requests, turn_origin is handed on at the turn's end, and turn_shown labels the
        // replies.
        st_.current = to;
        st_.turn_origin = item.origin;
        st_.turn_shown = shown;
        // A limit noted during an earlier turn must not explain an error of this one.
        st_.rate_limit.reset();
    }
    if (ctx_->bus) ctx_->bus->emit(events::Event::TurnStart{agent_, item.origin});
    if (item.replays > 0) {
        // Its user line is in the log already; a turn a stop cut off carries the start's mark.
        if (item.text.starts_with(REPLAY_MARK))
            log::info("tour coupé par un arrêt — repris une fois", {{"agent", agent_}, {"replays", item.replays}});
        else log::info("rejeu du message après la limite d'abonnement", {{"agent", agent_}, {"replays", item.replays}});
    } else {
        // Comes after the mark was taken and after TurnStart, so the user line falls behind both.
        post(turn_user_msg(item.text, item.origin));
    }
    {
        std::lock_guard lock(mu_);
        st_.working = true;
    }
    set_state(State::working);
}

// At most one timer is pending: the flag is tested and set under the same lock, so two refusals
// close together arm one retry. If the timer cannot be started the flag is taken back, otherwise
// no later refusal could arm another.
void Runner::arm_cli_retry() {
    {
        std::lock_guard lock(mu_);
        if (st_.cli_retry_armed) return;
        st_.cli_retry_armed = true;
    }
    // One second past the version cache's life, so that the retry sees an updated `claude`.
    const auto delay = ctx_->check_ttl + std::chrono::seconds(1);
    // With a check_ttl of 60 s the command is sent after 61 s, passed on as 61000 ms.
    if (!send_after(std::chrono::duration_cast<std::chrono::milliseconds>(delay), {Cmd::CliRetry{}})) {
        {
            std::lock_guard lock(mu_);
            st_.cli_retry_armed = false;
        }
        log::error("minuteur de nouvel essai (Claude trop ancien) non lancé",
                   {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
        return;
    }
    log::info("Claude trop ancien : nouvel essai programmé",
              {{"agent", agent_}, {"secs", std::chrono::duration_cast<std::chrono::seconds>(delay).count()}});
}

// The handle is copied under the lock and the write happens outside it, because a pipe that claude
// is slow to read would otherwise block everyone waiting for mu_. Both failures start with
// SESSION_DEAD, and a failed write keeps its original error kind.
std::expected<void, common::Error> Runner::write_stdin(std::string_view bytes) {
    permissions::StdinHandle in;
    {
        std::lock_guard lock(mu_);
        if (!st_.proc) return std::unexpected(common::Error::conflict("SESSION_DEAD: claude n'est plus là"));
        in = st_.proc->in;
    }
    if (auto written = write_to(*in, bytes); !written)
        return std::unexpected(common::Error{written.error().kind, "SESSION_DEAD: " + written.error().text});
    return {};
}

// Returns a copy taken under the lock, which stays valid after on_turn_end has cleared the field.
// Outside a turn there is none.
std::optional<MsgOrigin> Runner::turn_origin() const {
    std::lock_guard lock(mu_);
    return st_.turn_origin;
}

std::optional<MsgOrigin> Runner::turn_shown() const {
    std::lock_guard lock(mu_);
    return st_.turn_shown;
}

std::optional<Origin> Runner::current_origin() const {
    std::lock_guard lock(mu_);
    return st_.current;
}

// ---- output lines ----

void Runner::on_usage(std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> window, std::uint64_t spawn) {
    std::lock_guard lock(mu_);
    // Spawn numbers tell processes apart: a late report from a replaced claude would otherwise
    // overwrite the figures of the current one.
    if (!st_.proc || st_.proc->spawn != spawn) return;
    // The two values arrive independently, and a missing one leaves the last known figure in
    // place.
    if (tokens) {
        st_.context_tokens = *tokens;
        st_.usage_seen = true;
    }
    if (window) st_.context_window = window;
}

// Dispatches one parsed line of claude's output. The lock is released after the spawn check
// because the handlers below take it again themselves.
void Runner::on_line(const Line& line, std::uint64_t spawn) {
    {
        std::lock_guard lock(mu_);
        if (!st_.proc || st_.proc->spawn != spawn) return;
    }
    if (const auto* init = line.get<Line::Session>()) {
        bool known;
        {
            std::lock_guard lock(mu_);
            // claude repeats its init line at every turn: the file already names that session.
            known = st_.session == init->session_id;
            st_.session = init->session_id;
        }
        if (known) return;
        edit_sessions(ctx_->home, agent_, sessions_mu_, [&](Sessions& s) {
            // The current session changes each time, while the lineage gains an id only once:
            // resuming A after A, B leaves the lineage at A, B.
            s.current = init->session_id;
            if (std::find(s.lineage.begin(), s.lineage.end(), init->session_id) == s.lineage.end())
                s.lineage.push_back(init->session_id);
        });
    } else if (const auto* text = line.get<Line::Text>()) {
        reply(text->text);
    } else if (const auto* use = line.get<Line::ToolUse>()) {
        {
            std::lock_guard lock(mu_);
            st_.skill_pending.on_use(ctx_->home, use->id, use->name, use->skill, use->file_path);
        }
        // Called for every tool, not just shells: passing false for another tool is what closes
        // the watch on the shell command before it.
        shell_seen(use->name == "Bash" || use->name == "Monitor");
        bool first;
        {
            std::lock_guard lock(mu_);
            // Only the step from 0 to 1 forces a save, so the file can tell a turn that has used
            // tools from one that has not without a write per call.
            first = st_.turn && st_.turn->tools == 0;
            if (st_.turn) ++st_.turn->tools;
        }
        if (first) save_queue();
        log::info("outil", {{"agent", agent_}, {"tool", use->name}, {"skill", use->skill.value_or("")}});
    } else if (const auto* result = line.get<Line::ToolResult>()) {
        skill_usage::Pending tracker;
        {
            std::lock_guard lock(mu_);
            // Moved out so that on_result, which is given the home, runs without holding mu_, then
            // put back for the results still to come.
            tracker = std::move(st_.skill_pending);
            st_.skill_pending = {};
        }
        tracker.on_result(ctx_->home, result->tool_use_id, result->is_error, agent_);
        std::lock_guard lock(mu_);
        st_.skill_pending = std::move(tracker);
    } else if (const auto* limit = line.get<Line::RateLimit>()) {
        if (!limit->rejected) return;
        log::warn("limite d'abonnement signalée par claude",
                  {{"agent", agent_}, {"resets_at", limit->resets_at_ms.value_or(0)}});
        std::lock_guard lock(mu_);
        // Only noted here. on_turn_end decides whether it matters, once the result line says that
        // the turn failed.
        st_.rate_limit = RateLimitSeen{limit->resets_at_ms, true};
    } else if (const auto* end = line.get<Line::Result>()) {
        on_turn_end(*end);
    } else if (const auto* ask = line.get<Line::Permission>()) {
        on_permission(*ask, spawn);
    } else if (const auto* cancel = line.get<Line::Cancel>()) {
        on_cancel(*cancel);
    }
}

// Three ways out: a requested stop returns at once, a subscription limit with replays left goes to
// on_rate_limit, and any other end clears the turn, reports it and lets the queue move on. The
// first two return before the clearing below, so st_.turn is not emptied here for them.
void Runner::on_turn_end(const Line::Result& result) {
    // First, so that a last shell command is still judged on every way out.
    shell_seen(false);
    bool stopping;
    std::uint32_t since;
    std::uint32_t tools = 0;
    std::optional<MsgOrigin> ended;
    {
        std::lock_guard lock(mu_);
        st_.skill_pending = {};
        stopping = st_.stopping;
    }
    // An interrupted turn ends in error; its exit reports it as stopped, with nothing to tell.
    if (result.is_error && stopping) {
        log::info("tour interrompu par l'arrêt demandé", {{"agent", agent_}});
        return;
    }
    if (result.is_error) {
        std::optional<RateLimitSeen> seen;
        std::uint32_t replays;
        {
            std::lock_guard lock(mu_);
            // Taken and cleared in one step, so that the same report is not counted for a later
            // error.
            seen = std::exchange(st_.rate_limit, std::nullopt);
            replays = st_.turn ? st_.turn->replays : 0;
        }
        const auto status = result.api_error_status
                                ? std::optional<std::int64_t>(static_cast<std::int64_t>(
                                      std::min<std::uint64_t>(*result.api_error_status, INT64_MAX)))
                                : std::nullopt;
        const auto until = quota::rate_limit_until(true, status, seen && seen->rejected,
                                                   seen ? seen->resets_at_ms : std::nullopt, result.result, now_ms());
        // Once replays equals MAX_LIMIT_REPLAYS the test fails, and the limit is handled as a
        // final error that gives the message up.
        if (until && replays < MAX_LIMIT_REPLAYS) return on_rate_limit(*until);
        // Redacted because the text goes both to the log and into the conversation. A missing or
        // blank result gets fixed words, so the reply is not an empty warning.
        std::string error = result.result && !common::text::trim(*result.result).empty()
                                ? common::redact::redact(*result.result)
                                : std::string("erreur de claude sans détail");
        if (until) {
            log::warn(fmt::format("limite d'abonnement — message abandonné après {} rejeux", MAX_LIMIT_REPLAYS),
                      {{"agent", agent_}, {"replays", replays}, {"error", error}});
            reply(fmt::format("⚠️ limite d'abonnement : message abandonné après {} reprises — {}", MAX_LIMIT_REPLAYS,
                              error));
        } else {
            log::warn("tour terminé en erreur", {{"agent", agent_}, {"error", error}});
            // Sent before the block below clears turn_shown, from which reply takes the origin;
            // afterwards the error would lose the link to its conversation.
            reply(fmt::format("⚠️ {}", error));
        }
    }
    {
        std::lock_guard lock(mu_);
        st_.working = false;
        st_.current.reset();
        st_.turn_shown.reset();
        // Read before the turn is dropped, since review_after_turn needs the count further down.
        if (st_.turn) tools = st_.turn->tools;
        st_.turn.reset();
        ended = std::exchange(st_.turn_origin, std::nullopt);
        st_.rate_limit.reset();
        // Turns that ended in error count as well, unless they left by one of the early returns.
        ++st_.since_review;
        since = st_.since_review;
    }
    // Called outside the lock, with the origin moved out of the state, so the callback may use the
    // runner's own accessors.
    if (const auto* from = ended ? ended->session() : nullptr;
        from && from->kind == events::SessionKind::peer && ctx_->peer_turn_end)
        ctx_->peer_turn_end(agent_, *ended);
    // Saved after the turn was cleared, so that a restart does not find a finished turn to take up
    // again.
    save_queue();
    if (ctx_->bus) ctx_->bus->emit(events::Event::TurnEnd{agent_, result.is_error, false});
    set_state(rest_state());
    review_after_turn(since, tools);
    if (!result.is_error) renew(false);
    check_model();
    // Last, when the old turn is cleared, saved and reported, so the queue moves on from a settled
    // state.
    pump();
}

// Outside a turn turn_shown is empty and the message is posted without an origin.
void Runner::reply(std::string text) {
    std::optional<MsgOrigin> origin;
    {
        std::lock_guard lock(mu_);
        origin = reply_origin(st_.turn_shown);
    }
    post(events::Msg{"agent", std::move(text), {}, std::move(origin), false, false});
}

// Finds shell commands that ran without a permission request. A Bash use sets the flag;
// on_permission clears it if claude asks. If the next tool use or the turn's end still finds it
// set, no request came, and the Chief is marked. So Bash, request, Read leaves no mark, while
// Bash, Read does.
void Runner::shell_seen(bool seen) {
    bool before;
    {
        std::lock_guard lock(mu_);
        before = std::exchange(st_.shell_seen, seen);
    }
    if (!before || !chief::is_chief(ctx_->home, agent_)) return;
    if (auto marked = chief::trust::taint(ctx_->home, "commande auto-approuvée"); !marked)
        log::error("chef : marque non écrite (gardée en mémoire)", {{"agent", agent_}, {"error", marked.error()}});
}

// ---- permission requests ----

namespace {
constexpr std::string_view TELEGRAM_SEND_FILE = "mcp__kestrune-agent__telegram_send_file";
}

// Answers at once when the rules decide, otherwise files the request for a person and leaves
// claude waiting. The spawn check drops requests from a replaced process, whose ids mean nothing
// to the current one.
void Runner::on_permission(const Line::Permission& request, std::uint64_t spawn) {
    {
        std::lock_guard lock(mu_);
        if (!st_.proc || st_.proc->spawn != spawn) return;
        // This command goes through the round trip: the workspace guard's taint does not apply.
        if (request.tool_name == "Bash" || request.tool_name == "Monitor") st_.shell_seen = false;
    }
    // A lost answer is only logged: write_stdin fails when the process or its pipe is gone, and
    // there is no one left to tell.
    auto answer = [&](bool allow, std::optional<std::string> message) {
        auto line = claude_cli::permission_line(request.request_id, allow, std::move(message));
        if (auto written = write_stdin(line); !written)
            log::warn(allow ? "réponse auto perdue" : "refus perdu", {{"agent", agent_}, {"error", written.error()}});
    };
    std::optional<std::string> destination;
    if (request.tool_name == TELEGRAM_SEND_FILE) {
        auto origin = current_origin();
        // Files bound for the owner skip the general decision. With unreadable settings that
        // shortcut is not taken, and the request is judged like any other, without a destination
        // line.
        if (auto settings = telegram::config::load_settings(ctx_->home)) {
            // A turn that did not come from Telegram has no chat, and the two calls below receive
            // none.
            std::optional<std::int64_t> chat = origin ? std::optional(origin->chat_id) : std::nullopt;
            if (telegram::config::file_goes_to_owner(chat, *settings)) {
                log::info("fichier Telegram vers le propriétaire : sans validation", {{"agent", agent_}});
                return answer(true, std::nullopt);
            }
            destination = telegram::config::file_destination_words(chat, *settings);
        }
    }
    AskDecision decision = decide_ask_turn(*ctx_, agent_, request.request_id, request.tool_name, request.input);
    if (decision.kind == AskDecision::Kind::Allow) return answer(true, std::nullopt);
    if (decision.kind == AskDecision::Kind::Deny) return answer(false, std::move(decision.message));

    // Neither allowed nor denied means that a person must decide, and only then is the pending
    // read.
    permissions::Pending pending = std::move(*decision.pending);
    if (destination) pending.detail += fmt::format("\nDestination : {}", *destination);
    {
        // Before the registry: an answer that finds the pending there also finds its asker here.
        std::lock_guard lock(mu_);
        // Ties the approval to the process that asked; 0 stands for a process that went away since
        // the check at the top.
        st_.live_approvals[pending.id] = st_.proc ? st_.proc->spawn : 0;
    }
    // Made before the pending is moved into the registry, since it cannot be read afterwards.
    events::Ordered shown = pending.to_json();
    if (ctx_->approvals) ctx_->approvals->add(std::move(pending));
    if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalAsked{std::move(shown)});
}

void Runner::on_cancel(const Line::Cancel& cancel) {
    if (!ctx_->approvals) return;
    // None means that the request is no longer in the registry, for instance because it was
    // already dropped; no event is sent then, so a withdrawal is announced once.
    auto gone = ctx_->approvals->drop_agent_request(agent_, cancel.request_id);
    if (!gone) return;
    {
        std::lock_guard lock(mu_);
        st_.live_approvals.erase(gone->id);
    }
    if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{gone->id, agent_, "gone"});
}

// Withdraws what the agent still has open. The runner's own map is emptied first and even without
// a registry; then each entry dropped from the registry gets its own event, so that views can
// remove it.
void Runner::withdraw_approvals() {
    {
        std::lock_guard lock(mu_);
        st_.live_approvals.clear();
    }
    if (!ctx_->approvals) return;
    for (const auto& p : ctx_->approvals->drop_agent(agent_))
        if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{p.id, agent_, "gone"});
}

} // namespace dudove::runner
