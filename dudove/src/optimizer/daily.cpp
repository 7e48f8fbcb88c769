/*
 * Starts the scheduled analysis at most once per local day in normal operation. The settings live
 * in the "optimizer" section of the settings file, the last handled day in daily.json, and the
 * time of the last busy launch only in memory, so a restart forgets it. tick ties them together:
 * due checks the switch, the time and the day, then the busy hold is tested, and an audit is built
 * and given to runs::start. A launch or a refusal other than busy closes the day; busy leaves it
 * open for a later tick.
 */
#include "optimizer/daily.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/checks.hpp"
#include "base/settings_files.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "optimizer/audit.hpp"
#include "optimizer/runs.hpp"
#include "runner/ctx.hpp"
#include "runner/questions.hpp"

namespace dudove::optimizer::daily {

namespace fs = std::filesystem;
namespace json = common::json;
namespace log = common::log;
using json::Json;

namespace {

fs::path day_file(const home::Home& home) { return home.root / "optimizer" / "daily.json"; }

// Home path → when a daily launch last found another analysis running.
std::mutex& busy_mu() {
    // A function-local static is built on first use, and the language makes that construction
    // thread-safe. Both users of busy_at, note_busy and tick, hold this mutex.
    static std::mutex mu;
    return mu;
}
std::map<std::string, std::int64_t, std::less<>>& busy_at() {
    static std::map<std::string, std::int64_t, std::less<>> at;
    return at;
}

// A non-negative integer up to `max`, else the default.
int bounded(const Json& section, const char* key, int max, int fallback) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer()) return fallback;
    // An unsigned value too large for int64 turns negative here and so ends in the fallback too,
    // as does 24 for an hour whose max is 23.
    const auto n = it->get<std::int64_t>();
    return n < 0 || n > max ? fallback : static_cast<int>(n);
}

} // namespace

// Each key is judged on its own: {"hour": 24, "minute": 30} keeps the default hour and still
// applies the minute. Without a readable object, all defaults stand.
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

std::string day_key(std::int64_t now_ms, const clock::Tz& zone) { return audit::day_key(now_ms, zone); }

Json view(const home::Home& home) {
    const Settings s = load(home);
    return {{"daily", s.daily}, {"hour", s.hour}, {"minute", s.minute}, {"model", s.model}};
}

// A partial change: keys absent from the request keep their loaded value. All checks come before
// the write, so one bad value leaves the settings file untouched.
std::expected<Json, common::Error> update(const home::Home& home, const Json& request, std::int64_t now_ms,
                                          const clock::Tz& zone) {
    if (!request.is_object()) return std::unexpected(common::Error::invalid("objet JSON attendu"));
    for (const auto& [key, _] : request.items())
        if (key != "daily" && key != "hour" && key != "minute" && key != "model")
            return std::unexpected(common::Error::invalid("réglage inconnu (daily, hour, minute, model)"));
    Settings s = load(home);
    auto small = [&](const char* key, int max) -> std::optional<int> {
        const Json& v = request.at(key);
        // The sign is tested before the unsigned comparison, so -1 is refused as negative and a
        // huge unsigned number cannot wrap into the range.
        if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(max))
            return std::nullopt;
        return static_cast<int>(v.get<std::uint64_t>());
    };
    if (request.contains("daily")) {
        if (!request["daily"].is_boolean()) return std::unexpected(common::Error::invalid("daily : vrai ou faux"));
        s.daily = request["daily"].get<bool>();
    }
    if (request.contains("hour")) {
        auto hour = small("hour", 23);
        if (!hour) return std::unexpected(common::Error::invalid("hour : heure entre 0 et 23"));
        s.hour = *hour;
    }
    if (request.contains("minute")) {
        auto minute = small("minute", 59);
        if (!minute) return std::unexpected(common::Error::invalid("minute : entre 0 et 59"));
        s.minute = *minute;
    }
    if (request.contains("model")) {
        if (!request["model"].is_string()) return std::unexpected(common::Error::invalid("model : nom de modèle"));
        if (!store::validate_model(request["model"].get_ref<const std::string&>()))
            return std::unexpected(common::Error::invalid("model : nom de modèle invalide"));
        s.model = request["model"].get<std::string>();
    }
    const Json section = {{"daily", s.daily}, {"hour", s.hour}, {"minute", s.minute}, {"model", s.model}};
    // The section is replaced whole, so a key in it other than these four is dropped; this edit
    // leaves the rest of the settings object alone.
    auto written = telegram::config::edit_settings_obj(home, [&](Json& obj) -> std::expected<void, std::string> {
        obj["optimizer"] = section;
        return {};
    });
    if (!written) return std::unexpected(common::Error::io(std::move(written.error())));
    const auto civil = clock::to_civil(now_ms, zone);
    // A time already reached counts as handled for today, or saving would launch an analysis at
    // once. At 09:30, choosing 07:00 marks today and the first run comes tomorrow, while choosing
    // 22:00 leaves tonight's run due.
    if (s.daily && std::pair<int, int>(civil.hour, civil.minute) >= std::pair(s.hour, s.minute))
        set_last_day(home, day_key(now_ms, zone));
    log::info("[optimiseur] réglages de l'analyse quotidienne modifiés",
              {{"daily", s.daily}, {"hour", s.hour}, {"minute", s.minute}, {"model", s.model}});
    return section;
}

// Pairs compare the hour first, so 08:05 is past 07:50 although 5 < 50, and the exact minute is
// already due. The day judged here is returned with the settings, so tick records that same day. A
// missing or malformed day file counts as no run yet.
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
        log::warn("[optimiseur] jour de la dernière analyse quotidienne non noté", {{"error", written.error()}});
}

// Locks busy_mu itself, so the caller must not hold it.
void note_busy(const home::Home& home, std::int64_t now_ms) {
    std::lock_guard lock(busy_mu());
    busy_at()[home.root.string()] = now_ms;
}

std::optional<std::string> tick(const std::shared_ptr<runner::Ctx>& ctx, common::ThreadGroup& threads,
                                std::int64_t now_ms, const clock::Tz& zone) {
    const auto& home = ctx->home;
    auto today = due(home, now_ms, zone);
    if (!today) return std::nullopt;
    {
        // The block releases the lock before note_busy, further down, takes the same non-recursive
        // mutex.
        std::lock_guard lock(busy_mu());
        // The gap is compared as unsigned: if the clock was set back, a negative gap becomes huge
        // and the hold ends, instead of lasting until the clock catches up.
        if (auto it = busy_at().find(home.root.string());
            it != busy_at().end() && static_cast<std::uint64_t>(now_ms - it->second) < static_cast<std::uint64_t>(RETRY_MS))
            return std::nullopt;
    }
    // Tested before the audit is built, to spare that work; runs::start tests again because
    // another run may begin in between.
    if (runs::running_id(home)) {
        note_busy(home, now_ms);
        log::info("[optimiseur] analyse quotidienne reportée : une autre est en cours", {{"retry_min", RETRY_MS / 60'000}});
        return std::nullopt;
    }
    const auto questions = waiting::questions(home, [](std::string_view) { return std::optional<std::int64_t>(); });
    Json audit = audit::build(*ctx, 7, now_ms, questions);
    audit["machine"] = "local";
    // The final true marks the run as daily: its record starts unseen, which lets
    // runs::waiting_item announce it.
    auto started = runs::start(ctx, threads, today->settings.model, Json::array({std::move(audit)}), true);
    if (started) {
        set_last_day(home, today->day);
        log::info("[optimiseur] analyse quotidienne lancée", {{"run", *started}, {"model", today->settings.model}});
        return *started;
    }
    // Another run won the race after the check above. The day stays open, so a tick after RETRY_MS
    // tries again.
    if (started.error().kind == common::ErrorKind::busy) {
        note_busy(home, now_ms);
        log::debug("[optimiseur] analyse quotidienne reportée : une autre est en cours");
        return std::nullopt;
    }
    // Other refusals, such as no usable subscription, close the day; otherwise each later tick
    // would build the audit again only to be refused.
    set_last_day(home, today->day);
    log::warn("[optimiseur] analyse quotidienne non lancée aujourd'hui", {{"kind", common::kind_name(started.error().kind)}});
    return std::nullopt;
}

} // namespace dudove::optimizer::daily
