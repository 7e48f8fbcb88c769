/*
 * Holds each tool use that waits for the owner until it is taken, expired or dropped, and turns
 * noted asks into single-use grants. A question enters through add or add_oneshot, and the same id
 * ties its pending entry to its one-shot entry and its noted ask. grant_shared moves a noted ask
 * into the grants, where consume_grant or take_grant uses it up once. A method that touches
 * several collections takes their locks one after the other, except drop_agent and
 * drop_agent_request, which read the one-shot ids while holding the pending lock. The mutexes are
 * not recursive, so no method may call another that takes a lock it already holds.
 */
#include "policy/approvals.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace dudove::permissions {

namespace log = common::log;
using common::json::Json;

// The ordered object keeps keys as inserted, so moving an assignment changes the output.
common::json::Ordered Pending::to_json() const {
    common::json::Ordered o = common::json::Ordered::object();
    o["id"] = id;
    o["agent"] = agent;
    o["request_id"] = request_id;
    o["tool"] = tool;
    o["summary"] = summary;
    o["asked_ms"] = asked_ms;
    o["detail"] = detail;
    return o;
}

namespace {

constexpr std::string_view expected_names = "expected one of `allow`, `deny`, `always`";

// The match is exact and case-sensitive: "Allow" is an unknown variant.
std::expected<Decision, std::string> decision_named(const std::string& name) {
    if (name == "allow") return Decision::Allow;
    if (name == "deny") return Decision::Deny;
    if (name == "always") return Decision::Always;
    return std::unexpected("unknown variant `" + name + "`, " + std::string(expected_names));
}

// Scalars show their value and containers only their kind, so a large array never lands in an
// error message. A string falls to the default and reads "value".
std::string type_word(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

} // namespace

// Both "allow" and {"allow": null} give Allow. The key is judged before its value: {"foo": 3}
// reports an unknown variant, while {"deny": 3} reports "invalid type: integer `3`, expected
// unit". An object with no key or several falls through to the last error.
std::expected<Decision, std::string> decision_from_json(const Json& value) {
    if (value.is_string()) return decision_named(value.get<std::string>());
    if (value.is_object() && value.size() == 1) {
        const auto only = value.begin();
        const std::string& name = only.key();
        const Json& unit = only.value();
        auto d = decision_named(name);
        if (!d) return d;
        if (!unit.is_null()) return std::unexpected("invalid type: " + type_word(unit) + ", expected unit");
        return d;
    }
    return std::unexpected("invalid type: " + type_word(value) + ", expected string or map");
}

std::string_view decision_name(Decision d) {
    switch (d) {
    case Decision::Allow: return "allow";
    case Decision::Deny: return "deny";
    case Decision::Always: return "always";
    }
    // Reached only by a value outside the enum, which then reads as the most restrictive answer.
    return "deny";
}

// ---- pending approvals ----

void Approvals::add(Pending p) {
    log::info("validation demandée", {{"agent", p.agent}, {"id", p.id}, {"tool", p.tool}});
    Lock lock(pending_mu_);
    // The id is copied first because the next line moves p, and the key must not be read from a
    // moved-from object. A second add under the same id replaces the first.
    auto id = p.id;
    pending_.insert_or_assign(std::move(id), std::move(p));
}

void Approvals::add_oneshot(Pending p, std::string run, StdinHandle stdin_handle) {
    {
        // The one-shot entry goes in before the pending one. In the other order, drop_agent could
        // run in between, not find the id among the one-shot ids, and withdraw the question as an
        // ordinary one.
        Lock lock(oneshot_mu_);
        oneshot_.insert_or_assign(p.id, Oneshot{std::move(run), std::move(stdin_handle)});
    }
    add(std::move(p));
}

std::vector<Pending> Approvals::list() const {
    std::vector<Pending> out;
    {
        Lock lock(pending_mu_);
        out.reserve(pending_.size());
        for (const auto& [id, p] : pending_) out.push_back(p);
    }
    // Oldest question first; equal times keep the map's id order. The sort works on copies, so the
    // lock is already released.
    std::ranges::stable_sort(out, {}, &Pending::asked_ms);
    return out;
}

std::size_t Approvals::count() const {
    Lock lock(pending_mu_);
    return pending_.size();
}

// Removes and returns in one locked step, so when two threads answer the same id only one gets the
// question. The one-shot entry and the noted ask under that id stay for take_oneshot and
// grant_shared.
std::optional<Pending> Approvals::take(std::string_view id) {
    Lock lock(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
}

std::vector<Pending> Approvals::expired(std::int64_t now_ms) {
    std::vector<Pending> out;
    Lock lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Strictly older: asked at 0, a question is still kept at 1,800,000 and leaves at
        // 1,800,001. The entry is moved out before erase, which returns the next iterator.
        if (now_ms - it->second.asked_ms > pending_ttl_ms) {
            out.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// ---- one-shot requests ----

std::optional<Pending> Approvals::find(std::string_view id) const {
    // Returns a copy, since a reference could dangle once the lock is released.
    Lock lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) return it->second;
    return std::nullopt;
}

bool Approvals::is_oneshot(std::string_view id) const {
    Lock lock(oneshot_mu_);
    return oneshot_.find(id) != oneshot_.end();
}

// A snapshot by value: ids added later are not in it. It takes the one-shot lock itself, so the
// caller must not hold it.
std::set<std::string> Approvals::oneshot_ids() const {
    std::set<std::string> ids;
    Lock lock(oneshot_mu_);
    for (const auto& [id, req] : oneshot_) ids.insert(id);
    return ids;
}

// Gives the handle to the first caller and forgets the entry; an unknown id gives a null handle.
// Ownership is shared, so the stream outlives the erased entry while someone still holds the
// handle.
StdinHandle Approvals::take_oneshot(std::string_view id) {
    Lock lock(oneshot_mu_);
    auto it = oneshot_.find(id);
    if (it == oneshot_.end()) return nullptr;
    StdinHandle h = std::move(it->second.stdin_handle);
    oneshot_.erase(it);
    return h;
}

// ---- withdrawals ----

void Approvals::forget_asks(const std::vector<Pending>& removed) {
    if (removed.empty()) return;
    Lock lock(asks_mu_);
    for (const auto& p : removed) asks_.erase(p.id);
}

std::vector<Pending> Approvals::drop_agent(std::string_view agent) {
    std::vector<Pending> out;
    {
        // Pending then one-shot: the only order in which these two are ever held together.
        Lock lock(pending_mu_);
        // One-shot questions are spared even when the agent name matches; they are withdrawn by
        // run, through drop_run and drop_run_request.
        auto passes = oneshot_ids();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.agent == agent && !passes.contains(it->first)) {
                out.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    forget_asks(out);
    return out;
}

std::optional<Pending> Approvals::drop_agent_request(std::string_view agent, std::string_view request_id) {
    std::optional<Pending> out;
    {
        Lock lock(pending_mu_);
        auto passes = oneshot_ids();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            const Pending& p = it->second;
            // The first match ends the search, so at most one question leaves. The break is also
            // needed because erase has just invalidated the iterator.
            if (p.agent == agent && p.request_id == request_id && !passes.contains(it->first)) {
                out = std::move(it->second);
                pending_.erase(it);
                break;
            }
        }
    }
    if (out) forget_asks({*out});
    return out;
}

// Starts from the one-shot entries, the only place where the run is recorded, then clears the asks
// and the pending questions under the collected ids.
std::vector<Pending> Approvals::drop_run(std::string_view run) {
    std::vector<std::string> ids;
    {
        Lock lock(oneshot_mu_);
        for (auto it = oneshot_.begin(); it != oneshot_.end();) {
            if (it->second.run == run) {
                ids.push_back(it->first);
                it = oneshot_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (ids.empty()) return {};
    {
        Lock lock(asks_mu_);
        for (const auto& id : ids) asks_.erase(id);
    }
    std::vector<Pending> out;
    Lock lock(pending_mu_);
    for (const auto& id : ids) {
        auto it = pending_.find(id);
        // The question may already have been taken or have expired; its one-shot entry and ask are
        // gone all the same, but it is not reported.
        if (it == pending_.end()) continue;
        out.push_back(std::move(it->second));
        pending_.erase(it);
    }
    return out;
}

// Finds the run's ids first without removing them, because only the pending entry knows its
// request_id. The one-shot entry goes only once a question has matched, so the run's other
// questions stay intact.
std::optional<Pending> Approvals::drop_run_request(std::string_view run, std::string_view request_id) {
    std::vector<std::string> ids;
    {
        Lock lock(oneshot_mu_);
        for (const auto& [id, req] : oneshot_)
            if (req.run == run) ids.push_back(id);
    }
    std::optional<Pending> out;
    {
        Lock lock(pending_mu_);
        for (const auto& id : ids) {
            auto it = pending_.find(id);
            if (it == pending_.end() || it->second.request_id != request_id) continue;
            out = std::move(it->second);
            pending_.erase(it);
            break;
        }
    }
    if (!out) return std::nullopt;
    {
        Lock lock(oneshot_mu_);
        oneshot_.erase(out->id);
    }
    forget_asks({*out});
    return out;
}

// ---- noted asks and grants ----

void Approvals::note_shared_ask(std::string id, Grant grant) {
    Lock lock(asks_mu_);
    // Age is measured against the new ask's own time, not the clock. With a new ask at 3,600,000,
    // one noted at 0 is purged and one noted at 1 stays.
    std::erase_if(asks_, [&](const auto& kv) { return grant.at_ms - kv.second.at_ms >= ask_ttl_ms; });
    asks_.insert_or_assign(std::move(id), std::move(grant));
}

void Approvals::forget_shared_ask(std::string_view id) {
    Lock lock(asks_mu_);
    if (auto it = asks_.find(id); it != asks_.end()) asks_.erase(it);
}

std::optional<std::string> Approvals::shared_sha(std::string_view id) const {
    Lock lock(asks_mu_);
    auto it = asks_.find(id);
    if (it == asks_.end()) return std::nullopt;
    return it->second.sha;
}

// Does nothing for an id without a noted ask, so a second call cannot create a second grant.
void Approvals::grant_shared(std::string_view id) {
    std::optional<Grant> grant;
    {
        Lock lock(asks_mu_);
        auto it = asks_.find(id);
        if (it == asks_.end()) return;
        grant = std::move(it->second);
        asks_.erase(it);
    }
    // The time is restamped so that grant_ttl_ms runs from the owner's answer, not from the
    // question. A negative clock value is raised to 0.
    grant->at_ms = std::max<std::int64_t>(clock_.now_ms(), 0);
    log::info("écriture partagée accordée", {{"agent", grant->agent}, {"target", grant->target}});
    Lock lock(grants_mu_);
    grants_.emplace_back(std::string(id), std::move(*grant));
}

// Works whether the approval is still a noted ask or already a grant, and is harmless when neither
// exists.
void Approvals::revoke_shared(std::string_view id) {
    forget_shared_ask(id);
    std::size_t removed = 0;
    {
        Lock lock(grants_mu_);
        removed = std::erase_if(grants_, [&](const auto& g) { return g.first == id; });
    }
    if (removed > 0) log::info("écriture partagée : accord retiré (réponse non transmise)", {{"id", id}});
}

void Approvals::discard_old_grants(std::int64_t now_ms) {
    // The caller holds grants_mu_, as this does not lock. A grant stamped 1,000,000 is usable at
    // 1,899,999 and discarded at 1,900,000.
    std::erase_if(grants_, [&](const auto& g) { return now_ms - g.second.at_ms >= grant_ttl_ms; });
}

// All four values must equal those approved, so a change to the content or to the base file makes
// the grant unusable. Erasing the match makes one approval cover one write.
std::expected<void, std::string> Approvals::consume_grant(std::string_view agent, std::string_view target,
                                                          std::string_view base_sha, std::string_view sha,
                                                          std::int64_t now_ms) {
    bool near = false;
    {
        Lock lock(grants_mu_);
        discard_old_grants(now_ms);
        auto it = std::ranges::find_if(grants_, [&](const auto& g) {
            const Grant& x = g.second;
            return x.agent == agent && x.target == target && x.base_sha == base_sha && x.sha == sha;
        });
        if (it != grants_.end()) {
            grants_.erase(it);
            log::info("écriture partagée conforme à la validation — accord consommé",
                      {{"agent", agent}, {"target", target}});
            return {};
        }
        // Only chooses the message: the owner approved this target for this agent, but with other
        // hashes. Old grants were purged above, so an expired approval counts as none.
        near = std::ranges::any_of(
            grants_, [&](const auto& g) { return g.second.agent == agent && g.second.target == target; });
    }
    log::warn("écriture partagée sans accord correspondant — refusée",
              {{"agent", agent}, {"target", target}, {"near", near}});
    if (near)
        return std::unexpected(
            "le contenu ou le fichier de base a changé depuis la validation humaine — écriture refusée (redemande)");
    return std::unexpected("aucune validation humaine pour cette écriture — refusée");
}

std::optional<std::pair<std::string, Grant>> Approvals::take_grant(std::int64_t now_ms, std::string_view agent,
                                                                   std::string_view action_sha) {
    Lock lock(grants_mu_);
    discard_old_grants(now_ms);
    auto it = std::ranges::find_if(grants_, [&](const auto& g) {
        const Grant& x = g.second;
        // For browser steps base_sha holds the hash of the action. The colon in the prefix
        // matters: it keeps out "browser-site:" grants. The pair returned carries the question's
        // id first.
        return x.agent == agent && x.target.starts_with("browser:") && x.base_sha == action_sha;
    });
    if (it == grants_.end()) return std::nullopt;
    auto out = std::move(*it);
    grants_.erase(it);
    return out;
}

std::size_t Approvals::void_targets(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    auto matches = [&](const std::string& target) {
        // Unless both targets are given, every browser target matches. Both prefixes are tested
        // because "browser-site:x" does not start with "browser:".
        if (!first || !second) return target.starts_with("browser-site:") || target.starts_with("browser:");
        return target == *first || target == *second;
    };
    std::size_t removed = 0;
    {
        Lock lock(asks_mu_);
        removed += std::erase_if(asks_, [&](const auto& kv) { return matches(kv.second.target); });
    }
    {
        Lock lock(grants_mu_);
        removed += std::erase_if(grants_, [&](const auto& g) { return matches(g.second.target); });
    }
    if (removed > 0) log::warn("accords et demandes annulés", {{"voided", removed}});
    return removed;
}

} // namespace dudove::permissions
