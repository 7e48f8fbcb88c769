#pragma once
// The Claude chat engine: one headless `claude` child per chat terminal, its launch, its readers,
// its exit and the reaping of the children a previous run left behind.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/codex_chat.hpp"
#include "chat/session_state.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "shell/bridge.hpp"

namespace app::engines::grok {
class GrokRegistry;
}
namespace app::state {
class AppState;
}

namespace app::chat {

using session_state::TurnSource;

// What a Grok launch needs beyond the chat manager.
struct GrokContext {
    engines::grok::GrokRegistry* registry = nullptr;
};

// The launch arguments, under the key "args".
struct ChatSpawnArgs {
    std::string cwd;
    std::optional<std::string> resume_session_id{};
    bool skip_permissions = false;
    std::optional<std::string> model{}, effort{};
    bool fast_mode = false;
    std::optional<std::string> agent_id{}, org_project{}, reuse_term_id{}, profile{};
    bool fallback_respawn = false; // never read from the front end
};
std::expected<ChatSpawnArgs, common::Error> parse_spawn_args(const nlohmann::ordered_json& args);

struct ResumeFallback {
    ChatSpawnArgs args;
    std::chrono::steady_clock::time_point deadline;
};

// What a child's readers and its writers share.
struct ChildIo : session_state::ReaderShared {
    std::mutex stdin_mu;
    common::UniqueFd stdin_fd;
    // Writes the whole line to the child's stdin, lines of other writers never mixed in: 0, or the
    // errno of the failed write.
    int write_line(std::string_view line);
};

struct ChatChild {
    std::string cwd;
    std::optional<std::string> session_id{}, profile{}, effort{}, account{}, agent_id{}, org_project{};
    std::optional<ResumeFallback> resume_fallback{};
    std::shared_ptr<common::process::Child> process{};
    std::shared_ptr<ChildIo> io{};
    std::shared_ptr<session_state::Tracker> tracker{};
    bool skip_permissions = false, fast_mode = false;
    std::uint64_t generation = 0; // the tracker's, as this child's "spawned" began it
};

// Turns held while queue mode's parallel cap is full, released by the watcher's 250 ms tick: a
// ready line is handed to the deliver function of the engine whose children run the turns. Its
// lock comes before what those functions lock.
class TurnQueue {
public:
    using Settings = std::function<std::pair<std::uint32_t, bool>()>; // (cap, queue mode on)
    struct Port {
        std::function<std::expected<void, common::Error>(std::string_view term_id, std::string line, TurnSource source)> deliver;
        // Whether the terminal's child runs a turn; none without a child.
        std::function<std::optional<bool>(std::string_view term_id)> in_flight;
        // The person's turn counts as activity while it waits.
        std::function<void(std::string_view term_id)> touch;
        // A turn is held: the ticks start.
        std::function<void()> wake;
        // Where its notices and "queue_status" go, none before the app's shell is attached.
        std::function<shell::Shell*()> shell;
        std::function<std::int64_t()> now_ms;
    };
    explicit TurnQueue(Port port) : port_(std::move(port)) {}
    void set_settings(Settings settings) { settings_ = std::move(settings); }
    std::expected<void, common::Error> send_or_queue(std::string_view term_id, std::string line, TurnSource source);
    void tick();
    // Turns wait for a slot: the manager ticks the queue until they have left.
    bool holding();

private:
    struct Waiting {
        std::string term_id, line;
        TurnSource source;
    };
    std::pair<std::uint32_t, bool> settings() const;
    void notify(std::string_view title, std::string body, bool warn, std::string_view term_id);
    Port port_;
    Settings settings_;
    std::mutex mu_;
    std::deque<Waiting> waiting_;
    std::set<std::string, std::less<>> running_;
};

class ChatManager;
struct EngineSet;

// A conversation as the one-child rule sees it: its Claude session id, or the Agents-mode
// assistant's, which is one conversation whatever its id.
struct Conversation {
    std::optional<std::string> session_id;
    bool assistant = false;
};

// A launch of a conversation under way on a terminal, before its child is registered: no other
// terminal may start one on it meanwhile. Ends when the child is registered or the launch gives up.
class ConversationClaim {
public:
    ConversationClaim() = default;
    ConversationClaim(ConversationClaim&& other) noexcept;
    ConversationClaim& operator=(ConversationClaim&& other) noexcept;
    ConversationClaim(const ConversationClaim&) = delete;
    ConversationClaim& operator=(const ConversationClaim&) = delete;
    // Takes the registry's lock: never destroyed with it held.
    ~ConversationClaim();

private:
    friend class ChatManager;
    ConversationClaim(ChatManager& manager, std::uint64_t id) : manager_(&manager), id_(id) {}
    ChatManager* manager_ = nullptr;
    std::uint64_t id_ = 0;
};

// The chat that runs a conversation, or starts it.
struct LiveChat {
    std::string term_id;
    std::optional<std::string> session_id;
};

struct TermIdentity {
    std::string cwd;
    std::optional<std::string> session_id;
    bool locked = false;
};

// The live chat children by terminal id. One thread of its own ("chat-watch") waits on every
// child's pidfd, reaps the children the app ended, drives the heartbeats (1 s, while a turn is
// open), the turn queue (250 ms, while it holds a turn) and the idle reaper (60 s); idle tabs leave
// it asleep until the next of those is due. Lock order: the turn queue's, then `mu`, then a
// tracker's.
class ChatManager {
public:
    explicit ChatManager(const common::Clock& clock = common::SystemClock::instance());
    ~ChatManager();
    ChatManager(const ChatManager&) = delete;
    ChatManager& operator=(const ChatManager&) = delete;

    // The shell events go to; starts the watcher thread on first use.
    void attach(shell::Shell& shell);

    // `text`, when given, is carried by the turn's start to the page as the person's words.
    std::expected<void, common::Error> deliver(std::string_view term_id, std::string line, TurnSource source,
                                             std::optional<std::string> text = std::nullopt);
    std::expected<void, common::Error> send_user_text(std::string_view term_id, std::string_view text, TurnSource source);
    std::optional<bool> is_in_flight(std::string_view term_id);
    void touch_activity(std::string_view term_id);
    bool set_session_id_once(std::string_view term_id, std::string_view session_id);
    std::optional<bool> skip_permissions_of(std::string_view term_id);
    std::optional<std::string> find_term_by_session(std::string_view session_id);
    std::optional<TermIdentity> term_identity(std::string_view term_id);
    // The terminal's live `claude` child.
    std::optional<pid_t> child_pid(std::string_view term_id);
    // Every live `claude` child, by terminal id.
    std::vector<std::pair<std::string, pid_t>> child_pids();
    std::optional<ResumeFallback> take_resume_fallback(std::string_view term_id);
    std::size_t size();
    bool has_child(std::string_view term_id);
    // Ends every child and waits for each, under the lock; then joins the readers.
    void kill_all_blocking();
    std::size_t reap_idle(std::int64_t idle_window_ms);
    void set_idle_window(std::int64_t ms) { idle_window_ms_ = ms; }

    // The waits of the chat commands, shortened by tests.
    struct Timing {
        std::chrono::milliseconds interrupt_pause{150}; // SIGINT, then SIGKILL this much later
        // How long the CLI may take to answer its interrupt request before it gets SIGINT instead.
        std::chrono::milliseconds interrupt_answer{2000};
    };
    const Timing& timing() const { return timing_; }
    void set_timing(Timing timing) { timing_ = timing; }

    // The stopping steps of a child already removed from the map (lock held by the caller):
    // exit requested, not in flight, SIGTERM to its group, on which claude writes its last lines
    // and ends its tools; after STOP_GRACE at most, or once it has ended, what is left of its
    // group and of all it started is killed and it is reaped, in the background.
    void stop_locked(ChatChild& child);
    static constexpr std::chrono::milliseconds STOP_GRACE{1000};
    // The terminal's child removed, stopped as stop_locked does and reaped before this returns (a
    // child the system keeps longer than its grace and REAP_WAIT is left to the background
    // reaper): its record, none without one.
    std::optional<ChatChild> retire(std::string_view term_id);
    static constexpr std::chrono::milliseconds REAP_WAIT{2000};

    // One live child per conversation. With `mu` held: the terminal whose child runs `c`, or
    // whose launch of it is under way, when it is not `except`.
    std::optional<std::string> holder_locked(const Conversation& c, std::string_view except) const;
    // With `mu` held and no other holder: the terminal's launch of `c` marked under way.
    ConversationClaim claim_locked(const Conversation& c, std::string_view term_id);
    // Both at once, under `mu`: the other chat that runs or starts `c`, else `c` claimed for the
    // terminal's launch.
    std::variant<ConversationClaim, LiveChat> claim(const Conversation& c, std::string_view term_id);
    // With `mu` held, as the terminal's child is registered: it holds its conversation now.
    void claims_end_locked(std::string_view term_id);
    // What the app knows beyond the chats: what else runs a Claude conversation (a terminal), the
    // refusal a chat's start of it meets; the name of a conversation's tab, for the words that
    // point a person at it.
    struct Outside {
        std::function<std::optional<common::Error>(std::string_view session_id)> elsewhere;
        std::function<std::optional<std::string>(std::string_view session_id)> tab_name;
    };
    void set_outside(Outside outside);
    std::optional<common::Error> held_elsewhere(std::string_view session_id);
    std::optional<std::string> tab_name(std::string_view session_id);
    // Emits "chat_exit".
    void emit_chat_exit(std::string_view term_id, const nlohmann::json& payload);

    TurnQueue queue{queue_port()};
    // For the launch paths.
    std::mutex mu;
    std::map<std::string, ChatChild, std::less<>> children;
    shell::Shell* shell() const { return shell_.load(); }
    const common::Clock& clock() const { return clock_; }
    void watch(std::string term_id, std::shared_ptr<common::process::Child> process, common::UniqueFd pidfd,
               std::optional<std::chrono::steady_clock::time_point> end_at = std::nullopt);
    // Once it has ended, or after `grace` at most, what is left of its group and of all it started
    // is killed and it is reaped, off the caller's thread.
    void reap_in_background(std::shared_ptr<common::process::Child> process,
                            std::chrono::milliseconds grace = std::chrono::milliseconds(0));
    void keep_reader(std::unique_ptr<session_state::SmallThread> reader);
    // Has the watcher look again at once: a turn opened or held, a child to watch.
    void wake();
    // The same, callable from what may outlive the manager (a tracker's hook).
    std::function<void()> waker() const;

private:
    friend class ConversationClaim;
    TurnQueue::Port queue_port();
    struct Starting {
        std::string term_id;
        std::uint64_t claim = 0;
    };
    // Under `mu`: conversation keys of the launches under way. The registration of a terminal's
    // child ends its claims (the child holds the conversation from then on).
    std::map<std::string, Starting, std::less<>> starting_;
    std::mutex outside_mu_;
    Outside outside_;
    Outside outside();
    std::uint64_t next_claim_ = 0;
    void release_claim(std::uint64_t id);
    struct Watch {
        std::string term_id; // empty: only to be ended and reaped
        std::shared_ptr<common::process::Child> process;
        common::UniqueFd pidfd;
        std::optional<std::chrono::steady_clock::time_point> end_at; // when its grace is over
    };
    void loop(std::stop_token stop);
    // Stops and joins the watch thread at once.
    void stop_watch();
    void on_exit(const Watch& w);
    // True while a turn is open: the heartbeats go on.
    bool heartbeats();

    const common::Clock& clock_;
    std::atomic<shell::Shell*> shell_{nullptr};
    std::atomic<std::int64_t> idle_window_ms_{1'800'000};
    Timing timing_;
    std::mutex watch_mu_;
    std::vector<Watch> watches_;
    std::shared_ptr<common::UniqueFd> wake_fd_;
    std::mutex readers_mu_;
    std::vector<std::unique_ptr<session_state::SmallThread>> readers_;
    // The waits of children the watcher cannot take.
    common::ThreadGroup reapers_;
    std::once_flag started_;
    std::jthread thread_;
};

// Why a second process on a conversation is refused: where it runs ("chat", "Claude terminal"),
// by its tab's name when it has one.
std::string runs_in_words(std::string_view where, const std::optional<std::string>& name);

// The failure a command of a chat whose child has gone answers: the page ends the chat on it.
common::Error session_dead(std::string text);

bool term_is_locked(std::string_view term_id);
void lock_term(std::string_view term_id);

std::string tasks_system_prompt(std::string_view project_id, const std::filesystem::path& home);
std::filesystem::path canonical_lenient(const std::filesystem::path& path);

// The launch: ChatSpawnResult {term_id, session_id, resumed}.
std::expected<nlohmann::ordered_json, common::Error> chat_spawn(shell::Shell& shell, ChatManager& manager, ChatSpawnArgs args,
                                                              codex::Engines engines = {}, GrokContext grok = {});

// Front-end commands.
shell::Outcome chat_spawn_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_send_user_text(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_send_tool_result(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_kill(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_answer_permission(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_send_user_with_attachments(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_interrupt(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_interrupt_and_resume(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_switch_model(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_set_fast_mode(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_session_snapshot(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_session_seen(shell::Ctx& ctx, const shell::Args& args);

// The engine a model name asks for: Grok for "grok…" (4 characters at least, trimmed, any case),
// Codex for its models, else Claude.
session_state::Provider target_engine(std::string_view model);
// The engine serving a terminal, none when no engine knows it.
std::optional<session_state::Provider> session_provider(const EngineSet& set, std::string_view term_id);
// The refusal of a model of another engine than the conversation's.
common::Error provider_mismatch(std::string_view model, session_state::Provider wanted);

// SIGINT to the terminal's claude alone; the child keeps running.
std::expected<void, common::Error> interrupt(ChatManager& manager, std::string_view term_id);
// The turn ended for good: the Claude child replaced by one resuming the conversation, maybe on `model`.
std::expected<void, common::Error> interrupt_and_resume(shell::Shell& shell, ChatManager& manager, codex::Engines engines,
                                                      std::string_view term_id, const std::optional<std::string>& model,
                                                      engines::grok::GrokRegistry* grok = nullptr);
// SwitchModelResult {resumed, session_id}; a Codex terminal keeps its thread.
std::expected<nlohmann::ordered_json, common::Error> switch_model(shell::Shell& shell, ChatManager& manager, codex::Engines engines,
                                                                std::string_view term_id, std::string_view model,
                                                                const std::optional<std::string>& effort,
                                                                engines::grok::GrokRegistry* grok = nullptr);
// A conversation's transcript cut by `cut`. When a chat runs the conversation, its claude is
// stopped and reaped first and the chat resumes the cut conversation afterwards: a running claude
// would keep the cut turns and answer after them. The cut's answer.
std::expected<std::uint32_t, common::Error> cut_conversation(shell::Shell& shell, ChatManager& manager, std::string_view session_id,
                                                           const std::function<std::expected<std::uint32_t, common::Error>()>& cut);
// Stored for the terminal's next start.
std::expected<bool, common::Error> set_fast_mode(ChatManager& manager, std::string_view term_id, bool enabled);
// Every live chat terminal's state, by terminal id, Claude, Codex and Grok alike. Each entry ends
// with what a reloaded page cannot learn from the tracker: "fast_mode", the flag the terminal's
// claude starts with, and "account", the {id, label} its launch was told under, or null.
nlohmann::ordered_json session_snapshot(ChatManager& manager, engines::grok::GrokRegistry* grok = nullptr,
                                        codex::Engines codex = {});
// The message of a user turn with attachments: the text and the other paths, then the images.
std::expected<nlohmann::json, common::Error> attachments_message(std::string_view text, const std::vector<std::string>& paths);
// A Claude terminal's turn of text and attachments, through the turn queue.
std::expected<void, common::Error> send_with_attachments(ChatManager& manager, std::string_view term_id, std::string_view text,
                                                       const std::vector<std::string>& paths);
// An image by its last extension alone (png, jpg, jpeg, gif, webp, any case).
bool is_image_path(std::string_view path);

// decision: "allow", "allow_session" or "deny".
std::expected<void, common::Error> answer_permission(ChatManager& manager, std::string_view term_id, std::string_view request_id,
                                                   std::string_view decision);

// Which processes a previous run of the app left behind. Only processes of our own user whose
// environment holds our HOME are ever taken, and only when their parent is `parent`: 1, once the
// app that started them is gone and the system adopted them.
struct Orphans {
    std::vector<std::string_view> command_has;   // every one, in the command line
    std::vector<std::string_view> command_lacks; // none of them, in the command line
    // One at least, as a whole environment entry: "NAME=value", or "NAME=" for any value.
    std::vector<std::string_view> markers;
    pid_t parent = 1;
};

// The app's `claude` stream-json children, assistant included; its `codex app-server`; the shells
// Claude Code sessions started from their shell snapshot, except jobs detached with nohup or disown.
Orphans claude_orphans();
Orphans codex_orphans();
Orphans session_shell_orphans();

struct Orphan {
    pid_t pid = -1;
    common::UniqueFd pidfd; // the process itself, even if its pid is taken again meanwhile
};

// Read from /proc, in pid order: the children the kernel lists for `parent`'s threads, every process
// where it keeps no such list; the command line is the arguments joined by spaces. The error is
// the reason /proc cannot be listed; a process that ends meanwhile is skipped.
std::expected<std::vector<Orphan>, common::Error> find_orphans(const Orphans& which);

// SIGKILL to every orphan `which` finds, logged under `label`.
void reap_matching(const Orphans& which, std::string_view label);
// SIGTERM to the orphaned session shells.
void reap_orphaned_session_shells(const Orphans& which = session_shell_orphans());

// The setup hook's: the watcher thread of the managed ChatManager, with this idle window.
void start_idle_reaper(shell::Shell& shell, ChatManager& manager, std::int64_t idle_window_ms, TurnQueue::Settings queue_settings = {});
void spawn_queue_poller();

} // namespace app::chat
