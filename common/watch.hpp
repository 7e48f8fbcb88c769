#pragma once
// Whether anything changed in a few folders since the last look, as the kernel's inotify queue
// tells it. A value computed from their files stays good while nothing has changed, whoever wrote
// them (the daemon or a hand edit), and a look costs one non-blocking read instead of a stat of
// every file the value came from.
#include <filesystem>
#include <optional>

#include "common/fd.hpp"

namespace common::watch {

class Folders {
public:
    // None when the system refuses an inotify instance (its per-user limit, say).
    static std::optional<Folders> open();

    // Watches the entries of `dir`: created, removed, renamed, written, their mode changed; `dir`
    // itself removed or moved. Watching a folder twice is harmless. False when it cannot be watched.
    bool add(const std::filesystem::path& dir);

    // True when anything happened since the last call, and when the kernel dropped events or the
    // queue cannot be read: a look that cannot tell says "changed". Not for concurrent callers.
    bool changed();

    // True when events wait to be read (or the queue cannot be asked); reads none of them, so any
    // number of threads may ask at once, beside one caller of `changed`.
    bool pending() const;

private:
    explicit Folders(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

} // namespace common::watch
