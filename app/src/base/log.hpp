#pragma once
// The app's log: daily files "kestrune.YYYY-MM-DD.log" under ~/.kestrune/logs (UTC days, 7
// kept), a copy on standard error (coloured unless NO_COLOR is set), and a level filter from
// KESTRUNE_LOG: a level, or comma-separated `target=level` directives. Every line names its
// target ("kestrune::boot"); a directive for a target covers the targets under it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace app::log {

enum class Level { trace, debug, info, warn, error, off };

struct Filter {
    Level fallback = Level::info;
    std::vector<std::pair<std::string, Level>> targets;

    // The most specific directive whose target is this one or an ancestor ("a" for "a::b").
    Level level_for(std::string_view target) const;
};
// None when the directives cannot be read: the caller falls back on "info".
std::optional<Filter> parse_filter(std::string_view directives);

// Keeps logging alive; dropping it writes out the queued lines and ends the file writer's thread.
class Guard {
public:
    struct State;
    explicit Guard(std::unique_ptr<State> state);
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

private:
    std::unique_ptr<State> state_;
};

// Sets up logging once per process. The error is the text start-up stops with ("home dir",
// "create log dir: …", "build rolling file appender: …", "failed to set global default subscriber").
std::expected<Guard, std::string> init();

// Removes the files of `dir` whose extension is "log" and whose modification time is older than
// `max_age` before `now`: their count and total size in bytes.
std::pair<std::size_t, std::uintmax_t> prune_old(const std::filesystem::path& dir,
                                                 std::filesystem::file_time_type now,
                                                 std::chrono::seconds max_age);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<common::log::Field> fields = {});

inline void debug(std::string_view target, std::string_view m, std::initializer_list<common::log::Field> f = {}) {
    write(Level::debug, target, m, f);
}
inline void info(std::string_view target, std::string_view m, std::initializer_list<common::log::Field> f = {}) {
    write(Level::info, target, m, f);
}
inline void warn(std::string_view target, std::string_view m, std::initializer_list<common::log::Field> f = {}) {
    write(Level::warn, target, m, f);
}
inline void error(std::string_view target, std::string_view m, std::initializer_list<common::log::Field> f = {}) {
    write(Level::error, target, m, f);
}

} // namespace app::log
