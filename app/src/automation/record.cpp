#include "automation/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/log.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace app::automation::record {

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong(std::string_view key, std::string_view expected) {
    return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

const Ordered* find(const Ordered& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

} // namespace

std::optional<std::string> not_object(const Ordered& o, std::string_view what) {
    if (o.is_object()) return std::nullopt;
    return "invalid type: expected " + std::string(what);
}

std::expected<std::string, common::Error> text(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v) return std::unexpected(common::Error::invalid(missing(key)));
    if (!v->is_string()) return std::unexpected(common::Error::invalid(wrong(key, "a string")));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, common::Error> opt_text(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(common::Error::invalid(wrong(key, "a string")));
    return v->get<std::string>();
}

std::expected<std::uint64_t, common::Error> u64(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v) return std::unexpected(common::Error::invalid(missing(key)));
    if (!v->is_number_unsigned()) return std::unexpected(common::Error::invalid(wrong(key, "a non-negative integer")));
    return v->get<std::uint64_t>();
}

std::expected<std::optional<std::uint64_t>, common::Error> opt_u64(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number_unsigned()) return std::unexpected(common::Error::invalid(wrong(key, "a non-negative integer")));
    return v->get<std::uint64_t>();
}

std::expected<bool, common::Error> flag(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v) return std::unexpected(common::Error::invalid(missing(key)));
    if (!v->is_boolean()) return std::unexpected(common::Error::invalid(wrong(key, "a boolean")));
    return v->get<bool>();
}

std::expected<std::optional<bool>, common::Error> opt_flag(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return std::unexpected(common::Error::invalid(wrong(key, "a boolean")));
    return v->get<bool>();
}

std::expected<std::optional<std::vector<std::string>>, common::Error> opt_texts(const Ordered& o, std::string_view key) {
    const auto* v = find(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) return std::unexpected(common::Error::invalid(wrong(key, "a sequence")));
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return std::unexpected(common::Error::invalid(wrong(key, "a sequence of strings")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::uint64_t now_ms() {
    const auto ms = common::SystemClock::instance().now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace app::automation::record
