// This machine's daemon agents put on the account chosen by hand: the daemon's quota guard is
// asked first, then every agent not on that account yet is moved. Remote machines are never
// touched; every outcome is a log line.
#include <algorithm>
#include <limits>

#include "accounts/accounts.hpp"
#include "accounts/accounts_rotation.hpp"
#include "base/log.hpp"
#include "link/link_state.hpp"
#include "link/remote.hpp"

namespace app::accounts {

namespace {

constexpr std::string_view LINK_LOG = "kestrune::accounts";
// Applies to each call on its own, not to the whole run: two reads and three moves can take up to
// five times this.
constexpr auto DAEMON_LIMIT = std::chrono::seconds(30);

// Accepts only characters that cannot split or extend a route, so a slash, dot or question mark
// fails. An empty id passes, because all_of is true for no characters; the caller tests for that
// itself.
bool plain_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

} // namespace

bool held_by_daemon(const nlohmann::json& quota, const std::string& account, std::int64_t now) {
    // A reply that is not a list, such as an error object, counts as no hold.
    if (!quota.is_array()) return false;
    for (const auto& entry : quota) {
        if (!entry.is_object()) continue;
        auto id = entry.find("account");
        // Entries for other accounts are skipped; the first match decides, and later entries for
        // the same account are not read.
        if (id == entry.end() || !id->is_string() || *id != account) continue;
        if (auto active = entry.find("active"); active != entry.end() && active->is_boolean() && active->get<bool>()) return true;
        auto until = entry.find("held_until");
        if (until == entry.end()) return false;
        // The parser stores non-negative numbers as unsigned, so a signed value here is negative
        // or was built in code. Both kinds are compared strictly: at now = 1000, 1001 holds and
        // 1000 does not.
        if (until->is_number_integer() && !until->is_number_unsigned()) return until->get<std::int64_t>() > now;
        if (until->is_number_unsigned())
            return until->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                   static_cast<std::int64_t>(until->get<std::uint64_t>()) > now;
        // Null, text or a fractional number gives no end time, so the account is not held.
        return false;
    }
    return false;
}

namespace {

std::string shown(const nlohmann::json& account) { return account.is_string() ? account.get<std::string>() : "null"; }

} // namespace

// Every early return leaves the agents on their current account. A later run compares them afresh,
// so agents already moved are skipped and failed ones are tried again.
void link_local_agents(const link::LinkState& links, std::string_view reason) {
    const common::Clock& clock = common::SystemClock::instance();
    const auto view = accounts_rotation::view(clock);
    if (!view.chosen) {
        log::info(LINK_LOG, "agents du Mac : compte automatique — rien à lier", {{"reason", reason}});
        return;
    }
    const std::string chosen = *view.chosen;
    const auto row = std::find_if(view.accounts.begin(), view.accounts.end(), [&](const auto& a) { return a.id == chosen; });
    const std::int64_t now = clock.now_ms();
    // Unlike pick, there is no fallback to another account: an unusable choice stops the run. The
    // machine login has has_token set, so only a limit or a daemon hold can stop it.
    const bool exhausted = row != view.accounts.end() && row->exhausted_until_ms && *row->exhausted_until_ms > now;
    const bool has_token = row != view.accounts.end() && row->has_token;
    if (exhausted || !has_token) {
        log::info(LINK_LOG, "agents du Mac : compte choisi inutilisable maintenant — non imposé",
                  {{"reason", reason}, {"account", chosen}, {"exhausted", exhausted}, {"has_token", has_token}});
        return;
    }
    auto shared = link::remote::Ctx::from_system(links);
    if (!shared) {
        log::warn(LINK_LOG, "agents du Mac : dudove injoignable — compte non lié", {{"reason", reason}, {"error", shared.error()}});
        return;
    }
    const link::remote::Ctx ctx = *shared;
    // Gets the peer anew for each request, so a failure to reach it comes back as that request's
    // error.
    auto call = [&](std::string_view method, const std::string& path,
                    const std::optional<nlohmann::json>& body) -> std::expected<link::ApiReply, common::Error> {
        auto peer = ctx.peer(std::nullopt);
        if (!peer) return std::unexpected(std::move(peer.error()));
        return (*peer)->call(method, path, body, DAEMON_LIMIT);
    };
    // A failed look at the guard does not stop the link; a hold does.
    if (auto quota = call("GET", "/quota", std::nullopt); quota && held_by_daemon(quota->body, chosen, now)) {
        log::info(LINK_LOG, "agents du Mac : compte choisi tenu par dudove (limite ou garde-fou) — non imposé",
                  {{"reason", reason}, {"account", chosen}});
        return;
    }
    auto listed = call("GET", "/agents", std::nullopt);
    if (!listed) {
        log::warn(LINK_LOG, "agents du Mac : dudove injoignable — compte non lié", {{"reason", reason}, {"error", listed.error()}});
        return;
    }
    if (listed->status != 200) {
        log::warn(LINK_LOG, "agents du Mac : liste refusée — compte non lié", {{"reason", reason}, {"status", listed->status}});
        return;
    }
    // This machine's keychain login is the daemon's own default login.
    const nlohmann::json target = chosen == accounts_rotation::MACHINE ? nlohmann::json(nullptr) : nlohmann::json(chosen);
    std::size_t moved = 0;
    // A body that is not a list is treated as no agents, so the run ends with a count of 0.
    const nlohmann::json agents = listed->body.is_array() ? listed->body : nlohmann::json::array();
    for (const auto& agent : agents) {
        if (!agent.is_object()) continue;
        auto id_it = agent.find("id");
        if (id_it == agent.end() || !id_it->is_string()) continue;
        const std::string id = *id_it;
        auto current = agent.find("account");
        // A missing account field equals null, the default login. With the machine login chosen,
        // an agent without the field is already in place; with account a chosen, it is moved.
        const nlohmann::json now_on = current == agent.end() ? nlohmann::json(nullptr) : *current;
        if (now_on == target) continue;
        // The id goes into a route path.
        if (id.empty() || !plain_id(id)) {
            log::warn(LINK_LOG, "agents du Mac : identifiant inattendu — ignoré", {{"agent", id}});
            continue;
        }
        auto patched = call("PATCH", "/agents/" + id, nlohmann::json{{"account", target}});
        // One agent's failure is logged and the loop goes on, so the others are still moved.
        if (!patched) {
            log::warn(LINK_LOG, "agent du Mac : compte non changé", {{"reason", reason}, {"agent", id}, {"error", patched.error()}});
        } else if (patched->status == 200) {
            ++moved;
            log::info(LINK_LOG, "agent du Mac lié au compte utilisé", {{"reason", reason}, {"agent", id}, {"account", shown(target)}});
        } else {
            log::warn(LINK_LOG, "agent du Mac : compte refusé par dudove", {{"reason", reason}, {"agent", id}, {"status", patched->status}});
        }
    }
    // Written even when some agents failed: `moved` counts only the changes the daemon answered
    // with 200, not the agents already in place.
    log::info(LINK_LOG, "agents du Mac : liaison au compte utilisé faite", {{"reason", reason}, {"account", chosen}, {"moved", moved}});
}

} // namespace app::accounts
