#pragma once
// The one way children are started: pipes, working folder, environment, own process group. Every
// child is reaped exactly once and never signalled after it was reaped. Between fork and exec only
// async-signal-safe calls run; the child gets every signal disposition back to its default
// (SIGPIPE included) and an empty signal mask.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"

namespace common::process {

enum class Stdio { Null, Inherit, Pipe };

struct Spec {
    std::string program{};               // a path, or a bare name searched on PATH
    std::vector<std::string> args{};     // without argv[0]
    std::optional<std::filesystem::path> cwd{};
    bool clear_env = false;              // start from an empty environment instead of ours
    std::map<std::string, std::optional<std::string>> env{}; // set (value) or remove (nullopt)
    Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
    bool new_process_group = false;      // setpgid(0, 0): kill_group reaches grandchildren
    // What the child starts ends with it wherever it went (a session of its own, orphaned): it
    // all carries a mark of the child's own, and end_group ends whatever does. For a program that
    // starts its tools in sessions of their own (a coding CLI). With new_process_group.
    bool whole_tree = false;
    // A pseudo-terminal: when set, the child starts a new session (so it also leads its own
    // process group), uses this descriptor for stdin, stdout and stderr and makes it its
    // controlling terminal; in/out/err are ignored. The caller closes its copy after spawn.
    int controlling_tty = -1;
    // A new session without a terminal (the child leads its own process group), for a child
    // that must not be reached by our terminal's signals. Ignored with controlling_tty.
    bool new_session = false;
    // Niceness set in the child before exec; a refusal is ignored.
    std::optional<int> nice{};
    // Descriptors the child gets as 3, 4, … in this order, open across exec; the caller keeps
    // and closes its own copies.
    std::vector<int> pass_fds{};
    // Stays when we end, even after end_children_with_us: a program opened for the user (an
    // editor, a file manager).
    bool outlive_us = false;
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // Reaps a finished child; never blocks, never kills. A child still running is reaped later,
    // by a following spawn or Child destruction.
    ~Child();

    pid_t pid() const { return pid_; }
    bool own_group() const { return own_group_; }
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Exit status as the shell shows it: the code, or 128 + signal; -1 when the child was reaped
    // by someone else. Reaps once; later calls answer the cached status.
    std::optional<int> try_wait();
    int wait(); // -1 for an empty Child
    // The signal that ended the child once it is reaped, 0 when it exited: tells a shell-style
    // status of 128 + n from an exit code of that value.
    int term_signal() const { return signal_; }
    // Waits at most `limit`; nullopt when the child still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    bool exited() const; // reaped (a finished child is reaped by this call)
    // Reaped after a signal ended it, as opposed to an exit of its own (whose code may pass 128).
    bool signalled() const { return signal_ != 0; }

    // A pidfd on the child, readable once it has ended; none once it is reaped, so that it never
    // names another process. Taking it reaps nothing.
    UniqueFd handle() const;

    // Signals the child (or its whole group when it leads one; otherwise the child alone).
    // Answers the kill call's result; -1 without signalling once the child is reaped.
    // Safe to call while another thread waits.
    int kill(int sig);
    int kill_group(int sig);
    // Waits up to `grace` for the child to end, then SIGKILLs what is left of its group (what the
    // child started too, when it leads one) before reaping it: until that reap its group id cannot
    // be taken by another process. The leader of a terminal's session also has the rest of its
    // session hung up (hang_up_session), as a closing terminal's shell would. A whole tree's child
    // has the rest of its tree killed too, reaped or not (end_marked). Answers the status as wait()
    // does.
    int end_group(std::chrono::milliseconds grace);

private:
    friend std::expected<Child, std::string> spawn_joining(const Spec&, pid_t);
    void reaped_locked() const;
    void end_guard_locked() const;
    std::optional<int> reap_locked(bool block) const;
    bool ended_unreaped_locked() const;
    std::optional<int> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    pid_t pid_ = -1;
    bool own_group_ = false;
    bool tty_session_ = false; // leads the session of a terminal it controls
    std::string tree_mark_;    // its whole tree's mark (Spec::whole_tree), else empty
    unsigned long long start_ = 0; // its start, in clock ticks since boot, when it has a tree mark
    mutable bool noted_ = false; // noted for a later run (note_children_in) until its reap
    UniqueFd in_, out_, err_;
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    mutable std::optional<int> status_;
    mutable int signal_ = 0;
    // A member of the child's group that ends the whole group when we end (end_children_with_us).
    mutable std::unique_ptr<Child> guard_;
};

// Fails with the system's text ("No such file or directory"), or for a working folder that
// cannot be entered "dossier de travail {cwd} : {system text}". Callers add what they started.
std::expected<Child, std::string> spawn(const Spec& cmd);
// As spawn, the child joining the process group `group` (ours when it is -1).
std::expected<Child, std::string> spawn_joining(const Spec& cmd, pid_t group);

struct Output {
    int status = -1;        // as Child::wait; -1 when killed for the time limit or the cancel
    int signal = 0;         // the signal that ended the child (Child::term_signal)
    bool timed_out = false;
    bool cancelled = false;
    std::string out, err;   // each cut at `max_bytes`; the rest is read and dropped
};

// Runs to completion: writes `input` to stdin (then closes it; a child that stops reading is not
// an error), reads stdout and stderr, kills the child (group) with SIGKILL at `limit`, or as soon
// as `cancel` is requested while it writes to its pipes.
std::expected<Output, std::string> run(Spec cmd, std::chrono::milliseconds limit, std::string_view input = {},
                                       std::size_t max_bytes = 16 << 20, std::stop_token cancel = {});

// From now on, every child started here ends when this process ends, however it ends (a crash,
// SIGKILL): on Linux the kernel signals it (SIGKILL; SIGTERM for a group leader; for a terminal's
// shell the hangup of its terminal, which our end closes, and which it passes on to its jobs), and
// a group of its own is ended whole by a guard in it that sees our end as the end of a pipe only
// we hold.
// False where the kernel's signal cannot be arranged (no starter thread, or a system without
// one): there only the guards end what we started.
bool end_children_with_us();
// This process asks to be sent SIGKILL when the process that started it ends. False when that
// one is gone already (the caller should leave) or the system cannot arrange it.
bool end_with_parent();

// Writes without raising SIGPIPE in this process, even where SIGPIPE is not ignored: a closed
// reader gives -1 with errno EPIPE. Same contract as write(2) otherwise.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size);

} // namespace common::process
