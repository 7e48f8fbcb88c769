// One cycle of the relay: link, identity of the extension, cuts, configuration, pinning, push.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "browser_relay/browser_sync.hpp"
#include "relay/proxy.hpp"

namespace app::browser_relay::browser_sync {

namespace {

// Step 3: who the bridge says is linked; true when it is new or changed.
bool note_extension(Sync& sync) {
    auto health = sync.health();
    if (!health) return false;
    const auto it = health->is_object() ? health->find("extension") : health->end();
    std::optional<Extension> now;
    if (health->is_object() && it != health->end() && !it->is_null())
        now = Extension{string_of(*it, "version"), string_of(*it, "sid")};
    std::lock_guard lock(sync.state_mu);
    State& st = sync.state;
    const bool changed = now && (!st.seen_extension || *st.seen_extension != *now);
    st.seen_extension = now;
    const std::string sid = now ? now->sid : std::string();
    if (sid.empty() || !st.paired || sid == st.paired->sid) {
        if (st.foreign_extension) {
            log::info(LOG, "extension appairée de retour");
            st.alert.reset();
        }
        st.foreign_extension = false;
    } else {
        if (!st.foreign_extension)
            log::error(LOG, "extension différente de celle appairée — alerte, aucun ré-épinglage", {{"sid", sid}});
        st.alert = std::string(FOREIGN_ALERT);
        st.foreign_extension = true;
    }
    return changed;
}

// Step 8: a cut seen on one machine goes to every other; true when one was relayed.
bool relay_cuts(Sync& sync, const std::vector<std::string>& machines, const Round& round) {
    bool relayed_any = false;
    for (const auto& [machine, result] : round) {
        if (!result) continue;
        const auto cut = result->is_object() ? result->find("last_cut") : result->end();
        if (!result->is_object() || cut == result->end()) continue;
        const auto version = unsigned_of(*cut, "version");
        if (!version) continue;
        const std::string by = string_of(*cut, "by");
        std::vector<std::string> targets;
        std::string label;
        {
            std::lock_guard lock(sync.state_mu);
            State& st = sync.state;
            if (auto seen = st.handled_cuts.find(machine); seen != st.handled_cuts.end() && seen->second >= *version)
                continue;
            const bool relay = (by == "app" && !st.pending_cuts.contains(machine)) || by.starts_with("telegram:");
            st.handled_cuts[machine] = *version;
            if (!relay) {
                save(sync.dir, st);
                log::info(LOG, "coupure non relayée (relais, reprise ou la nôtre)", {{"machine", machine}, {"by", by}});
                continue;
            }
            label = "relais:" + machine;
            for (const auto& other : machines) {
                if (other == machine) continue;
                targets.push_back(other);
                st.pending_cuts.try_emplace(other, label);
            }
            save_cuts(sync.dir, st);
            save(sync.dir, st);
        }
        log::warn(LOG, "coupure d'une machine — relayée aux autres", {{"machine", machine}, {"by", by}, {"version", *version}});
        for (const auto& target : targets) cut_done(sync, target, label, cut_one(sync, target, label), true);
        relayed_any = true;
    }
    return relayed_any;
}

std::vector<std::string> pinned_of(const json& config) {
    std::vector<std::string> out;
    const auto it = config.is_object() ? config.find("pinned") : config.end();
    if (!config.is_object() || it == config.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Step 9: every machine pins the paired extension's signing key.
void pin_everywhere(Sync& sync, const Round& round) {
    std::optional<Paired> paired;
    {
        std::lock_guard lock(sync.state_mu);
        paired = sync.state.paired;
    }
    if (!paired) return;
    for (const auto& [machine, result] : round) {
        if (!result || machine == "local") continue;
        const auto pinned = pinned_of(*result);
        if ((pinned.size() == 1 && pinned.front() == paired->sid) || !result->is_object() || !result->contains("kid"))
            continue;
        const json body = {{"sid", paired->sid}, {"sign_pub", paired->sign_pub}};
        // The daemon pins a signer only with the app's launch key: the token alone would let a
        // chat's process pin its own and have its sessions taken into the agents' browsers.
        const relay::proxy::Call call = [&](std::string_view m, std::string_view p, const std::optional<json>& b) {
            return sync.dudoves->call(machine, m, p, b, sync.timing.pair_call);
        };
        auto reply = relay::proxy::owner_request(call, machine, "POST", "/browser/pair", body);
        if (!reply) {
            log::warn(LOG, "épinglage impossible", {{"machine", machine}, {"error", reply.error()}});
        } else if (reply->status == 200) {
            log::info(LOG, "extension épinglée sur la machine — copie redemandée", {{"machine", machine}, {"sid", paired->sid}});
            std::lock_guard lock(sync.state_mu);
            sync.state.copy_requested = true;
        } else {
            log::warn(LOG, "épinglage refusé", {{"machine", machine}, {"status", reply->status}});
        }
    }
}

// Steps 11-14.
void push_if_needed(Sync& sync, const Round& round, bool newly_linked) {
    Io& io = sync.io;
    json config = build_config(sync, round);
    bool healed = false;
    bool unknown = false;
    {
        std::lock_guard lock(sync.state_mu);
        unknown = std::exchange(sync.state.unknown_kid, false);
    }
    if (unknown && heal_foreign(sync, io, "kid_inconnu")) {
        config = build_config(sync, round);
        healed = true;
    }
    const auto now = sync.clock->steady_now();
    const bool due = !io.last_push_at || now - *io.last_push_at > sync.timing.copy_due;
    bool wanted = healed || newly_linked || due;
    {
        std::lock_guard lock(sync.state_mu);
        const State& st = sync.state;
        if (!wanted)
            wanted = st.copy_requested || !st.config_accepted || !st.accepted_config || *st.accepted_config != config;
    }
    if (!wanted || !io.socket) return;
    bool requested = false;
    {
        std::lock_guard lock(sync.state_mu);
        requested = std::exchange(sync.state.copy_requested, false);
    }
    if (requested) log::info(LOG, "copie demandée hors changement de config");
    if (auto reason = push(sync, io, config)) {
        if (heal_foreign(sync, io, *reason)) push(sync, io, build_config(sync, round));
        return;
    }
    bool accepted = false;
    {
        std::lock_guard lock(sync.state_mu);
        accepted = sync.state.config_accepted;
    }
    if (due && accepted && !audit(sync, io, config) && heal_foreign(sync, io, "etat_different"))
        push(sync, io, build_config(sync, round));
}

} // namespace

void tick(Sync& sync) {
    std::lock_guard io_lock(sync.io_mu);
    Io& io = sync.io;
    bool newly_linked = ensure(sync, io);
    pump(sync, io, milliseconds{0});
    if (note_extension(sync)) newly_linked = true;
    offer_app_key(sync, io);
    retry_cuts(sync);

    auto vps = sync.dudoves->vps();
    if (!vps) {
        log::warn(LOG, "machines illisibles — tour sauté", {{"error", vps.error()}});
        return;
    }
    {
        std::lock_guard lock(sync.state_mu);
        std::size_t dropped = 0;
        for (auto it = sync.state.pending_cuts.begin(); it != sync.state.pending_cuts.end();) {
            if (it->first != "local" && std::find(vps->begin(), vps->end(), it->first) == vps->end()) {
                it = sync.state.pending_cuts.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        if (dropped > 0) {
            log::warn(LOG, "coupures oubliées : machine retirée", {{"dropped", dropped}});
            save_cuts(sync.dir, sync.state);
        }
    }

    std::vector<std::string> machines{"local"};
    machines.insert(machines.end(), vps->begin(), vps->end());
    Round round;
    for (const auto& machine : machines) {
        auto reply = sync.dudoves->call(machine, "GET", "/browser/sync-config", std::nullopt, sync.timing.config_read);
        std::expected<json, common::Error> result =
            !reply ? std::unexpected(reply.error())
            : reply->status == 200 ? std::expected<json, common::Error>(reply->body)
                                   : std::unexpected(common::Error::upstream(fmt::format("dudove répond {}", reply->status)));
        if (!result) log::debug(LOG, "config de copie illisible", {{"machine", machine}, {"error", result.error()}});
        round.emplace_back(machine, std::move(result));
    }

    if (relay_cuts(sync, machines, round)) {
        push_empty(sync, io);
        kick(sync);
        return;
    }
    pin_everywhere(sync, round);
    push_if_needed(sync, round, newly_linked);
    pump(sync, io, milliseconds{0});
    forward(sync, io);
}

} // namespace app::browser_relay::browser_sync
