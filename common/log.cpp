#include "common/log.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace common::log {

namespace {

bool plain(unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; }

} // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The usual text has nothing to escape: its plain prefix goes in with one copy.
    const auto first_escaped =
        std::find_if_not(text.begin(), text.end(), [](char c) { return plain(static_cast<unsigned char>(c)); });
    out.append(text.begin(), first_escaped);
    text.remove_prefix(static_cast<std::size_t>(first_escaped - text.begin()));
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

Field::Field(std::string_view k, std::string_view text) : key(k), value(quoted(text)) {}
Field::Field(std::string_view k, const std::optional<std::string>& text)
    : key(k), value(text ? "Some(" + log::quoted(*text) + ")" : std::string("None")) {}

Field::Field(std::string_view k, double d) : key(k), value(fmt::format("{}", d)) {}

namespace {

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

std::string line_of(std::string_view message, std::span<const Field> fields) {
    std::size_t size = message.size();
    for (const Field& f : fields) size += 2 + f.key.size() + f.value.size();
    std::string out;
    out.reserve(size);
    out.append(message);
    for (const Field& f : fields) {
        out.push_back(' ');
        out.append(f.key);
        out.push_back('=');
        out.append(f.value);
    }
    return out;
}

// spdlog builds its registry and default logger on first use, behind a check that the library
// (built without ThreadSanitizer) makes invisibly: build them before any thread can start, so that
// a first log line from two threads at once is not taken for a race.
[[maybe_unused]] const bool registry_ready = spdlog::default_logger_raw() != nullptr;

} // namespace

std::string line(std::string_view message, std::initializer_list<Field> fields) {
    return line_of(message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view message, std::span<const Field> fields) {
    // The shared pointer, taken under the registry's lock: a logger swapped in (a test's capture)
    // never races a line being written.
    auto logger = spdlog::default_logger();
    const auto at = spdlog_level(level);
    if (!logger || !logger->should_log(at)) return;
    logger->log(at, "{}", line_of(message, fields));
}

void flush() {
    if (auto logger = spdlog::default_logger()) logger->flush();
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
    write(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::optional<std::uint64_t> Throttle::admit(std::string_view kind) {
    const auto now = clock_.steady_now();
    std::lock_guard lock(mu_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
        kinds_.emplace(std::string(kind), Kind{now, 0});
        return 0;
    }
    if (now - it->second.last < window_) {
        ++it->second.held;
        return std::nullopt;
    }
    it->second.last = now;
    return std::exchange(it->second.held, 0);
}

} // namespace common::log
