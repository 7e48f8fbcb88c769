/*
 * Turns session-state messages into JSON text and delivers them to the windows from one background
 * thread. to_line writes a state event straight into a string through Record, following per-type
 * field tables, while quota and task messages go through an ordered_json. send queues a message,
 * loop takes the whole queue and emits it in order, and flush waits until what was sent before it
 * has been through emit. The first call of emitter makes the shared Emitter and shutdown_emitter
 * closes it; after that, its new messages are dropped.
 */
#include "chat/session_state.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "chat/session_lines.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"

namespace app::session_state {

namespace {

using Ordered = nlohmann::ordered_json;

std::mutex emitter_mu;
std::shared_ptr<Emitter> the_emitter;

} // namespace

// The return after the switch covers a value outside the enumerators.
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
    // Looked up by the variant's index, so the order must be that of Edge's alternatives. The
    // assert below compares the counts only: two names swapped would compile and label both edges
    // wrongly.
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
    // The closing brace is written here, so the text is complete only once the Record has gone out
    // of scope.
    ~Record() { out_ += '}'; }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    void put(std::string_view k, std::string_view v) { common::json::append_string(key(k), v); }
    // Without this overload a const char* would pick the bool one, as a built-in conversion is
    // preferred to the one into string_view, and the text would be written as true.
    void put(std::string_view k, const char* v) { put(k, std::string_view(v)); }
    void put(std::string_view k, const std::string& v) { put(k, std::string_view(v)); }
    void put(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
    void put(std::string_view k, std::uint64_t v) { common::json::append_number(key(k), v); }
    void put(std::string_view k, std::int64_t v) { common::json::append_number(key(k), v); }
    // An exact match for int32: without it the call would be ambiguous among the other number
    // overloads. A new field of another integer type, such as uint32, needs an overload of its own
    // for the same reason.
    void put(std::string_view k, std::int32_t v) { put(k, std::int64_t{v}); }
    void put(std::string_view k, double v) { common::json::append_number(key(k), v); }
    void put(std::string_view k, TurnSource v) { put(k, name(v)); }
    void put(std::string_view k, Provider v) { put(k, name(v)); }
    void put(std::string_view k, Origin v) { put(k, name(v)); }
    // An absent value keeps its key and is written as null, so a reader finds the same keys in
    // each record of a type.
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
    // Returns the string right after the colon, so each call must be followed by exactly one
    // value. The key is not escaped and must hold no quote or backslash. The first key "a" adds
    // "a": and a second key "b" adds ,"b": with the comma in front.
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

// Each record's fields, once, in the order they are written.
using common::record::field;
using namespace edge;

// Types without a table of their own, such as Stopping and Killed, write no members: the edge is
// just {"kind":"stopping"}. A new type with members needs a specialisation, since a forgotten one
// compiles and leaves them out.
template <class T>
constexpr auto fields = std::tuple<>{};
template <>
constexpr auto fields<Spawned> =
    std::tuple{field("resume", &Spawned::resume), field("reuse", &Spawned::reuse),
               field("skip_permissions", &Spawned::skip_permissions), field("model", &Spawned::model),
               field("effort", &Spawned::effort)};
template <>
constexpr auto fields<Init> = std::tuple{field("session_id", &Init::session_id), field("model", &Init::model),
                                         field("permission_mode", &Init::permission_mode)};
template <>
constexpr auto fields<TurnStart> = std::tuple{field("source", &TurnStart::source), field("text", &TurnStart::text)};
template <>
constexpr auto fields<Phase> = std::tuple{field("phase", &Phase::phase)};
template <>
constexpr auto fields<ToolStart> = std::tuple{field("tool_use_id", &ToolStart::tool_use_id),
                                              field("name", &ToolStart::name),
                                              field("input_digest", &ToolStart::input_digest)};
template <>
constexpr auto fields<ToolEnd> =
    std::tuple{field("tool_use_id", &ToolEnd::tool_use_id), field("is_error", &ToolEnd::is_error)};
template <>
constexpr auto fields<Usage> =
    std::tuple{field("context_tokens", &Usage::context_tokens), field("context_window", &Usage::context_window)};
template <>
constexpr auto fields<OutputTokens> = std::tuple{field("output_tokens", &OutputTokens::output_tokens)};
template <>
constexpr auto fields<PermissionDenied> = std::tuple{field("tool_name", &PermissionDenied::tool_name),
                                                     field("tool_use_id", &PermissionDenied::tool_use_id)};
template <>
constexpr auto fields<PermissionAsked> =
    std::tuple{field("request_id", &PermissionAsked::request_id), field("tool_name", &PermissionAsked::tool_name),
               field("tool_use_id", &PermissionAsked::tool_use_id),
               field("input_digest", &PermissionAsked::input_digest),
               field("description", &PermissionAsked::description),
               field("decision_reason", &PermissionAsked::decision_reason),
               field("always_offered", &PermissionAsked::always_offered)};
template <>
constexpr auto fields<PermissionResolved> = std::tuple{field("request_id", &PermissionResolved::request_id),
                                                       field("tool_use_id", &PermissionResolved::tool_use_id),
                                                       field("outcome", &PermissionResolved::outcome)};
template <>
constexpr auto fields<RateLimit> = std::tuple{field("status", &RateLimit::status),
                                              field("resets_at_ms", &RateLimit::resets_at_ms),
                                              field("limit", &RateLimit::limit)};
template <>
constexpr auto fields<ApiError> = std::tuple{field("message", &ApiError::message)};
template <>
constexpr auto fields<TurnEnd> =
    std::tuple{field("was_in_flight", &TurnEnd::was_in_flight), field("ok", &TurnEnd::ok),
               field("subtype", &TurnEnd::subtype), field("duration_ms", &TurnEnd::duration_ms),
               field("cost_usd", &TurnEnd::cost_usd), field("num_turns", &TurnEnd::num_turns),
               field("stop_reason", &TurnEnd::stop_reason),
               field("permission_denials", &TurnEnd::permission_denials),
               field("final_text_tail", &TurnEnd::final_text_tail),
               field("transcript_bytes", &TurnEnd::transcript_bytes)};
template <>
constexpr auto fields<Exit> = std::tuple{field("code", &Exit::code), field("requested", &Exit::requested)};
template <>
constexpr auto fields<Paused> = std::tuple{field("idle_ms", &Paused::idle_ms)};

// The edge goes last, as an object of its own.
template <>
constexpr auto fields<SessionStateEvent> =
    std::tuple{field("term_id", &SessionStateEvent::term_id), field("seq", &SessionStateEvent::seq),
               field("term_seq", &SessionStateEvent::term_seq), field("at_ms", &SessionStateEvent::at_ms),
               field("provider", &SessionStateEvent::provider), field("origin", &SessionStateEvent::origin),
               field("session_id", &SessionStateEvent::session_id),
               field("conversation", &SessionStateEvent::conversation), field("turn", &SessionStateEvent::turn),
               field("agent_id", &SessionStateEvent::agent_id),
               field("org_project", &SessionStateEvent::org_project)};

template <>
constexpr auto fields<QuotaSnapshot> =
    std::tuple{field("five_hour_utilization", &QuotaSnapshot::five_hour_utilization),
               field("five_hour_resets_at_ms", &QuotaSnapshot::five_hour_resets_at_ms),
               field("seven_day_utilization", &QuotaSnapshot::seven_day_utilization),
               field("seven_day_resets_at_ms", &QuotaSnapshot::seven_day_resets_at_ms),
               field("overage_status", &QuotaSnapshot::overage_status), field("seen_ms", &QuotaSnapshot::seen_ms)};

template <>
constexpr auto fields<SessionTasksEvent> =
    std::tuple{field("term_id", &SessionTasksEvent::term_id), field("conversation", &SessionTasksEvent::conversation),
               field("at_ms", &SessionTasksEvent::at_ms), field("tasks", &SessionTasksEvent::tasks)};

template <class T>
void write_fields(Record& j, const T& record) {
    common::record::each(record, fields<T>, [&](std::string_view key, const auto& value) { j.put(key, value); });
}

// "kind" first, then the variant's keys; absent values as null.
void write_edge(std::string& out, const Edge& e) {
    Record j(out);
    j.put("kind", kind_of(e));
    std::visit([&](const auto& v) { write_fields(j, v); }, e);
}

} // namespace

std::string to_line(const SessionStateEvent& e) {
    std::string out;
    out.reserve(384);
    {
        // The inner scope ends this Record before out is returned, so the last brace is in the
        // text. The edge's own Record closes first, when write_edge returns, and the line ends in
        // "edge":{"kind":"killed"}}.
        Record j(out);
        write_fields(j, e);
        write_edge(j.object("edge"), e.edge);
    }
    return out;
}

// seen_ms is left out: two snapshots that differ only in the time they were seen count as the
// same.
bool QuotaSnapshot::same_figures(const QuotaSnapshot& o) const {
    return five_hour_utilization == o.five_hour_utilization && five_hour_resets_at_ms == o.five_hour_resets_at_ms &&
           seven_day_utilization == o.seven_day_utilization && seven_day_resets_at_ms == o.seven_day_resets_at_ms &&
           overage_status == o.overage_status;
}

Ordered to_json(const QuotaSnapshot& q) { return common::record::to_json(q, fields<QuotaSnapshot>); }

Ordered to_json(const SessionTasksEvent& e) { return common::record::to_json(e, fields<SessionTasksEvent>); }

// ---- Emitter ---------------------------------------------------------------------------------

Emitter::Emitter(shell::Shell& shell) : shell_(shell) {
    // Started in the constructor's body, when the members the loop uses are already built. Without
    // the thread nothing would empty the queue and flush could wait for ever, so a failed start
    // ends the process.
    auto started = common::spawn_owned("session-state-emitter", [this](std::stop_token) { loop(); });
    if (!started) {
        log::error(TARGET, "spawn session-state emitter", {{"error", started.error()}});
        std::abort();
    }
    thread_ = std::move(*started);
}

Emitter::~Emitter() { close(); }

// Does not wait for an emit: the lock is held just for the push. After close a message is dropped
// and not counted in sent_, so no flush waits for it.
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

// Waits for what was sent before the call, not for later messages. With sent_ at 5 and done_ at 3
// it returns once done_ reaches 5, or 6 if another message joined the batch. It must not run on
// the emitter's own thread, which alone advances done_.
void Emitter::flush() {
    std::unique_lock lock(mu_);
    const auto target = sent_;
    // Everything queued is emitted, also after a close: the thread drains the queue before it ends.
    drained_.wait(lock, [&] { return done_ >= target; });
}

// May be called again, as the destructor does after shutdown_emitter: the second call finds no
// thread to join.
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
            // The wait ended with nothing queued, so closed_ is set. Messages still queued at
            // close skip this exit and are emitted first.
            if (queue_.empty()) break;
            batch.swap(queue_);
        }
        // Emitted without the lock, so send does not wait for the windows.
        for (auto& message : batch) emit(message);
        {
            std::lock_guard lock(mu_);
            // Counted after the whole batch, so flush does not return before its messages have
            // gone through emit.
            done_ += batch.size();
        }
        batch.clear();
        drained_.notify_all();
    }
    log::warn(TARGET, "emitter channel closed");
}

// A failed emit is logged and not tried again; it still counts in done_, so a finished flush does
// not prove delivery. The last branch assumes a SessionTasksEvent: a new alternative of Outbound
// needs a branch of its own, or std::get throws.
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

// Only the first call's shell is used; later calls get the same Emitter whatever they pass, until
// shutdown_emitter has run.
std::shared_ptr<Emitter> emitter(shell::Shell& shell) {
    std::lock_guard lock(emitter_mu);
    if (!the_emitter) the_emitter = std::make_shared<Emitter>(shell);
    return the_emitter;
}

void shutdown_emitter() {
    std::shared_ptr<Emitter> e;
    {
        std::lock_guard lock(emitter_mu);
        // Moving out leaves the_emitter null, so a later emitter() call would make a new one. The
        // close comes after the lock is released, as it waits for the queue to drain.
        e = std::move(the_emitter);
    }
    if (e) e->close();
}

} // namespace app::session_state
