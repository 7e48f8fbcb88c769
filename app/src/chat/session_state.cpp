#include "chat/session_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounts/accounts_rotation.hpp"
#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "base/task_notification.hpp"
#include "chat/window_memo.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace app::session_state {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
constexpr std::string_view TARGET = "kestrune::session_state";
constexpr std::int64_t PACE_MS = 500;
constexpr std::int64_t HEARTBEAT_MS = 4999;
constexpr std::uint64_t GROK_WINDOW = 500'000;

std::atomic<std::uint64_t> conversations{1}, sequence{1}, turns{1};

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// The value of a line's leading "type" key, when the line begins with it.
std::optional<std::string_view> leading_type(std::string_view line) {
    constexpr std::string_view head = R"({"type":")";
    if (!line.starts_with(head)) return std::nullopt;
    const auto end = line.find('"', head.size());
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(head.size(), end - head.size());
}

std::optional<std::string> string_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const Json& at(const Json& obj, std::string_view key) {
    static const Json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

std::optional<std::uint64_t> unsigned_at(const Json& obj, std::string_view key) {
    const Json& v = at(obj, key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// resetsAt in seconds → ms; negative or not an integer counts as absent.
std::optional<std::int64_t> seconds_to_ms(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto s = v.get<std::uint64_t>();
        if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
        return static_cast<std::int64_t>(s) * 1000;
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s < 0 || s > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
        return s * 1000;
    }
    return std::nullopt;
}

Json parse_or_null(std::string_view line) {
    auto parsed = common::json::parse(line);
    return parsed ? std::move(*parsed) : Json();
}

std::string ascii_trim_lower(std::string_view s) { return common::text::ascii_lower(common::text::trim(s)); }

std::mutex quota_mu;
std::optional<QuotaSnapshot> last_quota;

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

// ---- Helpers ---------------------------------------------------------------------------------

bool alias_of(std::string_view short_name, std::string_view long_name) {
    if (short_name.empty() || contains(short_name, "-")) return false;
    if (long_name == short_name) return true;
    for (auto piece : common::text::split(long_name, '-'))
        if (piece == short_name) return true;
    return false;
}

bool same_model(std::string_view a, std::string_view b) {
    auto base = [](std::string_view s, bool& bracket) {
        s = common::text::trim(s);
        const auto open = s.find('[');
        bracket = open != std::string_view::npos;
        if (bracket) s = common::text::trim(s.substr(0, open));
        return common::text::ascii_lower(s);
    };
    bool ba = false, bb = false;
    const std::string x = base(a, ba), y = base(b, bb);
    if (ba != bb) return false;
    if (x == y) return true;
    return alias_of(x, y) || alias_of(y, x);
}

bool is_type(std::string_view line, std::string_view type) {
    if (auto lead = leading_type(line)) return *lead == type;
    std::string needle = R"("type":")";
    needle += type;
    needle += '"';
    return contains(line, needle);
}

std::uint64_t extract_u64(std::string_view line, std::string_view quoted_key) {
    auto at = line.find(quoted_key);
    if (at == std::string_view::npos) return 0;
    at += quoted_key.size();
    while (at < line.size() && (line[at] == ':' || line[at] == ' ')) ++at;
    std::uint64_t n = 0;
    bool any = false;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        const std::uint64_t d = static_cast<std::uint64_t>(line[at] - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
        any = true;
    }
    return any ? n : 0;
}

std::string clip(std::string_view text, std::size_t n) {
    std::string words;
    std::size_t pos = 0, start = std::string_view::npos;
    auto flush = [&](std::size_t end) {
        if (start == std::string_view::npos) return;
        if (!words.empty()) words += ' ';
        words.append(text.substr(start, end - start));
        start = std::string_view::npos;
    };
    while (pos < text.size()) {
        const std::size_t here = pos;
        if (common::text::is_white_space(common::text::next_scalar(text, pos))) flush(here);
        else if (start == std::string_view::npos) start = here;
    }
    flush(text.size());
    return common::text::cut_then(words, n, "…");
}

std::string tail(std::string_view text) { return std::string(common::text::last_scalars(text, 2000)); }

std::optional<std::string> digest(const Json& input) {
    for (std::string_view key : {"command", "file_path", "pattern", "prompt", "query", "url", "path"})
        if (auto s = string_at(input, key)) return clip(*s, 120);
    return std::nullopt;
}

std::optional<std::string> synthetic_text(std::string_view line) {
    auto parsed = common::json::parse(line);
    if (!parsed) return std::nullopt;
    std::string out;
    bool first = true;
    const Json& content = at(at(*parsed, "message"), "content");
    if (content.is_array())
        for (const auto& item : content)
            if (string_at(item, "type") == "text")
                if (auto t = string_at(item, "text")) {
                    if (!first) out += '\n';
                    out += *t;
                    first = false;
                }
    if (common::text::trim(out).empty()) return std::nullopt;
    return out;
}

bool model_is_grok(std::string_view model) { return ascii_trim_lower(model).starts_with("grok"); }

// ---- Inner -----------------------------------------------------------------------------------

bool Inner::turn_in_flight(std::int64_t now) const {
    if (!turn_open) return false;
    if (!block) {
        if (!open_tools.empty() || !pending_permissions.empty()) return true;
        return now - last_output_ms < HUNG_MS;
    }
    if (block->context_full) return false;
    return !open_tools.empty();
}

void Inner::end_turn() {
    open_tools.clear();
    phase.reset();
    turn_open = false;
    block.reset();
    turn_source.reset();
}

void Inner::start_conversation(std::optional<std::string> id) {
    conversation = conversations.fetch_add(1);
    session_id = std::move(id);
    context_window.reset();
    context_tokens.reset();
    numerator.reset();
    warned_numerator.reset();
    window_learned = assistant_usage_seen = result_seen = false;
    last_text_preview.reset();
    last_text_tail.reset();
    denied_tools.clear();
    end_turn();
    output_tokens = output_base = output_current = output_emitted = 0;
    output_emit_ms = 0;
}

bool Inner::name_conversation(std::string_view id) {
    if (!session_id) {
        session_id = std::string(id);
        return true;
    }
    if (*session_id == id) return false;
    start_conversation(std::string(id));
    return true;
}

void Inner::push_phase(std::vector<Edge>& out, std::string_view p) const {
    if (phase && *phase == p) return;
    out.emplace_back(edge::Phase{std::string(p)});
}

bool Inner::discover_window(std::string_view line, const Json& parsed) {
    std::optional<std::uint64_t> window;
    const bool grok = model && model_is_grok(*model);
    if (!contains(line, "contextWindow")) {
        if (grok) window = GROK_WINDOW;
    } else {
        const Json& usage = at(parsed, "modelUsage");
        if (usage.is_object()) {
            bool matched = false;
            if (model) {
                const std::string want = ascii_trim_lower(*model);
                for (const auto& [key, entry] : usage.items())
                    if (ascii_trim_lower(key) == want) {
                        if (auto w = unsigned_at(entry, "contextWindow")) {
                            window = *w;
                            matched = true;
                        }
                        break;
                    }
            }
            if (!matched) {
                bool any = false, differ = false;
                for (const auto& [key, entry] : usage.items())
                    if (auto w = unsigned_at(entry, "contextWindow")) {
                        if (any && *w != *window) differ = true;
                        window = *w;
                        any = true;
                    }
                if (differ) window.reset();
                else if (!any && grok) window = GROK_WINDOW;
            }
        }
    }
    if (!window || window == context_window) return false;
    context_window = window;
    window_learned = true;
    return true;
}

void Inner::context_numerator(std::vector<Edge>& out, std::string_view type, std::string_view line, bool window_changed,
                              std::int64_t now) {
    auto sum = [&] {
        return extract_u64(line, R"("input_tokens")") + extract_u64(line, R"("cache_read_input_tokens")") +
               extract_u64(line, R"("cache_creation_input_tokens")");
    };
    std::uint64_t total = 0;
    if (type == "assistant") {
        constexpr std::string_view key = R"("parent_tool_use_id")";
        if (auto p = line.rfind(key); p != std::string_view::npos) {
            p += key.size();
            while (p < line.size() && (line[p] == ':' || line[p] == ' ')) ++p;
            if (!line.substr(p).starts_with("null")) return; // a sub-agent's usage
        }
        assistant_usage_seen = true;
        total = sum();
    } else if (type == "result") {
        const auto num_turns = extract_u64(line, R"("num_turns")");
        const bool seen = std::exchange(assistant_usage_seen, false);
        total = sum();
        if (num_turns > 1 || seen) {
            if (log::enabled(log::Level::debug, TARGET))
                log::debug(TARGET, "rejected cumulative result usage as the context numerator",
                           {{"computed_context", total}, {"context_window", context_window.value_or(0)}});
            return;
        }
    } else {
        return;
    }
    if (total == 0) return;
    if (context_window && *context_window < total && warned_numerator != total) {
        warned_numerator = total;
        log::warn(TARGET, "trusted context numerator exceeds the known window",
                  {{"computed_context", total}, {"context_window", *context_window}});
    }
    numerator = total;
    if ((context_tokens != total || window_changed) && (window_changed || now - usage_emit_ms >= PACE_MS)) {
        out.emplace_back(edge::Usage{total, context_window});
        usage_emit_ms = now;
    }
}

void Inner::output_count(std::vector<Edge>& out, std::string_view line, std::int64_t now) {
    const auto v = extract_u64(line, R"("output_tokens")");
    if (v == 0) return;
    output_current = v;
    if (now - output_emit_ms >= PACE_MS) {
        const auto total = output_base + output_current;
        out.emplace_back(edge::OutputTokens{total});
        output_emitted = total;
        output_emit_ms = now;
    }
}

void Inner::end_of_turn(std::vector<Edge>& out, const Json& j, bool was_open, bool window_changed, bool usage_emitted,
                        std::int64_t now) {
    result_seen = true;
    if (output_base + output_current > output_emitted) {
        output_emitted = output_base + output_current;
        output_emit_ms = now;
        out.emplace_back(edge::OutputTokens{output_emitted});
    }
    if (!usage_emitted && numerator && (context_tokens != numerator || window_changed)) {
        out.emplace_back(edge::Usage{*numerator, context_window});
        usage_emit_ms = now;
    }
    edge::TurnEnd end;
    end.was_in_flight = was_open;
    end.subtype = string_at(j, "subtype").value_or("");
    const Json& is_error = at(j, "is_error");
    // Claude's word for a good end is "success"; a Codex turn's line says "completed".
    end.ok = (end.subtype == "success" || end.subtype == "completed") && !(is_error.is_boolean() && is_error.get<bool>());
    end.duration_ms = unsigned_at(j, "duration_ms").value_or(0);
    end.num_turns = unsigned_at(j, "num_turns").value_or(0);
    const Json& cost = at(j, "total_cost_usd");
    end.cost_usd = cost.is_number() ? cost.get<double>() : 0.0;
    end.stop_reason = string_at(j, "stop_reason");
    const Json& denials = at(j, "permission_denials");
    if (denials.is_array())
        for (const auto& d : denials) {
            auto name = string_at(d, "tool_name");
            if (!name) continue;
            auto id = string_at(d, "tool_use_id");
            if (id && std::find(refused_tool_uses.begin(), refused_tool_uses.end(), *id) != refused_tool_uses.end()) continue;
            end.permission_denials.push_back(*name);
        }
    if (end.permission_denials.empty()) end.permission_denials = denied_tools;
    end.final_text_tail = last_text_tail;
    out.emplace_back(std::move(end));
}

void Inner::assistant(std::vector<Edge>& out, std::string_view line) {
    if (contains(line, "Prompt is too long")) {
        out.emplace_back(edge::ContextOverflow{});
    } else if (contains(line, R"("model":"<synthetic>")")) {
        auto text = synthetic_text(line);
        std::string message = text ? clip(*text, 240) : clip(line, 240);
        log::debug(TARGET, "api_error (synthetic)", {{"message", message}});
        out.emplace_back(edge::ApiError{std::move(message)});
    }
    const Json j = parse_or_null(line);
    const Json& message = at(j, "message");
    if (auto m = string_at(message, "model"); m && !contains(*m, "<")) model = *m;
    std::string buffer;
    bool any_text = false;
    const Json& content = at(message, "content");
    if (content.is_array())
        for (const auto& item : content) {
            const auto type = string_at(item, "type");
            if (type == "tool_use") {
                std::string id = string_at(item, "id").value_or("");
                const bool open = std::any_of(open_tools.begin(), open_tools.end(),
                                              [&](const OpenToolSnapshot& t) { return t.tool_use_id == id; });
                if (!open) out.emplace_back(edge::ToolStart{std::move(id), string_at(item, "name").value_or("?"), digest(at(item, "input"))});
            } else if (type == "text") {
                if (auto t = string_at(item, "text")) {
                    if (any_text) buffer += '\n';
                    buffer += *t;
                    any_text = true;
                }
            }
        }
    if (!buffer.empty()) {
        last_text_tail = tail(buffer);
        last_text_preview = last_text_tail;
    }
}

std::vector<Edge> Inner::ingest(std::string_view stream, std::string_view line, bool was_open, std::int64_t now) {
    std::vector<Edge> out;
    if (stream == "stderr") {
        if (was_open && contains(line, "api_error")) out.emplace_back(edge::ApiError{clip(line, 240)});
        return out;
    }
    if (is_type(line, "system") && contains(line, R"("subtype":"init")") && contains(line, R"("session_id")")) {
        const Json j = parse_or_null(line);
        if (auto id = string_at(j, "session_id"))
            out.emplace_back(edge::Init{*id, string_at(j, "model"), string_at(j, "permissionMode")});
        return out;
    }
    if (is_type(line, "control_request")) {
        if (contains(line, R"("can_use_tool")")) {
            const Json j = parse_or_null(line);
            const Json& req = at(j, "request");
            auto id = string_at(j, "request_id");
            if (id && string_at(req, "subtype") == "can_use_tool") {
                auto clip_opt = [&](std::string_view key) -> std::optional<std::string> {
                    auto s = string_at(req, key);
                    return s ? std::optional<std::string>(clip(*s, 240)) : std::nullopt;
                };
                out.emplace_back(edge::PermissionAsked{*id, string_at(req, "tool_name").value_or("?"), string_at(req, "tool_use_id"),
                                                       digest(at(req, "input")), clip_opt("description"),
                                                       clip_opt("decision_reason")});
            }
        }
        return out;
    }
    if (is_type(line, "control_cancel_request")) {
        const Json j = parse_or_null(line);
        if (auto id = string_at(j, "request_id"))
            for (const auto& p : pending_permissions)
                if (p.request_id == *id) {
                    out.emplace_back(edge::PermissionResolved{p.request_id, p.tool_use_id, "withdrawn"});
                    break;
                }
        return out;
    }
    const bool result = is_type(line, "result");
    bool window_changed = false;
    Json parsed_result;
    if (result) {
        parsed_result = parse_or_null(line);
        window_changed = discover_window(line, parsed_result);
    }
    bool usage_emitted = false;
    if (contains(line, "cache_read_input_tokens")) {
        if (auto type = leading_type(line)) {
            const auto before = out.size();
            context_numerator(out, *type, line, window_changed, now);
            usage_emitted = out.size() != before;
        }
    }
    if (is_type(line, "rate_limit_event")) {
        const Json j = parse_or_null(line);
        const Json& info = at(j, "rate_limit_info");
        out.emplace_back(edge::RateLimit{string_at(info, "status").value_or("unknown"), seconds_to_ms(at(info, "resetsAt")),
                                         string_at(info, "rateLimitType")});
        return out;
    }
    if (result) {
        end_of_turn(out, parsed_result, was_open, window_changed, usage_emitted, now);
        return out;
    }
    if (!was_open) return out;
    if (is_type(line, "system") && contains(line, R"("subtype":"status")")) {
        if (contains(line, R"("status":"requesting")")) push_phase(out, "requesting");
        return out;
    }
    if (contains(line, R"("subtype":"compact_boundary")")) {
        push_phase(out, "compacted");
        return out;
    }
    if (contains(line, "compact_result") || contains(line, "compact_error")) {
        push_phase(out, "compacting");
        return out;
    }
    if (contains(line, R"("subtype":"permission_denied")")) {
        const Json j = parse_or_null(line);
        auto id = string_at(j, "tool_use_id");
        if (!(id && std::find(refused_tool_uses.begin(), refused_tool_uses.end(), *id) != refused_tool_uses.end()))
            out.emplace_back(edge::PermissionDenied{string_at(j, "tool_name").value_or("?"), id});
        return out;
    }
    if (is_type(line, "stream_event")) {
        if (contains(line, R"("type":"content_block_delta")")) return out;
        if (contains(line, R"("type":"content_block_start")")) {
            if (contains(line, R"("type":"thinking")")) push_phase(out, "thinking");
            else if (contains(line, R"("type":"text")")) push_phase(out, "writing");
        } else if (contains(line, R"("type":"message_delta")") && contains(line, R"("output_tokens")")) {
            output_count(out, line, now);
        } else if (contains(line, R"("type":"message_start")")) {
            output_base += output_current;
            output_current = 0;
        }
        return out;
    }
    if (is_type(line, "assistant")) {
        assistant(out, line);
        return out;
    }
    if (is_type(line, "user")) {
        if (contains(line, "task-notification")) {
            const Json j = parse_or_null(line);
            (void)task_notification::is_task_notification(j, task_notification::Source::Live, "live");
        }
        if (contains(line, R"("tool_result")")) {
            const Json j = parse_or_null(line);
            const Json& content = at(at(j, "message"), "content");
            if (content.is_array())
                for (const auto& item : content)
                    if (string_at(item, "type") == "tool_result")
                        if (auto id = string_at(item, "tool_use_id")) {
                            const Json& err = at(item, "is_error");
                            out.emplace_back(edge::ToolEnd{*id, err.is_boolean() && err.get<bool>()});
                        }
        }
    }
    return out;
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
        if (s.turn_open && !s.result_seen && s.turn_id != 0) s.pending_result_turn = s.turn_id;
    }
    // A model named anew: another family forgets the learned context window.
    void model_rule(const std::optional<std::string>& fresh) {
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
        const bool in_flight = s.turn_open && !s.block &&
                               (!s.open_tools.empty() || !s.pending_permissions.empty() || now - s.last_output_ms < HUNG_MS);
        if (in_flight) {
            s.turn_started_ms = now;
        } else {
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
                {v.request_id, v.tool_name, v.tool_use_id, v.input_digest, v.description, v.decision_reason, now});
    }
    void operator()(const edge::PermissionResolved& v) {
        std::erase_if(s.pending_permissions, [&](const auto& p) { return p.request_id == v.request_id; });
        if (resolution(v.outcome) == Resolution::refused && v.tool_use_id &&
            std::find(s.refused_tool_uses.begin(), s.refused_tool_uses.end(), *v.tool_use_id) == s.refused_tool_uses.end())
            s.refused_tool_uses.push_back(*v.tool_use_id);
    }
    // An allowance lifts a rate block (ending the turn when nothing is left in flight); a refusal
    // sets one unless a block already stands.
    void operator()(const edge::RateLimit& v) {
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
        s.block = TurnBlock{std::nullopt, std::nullopt, now, true};
        s.open_tools.clear();
    }
    void operator()(const edge::TurnEnd& v) {
        if (turn_override && *turn_override != s.turn_id) {
            older_turn_end = true;
            return;
        }
        s.end_turn();
        s.pending_permissions.clear();
        if (v.was_in_flight) s.unseen_finish = v.ok;
    }
    void operator()(const edge::Stopping&) {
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

bool Tracker::apply_and_emit(std::string_view term_id, Edge&& e, std::optional<std::uint64_t> turn_override, std::int64_t now) {
    Inner& s = inner_;
    Rules rules{s, turns, now, turn_override};
    std::visit(rules, e);
    const bool model_changed = rules.model_changed, older_turn_end = rules.older_turn_end, produces = rules.produces;
    const bool heartbeat = std::holds_alternative<edge::Heartbeat>(e);
    if (!heartbeat && !older_turn_end) s.last_output_ms = now;
    if (produces) {
        s.last_produce_ms = now;
        if (s.turn_open) s.pending_result_turn.reset();
        if (s.block && !s.block->context_full) s.block.reset();
    }
    SessionStateEvent event;
    event.term_id = std::string(term_id);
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
    }
    if (changed) seed_context_window(false);
}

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

void Tracker::tick_heartbeat(std::string_view term_id) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::lock_guard lock(mu_);
    if (inner_.turn_open && now - inner_.last_event_ms > HEARTBEAT_MS) apply_and_emit(term_id, edge::Heartbeat{}, std::nullopt, now);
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
    if (std::any_of(list.begin(), list.end(), [&](const PendingPermission& p) { return p.request_id == permission.request_id; })) return;
    list.insert(list.begin(), std::move(permission));
}

std::vector<std::string> Tracker::pending_permission_request_ids() {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& p : inner_.pending_permissions) ids.push_back(p.request_id);
    return ids;
}

void Tracker::report_rate_limit(std::string_view term_id, const edge::RateLimit& rl, std::string_view line, std::int64_t now) {
    const Json j = parse_or_null(line);
    const Json& info = at(j, "rate_limit_info");
    const Json& windows = at(info, "unifiedWindows");
    auto utilization = [&](std::string_view w) -> std::optional<double> {
        const Json& v = at(at(windows, w), "utilization");
        return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
    };
    QuotaSnapshot q;
    q.five_hour_utilization = utilization("five_hour");
    q.five_hour_resets_at_ms = seconds_to_ms(at(at(windows, "five_hour"), "resetsAt"));
    q.seven_day_utilization = utilization("seven_day");
    q.seven_day_resets_at_ms = seconds_to_ms(at(at(windows, "seven_day"), "resetsAt"));
    q.overage_status = string_at(info, "overageStatus");
    q.seen_ms = now;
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
    if (rl.status == "rejected") accounts_rotation::on_rejected(term_id, rl.resets_at_ms, clock_);
}

void Tracker::on_line(std::string_view term_id, std::string_view stream, std::string_view line, std::uint64_t generation) {
    // Turns the CLI starts by itself (after a background task, for one) open here.
    if (stream == "stdout" && contains(line, R"("stream_event")") && contains(line, R"("message_start")")) {
        bool closed;
        {
            std::lock_guard lock(mu_);
            closed = !inner_.turn_open && inner_.generation == generation;
        }
        if (closed) {
            const Json j = parse_or_null(line);
            const Json& parent = at(j, "parent_tool_use_id");
            if (string_at(j, "type") == "stream_event" && string_at(at(j, "event"), "type") == "message_start" && parent.is_null()) {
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
        if (s.generation != generation) return;
        const bool err = stream == "stderr";
        turn = s.turn_id;
        if (!err && is_type(line, "result") && s.pending_result_turn) turn = *std::exchange(s.pending_result_turn, std::nullopt);
        if (!err && s.task_board.observe(line, now)) send_tasks_if_changed(term_id, now);
        const bool open = s.turn_open;
        edges = s.ingest(stream, line, open, now);
        if (open && edges.empty() && now - s.last_event_ms > HEARTBEAT_MS) edges.emplace_back(edge::Heartbeat{});
        if (edges.empty()) return;
        session_id = s.session_id;
    }
    for (auto& e : edges)
        if (auto* end = std::get_if<edge::TurnEnd>(&e); end && session_id) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(claude_paths::predict_jsonl_path(cwd_, *session_id), ec);
            if (!ec) end->transcript_bytes = size;
        }
    for (auto& e : edges) {
        if (auto* rl = std::get_if<edge::RateLimit>(&e)) report_rate_limit(term_id, *rl, line, now);
        emit_for(term_id, std::move(e), turn);
    }
    std::optional<std::string> model;
    std::uint64_t window = 0;
    {
        std::lock_guard lock(mu_);
        if (!inner_.window_learned) return;
        inner_.window_learned = false;
        session_id = inner_.session_id;
        model = inner_.model;
        if (!inner_.context_window) return;
        window = *inner_.context_window;
    }
    if (session_id) window_memo::remember(*session_id, model, window, now);
}

} // namespace app::session_state

namespace app::session_state {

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

namespace {

constexpr std::size_t SMALL_STACK = 256 * 1024;
constexpr std::string_view READER_TARGET = "kestrune::chat";

} // namespace

std::expected<std::unique_ptr<SmallThread>, std::string> SmallThread::start(std::move_only_function<void(std::stop_token)> body) {
    std::unique_ptr<SmallThread> t(new SmallThread());
    t->body_ = std::move(body);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, SMALL_STACK);
    pthread_t handle;
    const int rc = ::pthread_create(&handle, &attr, &SmallThread::run, t.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("thread: ") + std::strerror(rc));
    t->handle_ = handle;
    return t;
}

void* SmallThread::run(void* self) {
    auto* t = static_cast<SmallThread*>(self);
    try {
        t->body_(t->stop_.get_token());
    } catch (const std::exception& e) {
        log::error(READER_TARGET, "thread ended by an exception", {{"error", e.what()}});
    }
    t->done_ = true;
    return nullptr;
}

SmallThread::~SmallThread() {
    stop_.request_stop();
    if (::pthread_equal(static_cast<pthread_t>(handle_), ::pthread_self())) ::pthread_detach(static_cast<pthread_t>(handle_));
    else ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

bool ReaderShared::wait_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(readers_mu_);
    return readers_cv_.wait_for(lock, limit, [this] { return readers_open_ == 0; });
}

void ReaderShared::reader_started() {
    std::lock_guard lock(readers_mu_);
    ++readers_open_;
}

void ReaderShared::reader_ended() {
    {
        std::lock_guard lock(readers_mu_);
        --readers_open_;
    }
    readers_cv_.notify_all();
}

void ReaderShared::expect_answer(std::string request_id) {
    std::lock_guard lock(readers_mu_);
    awaited_.insert_or_assign(std::move(request_id), false);
}

void ReaderShared::answered(std::string_view request_id) {
    {
        std::lock_guard lock(readers_mu_);
        auto it = awaited_.find(request_id);
        if (it == awaited_.end()) return;
        it->second = true;
    }
    readers_cv_.notify_all();
}

bool ReaderShared::wait_answer(std::string_view request_id, std::chrono::milliseconds limit) {
    std::unique_lock lock(readers_mu_);
    auto it = awaited_.find(request_id);
    if (it == awaited_.end()) return false;
    readers_cv_.wait_for(lock, limit, [&] { return it->second || readers_open_ == 0; });
    const bool got = it->second;
    awaited_.erase(it);
    return got;
}

std::optional<std::string> extract_session_id(std::string_view line) {
    constexpr std::string_view MARK = "\"session_id\":\"";
    const auto at = line.find(MARK);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + MARK.size();
    const auto end = line.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return std::string(line.substr(start, end - start));
}

std::expected<std::unique_ptr<SmallThread>, std::string> spawn_reader(shell::Shell& shell, std::string term_id, common::UniqueFd pipe,
                                                                      bool is_stdout, int ends, std::shared_ptr<ReaderShared> shared,
                                                                      std::shared_ptr<Tracker> tracker, ReaderHooks hooks,
                                                                      const common::Clock& clock) {
    // Taken now, before the thread runs: the caller emitted "spawned" first.
    const std::uint64_t generation = tracker->generation();
    common::UniqueFd ends_copy(ends >= 0 ? ::fcntl(ends, F_DUPFD_CLOEXEC, 0) : -1);
    shared->reader_started();
    auto* counted = shared.get();
    auto started = SmallThread::start([&shell, term = std::move(term_id), fd = std::move(pipe), is_stdout, ends = std::move(ends_copy),
                               shared = std::move(shared), tracker = std::move(tracker), hooks = std::move(hooks), &clock,
                               generation](std::stop_token stop) mutable {
        const std::string_view stream = is_stdout ? "stdout" : "stderr";
        common::StoppableRead read(stop, ends.get());
        bool session_found = false;
        std::string pending;
        char buf[8192];
        auto handle = [&](std::string_view raw) {
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            if (raw.empty()) return;
            // A stray invalid byte must not make the session deaf.
            std::string owned = common::text::is_valid_utf8(raw) ? std::string(raw) : common::text::utf8_lossy(raw);
            const std::string_view line = owned;
            shared->last_output_ms = std::max<std::int64_t>(0, clock.now_ms());
            tracker->on_line(term, stream, line, generation);
            if (!is_stdout && hooks.stderr_line) hooks.stderr_line(term, line);
            if (is_stdout && !session_found)
                if (auto id = extract_session_id(line)) {
                    session_found = true;
                    if (hooks.session_id) hooks.session_id(term, *id);
                }
            if (is_stdout && line.find("\"type\":\"control_response\"") != std::string_view::npos) {
                if (auto id = string_at(at(parse_or_null(line), "response"), "request_id")) shared->answered(*id);
            }
            if (is_stdout && line.find("\"type\":\"result\"") != std::string_view::npos) {
                shared->last_user_input_ms = std::max<std::int64_t>(0, clock.now_ms());
                shared->in_flight = false;
                log::debug(READER_TARGET, "turn ended, in_flight cleared", {{"term_id", term}});
            }
            nlohmann::ordered_json event{{"term_id", term}, {"line", line}, {"stream", stream}};
            if (auto sent = shell.emit("chat_event", shell::ALL_WINDOWS, common::json::compact(event)); !sent)
                log::warn(READER_TARGET, "emit failed", {{"error", sent.error()}});
        };
        for (;;) {
            const ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) log::debug(READER_TARGET, "reader done", {{"term_id", term}, {"stream", stream}, {"error", common::errno_text(errno)}});
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                handle(std::string_view(pending).substr(start, nl - start));
            pending.erase(0, start);
        }
        if (!pending.empty()) handle(pending);
        fd.reset();
        shared->reader_ended();
    });
    if (!started) counted->reader_ended();
    return started;
}

} // namespace app::session_state
