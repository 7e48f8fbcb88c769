#pragma once
// Whether anything changed in a few folders since the last look, as the kernel's inotify queue
// tells it. A value computed from their files stays good while nothing has changed, whoever wrote
// them (the daemon or a hand edit), and a look costs one non-blocking read instead of a stat of
// every file the value came from.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/fd.hpp"

namespace common::watch {

// Closing an inotify instance that still holds watches waits for a kernel grace period (10-30 ms,
// more under load), and a process's exit closes every instance it holds before its parent can
// reap it. A `Folders` put away therefore gives its watches back and leaves its instance for the
// next one to open: the instances left at the exit hold nothing to wait for.
class Folders {
public:
    // None when the system refuses an inotify instance (its per-user limit, say).
    static std::optional<Folders> open();
    ~Folders();
    Folders(Folders&& other) noexcept = default;
    Folders& operator=(Folders&& other) noexcept;
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    // Watches the entries of `dir`: created, removed, renamed, written, their mode changed; `dir`
    // itself removed or moved. Watching a folder twice is harmless. False when it cannot be watched.
    bool add(const std::filesystem::path& dir);

    // True when anything happened since the last call, and when the kernel dropped events or the
    // queue cannot be read: a look that cannot tell says "changed". Not for concurrent callers.
    bool changed();

    // True when events wait to be read (or the queue cannot be asked); reads none of them, so any
    // number of threads may ask at once, beside one caller of `changed`.
    bool pending() const;

    // Waits until events wait to be read, `limit` passes or `stop` comes; false unless events came.
    bool wait(const std::stop_token& stop, std::chrono::milliseconds limit) const;

private:
    explicit Folders(UniqueFd fd) : fd_(std::move(fd)) {}
    // Removes the watches and keeps the instance for the next `open`.
    void put_away();
    UniqueFd fd_;
    std::vector<int> watches_;
};

// A thread that looks at a folder each time its entries change, instead of every `fallback`: it
// sleeps while nothing moves there. Without inotify, or while the folder cannot be watched (not
// made yet), it waits `fallback`.
class FolderWaiter {
public:
    // Watches from now on: a change made during the first look wakes the first wait.
    FolderWaiter(std::filesystem::path dir, std::chrono::milliseconds fallback);
    // Until the next change (or a minute, in case one went unseen); false once stopped.
    bool wait(const std::stop_token& stop);

private:
    std::filesystem::path dir_;
    std::chrono::milliseconds fallback_;
    std::optional<Folders> watch_;
};

} // namespace common::watch
