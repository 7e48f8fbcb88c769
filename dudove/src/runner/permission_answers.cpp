#include "runner/runner.hpp"

#include "browser/sites.hpp"
#include "claude/stream.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "events/bus.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "runner/ctx.hpp"
#include "runner/resolve.hpp"
#include "store/edits.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;
using permissions::Decision;

// ---- permission answers ----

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
    auto delivered = [&](std::string_view message) {
        if (journaled == "always") record_always(p);
        if (ctx_->bus) ctx_->bus->emit(events::Event::ApprovalResolved{p.id, p.agent, std::string(outcome)});
        log::info(message, {{"agent", p.agent}, {"id", p.id}, {"outcome", outcome}});
    };
    std::optional<std::string> why;
    if (auto in = approvals.take_oneshot(p.id)) {
        if (auto written = write_to(*in, line))
            delivered("validation de passe unique résolue");
        else
            why = written.error().text;
    } else {
        // Only the `claude` that asked may hear the answer: a restarted one never does.
        permissions::StdinHandle live;
        {
            std::lock_guard lock(mu_);
            auto node = st_.live_approvals.extract(p.id);
            if (node && st_.proc && st_.proc->spawn == node.mapped()) live = st_.proc->in;
        }
        if (!live)
            why = "le claude qui posait la question n'est plus là";
        else if (auto written = write_to(*live, line))
            delivered("validation résolue");
        else
            why = written.error().text;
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

} // namespace dudove::runner
