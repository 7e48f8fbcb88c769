#pragma once
// Structured log lines: a fixed message followed by `name=value` fields. A text value is written
// in double quotes (escaped), a number or a value given through Bare{} as it is. Every program
// installs its own sinks on the default spdlog logger; this file only shapes lines.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/error.hpp"

namespace common::log {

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

void write(spdlog::level::level_enum level, std::string_view message, std::initializer_list<Field> fields);

inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(spdlog::level::debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(spdlog::level::info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(spdlog::level::warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(spdlog::level::err, m, f); }

} // namespace common::log
