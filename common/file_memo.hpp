#pragma once
// What a small file said, kept while the file's stamp stays the same: a reader that asks for it at
// every step (an agent's record, the settings) reads and parses it once per change. The stamp is
// taken before the read, so bytes newer than their stamp only cost one more read. A file changed in
// the last moments, a link or a stamp that cannot be had is never kept; a missing file is, as such.
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/stamp.hpp"

namespace common::file {

using Stamped = std::expected<std::optional<stamp::Stamp>, int>;

template <class T>
class Memo {
public:
    // The value kept for the file as it is now.
    std::optional<T> find(const std::filesystem::path& path) {
        const Stamped now = stamp::of(path);
        if (!now) return std::nullopt;
        std::lock_guard lock(mu_);
        auto it = kept_.find(path);
        if (it == kept_.end() || it->second.first != *now) return std::nullopt;
        return it->second.second;
    }
    // `before` is the file's stamp taken before the bytes `value` came from were read.
    void keep(const std::filesystem::path& path, const Stamped& before, const T& value) {
        std::lock_guard lock(mu_);
        const bool keepable = before && (!*before || S_ISREG((*before)->mode)) &&
                              stamp::settled(before, std::chrono::system_clock::now());
        if (!keepable) {
            kept_.erase(path);
            return;
        }
        kept_.insert_or_assign(path, std::pair{*before, value});
    }

private:
    std::mutex mu_;
    std::map<std::filesystem::path, std::pair<std::optional<stamp::Stamp>, T>> kept_;
};

} // namespace common::file
