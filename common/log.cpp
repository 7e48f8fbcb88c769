#include "common/log.hpp"

#include <cstdio>

namespace common::log {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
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

Field::Field(std::string_view k, double d) : key(k), value(fmt::format("{}", d)) {}

std::string line(std::string_view message, std::initializer_list<Field> fields) {
    std::string out(message);
    for (const Field& f : fields) {
        out.push_back(' ');
        out.append(f.key);
        out.push_back('=');
        out.append(f.value);
    }
    return out;
}

void write(spdlog::level::level_enum level, std::string_view message, std::initializer_list<Field> fields) {
    auto logger = spdlog::default_logger_raw();
    if (!logger || !logger->should_log(level)) return;
    logger->log(level, "{}", line(message, fields));
}

} // namespace common::log
