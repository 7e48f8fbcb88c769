#include "optimizer/daily.hpp"

#include <fmt/format.h>

#include "base/checks.hpp"
#include "base/settings_files.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace dudove::optimizer::daily {

namespace fs = std::filesystem;
namespace json = common::json;
using json::Json;

namespace {

fs::path day_file(const home::Home& home) { return home.root / "optimizer" / "daily.json"; }

// A non-negative integer up to `max`, else the default.
int bounded(const Json& section, const char* key, int max, int fallback) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer()) return fallback;
    const auto n = it->get<std::int64_t>();
    return n < 0 || n > max ? fallback : static_cast<int>(n);
}

} // namespace

Settings load(const home::Home& home) {
    Settings s;
    auto obj = telegram::config::read_obj(telegram::config::settings_path(home));
    if (!obj || !obj->is_object()) return s;
    auto it = obj->find("optimizer");
    if (it == obj->end() || !it->is_object()) return s;
    const Json& section = *it;
    if (auto d = section.find("daily"); d != section.end() && d->is_boolean()) s.daily = d->get<bool>();
    s.hour = bounded(section, "hour", 23, s.hour);
    s.minute = bounded(section, "minute", 59, s.minute);
    if (auto m = section.find("model"); m != section.end() && m->is_string() &&
                                        store::validate_model(m->get_ref<const std::string&>()))
        s.model = m->get<std::string>();
    return s;
}

std::string day_key(std::int64_t now_ms, const clock::Tz& zone) {
    const auto civil = clock::to_civil(now_ms, zone);
    return fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
}

std::optional<Due> due(const home::Home& home, std::int64_t now_ms, const clock::Tz& zone) {
    auto settings = load(home);
    if (!settings.daily) return std::nullopt;
    const auto civil = clock::to_civil(now_ms, zone);
    if (std::pair<int, int>(civil.hour, civil.minute) < std::pair(settings.hour, settings.minute)) return std::nullopt;
    std::string today = day_key(now_ms, zone);
    if (auto text = common::file::read(day_file(home))) {
        auto obj = json::parse(*text);
        if (obj && obj->is_object()) {
            auto last = obj->find("last_day");
            if (last != obj->end() && last->is_string() && last->get_ref<const std::string&>() == today)
                return std::nullopt;
        }
    }
    return Due{std::move(settings), std::move(today)};
}

void set_last_day(const home::Home& home, const std::string& day) {
    std::error_code ec;
    fs::create_directories(day_file(home).parent_path(), ec);
    auto written = ec ? std::expected<void, std::string>(std::unexpected(ec.message()))
                      : home::write_private(day_file(home), Json{{"last_day", day}}.dump());
    if (!written)
        common::log::warn("[optimiseur] jour de la dernière analyse quotidienne non noté", {{"error", written.error()}});
}

std::optional<std::string> tick(const home::Home& home, std::int64_t now_ms, const clock::Tz& zone) {
    if (!due(home, now_ms, zone)) return std::nullopt;
    // Due, but there is no analysis run to start yet: the day stays open.
    return std::nullopt;
}

} // namespace dudove::optimizer::daily
