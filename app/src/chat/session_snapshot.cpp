// A terminal's full state read from its tracker: what a front end that missed events draws from.
#include <algorithm>

#include "chat/session_state.hpp"
#include "common/record_json.hpp"

namespace app::session_state {

using Ordered = nlohmann::ordered_json;
using common::record::field;

// The pointer parameter only selects the overload by type and is never read. The quoted names are
// the keys the front end receives, so renaming a member is harmless here while changing a string
// changes the output.
constexpr auto record_fields(const OpenToolSnapshot*) {
    using T = OpenToolSnapshot;
    return std::tuple{field("tool_use_id", &T::tool_use_id), field("name", &T::name),
                      field("input_digest", &T::input_digest), field("started_ms", &T::started_ms)};
}

// session_key is a member too but is not listed, so the key for a session-wide allowance stays out
// of what the front end draws.
constexpr auto record_fields(const PendingPermission*) {
    using T = PendingPermission;
    return std::tuple{field("request_id", &T::request_id), field("tool_name", &T::tool_name),
                      field("tool_use_id", &T::tool_use_id), field("input_digest", &T::input_digest),
                      field("description", &T::description), field("decision_reason", &T::decision_reason),
                      field("asked_ms", &T::asked_ms), field("always_offered", &T::always_offered)};
}

// Enums and the turn status have no JSON form of their own here, so each gets a function that
// makes one; an absent turn_source is written as null.
constexpr auto record_fields(const SessionSnapshotEntry*) {
    using T = SessionSnapshotEntry;
    return std::tuple{
        field("term_id", &T::term_id), field("seq", &T::seq), field("term_seq", &T::term_seq),
        field("provider", &T::provider, [](Provider p) { return name(p); }),
        field("origin", &T::origin, [](Origin o) { return name(o); }), field("session_id", &T::session_id),
        field("conversation", &T::conversation), field("agent_id", &T::agent_id),
        field("org_project", &T::org_project),
        field("turn_status", &T::turn_status, [](const TurnStatus& t) { return to_json(t); }),
        field("turn_id", &T::turn_id), field("turn_started_ms", &T::turn_started_ms),
        field("turn_source", &T::turn_source,
              [](const std::optional<TurnSource>& s) { return s ? Ordered(name(*s)) : Ordered(); }),
        field("phase", &T::phase), field("open_tools", &T::open_tools),
        field("pending_permissions", &T::pending_permissions), field("context_tokens", &T::context_tokens),
        field("context_window", &T::context_window), field("output_tokens", &T::output_tokens),
        field("last_text_preview", &T::last_text_preview), field("last_text_tail", &T::last_text_tail),
        field("model", &T::model), field("last_activity_ms", &T::last_activity_ms),
        field("last_produce_ms", &T::last_produce_ms), field("last_output_ms", &T::last_output_ms),
        field("last_user_input_ms", &T::last_user_input_ms), field("unseen_finish", &T::unseen_finish),
        field("tasks", &T::tasks), field("process_alive", &T::process_alive)};
}

namespace {

// The switch has no default, so a compiler can warn when a new kind is left out; the return after
// it serves a value outside the enum.
std::string_view name(TurnStatus::Kind k) {
    using K = TurnStatus::Kind;
    switch (k) {
    case K::idle: return "idle";
    case K::running: return "running";
    case K::throttled: return "throttled";
    case K::context_full: return "context_full";
    case K::hung: return "hung";
    }
    return "idle";
}

} // namespace

// The order of the tests decides which state wins. No open turn is idle whatever else is set, a
// full context comes before a rate block, and a rate block shows as throttled only once no tool is
// open. Silence is weighed last, so a turn waiting for a tool or for the owner's answer never
// shows as hung.
TurnStatus turn_status(const Inner& s, std::int64_t now) {
    using K = TurnStatus::Kind;
    if (!s.turn_open) return {};
    if (s.block && s.block->context_full) return {.kind = K::context_full, .since_ms = s.block->since_ms};
    if (s.block) {
        if (!s.open_tools.empty()) return {.kind = K::running};
        return {.kind = K::throttled, .since_ms = s.block->since_ms, .resets_at_ms = s.block->resets_at_ms, .limit = s.block->limit};
    }
    if (!s.open_tools.empty() || !s.pending_permissions.empty()) return {.kind = K::running};
    // Heartbeats do not move last_output_ms: a silent turn shows hung whatever beats.
    const std::int64_t silence = std::max<std::int64_t>(0, now - s.last_output_ms);
    // Silence of exactly HUNG_MS already counts as hung. If the clock was set back, say last
    // output at 10000 and now at 9000, the difference is raised to 0 and the turn shows as
    // running.
    if (silence < HUNG_MS) return {.kind = K::running};
    return {.kind = K::hung, .silent_for_ms = silence};
}

// Each kind writes only the keys that mean something for it.
Ordered to_json(const TurnStatus& t) {
    using K = TurnStatus::Kind;
    using T = TurnStatus;
    constexpr auto kind = field("kind", &T::kind, [](K k) { return name(k); });
    switch (t.kind) {
    case K::idle:
    case K::running: return common::record::to_json(t, kind);
    case K::throttled:
        return common::record::to_json(t, kind, field("since_ms", &T::since_ms),
                                       field("resets_at_ms", &T::resets_at_ms), field("limit", &T::limit));
    case K::context_full: return common::record::to_json(t, kind, field("since_ms", &T::since_ms));
    case K::hung: return common::record::to_json(t, kind, field("silent_for_ms", &T::silent_for_ms));
    }
    return common::record::to_json(t, kind);
}

Ordered to_json(const SessionSnapshotEntry& e) { return common::record::to_json(e); }

// The tracker's part is read under one hold of the lock, so its fields belong to the same moment.
// The activity and input times and process_alive come from the caller, as the tracker does not
// keep them.
SessionSnapshotEntry Tracker::snapshot(std::string_view term_id, std::int64_t last_activity_ms, std::int64_t last_user_input_ms,
                                       bool process_alive) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::lock_guard lock(mu_);
    const Inner& s = inner_;
    SessionSnapshotEntry e;
    e.term_id = std::string(term_id);
    // These are the numbers of the last event applied, set under the same lock, so an event with a
    // higher term_seq is newer than this snapshot and one at or below it is already contained in
    // it.
    e.seq = s.seq;
    e.term_seq = s.term_seq;
    e.provider = provider_;
    e.origin = origin_;
    e.session_id = s.session_id;
    e.conversation = s.conversation;
    e.agent_id = agent_id_;
    e.org_project = org_project_;
    e.turn_status = turn_status(s, now);
    // With no turn open the entry's turn fields keep their defaults, even though Inner may still
    // hold the number of the last turn.
    if (s.turn_open) {
        e.turn_id = s.turn_id;
        e.turn_started_ms = s.turn_started_ms;
        e.turn_source = s.turn_source;
    }
    e.phase = s.phase;
    e.open_tools = s.open_tools;
    e.pending_permissions = s.pending_permissions;
    e.context_tokens = s.context_tokens;
    e.context_window = s.context_window;
    e.output_tokens = s.output_tokens;
    e.last_text_preview = s.last_text_preview;
    e.last_text_tail = s.last_text_tail;
    e.model = s.model;
    e.last_activity_ms = last_activity_ms;
    e.last_produce_ms = s.last_produce_ms;
    e.last_output_ms = s.last_output_ms;
    e.last_user_input_ms = last_user_input_ms;
    e.unseen_finish = s.unseen_finish;
    e.tasks = s.task_board.snapshot(now);
    e.process_alive = process_alive;
    return e;
}

// Sends no event, so a front end learns of it from its next snapshot. A turn started by the user
// clears the flag as well.
void Tracker::mark_seen() {
    std::lock_guard lock(mu_);
    inner_.unseen_finish = false;
}

} // namespace app::session_state
