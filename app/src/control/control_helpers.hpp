#pragma once
// Small helpers of the control point: the launch token and its private file, moving a file out
// of the way, and the waiting slot a status read leaves its machine's view in.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::control {

namespace fs = std::filesystem;

// 2·n lower-case hexadecimal characters from n bytes of the kernel's generator, or
// "aléa du système illisible : {}".
std::expected<std::string, common::Error> random_hex(std::size_t n);

// Replaces the file at `path` with exactly `text`, mode 0600, through a fresh temporary.
std::expected<void, common::Error> write_token(const fs::path& path, std::string_view text);
// Renames what is at `path` to "<base>-<ms>" beside it (then "-1" … "-999" after it when taken).
std::expected<fs::path, common::Error> move_aside(const fs::path& path, std::string_view base);
// The same at a given millisecond.
std::expected<fs::path, common::Error> move_aside_at(const fs::path& path, std::string_view base, std::int64_t ms);
std::expected<void, common::Error> chmod(const fs::path& path, mode_t mode);

inline constexpr std::string_view LOG_TARGET = "kestrune::agents::control";

// One JSON result, filled at most once, waited for by any number of readers.
class Pending {
public:
    // A copy of the value, or nothing once `deadline` passed first.
    std::optional<nlohmann::json> wait_until(std::chrono::steady_clock::time_point deadline);
    // Stores `value` unless one is already there; wakes every waiter.
    void fill(nlohmann::json value);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<nlohmann::json> value_;
};

using Reading = std::map<std::string, std::shared_ptr<Pending>, std::less<>>;

struct ReadingMap {
    std::mutex mu;
    Reading map;
};

// The completion guard of one machine read: however its owner ends, the slot is filled (with
// the unread view when nothing was stored) and the in-flight entry, if still its own, removed.
class Done {
public:
    Done(std::string id, std::string label, std::shared_ptr<ReadingMap> reading, std::shared_ptr<Pending> slot)
        : id_(std::move(id)), label_(std::move(label)), reading_(std::move(reading)), slot_(std::move(slot)) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    ~Done();

    const std::string& id() const { return id_; }
    const std::string& label() const { return label_; }
    void store(nlohmann::json view) { result_ = std::move(view); }

private:
    std::string id_, label_;
    std::optional<nlohmann::json> result_;
    std::shared_ptr<ReadingMap> reading_;
    std::shared_ptr<Pending> slot_;
};

// The view of a machine that was not read.
nlohmann::json unread(std::string_view id, std::string_view label, std::string_view error);

} // namespace app::control
