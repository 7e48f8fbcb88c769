#include "chat/session_state.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "chat/session_lines.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"

namespace app::session_state {

namespace {

using Ordered = nlohmann::ordered_json;

std::mutex emitter_mu;
std::shared_ptr<Emitter> the_emitter;

} // namespace

std::string_view name(TurnSource s) {
    switch (s) {
    case TurnSource::user: return "user";
    case TurnSource::tool_result: return "tool_result";
    case TurnSource::scheduler: return "scheduler";
    }
    return "user";
}
std::string_view name(Origin o) { return o == Origin::org ? "org" : "user"; }
std::string_view name(Provider p) {
    switch (p) {
    case Provider::claude: return "claude";
    case Provider::codex: return "codex";
    case Provider::grok: return "grok";
    }
    return "claude";
}

std::string_view kind_of(const Edge& e) {
    static constexpr std::string_view kinds[] = {"spawned", "init", "turn_start", "phase", "tool_start", "tool_end", "usage",
                                                 "output_tokens", "permission_denied", "permission_asked",
                                                 "permission_resolved", "rate_limit", "context_overflow", "api_error",
                                                 "turn_end", "stopping", "exit", "paused", "killed", "heartbeat"};
    static_assert(std::size(kinds) == std::variant_size_v<Edge>);
    return kinds[e.index()];
}

Ordered to_json(const Edge& e) {
    Ordered j;
    j["kind"] = kind_of(e);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, edge::Spawned>) {
                j["resume"] = v.resume;
                j["reuse"] = v.reuse;
                j["skip_permissions"] = v.skip_permissions;
                j["model"] = common::json::or_null(v.model);
                j["effort"] = common::json::or_null(v.effort);
            } else if constexpr (std::is_same_v<T, edge::Init>) {
                j["session_id"] = v.session_id;
                j["model"] = common::json::or_null(v.model);
                j["permission_mode"] = common::json::or_null(v.permission_mode);
            } else if constexpr (std::is_same_v<T, edge::TurnStart>) {
                j["source"] = name(v.source);
            } else if constexpr (std::is_same_v<T, edge::Phase>) {
                j["phase"] = v.phase;
            } else if constexpr (std::is_same_v<T, edge::ToolStart>) {
                j["tool_use_id"] = v.tool_use_id;
                j["name"] = v.name;
                j["input_digest"] = common::json::or_null(v.input_digest);
            } else if constexpr (std::is_same_v<T, edge::ToolEnd>) {
                j["tool_use_id"] = v.tool_use_id;
                j["is_error"] = v.is_error;
            } else if constexpr (std::is_same_v<T, edge::Usage>) {
                j["context_tokens"] = v.context_tokens;
                j["context_window"] = common::json::or_null(v.context_window);
            } else if constexpr (std::is_same_v<T, edge::OutputTokens>) {
                j["output_tokens"] = v.output_tokens;
            } else if constexpr (std::is_same_v<T, edge::PermissionDenied>) {
                j["tool_name"] = v.tool_name;
                j["tool_use_id"] = common::json::or_null(v.tool_use_id);
            } else if constexpr (std::is_same_v<T, edge::PermissionAsked>) {
                j["request_id"] = v.request_id;
                j["tool_name"] = v.tool_name;
                j["tool_use_id"] = common::json::or_null(v.tool_use_id);
                j["input_digest"] = common::json::or_null(v.input_digest);
                j["description"] = common::json::or_null(v.description);
                j["decision_reason"] = common::json::or_null(v.decision_reason);
            } else if constexpr (std::is_same_v<T, edge::PermissionResolved>) {
                j["request_id"] = v.request_id;
                j["tool_use_id"] = common::json::or_null(v.tool_use_id);
                j["outcome"] = v.outcome;
            } else if constexpr (std::is_same_v<T, edge::RateLimit>) {
                j["status"] = v.status;
                j["resets_at_ms"] = common::json::or_null(v.resets_at_ms);
                j["limit"] = common::json::or_null(v.limit);
            } else if constexpr (std::is_same_v<T, edge::ApiError>) {
                j["message"] = v.message;
            } else if constexpr (std::is_same_v<T, edge::TurnEnd>) {
                j["was_in_flight"] = v.was_in_flight;
                j["ok"] = v.ok;
                j["subtype"] = v.subtype;
                j["duration_ms"] = v.duration_ms;
                j["cost_usd"] = v.cost_usd;
                j["num_turns"] = v.num_turns;
                j["stop_reason"] = common::json::or_null(v.stop_reason);
                j["permission_denials"] = v.permission_denials;
                j["final_text_tail"] = common::json::or_null(v.final_text_tail);
                j["transcript_bytes"] = common::json::or_null(v.transcript_bytes);
            } else if constexpr (std::is_same_v<T, edge::Exit>) {
                j["code"] = common::json::or_null(v.code);
                j["requested"] = v.requested;
            } else if constexpr (std::is_same_v<T, edge::Paused>) {
                j["idle_ms"] = v.idle_ms;
            }
        },
        e);
    return j;
}

bool QuotaSnapshot::same_figures(const QuotaSnapshot& o) const {
    return five_hour_utilization == o.five_hour_utilization && five_hour_resets_at_ms == o.five_hour_resets_at_ms &&
           seven_day_utilization == o.seven_day_utilization && seven_day_resets_at_ms == o.seven_day_resets_at_ms &&
           overage_status == o.overage_status;
}

Ordered to_json(const SessionStateEvent& e) {
    Ordered j;
    j["term_id"] = e.term_id;
    j["seq"] = e.seq;
    j["term_seq"] = e.term_seq;
    j["at_ms"] = e.at_ms;
    j["provider"] = name(e.provider);
    j["origin"] = name(e.origin);
    j["session_id"] = common::json::or_null(e.session_id);
    j["conversation"] = e.conversation;
    j["turn"] = e.turn;
    j["agent_id"] = common::json::or_null(e.agent_id);
    j["org_project"] = common::json::or_null(e.org_project);
    j["edge"] = to_json(e.edge);
    return j;
}

Ordered to_json(const QuotaSnapshot& q) {
    Ordered j;
    j["five_hour_utilization"] = common::json::or_null(q.five_hour_utilization);
    j["five_hour_resets_at_ms"] = common::json::or_null(q.five_hour_resets_at_ms);
    j["seven_day_utilization"] = common::json::or_null(q.seven_day_utilization);
    j["seven_day_resets_at_ms"] = common::json::or_null(q.seven_day_resets_at_ms);
    j["overage_status"] = common::json::or_null(q.overage_status);
    j["seen_ms"] = q.seen_ms;
    return j;
}

Ordered to_json(const SessionTasksEvent& e) {
    Ordered j;
    j["term_id"] = e.term_id;
    j["conversation"] = e.conversation;
    j["at_ms"] = e.at_ms;
    j["tasks"] = Ordered::array();
    for (const auto& t : e.tasks) j["tasks"].push_back(session_tasks::to_json(t));
    return j;
}

// ---- Emitter ---------------------------------------------------------------------------------

Emitter::Emitter(shell::Shell& shell) : shell_(shell) {
    auto started = common::spawn_owned("session-state-emitter", [this](std::stop_token) { loop(); });
    if (!started) {
        log::error(TARGET, "spawn session-state emitter", {{"error", started.error()}});
        std::abort();
    }
    thread_ = std::move(*started);
}

Emitter::~Emitter() { close(); }

void Emitter::send(Outbound message) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        queue_.push_back(std::move(message));
        ++sent_;
    }
    cv_.notify_one();
}

void Emitter::flush() {
    std::unique_lock lock(mu_);
    const auto target = sent_;
    // Everything queued is emitted, also after a close: the thread drains the queue before it ends.
    drained_.wait(lock, [&] { return done_ >= target; });
}

void Emitter::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    drained_.notify_all();
}

void Emitter::loop() {
    for (;;) {
        Outbound message;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) break;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        common::run_guarded("session-state-emitter", [&] {
            std::expected<void, std::string> emitted;
            if (auto* s = std::get_if<SessionStateEvent>(&message))
                emitted = shell_.emit("session_state", shell::ALL_WINDOWS, common::json::compact(to_json(*s)));
            else if (auto* q = std::get_if<QuotaSnapshot>(&message))
                emitted = shell_.emit("quota_update", shell::ALL_WINDOWS, common::json::compact(to_json(*q)));
            else
                emitted = shell_.emit("session_tasks", shell::ALL_WINDOWS,
                                      common::json::compact(to_json(std::get<SessionTasksEvent>(message))));
            if (!emitted) log::warn(TARGET, "emit failed", {{"error", emitted.error()}});
        });
        {
            std::lock_guard lock(mu_);
            ++done_;
        }
        drained_.notify_all();
    }
    log::warn(TARGET, "emitter channel closed");
}

std::shared_ptr<Emitter> emitter(shell::Shell& shell) {
    std::lock_guard lock(emitter_mu);
    if (!the_emitter) the_emitter = std::make_shared<Emitter>(shell);
    return the_emitter;
}

void shutdown_emitter() {
    std::shared_ptr<Emitter> e;
    {
        std::lock_guard lock(emitter_mu);
        e = the_emitter;
    }
    if (e) e->close();
}

} // namespace app::session_state
