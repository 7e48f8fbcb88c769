/*
 * Answers a permission request when the agent that asked has no runner. deny_orphan_oneshot takes
 * the waiting input of the one-shot pass, writes the refusal with write_to, then publishes and
 * journals the outcome. The index, the bus and the browser are optional here, and each is skipped
 * when absent.
 */
#include "runner/resolve.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "browser/sites.hpp"
#include "claude/stream.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "events/bus.hpp"
#include "index/index.hpp"
#include "runner/ctx.hpp"

namespace dudove::runner {

namespace log = common::log;

std::expected<void, common::Error> write_to(permissions::PassStdin& in, std::string_view line) {
    // Held until the last byte, so two answers to the same pass cannot mix their bytes.
    std::lock_guard lock(in.mu);
    if (!in.fd) return std::unexpected(common::Error::conflict("entrée standard fermée"));
    // A pipe may accept only part of the line: if 40 of 100 bytes go through, the next round sends
    // the remaining 60.
    while (!line.empty()) {
        ssize_t n = common::process::write_no_sigpipe(in.fd.get(), line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as a broken pipe rather than with
        // a stale code.
        if (n <= 0) return std::unexpected(common::Error::io(common::errno_text(n < 0 ? errno : EPIPE)));
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void journal_decision(const Ctx& ctx, const permissions::Pending& p, std::string_view decision,
                      std::string_view outcome, std::string_view by, const std::optional<std::string>& sha) {
    if (!ctx.index) return;
    index::ApprovalRecord rec;
    rec.id = p.id;
    rec.agent = p.agent;
    rec.tool = p.tool;
    rec.summary = p.summary;
    rec.decision = std::string(decision);
    rec.outcome = std::string(outcome);
    rec.by = std::string(by);
    rec.sha = sha;
    rec.asked_ms = p.asked_ms;
    rec.decided_ms = ctx.clock->now_ms();
    (void)ctx.index->record_approval(std::move(rec));
}

namespace {

void emit_resolved(const Ctx& ctx, const permissions::Pending& p, std::string_view outcome) {
    if (!ctx.bus) return;
    ctx.bus->emit(events::Event::ApprovalResolved{p.id, p.agent, std::string(outcome)});
}

} // namespace

bool deny_orphan_oneshot(const Ctx& ctx, const permissions::Pending& p, std::string_view outcome,
                         std::string_view by) {
    if (!ctx.approvals) return false;
    // Taken first: with no input waiting under this id there is nobody to refuse, and nothing is
    // published or journaled.
    auto in = ctx.approvals->take_oneshot(p.id);
    if (!in) return false;
    // Read before the shared ask is forgotten on the next line; both journal records below need
    // it.
    auto sha = ctx.approvals->shared_sha(p.id);
    ctx.approvals->forget_shared_ask(p.id);
    auto written = write_to(*in, claude_cli::permission_line(p.request_id, false, std::string(ORPHAN_DENY)));
    if (written) {
        log::warn("validation d'une passe unique sans runner — refus envoyé à son claude",
                  {{"agent", p.agent}, {"id", p.id}, {"outcome", outcome}});
        emit_resolved(ctx, p, outcome);
        journal_decision(ctx, p, "deny", outcome, by, sha);
        if (ctx.browser) ctx.browser->on_request_resolved(p.id, false, "gone");
        return true;
    }
    log::warn("validation d'une passe unique sans runner — claude déjà parti",
              {{"agent", p.agent}, {"id", p.id}, {"error", written.error()}});
    // The write failed, so the outcome becomes "gone" instead of the caller's, while the journaled
    // decision stays "deny".
    emit_resolved(ctx, p, "gone");
    journal_decision(ctx, p, "deny", "gone", by, sha);
    return false;
}

} // namespace dudove::runner
