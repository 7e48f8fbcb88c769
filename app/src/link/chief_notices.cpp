// Request notices relayed to the Chief.
#include "link/chief_watch.hpp"

#include <limits>

#include "base/log.hpp"
#include "link/chief_actions.hpp"

namespace app::link::chief_watch {

namespace {

constexpr std::string_view NOTICE_LOG = "kestrune::agents";
constexpr std::int64_t NOTICE_RECENT_MS = 86'400'000;
constexpr std::string_view NOTICE_ACCORD = "accord acquis";

Json notice_value_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

const std::string* notice_string_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The request's id as the log shows it.
std::string notice_id_field(const Json& request) {
    const auto* id = notice_string_at(request, "id");
    return id ? *id : notice_value_at(request, "id").dump();
}

// The whole note, when the owner's accord is already acquired.
std::optional<std::string> notice_accord_reason(const Json& request) {
    const auto accord = notice_value_at(request, "accord");
    const auto* note = notice_string_at(request, "note");
    if (!accord.is_boolean() || !accord.get<bool>() || !note || !note->starts_with(NOTICE_ACCORD)) return std::nullopt;
    return *note;
}

// Closed less than a day ago; a request without an integer update time is not.
bool notice_closed_recently(const Json& request, std::int64_t now) {
    const auto updated = notice_value_at(request, "updated_ms");
    if (updated.is_number_unsigned()) {
        const auto u = updated.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return true; // in the future
        return now - static_cast<std::int64_t>(u) < NOTICE_RECENT_MS;
    }
    if (!updated.is_number_integer()) return false;
    const auto ms = updated.get<std::int64_t>();
    // now − ms cannot overflow below: now ≥ 0, and a negative time is long past.
    return ms >= 0 && now - ms < NOTICE_RECENT_MS;
}

} // namespace

void notice_with(Link& link, const std::string& machine, const Json& request, std::string_view step, const Json& extra) {
    Json body{{"machine", machine},
              {"id", notice_value_at(request, "id")},
              {"demandeur_nom", notice_value_at(request, "demandeur_nom")},
              {"type", notice_value_at(request, "type")},
              {"etat", step}};
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) body[key] = value;
    const std::string id = notice_id_field(request);
    auto posted = link.call("local", "POST", "/chief/notices", body);
    if (!posted) {
        log::warn(NOTICE_LOG, "étape non notée", {{"machine", machine}, {"id", id}, {"etat", step}, {"error", posted.error()}});
        return;
    }
    if (posted->status != 200) {
        log::warn(NOTICE_LOG, "étape refusée par dudove", {{"machine", machine}, {"id", id}, {"etat", step}, {"code", posted->status}});
        return;
    }
    const bool fresh = posted->body.is_object() && posted->body.value("new", Json(false)) == Json(true);
    if (fresh) log::info(NOTICE_LOG, "étape notée", {{"machine", machine}, {"id", id}, {"etat", step}, {"new", true}});
    else log::debug(NOTICE_LOG, "étape notée", {{"machine", machine}, {"id", id}, {"etat", step}, {"new", false}});
}

void notice(Link& link, const std::string& machine, const Json& request, std::string_view step,
            const std::optional<std::string>& raison) {
    notice_with(link, machine, request, step, Json{{"raison", raison ? Json(*raison) : Json(nullptr)}});
}

void notices(Link& link, const std::string& machine, const Json& requests) {
    if (!requests.is_array()) return;
    for (const Json& request : requests) {
        const auto* etat = notice_string_at(request, "etat");
        if (etat && (*etat == "attente" || *etat == "validation")) notice(link, machine, request, *etat, notice_accord_reason(request));
    }
    const std::int64_t now = now_ms();
    for (const Json& request : requests) {
        const auto* etat = notice_string_at(request, "etat");
        if (etat && (*etat == "refusee" || *etat == "expiree") && notice_closed_recently(request, now))
            notice(link, machine, request, *etat, std::nullopt);
    }
}

} // namespace app::link::chief_watch
