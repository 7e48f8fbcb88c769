#pragma once
// What a small file said, kept while the file stays as it was: a reader that asks for it at every
// step (an agent's record, the settings) reads and parses it once per change. A file is known by
// its inode, size and change times; one changed in the last moments is not kept, since a write
// within the clock's tick could leave its times as they were.
#include <sys/types.h>

#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/file.hpp"

namespace common::file {

struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const;
    // Long enough unchanged that a later write is bound to move its times.
    bool settled() const;
};

// The stamp of a regular file that is no link; none otherwise.
std::optional<Stamp> stamp_of(const std::filesystem::path& path);

// The whole file with the stamp of the very bytes read; errors as `read` gives them.
std::expected<std::pair<std::string, std::optional<Stamp>>, int> read_stamped(const std::filesystem::path& path,
                                                                              ReadOptions options = {});

template <class T>
class Memo {
public:
    // The value kept for the file as it is now.
    std::optional<T> find(const std::filesystem::path& path) {
        const auto now = stamp_of(path);
        if (!now) return std::nullopt;
        std::lock_guard lock(mu_);
        auto it = kept_.find(path);
        if (it == kept_.end() || !(it->second.first == *now)) return std::nullopt;
        return it->second.second;
    }
    void keep(const std::filesystem::path& path, const std::optional<Stamp>& stamp, const T& value) {
        std::lock_guard lock(mu_);
        if (!stamp || !stamp->settled()) {
            kept_.erase(path);
            return;
        }
        kept_.insert_or_assign(path, std::pair{*stamp, value});
    }

private:
    std::mutex mu_;
    std::map<std::filesystem::path, std::pair<Stamp, T>> kept_;
};

} // namespace common::file
