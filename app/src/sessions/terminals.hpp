#pragma once
// The app's interactive terminals: the user's shell or an interactive `claude`, each a child on a
// pseudo-terminal of its own, with one owned reader thread that hands raw output to a callback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace app::sessions {

enum class TerminalKind { shell, claude };

// Called on the terminal's reader thread with 1 to 4096 bytes, one call per read. It may wait
// for its consumer (the terminal's child then waits to write), never past `stop`: the reader's
// own, requested when the terminal is killed.
using DataCallback = std::function<void(const std::string& term_id, std::string_view bytes, std::stop_token stop)>;

struct PtyHandle;

// What a terminal printed since it started (after what its tab showed before, when it has a
// stored history), kept for a page that comes back to it: a reloaded page draws it and goes on.
// A chunk is kept and sent under one lock, so a replay holds it or comes before its event.
class OutputReplay {
public:
    static constexpr std::size_t KEPT = 4u << 20;
    explicit OutputReplay(std::string seed = {});
    void add(std::string_view text, const std::function<void(std::string_view)>& send);
    void replay(const std::function<void(std::string_view kept)>& send);

private:
    std::mutex mu_;
    std::string kept_;
};

// Claude session ids that may name a folder: 1 to 128 of [A-Za-z0-9-].
bool valid_session_id(std::string_view id);

// A terminal whose child runs, with the tab it was started for (a Claude terminal's conversation,
// a shell's tab as the page named it).
struct RunningTerminal {
    std::string id;
    TerminalKind kind = TerminalKind::shell;
    std::string tab;
    std::filesystem::path cwd;
    bool skip_permissions = false;
};

class TerminalManager {
public:
    static constexpr std::chrono::milliseconds KILL_GRACE{200};

    TerminalManager();
    ~TerminalManager();
    TerminalManager(const TerminalManager&) = delete;
    TerminalManager& operator=(const TerminalManager&) = delete;

    std::expected<void, common::Error> spawn_with_kind(const std::string& id, const std::filesystem::path& cwd,
                                                     std::uint16_t cols, std::uint16_t rows, TerminalKind kind,
                                                     bool skip_permissions, std::optional<std::string> resume,
                                                     DataCallback on_data, std::shared_ptr<OutputReplay> replay = nullptr);
    std::expected<void, common::Error> spawn_claude(const std::string& id, const std::filesystem::path& cwd,
                                                  std::uint16_t cols, std::uint16_t rows, bool skip_permissions,
                                                  std::optional<std::string> resume, DataCallback on_data);
    std::expected<void, common::Error> spawn_shell(const std::string& id, const std::filesystem::path& cwd,
                                                 std::uint16_t cols, std::uint16_t rows, DataCallback on_data);
    // "no such terminal", or the write's error text.
    std::expected<void, common::Error> write(const std::string& id, std::string_view bytes);
    // A button's prompt, submitted by one carriage return: a Claude terminal's only, and refused
    // with the person's words when the CLI would read it as its own command or as keys.
    std::expected<void, common::Error> type_prompt(const std::string& id, std::string_view prompt);
    void resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
    // Hang-up to the child's group, up to KILL_GRACE for it to end, then SIGKILL and reap.
    void kill(const std::string& id);
    // Every terminal signalled at once, one shared grace.
    void kill_all_blocking();
    std::optional<std::string> get_session_id(const std::string& id) const;
    // The process on the terminal's pseudo-terminal while it runs.
    std::optional<pid_t> child_pid(const std::string& id) const;
    // Every running Claude terminal's child, by terminal id: a shell's is the owner's own.
    std::vector<std::pair<std::string, pid_t>> claude_pids() const;
    std::optional<std::string> find_term_by_session(std::string_view session_id) const;
    // The terminal of `kind` whose child still runs for the tab `key`: a Claude terminal's
    // conversation, a shell's tab as the page named it when it started the shell.
    std::optional<std::string> find_running(TerminalKind kind, std::string_view key) const;
    std::shared_ptr<OutputReplay> replay_of(const std::string& id) const;
    // Every terminal started for a tab whose child still runs, in id order.
    std::vector<RunningTerminal> running() const;
    // A running Claude terminal's conversation became `to`, its tab with it: the terminal is
    // known by `to` from then on, to a reloaded page's tab and to the claims alike.
    void follow_session(std::string_view from, std::string_view to);
    std::size_t size() const;

    // What else runs a Claude conversation (a chat): the refusal a terminal's start of it meets.
    using Elsewhere = std::function<std::optional<common::Error>(std::string_view session_id)>;
    void set_elsewhere(Elsewhere elsewhere);
    std::optional<common::Error> held_elsewhere(std::string_view session_id) const;

private:
    std::expected<void, common::Error> start(const std::string& id, common::process::Spec spec, std::uint16_t cols,
                                           std::uint16_t rows, std::optional<std::string> session_id, bool claude,
                                           DataCallback on_data);
    std::shared_ptr<PtyHandle> find(const std::string& id) const;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<PtyHandle>> map_;
    Elsewhere elsewhere_;
};

} // namespace app::sessions
