#pragma once
// The Codex chat terminals: one `CodexSession` per terminal, each one thread on the shared
// app-server, found by terminal id for the chat commands and by thread id for the routing.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::engines {

// What the Codex engine asks of a terminal's session state machine. The machine itself belongs
// to the chat layer above, which hands each session an adapter to its tracker.
class TermTracker {
public:
    struct Ask {
        std::string request_id, tool_name;
        std::optional<std::string> tool_use_id;
        // Whether its card offered "always allow in this session" (not for a tool acting in the
        // owner's name in a folder the owner has not trusted).
        bool session_offered = true;
    };
    virtual ~TermTracker() = default;
    virtual std::uint64_t generation() = 0;
    virtual void on_line(std::string_view term_id, std::string_view stream, std::string_view line, std::uint64_t generation) = 0;
    // Edges: turn_start from the user, exit not requested, permission_resolved "withdrawn",
    // api_error.
    virtual void turn_start(std::string_view term_id) = 0;
    virtual void exit(std::string_view term_id) = 0;
    virtual void withdrawn(std::string_view term_id, const Ask& ask) = 0;
    virtual void api_error(std::string_view term_id, std::string_view message) = 0;
    // permission_resolved with "allowed", "allowed_session" or "refused".
    virtual void resolved(std::string_view term_id, const Ask& ask, std::string_view outcome) = 0;
    virtual std::optional<Ask> take_permission(std::string_view request_id) = 0;
    // The ask taken last under this id goes back, when its answer could not be sent.
    virtual void restore_permission(std::string_view request_id) = 0;
    virtual std::vector<std::string> pending_permission_request_ids() = 0;
    // The app ends this session itself: the exit reported later says requested.
    virtual void request_exit() = 0;
};

// What the chat launch knows of a Codex terminal, fixed for the session's life.
struct CodexOrigin {
    std::string cwd;
    bool skip_permissions = false;
    std::int64_t created_ms = 0;
};

// A line the app said in a thread's chat that Codex keeps nowhere (its error words), with the
// turn it was said in (empty when the notification named none).
struct SaidLine {
    std::string turn_id, words;
};

// Each field has its own lock, taken one at a time (turn parameters: model, then effort).
class CodexSession {
public:
    using Origin = CodexOrigin;
    CodexSession(std::string thread_id, std::shared_ptr<TermTracker> tracker, std::optional<std::string> model,
                 std::optional<std::string> effort, Origin origin = {});
    const Origin& origin() const { return origin_; }
    std::int64_t last_input_ms() const { return last_input_ms_.load(); }
    void touch_input(std::int64_t now_ms) { last_input_ms_.store(now_ms); }

    std::string thread_id() const;
    const std::shared_ptr<TermTracker>& tracker() const { return tracker_; }
    std::optional<std::string> model() const;
    void set_model(std::optional<std::string> model);
    std::optional<std::string> effort() const;
    void set_effort(std::optional<std::string> effort);
    // Both under their locks, model first.
    std::pair<std::optional<std::string>, std::optional<std::string>> model_and_effort() const;

    std::optional<std::string> running_turn_id() const;
    void set_running_turn_id(std::optional<std::string> turn_id);
    std::optional<std::string> take_running_turn_id();
    // The turn a turn/start answered with runs from that answer on, unless its end was routed
    // first: an interrupt right after names it, though its turn/started comes later.
    void open_turn(std::string turn_id);
    // turn/completed: the turn named (or, unnamed, the one running) runs no more.
    void end_turn(std::optional<std::string> turn_id);

    void store_permissions(std::string request_id, nlohmann::json profile);
    std::optional<nlohmann::json> take_permissions(std::string_view request_id);
    void clear_permissions();
    bool has_permissions(std::string_view request_id) const;

    // The newest lines said are kept, in the order said, so that a page read back shows them.
    void note_said(SaidLine line);
    std::vector<SaidLine> said() const;

private:
    friend class CodexRegistry;
    mutable std::mutex thread_mu_;
    std::string thread_id_;
    std::shared_ptr<TermTracker> tracker_;
    mutable std::mutex model_mu_, effort_mu_, turn_mu_, perms_mu_, said_mu_;
    std::optional<std::string> model_, effort_, running_turn_id_, ended_turn_id_;
    std::map<std::string, nlohmann::json, std::less<>> requested_permissions_;
    std::vector<SaidLine> said_;
    Origin origin_;
    std::atomic<std::int64_t> last_input_ms_{0};
};

class CodexRegistry {
public:
    using Entry = std::pair<std::string, std::shared_ptr<CodexSession>>;
    std::shared_ptr<CodexSession> get(std::string_view term_id) const;
    void insert(std::string term_id, std::shared_ptr<CodexSession> session);
    bool contains(std::string_view term_id) const;
    std::vector<Entry> snapshot() const;
    std::optional<Entry> find_by_thread_id(std::string_view thread_id) const;
    // Only `retire_session` removes an entry.
    std::shared_ptr<CodexSession> remove(std::string_view term_id);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<CodexSession>, std::less<>> sessions_;
};

} // namespace app::engines
