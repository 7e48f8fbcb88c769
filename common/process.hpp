#pragma once
// The one way children are started: pipes, working folder, environment, own process group. Every
// child is reaped exactly once and never signalled after it was reaped. Between fork and exec only
// async-signal-safe calls run; the child gets SIGPIPE and the signal mask back to defaults.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"

namespace common::process {

enum class Stdio { Null, Inherit, Pipe };

struct Spec {
    std::string program;                 // a path, or a bare name searched on PATH
    std::vector<std::string> args;       // without argv[0]
    std::optional<std::filesystem::path> cwd;
    bool clear_env = false;              // start from an empty environment instead of ours
    std::map<std::string, std::optional<std::string>> env; // set (value) or remove (nullopt)
    Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
    bool new_process_group = false;      // setpgid(0, 0): kill_group reaches grandchildren
    // A pseudo-terminal: when set, the child starts a new session, makes this descriptor its
    // controlling terminal and uses it for stdin, stdout and stderr (in/out/err are ignored).
    int controlling_tty = -1;
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child(); // reaps a finished child; never blocks, never kills

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Exit status as the shell shows it: the code, or 128 + signal. Reaps once.
    std::optional<int> try_wait();
    int wait();
    // Waits at most `limit`; nullopt when the child still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    bool exited() const;

    // Signals the child (or its whole group when it has one); a no-op once reaped.
    void kill(int sig);
    void kill_group(int sig);

private:
    friend std::expected<Child, std::string> spawn(const Spec&);
    pid_t pid_ = -1;
    bool own_group_ = false;
    UniqueFd in_, out_, err_;
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    std::optional<int> status_;
};

std::expected<Child, std::string> spawn(const Spec& spec);

struct Output {
    int status = -1;        // as Child::wait; -1 when killed for the time limit
    bool timed_out = false;
    std::string out, err;   // each cut at `max_bytes`
};

// Runs to completion: writes `input` to stdin (then closes it), reads stdout and stderr, kills the
// child (group) with SIGKILL at `limit`.
std::expected<Output, std::string> run(Spec spec, std::chrono::milliseconds limit, std::string_view input = {},
                                       std::size_t max_bytes = 16 << 20);

} // namespace common::process
