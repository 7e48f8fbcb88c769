// Sealed cookie copies: checked by their routing fields only, queued, and delivered unopened to
// the daemon owning their transport key.
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/json.hpp"
#include "browser_relay/browser_sync.hpp"

namespace app::browser_relay::browser_sync {

namespace {

// A member that is a string and differs from `expected`; absent or other members are not compared.
bool differs(const json& sealed, std::string_view key, std::string_view expected) {
    const auto it = sealed.find(key);
    return it != sealed.end() && it->is_string() && it->get<std::string>() != expected;
}

std::int64_t unix_ms(const common::Clock& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

} // namespace

std::string string_of(const json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_of(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
}

bool kid_ok(std::string_view text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool pub_ok(std::string_view pub) {
    if (pub.size() != 88) return false;
    for (char c : pub)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '='))
            return false;
    return true;
}

std::string kid_log(std::string_view kid) { return kid_ok(kid) ? std::string(kid) : std::string("<invalide>"); }

std::string site_log(std::string_view site) {
    std::string out;
    for (char c : site) {
        if (out.size() == 253) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') out += c;
    }
    return out;
}

void on_snapshot(Sync& sync, Io& io, const json& payload) {
    const std::string kid = string_of(payload, "kid");
    const std::string site = string_of(payload, "site");
    const std::string kid_text = kid_log(kid), site_text = site_log(site);
    {
        std::lock_guard lock(sync.state_mu);
        State& st = sync.state;
        if (!st.kid_machines.contains(kid)) {
            log::warn(LOG, "copie d'une machine inconnue : jetée", {{"kid", kid_text}, {"site", site_text}});
            if (!st.kid_machines.empty() && st.pending_cuts.empty()) st.unknown_kid = true;
            return;
        }
        const auto sealed = payload.is_object() ? payload.find("sealed") : payload.end();
        if (site.empty() || !payload.is_object() || sealed == payload.end() || !sealed->is_object() ||
            differs(*sealed, "kid", kid) || differs(*sealed, "site", site)) {
            log::warn(LOG, "copie mal formée : jetée", {{"kid", kid_text}, {"site", site_text}});
            return;
        }
        if (const auto sid = sealed->find("sid"); sid != sealed->end() && sid->is_string() && st.paired &&
                                                  sid->get<std::string>() != st.paired->sid) {
            log::warn(LOG, "copie d'une extension non appairée : jetée", {{"kid", kid_text}, {"site", site_text}});
            return;
        }
    }
    log::info(LOG, "copie scellée reçue", {{"kid", kid_text}, {"site", site_text}});
    io.pending_copies[{kid, site}] = Queued{payload["sealed"], 0};
}

void forward(Sync& sync, Io& io) {
    std::vector<CopyKey> keys;
    keys.reserve(io.pending_copies.size());
    for (const auto& [key, queued] : io.pending_copies) keys.push_back(key);
    for (const auto& key : keys) {
        const auto queued = io.pending_copies.find(key);
        if (queued == io.pending_copies.end()) continue;
        const json sealed = queued->second.sealed;
        const std::uint32_t attempts = queued->second.attempts;
        const auto& [kid, site] = key;
        std::string machine;
        {
            std::lock_guard lock(sync.state_mu);
            if (const auto owner = sync.state.kid_machines.find(kid); owner != sync.state.kid_machines.end())
                machine = owner->second;
        }
        if (machine.empty()) {
            log::warn(LOG, "copie d'une machine retirée : jetée", {{"kid", kid_log(kid)}, {"site", site_log(site)}});
            io.pending_copies.erase(key);
            continue;
        }
        const std::size_t bytes = common::json::compact(sealed).size();
        const auto reply = sync.dudoves->call(machine, "PUT", "/browser/cookies", sealed, sync.timing.copy_call);
        const std::uint16_t status = reply ? reply->status : 0;
        log::info(LOG, "copie relayée", {{"machine", machine}, {"site", site_log(site)}, {"status", status}, {"bytes", bytes}});
        io.forward_status[key] = status;

        std::lock_guard lock(sync.state_mu);
        MachineSync& line = sync.state.machine(machine);
        if (status >= 200 && status <= 299) {
            line.last_push_ms = unix_ms(*sync.clock);
            line.last_error.reset();
            io.pending_copies.erase(key);
        } else if (status == 409 || status == 410) {
            io.pending_copies.erase(key);
        } else {
            line.last_error = status == 0 ? std::string("dudove injoignable") : fmt::format("copie refusée ({})", status);
            if (attempts + 1 < 3) {
                io.pending_copies[key].attempts = attempts + 1;
            } else {
                log::warn(LOG, fmt::format("copie abandonnée après {} essais", 3),
                          {{"machine", machine}, {"site", site_log(site)}, {"status", status}});
                io.pending_copies.erase(key);
            }
        }
    }
}

} // namespace app::browser_relay::browser_sync
