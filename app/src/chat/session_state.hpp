#pragma once
// The state machine of one chat terminal and the three events the front end draws sessions from
// ("session_state", "quota_update", "session_tasks"). Every engine describes what happened to a
// terminal as one `Edge`; a `Tracker` applies it and emits it. All events leave through one
// process-wide emitter thread fed by an unbounded channel.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <functional>
#include <stop_token>

#include "chat/session_tasks.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/clock.hpp"
#include "shell/shell.hpp"

namespace app::session_state {

struct ParsedLine; // one stream line as the interpreter reads it (session_lines.hpp)
class Line;        // the same, parsed once on demand

// Output silent this long, with a tool or a permission open, reads as a hung turn.
inline constexpr std::int64_t HUNG_MS = 90'000;

enum class TurnSource { user, tool_result, scheduler };
enum class Origin { user, org };
enum class Provider { claude, codex, grok };
std::string_view name(TurnSource s);
std::string_view name(Origin o);
std::string_view name(Provider p);

namespace edge {
struct Spawned {
    bool resume = false, reuse = false, skip_permissions = false;
    std::optional<std::string> model{}, effort{};
};
struct Init {
    std::string session_id{};
    std::optional<std::string> model{}, permission_mode{};
};
struct TurnStart {
    TurnSource source = TurnSource::user;
    // The person's words when the app sent them for the person (a schedule): the page shows
    // them as the person's message, as it does the composer's own.
    std::optional<std::string> text{};
};
struct Phase {
    std::string phase{};
};
struct ToolStart {
    std::string tool_use_id{}, name{};
    std::optional<std::string> input_digest{};
};
struct ToolEnd {
    std::string tool_use_id{};
    bool is_error = false;
};
struct Usage {
    std::uint64_t context_tokens = 0;
    std::optional<std::uint64_t> context_window{};
};
struct OutputTokens {
    std::uint64_t output_tokens = 0;
};
struct PermissionDenied {
    std::string tool_name{};
    std::optional<std::string> tool_use_id{};
};
struct PermissionAsked {
    std::string request_id{}, tool_name{};
    std::optional<std::string> tool_use_id{}, input_digest{}, description{}, decision_reason{};
    // "Always allow" is offered: not for a tool acting in the owner's name in a folder the owner
    // has not trusted.
    bool always_offered = true;
    // Read from the line, never sent: the tool acts in the owner's name; the owner's decision it
    // takes (its id and answer), looked up before the ask is shown.
    bool owner_level = false;
    std::optional<std::string> decision_id{}, decision_answer{};
    // Read from the line, never sent: a Bash ask's whole command; and, once judged, what an
    // "Always allow in this session" lets run from then on (none for a command that reaches out).
    std::optional<std::string> command{}, session_key{};
};
struct PermissionResolved {
    std::string request_id{};
    std::optional<std::string> tool_use_id{};
    std::string outcome{};
};
struct RateLimit {
    std::string status{};
    std::optional<std::int64_t> resets_at_ms{};
    std::optional<std::string> limit{};
};
struct ContextOverflow {};
struct ApiError {
    std::string message{};
};
struct TurnEnd {
    bool was_in_flight = false, ok = false;
    std::string subtype{};
    std::uint64_t duration_ms = 0;
    double cost_usd = 0.0;
    std::uint64_t num_turns = 0;
    std::optional<std::string> stop_reason{};
    std::vector<std::string> permission_denials{};
    std::optional<std::string> final_text_tail{};
    std::optional<std::uint64_t> transcript_bytes{};
};
struct Stopping {};
struct Exit {
    std::optional<std::int32_t> code{};
    bool requested = false;
};
struct Paused {
    std::int64_t idle_ms = 0;
};
struct Killed {};
struct Heartbeat {};
} // namespace edge

// In declaration order: the index is the variant's number.
using Edge = std::variant<edge::Spawned, edge::Init, edge::TurnStart, edge::Phase, edge::ToolStart, edge::ToolEnd, edge::Usage,
                          edge::OutputTokens, edge::PermissionDenied, edge::PermissionAsked, edge::PermissionResolved,
                          edge::RateLimit, edge::ContextOverflow, edge::ApiError, edge::TurnEnd, edge::Stopping, edge::Exit,
                          edge::Paused, edge::Killed, edge::Heartbeat>;

std::string_view kind_of(const Edge& e);

struct SessionStateEvent {
    std::string term_id;
    std::uint64_t seq = 0, term_seq = 0;
    std::int64_t at_ms = 0;
    Provider provider = Provider::claude;
    Origin origin = Origin::user;
    std::optional<std::string> session_id;
    std::uint64_t conversation = 0, turn = 0;
    std::optional<std::string> agent_id, org_project;
    Edge edge;
};

struct QuotaSnapshot {
    std::optional<double> five_hour_utilization;
    std::optional<std::int64_t> five_hour_resets_at_ms;
    std::optional<double> seven_day_utilization;
    std::optional<std::int64_t> seven_day_resets_at_ms;
    std::optional<std::string> overage_status;
    std::int64_t seen_ms = 0;
    // The five values, not the time they were seen.
    bool same_figures(const QuotaSnapshot& o) const;
};

struct SessionTasksEvent {
    std::string term_id;
    std::uint64_t conversation = 0;
    std::int64_t at_ms = 0;
    std::vector<session_tasks::TaskSnapshot> tasks;
};

// The event's JSON object, compact, keys in this order: term_id, seq, term_seq, at_ms, provider,
// origin, session_id, conversation, turn, agent_id, org_project, then edge ("kind" first, then the
// variant's keys; absent values as null).
std::string to_line(const SessionStateEvent& e);
nlohmann::ordered_json to_json(const QuotaSnapshot& q);
nlohmann::ordered_json to_json(const SessionTasksEvent& e);

using Outbound = std::variant<SessionStateEvent, QuotaSnapshot, SessionTasksEvent>;

// One consumer thread, "session-state-emitter", many producers; messages leave in the order they
// entered. Emitting goes to every window of the shell.
class Emitter {
public:
    explicit Emitter(shell::Shell& shell);
    ~Emitter();
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // Dropped once the channel is closed.
    void send(Outbound message);
    // Returns once everything sent before the call has been emitted (or dropped at close).
    void flush();
    // Emits what is queued, then ends the thread and joins it.
    void close();
    // Where its events go: other events of the same session go there too.
    shell::Shell& shell() const { return shell_; }

private:
    void loop();
    void emit(const Outbound& message);

    shell::Shell& shell_;
    std::mutex mu_;
    std::condition_variable cv_, drained_;
    std::deque<Outbound> queue_;
    std::uint64_t sent_ = 0, done_ = 0;
    bool closed_ = false;
    std::jthread thread_;
};

// The process-wide emitter, made on first use with this shell; later calls return the same one.
std::shared_ptr<Emitter> emitter(shell::Shell& shell);
// Closes the process-wide emitter (at exit): its trackers' later sends are dropped, and the next
// `emitter` is a new one on the shell it is given, never one that outlived its shell.
void shutdown_emitter();

struct PendingPermission {
    std::string request_id, tool_name;
    std::optional<std::string> tool_use_id, input_digest, description, decision_reason;
    std::int64_t asked_ms = 0;
    bool always_offered = true;
    std::optional<std::string> session_key{}; // never sent (PermissionAsked::session_key)
};

struct OpenToolSnapshot {
    std::string tool_use_id, name;
    std::optional<std::string> input_digest;
    std::int64_t started_ms = 0;
};

struct TurnBlock {
    std::optional<std::int64_t> resets_at_ms;
    std::optional<std::string> limit;
    std::int64_t since_ms = 0;
    bool context_full = false;
};

struct Inner {
    // Conversation.
    std::optional<std::string> session_id;
    std::uint64_t conversation = 0;
    std::optional<std::string> model;
    std::optional<std::uint64_t> context_window;
    bool window_learned = false;
    // Turn.
    bool turn_open = false;
    std::int64_t turn_started_ms = 0;
    std::uint64_t turn_id = 0;
    std::optional<TurnSource> turn_source;
    std::optional<std::uint64_t> pending_result_turn;
    bool result_seen = false;
    std::optional<TurnBlock> block;
    std::optional<std::string> phase;
    std::vector<OpenToolSnapshot> open_tools;
    std::vector<PendingPermission> pending_permissions;
    std::vector<std::string> denied_tools;
    std::vector<std::string> refused_tool_uses;
    std::optional<std::string> last_text_tail;
    std::optional<std::string> last_text_preview;
    bool unseen_finish = false;
    bool exit_requested = false;
    // Counters and clocks.
    std::optional<std::uint64_t> context_tokens;
    std::optional<std::uint64_t> numerator;
    std::optional<std::uint64_t> warned_numerator;
    bool assistant_usage_seen = false;
    std::int64_t usage_emit_ms = 0;
    std::uint64_t output_tokens = 0, output_base = 0, output_current = 0, output_emitted = 0;
    std::int64_t output_emit_ms = 0;
    std::int64_t last_event_ms = 0, last_output_ms = 0, last_produce_ms = 0;
    std::uint64_t seq = 0, term_seq = 0;
    std::uint64_t generation = 0;
    // Tasks.
    session_tasks::TaskBoard task_board;
    std::uint64_t tasks_version_sent = 0;
    std::size_t running_tasks = 0;

    bool turn_in_flight(std::int64_t now) const;
    bool name_conversation(std::string_view session_id);
    void start_conversation(std::optional<std::string> session_id);
    void end_turn();
    // The edges one output line implies; the caller holds the tracker's lock.
    std::vector<Edge> ingest(std::string_view stream, const Line& line, bool turn_open, std::int64_t now);

private:
    void push_phase(std::vector<Edge>& out, std::string_view phase) const;
    void context_numerator(std::vector<Edge>& out, std::string_view type, std::string_view line, bool window_changed,
                           std::int64_t now);
    void output_count(std::vector<Edge>& out, std::string_view line, std::int64_t now);
    void end_of_turn(std::vector<Edge>& out, const ParsedLine& result, bool turn_open, bool window_changed,
                     bool usage_emitted, std::int64_t now);
    void assistant(std::vector<Edge>& out, const Line& line);
    bool discover_window(std::string_view line, const ParsedLine& result);
};

// The derived state of a terminal's turn.
struct TurnStatus {
    enum class Kind { idle, running, throttled, context_full, hung };
    Kind kind = Kind::idle;
    std::int64_t since_ms = 0;
    std::optional<std::int64_t> resets_at_ms{};
    std::optional<std::string> limit{};
    std::int64_t silent_for_ms = 0;
};
TurnStatus turn_status(const Inner& s, std::int64_t now);
nlohmann::ordered_json to_json(const TurnStatus& status);

// One terminal's full state, for a front end that starts, reloads or missed events.
struct SessionSnapshotEntry {
    std::string term_id;
    std::uint64_t seq = 0, term_seq = 0;
    Provider provider = Provider::claude;
    Origin origin = Origin::user;
    std::optional<std::string> session_id;
    std::uint64_t conversation = 0;
    std::optional<std::string> agent_id, org_project;
    TurnStatus turn_status;
    std::optional<std::uint64_t> turn_id;
    std::optional<std::int64_t> turn_started_ms;
    std::optional<TurnSource> turn_source;
    std::optional<std::string> phase;
    std::vector<OpenToolSnapshot> open_tools;
    std::vector<PendingPermission> pending_permissions;
    std::optional<std::uint64_t> context_tokens, context_window;
    std::uint64_t output_tokens = 0;
    std::optional<std::string> last_text_preview, last_text_tail, model;
    std::int64_t last_activity_ms = 0, last_produce_ms = 0, last_output_ms = 0, last_user_input_ms = 0;
    bool unseen_finish = false;
    std::vector<session_tasks::TaskSnapshot> tasks;
    bool process_alive = false;
};
nlohmann::ordered_json to_json(const SessionSnapshotEntry& entry);

// Model names: the same model under two spellings keeps the known window.
bool same_model(std::string_view a, std::string_view b);
bool alias_of(std::string_view short_name, std::string_view long_name);

// Line helpers of the interpreter.
bool is_type(std::string_view line, std::string_view type);
std::uint64_t extract_u64(std::string_view line, std::string_view quoted_key);
std::string clip(std::string_view text, std::size_t n);
std::string tail(std::string_view text);
std::optional<std::string> digest(const nlohmann::json& input);
std::optional<std::string> synthetic_text(std::string_view line);
bool model_is_grok(std::string_view model);

// What one stdout line tells the child's reader, found in the tracker's one reading of it.
struct LineFacts {
    std::optional<std::string> session_id; // the line's own "session_id", never one nested in it
    std::optional<std::string> answered;   // the request id a control_response answers
    bool turn_ended = false;               // a result line: the turn is over
    // Asks the app answers itself ("allow"): commands its judge lets run without a card.
    std::vector<std::string> allowed_at_once;
};
// Told a line's facts before the tracker applies the line, so that its reader acts on them
// before any event of that line goes out.
using LineSeen = std::function<void(const LineFacts&)>;

// Told when a terminal's conversation becomes another one (a resume of another session, a fresh
// start after a refused resume, a Grok replay on a new id), before any event names the new id,
// so that what the app saved under the old id follows. Called under the tracker's lock: it must
// not call back into a tracker. One hook for the process; an empty one stops the telling.
using SessionMoved = std::function<void(std::string_view from, std::string_view to)>;
void on_session_moved(SessionMoved hook);

// The item an owner's decision of a session answers (an approval, a team card, a Chief request or
// action), as the daemons hold it now: none when no daemon holds that id, or why it could not be
// read. One hook for the process, asked before a permission card for such a decision is shown,
// outside the tracker's lock; an empty one reads nothing.
using PendingItem = std::expected<std::optional<nlohmann::json>, common::Error>;
using OwnerDecisionLookup = std::function<PendingItem(std::string_view decision_id)>;
void on_owner_decision(OwnerDecisionLookup hook);
// The card's lines for such a decision: what it decides, whole, and the answer given.
std::string owner_decision_text(const PendingItem& item, std::string_view answer);

class Tracker {
public:
    struct Options {
        Provider provider = Provider::claude;
        std::optional<std::string> agent_id{}, org_project{};
        std::filesystem::path cwd{};
        const common::Clock* clock = nullptr; // the system clock when none
    };
    // Through the process-wide emitter of this shell.
    static std::shared_ptr<Tracker> create(shell::Shell& shell, Options options);
    Tracker(std::shared_ptr<Emitter> sender, Options options);

    void emit_for(std::string_view term_id, Edge edge, std::optional<std::uint64_t> turn_override = std::nullopt);
    // Emits "spawned" and returns the generation it begins: the new child's lines and exit are of it.
    std::uint64_t spawn(std::string_view term_id, edge::Spawned spawned);
    // The child of `generation` ended: its exit is emitted and whether the app asked for it returned,
    // unless a later child was spawned since (nullopt): an old child's end never follows its successor's start.
    std::optional<bool> child_exited(std::string_view term_id, std::optional<std::int32_t> code, std::uint64_t generation);
    // Returns once every event this tracker sent has been handed to the windows.
    void flush();
    // Applies what the line implies at `generation` (an older child's line changes nothing) and
    // tells its reader what it found there, whatever the generation.
    LineFacts on_line(std::string_view term_id, std::string_view stream, std::string_view line, std::uint64_t generation,
                      const LineSeen& seen = {});
    void set_session_id(std::string_view session_id);
    void turn_abort(std::string_view term_id, std::string_view reason);
    // Emits the turn_start and returns the turn it leaves open, for `lines_done`.
    std::uint64_t start_turn(std::string_view term_id, edge::TurnStart start);
    // Every line of the process that ran `turn` is read (an engine with a process per turn): a
    // result it never printed will not come, and the next turn's result is that turn's own.
    void lines_done(std::uint64_t turn);
    // A heartbeat when the open turn has been silent for 5 s; true while a turn is open.
    bool tick_heartbeat(std::string_view term_id);
    // Called (under the tracker's lock: it must not call back) whenever a turn opens, by the user,
    // a schedule or the CLI itself, so that the heartbeats' driver wakes for it.
    void on_turn_open(std::function<void()> hook);
    std::optional<PendingPermission> take_permission(std::string_view request_id);
    void restore_permission(PendingPermission permission);
    std::vector<std::string> pending_permission_request_ids();
    void seed_context_window(bool model_changed);
    // The app itself ends this child: its exit is reported as requested.
    void request_exit();
    // A new turn: an exit from here on was not asked for by the stop before it.
    void clear_exit_request();
    bool exit_requested();
    // A result line was ingested since the last turn_start.
    bool result_seen();
    std::size_t running_tasks();
    // Read under the lock at the current time; the activity clocks and liveness are the engine's.
    SessionSnapshotEntry snapshot(std::string_view term_id, std::int64_t last_activity_ms, std::int64_t last_user_input_ms,
                                  bool process_alive);
    // The user looked at the terminal: no unseen finish any more. Emits nothing.
    void mark_seen();

    std::uint64_t generation();
    // A copy of the state, for the snapshot queries and tests.
    Inner inner();
    const std::filesystem::path& cwd() const { return cwd_; }
    Provider provider() const { return provider_; }
    // Whether its claude has every Bash command ask (the launch's Launch::commands_judged).
    void judge_commands(bool every_command_asks);
    // "Always allow in this session" for an ask of this key (PendingPermission::session_key).
    void allow_for_session(std::string key);

private:
    void prepare_ask(edge::PermissionAsked& ask);
    // Judges a Bash ask (decision_reason, always_offered, session_key); true when the app
    // answers it "allow" itself and no card is shown.
    bool judge_command(std::string_view term_id, edge::PermissionAsked& ask);
    // Applies the edge and emits its event; the lock is held. Returns the model rule's flag.
    bool apply_and_emit(std::string_view term_id, Edge&& edge, std::optional<std::uint64_t> turn_override, std::int64_t now);
    void send_tasks_if_changed(std::string_view term_id, std::int64_t now);
    void report_rate_limit(std::string_view term_id, const edge::RateLimit& rl, const Line& line, std::int64_t now);
    // The lock is held: tells the hook when the conversation is another than the last one named.
    void note_named();

    std::shared_ptr<Emitter> sender_;
    std::filesystem::path cwd_;
    std::optional<std::string> agent_id_, org_project_;
    Origin origin_;
    Provider provider_;
    const common::Clock& clock_;
    std::mutex mu_;
    Inner inner_;
    // The last session id this terminal ran, kept across a fresh start that clears the current one.
    std::optional<std::string> named_;
    std::function<void()> turn_opened_;
    bool commands_judged_ = false;
    std::set<std::string> session_allowed_;
};

// A joinable thread on a small (256 KiB) stack, stopped and joined when destroyed.
class SmallThread {
public:
    static std::expected<std::unique_ptr<SmallThread>, common::Error> start(std::move_only_function<void(std::stop_token)> body);
    ~SmallThread();
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;
    bool done() const { return done_.load(); }
    void request_stop() { stop_.request_stop(); }

private:
    SmallThread() = default;
    static void* run(void* self);
    std::move_only_function<void(std::stop_token)> body_;
    std::stop_source stop_;
    std::atomic<bool> done_{false};
    unsigned long handle_ = 0;
};

// What one child's readers share with the engine that started it.
struct ReaderShared {
    std::atomic<std::int64_t> last_output_ms{0}, last_user_input_ms{0};
    std::atomic<bool> in_flight{false};
    // Whether every reader has read its pipe to the end within `limit`: an exit is handled once
    // what the child wrote before it ended has been (its last line may be a resume refusal).
    bool wait_drained(std::chrono::milliseconds limit);
    void reader_started();
    void reader_ended();
    // The child's answers to the app's own control requests: an id is awaited before its request
    // is written, and the stdout reader notes the "control_response" that names it.
    void expect_answer(std::string request_id);
    void answered(std::string_view request_id);
    // True once the answer came; false at `limit`, or as soon as every pipe is closed. Forgets the id.
    bool wait_answer(std::string_view request_id, std::chrono::milliseconds limit);

private:
    std::mutex readers_mu_;
    std::condition_variable readers_cv_;
    int readers_open_ = 0;
    std::map<std::string, bool, std::less<>> awaited_; // id: answered
};

// What the engine does with what the readers notice; either may be empty.
struct ReaderHooks {
    // Every stderr line (the resume refusal check belongs to the engine).
    std::function<void(std::string_view term_id, std::string_view line)> stderr_line{};
    // The first session id of the stdout stream.
    std::function<void(std::string_view term_id, std::string_view session_id)> session_id{};
    // An ask the app answers "allow" itself (LineFacts::allowed_at_once).
    std::function<void(std::string_view term_id, std::string_view request_id)> allow{};
};

// Reads one output pipe line by line (invalid UTF-8 replaced, never the end of the reading):
// feeds the tracker at the generation current when the reader starts, keeps the clocks and the
// in-flight flag, and sends each non-empty line as "chat_event". `ends` (a pidfd, may be -1) ends
// the reading once the writer is gone even while something it started holds the pipe.
std::expected<std::unique_ptr<SmallThread>, common::Error> spawn_reader(shell::Shell& shell, std::string term_id, common::UniqueFd pipe,
                                                                      bool is_stdout, int ends, std::shared_ptr<ReaderShared> shared,
                                                                      std::shared_ptr<Tracker> tracker, ReaderHooks hooks,
                                                                      const common::Clock& clock);

} // namespace app::session_state
