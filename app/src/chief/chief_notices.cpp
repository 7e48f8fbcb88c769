// Request notices relayed to the Chief.
#include "chief/chief_watch.hpp"

#include "base/log.hpp"
#include "chief/chief_actions.hpp"
#include "chief/chief_fields.hpp"

namespace app::chief::chief_watch {

namespace {

constexpr std::int64_t NOTICE_RECENT_MS = 86'400'000;
constexpr std::string_view NOTICE_ACCORD = "accord acquis";

// The request's id as the log shows it.
std::string notice_id_field(const Json& request) {
    const auto* id = fields::text(request, "id");
    return id ? *id : fields::or_null(request, "id").dump();
}

// The whole note, when the owner's accord is already acquired.
std::optional<std::string> notice_accord_reason(const Json& request) {
    const auto* note = fields::text(request, "note");
    if (!fields::is_true(request, "accord") || !note || !note->starts_with(NOTICE_ACCORD)) return std::nullopt;
    return *note;
}

// Closed less than a day ago; a request without an integer update time is not.
bool notice_closed_recently(const Json& request, std::int64_t now) {
    const auto ms = fields::time_at(request, "updated_ms");
    // An integer beyond the signed range is in the future.
    if (!ms) return fields::or_null(request, "updated_ms").is_number_unsigned();
    // now − ms cannot overflow below: now ≥ 0, and a negative time is long past.
    return *ms >= 0 && now - *ms < NOTICE_RECENT_MS;
}

} // namespace

void notice_with(Link& link, const std::string& machine, const Json& request, std::string_view step, const Json& extra) {
    Json body{{"machine", machine},
              {"id", fields::or_null(request, "id")},
              {"demandeur_nom", fields::or_null(request, "demandeur_nom")},
              {"type", fields::or_null(request, "type")},
              {"etat", step}};
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) body[key] = value;
    const std::string id = notice_id_field(request);
    auto posted = link.call("local", "POST", "/chief/notices", body);
    if (!posted) {
        log::warn(fields::LOG, "étape non notée", {{"machine", machine}, {"id", id}, {"etat", step}, {"error", posted.error()}});
        return;
    }
    if (posted->status != 200) {
        log::warn(fields::LOG, "étape refusée par dudove", {{"machine", machine}, {"id", id}, {"etat", step}, {"code", posted->status}});
        return;
    }
    const bool fresh = fields::is_true(posted->body, "new");
    if (fresh) log::info(fields::LOG, "étape notée", {{"machine", machine}, {"id", id}, {"etat", step}, {"new", true}});
    else log::debug(fields::LOG, "étape notée", {{"machine", machine}, {"id", id}, {"etat", step}, {"new", false}});
}

void notice(Link& link, const std::string& machine, const Json& request, std::string_view step,
            const std::optional<std::string>& raison) {
    notice_with(link, machine, request, step, Json{{"raison", raison ? Json(*raison) : Json(nullptr)}});
}

void notices(Link& link, const std::string& machine, const Json& requests) {
    if (!requests.is_array()) return;
    for (const Json& request : requests) {
        const auto* etat = fields::text(request, "etat");
        if (etat && (*etat == "attente" || *etat == "validation")) notice(link, machine, request, *etat, notice_accord_reason(request));
    }
    const std::int64_t now = now_ms();
    for (const Json& request : requests) {
        const auto* etat = fields::text(request, "etat");
        if (etat && (*etat == "refusee" || *etat == "expiree") && notice_closed_recently(request, now))
            notice(link, machine, request, *etat, std::nullopt);
    }
}

} // namespace app::chief::chief_watch
