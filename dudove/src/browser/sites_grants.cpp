// Which sites each agent may browse: grants spent on the owner's validation, the per-agent switch,
// withdrawals, and the status the app shows. Every change runs whole under the state lock, record
// locks inside it; logs of success and events wait until it is released.
#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "browser/files.hpp"
#include "browser/site.hpp"
#include "browser/sites.hpp"
#include "browser/sites_detail.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "store/store.hpp"

namespace dudove::browser::sites {

namespace {

std::vector<store::AgentConfig> listed_agents(const home::Home& home) {
    auto agents = store::list(home);
    return agents ? std::move(*agents) : std::vector<store::AgentConfig>{};
}

bool lists(const std::vector<std::string>& sites, std::string_view site) {
    return std::ranges::find(sites, site) != sites.end();
}

void erase_value(std::vector<std::string>& values, std::string_view value) {
    std::erase_if(values, [&](const std::string& v) { return v == value; });
}

// Removes the site from the agent's manual set, the set's key with it once empty.
bool drop_manual(SitesFile& file, const std::string& agent, std::string_view site) {
    auto it = file.manual.find(agent);
    if (it == file.manual.end()) return false;
    const auto before = it->second.size();
    erase_value(it->second, site);
    const bool removed = it->second.size() != before;
    if (it->second.empty()) file.manual.erase(it);
    return removed;
}

} // namespace

std::vector<std::string> BrowserManager::effective_of(const store::AgentConfig& agent, const Inner& inner) const {
    std::vector<std::string> out;
    if (inner.error || !agent.browser_enabled || inner.cut_pending) return out;
    for (const auto& entry : agent.browser_sites) {
        auto normal = site::normalize_site(entry);
        if (!normal || *normal != entry) continue;
        if (copies_ && !lists(inner.file.sites, entry)) continue;
        out.push_back(entry);
    }
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
}

std::vector<std::string> BrowserManager::effective_sites(std::string_view agent) {
    auto state = lock();
    auto record = store::get(home(), agent);
    if (!record) return {};
    return effective_of(*record, state.inner);
}

void BrowserManager::push_agent(const Inner& inner, std::string_view agent) {
    auto record = store::get(home(), agent);
    if (!record) return;
    const auto sites = effective_of(*record, inner);
    // A snapshot: the backend may keep the lookup, and must not reach back under the state lock.
    std::map<std::string, std::vector<CdpCookie>> cookies;
    if (inner.vault) {
        for (const auto& site : sites) {
            auto it = inner.vault->site_copies().find(site);
            if (it == inner.vault->site_copies().end()) continue;
            auto& out = cookies[site];
            for (const auto& c : it->second.cookies) out.push_back(from_plain(c));
        }
    }
    CookieLookup lookup = [cookies = std::move(cookies)](const std::string& site) {
        auto it = cookies.find(site);
        return std::optional<std::vector<CdpCookie>>(it == cookies.end() ? std::vector<CdpCookie>{} : it->second);
    };
    if (auto pushed = backend_->set_agent_sites(std::string(agent), sites, lookup); !pushed)
        common::log::warn("navigateur: sites de l'agent non appliqués au navigateur",
                          {{"agent", agent}, {"error", pushed.error()}});
}

void BrowserManager::push_all() {
    auto state = lock();
    if (state->error) return;
    std::size_t pushed = 0;
    for (const auto& agent : listed_agents(home())) {
        if (!agent.browser_enabled) continue;
        push_agent(state.inner, agent.id);
        ++pushed;
    }
    common::log::info("navigateur: sites des agents repoussés au navigateur",
                      {{"agents", pushed}, {"backend", common::log::Bare{std::string(backend_->kind())}}});
}

std::expected<void, common::Error> BrowserManager::grant_inner(std::string_view agent, std::string_view site) {
    auto normal = site::normalize_site(site);
    if (!normal || *normal != site) return std::unexpected(common::Error::invalid("site non normalisé ou refusé"));
    auto state = lock();
    if (state->error) return std::unexpected(common::Error::busy(detail::unavailable(*state->error)));
    if (state->cut_pending)
        return std::unexpected(common::Error::forbidden("coupure générale en cours : aucun site accordé"));
    auto record = store::get(home(), agent);
    if (!record) return std::unexpected(common::Error::forbidden(record.error().text));
    if (!record->browser_enabled) return std::unexpected(common::Error::forbidden("navigateur désactivé pour cet agent"));
    auto registry = approvals();
    if (!registry) return std::unexpected(common::Error::forbidden("aucune validation humaine"));
    const std::string target = "browser-site:" + std::string(site);
    const std::string digest = common::crypto::hex(common::crypto::sha256(site));
    if (auto spent = registry->consume_grant(agent, target, "", digest, now_ms()); !spent)
        return std::unexpected(common::Error::forbidden(spent.error()));
    // grant_locked releases the lock itself once it has pushed.
    if (auto granted = grant_locked(state, agent, site); !granted)
        return std::unexpected(common::Error::io(granted.error()));
    return {};
}

std::expected<void, std::string> BrowserManager::grant_locked(State& state, std::string_view agent,
                                                              std::string_view site) {
    const SitesFile backup = state->file;
    SitesFile next = state->file;
    if (!lists(next.sites, site)) {
        next.sites.emplace_back(site);
        std::ranges::sort(next.sites);
    }
    next.refusals.erase(detail::refusal_key(agent, site));
    next.version = next_version(next.version, now_ms());
    if (auto written = persist(next); !written) {
        state.lock.unlock();
        return written;
    }
    state->file = std::move(next);
    auto updated = store::update(home(), agent, [&](store::AgentConfig& a) -> std::expected<void, std::string> {
        if (!a.browser_enabled) return std::unexpected(std::string("navigateur désactivé pour cet agent"));
        if (!lists(a.browser_sites, site)) {
            a.browser_sites.emplace_back(site);
            std::ranges::sort(a.browser_sites);
        }
        return {};
    });
    if (updated) {
        push_agent(state.inner, agent);
        const auto version = state->file.version;
        state.lock.unlock();
        common::log::info("navigateur: site accordé à l'agent", {{"agent", agent}, {"site", site}, {"version", version}});
        emit(version);
        return {};
    }
    const std::string why = updated.error().into_message();
    SitesFile restored = backup;
    restored.version = next_version(state->file.version, now_ms());
    if (auto written = persist(restored); written) state->file = std::move(restored);
    else
        common::log::error("navigateur: liste non remise après un accord raté",
                           {{"site", site}, {"error", written.error()}});
    common::log::warn("navigateur: accord annulé (agent non écrit)", {{"agent", agent}, {"site", site}, {"error", why}});
    state.lock.unlock();
    return std::unexpected(why);
}

std::expected<void, std::string> BrowserManager::set_enabled(std::string_view agent, bool on) {
    std::uint64_t version = 0;
    {
        auto state = lock();
        auto updated = store::update(home(), agent, [&](store::AgentConfig& a) { a.browser_enabled = on; });
        if (!updated) return std::unexpected(updated.error().into_message());
        if (on) push_agent(state.inner, agent);
        else backend_->forget_agent(std::string(agent));
        version = state->file.version;
    }
    common::log::info("navigateur: interrupteur de l'agent", {{"agent", agent}, {"enabled", on}});
    emit(version);
    return {};
}

std::expected<void, std::string> BrowserManager::remove_site(std::string_view site, std::string_view by) {
    std::vector<std::string> errors;
    std::vector<std::string> changed;
    std::vector<permissions::Pending> voided;
    std::uint64_t version = 0;
    {
        auto state = lock();
        if (state->error) return std::unexpected(detail::unavailable(*state->error));
        for (const auto& agent : listed_agents(home())) {
            if (!lists(agent.browser_sites, site)) continue;
            auto updated = store::update(home(), agent.id, [&](store::AgentConfig& a) { erase_value(a.browser_sites, site); });
            if (updated) changed.push_back(agent.id);
            else errors.push_back(updated.error().into_message());
        }
        SitesFile next = state->file;
        erase_value(next.sites, site);
        next.rejected.erase(std::string(site));
        for (auto it = next.manual.begin(); it != next.manual.end();) {
            erase_value(it->second, site);
            it = it->second.empty() ? next.manual.erase(it) : std::next(it);
        }
        next.version = next_version(next.version, now_ms());
        if (state->vault)
            if (auto removed = state->vault->remove_site(site); !removed) errors.push_back(removed.error().text());
        if (auto written = persist(next); !written) errors.push_back(written.error());
        // The withdrawal stands even unwritten: memory must not keep what the owner took back.
        state->file = std::move(next);
        for (const auto& id : changed) push_agent(state.inner, id);
        voided = void_requests(std::string(site));
        version = state->file.version;
    }
    deny_voided(std::move(voided));
    common::log::info("navigateur: site retiré de la machine", {{"site", site},
                                                                {"by", by},
                                                                {"agents", changed.size()},
                                                                {"errors", errors.size()},
                                                                {"version", version}});
    emit(version);
    if (errors.empty()) return {};
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : " ; ") + e;
    return std::unexpected(joined);
}

std::expected<void, std::string> BrowserManager::revoke_agent_site(std::string_view agent, std::string_view site) {
    std::optional<std::string> kept;
    bool had = false;
    std::uint64_t version = 0;
    {
        auto state = lock();
        if (state->error) return std::unexpected(detail::unavailable(*state->error));
        auto updated = store::update(home(), agent, [&](store::AgentConfig& a) {
            const auto before = a.browser_sites.size();
            erase_value(a.browser_sites, site);
            return a.browser_sites.size() != before;
        });
        if (!updated) return std::unexpected(updated.error().into_message());
        had = *updated;
        if (auto dropped = drop_unused(state.inner); !dropped) kept = dropped.error();
        const bool manual_changed = drop_manual(state->file, std::string(agent), site);
        if (had || manual_changed) {
            SitesFile next = state->file;
            next.version = next_version(next.version, now_ms());
            if (auto written = persist(next); !written) return std::unexpected(written.error());
            state->file = std::move(next);
        }
        push_agent(state.inner, agent);
        version = state->file.version;
    }
    common::log::info("navigateur: site retiré pour l'agent",
                      {{"agent", agent}, {"site", site}, {"had", had}, {"version", version}});
    emit(version);
    if (kept) return std::unexpected(*kept);
    return {};
}

std::expected<void, std::string> BrowserManager::agent_removed(std::string_view agent) {
    std::expected<void, std::string> outcome;
    std::uint64_t before = 0, after = 0;
    {
        auto state = lock();
        backend_->forget_agent(std::string(agent));
        if (state->error) return {};
        if (auto it = state->file.manual.find(std::string(agent)); it != state->file.manual.end()) {
            const bool had_sites = !it->second.empty();
            state->file.manual.erase(it);
            if (had_sites)
                if (auto written = persist(state->file); !written) return std::unexpected(written.error());
        }
        before = state->file.version;
        outcome = drop_unused(state.inner);
        after = state->file.version;
    }
    common::log::info("navigateur: agent supprimé oublié", {{"agent", agent}});
    if (after != before) emit(after);
    return outcome;
}

std::expected<void, std::string> BrowserManager::drop_unused(Inner& inner) {
    std::set<std::string, std::less<>> used;
    for (const auto& agent : listed_agents(home()))
        for (const auto& s : agent.browser_sites) used.insert(s);
    std::vector<std::string> unused;
    for (const auto& s : inner.file.sites)
        if (!used.contains(s)) unused.push_back(s);
    if (unused.empty()) return {};
    SitesFile next = inner.file;
    std::optional<std::string> vault_error;
    for (const auto& s : unused) {
        erase_value(next.sites, s);
        next.rejected.erase(s);
        if (inner.vault) {
            if (auto removed = inner.vault->remove_site(s); !removed) {
                common::log::warn("navigateur: site non retiré du coffre", {{"site", s}, {"error", removed.error().text()}});
                vault_error = removed.error().text();
            }
        }
        common::log::info("navigateur: plus aucun agent n'utilise ce site — retiré de la liste et du coffre", {{"site", s}});
    }
    next.version = next_version(next.version, now_ms());
    if (auto written = persist(next); !written) return std::unexpected(written.error());
    inner.file = std::move(next);
    if (vault_error) return std::unexpected(*vault_error);
    return {};
}

common::json::Json BrowserManager::status() {
    using common::json::Json;
    auto state = lock();
    const std::int64_t now = now_ms();
    const auto agents = listed_agents(home());
    const RepairStatus repair = repair_status(state_dir_);
    const auto ready = backend_->ready();
    const Inner& inner = state.inner;

    Json agents_view = Json::array();
    for (const auto& a : agents) {
        Json autonomous = Json::array();
        for (const auto& s : effective_of(a, inner))
            if (!inner.file.is_manual(a.id, s)) autonomous.push_back(s);
        agents_view.push_back(Json{{"autonomous", std::move(autonomous)},
                                   {"enabled", a.browser_enabled},
                                   {"id", a.id},
                                   {"sites", a.browser_sites}});
    }
    Json refused = Json::array();
    for (const auto& [key, until] : inner.file.refusals) {
        const auto bar = key.find('|');
        if (bar == std::string::npos || until <= now) continue;
        refused.push_back(Json{{"agent", key.substr(0, bar)}, {"site", key.substr(bar + 1)}, {"until_ms", until}});
    }
    std::vector<std::string> ordered = inner.file.sites;
    std::ranges::sort(ordered);
    Json sites_view = Json::array();
    for (const auto& s : ordered) {
        Json holders = Json::array();
        for (const auto& a : agents)
            if (lists(a.browser_sites, s)) holders.push_back(a.id);
        const SiteCopy* copy = nullptr;
        if (inner.vault)
            if (auto it = inner.vault->site_copies().find(s); it != inner.vault->site_copies().end()) copy = &it->second;
        auto rejected = inner.file.rejected.find(s);
        std::string_view shown = "waiting_copy";
        if (rejected != inner.file.rejected.end()) shown = "rejected";
        else if (!copies_) shown = "ok";
        else if (copy && now - copy->issued_ms > 86'400'000) shown = "stale";
        else if (copy) shown = "ok";
        sites_view.push_back(Json{{"agents", std::move(holders)},
                                  {"cookies", copy ? copy->cookies.size() : 0},
                                  {"last_copy_ms", copy ? Json(copy->issued_ms) : Json(nullptr)},
                                  {"rejected_ms", rejected != inner.file.rejected.end() ? Json(rejected->second) : Json(nullptr)},
                                  {"site", s},
                                  {"status", shown}});
    }
    Json error = nullptr;
    if (inner.error) error = *inner.error;
    else if (!ready) error = ready.error().text;
    return Json{{"agents", std::move(agents_view)},
                {"backend", std::string(backend_->kind())},
                {"copies", copies_},
                {"cut_pending", inner.cut_pending},
                {"error", std::move(error)},
                {"kid", inner.transport ? Json(inner.transport->kid()) : Json(nullptr)},
                {"needs_repair_pairing", repair.needs_repair_pairing},
                {"ready", ready.has_value() && !inner.error},
                {"refused", std::move(refused)},
                {"repair_reasons", repair.reasons},
                {"sites", std::move(sites_view)},
                {"version", inner.file.version}};
}

} // namespace dudove::browser::sites
