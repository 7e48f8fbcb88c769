// The owner's commands on the relay: pairing, status, an immediate copy and a wake-up.
#include <thread>

#include "base/log.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "browser_relay/browser_sync.hpp"
#include "browser_relay/extension.hpp"

namespace app::browser_relay::browser_sync {

namespace {

const json* extension_of(const json& health) {
    if (!health.is_object()) return nullptr;
    const auto it = health.find("extension");
    return it != health.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> maybe_text(const json* obj, std::string_view key) {
    if (!obj) return std::nullopt;
    const auto it = obj->find(key);
    if (it == obj->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The version in the written-out extension's manifest.json.
std::optional<std::string> disk_version() {
    auto dir = extension::extension_dir();
    if (!dir) return std::nullopt;
    auto text = common::file::read(fs::path(*dir) / "manifest.json", {.max_bytes = 1 << 20});
    if (!text) return std::nullopt;
    auto manifest = common::json::parse(*text);
    if (!manifest) return std::nullopt;
    return maybe_text(&*manifest, "version");
}

// What decides an immediate copy once its round and the reading after it are done; none is success.
std::optional<std::string> copy_outcome(const Io& io, const State& st, const std::string& machine, const std::string& site,
                                        std::optional<std::string>& kid_out) {
    if (st.foreign_extension) return "wrong_extension";
    if (!io.copy_answer) return st.bridge_linked ? "not_run" : "bridge";
    if (!io.copy_answer->has_value()) return io.copy_answer->error().text;
    std::string kid;
    for (const auto& [k, m] : st.kid_machines)
        if (m == machine) kid = k;
    if (kid.empty()) return "not_listed";
    kid_out = kid;
    const json& answer = **io.copy_answer;
    const auto results = answer.is_object() ? answer.find("results") : answer.end();
    if (!answer.is_object() || results == answer.end() || !results->is_array()) return "not_listed";
    const json* item = nullptr;
    for (const auto& r : *results)
        if (maybe_text(&r, "kid") == kid && maybe_text(&r, "site") == site) {
            item = &r;
            break;
        }
    if (!item) return "not_listed";
    if (!item->contains("ok") || (*item)["ok"] != true) return "copy_failed";
    const auto status = io.forward_status.find({kid, site});
    if (status == io.forward_status.end()) return std::nullopt;
    if (status->second == 0) return "unreachable";
    if ((status->second >= 200 && status->second <= 299) || status->second == 409) return std::nullopt;
    return "machine_refused";
}

} // namespace

ordered_json SyncStatus::to_json() const {
    ordered_json lines = ordered_json::array();
    for (const auto& m : machines) lines.push_back(m.to_json());
    return {{"bridge", bridge},
            {"bridge_http", bridge_http},
            {"bridge_protocol", common::json::or_null(bridge_protocol)},
            {"extension_connected", extension_connected},
            {"extension_version", common::json::or_null(extension_version)},
            {"extension_disk_version", common::json::or_null(extension_disk_version)},
            {"cookies_cap", cookies_cap},
            {"paired_sid", common::json::or_null(paired_sid)},
            {"extension_sid", common::json::or_null(extension_sid)},
            {"alert", common::json::or_null(alert)},
            {"machines", lines},
            {"app_fingerprint", common::json::or_null(app_fingerprint)}};
}

std::expected<std::string, common::Error> pair(Sync& sync) {
    auto health = sync.health();
    if (!health) return std::unexpected(common::Error::upstream("pont du navigateur injoignable"));
    const json* extension = extension_of(*health);
    const auto sid = maybe_text(extension, "sid");
    const auto sign_pub = maybe_text(extension, "sign_pub");
    if (!sid || !sign_pub)
        return std::unexpected(common::Error::upstream("extension Chrome non reliée, ou trop ancienne pour la copie (recharge-la)"));
    if (!kid_ok(*sid) || !pub_ok(*sign_pub)) return std::unexpected(common::Error::upstream("clé d'extension illisible"));
    {
        std::lock_guard lock(sync.state_mu);
        State& st = sync.state;
        st.paired = Paired{*sid, *sign_pub};
        st.foreign_extension = false;
        if (st.alert == FOREIGN_ALERT) st.alert.reset();
        save(sync.dir, st);
        st.copy_requested = true;
        st.offer_app_key = true;
    }
    log::warn(LOG, "extension appairée par le propriétaire — copie demandée au prochain tour", {{"sid", *sid}});
    kick(sync);
    return *sid;
}

void offer_app_key(Sync& sync, Io& io) {
    {
        std::lock_guard lock(sync.state_mu);
        if (!sync.state.offer_app_key || !sync.signer || !io.socket) return;
        sync.state.offer_app_key = false;
    }
    const std::string& fingerprint = sync.signer->fingerprint();
    auto answer = order(sync, io, "cookie_sync_pair", {{"app_pub", sync.signer->public_text()}});
    if (!answer) {
        log::warn(LOG, "clé de l'app non proposée à l'extension — nouvel essai au prochain tour", {{"error", answer.error()}});
        std::lock_guard lock(sync.state_mu);
        sync.state.offer_app_key = true;
    } else if (answer->is_object() && answer->contains("paired") && (*answer)["paired"] == true) {
        log::info(LOG, "extension déjà appairée à cette app", {{"fingerprint", fingerprint}});
    } else {
        log::warn(LOG, "clé de l'app proposée à l'extension — à confirmer dans Chrome", {{"fingerprint", fingerprint}});
    }
}

SyncStatus status(Sync& sync, const std::optional<std::string>& disk) {
    SyncStatus out;
    if (auto health = sync.health(); health && health->is_object()) {
        out.bridge_http = true;
        const json* extension = extension_of(*health);
        if (const auto p = health->find("protocol"); p != health->end() && p->is_number_integer() && p->get<std::int64_t>() >= 0)
            out.bridge_protocol = p->get<std::uint64_t>();
        const auto connected = health->find("extensionConnected");
        out.extension_connected = extension || (connected != health->end() && *connected == true);
        out.extension_version = maybe_text(extension, "version");
        out.extension_sid = maybe_text(extension, "sid");
        if (extension)
            if (const auto caps = extension->find("caps"); caps != extension->end() && caps->is_array())
                for (const auto& cap : *caps)
                    if (cap == "cookies") out.cookies_cap = true;
    }
    {
        std::lock_guard lock(sync.state_mu);
        State& st = sync.state;
        auto lines = st.machines;
        for (const auto& [machine, label] : st.pending_cuts) {
            auto& line = lines[machine];
            line.machine = machine;
            line.cut_pending = true;
        }
        for (auto& [id, line] : lines) out.machines.push_back(std::move(line));
        out.bridge = st.bridge_linked;
        if (st.paired) out.paired_sid = st.paired->sid;
        out.alert = st.alert;
    }
    out.extension_disk_version = disk;
    if (sync.signer) out.app_fingerprint = sync.signer->fingerprint();
    log::debug(LOG, "état du relais lu");
    return out;
}

std::optional<std::string> copy_now(Sync& sync, const std::string& machine, const std::string& site) {
    log::info(LOG, "copie immédiate demandée par le propriétaire", {{"machine", machine}, {"site", site_log(site)}});
    {
        std::lock_guard lock(sync.state_mu);
        if (!sync.state.paired) {
            log::warn(LOG, "copie immédiate refusée : extension non appairée");
            return "unpaired";
        }
    }
    // Cleared before the request is set: a relay cycle that takes the request in between
    // records its own answer, which is then this copy's.
    {
        std::lock_guard io(sync.io_mu);
        sync.io.copy_answer.reset();
        sync.io.forward_status.clear();
    }
    {
        std::lock_guard lock(sync.state_mu);
        sync.state.copy_requested = true;
    }
    tick(sync);
    std::optional<std::string> code;
    {
        std::lock_guard io_lock(sync.io_mu);
        Io& io = sync.io;
        // A copy the extension made reaches a daemon within one delivery's time, or it is late:
        // reporting success before any daemon saw it would be a lie.
        const auto deadline = std::chrono::steady_clock::now() + sync.timing.copy_delivery;
        for (;;) {
            pump(sync, io, milliseconds{500});
            forward(sync, io);
            std::optional<std::string> kid;
            {
                std::lock_guard lock(sync.state_mu);
                code = copy_outcome(io, sync.state, machine, site, kid);
            }
            const bool awaiting = !code && kid && !io.forward_status.contains({*kid, site});
            if (!awaiting) break;
            if (std::chrono::steady_clock::now() >= deadline || !io.socket) {
                code = "timeout";
                break;
            }
        }
    }
    if (code)
        log::warn(LOG, "copie immédiate ratée", {{"machine", machine}, {"site", site_log(site)}, {"code", *code}});
    else
        log::info(LOG, "copie immédiate faite", {{"machine", machine}, {"site", site_log(site)}});
    return code;
}

std::expected<std::string, common::Error> pair(Relay& relay) {
    auto sync = shared(relay);
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    return pair(*sync);
}

std::expected<SyncStatus, common::Error> status(Relay& relay) {
    auto sync = shared(relay);
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    return status(*sync, disk_version());
}

std::expected<std::optional<std::string>, common::Error> copy_now(Relay& relay, const std::string& machine,
                                                                  const std::string& site) {
    auto sync = shared(relay);
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    return copy_now(*sync, machine, site);
}

std::expected<void, common::Error> refresh_now(Relay& relay) {
    auto sync = shared(relay);
    if (!sync) return std::unexpected(common::Error::conflict(std::string(NOT_STARTED)));
    kick(*sync);
    return {};
}

} // namespace app::browser_relay::browser_sync
