#pragma once
// Structured log lines: a fixed message followed by `name=value` fields. A text value is written
// in double quotes (escaped), a number or a value given through Bare{} as it is. Every program
// installs its own sinks on the default spdlog logger; this file only shapes lines, and keeps
// spdlog out of the many files that log.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace common::log {

// The levels the programs write at; each is spdlog's level of the same name.
enum class Level { debug, info, warn, error };

// A value written without quotes (its display form).
struct Bare {
    std::string text;
};

struct Field {
    std::string_view key;
    std::string value; // already formatted: quoted text or bare

    Field(std::string_view k, std::string_view text);
    Field(std::string_view k, const std::string& text) : Field(k, std::string_view(text)) {}
    Field(std::string_view k, const char* text) : Field(k, std::string_view(text)) {}
    // A failure is logged by its text.
    Field(std::string_view k, const Error& error) : Field(k, std::string_view(error.text)) {}
    Field(std::string_view k, Bare bare) : key(k), value(std::move(bare.text)) {}
    // An optional text: `Some("…")` when it holds one, `None` when not; readers of the log files
    // look for that form.
    Field(std::string_view k, const std::optional<std::string>& text);
    Field(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Field(std::string_view k, T n) : key(k), value(std::to_string(n)) {}
    Field(std::string_view k, double d);
};

// The quoted form of a text: double quotes, with `"`, `\` and control characters escaped.
std::string quoted(std::string_view text);

// "message k1=v1 k2=v2"
std::string line(std::string_view message, std::initializer_list<Field> fields);

void write(Level level, std::string_view message, std::initializer_list<Field> fields);
void write(Level level, std::string_view message, std::span<const Field> fields);

inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, m, f); }

// Writes out what the default logger holds, on this thread.
void flush();

// One line per kind and window for lines that an outsider can make the program write at will
// (refused requests): the lines held back are only counted, and the count goes out with the next
// line of that kind as the field `repeated`.
class Throttle {
public:
    explicit Throttle(const Clock& clock = SystemClock::instance(),
                      std::chrono::milliseconds window = std::chrono::seconds(1))
        : clock_(clock), window_(window) {}

    // Nothing when the line is held back; else how many of its kind were held back before it.
    std::optional<std::uint64_t> admit(std::string_view kind);

    // Writes the line unless it is held back; `fields` is only called for a line that goes out.
    template <typename Fields>
    void write(Level level, std::string_view message, Fields fields) {
        auto held = admit(message);
        if (!held) return;
        std::vector<Field> all = fields();
        if (*held) all.emplace_back("repeated", *held);
        log::write(level, message, std::span<const Field>(all));
    }
    void warn(std::string_view message) {
        write(Level::warn, message, [] { return std::vector<Field>{}; });
    }

private:
    struct Kind {
        std::chrono::steady_clock::time_point last;
        std::uint64_t held = 0;
    };
    const Clock& clock_;
    std::chrono::milliseconds window_;
    std::mutex mu_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

} // namespace common::log
