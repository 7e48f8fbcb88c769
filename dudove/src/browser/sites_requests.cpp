// Site requests on their way to the owner: the vetting, the pending registry, the cool-downs the
// owner's refusals leave, and the voiding of what a withdrawal or a cut makes pointless.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser/site.hpp"
#include "browser/site_texts.hpp"
#include "browser/sites.hpp"
#include "browser/sites_detail.hpp"
#include "common/log.hpp"
#include "policy/cards.hpp"
#include "store/store.hpp"

namespace dudove::browser::sites {

namespace {

constexpr std::size_t MAX_REFUSALS_PER_AGENT = 50;
constexpr std::int64_t RECENT_MS = 3'600'000;
constexpr std::size_t MAX_RECENT_REQUESTS = 3;

const std::string* text_at(const common::json::Json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

} // namespace

std::expected<BrowserManager::SiteCheck, std::string>
BrowserManager::check_request(std::string_view agent, const common::json::Json& input, std::int64_t now_ms) {
    auto record = store::get(home(), agent);
    if (!record) return std::unexpected(std::string("agent introuvable"));
    if (!record->browser_enabled)
        return std::unexpected(std::string("Navigateur désactivé pour toi par le propriétaire : demande refusée."));
    if (lock()->cut_pending)
        return std::unexpected(std::string("Coupure générale en cours : aucune demande de site pour l'instant."));
    const std::string* asked = text_at(input, "site");
    if (!asked) return std::unexpected(std::string("argument manquant : site"));
    auto normal = site::normalize_site(*asked);
    if (!normal) return std::unexpected("Demande refusée sans validation : " + normal.error().reason() + ".");
    if (std::ranges::find(record->browser_sites, *normal) != record->browser_sites.end())
        return SiteCheck{true, *normal, {}};
    if (auto until = refused_until(agent, *normal, now_ms))
        return std::unexpected(fmt::format("Le propriétaire a refusé (ou laissé sans réponse) ta demande pour {} : ne "
                                           "redemande pas avant le {}.",
                                           *normal, date_label(*until)));
    std::size_t recent = 0;
    {
        std::lock_guard lock(requests_mu_);
        for (const auto& [id, r] : requests_)
            if (r.agent == agent && r.asked_ms > now_ms - RECENT_MS) ++recent;
    }
    if (recent >= MAX_RECENT_REQUESTS)
        return std::unexpected(
            fmt::format("Déjà {} demandes de site en attente : attends la réponse du propriétaire.", recent));
    const std::string* reason = text_at(input, "raison");
    if (!reason) reason = text_at(input, "reason");
    SiteRequest request{std::string(agent), *normal, clean_line(*asked, 80), clean_reason(reason ? *reason : ""), now_ms};
    return SiteCheck{false, *normal, std::move(request)};
}

std::optional<std::int64_t> BrowserManager::refused_until(std::string_view agent, std::string_view site,
                                                          std::int64_t now_ms) {
    // For Google a refusal of one host holds for the whole registrable domain.
    std::optional<std::string> group;
    if (auto scope = site::google_scope(site); scope == site::GoogleScope::Registrable || scope == site::GoogleScope::Under)
        group = site::policy().registrable(site);
    const std::string prefix = std::string(agent) + "|";
    std::optional<std::int64_t> latest;
    auto state = lock();
    for (const auto& [key, until] : state->file.refusals) {
        if (until <= now_ms || !key.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(key).substr(prefix.size());
        const bool matches = rest == site || (group && site::policy().registrable(rest) == group);
        if (matches && (!latest || until > *latest)) latest = until;
    }
    return latest;
}

std::expected<void, std::string> BrowserManager::note_refusal(std::string_view agent, std::string_view site,
                                                              std::int64_t until_ms) {
    auto state = lock();
    if (state->error) return std::unexpected(detail::unavailable(*state->error));
    const std::int64_t now = now_ms();
    SitesFile next = state->file;
    std::erase_if(next.refusals, [&](const auto& entry) { return entry.second <= now; });
    const std::string key = detail::refusal_key(agent, site);
    auto [it, fresh] = next.refusals.try_emplace(key, until_ms);
    if (!fresh) it->second = std::max(it->second, until_ms);
    const std::string prefix = std::string(agent) + "|";
    std::vector<std::pair<std::int64_t, std::string>> own;
    for (const auto& [k, until] : next.refusals)
        if (k.starts_with(prefix)) own.emplace_back(until, k);
    if (own.size() > MAX_REFUSALS_PER_AGENT) {
        std::ranges::sort(own);
        for (std::size_t i = 0; i < own.size() - MAX_REFUSALS_PER_AGENT; ++i) next.refusals.erase(own[i].second);
    }
    if (auto written = persist(next); !written) return written;
    state->file = std::move(next);
    common::log::info("navigateur: demande de site refusée — retenue",
                      {{"agent", agent}, {"site", site}, {"until_ms", until_ms}});
    return {};
}

void BrowserManager::on_request_resolved(std::string_view approval_id, bool granted, std::string_view outcome) {
    std::optional<SiteRequest> request;
    {
        std::lock_guard lock(requests_mu_);
        if (auto it = requests_.find(approval_id); it != requests_.end()) {
            request = std::move(it->second);
            requests_.erase(it);
        }
    }
    if (!request || granted) return;
    std::int64_t cooldown = 0;
    if (outcome == "refused") cooldown = refused_cooldown_ms;
    else if (outcome == "expired") cooldown = expired_cooldown_ms;
    else return;
    if (auto noted = note_refusal(request->agent, request->site, now_ms() + cooldown); !noted)
        common::log::warn("navigateur: refus non retenu",
                          {{"agent", request->agent}, {"site", request->site}, {"error", noted.error()}});
}

std::vector<permissions::Pending> BrowserManager::void_requests(const std::optional<std::string>& site) {
    std::vector<permissions::Pending> taken;
    if (auto registry = approvals()) {
        std::optional<std::string> first, second;
        if (site) first = "browser-site:" + *site, second = "browser:" + *site;
        registry->void_targets(first, second);
        for (const auto& p : registry->list()) {
            // No approval screenshot names its site here: an acting tool's approval counts as
            // concerning every site.
            const bool acting = permissions::browser_act(p.tool);
            const bool asking = p.tool == detail::SITE_REQUEST_TOOL && (!site || p.summary == *site);
            if (!acting && !asking) continue;
            if (auto gone = registry->take(p.id)) taken.push_back(std::move(*gone));
        }
    }
    std::lock_guard lock(requests_mu_);
    std::erase_if(requests_, [&](const auto& entry) { return !site || entry.second.site == *site; });
    return taken;
}

void BrowserManager::deny_voided(std::vector<permissions::Pending> voided) {
    if (voided.empty()) return;
    common::log::warn("navigateur: demandes de site en attente refusées (coupure ou retrait)",
                      {{"count", voided.size()}});
    Denier denier;
    {
        std::lock_guard lock(mu_);
        denier = denier_;
    }
    if (!denier) {
        common::log::warn("navigateur: aucun refus branché — demandes retirées seulement");
        return;
    }
    denier(std::move(voided));
}

} // namespace dudove::browser::sites
