#include "runner/runner.hpp"

#include "browser/sites.hpp"
#include "claude/stream.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "common/redact.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "store/store.hpp"
#include "store/edits.hpp"
#include "runner/ctx.hpp"
#include "runner/resolve.hpp"

namespace dudove::runner {

namespace log = common::log;
using permissions::Decision;

std::shared_ptr<Runner> Runner::start(std::shared_ptr<Ctx> ctx, std::string agent) {
    return std::shared_ptr<Runner>(new Runner(std::move(ctx), std::move(agent)));
}

// The conversation itself is not run here yet: every agent reads as idle and messages are
// dropped with a log line.
std::string Runner::state() const { return "idle"; }
std::optional<std::string> Runner::session_id() const { return std::nullopt; }
ContextFigures Runner::context_figures() const { return {}; }
void Runner::pause() { log::info("pause transmise au runner", {{"agent", agent_}}); }
void Runner::resume() { log::info("reprise transmise au runner", {{"agent", agent_}}); }
std::optional<std::string> Runner::app_refusal() const { return std::nullopt; }

bool Runner::send_from_app_with(std::string, std::optional<events::Origin>, AppExtras,
                                const std::function<void()>& mirroring) {
    if (mirroring) mirroring();
    log::warn("message non transmis : pas de conversation", {{"agent", agent_}});
    return true;
}
void Runner::send_from_session(std::string, std::string, std::uint64_t) {
    log::warn("message non transmis : pas de conversation", {{"agent", agent_}});
}
void Runner::send_from_agent(std::string, std::string, std::uint64_t) {
    log::warn("message non transmis : pas de conversation", {{"agent", agent_}});
}
void Runner::send_from_team(std::string, std::string, std::string, std::uint64_t) {
    log::warn("message non transmis : pas de conversation", {{"agent", agent_}});
}
void Runner::send_from_peer(std::string, std::string, std::string, std::uint64_t, std::uint8_t) {
    log::warn("message non transmis : pas de conversation", {{"agent", agent_}});
}

void Runner::account_relinked(const std::optional<std::string>&) {
    // No live `claude` to restart on the new credentials.
}

void Runner::quota_changed() {
    log::debug("garde-fou quota changé — vérification du modèle demandée", {{"agent", agent_}});
}

void Runner::model_changed() {
    log::info("modèle changé — relance sur le bon modèle demandée", {{"agent", agent_}});
}

std::expected<void, common::Error> Runner::resolve_by(const permissions::Pending& p, Decision d, std::string_view by) {
    return resolve_as_by(p, d, d == Decision::Deny ? "refused" : "allowed", by);
}

std::expected<void, common::Error> Runner::resolve_as_by(const permissions::Pending& p, Decision d,
                                                         std::string_view outcome, std::string_view by) {
    auto& approvals = *ctx_->approvals;
    auto sha = approvals.shared_sha(p.id);
    std::string_view journaled = permissions::decision_name(d);
    if (d == Decision::Always && permissions::always_ask(p.tool)) {
        log::warn("« toujours » refusé pour une écriture partagée — autorisation unique",
                  {{"agent", p.agent}, {"id", p.id}, {"tool", p.tool}});
        journaled = "allow";
    }
    if (d == Decision::Deny)
        approvals.forget_shared_ask(p.id);
    else
        approvals.grant_shared(p.id);

    std::string line = claude_cli::permission_line(p.request_id, d != Decision::Deny);
    std::optional<std::string> why;
    if (auto in = approvals.take_oneshot(p.id)) {
        auto written = write_to(*in, line);
        if (written) {
            if (journaled == "always") record_always(p);
            if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{p.id, p.agent, std::string(outcome)});
            log::info("validation de passe unique résolue", {{"agent", p.agent}, {"id", p.id}, {"outcome", outcome}});
        } else {
            why = written.error();
        }
    } else {
        // Only the process that asked may get the answer, and this runner has none.
        why = "le claude qui posait la question n'est plus là";
    }

    if (why) {
        approvals.revoke_shared(p.id);
        if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{p.id, p.agent, "gone"});
        log::warn("validation périmée", {{"agent", p.agent}, {"id", p.id}, {"why", *why}});
    }
    journal_decision(*ctx_, p, journaled, why ? std::string_view("gone") : outcome, by, sha);
    if (ctx_->browser) ctx_->browser->on_request_resolved(p.id, !why && d != Decision::Deny, outcome);
    if (why) return std::unexpected(common::Error::not_found("gone: " + *why));
    return {};
}

std::vector<std::pair<std::string, std::shared_ptr<Runner>>> Runners::copy() const {
    std::lock_guard lock(mu);
    return {map.begin(), map.end()};
}

std::shared_ptr<Runner> Runners::find(std::string_view agent) const {
    std::lock_guard lock(mu);
    auto it = map.find(agent);
    return it == map.end() ? nullptr : it->second;
}

void Runner::record_always(const permissions::Pending& p) {
    store::edits::AlwaysRequest request{p.agent, p.tool, p.detail, p.digest};
    store::edits::AlwaysRules rules{
        [](std::string_view tool, const common::json::Json& input) { return permissions::network_host(tool, input); },
        [](std::string_view tool, std::string_view subject, const std::vector<std::string>& sensitive) {
            return permissions::always_pattern(tool, subject, sensitive);
        }};
    auto added = store::update(ctx_->home, p.agent,
                               [&](store::AgentConfig& c) { return store::edits::record_always(c, request, rules); });
    if (!added) {
        if (added.error().is_read())
            log::error("exception « toujours » non enregistrée (config illisible)",
                       {{"agent", p.agent}, {"error", added.error().into_message()}});
        else
            log::error("exception « toujours » non enregistrée", {{"agent", p.agent}, {"error", added.error().into_message()}});
        return;
    }
    if (!*added) return;
    if ((*added)->kind == store::edits::AlwaysAdded::Kind::Host)
        log::info("hôte ajouté aux accès réseau permanents", {{"agent", p.agent}, {"host", (*added)->text}});
    else
        log::info("motif ajouté aux actions libres", {{"agent", p.agent}, {"pat", common::redact::redact((*added)->text)}});
}

bool Runner::shutdown_and_wait(std::chrono::milliseconds) {
    // No worker: nothing to stop, which counts as acknowledged.
    return true;
}

} // namespace dudove::runner
