/*
 * Changes an agent's record in place, or refuses with an error the caller can pass on. Many edits
 * write to the record first and validate the result afterwards, so after an error the record may
 * already be altered and must not be saved. `patch` differs: it builds a complete new record and
 * swaps it in once it is valid. The avatar edits also change a file, and do so before touching the
 * record, so a failed file operation leaves the fingerprint as it was.
 */
#include "store/edits.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "store/team.hpp"
#include "base/host.hpp"

namespace dudove::store::edits {

namespace {

namespace log = common::log;
namespace json = common::json;

// Compares exact bytes: two spellings that differ in case count as two items.
bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::expected<void, Error> validated(const home::Home& home, const AgentConfig& c) {
    if (auto r = validate_config(home, c); !r) return std::unexpected(r.error());
    return {};
}

using common::json::text_at;

// The local-host check looks at the host as the request names it, before the policy derives the
// one to store. A detail that does not parse leaves `named` empty and never reaches
// `network_host`, so it cannot add a host.
std::optional<AlwaysAdded> record_always_host(AgentConfig& c, const AlwaysRequest& request, const AlwaysRules& rules) {
    auto parsed = json::parse(request.detail);
    const std::string named = parsed ? text_at(*parsed, "host") : std::string();
    if (base::host::is_local_or_private_host(named)) {
        log::warn("hôte local/privé : autorisé une fois seulement", {{"agent", request.agent}, {"host", named}});
        return std::nullopt;
    }
    std::optional<std::string> host = parsed ? rules.network_host(request.tool, *parsed) : std::nullopt;
    if (!host) {
        log::warn("hôte réseau illisible ou invalide — autorisation unique", {{"agent", request.agent}});
        return std::nullopt;
    }
    // A host already stored gives the same empty answer as a refusal: the result tells what was
    // added, not what is allowed.
    if (contains(c.allowed_hosts, *host)) return std::nullopt;
    log::info("« toujours » sur un accès réseau = cet hôte, tous ports", {{"agent", request.agent}});
    // Copied into the list before the move below, which empties `host`.
    c.allowed_hosts.push_back(*host);
    return AlwaysAdded{AlwaysAdded::Kind::Host, std::move(*host)};
}

// Pairs with `text_field`: for each TeamField exactly one of the two returns a pointer.
// `team_edit` and `team_revert` dereference the second without a check once the first gives null,
// so a new enumerator must be served by one of them.
std::optional<std::string>* optional_field(AgentConfig& c, TeamField field) {
    return field == TeamField::Effort ? &c.effort : nullptr;
}

std::string* text_field(AgentConfig& c, TeamField field) {
    switch (field) {
    case TeamField::Name: return &c.name;
    case TeamField::Model: return &c.model;
    case TeamField::Role: return &c.role;
    case TeamField::Effort: return nullptr;
    }
    return nullptr;
}

} // namespace

// Network requests end in `allowed_hosts`, other tools in `free_patterns`. The agent's own
// `sensitive_patterns` go to the derivation, so the same request can yield a pattern for one agent
// and none for another.
std::optional<AlwaysAdded> record_always(AgentConfig& c, const AlwaysRequest& request, const AlwaysRules& rules) {
    if (request.tool == "SandboxNetworkAccess") return record_always_host(c, request, rules);
    auto pattern = rules.always_pattern(request.tool, request.subject, c.sensitive_patterns);
    if (!pattern) {
        log::info("aucune exception enregistrable (règle dure, joker ou pas de motif) — autorisation unique",
                  {{"agent", request.agent}, {"tool", request.tool}});
        return std::nullopt;
    }
    if (contains(c.free_patterns, *pattern)) return std::nullopt;
    c.free_patterns.push_back(*pattern);
    return AlwaysAdded{AlwaysAdded::Kind::Pattern, std::move(*pattern)};
}

void set_paused(AgentConfig& c, bool paused) { c.paused = paused; }

std::expected<void, Error> move_account(AgentConfig& c, const home::Home& home, bool running,
                                        const std::optional<std::string>& running_on,
                                        const std::optional<std::string>& move_to) {
    // The caller chose the move from the account claude was running on. If the record says "b"
    // while claude runs on "a", someone changed it during the turn and that choice is kept. Two
    // empty values compare equal, so the machine's own login passes too, and without a running
    // claude there is nothing to compare.
    if (running && c.account != running_on)
        return std::unexpected(Error::conflict("compte de l'agent changé pendant le tour"));
    c.account = move_to;
    return validate_config(home, c);
}

// Stores the name without validating it. The returned copy shows the whole record after the
// change.
AgentConfig set_model(AgentConfig& c, std::string_view model) {
    c.model = model;
    return c;
}

// Overlays the body on the record's JSON form and reads the result back, so types are checked by
// the same reader as for a stored record. A body {"name":"x","chief":true} changes only the name,
// because "chief" is not in the list and is skipped without an error.
std::expected<PatchResult, Error> patch(AgentConfig& c, const home::Home& home, const json::Json& body) {
    // Taken before the swap below, since the caller needs the old pause state, name and role to
    // compare with the new record.
    PatchResult result{c.paused, c.name, c.role, {}};
    json::Json value = to_value(c);
    static constexpr std::array<std::string_view, 13> editable{
        "name",    "role",          "model",  "effort",        "account",       "free_patterns", "sensitive_patterns",
        "review_every", "paused", "allowed_hosts", "review_model", "summary_model", "fallback_model"};
    // A body that is not an object changes no key; the record is still read back and validated.
    if (body.is_object()) {
        for (std::string_view key : editable) {
            auto it = body.find(key);
            if (it != body.end()) value[std::string(key)] = *it;
        }
    }
    auto next = from_value(value);
    if (!next) return std::unexpected(next.error());
    // Identity and creation time come from the current record, whatever the JSON round trip gave.
    next->id = c.id;
    next->created_ms = c.created_ms;
    if (auto v = validated(home, *next); !v) return std::unexpected(v.error());
    // First write to `c`: each refusal above leaves the record untouched.
    c = std::move(*next);
    result.record = c;
    return result;
}

// The exchange clears the flag and returns its former value in one step; clearing it twice is
// harmless and returns false the second time.
bool drop_lead(AgentConfig& c) { return std::exchange(c.lead, false); }

// An absent list leaves the stored one as it is, while a present but empty list clears it. Each
// present list replaces the old one as a whole, without merging.
std::expected<AgentConfig, Error> set_autonomy(AgentConfig& c, const AutonomyLists& lists) {
    if (c.chief || c.atelier)
        return std::unexpected(Error::conflict("le chef et l'Roduzad ont leur propre régime (page Chef)"));
    if (lists.work_dirs) c.work_dirs = *lists.work_dirs;
    if (lists.work_dirs_exclude) c.work_dirs_exclude = *lists.work_dirs_exclude;
    if (lists.deploy_sites) c.deploy_sites = *lists.deploy_sites;
    if (lists.deploy_sites_exclude) c.deploy_sites_exclude = *lists.deploy_sites_exclude;
    return c;
}

// Keeps two rules: the chief and the atelier agent are never leads, and a team member must leave
// its team before leading one. The order of the checks decides which message an agent failing
// several of them gets.
std::expected<void, Error> promote_lead(AgentConfig& c) {
    if (c.chief || c.atelier) return std::unexpected(Error::conflict("le Chef et l'Roduzad ne sont jamais sous-chefs"));
    if (c.team) return std::unexpected(Error::conflict("membre d'une équipe : retire-le d'abord de son équipe"));
    if (c.lead) return std::unexpected(Error::conflict("déjà sous-chef"));
    c.lead = true;
    return {};
}

std::expected<void, Error> demote_lead(AgentConfig& c) {
    if (!c.lead) return std::unexpected(Error::invalid("cet agent n'est pas un sous-chef"));
    c.lead = false;
    return {};
}

// Skips the checks of `promote_lead`, so it fits only a record known to be free of a team and of
// the chief and atelier flags.
void mark_lead(AgentConfig& c) { c.lead = true; }

// Returns the link as stored, empty after leaving. Leaving needs no check and cannot fail.
std::expected<std::optional<std::string>, Error> link_team(AgentConfig& c, const home::Home& home,
                                                           const std::optional<std::string>& lead) {
    if (!lead) {
        c.team.reset();
        return std::nullopt;
    }
    // Another agent's record: read without its lock, an unreadable one counts as absent.
    std::optional<AgentConfig> lead_record;
    if (auto r = get(home, *lead)) lead_record = std::move(*r);
    // Receives the empty record too, so the decision about a missing lead belongs to `check_link`.
    // A refusal comes before the write and keeps the former team.
    if (auto ok = team::check_link(home, c, lead_record); !ok) return std::unexpected(ok.error());
    c.team = *lead;
    return c.team;
}

void make_chief(AgentConfig& c) { c.chief = true; }

// The folders go with the role, so a later `make_chief` starts without them. `pass_hosts` is not
// touched.
void drop_chief(AgentConfig& c) {
    c.chief = false;
    c.chief_dirs.clear();
}

// Validates even when the pattern was already there, so an invalid record gives an error rather
// than false.
std::expected<bool, Error> add_free_pattern(AgentConfig& c, const home::Home& home, std::string_view pattern) {
    bool changed = !contains(c.free_patterns, pattern);
    if (changed) c.free_patterns.emplace_back(pattern);
    if (auto v = validate_config(home, c); !v) return std::unexpected(v.error());
    return changed;
}

std::expected<bool, Error> remove_free_pattern(AgentConfig& c, const home::Home& home, std::string_view pattern) {
    // Erases every equal copy, so a pattern stored twice is gone after one call.
    auto removed = std::erase(c.free_patterns, pattern);
    if (auto v = validate_config(home, c); !v) return std::unexpected(v.error());
    return removed > 0;
}

// Exact match on the lower-case words; any other text gives nothing, and the caller must handle
// that before editing.
std::optional<TeamField> team_field(std::string_view champ) {
    if (champ == "nom") return TeamField::Name;
    if (champ == "modele") return TeamField::Model;
    if (champ == "consignes") return TeamField::Role;
    if (champ == "effort") return TeamField::Effort;
    return std::nullopt;
}

// The returned value is what `team_revert` expects as `before`. It is empty only for an effort
// that was not set; a blank name, model or role comes back as an empty string.
std::expected<std::optional<std::string>, Error> team_edit(AgentConfig& c, const home::Home& home,
                                                           TeamField field, std::string_view value) {
    std::optional<std::string> previous;
    if (auto* opt = optional_field(c, field)) {
        previous = std::exchange(*opt, std::string(value));
    } else {
        previous = std::exchange(*text_field(c, field), std::string(value));
    }
    if (auto v = validated(home, c); !v) return std::unexpected(v.error());
    return previous;
}

// Compares before writing, so an undo never overwrites a later change. If an edit took the model
// from "a" to "b", the undo restores "a" while the field holds "b", and gives a conflict once it
// holds "c".
std::expected<void, Error> team_revert(AgentConfig& c, const home::Home& home, TeamField field,
                                       const std::optional<std::string>& before, std::string_view after) {
    const Error changed = Error::conflict("changé depuis : rien n'est annulé");
    if (auto* opt = optional_field(c, field)) {
        // An effort cleared since the edit also counts as changed.
        if (!*opt || **opt != after) return std::unexpected(changed);
        *opt = before;
    } else {
        std::string& text = *text_field(c, field);
        if (text != after) return std::unexpected(changed);
        // Plain text fields cannot be absent, so a missing `before` becomes an empty string, which
        // validation then judges.
        text = before.value_or("");
    }
    return validated(home, c);
}

// A link to another lead is kept, so cleaning up after one lead cannot pull an agent out of a
// different team.
bool unlink_from(AgentConfig& c, std::string_view lead) {
    if (!c.team || *c.team != lead) return false;
    c.team.reset();
    return true;
}

std::string avatar_fingerprint(std::string_view png) {
    const auto digest = common::crypto::sha256(png);
    // Eight bytes give 16 hex characters, enough to notice that the image changed.
    return common::crypto::hex(std::span(digest).first(8));
}

std::expected<void, Error> set_avatar(AgentConfig& c, const home::Home& home, std::string_view png) {
    const auto dir = home.agent_dir(c.id);
    // The temporary sits in the same folder as the image, so the final rename stays on one file
    // system. Its fixed name relies on one writer at a time for each agent.
    if (auto w = home::write_private_via(dir / "avatar.png", dir / "avatar.png.tmp", png); !w) {
        log::error("avatar: écriture impossible", {{"agent", c.id}, {"error", w.error()}});
        return std::unexpected(Error::io("image non enregistrée"));
    }
    c.avatar = avatar_fingerprint(png);
    return {};
}

// The answer comes from the record, not the disk: an image without a fingerprint is removed yet
// gives false, and a fingerprint whose image is already missing gives true.
std::expected<bool, Error> clear_avatar(AgentConfig& c, const home::Home& home) {
    const auto path = home.agent_dir(c.id) / "avatar.png";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::error("avatar: retrait impossible", {{"agent", c.id}, {"error", common::errno_text(errno)}});
        return std::unexpected(Error::io("image non retirée"));
    }
    bool had = c.avatar.has_value();
    c.avatar.reset();
    return had;
}

void set_browser_enabled(AgentConfig& c, bool enabled) { c.browser_enabled = enabled; }

// Granting a site twice succeeds and stores it once. The list is sorted after each grant, so its
// order does not depend on the order of the grants.
std::expected<void, Error> grant_site(AgentConfig& c, std::string_view site) {
    if (!c.browser_enabled) return std::unexpected(Error::conflict("navigateur désactivé pour cet agent"));
    if (!contains(c.browser_sites, site)) c.browser_sites.emplace_back(site);
    std::sort(c.browser_sites.begin(), c.browser_sites.end());
    return {};
}

void remove_site(AgentConfig& c, std::string_view site) { std::erase(c.browser_sites, site); }

// Same removal as `remove_site`, for callers that need to know whether the site was there.
bool revoke_site(AgentConfig& c, std::string_view site) { return std::erase(c.browser_sites, site) > 0; }

void clear_sites(AgentConfig& c) { c.browser_sites.clear(); }

// Checks against the growing list, so a host repeated within `hosts` is also added once.
void add_pass_hosts(AgentConfig& c, const std::vector<std::string>& hosts) {
    for (const auto& host : hosts)
        if (!contains(c.pass_hosts, host)) c.pass_hosts.push_back(host);
}

// Replaces the whole list, where `add_pass_hosts` only extends it: hosts missing from the argument
// are lost.
void write_atelier_hosts(AgentConfig& c, const std::vector<std::string>& hosts) {
    (c.chief ? c.pass_hosts : c.allowed_hosts) = hosts;
}

} // namespace dudove::store::edits
