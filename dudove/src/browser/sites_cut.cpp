// The general cut that withdraws every site and every copied session at once, the intake of the
// sealed copies the owner's extension sends, and what the app's cookie relay reads.
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser/files.hpp"
#include "browser/site.hpp"
#include "browser/sites.hpp"
#include "browser/sites_detail.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "store/store.hpp"

namespace dudove::browser::sites {

namespace {

constexpr std::string_view AUTO_RETRY = "reprise-auto";

bool record_exists(const home::Home& home, const std::string& id) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(store::agent_json_path(home, id), ec));
}

std::string joined(const std::vector<std::string>& errors) {
    std::string out;
    for (const auto& e : errors) out += (out.empty() ? "" : " ; ") + e;
    return out;
}

} // namespace

std::expected<void, std::string> BrowserManager::cut_all(std::string_view by) {
    std::vector<std::string> errors;
    std::vector<permissions::Pending> voided;
    std::size_t emptied = 0;
    std::uint64_t version = 0;
    const home::Home home_dir = home();
    {
        auto state = lock();
        const std::int64_t now = now_ms();
        state->cut_pending = true;

        auto marked = [&]() -> std::expected<void, std::string> {
            if (auto dir = ensure_dir(state_dir_, true); !dir) return std::unexpected(dir.error().text);
            common::json::Ordered marker;
            marker["by"] = std::string(by);
            marker["ms"] = now;
            return home::write_private_via(state_dir_ / "cut.json", state_dir_ / "cut.json.tmp",
                                           common::json::pretty(marker));
        }();
        if (!marked) {
            errors.push_back(fmt::format("marqueur de coupure non écrit ({})", marked.error()));
            // Without the marker a restart would not know: no agent keeps its browser on.
            for (const auto& id : agent_ids(home_dir.root, errors)) {
                if (!record_exists(home_dir, id)) continue;
                auto off = store::update(home_dir, id, [](store::AgentConfig& a) { a.browser_enabled = false; });
                if (!off) errors.push_back(fmt::format("agent {} non désactivé ({})", id, off.error().into_message()));
            }
            common::log::warn("navigateur: marqueur de coupure impossible — navigateur désactivé sur chaque agent");
        }

        if (!state->error && state->vault) {
            if (auto wiped = state->vault->wipe(); !wiped) errors.push_back(wiped.error().text());
        } else {
            errors.emplace_back("état du navigateur illisible");
            if (auto destroyed = destroy_file(state_dir_, state_dir_ / "vault.key"); !destroyed)
                errors.push_back(fmt::format("clé du coffre non détruite ({})", destroyed.error().text));
            SitesFile empty;
            empty.version = next_version(state->file.version, now);
            if (auto written = persist(empty); !written)
                errors.push_back(fmt::format("liste des sites non vidée ({})", written.error()));
        }

        for (const auto& id : agent_ids(home_dir.root, errors)) {
            if (!record_exists(home_dir, id)) continue;
            auto cleared = store::update(home_dir, id, [](store::AgentConfig& a) { a.browser_sites.clear(); });
            if (cleared) ++emptied;
            else errors.push_back(fmt::format("agent {} non vidé ({})", id, cleared.error().into_message()));
        }

        SitesFile next = state->file;
        next.sites.clear();
        next.rejected.clear();
        next.version = next_version(next.version, now);
        if (by != AUTO_RETRY) next.last_cut = LastCut{next.version, std::string(by), now};
        if (!state->error)
            if (auto written = persist(next); !written)
                errors.push_back(fmt::format("liste des sites non écrite ({})", written.error()));
        // The cut holds in memory whether or not it reached the disk.
        state->file = std::move(next);

        if (auto reset = backend_->reset_all(); !reset)
            errors.push_back(fmt::format("navigateur non remis à zéro ({})", reset.error().text));

        voided = void_requests(std::nullopt);

        if (errors.empty()) {
            if (::unlink((state_dir_ / "cut.json").c_str()) == 0 || errno == ENOENT) state->cut_pending = false;
            else errors.push_back(fmt::format("marqueur de coupure non retiré ({})", common::errno_text(errno)));
        }
        version = state->file.version;
    }

    deny_voided(std::move(voided));
    const bool complete = errors.empty();
    const std::optional<std::string> text = complete ? std::nullopt : std::optional(joined(errors));
    bool same = false;
    {
        std::lock_guard lock(cut_error_mu_);
        same = cut_error_ == text;
        cut_error_ = text;
    }
    if (complete)
        common::log::warn("navigateur: TOUTES les connexions copiées coupées",
                          {{"by", by}, {"agents", emptied}, {"version", version}});
    else if (same)
        common::log::info("navigateur: coupure toujours inachevée (mêmes erreurs)",
                          {{"by", by}, {"errors", errors.size()}, {"version", version}});
    else
        common::log::error("navigateur: coupure INACHEVÉE — tout reste coupé, nouvel essai automatique",
                           {{"by", by}, {"agents", emptied}, {"errors", *text}, {"version", version}});
    emit(version);
    {
        std::lock_guard lock(mu_);
        if (bus_) bus_->emit(events::Event{events::Event::BrowserCutAll{version, std::string(by), complete}});
    }
    if (complete) return {};
    return std::unexpected(*text);
}

bool BrowserManager::cut_pending() { return lock()->cut_pending; }

bool BrowserManager::retry_cut_if_pending_at(std::int64_t now) {
    if (!cut_pending()) return false;
    {
        std::lock_guard lock(retry_mu_);
        if (now < retry_.next_ms) return false;
    }
    common::log::info("navigateur: coupure inachevée — nouvel essai");
    const bool done = cut_all(AUTO_RETRY).has_value();
    std::lock_guard lock(retry_mu_);
    if (done) {
        retry_ = {};
        return true;
    }
    retry_.delay_ms = retry_.delay_ms == 0 ? cut_retry_first_ms : std::min(retry_.delay_ms * 2, cut_retry_max_ms);
    retry_.next_ms = now + retry_.delay_ms;
    common::log::info("navigateur: prochain essai de coupure", {{"next_in_s", retry_.delay_ms / 1000}});
    return true;
}

common::json::Json BrowserManager::sync_config() {
    using common::json::Json;
    auto state = lock();
    const SitesFile& file = state->file;
    Json last_cut = nullptr;
    if (file.last_cut)
        last_cut = Json{{"by", file.last_cut->by}, {"ms", file.last_cut->ms}, {"version", file.last_cut->version}};
    if (!state->transport)
        return Json{{"cut_pending", state->cut_pending},
                    {"error", state->error ? *state->error : std::string()},
                    {"last_cut", std::move(last_cut)},
                    {"sites", Json::array()},
                    {"version", file.version}};
    Json pinned = Json::array();
    if (state->signers)
        for (const auto& [sid, key] : state->signers->pins()) pinned.push_back(sid);
    Json out{{"kid", state->transport->kid()},
             {"last_cut", std::move(last_cut)},
             {"pinned", std::move(pinned)},
             {"pub", state->transport->public_text()}};
    if (state->cut_pending) {
        const auto version = next_version(file.version, now_ms());
        common::log::warn("navigateur: config de copie vide (coupure inachevée)", {{"version", version}});
        out["cut_pending"] = true;
        out["sites"] = Json::array();
        out["version"] = version;
        return out;
    }
    std::vector<std::string> sites;
    if (copies_) {
        sites = file.sites;
        std::ranges::sort(sites);
    }
    common::log::info("navigateur: config de copie lue", {{"sites", sites.size()}, {"version", file.version}});
    out["cut_pending"] = false;
    out["sites"] = std::move(sites);
    out["version"] = file.version;
    return out;
}

std::expected<common::json::Json, common::Error> BrowserManager::ingest(const Sealed& copy) {
    using common::Error;
    auto state = lock();
    if (state->error) return std::unexpected(Error::busy(detail::unavailable(*state->error)));
    const auto& approved = state->file.sites;
    if (!copies_ || state->cut_pending || std::ranges::find(approved, copy.site) == approved.end()) {
        auto normal = site::normalize_site(copy.site);
        const std::string shown = normal && *normal == copy.site ? copy.site : std::string("<invalide>");
        common::log::warn("navigateur: copie refusée — site non copié", {{"site", shown}, {"copies", copies_}});
        return std::unexpected(Error::gone("site non copié (retiré ou jamais accepté)"));
    }
    if (!state->transport) return std::unexpected(Error::busy("clé de transport absente"));
    const std::int64_t now = now_ms();
    static const Signers no_signers{};
    auto cookies = state->transport->open(copy, state->signers ? *state->signers : no_signers, now);
    if (!cookies) return std::unexpected(Error::invalid(cookies.error().text));
    if (!state->vault) return std::unexpected(Error::busy("coffre absent"));
    auto accepted = state->vault->accept(copy.site, copy.issued_ms, *cookies, now);
    if (!accepted) {
        const auto& e = accepted.error();
        switch (e.kind) {
        case VaultError::Kind::Stale: return std::unexpected(Error::conflict(e.text()));
        case VaultError::Kind::Refused: return std::unexpected(Error::invalid(e.text()));
        case VaultError::Kind::Store: break;
        }
        return std::unexpected(Error::io(e.text()));
    }
    if (state->file.rejected.contains(copy.site)) {
        SitesFile next = state->file;
        next.rejected.erase(copy.site);
        if (auto written = persist(next); written) state->file = std::move(next);
        else common::log::warn("navigateur: rejet non effacé", {{"site", copy.site}, {"error", written.error()}});
    }
    std::size_t injected = 0;
    if (auto agents = store::list(home())) {
        for (const auto& agent : *agents) {
            const auto sites = effective_of(agent, state.inner);
            if (std::ranges::find(sites, copy.site) == sites.end()) continue;
            if (auto done = backend_->inject(agent.id, copy.site, accepted->changed); done) ++injected;
            else
                common::log::warn("navigateur: injection impossible",
                                  {{"agent", agent.id}, {"site", copy.site}, {"error", done.error().text}});
        }
    }
    common::log::info("navigateur: copie reçue", {{"site", copy.site},
                                                  {"kept", accepted->kept},
                                                  {"dropped", accepted->dropped},
                                                  {"changed", accepted->changed.size()},
                                                  {"agents", injected}});
    return common::json::Json{{"dropped", accepted->dropped}, {"kept", accepted->kept}, {"site", copy.site}};
}

std::expected<BrowserManager::Paired, std::string> BrowserManager::pair_extension(std::string_view sid,
                                                                                  std::string_view key_text) {
    auto state = lock();
    if (state->error) return std::unexpected(detail::unavailable(*state->error));
    if (!state->signers) return std::unexpected(detail::unavailable("clés d'extension absentes"));
    auto pinned = state->signers->pin(sid, key_text);
    if (!pinned) return std::unexpected(pinned.error().text);
    Paired paired{*pinned, 0};
    std::vector<std::string> others;
    for (const auto& [other, key] : state->signers->pins())
        if (other != sid) others.push_back(other);
    for (const auto& other : others) {
        auto dropped = state->signers->unpin(other);
        if (!dropped) return std::unexpected(dropped.error().text);
        if (*dropped) ++paired.dropped;
    }
    common::log::warn("navigateur: extension appairée par le propriétaire",
                      {{"sid", sid}, {"fresh", paired.fresh}, {"dropped", paired.dropped}});
    return paired;
}

} // namespace dudove::browser::sites
