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

namespace {

// A record written as compact() writes its ordered_json, straight into one string: a line is
// written for every event of every stream. Keys are this file's own, plain ASCII.
class Record {
public:
    explicit Record(std::string& out) : out_(out) { out_ += '{'; }
    ~Record() { out_ += '}'; }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    void put(std::string_view k, std::string_view v) { common::json::append_string(key(k), v); }
    void put(std::string_view k, const char* v) { put(k, std::string_view(v)); }
    void put(std::string_view k, const std::string& v) { put(k, std::string_view(v)); }
    void put(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
    void put(std::string_view k, std::uint64_t v) { common::json::append_number(key(k), v); }
    void put(std::string_view k, std::int64_t v) { common::json::append_number(key(k), v); }
    void put(std::string_view k, std::int32_t v) { put(k, std::int64_t{v}); }
    void put(std::string_view k, double v) { common::json::append_number(key(k), v); }
    template <class T>
    void put(std::string_view k, const std::optional<T>& v) {
        if (v) put(k, *v);
        else key(k) += "null";
    }
    void put(std::string_view k, const std::vector<std::string>& list) {
        key(k) += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out_ += ',';
            common::json::append_string(out_, list[i]);
        }
        out_ += ']';
    }
    // A member holding an object, written by the next Record made on the same string.
    std::string& object(std::string_view k) { return key(k); }

private:
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
        return out_;
    }
    std::string& out_;
    bool first_ = true;
};

// "kind" first, then the variant's keys; absent values as null.
void write_edge(std::string& out, const Edge& e) {
    Record j(out);
    j.put("kind", kind_of(e));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, edge::Spawned>) {
                j.put("resume", v.resume);
                j.put("reuse", v.reuse);
                j.put("skip_permissions", v.skip_permissions);
                j.put("model", v.model);
                j.put("effort", v.effort);
            } else if constexpr (std::is_same_v<T, edge::Init>) {
                j.put("session_id", v.session_id);
                j.put("model", v.model);
                j.put("permission_mode", v.permission_mode);
            } else if constexpr (std::is_same_v<T, edge::TurnStart>) {
                j.put("source", name(v.source));
                j.put("text", v.text);
            } else if constexpr (std::is_same_v<T, edge::Phase>) {
                j.put("phase", v.phase);
            } else if constexpr (std::is_same_v<T, edge::ToolStart>) {
                j.put("tool_use_id", v.tool_use_id);
                j.put("name", v.name);
                j.put("input_digest", v.input_digest);
            } else if constexpr (std::is_same_v<T, edge::ToolEnd>) {
                j.put("tool_use_id", v.tool_use_id);
                j.put("is_error", v.is_error);
            } else if constexpr (std::is_same_v<T, edge::Usage>) {
                j.put("context_tokens", v.context_tokens);
                j.put("context_window", v.context_window);
            } else if constexpr (std::is_same_v<T, edge::OutputTokens>) {
                j.put("output_tokens", v.output_tokens);
            } else if constexpr (std::is_same_v<T, edge::PermissionDenied>) {
                j.put("tool_name", v.tool_name);
                j.put("tool_use_id", v.tool_use_id);
            } else if constexpr (std::is_same_v<T, edge::PermissionAsked>) {
                j.put("request_id", v.request_id);
                j.put("tool_name", v.tool_name);
                j.put("tool_use_id", v.tool_use_id);
                j.put("input_digest", v.input_digest);
                j.put("description", v.description);
                j.put("decision_reason", v.decision_reason);
            } else if constexpr (std::is_same_v<T, edge::PermissionResolved>) {
                j.put("request_id", v.request_id);
                j.put("tool_use_id", v.tool_use_id);
                j.put("outcome", v.outcome);
            } else if constexpr (std::is_same_v<T, edge::RateLimit>) {
                j.put("status", v.status);
                j.put("resets_at_ms", v.resets_at_ms);
                j.put("limit", v.limit);
            } else if constexpr (std::is_same_v<T, edge::ApiError>) {
                j.put("message", v.message);
            } else if constexpr (std::is_same_v<T, edge::TurnEnd>) {
                j.put("was_in_flight", v.was_in_flight);
                j.put("ok", v.ok);
                j.put("subtype", v.subtype);
                j.put("duration_ms", v.duration_ms);
                j.put("cost_usd", v.cost_usd);
                j.put("num_turns", v.num_turns);
                j.put("stop_reason", v.stop_reason);
                j.put("permission_denials", v.permission_denials);
                j.put("final_text_tail", v.final_text_tail);
                j.put("transcript_bytes", v.transcript_bytes);
            } else if constexpr (std::is_same_v<T, edge::Exit>) {
                j.put("code", v.code);
                j.put("requested", v.requested);
            } else if constexpr (std::is_same_v<T, edge::Paused>) {
                j.put("idle_ms", v.idle_ms);
            }
        },
        e);
}

} // namespace

std::string to_line(const SessionStateEvent& e) {
    std::string out;
    out.reserve(384);
    {
        Record j(out);
        j.put("term_id", e.term_id);
        j.put("seq", e.seq);
        j.put("term_seq", e.term_seq);
        j.put("at_ms", e.at_ms);
        j.put("provider", name(e.provider));
        j.put("origin", name(e.origin));
        j.put("session_id", e.session_id);
        j.put("conversation", e.conversation);
        j.put("turn", e.turn);
        j.put("agent_id", e.agent_id);
        j.put("org_project", e.org_project);
        write_edge(j.object("edge"), e.edge);
    }
    return out;
}

bool QuotaSnapshot::same_figures(const QuotaSnapshot& o) const {
    return five_hour_utilization == o.five_hour_utilization && five_hour_resets_at_ms == o.five_hour_resets_at_ms &&
           seven_day_utilization == o.seven_day_utilization && seven_day_resets_at_ms == o.seven_day_resets_at_ms &&
           overage_status == o.overage_status;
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
    bool idle;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // The thread takes the whole queue at a time: only the first message of a batch wakes it.
        idle = queue_.empty();
        queue_.push_back(std::move(message));
        ++sent_;
    }
    if (idle) cv_.notify_one();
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
    std::deque<Outbound> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) break;
            batch.swap(queue_);
        }
        for (auto& message : batch) emit(message);
        {
            std::lock_guard lock(mu_);
            done_ += batch.size();
        }
        batch.clear();
        drained_.notify_all();
    }
    log::warn(TARGET, "emitter channel closed");
}

void Emitter::emit(const Outbound& message) {
    common::run_guarded("session-state-emitter", [&] {
        std::expected<void, std::string> emitted;
        if (auto* s = std::get_if<SessionStateEvent>(&message))
            emitted = shell_.emit("session_state", shell::ALL_WINDOWS, to_line(*s));
        else if (auto* q = std::get_if<QuotaSnapshot>(&message))
            emitted = shell_.emit("quota_update", shell::ALL_WINDOWS, common::json::compact(to_json(*q)));
        else
            emitted = shell_.emit("session_tasks", shell::ALL_WINDOWS,
                                  common::json::compact(to_json(std::get<SessionTasksEvent>(message))));
        if (!emitted) log::warn(TARGET, "emit failed", {{"error", emitted.error()}});
    });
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
