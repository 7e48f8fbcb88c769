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
// stored history), kept for a page that comes back to it and written as the tab's history: the
// last KEPT bytes in a ring, so that a chunk costs its own size however much is kept. A chunk is
// kept and sent under one lock, so a replay holds it or comes before its event.
class OutputReplay {
public:
    static constexpr std::size_t KEPT = 4u << 20;
    explicit OutputReplay(std::string_view seed = {});
    void add(std::string_view text, const std::function<void(std::string_view)>& send);
    // The last `lines` lines (all kept when 0), from a line's start once the ring has dropped
    // anything: a replay never begins inside an escape sequence of a line it cut.
    void replay(const std::function<void(std::string_view kept)>& send, std::size_t lines = 0);
    std::string kept(std::size_t lines = 0) const;

    // The history file the output is written to: a tab's, in its project.
    void store_as(std::string project, std::string key);
    // A conversation that moved takes its history with it.
    void restore_as(std::string_view from, std::string_view to);
    // The tab's history was deleted: nothing is written to it again.
    bool forget(std::string_view project, std::string_view key);
    // Output came since the last write, and there is a file to write it to.
    bool unsaved() const;
    // Writes what is kept when it changed since the last write.
    std::expected<void, common::Error> save();

private:
    // The kept bytes from the `lines`-th last line (all when 0), as the ring's two halves; under mu_.
    std::pair<std::string_view, std::string_view> pieces(std::size_t lines) const;
    std::string joined(std::size_t lines) const; // under mu_

    // Taken before mu_ and held over a write, so that a forget waits for the write it follows.
    std::mutex store_mu_;
    std::optional<std::pair<std::string, std::string>> store_;
    mutable std::mutex mu_;
    std::unique_ptr<char[]> ring_;
    std::size_t start_ = 0; // the oldest byte kept
    std::size_t size_ = 0;
    bool cut_ = false; // the ring has dropped output
    std::uint64_t added_ = 0;
    std::uint64_t saved_ = 0;
    bool stored_ = false; // store_ is set; read under mu_ alone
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
    static constexpr std::chrono::milliseconds SAVE_QUIET{1000};
    static constexpr std::chrono::milliseconds SAVE_EVERY{10000};

    TerminalManager();
    ~TerminalManager();
    TerminalManager(const TerminalManager&) = delete;
    TerminalManager& operator=(const TerminalManager&) = delete;

    std::expected<void, common::Error> spawn_with_kind(const std::string& id, const std::filesystem::path& cwd,
                                                     std::uint16_t cols, std::uint16_t rows, TerminalKind kind,
                                                     bool skip_permissions, std::optional<std::string> resume,
                                                     DataCallback on_data, std::shared_ptr<OutputReplay> replay = nullptr);
    // `replay`, when given, is the terminal's kept output: its reader writes it as the tab's
    // history a second after the output stops, at least every SAVE_EVERY while it flows, and
    // when the terminal ends.
    std::expected<void, common::Error> spawn_claude(const std::string& id, const std::filesystem::path& cwd,
                                                  std::uint16_t cols, std::uint16_t rows, bool skip_permissions,
                                                  std::optional<std::string> resume, DataCallback on_data,
                                                  std::shared_ptr<OutputReplay> replay = nullptr);
    std::expected<void, common::Error> spawn_shell(const std::string& id, const std::filesystem::path& cwd,
                                                 std::uint16_t cols, std::uint16_t rows, DataCallback on_data,
                                                 std::shared_ptr<OutputReplay> replay = nullptr);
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
    // The history of the tab `key` in `project` was deleted: no terminal writes it again.
    void forget_history(std::string_view project, std::string_view key);
    std::size_t size() const;

    // What else runs a Claude conversation (a chat): the refusal a terminal's start of it meets.
    using Elsewhere = std::function<std::optional<common::Error>(std::string_view session_id)>;
    void set_elsewhere(Elsewhere elsewhere);
    std::optional<common::Error> held_elsewhere(std::string_view session_id) const;

private:
    std::expected<void, common::Error> start(const std::string& id, common::process::Spec spec, std::uint16_t cols,
                                           std::uint16_t rows, std::optional<std::string> session_id, bool claude,
                                           DataCallback on_data, std::shared_ptr<OutputReplay> replay);
    std::shared_ptr<PtyHandle> find(const std::string& id) const;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<PtyHandle>> map_;
    Elsewhere elsewhere_;
};

} // namespace app::sessions
