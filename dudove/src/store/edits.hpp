#pragma once
// Every change the daemon applies to an agent's record, as a function over the record. Callers
// run them inside `store::update`, e.g.
//   store::update(home, id, [&](AgentConfig& c) { return edits::grant_site(c, site); });
// An edit never touches the store itself (it runs under the agent's lock); where it needs another
// agent's record it reads it with `store::get`, which never waits.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "base/home.hpp"
#include "store/store.hpp"

namespace dudove::store::edits {

// --- agent runner ---

// A permission request the owner answered "always".
struct AlwaysRequest {
    std::string_view agent;
    std::string_view tool;
    std::string_view detail;  // for a sandbox network access, the request as JSON
    std::string_view subject; // the text a permanent pattern is derived from
};
// The permission policy's two derivations, handed in by the runner.
struct AlwaysRules {
    // (tool, request JSON) → host to allow durably, or nothing.
    std::function<std::optional<std::string>(std::string_view, const common::json::Json&)> network_host;
    // (tool, subject, sensitive_patterns) → free pattern, or nothing when no safe rule exists.
    std::function<std::optional<std::string>(std::string_view, std::string_view, const std::vector<std::string>&)>
        always_pattern;
};
struct AlwaysAdded {
    enum class Kind { Host, Pattern };
    Kind kind;
    std::string text;
    bool operator==(const AlwaysAdded&) const = default;
};
// Adds one host to allowed_hosts or one pattern to free_patterns; nothing when the answer can
// only act as a one-time allow (local host, unreadable host, no safe rule, already stored).
std::optional<AlwaysAdded> record_always(AgentConfig& c, const AlwaysRequest& request, const AlwaysRules& rules);

void set_paused(AgentConfig& c, bool paused);

// Moves the agent to another subscription after a rate limit. `running` tells whether its
// claude is still up and on which subscription (nothing = the machine's own login).
std::expected<void, Error> move_account(AgentConfig& c, const home::Home& home, bool running,
                                        const std::optional<std::string>& running_on,
                                        const std::optional<std::string>& move_to);

// --- Telegram gateway ---

AgentConfig set_model(AgentConfig& c, std::string_view model);

// --- local API ---

struct PatchResult {
    bool was_paused;
    std::string previous_name;
    std::string previous_role;
    AgentConfig record;
};
// PATCH /agents/{id}: only the owner-editable keys of the body are applied; null clears an
// optional text. 422 for a value that does not read or validate.
std::expected<PatchResult, Error> patch(AgentConfig& c, const home::Home& home, const common::json::Json& body);

// DELETE /agents/{id}, first step: returns whether the agent was a lead.
bool drop_lead(AgentConfig& c);

struct AutonomyLists {
    std::optional<std::vector<std::string>> work_dirs;
    std::optional<std::vector<std::string>> work_dirs_exclude;
    std::optional<std::vector<std::string>> deploy_sites;
    std::optional<std::vector<std::string>> deploy_sites_exclude;
};
std::expected<AgentConfig, Error> set_autonomy(AgentConfig& c, const AutonomyLists& lists);

std::expected<void, Error> promote_lead(AgentConfig& c);
std::expected<void, Error> demote_lead(AgentConfig& c);
// POST /teams on the agent just created as a lead.
void mark_lead(AgentConfig& c);

// PUT /agents/{id}/team and a lead's "agent_create": joins `lead`'s team, or leaves any team.
std::expected<std::optional<std::string>, Error> link_team(AgentConfig& c, const home::Home& home,
                                                           const std::optional<std::string>& lead);

void make_chief(AgentConfig& c);
void drop_chief(AgentConfig& c);

// The optimizer's free pattern operations; return whether free_patterns changed.
std::expected<bool, Error> add_free_pattern(AgentConfig& c, const home::Home& home, std::string_view pattern);
std::expected<bool, Error> remove_free_pattern(AgentConfig& c, const home::Home& home, std::string_view pattern);

// --- teams ---

enum class TeamField { Name, Model, Role, Effort };
// "nom", "modele", "consignes", "effort".
std::optional<TeamField> team_field(std::string_view champ);
// A lead's "agent_edit": sets one field; returns its previous value (nothing for an absent effort).
std::expected<std::optional<std::string>, Error> team_edit(AgentConfig& c, const home::Home& home,
                                                           TeamField field, std::string_view value);
// Undo of a team edit: only when the field still holds `after`.
std::expected<void, Error> team_revert(AgentConfig& c, const home::Home& home, TeamField field,
                                       const std::optional<std::string>& before, std::string_view after);
// Clears a link to `lead`; returns whether it did.
bool unlink_from(AgentConfig& c, std::string_view lead);

// --- avatar ---

// Writes the normalised image to avatar.png and records its fingerprint.
std::expected<void, Error> set_avatar(AgentConfig& c, const home::Home& home, std::string_view png);
// Removes avatar.png (missing is fine); returns whether an avatar was recorded.
std::expected<bool, Error> clear_avatar(AgentConfig& c, const home::Home& home);
// First 8 bytes of the SHA-256 of the image, in lower-case hex.
std::string avatar_fingerprint(std::string_view png);

// --- browser manager ---

void set_browser_enabled(AgentConfig& c, bool enabled);
std::expected<void, Error> grant_site(AgentConfig& c, std::string_view site);
void remove_site(AgentConfig& c, std::string_view site);
bool revoke_site(AgentConfig& c, std::string_view site);
void clear_sites(AgentConfig& c);

// --- Chief ---

// The Chief takes over the hosts of a former Roduzad agent.
void add_pass_hosts(AgentConfig& c, const std::vector<std::string>& hosts);
// The executor's allowed hosts: pass_hosts for the Chief, allowed_hosts otherwise.
void write_atelier_hosts(AgentConfig& c, const std::vector<std::string>& hosts);

} // namespace dudove::store::edits
