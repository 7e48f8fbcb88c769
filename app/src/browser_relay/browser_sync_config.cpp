// The copy configuration the extension follows: built from every remote daemon's answer, pushed,
// audited once nine minutes pass without a push, and reset when the extension holds versions the
// app did not issue.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/text.hpp"
#include "browser_relay/browser_sync.hpp"
#include "link/machines.hpp"
#include "link/link_state.hpp"
#include "link/remote.hpp"

namespace app::browser_relay::browser_sync {

namespace {

bool usable(const json& answer) { return kid_ok(string_of(answer, "kid")) && pub_ok(string_of(answer, "pub")); }

std::vector<std::string> sorted_sites(const json& answer, bool unique) {
    std::vector<std::string> sites;
    const auto it = answer.is_object() ? answer.find("sites") : answer.end();
    if (answer.is_object() && it != answer.end() && it->is_array())
        for (const auto& site : *it)
            if (site.is_string()) sites.push_back(site.get<std::string>());
    std::sort(sites.begin(), sites.end());
    if (unique) sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    return sites;
}

std::uint64_t unix_now_ms(const Sync& sync) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, sync.clock->now_ms())); }

using Triple = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;

std::vector<Triple> triples(const json& list) {
    std::vector<Triple> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) out.emplace_back(string_of(item, "kid"), unsigned_of(item, "version").value_or(0), sorted_sites(item, false));
    std::sort(out.begin(), out.end());
    return out;
}

class CtxDudoves final : public Dudoves {
public:
    explicit CtxDudoves(std::shared_ptr<const link::LinkState> links) : links_(std::move(links)) {}

    std::expected<std::vector<std::string>, common::Error> vps() override {
        auto ctx = link::remote::Ctx::from_system(*links_);
        if (!ctx) return std::unexpected(std::move(ctx.error()));
        auto list = link::machines::load(ctx->machines_path);
        if (!list) return std::unexpected(std::move(list.error()));
        std::vector<std::string> ids;
        for (const auto& machine : *list)
            if (machine.id != "local") ids.push_back(machine.id);
        return ids;
    }

    std::expected<link::ApiReply, common::Error> call(const std::string& machine, std::string_view method, std::string_view path,
                                              const std::optional<json>& body, milliseconds limit) override {
        auto ctx = link::remote::Ctx::from_system(*links_);
        if (!ctx) return std::unexpected(std::move(ctx.error()));
        auto peer = ctx->peer(machine);
        if (!peer) return std::unexpected(std::move(peer.error()));
        auto reply = (*peer)->call(method, path, body, limit);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::move(*reply);
    }

private:
    std::shared_ptr<const link::LinkState> links_;
};

} // namespace

std::shared_ptr<Dudoves> ctx_dudoves(std::shared_ptr<const link::LinkState> links) {
    return std::make_shared<CtxDudoves>(std::move(links));
}

std::string reason_code(const common::Error& failed) {
    if (failed.kind == common::ErrorKind::busy) return "timeout";
    // Past our own failures, the text is the bridge's own refusal code.
    const std::string_view error = failed.text;
    if (error.starts_with("unauthenticated") || error.starts_with("extension_unverified")) return "app_unpaired";
    if (error.find("browser_not_connected") != std::string_view::npos) return "no_extension";
    if (error.find("timeout") != std::string_view::npos || error.find("timed out") != std::string_view::npos) return "timeout";
    return "bridge";
}

std::string refusal_code(std::string_view reason) {
    if (reason == "storage_failed") return "storage";
    if (reason == "public_suffix" || reason == "blocked_site" || reason == "syntax" || reason == "numeric_tld") return "blocked";
    if (reason == "app_unpaired" || reason == "app_key") return "app_unpaired";
    return "config_refused";
}

json build_config(Sync& sync, const Round& round) {
    const std::uint64_t now = unix_now_ms(sync);
    std::lock_guard lock(sync.state_mu);
    State& st = sync.state;
    json entries = json::array();
    std::map<std::string, std::string> kids;
    for (const auto& [machine, result] : round) {
        if (machine == "local") continue;
        MachineSync& line = st.machine(machine);
        std::optional<json> answer;
        if (!result) {
            line.last_error = std::string(common::text::take_scalars(result.error().text, 200));
        } else {
            line.cut_pending = result->is_object() && result->contains("cut_pending") && (*result)["cut_pending"] == true;
            if (usable(*result)) {
                line.last_error.reset();
                answer = *result;
            } else {
                line.last_error = "clé de transport absente sur cette machine";
            }
        }
        if (st.pending_cuts.contains(machine)) {
            st.last_configs.erase(machine);
            continue;
        }
        if (answer) {
            st.last_configs[machine] = *answer;
        } else if (auto kept = st.last_configs.find(machine); kept != st.last_configs.end()) {
            answer = kept->second;
        } else {
            continue;
        }
        const std::string kid = string_of(*answer, "kid");
        const std::string pub = string_of(*answer, "pub");
        if (kids.contains(kid)) {
            log::warn(LOG, "deux machines avec la même clé — la seconde est ignorée", {{"machine", machine}});
            continue;
        }
        if (entries.size() >= MAX_MACHINES) {
            log::warn(LOG, fmt::format("plus de {} VPS : machine non copiée", MAX_MACHINES), {{"machine", machine}});
            continue;
        }
        const auto sites = sorted_sites(*answer, true);
        line.sites = sites.size();
        std::string digest = pub + "|";
        for (std::size_t i = 0; i < sites.size(); ++i) digest += (i ? "," : "") + sites[i];
        KidState& kept = st.versions[kid];
        if (kept.digest != digest) {
            kept.digest = digest;
            kept.version = std::max(now, kept.version + 1);
        }
        // Keys in byte order: kid, pub, sites, version.
        entries.push_back(json{{"kid", kid}, {"pub", pub}, {"sites", sites}, {"version", kept.version}});
        kids[kid] = machine;
    }
    for (auto it = st.machines.begin(); it != st.machines.end();) {
        const bool listed = std::any_of(round.begin(), round.end(), [&](const auto& r) { return r.first == it->first; });
        it = listed ? std::next(it) : st.machines.erase(it);
    }
    st.kid_machines = std::move(kids);
    save(sync.dir, st);
    return {{"machines", entries}};
}

std::optional<std::string> push(Sync& sync, Io& io, const json& config) {
    auto answer = signed_order(sync, io, "cookie_sync_config", config);
    if (!answer) {
        log::warn(LOG, "config non poussée", {{"error", answer.error()}});
        std::lock_guard lock(sync.state_mu);
        sync.state.config_accepted = false;
        io.copy_answer = std::unexpected(common::Error::upstream(reason_code(answer.error())));
        // The bridge and the extension have not proved their keys to each other: pairing is due.
        if (io.copy_answer->error().text == "app_unpaired") sync.state.alert = std::string(APP_UNPAIRED_ALERT);
        return std::nullopt;
    }
    std::uint64_t configured_sites = 0;
    for (const auto& entry : config["machines"]) configured_sites += entry["sites"].size();
    log::info(LOG, "config de copie poussée",
              {{"reason", string_of(*answer, "reason")}, {"sites", answer->is_object() && answer->contains("sites") ? (*answer)["sites"].dump() : "null"},
               {"machines", config["machines"].size()}});
    std::unique_lock lock(sync.state_mu);
    State& st = sync.state;
    if (answer->is_object() && answer->contains("ok") && (*answer)["ok"] == true) {
        if (const auto sites = answer->find("sites"); sites != answer->end() && sites->is_number_integer() &&
                                                      !(sites->is_number_unsigned() && sites->get<std::uint64_t>() > INT64_MAX)) {
            const std::int64_t reported = sites->get<std::int64_t>();
            if (reported < 0 || static_cast<std::uint64_t>(reported) != configured_sites) return std::string("sites_count");
        }
        if (st.alert == STORAGE_ALERT || st.alert == APP_UNPAIRED_ALERT) st.alert.reset();
        st.config_accepted = true;
        st.accepted_config = config;
        lock.unlock();
        io.last_push_at = sync.clock->steady_now();
        auto now = order(sync, io, "cookie_sync_now", json::object());
        if (!now) {
            log::warn(LOG, "copie non demandée à l'extension", {{"error", now.error()}});
            io.copy_answer = std::unexpected(common::Error::upstream(reason_code(now.error())));
        } else {
            log::info(LOG, "copie demandée à l'extension");
            io.copy_answer = *now;
        }
        return std::nullopt;
    }
    st.config_accepted = false;
    const std::string reason = string_of(*answer, "reason");
    io.copy_answer = std::unexpected(common::Error::conflict(refusal_code(reason)));
    if (reason == "stale_version") {
        const std::string kid = string_of(*answer, "kid");
        const std::uint64_t seen = unsigned_of(*answer, "seen_version").value_or(0);
        if (auto it = st.versions.find(kid); it != st.versions.end()) {
            if (it->second.version < seen) return std::string("stale_version");
            it->second.digest.clear();
            return std::nullopt;
        }
        return seen > 0 ? std::optional<std::string>("stale_version") : std::nullopt;
    }
    if (reason == "storage_failed") {
        log::error(LOG, "l'extension n'a pas enregistré la config — alerte");
        st.alert = std::string(STORAGE_ALERT);
        return std::nullopt;
    }
    if (reason == "version_future") return std::string("version_future");
    if (reason == "app_unpaired" || reason == "app_key") {
        if (st.alert != APP_UNPAIRED_ALERT) log::error(LOG, "l'extension ne connaît pas la clé de cette app — appairage à refaire");
        st.alert = std::string(APP_UNPAIRED_ALERT);
    }
    return std::nullopt;
}

void push_empty(Sync& sync, Io& io) {
    io.pending_copies.clear();
    {
        std::lock_guard lock(sync.state_mu);
        State& st = sync.state;
        st.last_configs.clear();
        st.accepted_config.reset();
        st.config_accepted = false;
        for (auto& [kid, entry] : st.versions) entry.digest.clear();
        save(sync.dir, st);
    }
    ensure(sync, io);
    auto answer = signed_order(sync, io, "cookie_sync_config", json{{"machines", json::array()}});
    if (!answer)
        log::warn(LOG, "config vide non poussée — partira à la reconnexion", {{"error", answer.error()}});
    else if (answer->is_object() && answer->contains("ok") && (*answer)["ok"] == true)
        log::warn(LOG, "config vide poussée à l'extension");
    else
        log::warn(LOG, "config vide refusée par l'extension", {{"reason", string_of(*answer, "reason")}});
}

bool audit(Sync& sync, Io& io, const json& config) {
    auto answer = order(sync, io, "cookie_sync_state", json::object());
    if (!answer || !answer->is_object() || !answer->contains("machines") || !(*answer)["machines"].is_array()) return true;
    const json none = json::array();
    const json& configured = config.is_object() && config.contains("machines") ? config["machines"] : none;
    return triples((*answer)["machines"]) == triples(configured);
}

bool heal_foreign(Sync& sync, Io& io, std::string_view why) {
    const std::int64_t now = std::max<std::int64_t>(0, sync.clock->now_ms());
    {
        std::lock_guard lock(sync.state_mu);
        State& st = sync.state;
        st.alert = std::string(RESET_ALERT);
        st.unknown_kid = false;
        if (now - st.last_reset_ms < sync.timing.reset_spacing_ms) {
            log::warn(LOG, "clock_skew_or_foreign (remise à zéro déjà faite récemment)", {{"why", why}});
            return false;
        }
        st.last_reset_ms = now;
        for (auto& [kid, entry] : st.versions) {
            entry.digest.clear();
            entry.version = static_cast<std::uint64_t>(now);
        }
        st.accepted_config.reset();
        save(sync.dir, st);
    }
    log::error(LOG, "clock_skew_or_foreign : remise à zéro de la copie", {{"why", why}});
    if (auto sent = signed_order(sync, io, "cookie_sync_reset", json::object()); !sent)
        log::warn(LOG, "remise à zéro non envoyée", {{"error", sent.error()}});
    return true;
}

} // namespace app::browser_relay::browser_sync
