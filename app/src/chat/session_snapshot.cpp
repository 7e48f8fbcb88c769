// A terminal's full state read from its tracker: what a front end that missed events draws from.
#include <algorithm>

#include "chat/session_state.hpp"
#include "common/json.hpp"

namespace app::session_state {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered to_json(const OpenToolSnapshot& t) {
    Ordered j;
    j["tool_use_id"] = t.tool_use_id;
    j["name"] = t.name;
    j["input_digest"] = common::json::or_null(t.input_digest);
    j["started_ms"] = t.started_ms;
    return j;
}

Ordered to_json(const PendingPermission& p) {
    Ordered j;
    j["request_id"] = p.request_id;
    j["tool_name"] = p.tool_name;
    j["tool_use_id"] = common::json::or_null(p.tool_use_id);
    j["input_digest"] = common::json::or_null(p.input_digest);
    j["description"] = common::json::or_null(p.description);
    j["decision_reason"] = common::json::or_null(p.decision_reason);
    j["asked_ms"] = p.asked_ms;
    return j;
}

template <typename T> Ordered list(const std::vector<T>& items) {
    Ordered a = Ordered::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return a;
}

} // namespace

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
    if (silence < HUNG_MS) return {.kind = K::running};
    return {.kind = K::hung, .silent_for_ms = silence};
}

Ordered to_json(const TurnStatus& t) {
    using K = TurnStatus::Kind;
    Ordered j;
    switch (t.kind) {
    case K::idle: j["kind"] = "idle"; break;
    case K::running: j["kind"] = "running"; break;
    case K::throttled:
        j["kind"] = "throttled";
        j["since_ms"] = t.since_ms;
        j["resets_at_ms"] = common::json::or_null(t.resets_at_ms);
        j["limit"] = common::json::or_null(t.limit);
        break;
    case K::context_full:
        j["kind"] = "context_full";
        j["since_ms"] = t.since_ms;
        break;
    case K::hung:
        j["kind"] = "hung";
        j["silent_for_ms"] = t.silent_for_ms;
        break;
    }
    return j;
}

Ordered to_json(const SessionSnapshotEntry& e) {
    Ordered j;
    j["term_id"] = e.term_id;
    j["seq"] = e.seq;
    j["term_seq"] = e.term_seq;
    j["provider"] = name(e.provider);
    j["origin"] = name(e.origin);
    j["session_id"] = common::json::or_null(e.session_id);
    j["conversation"] = e.conversation;
    j["agent_id"] = common::json::or_null(e.agent_id);
    j["org_project"] = common::json::or_null(e.org_project);
    j["turn_status"] = to_json(e.turn_status);
    j["turn_id"] = common::json::or_null(e.turn_id);
    j["turn_started_ms"] = common::json::or_null(e.turn_started_ms);
    j["turn_source"] = e.turn_source ? Ordered(name(*e.turn_source)) : Ordered(nullptr);
    j["phase"] = common::json::or_null(e.phase);
    j["open_tools"] = list(e.open_tools);
    j["pending_permissions"] = list(e.pending_permissions);
    j["context_tokens"] = common::json::or_null(e.context_tokens);
    j["context_window"] = common::json::or_null(e.context_window);
    j["output_tokens"] = e.output_tokens;
    j["last_text_preview"] = common::json::or_null(e.last_text_preview);
    j["last_text_tail"] = common::json::or_null(e.last_text_tail);
    j["model"] = common::json::or_null(e.model);
    j["last_activity_ms"] = e.last_activity_ms;
    j["last_produce_ms"] = e.last_produce_ms;
    j["last_output_ms"] = e.last_output_ms;
    j["last_user_input_ms"] = e.last_user_input_ms;
    j["unseen_finish"] = e.unseen_finish;
    Ordered tasks = Ordered::array();
    for (const auto& t : e.tasks) tasks.push_back(session_tasks::to_json(t));
    j["tasks"] = std::move(tasks);
    j["process_alive"] = e.process_alive;
    return j;
}

SessionSnapshotEntry Tracker::snapshot(std::string_view term_id, std::int64_t last_activity_ms, std::int64_t last_user_input_ms,
                                       bool process_alive) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::lock_guard lock(mu_);
    const Inner& s = inner_;
    SessionSnapshotEntry e;
    e.term_id = std::string(term_id);
    e.seq = s.seq;
    e.term_seq = s.term_seq;
    e.provider = provider_;
    e.origin = origin_;
    e.session_id = s.session_id;
    e.conversation = s.conversation;
    e.agent_id = agent_id_;
    e.org_project = org_project_;
    e.turn_status = turn_status(s, now);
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

void Tracker::mark_seen() {
    std::lock_guard lock(mu_);
    inner_.unseen_finish = false;
}

} // namespace app::session_state
