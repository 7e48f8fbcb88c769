/*
 * Keeps the state of one chat's session and sends an event for each edge applied to it. Some edges
 * come straight from callers, others are drawn by on_line from the process's stream.
 * apply_and_emit hands the edge to Rules, which alter the shared Inner, then numbers the event and
 * sends it, all under the tracker's lock. A spawn raises the generation, by which lines and exits
 * of an earlier process are told apart. The methods that take an edge lock for themselves, so code
 * already holding the lock must call apply_and_emit directly.
 */
#include "chat/session_state.hpp"

#include <algorithm>

#include "accounts/accounts_rotation.hpp"
#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "base/storage.hpp"
#include "chat/command_reach.hpp"
#include "chat/session_lines.hpp"
#include "chat/window_memo.hpp"

namespace app::session_state {

namespace {

// Compared with a strict greater-than: a turn that has sent nothing for 5000 ms gets a heartbeat,
// one silent for 4999 does not.
constexpr std::int64_t HEARTBEAT_MS = 4999;

// Shared by the process's trackers, so event and turn numbers do not repeat from one chat to
// another. Turns count from 1, which leaves 0 to mean that none has opened yet.
std::atomic<std::uint64_t> sequence{1}, turns{1};

std::mutex quota_mu;
std::optional<QuotaSnapshot> last_quota;

std::mutex moved_mu;
SessionMoved moved_hook;

std::mutex decision_mu;
// A shared pointer lets prepare_ask copy the hook and call it after releasing decision_mu, even if
// the hook is replaced meanwhile.
std::shared_ptr<const OwnerDecisionLookup> decision_hook;

} // namespace

void on_owner_decision(OwnerDecisionLookup hook) {
    std::lock_guard lock(decision_mu);
    decision_hook = hook ? std::make_shared<const OwnerDecisionLookup>(std::move(hook)) : nullptr;
}

void on_session_moved(SessionMoved hook) {
    std::lock_guard lock(moved_mu);
    moved_hook = std::move(hook);
}

// The first id is only remembered; a later, different one is reported. With named_ at A, an id of
// B calls the hook with A and B, and a second call with B does nothing. The hook runs with
// moved_mu and the tracker's lock held, so it must not call back into what takes either.
void Tracker::note_named() {
    const auto& now = inner_.session_id;
    if (!now || now->empty() || named_ == now) return;
    const auto from = std::exchange(named_, now);
    if (!from) return;
    std::lock_guard lock(moved_mu);
    if (moved_hook) moved_hook(*from, *now);
}

// ---- Tracker ---------------------------------------------------------------------------------

std::shared_ptr<Tracker> Tracker::create(shell::Shell& shell, Options options) {
    return std::make_shared<Tracker>(emitter(shell), std::move(options));
}

Tracker::Tracker(std::shared_ptr<Emitter> sender, Options options)
    : sender_(std::move(sender)),
      cwd_(std::move(options.cwd)),
      agent_id_(std::move(options.agent_id)),
      org_project_(std::move(options.org_project)),
      origin_(agent_id_ ? Origin::org : Origin::user),
      provider_(options.provider),
      clock_(options.clock ? *options.clock : common::SystemClock::instance()) {
    inner_.conversation = conversations.fetch_add(1);
}

std::uint64_t Tracker::generation() {
    std::lock_guard lock(mu_);
    return inner_.generation;
}

Inner Tracker::inner() {
    std::lock_guard lock(mu_);
    return inner_;
}

// The caller holds the lock. Comparing the board's version with the last one sent keeps an
// unchanged board from causing an event, and running_tasks is counted from the very list that is
// sent.
void Tracker::send_tasks_if_changed(std::string_view term_id, std::int64_t now) {
    Inner& s = inner_;
    if (s.task_board.version() == s.tasks_version_sent) return;
    s.tasks_version_sent = s.task_board.version();
    auto tasks = s.task_board.snapshot(now);
    s.running_tasks = static_cast<std::size_t>(
        std::count_if(tasks.begin(), tasks.end(), [](const session_tasks::TaskSnapshot& t) { return t.status == "running"; }));
    sender_->send(SessionTasksEvent{std::string(term_id), s.conversation, now, std::move(tasks)});
}

namespace {

// The words of the stream the rules act on.
constexpr std::string_view TOOL_PHASE = "tool";
enum class RateStatus { allowed, rejected, other };
RateStatus rate_status(std::string_view status) {
    if (status == "allowed") return RateStatus::allowed;
    if (status == "rejected") return RateStatus::rejected;
    return RateStatus::other;
}
enum class Resolution { refused, other };
Resolution resolution(std::string_view outcome) { return outcome == "refused" ? Resolution::refused : Resolution::other; }

// The turn state's rules: one member per edge that changes it; the resets several edges share are
// written once. The caller holds the tracker's lock.
struct Rules {
    Inner& s;
    std::atomic<std::uint64_t>& turns;
    const std::int64_t now;
    const std::optional<std::uint64_t> turn_override;
    bool model_changed = false;  // the model rule's flag, for the context window's seed
    bool older_turn_end = false; // the end of an earlier turn: the present one's clocks stay
    bool produces = false;       // the turn produced output

    void reset_output() {
        s.output_tokens = s.output_base = s.output_current = s.output_emitted = 0;
        s.output_emit_ms = 0;
    }
    // What the ending turn left: its text tail, its denials, its open questions.
    void drop_turn_leftovers() {
        s.last_text_tail.reset();
        s.denied_tools.clear();
        s.pending_permissions.clear();
    }
    // A turn cut short keeps its number until its result comes.
    void await_result() {
        // Kept only for an open, numbered turn that has had no result, so that its late result can
        // be told from the result of the turn that follows. on_line reads the number back.
        if (s.turn_open && !s.result_seen && s.turn_id != 0) s.pending_result_turn = s.turn_id;
    }
    // A model named anew: another family forgets the learned context window.
    void model_rule(const std::optional<std::string>& fresh) {
        // An edge that names no model changes nothing. A first name drops the window too, but only
        // a change of family sets model_changed, which keeps the memo's window from being used.
        if (!fresh) return;
        if (!s.model) {
            s.context_window.reset();
        } else if (*s.model != *fresh && !same_model(*s.model, *fresh)) {
            s.context_window.reset();
            model_changed = true;
        }
        s.model = fresh;
    }
    void process_gone() {
        s.end_turn();
        s.task_board.process_ended(now);
        drop_turn_leftovers();
    }

    void operator()(const edge::Spawned& v) {
        // The old process's end may never have been applied, since child_exited drops an exit
        // whose generation has passed. Its tasks, turn and questions are therefore cleared here as
        // well.
        s.task_board.process_ended(now);
        ++s.generation;
        s.exit_requested = s.result_seen = false;
        s.pending_result_turn.reset();
        s.end_turn();
        reset_output();
        drop_turn_leftovers();
        s.refused_tool_uses.clear();
        if (!v.resume) s.start_conversation(std::nullopt);
        model_rule(v.model);
    }
    void operator()(const edge::Init& v) {
        s.name_conversation(v.session_id);
        model_rule(v.model);
    }
    // A turn still in flight takes a new start as its own; otherwise a new turn opens.
    void operator()(const edge::TurnStart& v) {
        // In flight means open, not blocked, and either busy with a tool or a question or heard
        // from within HUNG_MS. Such a turn keeps its number and token counts and only its start
        // time moves. A blocked or hung turn is given up instead: its number is kept for a late
        // result and a new one is taken.
        const bool in_flight = s.turn_open && !s.block &&
                               (!s.open_tools.empty() || !s.pending_permissions.empty() || now - s.last_output_ms < HUNG_MS);
        if (in_flight) {
            s.turn_started_ms = now;
        } else {
            // Has to run before turn_id and result_seen are overwritten below, as it reads both.
            await_result();
            reset_output();
            s.pending_permissions.clear();
            s.refused_tool_uses.clear();
            s.assistant_usage_seen = false;
            s.turn_id = turns.fetch_add(1);
            s.turn_open = true;
            s.turn_started_ms = now;
        }
        s.block.reset();
        s.turn_source = v.source;
        if (v.source == TurnSource::user) s.unseen_finish = false;
        s.result_seen = false;
        s.phase.reset();
        s.open_tools.clear();
        s.denied_tools.clear();
        s.last_text_tail.reset();
    }
    void operator()(const edge::Phase& v) {
        s.phase = v.phase;
        produces = true;
    }
    void operator()(const edge::ToolStart& v) {
        if (std::none_of(s.open_tools.begin(), s.open_tools.end(), [&](const auto& t) { return t.tool_use_id == v.tool_use_id; }))
            s.open_tools.push_back({v.tool_use_id, v.name, v.input_digest, now});
        s.phase = std::string(TOOL_PHASE);
        produces = true;
    }
    void operator()(const edge::ToolEnd& v) {
        std::erase_if(s.open_tools, [&](const auto& t) { return t.tool_use_id == v.tool_use_id; });
        produces = true;
    }
    void operator()(const edge::Usage& v) {
        s.context_tokens = v.context_tokens;
        produces = true;
    }
    void operator()(const edge::OutputTokens& v) {
        s.output_tokens = v.output_tokens;
        produces = true;
    }
    void operator()(const edge::PermissionDenied& v) { s.denied_tools.push_back(v.tool_name); }
    void operator()(const edge::PermissionAsked& v) {
        if (std::none_of(s.pending_permissions.begin(), s.pending_permissions.end(),
                         [&](const auto& p) { return p.request_id == v.request_id; }))
            s.pending_permissions.push_back(
                {v.request_id, v.tool_name, v.tool_use_id, v.input_digest, v.description, v.decision_reason, now,
                 v.always_offered, v.session_key});
    }
    void operator()(const edge::PermissionResolved& v) {
        std::erase_if(s.pending_permissions, [&](const auto& p) { return p.request_id == v.request_id; });
        // A refused tool use is remembered once per id after its question is gone; a new turn or a
        // spawn clears the list.
        if (resolution(v.outcome) == Resolution::refused && v.tool_use_id &&
            std::find(s.refused_tool_uses.begin(), s.refused_tool_uses.end(), *v.tool_use_id) == s.refused_tool_uses.end())
            s.refused_tool_uses.push_back(*v.tool_use_id);
    }
    // An allowance lifts a rate block (ending the turn when nothing is left in flight); a refusal
    // sets one unless a block already stands.
    void operator()(const edge::RateLimit& v) {
        // A full context is neither lifted by an allowance nor replaced by a refusal. A second
        // refusal leaves a rate block as it stands, so since_ms stays the time of the first.
        const bool rate_block = s.block && !s.block->context_full;
        const RateStatus status = rate_status(v.status);
        if (status == RateStatus::allowed && rate_block) {
            if (s.turn_in_flight(now)) s.block.reset();
            else s.end_turn();
        } else if (status == RateStatus::rejected && !s.block) {
            s.block = TurnBlock{v.resets_at_ms, v.limit, now, false};
        }
    }
    void operator()(const edge::ContextOverflow&) {
        // Overwrites a rate block if one stands. Neither fresh output nor an allowance lifts this
        // block; the next turn start does.
        s.block = TurnBlock{std::nullopt, std::nullopt, now, true};
        s.open_tools.clear();
    }
    void operator()(const edge::TurnEnd& v) {
        // Say turn 7 was stopped and turn 8 opened before the result of 7 came: on_line passes 7,
        // the present turn is 8, so turn 8 is left untouched while the event still goes out
        // numbered 7.
        if (turn_override && *turn_override != s.turn_id) {
            older_turn_end = true;
            return;
        }
        s.end_turn();
        s.pending_permissions.clear();
        if (v.was_in_flight) s.unseen_finish = v.ok;
    }
    void operator()(const edge::Stopping&) {
        // await_result tests turn_open, so it has to run before the turn is ended.
        await_result();
        s.end_turn();
        drop_turn_leftovers();
    }
    void operator()(const edge::Exit&) { process_gone(); }
    void operator()(const edge::Paused&) { process_gone(); }
    void operator()(const edge::Killed&) { process_gone(); }
    // Every other edge is only told.
    template <class Other>
    void operator()(const Other&) {}
};

} // namespace

// The caller holds mu_. Changing the state, numbering and sending happen under one hold of it, so
// a chat's events are sent in the order of term_seq. The result says whether the model moved to
// another family, for seed_context_window once the lock is released.
bool Tracker::apply_and_emit(std::string_view term_id, Edge&& e, std::optional<std::uint64_t> turn_override, std::int64_t now) {
    Inner& s = inner_;
    const bool was_open = s.turn_open;
    Rules rules{s, turns, now, turn_override};
    // visit receives rules as an lvalue, so the flags a rule sets can be read from this same
    // object afterwards.
    std::visit(rules, e);
    note_named();
    // Runs with the lock held, so the hook must not call a method that locks this tracker. A start
    // that finds a turn already open does not call it.
    if (!was_open && s.turn_open && turn_opened_) turn_opened_();
    const bool model_changed = rules.model_changed, older_turn_end = rules.older_turn_end, produces = rules.produces;
    const bool heartbeat = std::holds_alternative<edge::Heartbeat>(e);
    // Any other edge counts as a sign of life, even a question or a rate limit that produces
    // nothing; last_produce_ms moves for output alone.
    if (!heartbeat && !older_turn_end) s.last_output_ms = now;
    if (produces) {
        s.last_produce_ms = now;
        // Once the open turn produces output, the result of an earlier turn is no longer awaited,
        // and the next result line counts for the open turn.
        if (s.turn_open) s.pending_result_turn.reset();
        if (s.block && !s.block->context_full) s.block.reset();
    }
    SessionStateEvent event;
    event.term_id = std::string(term_id);
    // seq runs across the chats while term_seq counts this tracker's events alone, so a gap in seq
    // is normal and a gap in term_seq means a missed event.
    event.seq = sequence.fetch_add(1);
    s.seq = event.seq;
    event.term_seq = ++s.term_seq;
    event.at_ms = now;
    event.provider = provider_;
    event.origin = origin_;
    event.session_id = s.session_id;
    event.conversation = s.conversation;
    event.turn = turn_override.value_or(s.turn_id);
    event.agent_id = agent_id_;
    event.org_project = org_project_;
    event.edge = std::move(e);
    // Heartbeats move this too, which spaces them a full interval apart.
    s.last_event_ms = now;
    sender_->send(std::move(event));
    send_tasks_if_changed(term_id, now);
    return model_changed;
}

void Tracker::emit_for(std::string_view term_id, Edge e, std::optional<std::uint64_t> turn_override) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    const bool seeds = std::holds_alternative<edge::Spawned>(e) || std::holds_alternative<edge::Init>(e);
    bool model_changed;
    {
        std::lock_guard lock(mu_);
        model_changed = apply_and_emit(term_id, std::move(e), turn_override, now);
    }
    if (seeds) seed_context_window(model_changed);
}

std::uint64_t Tracker::spawn(std::string_view term_id, edge::Spawned spawned) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    bool model_changed;
    std::uint64_t generation;
    {
        std::lock_guard lock(mu_);
        model_changed = apply_and_emit(term_id, std::move(spawned), std::nullopt, now);
        generation = inner_.generation;
    }
    seed_context_window(model_changed);
    return generation;
}

std::optional<bool> Tracker::child_exited(std::string_view term_id, std::optional<std::int32_t> code, std::uint64_t generation) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::lock_guard lock(mu_);
    // Comparing the generation and applying the exit under one hold of the lock keeps a new spawn
    // from slipping in between and being ended by the old process's exit.
    if (inner_.generation != generation) return std::nullopt;
    const bool requested = inner_.exit_requested;
    apply_and_emit(term_id, edge::Exit{code, requested}, std::nullopt, now);
    return requested;
}

void Tracker::flush() { sender_->flush(); }

// Takes the lock itself, so it is called without it. The memo is read between two holds, and
// meanwhile the session may be renamed or the window learned, so both are checked again before
// writing. After a change of model family the remembered size may belong to the old model and is
// not used.
void Tracker::seed_context_window(bool model_changed) {
    std::string id;
    {
        std::lock_guard lock(mu_);
        if (inner_.context_window || !inner_.session_id) return;
        id = *inner_.session_id;
    }
    auto window = window_memo::recall(id);
    if (!window || model_changed) return;
    std::lock_guard lock(mu_);
    if (!inner_.context_window && inner_.session_id == id) {
        inner_.context_window = *window;
        log::debug("kestrune::state", "context window seeded from memo", {{"session_id", id}, {"window", *window}});
    }
}

void Tracker::set_session_id(std::string_view id) {
    bool changed;
    {
        std::lock_guard lock(mu_);
        changed = inner_.name_conversation(id);
        note_named();
    }
    if (changed) seed_context_window(false);
}

// was_in_flight is read before the edge is applied, because the rule closes the turn. The lock is
// released in between, as emit_for takes it again.
void Tracker::turn_abort(std::string_view term_id, std::string_view reason) {
    edge::TurnEnd end;
    {
        std::lock_guard lock(mu_);
        end.was_in_flight = inner_.turn_open;
    }
    end.ok = false;
    end.subtype = std::string(reason);
    emit_for(term_id, std::move(end));
}

std::uint64_t Tracker::start_turn(std::string_view term_id, edge::TurnStart start) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::lock_guard lock(mu_);
    apply_and_emit(term_id, std::move(start), std::nullopt, now);
    return inner_.turn_id;
}

// Gives up the wait for this turn's result. Another turn's number is left alone, so a late call
// cannot cancel a newer wait.
void Tracker::lines_done(std::uint64_t turn) {
    std::lock_guard lock(mu_);
    if (inner_.pending_result_turn == turn) inner_.pending_result_turn.reset();
}

// Returns whether a turn is open, so a caller may stop its timer on false and start it again from
// the on_turn_open hook.
bool Tracker::tick_heartbeat(std::string_view term_id) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::lock_guard lock(mu_);
    if (inner_.turn_open && now - inner_.last_event_ms > HEARTBEAT_MS) apply_and_emit(term_id, edge::Heartbeat{}, std::nullopt, now);
    return inner_.turn_open;
}

void Tracker::on_turn_open(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    turn_opened_ = std::move(hook);
}

std::optional<PendingPermission> Tracker::take_permission(std::string_view request_id) {
    std::lock_guard lock(mu_);
    auto& list = inner_.pending_permissions;
    auto it = std::find_if(list.begin(), list.end(), [&](const PendingPermission& p) { return p.request_id == request_id; });
    if (it == list.end()) return std::nullopt;
    PendingPermission taken = std::move(*it);
    list.erase(it);
    return taken;
}

void Tracker::restore_permission(PendingPermission permission) {
    std::lock_guard lock(mu_);
    auto& list = inner_.pending_permissions;
    // If the same request was asked again meanwhile, that entry stays and the restored one is
    // dropped, or the list would hold the id twice.
    if (std::any_of(list.begin(), list.end(), [&](const PendingPermission& p) { return p.request_id == permission.request_id; })) return;
    list.insert(list.begin(), std::move(permission));
}

std::vector<std::string> Tracker::pending_permission_request_ids() {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& p : inner_.pending_permissions) ids.push_back(p.request_id);
    return ids;
}

void Tracker::report_rate_limit(std::string_view term_id, const edge::RateLimit& rl, const Line& line, std::int64_t now) {
    const ParsedLine& j = line.json();
    const Value info = j.root["rate_limit_info"];
    const Value windows = info["unifiedWindows"];
    auto utilization = [&](std::string_view w) { return common::json_view::number(windows[w]["utilization"]); };
    QuotaSnapshot q;
    q.five_hour_utilization = utilization("five_hour");
    q.five_hour_resets_at_ms = seconds_to_ms(windows["five_hour"]["resetsAt"]);
    q.seven_day_utilization = utilization("seven_day");
    q.seven_day_resets_at_ms = seconds_to_ms(windows["seven_day"]["resetsAt"]);
    q.overage_status = string_at(info, "overageStatus");
    q.seen_ms = now;
    // A line without utilization figures neither replaces last_quota nor reaches the rotation as
    // usage; a refusal is still passed on below.
    if (q.five_hour_utilization || q.seven_day_utilization) {
        {
            std::lock_guard lock(quota_mu);
            if (!last_quota || !last_quota->same_figures(q)) {
                last_quota = q;
                sender_->send(q);
            }
        }
        accounts_rotation::note_usage(term_id, q.five_hour_utilization, q.five_hour_resets_at_ms, q.seven_day_utilization,
                                      q.seven_day_resets_at_ms, now);
    }
    if (rl.status == "rejected") accounts_rotation::on_rejected(sender_->shell(), term_id, rl.resets_at_ms, clock_);
}

// Works in stages: facts for the reader, then a turn the CLI opened itself, then ingest under the
// lock, then each edge through emit_for, which locks again. The state can move between stages, so
// the turn number is fixed at ingest for the line's edges. A line of an older generation returns
// its facts but changes nothing in the state.
LineFacts Tracker::on_line(std::string_view term_id, std::string_view stream, std::string_view text, std::uint64_t generation,
                           const LineSeen& seen) {
    const Line read(text);
    const std::string_view line = text;
    const bool out = stream == "stdout";
    // Standard error's lines are never typed.
    const std::string_view type = stream == "stderr" ? std::string_view() : read.type();
    LineFacts facts;
    if (out) {
        if (contains(line, R"("session_id")"))
            if (auto id = string_at(read.json().root, "session_id"); id && !id->empty()) facts.session_id = std::move(id);
        facts.turn_ended = type == "result";
        if (type == "control_response") facts.answered = string_at(read.json().root["response"], "request_id");
    }
    if (seen) seen(facts);
    // Turns the CLI starts by itself (after a background task, for one) open here.
    if (out && type == "stream_event" && contains(line, R"("message_start")")) {
        bool closed;
        {
            std::lock_guard lock(mu_);
            closed = !inner_.turn_open && inner_.generation == generation;
        }
        // The text match above is cheap but may hit words inside a message, so the parsed line has
        // to confirm it. A message_start that names a parent tool use opens no turn.
        if (closed) {
            const ParsedLine& j = read.json();
            namespace jv = common::json_view;
            if (jv::string(j.root["event"]["type"]) == "message_start" && null_or_absent(j.root["parent_tool_use_id"])) {
                log::info(TARGET, "tour ouvert par la CLI elle-même (message_start sans tour en cours)", {{"term_id", term_id}});
                emit_for(term_id, edge::TurnStart{TurnSource::tool_result});
            }
        }
    }
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::vector<Edge> edges;
    std::uint64_t turn;
    std::optional<std::string> session_id;
    {
        std::lock_guard lock(mu_);
        Inner& s = inner_;
        if (s.generation != generation) return facts;
        const bool err = stream == "stderr";
        turn = s.turn_id;
        // The first result after a turn was cut short is credited to that turn. The exchange uses
        // the wait up, so the next result goes to the present turn.
        if (!err && type == "result" && s.pending_result_turn) turn = *std::exchange(s.pending_result_turn, std::nullopt);
        if (!err && session_tasks::TaskBoard::concerns(line) && s.task_board.observe(read.json().doc, now))
            send_tasks_if_changed(term_id, now);
        const bool open = s.turn_open;
        edges = s.ingest(stream, read, open, now);
        if (open && edges.empty() && now - s.last_event_ms > HEARTBEAT_MS) edges.emplace_back(edge::Heartbeat{});
        if (edges.empty()) return facts;
        session_id = s.session_id;
    }
    // The file size is read outside the lock, as it touches the disk. If it cannot be read,
    // transcript_bytes stays unset and the turn's end is sent all the same.
    for (auto& e : edges)
        if (auto* end = std::get_if<edge::TurnEnd>(&e); end && session_id) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(claude_paths::predict_jsonl_path(cwd_, *session_id), ec);
            if (!ec) end->transcript_bytes = size;
        }
    for (auto& e : edges) {
        if (auto* rl = std::get_if<edge::RateLimit>(&e)) report_rate_limit(term_id, *rl, read, now);
        if (auto* ask = std::get_if<edge::PermissionAsked>(&e)) {
            prepare_ask(*ask);
            // Comes after prepare_ask, so it can still withdraw always_offered. On true the edge
            // is dropped: no event goes out, no question is stored, and the reader passes the id
            // to its allow hook.
            if (judge_command(term_id, *ask)) {
                facts.allowed_at_once.push_back(ask->request_id);
                continue;
            }
        }
        emit_for(term_id, std::move(e), turn);
    }
    std::optional<std::string> model;
    std::uint64_t window = 0;
    {
        std::lock_guard lock(mu_);
        if (!inner_.window_learned) return facts;
        inner_.window_learned = false;
        session_id = inner_.session_id;
        model = inner_.model;
        if (!inner_.context_window) return facts;
        window = *inner_.context_window;
    }
    if (session_id) window_memo::remember(*session_id, model, window, now);
    return facts;
}


// A tool acting in the owner's name may be let through for the rest of the session only where the
// owner trusts the folder; a decision it takes shows what it decides, read from the daemons now.
void Tracker::prepare_ask(edge::PermissionAsked& ask) {
    if (!ask.owner_level) return;
    ask.always_offered = project_trust::is_trusted(cwd_);
    if (!ask.decision_answer) return;
    std::shared_ptr<const OwnerDecisionLookup> lookup;
    {
        std::lock_guard lock(decision_mu);
        lookup = decision_hook;
    }
    // Three cases: the ask names no decision, the hook looks the decision up, or no hook is set
    // and an error takes the item's place. The card gets a text in each of them.
    const PendingItem item = !ask.decision_id ? PendingItem(std::nullopt)
                             : lookup        ? (*lookup)(*ask.decision_id)
                                             : PendingItem(std::unexpected(common::Error::unreadable("no daemon can be read here")));
    const std::string text = owner_decision_text(item, *ask.decision_answer);
    ask.input_digest = ask.input_digest ? *ask.input_digest + "\n\n" + text : text;
}

// A Bash command is judged by what it reaches: one that leaves the chat's own places asks with
// the path or link that decided on its card, and no session's allowance covers it. Where every
// command asks (a link leads out of the folder), a plain read that stays home runs at once, as
// claude would have run it; and a command the owner allowed for the session runs again unasked.
bool Tracker::judge_command(std::string_view term_id, edge::PermissionAsked& ask) {
    if (ask.tool_name != "Bash" || !ask.command) return false;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(cwd_, ec);
    if (ec) return false;
    const auto verdict = command_reach::judge(*ask.command, folder, storage::home_dir(), project_trust::links_out_found(folder));
    bool judged, allowed;
    {
        std::lock_guard lock(mu_);
        judged = commands_judged_;
        allowed = session_allowed_.contains(*ask.command);
    }
    if (verdict.reach) {
        log::info(TARGET, "commande du chat hors de ses lieux : carte", {{"term_id", term_id}, {"reason", *verdict.reach}});
        ask.decision_reason = *verdict.reach;
        ask.always_offered = false;
        return false;
    }
    // The key is the whole command text, so an allowance covers that exact command and no variant:
    // allowing ls a does not allow ls b.
    ask.session_key = *ask.command;
    // A plain read goes through unasked only while commands_judged_ is set; otherwise just the
    // session's allowance spares the question.
    if (allowed || (judged && !verdict.not_plain)) {
        log::info(TARGET, "commande du chat permise sans carte", {{"term_id", term_id}, {"request_id", ask.request_id},
                                                                {"why", allowed ? "session" : "lecture dans ses lieux"}});
        return true;
    }
    if (judged && verdict.not_plain) ask.decision_reason = *verdict.not_plain;
    return false;
}

void Tracker::judge_commands(bool every_command_asks) {
    std::lock_guard lock(mu_);
    commands_judged_ = every_command_asks;
}

// Lasts as long as the tracker: a new spawn does not clear it, and a command found here is still
// judged for its reach first.
void Tracker::allow_for_session(std::string key) {
    std::lock_guard lock(mu_);
    session_allowed_.insert(std::move(key));
}

// Has to be set before the process ends: child_exited copies it into the Exit edge and returns it,
// which tells a requested exit from an unexpected one. A spawn clears it.
void Tracker::request_exit() {
    std::lock_guard lock(mu_);
    inner_.exit_requested = true;
}

void Tracker::clear_exit_request() {
    std::lock_guard lock(mu_);
    inner_.exit_requested = false;
}

bool Tracker::result_seen() {
    std::lock_guard lock(mu_);
    return inner_.result_seen;
}

bool Tracker::exit_requested() {
    std::lock_guard lock(mu_);
    return inner_.exit_requested;
}

std::size_t Tracker::running_tasks() {
    std::lock_guard lock(mu_);
    return inner_.running_tasks;
}

} // namespace app::session_state
